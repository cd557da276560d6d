// The ceiling the server is measured against (bench/wrk.sh, bench/h2load.sh): plain Boost.Beast
// written the fastest way, one io_context per core, each with its own SO_REUSEPORT acceptor, no
// engine and no thread hand-off. It answers every request with the bytes the running server
// sends for an /api/ request while the installation is pending (the gate's 411 reply), over
// HTTP/1.1 and over cleartext HTTP/2 (prior knowledge, nghttp2).
// Usage: bench_bare_server PORT [THREADS]
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Content-Length takes size(), which counts bytes, not characters: the 13 Chinese characters and
// marks take 3 bytes each in UTF-8, so the 33 ASCII bytes around them make 72.
const std::string kBody = R"({"code":411,"data":null,"msg":"安装引导未完成，禁止访问！"})";
const std::pair<const char*, const char*> kHeaders[] = {
    {"Access-Control-Max-Age", "1800"},
    {"Access-Control-Allow-Origin", "*"},
    {"Content-Type", "application/json; charset=utf-8"},
    {"Access-Control-Allow-Headers",
     "Token,X-Api-Key,X-Khronos,X-Helios,X-Medusa,X-Ss-Stub,Mcp-Stream,Authorization,Content-Type,"
     "If-Match,If-Modified-Since,If-None-Match,If-Unmodified-Since,X-CSRF-TOKEN,X-Requested-With"},
    {"Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS, PATCH"},
    {"Access-Control-Expose-Headers",
     "Content-Type, Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers"},
};

// Puts the whole HTTP/1.1 reply, head and body, into one string, so that answering a request is a
// single write with nothing to format. HTTP/1.1 keeps a connection open by default, so only the
// closing variant needs a Connection header.
std::string Http1Reply(bool keep_alive) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (auto& [k, v] : kHeaders) out.append(k).append(": ").append(v).append("\r\n");
  out += "Content-Length: " + std::to_string(kBody.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n" + kBody;
  return out;
}
// These must stay below kBody and kHeaders: namespace-scope objects of one file are initialised in
// the order they are written, and Http1Reply reads both. The writes point straight at these
// strings, which live until the process ends.
const std::string kKeep = Http1Reply(true), kClose = Http1Reply(false);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ---- HTTP/2 ----

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // The initial bytes were already taken off the socket by Session and include the connection
  // preface. A server-side nghttp2 session expects that preface first, so Start feeds them before
  // it reads any more.
  H2Session(tcp::socket s, std::string initial) : sock_(std::move(s)), initial_(std::move(initial)) {}
  ~H2Session() {
    if (sess_) nghttp2_session_del(sess_);
  }
  void Start() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_server_new(&sess_, cbs, this);
    // The session keeps its own copy of the callback table, so the table can be freed here.
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
    // This only queues the SETTINGS frame; Flush sends it. It is queued before any input is fed,
    // because it has to be the first frame the client gets from a server.
    nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, 1);
    if (!Feed(initial_.data(), initial_.size())) return;
    Flush();
    Read();
  }

 private:
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void*) {
    // A request is complete at END_STREAM. Without a body the flag comes on HEADERS; with one, it
    // comes on the last DATA frame, and the reply waits until then.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      static const std::string len = std::to_string(kBody.size());
      // Built once, on the first request of the process, and shared by the threads; static
      // initialisation makes that first use thread-safe. The strings must not change afterwards,
      // since the entries below point into them with the NO_COPY flags until the frames are sent.
      static std::vector<std::pair<std::string, std::string>> names = [] {
        std::vector<std::pair<std::string, std::string>> v{{":status", "200"}};
        for (auto& [k, val] : kHeaders) {
          std::string n = k;
          // HTTP/2 requires lower-case field names, so Content-Type becomes content-type. The cast
          // to unsigned char matters because tolower is undefined for negative values.
          for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          v.emplace_back(n, val);
        }
        v.emplace_back("content-length", len);
        return v;
      }();
      std::vector<nghttp2_nv> nv;
      for (auto& [n, v] : names)
        nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
      // The submit call copies the header array and this struct, so both may be locals. The
      // callback runs later, while Flush collects frames; its EOF flag ends the stream along with
      // the body.
      nghttp2_data_provider prd{};
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void*) -> ssize_t {
        size_t n = std::min(length, kBody.size());  // the body is far smaller than a frame
        std::memcpy(buf, kBody.data(), n);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
      nghttp2_submit_response(s, f->hd.stream_id, nv.data(), nv.size(), &prd);
    }
    return 0;
  }
  // Runs OnFrame for the complete frames in the input, which queues replies but sends nothing, so
  // a caller must follow a true result with Flush. On false the socket is already closed and the
  // caller just stops.
  bool Feed(const char* d, size_t n) {
    if (nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(d), n) < 0) {
      sock_.close();
      return false;
    }
    return true;
  }
  void Read() {
    // The handler's shared pointer keeps the session alive between reads. On an error no new read
    // is started, and the session goes away once a pending write has let go of it too.
    sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || !self->Feed(self->rbuf_.data(), n)) return;
      self->Flush();
      self->Read();
    });
  }
  void Flush() {
    // The buffer belongs to the running write and must not be touched until it ends. Frames queued
    // meanwhile stay in nghttp2, and the completion handler calls Flush again to fetch them. A
    // plain bool is enough because one thread runs each io_context.
    if (writing_) return;
    wbuf_.clear();
    for (;;) {
      const uint8_t* data;
      // The returned pointer is valid only until the next call, so the bytes are copied. Gathering
      // until nothing is left puts the replies to many streams into one write.
      auto n = nghttp2_session_mem_send(sess_, &data);
      if (n <= 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) return;
    writing_ = true;
    asio::async_write(sock_, asio::buffer(wbuf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (!ec) self->Flush();
    });
  }
  tcp::socket sock_;
  std::string initial_;
  nghttp2_session* sess_ = nullptr;
  std::array<char, 16384> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
};

// ---- HTTP/1.1 ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void Start() {
    // Reads raw bytes before any parser sees them, because the first bytes decide between HTTP/2
    // and HTTP/1.1.
    stream_.socket().async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return;
      self->buf_.commit(n);
      std::string_view d(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      if (d.starts_with(kPreface.substr(0, std::min(d.size(), kPreface.size()))) && d.size() >= kPreface.size()) {
        // The socket moves to the new session, and the bytes read so far are copied, since buf_
        // goes away with this object.
        std::make_shared<H2Session>(self->stream_.release_socket(), std::string(d))->Start();
        return;
      }
      self->Read();
    });
  }

 private:
  void Read() {
    // A Beast parser handles one message only, so each request gets a new one. The buffer is kept
    // instead: it may hold the bytes of the first read or the start of a pipelined request.
    parser_.emplace();
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      bool keep = self->parser_->get().keep_alive();
      asio::async_write(self->stream_, asio::buffer(keep ? kKeep : kClose),
                        [self, keep](beast::error_code ec, size_t) {
                          // Without another read nothing holds the session any longer, and its
                          // destructor closes the connection.
                          if (!ec && keep) self->Read();
                        });
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void Accept(tcp::acceptor& acc) {
  acc.async_accept([&acc](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->Start();
    }
    // Accepting goes on after a failed accept too, so io.run() always has work and the thread
    // keeps serving. The acceptor is captured by reference and must outlive that loop, which it
    // does on the thread's stack.
    Accept(acc);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 2001;
  unsigned threads = std::thread::hardware_concurrency();
  // If the text is not a number, from_chars leaves the variable alone and the default stays.
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port);
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), threads);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([port] {
      asio::io_context io(1);
      tcp::acceptor acc(io);
      tcp::endpoint ep(tcp::v4(), static_cast<unsigned short>(port));
      acc.open(ep.protocol());
      acc.set_option(asio::socket_base::reuse_address(true));
      // The option has to be set before bind on each of the sockets, or the second thread's bind
      // to the same port fails. The kernel then spreads new connections over the listeners.
      int one = 1;
      ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      acc.bind(ep);
      acc.listen();
      Accept(acc);
      io.run();
    });
  for (auto& t : pool) t.join();
}
