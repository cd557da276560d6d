// A bare Boost.Beast HTTP/1.1 server answering the same bytes as the engine's /ping route:
// the baseline the engine is measured against (bench/wrk.sh). Usage: bench_bare_server PORT
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kBody = R"({"code":200,"data":"pong","msg":"success"})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Write();
    });
  }

 private:
  void Write() {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    res->set("Access-Control-Max-Age", "1800");
    res->set("Access-Control-Allow-Origin", "*");
    res->set("Access-Control-Allow-Headers",
             "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,"
             "Content-Type,If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,X-CSRF-TOKEN,"
             "X-Requested-With");
    res->set("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH");
    res->set("Access-Control-Expose-Headers",
             "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = kBody;
    res->keep_alive(req_.keep_alive());
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return;
      self->Read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};
}  // namespace

int main(int argc, char** argv) {
  int port = 2001;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port);
  asio::io_context io;
  tcp::acceptor acc(io, {tcp::v4(), static_cast<unsigned short>(port)});
  std::function<void()> accept = [&] {
    acc.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(s))->Read();
      }
      accept();
    });
  };
  accept();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}
