#pragma once
// A WebSocket client for tests (Boost.Beast): blocking calls, each bounded in time. A call that
// runs out of time closes the connection.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class Client {
 public:
  // Connects to the loopback port and upgrades `target`. A `rcvbuf` above 0 shrinks the
  // receive buffer first (a client that reads slowly fills up sooner).
  bool Connect(int port, const std::string& target, int rcvbuf = 0, std::chrono::milliseconds limit = 5s) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return Fail(ec);
    bool done = false;
    ws_.async_handshake(handshake, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!Wait(done, limit)) return false;
    return ec ? Fail(ec) : true;
  }

  // The reply to the upgrade request.
  websocket::response_type handshake;
  std::string error;  // what the last failed call met

  bool Write(const std::string& text, std::chrono::milliseconds limit = 5s) {
    beast::error_code ec;
    bool done = false;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!Wait(done, limit)) return false;
    return ec ? Fail(ec) : true;
  }

  // The next message; nothing when the connection ended or the time ran out.
  std::optional<std::string> Read(std::chrono::milliseconds limit = 5s) {
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buf_, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!Wait(done, limit)) return std::nullopt;
    if (ec) {
      Fail(ec);
      return std::nullopt;
    }
    std::string out = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return out;
  }

  // The frames of the next message (split at line feeds).
  std::vector<std::string> ReadFrames(std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> out;
    auto m = Read(limit);
    if (!m) return out;
    size_t pos = 0;
    for (;;) {
      auto nl = m->find('\n', pos);
      out.push_back(m->substr(pos, nl == std::string::npos ? nl : nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }

  // True when the server ended the connection: the next read fails before the time is up.
  bool Ended(std::chrono::milliseconds limit = 5s) {
    for (;;) {
      auto start = std::chrono::steady_clock::now();
      if (!Read(limit)) return error != "timeout";
      limit -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (limit.count() <= 0) return false;
    }
  }

  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::string Header(std::string_view name) const {
    auto it = handshake.find(name);
    return it == handshake.end() ? std::string() : std::string(it->value());
  }

 private:
  // Runs the one operation started; when it does not finish in time the socket is closed.
  bool Wait(bool& done, std::chrono::milliseconds limit) {
    io_.restart();
    io_.run_for(limit);
    if (done) return true;
    Close();
    io_.restart();
    io_.run();
    error = "timeout";
    return false;
  }
  bool Fail(const beast::error_code& ec) {
    error = ec.message();
    return false;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buf_;
};

}  // namespace wstest
