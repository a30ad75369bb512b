// A TLS client connection over a TCP socket, as an AsyncStream for Beast.
//
// OpenSSL reads straight from the non-blocking socket, and the records it writes collect in one
// buffer that goes out in a single send: a 32 KiB message becomes one send of three records,
// not three sends, and no record passes through intermediate buffers on either side. A read
// goes on through the records waiting, up to the caller's buffer, so that records the peer sent
// one by one still make one piece; a connection that fills its read-ahead buffer once reads up
// to four records per system call from then on. An idle connection holds no buffers of its own.
//
// Against asio::ssl::stream with the same context (bench/tls_bench.cpp: loopback, TLS 1.3
// AES-128-GCM, 1 GiB each way in 32 KiB writes, medians of 7 interleaved rounds on an 8-core
// machine at a load of about 3): client CPU 0.69 s/GiB sending and 0.79 receiving, against 0.92
// and 0.85; 64 idle connections after one exchange each add 2.0 MiB of RSS, against 5.9 MiB
// (some 32 KiB each against 95 KiB, the stream's own buffers besides OpenSSL's).
//
//   TlsSocket s(std::move(sock), ctx);
//   SetPeerName(s, "api.example.com");
//   if (auto ec = co_await s.Handshake()) fail(HandshakeError(s, ec, "api.example.com"));
//   co_await asio::async_write(s, asio::buffer(data), use_tuple);
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "internal/platform/base/asio.h"

namespace platform::net {

class TlsSocket {
 public:
  using executor_type = asio::any_io_executor;
  using tcp = asio::ip::tcp;

  TlsSocket(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  // The client side of the handshake; the error as OpenSSL reports it (see HandshakeError).
  Task<boost::system::error_code> Handshake();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp{this, FirstBuffer<asio::mutable_buffer>(buffers)}, token, sock_);
  }

  // Encrypts the buffers (up to kMaxWrite bytes of them) and sends the records at once.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, sock_);
  }

  // Reads what is there into b, waiting only when nothing is; like ReadNow, it passes through
  // the loop only when it waited.
  Task<std::pair<boost::system::error_code, std::size_t>> ReadNow(asio::mutable_buffer b);

  // Encrypts all of b and sends the records, kMaxWrite bytes of it per send; like WriteNow, a
  // write that needed no wait does not pass through the loop.
  Task<boost::system::error_code> Write(asio::const_buffer b);

  // Sends the closing alert; the TCP teardown is the caller's.
  template <class Token>
  auto async_close_notify(Token&& token) {
    QueueCloseNotify();
    return asio::async_compose<Token, void(boost::system::error_code)>(CloseNotifyOp{this}, token,
                                                                       sock_);
  }
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);

 private:
  static constexpr std::size_t kMaxWrite = 64 * 1024;
  // Read-ahead of a connection that has filled its buffer once: four of the largest records.
  // Fewer, larger reads cost OpenSSL a move of what is left of the buffer per record (cheap
  // next to a system call); much larger ones would cost more moving than they save.
  static constexpr std::size_t kReadAhead = 4 * SSL3_RT_MAX_PACKET_SIZE;
  // Records one read takes at most: a 32 KiB piece even of records of 1 KiB (the size some
  // servers start with), and no long hold on the loop for a peer that sends them by the byte.
  static constexpr int kMaxRecordsPerRead = 32;

  template <class Buffer, class Buffers>
  static Buffer FirstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b = *it;
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // What the records already read hold, then what the socket has, up to all of b: bytes, an
  // error, or (would_block) nothing until the socket is readable.
  struct ReadResult {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool would_block = false;
  };
  ReadResult Read(asio::mutable_buffer b);
  // Sees each read of the socket, to know whether it took all that was there.
  static long InputRead(BIO* bio, int oper, const char* data, std::size_t len, int argi, long argl,
                        int ret, std::size_t* processed);
  boost::system::error_code Encrypt(asio::const_buffer b);
  void QueueCloseNotify();
  // Hands the records written so far to the caller's send; later ones wait for the next turn.
  asio::const_buffer TakeOutput();
  void OutputSent();
  static int OutputWrite(BIO* bio, const char* data, int len);
  static BIO_METHOD* OutputMethod();

  // Completes an operation that never waited through the executor, as asio's own do.
  template <class Self, class... Args>
  static void Post(Self& self, Args... args) {
    auto ex = self.get_io_executor();
    asio::post(ex, asio::append(std::move(self), args...));
  }

  struct ReadOp {
    TlsSocket* s;
    asio::mutable_buffer buf;
    bool waited = false;
    bool done = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (done) return self.complete(ec, n);
      if (ec) return self.complete(ec, 0);
      if (buf.size() == 0) return Finish(self, {}, 0);
      auto r = s->Read(buf);
      if (r.would_block) {
        waited = true;
        return s->sock_.async_wait(tcp::socket::wait_read, std::move(self));
      }
      Finish(self, r.ec, r.n);
    }
    template <class Self>
    void Finish(Self& self, boost::system::error_code ec, std::size_t n) {
      if (waited) return self.complete(ec, n);
      done = true;
      Post(self, ec, n);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsSocket* s;
    ConstBuffers buffers;
    std::size_t taken = 0;
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case 0: {
          for (auto it = asio::buffer_sequence_begin(buffers);
               it != asio::buffer_sequence_end(buffers) && taken < kMaxWrite; ++it) {
            asio::const_buffer b = asio::buffer(asio::const_buffer(*it), kMaxWrite - taken);
            if (b.size() == 0) continue;
            if ((ec = s->Encrypt(b))) break;
            taken += b.size();
          }
          auto out = s->TakeOutput();
          if (ec || out.size() == 0) {
            step = 2;
            return Post(self, ec, taken);
          }
          step = 1;
          return asio::async_write(s->sock_, out, std::move(self));
        }
        case 1:
          s->OutputSent();
          return self.complete(ec, ec ? 0 : taken);
        default:
          return self.complete(ec, taken);
      }
    }
  };

  struct CloseNotifyOp {
    TlsSocket* s;
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case 0: {
          step = 1;
          auto out = s->TakeOutput();
          if (out.size() != 0) return asio::async_write(s->sock_, out, std::move(self));
          s->OutputSent();
          step = 2;
          return Post(self, ec);
        }
        case 1:
          s->OutputSent();
          return self.complete(ec);
        default:
          return self.complete(ec);
      }
    }
  };

  tcp::socket sock_;
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives ssl_
  SSL* ssl_ = nullptr;
  // The last read of the socket returned less than it asked for: nothing more was waiting.
  bool socket_drained_ = false;
  bool read_ahead_grown_ = false;
  // The error that ended a read after it had bytes to return; the next read reports it.
  boost::system::error_code read_error_;
  std::vector<char> out_;    // records waiting for the next send
  std::vector<char> later_;  // records made while out_ is being sent
  bool sending_ = false;
};

}  // namespace platform::net
