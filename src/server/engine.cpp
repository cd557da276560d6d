// The web engine: routing, middleware chains, replies, streams and the worker pools.
#include "server/engine.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <cstdio>
#include <deque>

namespace server {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  for (auto& [k, v] : list_)
    if (EqualFold(k, name)) return v;
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (auto& e : list_)
    if (EqualFold(e.first, name)) return true;
  return false;
}
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : list_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  list_.emplace_back(std::string(name), std::string(value));
}
void Headers::Add(std::string_view name, std::string_view value) {
  list_.emplace_back(std::string(name), std::string(value));
}
void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

bool Request::SetTarget(std::string_view t) {
  target = std::string(t);
  auto q = t.find('?');
  std::string_view p = t.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (auto h = raw_query.find('#'); h != std::string::npos) raw_query.resize(h);
  if (p.empty() || p[0] != '/') {
    // absolute-form targets ("http://host/path") keep only their path
    auto s = p.find("://");
    if (s == std::string_view::npos) return p == "*";
    auto slash = p.find('/', s + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  path = PercentDecode(p, false);
  return path.find('\0') == std::string::npos;
}

// ---- Stream ----

void Stream::Attach(std::weak_ptr<detail::StreamSink> sink) {
  std::vector<std::string> pending;
  bool end;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sink_ = sink;
    attached_ = true;
    pending.swap(pending_);
    end = end_pending_;
  }
  if (auto s = sink.lock()) {
    for (auto& p : pending) s->Send(std::move(p));
    if (end) s->End();
  }
}

bool Stream::Write(std::string_view data) {
  if (closed_.load()) return false;
  std::shared_ptr<detail::StreamSink> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!attached_) {
      pending_.emplace_back(data);
      return true;
    }
    s = sink_.lock();
  }
  if (!s) {
    MarkClosed();
    return false;
  }
  s->Send(std::string(data));
  return !closed_.load();
}

bool Stream::Event(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) out.append("event:").append(event).append("\n");
  size_t pos = 0;
  while (true) {
    auto nl = data.find('\n', pos);
    out.append("data:").append(data.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.push_back('\n');
  return Write(out);
}

void Stream::OnClose(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_.load()) {
      on_close_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void Stream::MarkClosed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_.exchange(true)) return;
    fn.swap(on_close_);
  }
  if (fn) fn();
}

void Stream::Close() {
  std::shared_ptr<detail::StreamSink> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_.load()) return;
    if (!attached_) end_pending_ = true;
    else s = sink_.lock();
  }
  if (s) s->End();
  MarkClosed();
}

// ---- WebSocket ----

void WebSocket::Attach(std::weak_ptr<detail::SocketSink> sink) {
  std::lock_guard<std::mutex> lk(mu_);
  sink_ = std::move(sink);
}
bool WebSocket::Send(std::string data, bool binary) {
  if (closed_.load()) return false;
  std::shared_ptr<detail::SocketSink> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = sink_.lock();
  }
  if (!s) return false;
  s->Send(std::move(data), binary);
  return true;
}
void WebSocket::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lk(mu_);
  limits_ = limits;
}
WebSocket::Limits WebSocket::limits() const {
  std::lock_guard<std::mutex> lk(mu_);
  return limits_;
}
// A callback set after the end is dropped at once: it may hold the endpoint's own objects, which
// hold this connection.
void WebSocket::OnMessage(MessageFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_.load()) on_message_ = std::move(fn);
}
void WebSocket::OnDrain(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_.load()) on_drain_ = std::move(fn);
}
void WebSocket::OnClose(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closed_.load()) {
      on_close_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}
void WebSocket::Close() {
  std::shared_ptr<detail::SocketSink> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = sink_.lock();
  }
  if (s) s->Close();
}
void WebSocket::Deliver(std::string data, bool binary, std::function<void()> next) {
  MessageFn fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = on_message_;
  }
  if (fn) fn(std::move(data), binary, std::move(next));
  else next();
}
void WebSocket::Drained() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = on_drain_;
  }
  if (fn) fn();
}
void WebSocket::MarkClosed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_.exchange(true)) return;
    fn.swap(on_close_);
    on_message_ = nullptr;
    on_drain_ = nullptr;
  }
  if (fn) fn();
}

// ---- Context ----

void Context::Run(Chain chain) {
  chain_ = std::move(chain);
  index_ = static_cast<size_t>(-1);
  Next();
}

void Context::Next() {
  for (++index_; index_ < chain_.size(); ++index_) (*chain_[index_])(*this);
}

void Context::AbortWithStatus(int status) {
  res_.status = status;
  res_.written = true;
  Abort();
}

std::string Context::ContentType() const {
  std::string_view ct = req_.headers.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  std::string out(ct);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string_view Context::Cookie(std::string_view name) const {
  if (!cookies_done_) {
    for (auto v : req_.headers.Values("Cookie")) {
      auto p = ParseCookies(v);
      cookies_.insert(cookies_.end(), p.begin(), p.end());
    }
    cookies_done_ = true;
  }
  for (auto& [k, v] : cookies_)
    if (k == name) return v;
  return {};
}

const Pairs& Context::QueryPairs() const {
  if (!query_done_) {
    query_ = ParseQuery(req_.raw_query);
    query_done_ = true;
  }
  return query_;
}
bool Context::HasQuery(std::string_view key) const {
  for (auto& [k, v] : QueryPairs())
    if (k == key) return true;
  return false;
}
std::string Context::Query(std::string_view key) const {
  for (auto& [k, v] : QueryPairs())
    if (k == key) return v;
  return {};
}
std::vector<std::string> Context::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : QueryPairs())
    if (k == key) out.push_back(v);
  return out;
}

void Context::ParseForm() const {
  if (form_done_) return;
  form_done_ = true;
  auto ct = ContentType();
  if (ct == "application/x-www-form-urlencoded") {
    form_ = ParseQuery(req_.body);
  } else if (ct == "multipart/form-data") {
    auto m = std::make_unique<MultipartForm>();
    multipart_error_ = ParseMultipart(req_.body, req_.headers.Get("Content-Type"), *m);
    if (!multipart_error_) {
      form_ = m->values;
      multipart_ = std::move(m);
    }
  }
}
const Pairs& Context::FormPairs() const {
  ParseForm();
  return form_;
}
std::string Context::PostForm(std::string_view key) const {
  for (auto& [k, v] : FormPairs())
    if (k == key) return v;
  return {};
}
const MultipartForm* Context::Multipart() const {
  ParseForm();
  return multipart_.get();
}
const utils::Error& Context::MultipartError() const {
  ParseForm();
  return multipart_error_;
}
const UploadedFile* Context::FormFile(std::string_view field) const {
  auto* m = Multipart();
  if (!m) return nullptr;
  for (auto& f : m->files)
    if (f.field == field) return &f;
  return nullptr;
}

bool HasToken(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    auto item = list.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool Context::IsWebSocketRequest() const {
  return req_.version == 11 && req_.method == "GET" &&
         HasToken(req_.headers.Get("Connection"), "upgrade") &&
         EqualFold(req_.headers.Get("Upgrade"), "websocket");
}

const std::any* Context::Get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  if (!content_type.empty()) res_.headers.Set("Content-Type", content_type);
  res_.body = std::move(body);
  res_.file.reset();
  res_.written = true;
}
void Context::String(int status, std::string body) {
  Data(status, "text/plain; charset=utf-8", std::move(body));
}
void Context::NoContent(int status) {
  res_.status = status;
  res_.body.clear();
  res_.file.reset();
  res_.written = true;
}
void Context::Redirect(int status, std::string_view location) {
  res_.status = status;
  res_.headers.Set("Location", location);
  res_.body.clear();
  res_.file.reset();
  res_.written = true;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

void Context::File(int status, std::shared_ptr<FileBody> file) {
  res_.status = status;
  res_.body.clear();
  res_.file = std::move(file);
  res_.written = true;
}

std::shared_ptr<Stream> Context::StartStream(int status, std::string_view content_type) {
  res_.status = status;
  res_.headers.Set("Content-Type", content_type);
  res_.headers.Set("Cache-Control", "no-cache");
  res_.body.clear();
  res_.file.reset();
  res_.stream = std::make_shared<Stream>();
  res_.written = true;
  return res_.stream;
}

bool Context::UpgradeWebSocket(std::function<void(std::shared_ptr<WebSocket>)> on_open, Headers headers) {
  if (!IsWebSocketRequest() || !on_open) return false;
  res_.upgrade = std::move(on_open);
  res_.upgrade_headers = std::move(headers);
  res_.written = true;
  return true;
}

// ---- routing ----

struct RouterGroup::Data {
  std::string base;
  std::shared_ptr<Data> parent;
  std::vector<std::unique_ptr<Handler>> middlewares;
};

struct Engine::Route {
  std::string method;
  std::shared_ptr<RouterGroup::Data> group;
  Handler handler;
  bool nonblocking = false;
  RouteMeta meta;
};

namespace {
std::string JoinPath(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  out.append(rel);
  return out;
}
void CollectGroup(const RouterGroup::Data* g, Chain& out) {
  if (!g) return;
  CollectGroup(g->parent.get(), out);
  for (auto& m : g->middlewares) out.push_back(m.get());
}
}  // namespace

RouterGroup& RouterGroup::Use(Handler middleware) {
  data_->middlewares.push_back(std::make_unique<Handler>(std::move(middleware)));
  return *this;
}
RouterGroup RouterGroup::Group(std::string_view relative, std::vector<Handler> middlewares) {
  auto d = std::make_shared<Data>();
  d->base = JoinPath(data_->base, relative);
  d->parent = data_;
  for (auto& m : middlewares) d->middlewares.push_back(std::make_unique<Handler>(std::move(m)));
  return RouterGroup(engine_, d);
}
void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h));
}
void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler h, RouteMeta meta) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h), false, std::move(meta));
}
void RouterGroup::HandleNonBlocking(std::string_view method, std::string_view relative, Handler h) {
  engine_->Add(std::string(method), JoinPath(data_->base, relative), data_, std::move(h), true);
}
void RouterGroup::Any(std::string_view p, Handler h) {
  for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"})
    Handle(m, p, h);
}
const std::string& RouterGroup::BasePath() const { return data_->base; }

Engine::Engine(EngineOptions opts) : opts_(opts), root_(std::make_shared<RouterGroup::Data>()) {
  root_->base.assign(1, '/');
}
Engine::~Engine() = default;

void Engine::Use(Handler middleware) {
  global_.push_back(std::make_unique<Handler>(std::move(middleware)));
}
RouterGroup Engine::Group(std::string_view prefix, std::vector<Handler> middlewares) {
  return RouterGroup(this, root_).Group(prefix, std::move(middlewares));
}
void Engine::Handle(std::string_view method, std::string_view path, Handler h) {
  RouterGroup(this, root_).Handle(method, path, std::move(h));
}
void Engine::HandleNonBlocking(std::string_view method, std::string_view path, Handler h) {
  RouterGroup(this, root_).HandleNonBlocking(method, path, std::move(h));
}
bool Engine::NonBlocking(const Request& req) const {
  auto it = routes_.find(Key(req.path, req.method));
  return it != routes_.end() && it->second->nonblocking;
}
std::string Engine::Key(std::string_view path, std::string_view method) {
  std::string key;
  key.reserve(path.size() + method.size() + 1);
  key.append(path).push_back(' ');
  key.append(method);
  return key;
}
void Engine::NoRoute(Handler h) { no_route_.push_back(std::make_unique<Handler>(std::move(h))); }

void Engine::Add(std::string method, std::string path, std::shared_ptr<RouterGroup::Data> group,
                 Handler h, bool nonblocking, RouteMeta meta) {
  auto& slot = routes_[Key(path, method)];
  slot = std::make_unique<Route>(
      Route{std::move(method), std::move(group), std::move(h), nonblocking, std::move(meta)});
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (auto& [k, r] : routes_) out.push_back({r->method, k.substr(0, k.size() - r->method.size() - 1)});
  return out;
}

void Engine::Serve(Context& ctx) const {
  Chain chain;
  chain.reserve(global_.size() + 8);
  for (auto& m : global_) chain.push_back(m.get());
  if (auto it = routes_.find(Key(ctx.Path(), ctx.Method())); it != routes_.end()) {
    CollectGroup(it->second->group.get(), chain);
    chain.push_back(&it->second->handler);
    ctx.route = it->second->meta;
  } else {
    for (auto& h : no_route_) chain.push_back(h.get());
  }
  try {
    ctx.Run(std::move(chain));
    if (!ctx.response().written) ctx.response().written = true;  // an empty reply of its status
  } catch (const std::exception& e) {
    Log("error", "engine recovery", utils::Map{{"path", ctx.Path()}, {"error", e.what()}});
    auto& r = ctx.response();
    r = Response{};
    r.status = 500;
    r.written = true;
  } catch (...) {
    Log("error", "engine recovery", utils::Map{{"path", ctx.Path()}});
    auto& r = ctx.response();
    r = Response{};
    r.status = 500;
    r.written = true;
  }
}

// ---- logging hook and worker pools ----

namespace {
std::mutex log_mu;
LogHook& Hook() {
  static LogHook hook;
  return hook;
}
}  // namespace

void SetLogHook(LogHook hook) {
  std::lock_guard<std::mutex> lk(log_mu);
  Hook() = std::move(hook);
}

void Log(std::string_view level, std::string_view message, const utils::Map& fields) {
  LogHook hook;
  {
    std::lock_guard<std::mutex> lk(log_mu);
    hook = Hook();
  }
  if (hook) return hook(level, message, fields);
  utils::Map line{{"level", level}, {"msg", message}};
  for (auto& [k, v] : fields) line[k] = v;
  std::string text = utils::Json.Encode(utils::Value(std::move(line)));
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Workers park on a condition variable; a few of them spin briefly before parking, so that under
// load a posted request is picked up without a futex wake and a context switch. A spinner takes
// at most one task before it runs it, so Post still wakes a sleeper for every task beyond the
// spinners: a task never waits behind a handler that blocks.
struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t max_queue = 0;
  size_t sleeping = 0;              // workers waiting on cv
  std::atomic<size_t> queued{0};    // queue.size(), readable without the lock
  std::atomic<int> spinning{0};     // workers in their spin phase
  bool stop = false;

  int max_spinners = 1;  // half the cores, at most 4
  static constexpr auto kSpin = std::chrono::microseconds(100);

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  // Under the lock.
  bool PopLocked(std::function<void()>& task) {
    if (queue.empty()) return false;
    task = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    return true;
  }
  bool TryPop(std::function<void()>& task) {
    std::lock_guard<std::mutex> lk(mu);
    return PopLocked(task);
  }
  // Spins for a short while when few others do; true with a task taken.
  bool Spin(std::function<void()>& task) {
    if (spinning.fetch_add(1, std::memory_order_acq_rel) >= max_spinners) {
      spinning.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      if (queued.load(std::memory_order_relaxed) > 0) {
        // leaving the spinners under the lock keeps Post's count of them exact
        std::lock_guard<std::mutex> lk(mu);
        if (PopLocked(task)) {
          spinning.fetch_sub(1, std::memory_order_acq_rel);
          return true;
        }
      }
      if ((i & 63) == 63) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();  // a busy machine runs others meanwhile
      }
      Pause();
    }
    spinning.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  // Blocks for the next task; false when the pool stops with nothing left.
  bool Wait(std::function<void()>& task) {
    std::unique_lock<std::mutex> lk(mu);
    ++sleeping;
    cv.wait(lk, [&] { return stop || !queue.empty(); });
    --sleeping;
    return PopLocked(task);
  }
};

WorkerPool::WorkerPool(size_t threads, size_t max_queue) : st_(std::make_shared<State>()) {
  st_->max_queue = max_queue;
  if (threads == 0) threads = 1;
  st_->max_spinners = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1, 4));
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([st = st_] {
      while (true) {
        std::function<void()> task;
        if (!st->TryPop(task) && !st->Spin(task) && !st->Wait(task)) return;
        try {
          task();
        } catch (const std::exception& e) {
          Log("error", "background task failed", utils::Map{{"error", e.what()}});
        } catch (...) {
          Log("error", "background task failed", {});
        }
      }
    });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->stop) return false;
    if (st_->max_queue && st_->queue.size() >= st_->max_queue) return false;
    st_->queue.push_back(std::move(task));
    st_->queued.store(st_->queue.size(), std::memory_order_relaxed);
    // each spinner takes one task; a sleeper is woken for the rest
    wake = st_->sleeping > 0 &&
           st_->queue.size() > static_cast<size_t>(st_->spinning.load(std::memory_order_acquire));
  }
  if (wake) st_->cv.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace server
