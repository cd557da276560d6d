// The HTTP server: the accept loop and the I/O threads, HTTP/1.1 connections (Boost.Beast) with
// the WebSocket upgrade and the hand-over to HTTP/2 (prior knowledge and h2c upgrade), and the
// graceful shutdown.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "server/body_budget.h"
#include "server/connections.h"
#include "server/http_server.h"
#include "server/stream.h"
#include "server/websocket.h"
#include "utils/host.h"
#include "utils/log_hook.h"
#include "utils/thread_name.h"

namespace server {
namespace net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kWriteTimeout = std::chrono::seconds(60);

// The characters of a token (RFC 9110), as a table: every reply checks every header name.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
bool TokenChar(unsigned char c) { return kTokenChars[c]; }
// A header line the wire can carry: a token name and a value without line breaks.
bool Writable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!TokenChar(c)) return false;
  const void* v = value.data();
  const size_t n = value.size();
  return !std::memchr(v, '\r', n) && !std::memchr(v, '\n', n) && !std::memchr(v, '\0', n);
}

void AppendNumber(std::string& out, size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// The status line and headers of a whole reply. The framing headers are the server's own:
// Content-Length (npos: none) and Connection; a handler's copies of them are dropped, and so is
// a header that could split the reply.
void WriteHead(std::string& out, unsigned version, int status, const Headers& headers, bool keep,
               size_t content_length) {
  using namespace std::string_view_literals;
  if (status < 100 || status > 999) status = 500;
  out.append(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  AppendNumber(out, static_cast<size_t>(status));
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n"sv);
  for (auto [k, v] : headers.entries()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection") ||
        !Writable(k, v))
      continue;
    // each line in one step: a reply has a few of them, every one of the same four pieces
    const size_t at = out.size();
    out.resize(at + k.size() + v.size() + 4);
    char* p = out.data() + at;
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = '\r';
    *p = '\n';
  }
  if (content_length != std::string::npos) {
    out.append("Content-Length: "sv);
    AppendNumber(out, content_length);
    out.append("\r\n"sv);
  }
  if (version == 10 && keep) out.append("Connection: keep-alive\r\n"sv);
  else if (version != 10 && !keep) out.append("Connection: close\r\n"sv);
  out.append("\r\n"sv);
}

}  // namespace

std::string IpText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string AddressText(const tcp::endpoint& ep) {
  auto ip = IpText(ep);
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

// ---- WebSocket connections ----

class WsConn;

// WebSocket connections outlive the serving step that accepted them (serving anew after an
// app.toml change keeps them open), so they run on an I/O context of their own that lasts as
// long as the process. Its threads start with the first upgrade; an idle connection holds none.
class WsHome {
 public:
  static WsHome& Get() {
    static WsHome home;
    return home;
  }
  // At exit: each connection is sent a going-away close, what is left after a second is cut.
  ~WsHome();
  // Before the process hands itself over: each connection is sent a service-restart close
  // (1012), so clients reconnect to the next image; what is left after `wait` is cut.
  void Restarting(std::chrono::milliseconds wait);

  asio::any_io_executor NewStrand() { return asio::make_strand(io); }
  void Add(const std::shared_ptr<WsConn>& c) {
    std::lock_guard<std::mutex> lk(mu);
    conns[c.get()] = c;
  }
  void Remove(WsConn* c) {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }

 private:
  WsHome() {
    work.emplace(io.get_executor());
    unsigned n = utils::host::UsableCores();
    for (unsigned i = 0; i < n; ++i)
      threads.push_back(utils::StartThread(utils::thread_names::kWebSocketIo, [this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            utils::LogError("websocket io thread failure", utils::Map{{"error", e.what()}});
          }
        }
      }));
  }
  std::vector<std::shared_ptr<WsConn>> All() {
    std::vector<std::shared_ptr<WsConn>> out;
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<WsConn*, std::weak_ptr<WsConn>> conns;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::io_context io;  // last: destroyed first, while the registry above still exists
};

// One upgraded connection. Everything below runs on its strand: one reader, one writer that
// sends messages, pings and the close one at a time, and one timer for the read deadline (moved
// by pongs only), the write deadline and the next ping.
class WsConn : public detail::SocketSink, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket socket, http::request<http::string_body> req,
         std::function<void(std::shared_ptr<WebSocket>)> on_open, Headers headers, std::string ip,
         size_t max_message)
      : home_(&WsHome::Get()),
        ws_(beast::tcp_stream(std::move(socket))),
        timer_(ws_.get_executor()),
        req_(std::move(req)),
        on_open_(std::move(on_open)),
        headers_(std::move(headers)),
        max_message_(max_message),
        handle_(std::make_shared<WebSocket>(std::move(ip), std::string(req_.target()))) {}
  ~WsConn() override {
    handle_->MarkClosed();
    home_->Remove(this);
  }

  void Start() {
    home_->Add(shared_from_this());
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

  // SocketSink: from any thread.
  void Send(std::string data, bool binary) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), d = std::move(data), binary]() mutable {
      if (self->closing_ || self->ended_) return;
      self->out_.emplace_back(std::move(d), binary);
      self->Write();
    });
  }
  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->StartClose(websocket::close_code::none); });
  }
  void GoingAway(websocket::close_code code = websocket::close_code::going_away) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] { self->StartClose(code); });
  }
  void Cut() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->End(); });
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  void Accept() {
    // the handshake reply is a write like any other reply of the server; idle and ping times
    // are kept here, not by the stream
    ws_.set_option(websocket::stream_base::timeout{kWriteTimeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([h = std::move(headers_)](websocket::response_type& res) {
      for (auto [k, v] : h.entries())
        if (Writable(k, v)) res.set(k, v);
    }));
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      self->req_ = {};  // an idle connection keeps nothing of its handshake
      if (ec) return self->End();  // the stream has answered a bad handshake itself
      self->Open();
    });
  }

  void Open() {
    handle_->Attach(std::weak_ptr<detail::SocketSink>(shared_from_this()));
    try {
      on_open_(handle_);
    } catch (const std::exception& e) {
      utils::LogError("websocket open failed", utils::Map{{"error", e.what()}});
    }
    on_open_ = nullptr;
    opened_ = true;
    if (closing_) return End();  // stopped while opening
    limits_ = handle_->limits();
    if (limits_.write_wait.count() <= 0)
      limits_.write_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout);
    ws_.read_message_max(limits_.read_limit ? limits_.read_limit : max_message_);
    // called inside reads, on this strand, while the stream (a member) exists
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && limits_.pong_wait.count() > 0)
        read_deadline_ = Clock::now() + limits_.pong_wait;
    });
    auto now = Clock::now();
    if (limits_.pong_wait.count() > 0) read_deadline_ = now + limits_.pong_wait;
    if (limits_.ping_period.count() > 0) next_ping_ = now + limits_.ping_period;
    Arm();
    Read();
  }

  void Read() {
    if (ended_) return;
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->End();
      auto text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (self->in_.capacity() > 4096) self->in_.shrink_to_fit();
      bool binary = self->ws_.got_binary();
      // the next read waits for the endpoint; a second call of `next` is ignored
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto next = [self, once] {
        if (once->exchange(true)) return;
        asio::post(self->ws_.get_executor(), [self] { self->Read(); });
      };
      try {
        self->handle_->Deliver(std::move(text), binary, next);
      } catch (const std::exception& e) {
        utils::LogError("websocket message failed", utils::Map{{"error", e.what()}});
        next();
      }
    });
  }

  // Starts the next write when none is running: queued messages first, then a due ping, then
  // the close that was asked for.
  void Write() {
    if (writing_ || ended_) return;
    if (!out_.empty()) {
      Writing();
      ws_.binary(out_.front().second);
      ws_.async_write(asio::buffer(out_.front().first), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->Written();
        self->out_.pop_front();
        if (ec || self->ended_) return self->End();
        if (self->out_.empty()) self->handle_->Drained();
        self->Write();
      });
      return;
    }
    if (ping_due_) {
      ping_due_ = false;
      Writing();
      ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
        self->Written();
        if (ec) return self->End();
        self->Write();
      });
      return;
    }
    if (closing_ && !close_sent_) {
      close_sent_ = true;
      Writing();
      ws_.async_close(websocket::close_reason(close_code_), [self = shared_from_this()](beast::error_code ec) {
        self->Written();
        if (ec) return self->End();
        // the reader waits for the peer's close; not longer than a write may take
        self->write_deadline_ = Clock::now() + self->limits_.write_wait;
        self->Arm();
      });
    }
  }
  void Writing() {
    writing_ = true;
    write_deadline_ = Clock::now() + limits_.write_wait;
    Arm();
  }
  void Written() {
    writing_ = false;
    write_deadline_ = kNever;
  }

  void StartClose(websocket::close_code code) {
    if (closing_ || ended_) return;
    closing_ = true;
    close_code_ = code;
    if (!opened_) return End();
    Write();
  }

  // The timer is moved only to an earlier time; when it fires it looks at every deadline.
  void Arm() {
    auto at = std::min({read_deadline_, write_deadline_, next_ping_});
    if (at == kNever || at >= armed_at_ || ended_) return;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;  // moved, or the connection has ended
      self->armed_at_ = kNever;
      auto now = Clock::now();
      if (now >= self->read_deadline_ || now >= self->write_deadline_) return self->End();
      if (now >= self->next_ping_) {
        self->next_ping_ = now + self->limits_.ping_period;
        if (!self->closing_) {
          self->ping_due_ = true;
          self->Write();
        }
      }
      self->Arm();
    });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    beast::error_code ec;
    timer_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // a write under way still owns the front of out_: the queue goes with this object
    handle_->MarkClosed();
  }

  WsHome* home_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  http::request<http::string_body> req_;
  std::function<void(std::shared_ptr<WebSocket>)> on_open_;
  Headers headers_;
  size_t max_message_;
  std::shared_ptr<WebSocket> handle_;
  WebSocket::Limits limits_;
  beast::flat_buffer in_;
  std::deque<std::pair<std::string, bool>> out_;
  Clock::time_point read_deadline_ = kNever, write_deadline_ = kNever, next_ping_ = kNever, armed_at_ = kNever;
  bool opened_ = false, writing_ = false, ping_due_ = false, closing_ = false, close_sent_ = false, ended_ = false;
  websocket::close_code close_code_ = websocket::close_code::none;
};

void WsHome::Restarting(std::chrono::milliseconds wait) {
  for (auto& c : All()) c->GoingAway(websocket::close_code::service_restart);
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, wait, [&] { return conns.empty(); });
  }
  for (auto& c : All()) c->Cut();
}

WsHome::~WsHome() {
  for (auto& c : All()) c->GoingAway();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(1), [&] { return conns.empty(); });
  }
  for (auto& c : All()) c->Cut();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(1), [&] { return conns.empty(); });
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// ---- HTTP/1.1 connection ----

class Http1Conn : public ConnBase,
                  public detail::StreamSink,
                  public std::enable_shared_from_this<Http1Conn> {
 public:
  Http1Conn(ServerCore* core, tcp::socket socket)
      : core_(core), stream_(std::move(socket)), ex_(stream_.get_executor()), watchdog_(ex_), budget_wait_(ex_) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = AddressText(ep);
      remote_ip_ = IpText(ep);
    }
  }
  ~Http1Conn() override {
    BodyBudget::Process().EndTurn(this);
    if (stream_obj_) stream_obj_->MarkClosed();
    core_->Remove(this);
  }

  // Runs on the acceptor's thread: everything after it runs on the connection's strand, since
  // the first read's completion and the deadline timer must never run at the same time.
  void Start() {
    core_->Add(shared_from_this());
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->Sniff();
      self->Watch();
    });
  }

  void GracefulStop() override {
    asio::post(ex_, [self = shared_from_this()] {
      std::lock_guard<std::mutex> lk(self->worker_mu_);
      self->stop_ = true;
      if (self->stream_obj_) {
        self->stream_obj_->MarkClosed();
        self->Enqueue("0\r\n\r\n", true);
      } else if (!self->busy_) {
        // an idle keep-alive connection may carry a request already on its way: with a quiet
        // time it is closed only when none has begun within it
        if (self->core_->drain_quiet.count() > 0)
          self->StreamDeadline(std::chrono::steady_clock::now() + self->core_->drain_quiet);
        else
          self->CloseSocket();
      }
    });
  }
  void ForceClose() override {
    asio::post(ex_, [self = shared_from_this()] {
      std::lock_guard<std::mutex> lk(self->worker_mu_);
      self->CloseSocket();
    });
  }

  // StreamSink: from any thread.
  void Send(std::string data) override {
    if (data.empty()) return;
    asio::post(ex_, [self = shared_from_this(), d = std::move(data)]() mutable {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", d.size());
      std::string chunk(size, static_cast<size_t>(n));
      chunk.append(d).append("\r\n");
      self->Enqueue(std::move(chunk), false, d.size());
    });
  }
  void End() override {
    asio::post(ex_, [self = shared_from_this()] { self->Enqueue("0\r\n\r\n", true); });
  }
  void Abort() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->ended_ = true;
      self->out_.clear();
      self->CloseSocket();
    });
  }

 private:
  // The first bytes tell HTTP/2 prior knowledge from HTTP/1.1.
  void Sniff() {
    Deadline(core_->read_timeout);
    auto b = buf_.prepare(4096);
    stream_.async_read_some(b, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->CloseSocket();
      self->buf_.commit(n);
      auto data = std::string_view(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      size_t cmp = std::min(data.size(), kPreface.size());
      if (data.substr(0, cmp) == kPreface.substr(0, cmp)) {
        if (data.size() < kPreface.size()) return self->Sniff();
        std::string initial(data);
        self->buf_.consume(self->buf_.size());
        StartHttp2(self->core_, self->stream_.release_socket(), std::move(initial), nullptr, {});
        return;
      }
      self->ReadHeader();
    });
  }

  // May be called on a worker (ReplyFromWorker): the parsing itself runs on the strand, where
  // a request already buffered behind the last one is taken up.
  void ReadHeader() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->NextRequest(); });
  }
  void NextRequest() {
    const bool quiet = stop_ && core_->drain_quiet.count() > 0;
    if (stop_ && !quiet) return CloseSocket();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_->engine->options().max_header_bytes));
    parser_->body_limit(core_->engine->options().max_body_bytes);
    hold_.reset();
    if (quiet) StreamDeadline(std::chrono::steady_clock::now() + core_->drain_quiet);
    else Deadline(core_->read_timeout);
    Parse(false);
  }

  // Feeds what is buffered to the parser and reads more while it needs more: up to the end of
  // the header, or with `body` to the end of the message. The parser is driven here rather than
  // by Beast's read operations so that nothing it throws (a field longer than Beast's fields
  // hold) escapes into the I/O loop, and so that a body is read only as the budget allows.
  void Parse(bool body) {
    while (buf_.size() > 0) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::length_error&) {
        return Refuse(431);
      } catch (const std::exception&) {
        return Refuse(400);
      }
      buf_.consume(used);
      if (!ec && used == 0 && !(body ? parser_->is_done() : parser_->is_header_done())) break;
      if (ec == http::error::need_more) {
        if (body && parser_->chunked() && BareLineFeed()) return Refuse(400);
        break;
      }
      if (ec) return ParseFailed(ec);
      if (body ? parser_->is_done() : parser_->is_header_done()) return body ? OnRequest() : OnHeader();
    }
    if (buf_.size() >= std::max(kMaxBuffered, core_->engine->options().max_header_bytes + kReadSize))
      return Refuse(body ? 400 : 431);
    size_t want = kReadSize;
    // A body takes its share read by read, as its bytes arrive, whatever length it declares: a
    // length declared and never sent holds nothing, so it cannot keep other bodies waiting.
    // Past the process budget a body waits until other requests give their share back (or
    // its deadline closes the connection, which gives its own share back).
    bool step = body;
    if (step && !BodyBudget::Process().TryTake(want)) {
      if (!BodyBudget::Process().TakeTurn(this)) return WaitForBudget();
      BodyBudget::Process().Take(want);
    }
    stream_.async_read_some(buf_.prepare(want), [self = shared_from_this(), step, want](beast::error_code ec, size_t n) {
      if (step) {
        // the body's bytes stay counted for as long as the request holds them
        BodyBudget::Process().Give(want - n);
        self->Hold().Add(n);
      }
      if (ec) {
        // a request cut short is not answered; a closed idle connection is not a fault
        return self->CloseSocket();
      }
      self->buf_.commit(n);
      self->Parse(step);
    });
  }

  void WaitForBudget() {
    budget_wait_.expires_after(std::chrono::milliseconds(20));
    budget_wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->stream_.socket().is_open()) return;
      self->Parse(true);
    });
  }

  BodyHold& Hold() {
    if (!hold_) hold_ = std::make_shared<BodyHold>();
    return *hold_;
  }

  // A chunk-size line or trailer ended by a bare LF: the parser would wait for a CR forever.
  // What is left unparsed in the chunked state starts at such a line (chunk data is always
  // taken whole), so an LF without a CR before it is a malformed message.
  bool BareLineFeed() const {
    auto data = std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
    for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1))
      if (i == 0 || data[i - 1] != '\r') return true;
    return false;
  }

  void ParseFailed(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) return Refuse(431);
    Refuse(400);
  }

  // The codings a request's body is sent with, as the fields list them, lower case.
  static std::vector<std::string> Codings(const http::request_parser<http::string_body>::value_type& m) {
    std::vector<std::string> out;
    for (auto& f : m) {
      if (f.name() != http::field::transfer_encoding) continue;
      std::string_view list = f.value();
      while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        auto semi = item.find(';');  // parameters do not change which coding it is
        item = item.substr(0, semi);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::string c(item);
        for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.push_back(std::move(c));
      }
    }
    return out;
  }

  // The framing checks the parser leaves to us. Only a final "chunked" frames a body the way
  // every peer on the path reads it; any other coding list would leave the body's bytes to be
  // read as the next request. 0: the request can be read.
  static int FramingFault(const http::request_parser<http::string_body>::value_type& m) {
    size_t hosts = m.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && m.version() >= 11)) return 400;
    if (m.count(http::field::transfer_encoding) == 0) return 0;
    auto codings = Codings(m);
    if (m.count(http::field::content_length) > 0) return 400;
    if (m.version() < 11) return 400;  // HTTP/1.0 has no chunked coding
    size_t chunked = static_cast<size_t>(std::count(codings.begin(), codings.end(), "chunked"));
    if (codings.empty() || std::find(codings.begin(), codings.end(), "") != codings.end()) return 400;
    if (chunked > 1 || (chunked == 1 && codings.back() != "chunked")) return 400;
    // gzip, identity, unknown names: codings this server does not decode
    if (codings.size() > 1 || chunked == 0) return 501;
    return 0;
  }

  void OnHeader() {
    busy_ = true;
    auto& m = parser_->get();
    if (int status = FramingFault(m)) return Refuse(status);
    if (EqualFold(m[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      Deadline(core_->write_timeout);
      asio::async_write(stream_, asio::buffer(*msg),
                        [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                          if (ec) return self->CloseSocket();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    // the time a keep-alive connection sat idle before this request is not taken off its body
    Deadline(core_->read_timeout);
    parser_->eager(true);
    Parse(true);
  }

  // Answers a request that cannot be read and closes the connection.
  void Refuse(int status) {
    busy_ = true;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    res->prepare_payload();
    Deadline(core_->write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->CloseSocket();
      self->Linger();
    });
  }

  // After a refusal the client may still be sending: closing with its bytes unread would reset
  // the connection and could destroy the reply before the client reads it. So the sending side
  // is shut and what arrives is read and dropped for a short while.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    hold_.reset();
    BodyBudget::Process().EndTurn(this);
    buf_.clear();
    Deadline(std::chrono::seconds(2));
    watchdog_.cancel();  // the pending wait is for a later deadline
    Watch();
    Drain(0);
  }
  void Drain(size_t dropped) {
    if (dropped > kMaxLinger) return CloseSocket();
    stream_.async_read_some(buf_.prepare(kReadSize), [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
      if (ec) return self->CloseSocket();
      self->buf_.clear();
      self->Drain(dropped + n);
    });
  }

  std::unique_ptr<Request> TakeRequest() {
    auto& m = parser_->get();
    auto req = std::make_unique<Request>();
    req->method = std::string(m.method_string());
    req->version = static_cast<int>(m.version());
    req->remote_addr = remote_addr_;
    req->remote_ip = remote_ip_;
    req->host = std::string(m[http::field::host]);
    req->headers = Headers();
    for (auto& f : m) req->headers.Add(f.name_string(), f.value());
    req->body = std::move(m.body());
    req->body_hold = std::move(hold_);
    if (!req->SetTarget(m.target())) return nullptr;
    return req;
  }

  void OnRequest() {
    BodyBudget::Process().EndTurn(this);  // the body is read: it needs no more of the budget
    auto& m = parser_->get();
    keep_alive_ = m.keep_alive();
    bool h2c = m.version() == 11 && EqualFold(m[http::field::upgrade], "h2c") &&
               m.count("HTTP2-Settings") == 1 && HasToken(m[http::field::connection], "upgrade") &&
               HasToken(m[http::field::connection], "http2-settings") && !core_->stopping;
    // settings that do not decode get the request answered over HTTP/1.1, not a 101
    std::string settings;
    if (h2c) {
      auto decoded = DecodeHttp2Settings(m["HTTP2-Settings"]);
      h2c = decoded.has_value();
      if (h2c) settings = std::move(*decoded);
    }
    auto req = TakeRequest();
    if (!req) return Refuse(400);
    if (h2c) {
      auto msg = std::make_shared<std::string>(
          "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n");
      auto r = std::shared_ptr<Request>(std::move(req));
      Deadline(core_->write_timeout);
      asio::async_write(stream_, asio::buffer(*msg),
                        [self = shared_from_this(), msg, r, settings](beast::error_code ec, size_t) {
                          if (ec) return self->CloseSocket();
                          std::string rest(static_cast<const char*>(self->buf_.data().data()),
                                           self->buf_.size());
                          self->buf_.consume(self->buf_.size());
                          self->moved_ = true;
                          StartHttp2(self->core_, self->stream_.release_socket(), std::move(rest),
                                     std::make_unique<Request>(std::move(*r)), settings);
                        });
      return;
    }
    // on this thread as far as the chain never blocks; the rest on a worker
    auto ctx = std::make_shared<Context>(std::move(*req));
    if (core_->engine->Start(*ctx)) {
      if (!ctx->response().later) return Reply(*ctx);
      NoDeadline();  // the call behind the reply has its own
      return AwaitLater(ctx);
    }
    NoDeadline();  // the handler may take long; the write sets its own deadline
    bool posted = core_->workers->Go([self = shared_from_this(), ctx] {
      self->core_->engine->Finish(*ctx);
      if (ctx->response().later) return self->AwaitLater(ctx);
      if (!self->ReplyFromWorker(*ctx)) asio::post(self->ex_, [self, ctx] { self->Reply(*ctx); });
    });
    if (!posted) Refuse(503);
  }

  // Fills head_ and body_ with a whole reply; the result says whether the connection stays open.
  bool PrepareReply(Context& ctx) {
    auto& r = ctx.response();
    bool keep = keep_alive_ && !stop_ && !core_->stopping;
    // these replies carry neither a body nor a length
    bool bodiless = r.status == 204 || r.status == 304 || r.status < 200;
    head_.clear();
    WriteHead(head_, parser_->get().version(), r.status, r.headers, keep,
              bodiless ? std::string::npos : r.body.size());
    body_ = std::move(r.body);
    if (bodiless || ctx.Method() == "HEAD") body_.clear();
    return keep;
  }

  // A reply chosen later: nothing waits for it but the request, which the connection keeps
  // and answers on its strand. The deferrer alone holds the Later; a close drops it, so a
  // request whose client went away or that still waits at a stop is freed.
  void AwaitLater(const std::shared_ptr<Context>& ctx) {
    auto later = std::move(ctx->response().later);
    later->OnDone([self = shared_from_this(), ctx, at = later.get()] {
      at->Apply(ctx->response());  // on the choosing thread: Done keeps `at` alive meanwhile
      asio::post(self->ex_, [self, ctx] { self->Reply(*ctx); });
    });
    asio::post(ex_, [self = shared_from_this(), weak = std::weak_ptr<Later>(later)] {
      self->later_ = weak;
      if (!self->stream_.socket().is_open())
        if (auto l = weak.lock()) l->Drop();
    });
  }

  void Reply(Context& ctx) {
    auto& r = ctx.response();
    if (r.upgrade) return Upgrade(ctx);
    if (r.stream) return StartStream(ctx);
    if (r.file) return StartFile(ctx);
    WriteRest(0, PrepareReply(ctx));
  }

  // A file body: the head is written as usual, then the file goes to the socket with sendfile as
  // fast as the client takes it, a bounded share of each turn of the I/O thread at a time.
  void StartFile(Context& ctx) {
    auto& r = ctx.response();
    file_ = std::move(r.file);
    file_off_ = 0;
    bool keep = keep_alive_ && !stop_ && !core_->stopping;
    bool bodiless = r.status == 204 || r.status == 304 || r.status < 200 || ctx.Method() == "HEAD";
    head_.clear();
    WriteHead(head_, parser_->get().version(), r.status, r.headers, keep, file_->size());
    if (bodiless) file_.reset();
    Deadline(core_->write_timeout);
    asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      if (ec) {
        self->file_.reset();
        return self->CloseSocket();
      }
      self->SendFile(keep);
    });
  }

  void SendFile(bool keep) {
    constexpr size_t kTurn = 4u << 20;
    auto& sock = stream_.socket();
    beast::error_code nb;
    sock.native_non_blocking(true, nb);  // sendfile must not wait for a slow reader
    size_t this_turn = 0;
    while (file_ && file_off_ < file_->size()) {
      if (this_turn >= kTurn) {
        asio::post(ex_, [self = shared_from_this(), keep] { self->SendFile(keep); });
        return;
      }
      off_t off = static_cast<off_t>(file_off_);
      size_t want = static_cast<size_t>(std::min<uint64_t>(file_->size() - file_off_, 1u << 20));
      ssize_t n = ::sendfile(sock.native_handle(), file_->fd(), &off, want);
      if (n > 0) {
        file_off_ += static_cast<uint64_t>(n);
        this_turn += static_cast<size_t>(n);
        Deadline(core_->write_timeout);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sock.async_wait(tcp::socket::wait_write, [self = shared_from_this(), keep](beast::error_code ec) {
          if (ec) {
            self->file_.reset();
            return self->CloseSocket();
          }
          self->SendFile(keep);
        });
        return;
      }
      // the peer has gone, or the file shrank: the promised length cannot be kept
      file_.reset();
      return CloseSocket();
    }
    file_.reset();
    busy_ = false;
    if (!keep) return CloseSocket();
    ReadHeader();
  }

  // Writes what is left of head_ and body_ after the first `done` bytes, then reads on.
  void WriteRest(size_t done, bool keep) {
    Deadline(core_->write_timeout);
    std::array<asio::const_buffer, 2> out{asio::buffer(head_), asio::buffer(body_)};
    if (done < head_.size()) out[0] += done;
    else out = {asio::const_buffer(), asio::buffer(body_) + (done - head_.size())};
    asio::async_write(stream_, out, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      self->busy_ = false;
      if (self->body_.capacity() > kKeepBuffer) std::string().swap(self->body_);
      if (ec || !keep) return self->CloseSocket();
      self->ReadHeader();
    });
  }

  // On the worker, right after the handler: a whole reply is written at once when the socket
  // takes it without waiting, and the read of the next request is started from here, which
  // spares the hop back to an I/O thread. The connection's strand runs nothing else meanwhile
  // except stop, close and the deadline check, which take worker_mu_. False: reply on the strand
  // (streams, upgrades, a socket that is not ready for all of it).
  bool ReplyFromWorker(Context& ctx) {
    auto& r = ctx.response();
    if (r.upgrade || r.stream || r.file) return false;
    std::lock_guard<std::mutex> lk(worker_mu_);
    auto& sock = stream_.socket();
    if (!sock.is_open()) return true;  // closed meanwhile: the reply is dropped
    bool keep = PrepareReply(ctx);
    size_t done = 0, total = head_.size() + body_.size();
    while (done < total) {
      iovec iov[2];
      int n = 0;
      if (done < head_.size()) iov[n++] = {head_.data() + done, head_.size() - done};
      size_t body_done = done > head_.size() ? done - head_.size() : 0;
      if (body_done < body_.size()) iov[n++] = {body_.data() + body_done, body_.size() - body_done};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t sent = ::sendmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // the client reads slowly: the strand waits for the socket as usual
        asio::post(ex_, [self = shared_from_this(), done, keep] { self->WriteRest(done, keep); });
        return true;
      }
      CloseSocket();  // the peer has gone
      return true;
    }
    if (body_.capacity() > kKeepBuffer) std::string().swap(body_);
    busy_ = false;
    if (!keep) {
      CloseSocket();
      return true;
    }
    // Nothing buffered: the next read begins here, under the lock that the strand's timers and
    // stops take too, and its completion runs on the I/O thread when the client writes. Handing
    // the start to the strand instead would wake that thread once more per request. Nothing may
    // touch the connection after this: the next request may already be running there.
    if (buf_.size() == 0) NextRequest();
    else ReadHeader();  // a request buffered behind this one is taken up on the strand
    return true;
  }

  // The socket moves to the WebSocket home, out of this serving step.
  void Upgrade(Context& ctx) {
    moved_ = true;
    auto& r = ctx.response();
    beast::error_code ec;
    auto& sock = stream_.socket();
    auto proto = sock.local_endpoint(ec).protocol();
    if (ec) return CloseMoved(sock);
    int fd = sock.release(ec);
    if (ec) return CloseMoved(sock);
    tcp::socket moved(WsHome::Get().NewStrand());
    moved.assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto ws = std::make_shared<WsConn>(std::move(moved), parser_->release(), std::move(r.upgrade),
                                       std::move(r.upgrade_headers), remote_ip_,
                                       core_->engine->options().max_body_bytes);
    ws->Start();
  }
  static void CloseMoved(tcp::socket& sock) {
    beast::error_code ec;
    sock.close(ec);
  }

  void StartStream(Context& ctx) {
    auto& r = ctx.response();
    stream_obj_ = r.stream;
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(parser_->get().version());
    res->result(static_cast<unsigned>(r.status));
    for (auto [k, v] : r.headers.entries()) res->insert(k, v);
    res->keep_alive(false);
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    NoDeadline();
    writing_ = true;
    http::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->CloseSocket();
      self->WatchPeer();
      self->stream_obj_->Attach(std::weak_ptr<detail::StreamSink>(self));
      self->Flush();
    });
  }

  // While a stream is open the client sends nothing more; a completed read means it went away.
  void WatchPeer() {
    auto scratch = std::make_shared<std::array<char, 512>>();
    stream_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
      if (!ec) return self->WatchPeer();
      if (self->stream_obj_) self->stream_obj_->MarkClosed();
      self->CloseSocket();
    });
  }

  // `payload` is the part of `data` the stream counts as unsent until it is written.
  void Enqueue(std::string data, bool last, size_t payload = 0) {
    if (ended_ || !stream_obj_) return;
    if (last) ended_ = true;
    if (out_.empty()) queued_since_ = std::chrono::steady_clock::now();
    out_.push_back(std::move(data));
    queued_payload_ += payload;
    Flush();
  }

  void Flush() {
    if (writing_ || !stream_obj_) return;
    if (out_.empty()) {
      if (ended_) {
        stream_obj_->MarkClosed();
        CloseSocket();
      }
      return;
    }
    writing_ = true;
    auto data = std::make_shared<std::string>();
    for (auto& s : out_) data->append(s);
    out_.clear();
    size_t payload = std::exchange(queued_payload_, 0);
    // the oldest unsent frame must be taken within write_timeout, or the stream is dropped
    StreamDeadline(queued_since_ + core_->write_timeout);
    asio::async_write(stream_, asio::buffer(*data), [self = shared_from_this(), data, payload](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->stream_obj_->MarkClosed();
        self->out_.clear();
        return self->CloseSocket();
      }
      self->stream_obj_->Drained(payload);
      if (self->out_.empty()) self->NoDeadline();
      self->Flush();
    });
  }

  // Moves the deadline earlier than the watchdog is armed for: it is armed again to fire then.
  void StreamDeadline(std::chrono::steady_clock::time_point at) {
    deadline_ = at;
    if (watchdog_.expiry() > at) Watch();
  }

  // One timer per connection, re-armed only when it fires: moving the deadline is a clock read,
  // not a timer operation on every read and write.
  void Deadline(std::chrono::steady_clock::duration d) { deadline_ = std::chrono::steady_clock::now() + d; }
  void NoDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void Watch() {
    auto now = std::chrono::steady_clock::now();
    watchdog_.expires_at(deadline_ == std::chrono::steady_clock::time_point::max() ? now + core_->read_timeout
                                                                                   : deadline_);
    watchdog_.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      // a worker may be moving the deadline (ReplyFromWorker): read it under its lock
      std::lock_guard<std::mutex> lk(self->worker_mu_);
      if (self->moved_ || !self->stream_.socket().is_open()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        // a request that began within a drain's quiet time is read to its end, not cut because
        // this thread woke late
        if (!self->QuietRequestBegun()) return self->CloseSocket();
        self->Deadline(self->core_->read_timeout);
      }
      self->Watch();
    });
  }
  bool QuietRequestBegun() {
    if (!stop_ || core_->drain_quiet.count() <= 0 || busy_) return false;
    beast::error_code ec;
    return (parser_ && parser_->got_some()) || buf_.size() > 0 || stream_.socket().available(ec) > 0;
  }

  void CloseSocket() {
    BodyBudget::Process().EndTurn(this);
    if (auto l = later_.lock()) l->Drop();
    later_.reset();
    if (moved_) return;
    beast::error_code ec;
    auto& s = stream_.socket();
    if (!s.is_open()) return;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
  }

  ServerCore* core_;
  beast::tcp_stream stream_;
  beast::tcp_stream::executor_type ex_;  // kept: the stream may be moved to a WebSocket
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_addr_, remote_ip_;
  bool keep_alive_ = false, busy_ = false, stop_ = false, moved_ = false;
  asio::steady_timer watchdog_;
  asio::steady_timer budget_wait_;
  std::shared_ptr<BodyHold> hold_;  // the body being read
  std::weak_ptr<Later> later_;       // the reply being waited for, if any
  static constexpr size_t kReadSize = 16 * 1024;
  // unparsed bytes past this are a line no parser limit would end (a chunk line, a header)
  static constexpr size_t kMaxBuffered = 2u << 20;
  static constexpr size_t kMaxLinger = 1u << 20;
  std::mutex worker_mu_;  // see ReplyFromWorker
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // the reply being written; the head's buffer is reused by the next reply
  std::string head_, body_;
  static constexpr size_t kKeepBuffer = 64 * 1024;
  // file reply
  std::shared_ptr<FileBody> file_;
  uint64_t file_off_ = 0;
  // streamed reply
  std::shared_ptr<Stream> stream_obj_;
  std::deque<std::string> out_;
  bool writing_ = false, ended_ = false;
  size_t queued_payload_ = 0;  // stream bytes in out_
  std::chrono::steady_clock::time_point queued_since_;  // when the oldest of out_ was queued
};

}  // namespace net

// ---- HttpServer ----

struct HttpServer::Impl {
  ServeOptions opts;
  std::unique_ptr<net::ServerCore> core = std::make_unique<net::ServerCore>();
  std::optional<net::tcp::acceptor> acceptor;
  // keep the I/O threads running while every connection waits for a worker
  std::vector<net::asio::executor_work_guard<net::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  int fd = -1;
  uint16_t port = 0;
  bool serving = false, stopped = false, finished = false;

  // Waits for the handlers still running (their replies are dropped), then ends the I/O threads.
  void Finish() {
    if (finished || !serving) return;
    finished = true;
    core->workers->Shutdown();
    work.clear();
    for (auto& io : core->ios) io->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    acceptor.reset();
  }

  void Accept() {
    acceptor->async_accept(core->NextIo(), [this](boost::system::error_code ec, net::tcp::socket s) {
      if (ec == net::asio::error::operation_aborted) return;
      if (!ec) {
        // A connection accepted just before the listener closed is served all the same: its
        // client has sent a request that nobody else will answer.
        boost::system::error_code ig;
        s.set_option(net::tcp::no_delay(true), ig);
        std::make_shared<net::Http1Conn>(core.get(), std::move(s))->Start();
        if (acceptor->is_open()) Accept();
        return;
      }
      if (!acceptor->is_open()) return;
      // out of descriptors and the like: try again shortly instead of spinning
      auto t = std::make_shared<net::asio::steady_timer>(*core->ios[0], std::chrono::milliseconds(50));
      t->async_wait([this, t](boost::system::error_code) {
        if (acceptor->is_open()) Accept();
      });
    });
  }
};

HttpServer::HttpServer(std::shared_ptr<const Engine> engine, std::shared_ptr<const GrpcServer> grpc,
                       ServeOptions opts)
    : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  impl_->core->engine = std::move(engine);
  impl_->core->grpc = grpc ? std::move(grpc) : std::make_shared<GrpcServer>();
}

HttpServer::~HttpServer() {
  if (impl_->serving && !impl_->stopped)
    if (auto e = Shutdown(std::chrono::milliseconds(0)); !e.ok())
      utils::LogError("http server shutdown failed", utils::Map{{"error", e.message()}});
  impl_->Finish();
}

utils::Error HttpServer::Serve(int listener_fd) {
  if (impl_->serving) return utils::Error("server already serving");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return utils::Error(std::string("listener: ") + std::strerror(errno));
  auto proto = ss.ss_family == AF_INET6 ? net::tcp::v6() : net::tcp::v4();
  boost::system::error_code ec;
  // the cores this process may use (taskset, a container's cpuset), not all of the machine's
  unsigned hw = utils::host::UsableCores();
  size_t io_threads = impl_->opts.io_threads ? impl_->opts.io_threads : hw;
  for (size_t i = 0; i < io_threads; ++i) impl_->core->ios.push_back(std::make_unique<net::asio::io_context>(1));
  impl_->acceptor.emplace(*impl_->core->ios[0]);
  impl_->acceptor->assign(proto, listener_fd, ec);
  if (ec) return utils::Error("listener: " + ec.message());
  impl_->acceptor->non_blocking(true, ec);
  auto ep = impl_->acceptor->local_endpoint(ec);
  impl_->port = ec ? 0 : ep.port();
  impl_->fd = listener_fd;
  impl_->core->read_timeout = impl_->opts.read_timeout;
  impl_->core->write_timeout = impl_->opts.write_timeout;
  size_t workers = impl_->opts.workers ? impl_->opts.workers : std::max<size_t>(32, 4 * hw);
  // Handlers that compute take turns, half as many again as there are cores (measured: fewer
  // leave the cores idle in the short waits nobody marks, more lengthen the slowest answers);
  // the other threads are for those waiting on a database server or an outbound call
  // (utils::Blocking).
  size_t running = impl_->opts.running.value_or(std::max<size_t>(2, hw + hw / 2));
  impl_->core->workers = std::make_unique<utils::ThreadPool>(utils::ThreadPool::Options{
      .name = "handlers", .threads = workers, .when_full = utils::ThreadPool::WhenFull::kRefuse, .spin = true,
      .running = std::min(running, workers)});
  impl_->serving = true;
  for (auto& io : impl_->core->ios) impl_->work.push_back(net::asio::make_work_guard(*io));
  impl_->Accept();
  for (auto& io : impl_->core->ios)
    impl_->threads.push_back(utils::StartThread(utils::thread_names::kIo, [io = io.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          utils::LogError("io thread failure", utils::Map{{"error", e.what()}});
        }
      }
    }));
  return {};
}

utils::Error HttpServer::Shutdown(std::chrono::milliseconds deadline, std::chrono::milliseconds quiet) {
  auto& im = *impl_;
  if (!im.serving || im.stopped) return {};
  im.stopped = true;
  auto until = std::chrono::steady_clock::now() + deadline;
  auto* core = im.core.get();
  core->drain_quiet = quiet;
  core->stopping = true;
  std::promise<void> closed;
  net::asio::post(*core->ios[0], [&] {
    boost::system::error_code ec;
    im.acceptor->close(ec);
    // an accept completed before the close may still be queued behind this handler: once it
    // has run, its connection is among those told to stop below
    net::asio::post(*core->ios[0], [&] { closed.set_value(); });
  });
  closed.get_future().wait();
  im.fd = -1;
  core->ForEach([](net::ConnBase& c) { c.GracefulStop(); });
  utils::Error result;
  {
    std::unique_lock<std::mutex> lk(core->mu);
    if (!core->cv.wait_until(lk, until, [&] { return core->conns.empty(); })) {
      lk.unlock();
      result = utils::Error("context deadline exceeded");
      core->ForEach([](net::ConnBase& c) { c.ForceClose(); });
      lk.lock();
      core->cv.wait_for(lk, std::chrono::seconds(1), [&] { return core->conns.empty(); });
    }
  }
  // Once the deadline has passed, a handler may still be running (a slow database call): it is
  // waited for by the destructor, not here, so that the caller can serve anew at once.
  if (result.ok()) im.Finish();
  return result;
}

void CloseWebSockets(std::chrono::milliseconds wait) { net::WsHome::Get().Restarting(wait); }

int HttpServer::ListenerFd() const { return impl_->stopped ? -1 : impl_->fd; }
uint16_t HttpServer::Port() const { return impl_->port; }

}  // namespace server
