#include "devsvc/splice.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

namespace devsvc {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::Task;
using platform::use_tuple;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

constexpr std::size_t kChunk = 256 * 1024;  // one adb block (its largest message) per message

struct Shared {
  std::string why;       // the first reason wins
  bool ws_done = false;  // the WebSocket has ended: closed by the agent or broken
  bool got_text = false;

  void Because(std::string s) {
    if (why.empty()) why = std::move(s);
  }
};

Task<void> AgentToTech(Ws& ws, tcp::socket& tech, PortStats& st, Shared& sh) {
  beast::flat_buffer buf;  // kept from message to message: no allocation per message
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, use_tuple);
    if (ec) {
      sh.ws_done = true;
      sh.Because(ec == websocket::error::closed ? "the agent closed the stream"
                                                : "stream: " + ec.message());
      break;
    }
    if (ws.got_text()) {
      sh.got_text = true;
      sh.Because("the agent sent a text message");
      break;
    }
    auto [wec, wn] = co_await asio::async_write(tech, buf.data(), use_tuple);
    if (wec) {
      sh.Because("technician: " + wec.message());
      break;
    }
    st.down += wn;
  }
  boost::system::error_code ignored;
  tech.shutdown(tcp::socket::shutdown_both, ignored);
  tech.close(ignored);
}

Task<void> TechToAgent(Ws& ws, tcp::socket& tech, PortStats& st, Shared& sh) {
  std::vector<char> buf(kChunk);
  ws.binary(true);
  for (;;) {
    auto [ec, n] = co_await tech.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) {
      sh.Because(ec == asio::error::eof ? "the technician closed the connection"
                                        : "technician: " + ec.message());
      break;
    }
    auto [wec, wn] = co_await ws.async_write(asio::buffer(buf.data(), n), use_tuple);
    if (wec) {
      sh.ws_done = true;
      sh.Because("stream: " + wec.message());
      break;
    }
    st.up += n;
  }
  if (sh.ws_done) {
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  websocket::close_reason cr(websocket::close_code::normal);
  if (sh.got_text) {
    cr.code = websocket::close_code::unknown_data;  // 1003
    cr.reason = "binary messages only";
  }
  auto [cec] = co_await ws.async_close(cr, use_tuple);
  if (cec) beast::get_lowest_layer(ws).close();
}

}  // namespace

Task<std::string> Splice(Ws& ws, tcp::socket& tech, PortStats& stats) {
  using namespace asio::experimental::awaitable_operators;
  Shared sh;
  // The agent writes at most a buffer's worth per message; this leaves it plenty of room.
  ws.read_message_max(1 << 20);
  // One frame per message: a block split into 4 KiB frames costs the agent a read and a device
  // write per frame, and adb waits for each block's answer through all of them.
  ws.auto_fragment(false);
  co_await (AgentToTech(ws, tech, stats, sh) && TechToAgent(ws, tech, stats, sh));
  co_return sh.why;
}

}  // namespace devsvc
