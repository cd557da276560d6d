// Cleartext HTTP/2 connections: an nghttp2 server session driven by our Asio socket. Requests go
// to the engine or, with an application/grpc content type, to the gRPC dispatcher; both run on
// the worker pool and their replies come back to the connection's strand. A reply for a stream
// that is gone is dropped.
#include <nghttp2/nghttp2.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <deque>
#include <optional>

#include "server/body_budget.h"
#include "server/connections.h"
#include "server/stream.h"
#include "utils/coarse_clock.h"

namespace server::net {

namespace {

// the connection's deadlines are checked every few tens of milliseconds at the finest: the
// kernel's tick is precise enough for them, and far cheaper to read on every frame
using Clock = utils::CoarseClock;

bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "keep-alive") ||
         EqualFold(name, "proxy-connection") || EqualFold(name, "transfer-encoding") ||
         EqualFold(name, "upgrade");
}

// One header field for nghttp2, which takes the texts as mutable bytes but only reads them.
nghttp2_nv Nv(std::string_view name, std::string_view value, uint8_t flags) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

}  // namespace

std::optional<std::string> DecodeHttp2Settings(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);  // padding is allowed, not needed
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (out.size() % 6 != 0) return std::nullopt;  // identifier (2) and value (4) per entry
  return out;
}

class Http2Conn;

class H2Sink : public detail::StreamSink {
 public:
  H2Sink(std::weak_ptr<Http2Conn> c, int32_t id) : conn_(std::move(c)), id_(id) {}
  void Send(std::string data) override;
  void End() override;
  void Abort() override;

 private:
  std::weak_ptr<Http2Conn> conn_;
  int32_t id_;
};

struct H2Stream {
  int32_t id = 0;
  Request req;  // moved into the handler's context when the request is whole
  size_t header_bytes = 0;
  bool too_large = false, responded = false;
  bool grpc = false;  // content type application/grpc: the message cap applies, not the body cap
  // reply
  Headers reply_headers;  // the values of the HEADERS frame, read when it is written
  std::string out;
  size_t off = 0;
  bool eof = false;
  bool trailers = false;  // gRPC: send grpc-status 0 after the data
  std::shared_ptr<Stream> sse;
  std::shared_ptr<H2Sink> sink;
  // streamed reply: bytes queued and taken so far, and when each frame not yet taken was queued
  // (made with the first frame: an empty deque allocates, and most streams never stream)
  uint64_t queued_total = 0, sent_total = 0;
  std::unique_ptr<std::deque<std::pair<uint64_t, Clock::time_point>>> frames;
  std::shared_ptr<FileBody> file;  // file reply: read as the flow-control window opens
  uint64_t file_off = 0;
  std::unique_ptr<asio::steady_timer> timer;
  // request side: when its HEADERS began, whether it has gone to a handler, and the body's
  // share of the memory budget
  Clock::time_point started = Clock::now();
  bool dispatched = false;
  std::shared_ptr<BodyHold> hold;
  std::weak_ptr<Later> later;  // the reply being waited for, dropped with the stream
  ~H2Stream() {
    if (auto l = later.lock()) l->Drop();
  }
};

class Http2Conn : public ConnBase, public std::enable_shared_from_this<Http2Conn> {
 public:
  Http2Conn(ServerCore* core, tcp::socket socket)
      : core_(core), sock_(std::move(socket)), watch_(sock_.get_executor()), grant_(sock_.get_executor()) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = AddressText(ep);
      remote_ip_ = IpText(ep);
    }
  }
  ~Http2Conn() override {
    for (auto& st : streams_)
      if (st->sse) st->sse->MarkClosed();
    if (sess_) nghttp2_session_del(sess_);
    core_->Remove(this);
  }

  bool Init() {
    nghttp2_session_callbacks* cbs;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, OnBeginFrame);
    // window is granted as bodies are handed on and memory allows (Grant), never by itself
    nghttp2_option* opt;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&sess_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    // large windows keep big gRPC messages and uploads fast
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(core_->engine->options().max_header_bytes)},
    };
    if (nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
    nghttp2_session_set_local_window_size(sess_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return true;
  }

  void Start(std::string initial, std::unique_ptr<Request> upgraded, const std::string& settings) {
    core_->Add(shared_from_this());
    idle_since_ = Clock::now();
    if (!Init()) return Close();
    Watch();
    if (upgraded) {
      const std::string& payload = settings;
      bool head = upgraded->method == "HEAD";
      if (nghttp2_session_upgrade2(sess_, reinterpret_cast<const uint8_t*>(payload.data()),
                                   payload.size(), head, nullptr) != 0)
        return Close();
      auto st = std::make_unique<H2Stream>();
      st->id = 1;
      st->req = std::move(*upgraded);
      st->req.version = 20;
      Insert(std::move(st));
      Dispatch(1);
    }
    if (!initial.empty()) Feed(initial.data(), initial.size());
    Flush();
    Read();
  }

  void GracefulStop() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->closed_ || self->stop_) return;
      self->stop_ = true;
      nghttp2_submit_goaway(self->sess_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->sess_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      // ending a stream may close it, and take it out of the list
      std::vector<int32_t> streamed;
      for (auto& st : self->streams_)
        if (st->sse) streamed.push_back(st->id);
      for (int32_t id : streamed)
        if (auto* st = self->Find(id); st && st->sse) {
          st->sse->MarkClosed();
          self->StreamData(id, {}, true);
        }
      self->Flush();
    });
  }
  void ForceClose() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Data for a streamed reply, on the strand.
  void StreamData(int32_t id, std::string data, bool end) {
    auto* st = Find(id);
    if (!st || st->eof) return;
    if (!data.empty()) {
      st->queued_total += data.size();
      if (!st->frames) st->frames = std::make_unique<decltype(st->frames)::element_type>();
      st->frames->emplace_back(st->queued_total, Clock::now());
    }
    st->out.append(data);
    if (end) st->eof = true;
    nghttp2_session_resume_data(sess_, id);
    Flush();
  }
  // Drops a streamed reply the client does not take, on the strand.
  void AbortStream(int32_t id) {
    auto* st = Find(id);
    if (!st) return;
    if (st->sse) st->sse->MarkClosed();
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Flush();
  }
  asio::any_io_executor executor() { return sock_.get_executor(); }

 private:
  H2Stream* Find(int32_t id) {
    if (closed_) return nullptr;
    auto it = Lower(id);
    return it != streams_.end() && (*it)->id == id ? it->get() : nullptr;
  }
  std::vector<std::unique_ptr<H2Stream>>::iterator Lower(int32_t id) {
    return std::lower_bound(streams_.begin(), streams_.end(), id,
                            [](const std::unique_ptr<H2Stream>& s, int32_t id) { return s->id < id; });
  }
  void Insert(std::unique_ptr<H2Stream> st) {
    auto it = Lower(st->id);
    if (it != streams_.end() && (*it)->id == st->id) *it = std::move(st);
    else streams_.insert(it, std::move(st));
  }

  // A peer that breaks the protocol (a CONTINUATION flood, a bad frame) is told so with a
  // GOAWAY before the connection closes.
  bool Feed(const char* data, size_t n) {
    // replies chosen while the input is read (on the strand) go out together afterwards
    feeding_ = true;
    auto rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(data), n);
    feeding_ = false;
    if (rv < 0) {
      End(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
      return false;
    }
    return true;
  }

  void Read() {
    if (closed_) return;
    sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) return self->Close();
      if (self->ending_) {
        // after the GOAWAY what the peer still sends is read and dropped, so that closing
        // does not reset the connection before the peer has read why
        self->dropped_ += n;
        if (self->dropped_ > kMaxDropped) return self->Close();
        return self->Read();
      }
      if (self->Feed(self->rbuf_.data(), n)) self->Flush();
      self->Read();
    });
  }

  void Flush() {
    if (closed_ || writing_ || feeding_) return;
    wbuf_.clear();
    while (wbuf_.size() < (64u << 10)) {
      const uint8_t* data;
      auto n = nghttp2_session_mem_send(sess_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      if (ending_) {
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
      } else if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) {
        Close();
      }
      return;
    }
    writing_ = true;
    write_since_ = Clock::now();
    asio::async_write(sock_, asio::buffer(wbuf_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Flush();
    });
  }

  // Sends a GOAWAY with `code` and closes once it is written (or the linger time is up).
  void End(uint32_t code) {
    if (ending_ || closed_) return;
    ending_ = true;
    ending_since_ = Clock::now();
    nghttp2_session_terminate_session(sess_, code);
    Flush();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    watch_.cancel();
    grant_.cancel();
    for (auto& st : streams_)
      if (st->sse) st->sse->MarkClosed();
    streams_.clear();
    reading_ = nullptr;
  }

  // ---- deadlines ----
  // The same limits as an HTTP/1.1 connection: a connection with no stream open, a request
  // whose header block or body does not arrive in time, a reply the peer does not take.
  void Watch() {
    using namespace std::chrono;
    auto tick = std::clamp<steady_clock::duration>(core_->read_timeout / 8, milliseconds(10), seconds(1));
    watch_.expires_after(tick);
    watch_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->closed_) return;
      self->Check();
      self->Watch();
    });
  }
  void Check() {
    auto now = Clock::now();
    if (writing_ && now - write_since_ > core_->write_timeout) return Close();
    if (ending_) {
      if (now - ending_since_ > std::min<Clock::duration>(core_->write_timeout, kLinger)) Close();
      return;
    }
    bool late = streams_.empty() && now - idle_since_ > core_->read_timeout;
    std::vector<int32_t> stuck;
    for (auto& st : streams_) {
      if (!st->dispatched && now - st->started > core_->read_timeout) late = true;
      // a streamed reply whose oldest frame the client has not taken in time is dropped
      if (!st->frames) continue;
      auto& frames = *st->frames;
      while (!frames.empty() && frames.front().first <= st->sent_total) frames.pop_front();
      if (st->sse && !frames.empty() && now - frames.front().second > core_->write_timeout) stuck.push_back(st->id);
    }
    for (auto id : stuck) AbortStream(id);
    if (late) End(NGHTTP2_NO_ERROR);
  }

  // ---- body budget ----
  // Received body bytes are in memory already; the window to send more is granted only while
  // this connection and the process hold less than their budgets. The rest waits in owed_.
  void Grant(int32_t id, size_t n) {
    if (owed_.empty() && Affordable()) {
      nghttp2_session_consume(sess_, id, n);
      return;
    }
    owed_.emplace_back(id, n);
    if (!granting_) RetryGrants();
  }
  bool Affordable() const {
    auto& budget = BodyBudget::Process();
    return held_->load() < ConnectionBudget() && budget.held() < budget.limit();
  }
  size_t ConnectionBudget() const {
    return std::max(core_->engine->options().max_body_bytes, core_->grpc->max_message_bytes() + 5);
  }
  // Holds are given back on other threads (when a handler is done with its request): look
  // again shortly while anything is owed.
  void RetryGrants() {
    while (!owed_.empty() && Affordable()) {
      nghttp2_session_consume(sess_, owed_.front().first, owed_.front().second);
      owed_.pop_front();
    }
    Flush();
    granting_ = !owed_.empty() && !closed_;
    if (!granting_) return;
    grant_.expires_after(std::chrono::milliseconds(20));
    grant_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->closed_) return;
      self->RetryGrants();
    });
  }

  // ---- request side ----
  void Dispatch(int32_t id) {
    auto* st = Find(id);
    if (!st || st->responded) return;
    auto& req = st->req;
    st->dispatched = true;
    if (st->hold) req.body_hold = std::move(st->hold);
    req.version = 20;
    req.remote_addr = remote_addr_;
    req.remote_ip = remote_ip_;
    if (st->too_large) return Respond(id, 413, {}, "Request Entity Too Large");
    if (req.headers.Get("content-type").find("application/grpc") != std::string_view::npos)
      return DispatchGrpc(id);
    // on the strand as far as the chain never blocks; the rest on a worker
    auto ctx = std::make_shared<Context>(std::move(req));
    if (core_->engine->Start(*ctx)) {
      if (ctx->response().later) return AwaitLater(id, ctx);
      return SubmitEngine(id, *ctx);
    }
    bool posted = core_->workers->Go([self = shared_from_this(), ctx, id] {
      self->core_->engine->Finish(*ctx);
      if (ctx->response().later) return self->AwaitLater(id, ctx);
      asio::post(self->sock_.get_executor(), [self, ctx, id] { self->SubmitEngine(id, *ctx); });
    });
    if (!posted) Respond(id, 503, {}, "Service Unavailable");
  }

  void DispatchGrpc(int32_t id) {
    auto* st = Find(id);
    auto call = std::make_shared<GrpcCall>();
    call->method = st->req.path;
    call->metadata = std::move(st->req.headers);
    call->peer = remote_addr_;
    std::chrono::nanoseconds timeout{};
    if (ParseGrpcTimeout(call->metadata.Get("grpc-timeout"), timeout)) {
      auto now = std::chrono::steady_clock::now();
      // the largest timeout means no deadline within reach: the sum must not overflow
      auto room = std::chrono::steady_clock::time_point::max() - now;
      call->deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
      st->timer = std::make_unique<asio::steady_timer>(sock_.get_executor(), *call->deadline);
      st->timer->async_wait([w = weak_from_this(), id](boost::system::error_code ec) {
        auto self = w.lock();
        if (ec || !self) return;
        self->SubmitGrpc(id, GrpcReply{{grpc_code::kDeadlineExceeded, "context deadline exceeded"}, {}});
      });
    }
    auto body = std::make_shared<std::string>(std::move(st->req.body));
    // the message's bytes stay counted until the handler is done with them
    bool posted = core_->workers->Go([self = shared_from_this(), call, body, id, hold = st->req.body_hold] {
      auto reply = std::make_shared<GrpcReply>(self->core_->grpc->Handle(*call, *body));
      asio::post(self->sock_.get_executor(), [self, reply, id] { self->SubmitGrpc(id, std::move(*reply)); });
    });
    if (!posted) SubmitGrpc(id, GrpcReply{{grpc_code::kUnavailable, "server overloaded"}, {}});
  }

  // ---- reply side ----
  // nghttp2 reads the header texts when it writes the HEADERS frame, after this returns: the
  // values stay in the stream's own copy of the reply's headers, and the names, lower-cased,
  // in the connection's list of them. Only the status and length texts are copied.
  void Respond(int32_t id, int status, Headers headers, std::string body, bool head = false,
               std::shared_ptr<FileBody> file = nullptr) {
    auto* st = Find(id);
    if (!st || st->responded) return;
    st->responded = true;
    st->reply_headers = std::move(headers);
    char status_text[8], length_text[24];
    auto status_end = std::to_chars(status_text, status_text + sizeof status_text, status).ptr;
    auto length_end =
        std::to_chars(length_text, length_text + sizeof length_text, file ? file->size() : body.size()).ptr;
    nv_.clear();
    auto add = [this](std::string_view n, std::string_view v, uint8_t flags) { nv_.push_back(Nv(n, v, flags)); };
    add(":status", std::string_view(status_text, static_cast<size_t>(status_end - status_text)),
        NGHTTP2_NV_FLAG_NO_COPY_NAME);
    // The replies of a connection nearly always carry the same header names in the same order
    // (the CORS block, the content type): the names as sent, or their absence, are kept by
    // position from the reply before and worked out again only where a name differs.
    const auto entries = st->reply_headers.entries();
    if (names_.size() < entries.size()) names_.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto [k, v] = entries[i];
      SentName& sent = names_[i];
      if (sent.given != k) {
        sent.given = k;
        sent.dropped = ConnectionSpecific(k) || EqualFold(k, "content-length");
        sent.lower = sent.dropped ? nullptr : Lowered(k);
      }
      if (sent.dropped) continue;
      // past the list's bound nghttp2 copies the name, and lower-cases it as it does
      if (sent.lower) add(*sent.lower, v, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
      else add(k, v, NGHTTP2_NV_FLAG_NO_COPY_VALUE);
    }
    if (!st->sse)
      add("content-length", std::string_view(length_text, static_cast<size_t>(length_end - length_text)),
          NGHTTP2_NV_FLAG_NO_COPY_NAME);
    if (head) {
      body.clear();
      file.reset();
    }
    if (file && file->size() == 0) file.reset();
    st->out = std::move(body);
    st->file = std::move(file);
    st->eof = !st->sse;
    nghttp2_data_provider prd{};
    prd.read_callback = ReadBody;
    bool no_data = !st->sse && st->out.empty() && !st->trailers && !st->file;
    nghttp2_submit_response(sess_, id, nv_.data(), nv_.size(), no_data ? nullptr : &prd);
    Flush();
  }

  // The lower-case form of a reply header name, kept for the connection's life (the frames
  // that name it may not be written yet); null once kMaxNames names are kept.
  const std::string* Lowered(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    for (auto& kept : lowered_)
      if (*kept == lower) return kept.get();
    if (lowered_.size() >= kMaxNames) return nullptr;
    lowered_.push_back(std::make_unique<const std::string>(std::move(lower)));
    return lowered_.back().get();
  }

  // A reply chosen later is submitted on the connection's strand when it is. The deferrer alone
  // holds the Later: a stream the client reset meanwhile, or a closed connection, drops it.
  void AwaitLater(int32_t id, const std::shared_ptr<Context>& ctx) {
    auto later = std::move(ctx->response().later);
    later->OnDone([self = shared_from_this(), ctx, at = later.get(), id] {
      at->Apply(ctx->response());  // on the choosing thread: Done keeps `at` alive meanwhile
      asio::post(self->sock_.get_executor(), [self, ctx, id] { self->SubmitEngine(id, *ctx); });
    });
    asio::post(sock_.get_executor(), [self = shared_from_this(), id, weak = std::weak_ptr<Later>(later)] {
      if (auto* st = self->Find(id); st && !self->closed_) st->later = weak;
      else if (auto l = weak.lock()) l->Drop();
    });
  }

  void SubmitEngine(int32_t id, Context& ctx) {
    auto* st = Find(id);
    if (!st) return;  // the client reset the stream
    auto& r = ctx.response();
    if (r.stream) {
      st->sse = r.stream;
      st->sink = std::make_shared<H2Sink>(weak_from_this(), id);
      Respond(id, r.status, std::move(r.headers), {});
      st->sse->Attach(std::weak_ptr<detail::StreamSink>(st->sink));
      return;
    }
    if (r.upgrade) return Respond(id, 400, {}, "WebSocket needs HTTP/1.1");
    bool head = ctx.Method() == "HEAD";
    if (r.file) return Respond(id, r.status, std::move(r.headers), {}, head, std::move(r.file));
    Respond(id, r.status, std::move(r.headers), std::move(r.body), head);
  }

  void SubmitGrpc(int32_t id, GrpcReply reply) {
    auto* st = Find(id);
    if (!st || st->responded) return;
    if (st->timer) st->timer->cancel();
    Headers h;
    h.Add("content-type", "application/grpc");
    if (reply.status.ok()) {
      st->trailers = true;
      return Respond(id, 200, std::move(h), std::move(reply.body));
    }
    // trailers-only: one HEADERS frame that ends the stream
    h.Add("grpc-status", std::to_string(reply.status.code));
    if (!reply.status.message.empty()) h.Add("grpc-message", GrpcPercentEncode(reply.status.message));
    st->responded = true;
    // nghttp2 copies the texts on submit (no flags): `h` need not outlive the call
    nv_.clear();
    nv_.push_back(Nv(":status", "200", NGHTTP2_NV_FLAG_NONE));
    for (auto [k, v] : h.entries()) nv_.push_back(Nv(k, v, NGHTTP2_NV_FLAG_NONE));
    nghttp2_submit_response(sess_, id, nv_.data(), nv_.size(), nullptr);
    Flush();
  }

  static ssize_t ReadBody(nghttp2_session* sess, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    auto* st = self->Find(id);
    if (!st) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (st->file) return ReadFile(*st, buf, length, flags);
    size_t n = std::min(length, st->out.size() - st->off);
    std::memcpy(buf, st->out.data() + st->off, n);
    st->off += n;
    if (st->sse && n > 0) {
      st->sent_total += n;
      st->sse->Drained(n);
    }
    if (st->off == st->out.size()) {
      st->out.clear();
      st->off = 0;
      if (st->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (st->trailers) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          nghttp2_nv t[] = {{(uint8_t*)"grpc-status", (uint8_t*)"0", 11, 1, NGHTTP2_NV_FLAG_NONE}};
          nghttp2_submit_trailer(sess, id, t, 1);
        }
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // The next piece of a file reply; a file that ends before its length resets the stream.
  static ssize_t ReadFile(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, st.file->size() - st.file_off));
    ssize_t n;
    do n = ::pread(st.file->fd(), buf, want, static_cast<off_t>(st.file_off));
    while (n < 0 && errno == EINTR);
    if (n <= 0 && want > 0) {
      st.file.reset();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    st.file_off += static_cast<uint64_t>(n);
    if (st.file_off == st.file->size()) {
      st.file.reset();
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return n;
  }

  // ---- nghttp2 callbacks (on the strand) ----
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_unique<H2Stream>();
    st->id = frame->hd.stream_id;
    self->reading_ = st.get();
    self->Insert(std::move(st));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    // a header block's fields come one after another: its stream is the one begun last, as a rule
    H2Stream* st = self->reading_ && self->reading_->id == frame->hd.stream_id && !self->closed_
                       ? self->reading_
                       : self->Find(frame->hd.stream_id);
    if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->core_->engine->options().max_header_bytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = st->req;
    if (n.empty()) return 0;
    if (n[0] == ':') {
      // the four pseudo-headers told apart by length first; any other is left out
      auto is = [&n](std::string_view name) { return std::memcmp(n.data(), name.data(), name.size()) == 0; };
      if (namelen == 7 && is(":method")) req.method = v;
      else if (namelen == 5 && is(":path")) {
        if (!req.SetTarget(v)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      } else if (namelen == 10 && is(":authority")) req.host = v;
      else if (namelen == 7 && is(":scheme")) req.scheme = v;
    } else {
      if (n == "host" && req.host.empty()) req.host = v;
      if (n == "content-type" && v.find("application/grpc") != std::string_view::npos) st->grpc = true;
      req.headers.Add(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    auto* st = self->Find(id);
    if (!st || st->too_large || st->dispatched) {
      nghttp2_session_consume(sess, id, len);  // dropped at once
      return 0;
    }
    auto& body = st->req.body;
    size_t cap = st->grpc ? self->core_->grpc->max_message_bytes() + 5
                          : self->core_->engine->options().max_body_bytes;
    if (body.size() + len > cap) {
      st->too_large = true;
      body.clear();
      body.shrink_to_fit();
      st->hold.reset();
      nghttp2_session_consume(sess, id, len);
      if (st->grpc)
        self->SubmitGrpc(id, GrpcReply{{grpc_code::kResourceExhausted,
                                        "grpc: received message larger than max"}, {}});
      else
        self->Respond(id, 413, {}, "Request Entity Too Large");
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    BodyBudget::Process().Take(len);
    if (!st->hold) st->hold = std::make_shared<BodyHold>(self->held_);
    st->hold->Add(len);
    self->Grant(id, len);
    return 0;
  }

  // A header block is one HEADERS frame and its CONTINUATION frames; many frames that add
  // (next to) nothing only cost us: past a bound the connection ends.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (hd->type == NGHTTP2_HEADERS) {
      self->block_frames_ = 1;
      self->block_bytes_ = hd->length;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      ++self->block_frames_;
      self->block_bytes_ += hd->length;
      size_t limit = self->core_->engine->options().max_header_bytes;
      if (self->block_bytes_ > limit + 16384 || self->block_frames_ > kMaxBlockFrames)
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->Dispatch(frame->hd.stream_id);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    auto it = self->Lower(id);
    if (it == self->streams_.end() || (*it)->id != id) return 0;
    auto st = std::move(*it);
    self->streams_.erase(it);
    if (self->reading_ == st.get()) self->reading_ = nullptr;
    if (self->streams_.empty()) self->idle_since_ = Clock::now();
    if (st->timer) st->timer->cancel();
    if (st->sse) st->sse->MarkClosed();
    return 0;
  }

  ServerCore* core_;
  tcp::socket sock_;
  nghttp2_session* sess_ = nullptr;
  std::array<char, 16384> rbuf_{};
  std::string wbuf_;
  bool writing_ = false, closed_ = false, stop_ = false, feeding_ = false;
  // Respond's header names by position in the last replies (see there)
  struct SentName {
    std::string given;
    const std::string* lower = nullptr;  // in lowered_
    bool dropped = false;
  };
  std::vector<SentName> names_;
  std::vector<std::unique_ptr<const std::string>> lowered_;
  static constexpr size_t kMaxNames = 64;
  std::vector<nghttp2_nv> nv_;
  // deadlines
  asio::steady_timer watch_;
  Clock::time_point idle_since_, write_since_, ending_since_;
  bool ending_ = false;  // GOAWAY sent or on its way; the connection closes after it
  size_t dropped_ = 0;
  static constexpr size_t kMaxDropped = 1u << 20;
  static constexpr auto kLinger = std::chrono::seconds(2);
  // body budget: bytes held by this connection's unfinished requests, and window not granted
  std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
  std::deque<std::pair<int32_t, size_t>> owed_;
  asio::steady_timer grant_;
  bool granting_ = false;
  // the header block being read
  size_t block_frames_ = 0, block_bytes_ = 0;
  static constexpr size_t kMaxBlockFrames = 64;
  // the open streams by id, in increasing order (a client opens them so); a few at a time
  std::vector<std::unique_ptr<H2Stream>> streams_;
  H2Stream* reading_ = nullptr;  // the stream begun last, while it is in streams_
  std::string remote_addr_, remote_ip_;
};

void H2Sink::Send(std::string data) {
  if (auto c = conn_.lock())
    asio::post(c->executor(), [c, id = id_, d = std::move(data)]() mutable { c->StreamData(id, std::move(d), false); });
}
void H2Sink::Abort() {
  if (auto c = conn_.lock()) asio::post(c->executor(), [c, id = id_] { c->AbortStream(id); });
}
void H2Sink::End() {
  if (auto c = conn_.lock())
    asio::post(c->executor(), [c, id = id_] { c->StreamData(id, {}, true); });
}

void StartHttp2(ServerCore* core, tcp::socket socket, std::string initial,
                std::unique_ptr<Request> upgraded, std::string settings_payload) {
  auto c = std::make_shared<Http2Conn>(core, std::move(socket));
  c->Start(std::move(initial), std::move(upgraded), settings_payload);
}

}  // namespace server::net
