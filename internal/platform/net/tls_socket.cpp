#include "internal/platform/net/tls_socket.h"

#include "internal/platform/net/tcp.h"

#include <fcntl.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <utility>

namespace platform::net {

namespace {

// The error of a failed SSL call, mapped as asio's own TLS stream maps it, so that texts and
// checks are the same whichever stream carried the connection.
boost::system::error_code SSLError(SSL* ssl, int ret) {
  const int kind = SSL_get_error(ssl, ret);
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (kind == SSL_ERROR_SSL) {
    if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return asio::ssl::error::stream_truncated;
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  }
  if (kind == SSL_ERROR_SYSCALL) {
    if (queued) return {static_cast<int>(queued), asio::error::get_ssl_category()};
    if (errno) return {errno, boost::system::system_category()};
    return asio::ssl::error::stream_truncated;
  }
  return {static_cast<int>(queued), asio::error::get_ssl_category()};
}

}  // namespace

BIO_METHOD* TlsSocket::OutputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    BIO_meth_set_write(m, &TlsSocket::OutputWrite);
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsSocket::OutputWrite(BIO* bio, const char* data, int len) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(bio));
  auto& to = self->sending_ ? self->later_ : self->out_;
  to.insert(to.end(), data, data + len);
  return len;
}

TlsSocket::TlsSocket(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx)
    : sock_(std::move(s)), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_->native_handle())) {
  // OpenSSL reads the socket itself and must never block the loop.
  const int fd = sock_.native_handle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO_set_callback_ex(in, &TlsSocket::InputRead);
  BIO_set_callback_arg(in, reinterpret_cast<char*>(this));
  BIO* out = BIO_new(OutputMethod());
  BIO_set_data(out, this);
  SSL_set_bio(ssl_, in, out);
  SSL_set_connect_state(ssl_);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

long TlsSocket::InputRead(BIO* bio, int oper, const char*, std::size_t len, int, long, int ret,
                          std::size_t* processed) {
  if (oper != (BIO_CB_READ | BIO_CB_RETURN)) return oper & BIO_CB_RETURN ? ret : 1;
  auto* self = reinterpret_cast<TlsSocket*>(BIO_get_callback_arg(bio));
  const std::size_t got = ret > 0 && processed ? *processed : 0;
  self->socket_drained_ = got < len;
  if (got == len && !self->read_ahead_grown_) {
    // A read that filled all the room it had: this connection carries more than a record at
    // a time, so its later read buffers take up to kReadAhead bytes per read. Connections that
    // never fill one keep OpenSSL's size of one record; either way the buffer is held only
    // while it holds bytes (SSL_MODE_RELEASE_BUFFERS).
    SSL_set_default_read_buffer_len(self->ssl_, kReadAhead);
    self->read_ahead_grown_ = true;
  }
  return ret;
}

TlsSocket::ReadResult TlsSocket::Read(asio::mutable_buffer b) {
  // The descriptor's number may belong to another socket once this one is closed.
  if (!sock_.is_open()) return {asio::error::bad_descriptor, 0, false};
  if (read_error_) return {std::exchange(read_error_, {}), 0, false};
  auto* into = static_cast<char*>(b.data());
  std::size_t got = 0;
  // One SSL_read returns one record at most. More are taken while OpenSSL holds bytes or the
  // socket may still have some, so that a piece carries as many records as are there; a peer
  // that sends tiny records gets the loop back after kMaxRecordsPerRead of them all the same.
  for (int records = 0; got < b.size() && records < kMaxRecordsPerRead; ++records) {
    ERR_clear_error();
    errno = 0;
    const int want = static_cast<int>(std::min<std::size_t>(b.size() - got, INT_MAX));
    const int n = SSL_read(ssl_, into + got, want);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      if (socket_drained_ && !SSL_has_pending(ssl_)) break;
      continue;
    }
    if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      if (got > 0) break;
      return {{}, 0, true};
    }
    auto ec = SSLError(ssl_, n);
    if (got == 0) return {ec, 0, false};
    read_error_ = ec;  // after the bytes that came before it
    break;
  }
  return {{}, got, false};
}

boost::system::error_code TlsSocket::Encrypt(asio::const_buffer b) {
  ERR_clear_error();
  errno = 0;
  // The output goes to memory, so a write takes everything or fails.
  const int n = SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
  if (n > 0) return {};
  return SSLError(ssl_, n);
}

Task<std::pair<boost::system::error_code, std::size_t>> TlsSocket::ReadNow(asio::mutable_buffer b) {
  if (b.size() == 0) co_return std::pair{boost::system::error_code{}, std::size_t{0}};
  for (;;) {
    auto r = Read(b);
    if (!r.would_block) co_return std::pair{r.ec, r.n};
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return std::pair{ec, std::size_t{0}};
  }
}

Task<boost::system::error_code> TlsSocket::Write(asio::const_buffer b) {
  while (b.size() > 0) {
    const auto part = asio::buffer(b, kMaxWrite);
    // Room for the records at once: grown record by record, the buffer would be copied twice
    // over for every message.
    constexpr std::size_t kRecord = 16384, kRecordOverhead = 64;  // TLS 1.2 GCM: 29 bytes
    auto& to = sending_ ? later_ : out_;
    to.reserve(to.size() + part.size() + (part.size() / kRecord + 1) * kRecordOverhead);
    if (auto ec = Encrypt(part)) co_return ec;
    b += part.size();
    // Empty while another send is under way: these records then leave with the next turn.
    if (auto out = TakeOutput(); out.size() != 0) {
      auto ec = co_await WriteNow(sock_, out);
      OutputSent();
      if (ec) co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

void TlsSocket::QueueCloseNotify() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

asio::const_buffer TlsSocket::TakeOutput() {
  if (sending_) return {};
  sending_ = true;
  return asio::buffer(out_);
}

void TlsSocket::OutputSent() {
  sending_ = false;
  out_.swap(later_);
  later_.clear();
  // A quiet connection keeps no send buffer.
  if (out_.empty()) std::vector<char>().swap(out_);
  std::vector<char>().swap(later_);
}

Task<boost::system::error_code> TlsSocket::Handshake() {
  for (;;) {
    if (!sock_.is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl_);
    const int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    boost::system::error_code failed;
    if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ) failed = SSLError(ssl_, r);
    // What the handshake wrote goes out first, the alert of a failed one included.
    if (auto out = TakeOutput(); out.size() != 0) {
      auto [ec, n] = co_await asio::async_write(sock_, out, use_tuple);
      OutputSent();
      if (ec && !failed) co_return ec;
    } else {
      OutputSent();
    }
    if (failed || kind == SSL_ERROR_NONE) co_return failed;
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return ec;
  }
}

void TlsSocket::teardown(boost::beast::role_type role, boost::system::error_code& ec) {
  QueueCloseNotify();
  if (auto out = TakeOutput(); out.size() != 0) {
    boost::system::error_code ignored;
    sock_.send(out, 0, ignored);  // best effort: the socket may be full
  }
  OutputSent();
  boost::beast::websocket::teardown(role, sock_, ec);
}

}  // namespace platform::net
