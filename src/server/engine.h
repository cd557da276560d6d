#pragma once
// The web engine: exact (method, path) routes in groups, middleware chains, per-request state,
// request parsing helpers and the replies (whole, streamed, WebSocket). No network code here:
// the HTTP/1.1 and HTTP/2 layers build a Request, run the engine on a worker thread and send
// what the Context holds afterwards.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"

namespace server {

// Header list in arrival order; names compare without ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  std::string_view Get(std::string_view name) const;  // first value, "" when absent
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every earlier value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Entry>& entries() const { return list_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

 private:
  std::vector<Entry> list_;
};

bool EqualFold(std::string_view a, std::string_view b);
// True when the comma-separated header value lists `token` (ignoring case and blanks).
bool HasToken(std::string_view list, std::string_view token);

struct Request {
  std::string method;        // upper case as sent
  std::string target;        // path and query as sent
  std::string path;          // decoded path
  std::string raw_query;     // after '?', undecoded
  int version = 11;          // 10, 11 or 20
  std::string host;          // Host header or :authority
  std::string scheme = "http";
  Headers headers;
  std::string body;
  std::string remote_addr;   // "ip:port" of the connection
  std::string remote_ip;     // ip of the connection

  // Splits `target` into path and raw_query; false when the path is not valid.
  bool SetTarget(std::string_view target);
};

struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  Headers headers;
  std::string data;
};

// Multipart form: fields in order (a name may repeat) and the files.
struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;
};

// Decoders shared by the engine and its callers; each reports malformed input as an error.
using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs ParseQuery(std::string_view raw);  // application/x-www-form-urlencoded; bad escapes kept
Pairs ParseCookies(std::string_view header);
utils::Error ParseMultipart(std::string_view body, std::string_view content_type,
                            MultipartForm& out);
std::string PercentDecode(std::string_view s, bool plus_is_space);

namespace detail {
// What a streamed reply or a WebSocket needs from the connection under it. Implemented by the
// HTTP/1.1 and HTTP/2 layers; every call may come from any thread.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void Send(std::string data) = 0;
  virtual void End() = 0;
};
class SocketSink {
 public:
  virtual ~SocketSink() = default;
  virtual void Send(std::string data, bool binary) = 0;
  virtual void Close() = 0;
};
}  // namespace detail

// A reply written piece by piece after the handler has returned (server-sent events). The handler
// keeps the shared object and writes to it from any thread; an idle stream holds no thread.
class Stream {
 public:
  // False once the client has gone (or the stream was ended); nothing is sent then.
  bool Write(std::string_view data);
  // One server-sent event: optional "event:" line, one "data:" line per line of data.
  bool Event(std::string_view event, std::string_view data);
  // Every write is handed to the connection at once; kept for handlers that flush explicitly.
  bool Flush() { return !Closed(); }
  bool Closed() const { return closed_.load(); }
  // Runs once when the client goes away or the stream is ended (at once when already closed).
  void OnClose(std::function<void()> fn);
  void Close();  // ends the reply

  // For the connection layer.
  void Attach(std::weak_ptr<detail::StreamSink> sink);
  void MarkClosed();

 private:
  std::mutex mu_;
  std::weak_ptr<detail::StreamSink> sink_;
  std::vector<std::string> pending_;  // written before the connection took the stream over
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
  bool attached_ = false;
  bool end_pending_ = false;
};

// A WebSocket connection as an endpoint sees it. It is not tied to the serving step that
// accepted it: serving anew (a changed app.toml) leaves open connections open.
class WebSocket {
 public:
  // One message at a time, on the connection's I/O thread: the callback must not block. The next
  // message is read once `next` has been called, so an endpoint that hands messages on decides
  // when its reader goes on.
  using MessageFn = std::function<void(std::string data, bool binary, std::function<void()> next)>;
  struct Limits {
    size_t read_limit = 0;  // largest message taken; a larger one ends the connection (0: the engine's body limit)
    std::chrono::milliseconds ping_period{0};  // a ping with an empty payload this often (0: none)
    // The connection ends when no pong has come for this long; only pongs move it (0: never).
    std::chrono::milliseconds pong_wait{0};
    // A message, ping or close not written within this ends the connection (0: the server's write limit).
    std::chrono::milliseconds write_wait{0};
  };

  // Queues a message; false once the connection is closed.
  bool Send(std::string data, bool binary = false);
  // These are set inside the open callback, before reading starts.
  void SetLimits(const Limits& limits);
  void OnMessage(MessageFn fn);
  // Runs on the connection's I/O thread each time every message handed to Send has been written.
  void OnDrain(std::function<void()> fn);
  // Runs once, when the connection has ended (closed by either side, or failed).
  void OnClose(std::function<void()> fn);
  // Sends what is queued, then a close message with an empty payload.
  void Close();
  bool Closed() const { return closed_.load(); }
  const std::string& RemoteIP() const { return remote_ip_; }
  const std::string& Path() const { return path_; }

  // For the connection layer.
  WebSocket(std::string remote_ip, std::string path)
      : remote_ip_(std::move(remote_ip)), path_(std::move(path)) {}
  void Attach(std::weak_ptr<detail::SocketSink> sink);
  Limits limits() const;
  void Deliver(std::string data, bool binary, std::function<void()> next);
  void Drained();
  void MarkClosed();

 private:
  mutable std::mutex mu_;
  std::weak_ptr<detail::SocketSink> sink_;
  Limits limits_;
  MessageFn on_message_;
  std::function<void()> on_drain_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
  std::string remote_ip_, path_;
};

// An open regular file sent as the whole body of a reply after the handler has returned. The
// connection reads it only as fast as the client takes it, so a large file never sits in memory
// whole. Owns the descriptor; `size` bytes from offset 0 are sent (the Content-Length), and a
// file that turns out shorter cuts the connection instead of sending a short body.
class FileBody {
 public:
  FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;                 // a reply has been chosen
  std::shared_ptr<Stream> stream;       // set: streamed reply, body ignored
  std::shared_ptr<FileBody> file;       // set: the body is this file, body ignored
  std::function<void(std::shared_ptr<WebSocket>)> upgrade;  // set: WebSocket accepted
  Headers upgrade_headers;  // the upgrade reply's own headers (no others go with it)
};

// What the code that registered a route tells the middlewares of its chain about it. The engine
// only carries it: the request's Context gets a copy when the route matches.
struct RouteMeta {
  std::string access;  // the API layer's access type of the route; "" when none was given
};

class Context;
using Handler = std::function<void(Context&)>;
using Chain = std::vector<const Handler*>;

class Context {
 public:
  explicit Context(Request req) : req_(std::move(req)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- flow ----
  void Next();                 // runs the rest of the chain, then returns here
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void AbortWithStatus(int status);

  // ---- request ----
  const Request& request() const { return req_; }
  Request& request() { return req_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  std::string_view Header(std::string_view name) const { return req_.headers.Get(name); }
  std::string ContentType() const;  // media type without parameters, lower case
  std::string_view Cookie(std::string_view name) const;
  bool HasQuery(std::string_view key) const;
  std::string Query(std::string_view key) const;  // first value
  std::vector<std::string> QueryArray(std::string_view key) const;
  const Pairs& QueryPairs() const;
  // Urlencoded or multipart body fields; the body stays readable as Body().
  std::string PostForm(std::string_view key) const;
  const Pairs& FormPairs() const;
  const MultipartForm* Multipart() const;      // null when the body is not multipart
  const utils::Error& MultipartError() const;  // why Multipart() is null for a multipart body
  const UploadedFile* FormFile(std::string_view field) const;
  const std::string& Body() const { return req_.body; }
  bool IsWebSocketRequest() const;

  // ---- typed state set by middlewares ----
  utils::Map params;         // merged request parameters
  std::string ip;            // client IP
  std::string domain;        // site address of the request
  int port = 0;              // site port of the request
  utils::Value user;         // signed-in user (null: nobody)
  utils::Value auth;         // the user's rights
  std::vector<std::string> errors;  // private errors attached by handlers
  RouteMeta route;           // of the matched route; empty on the fallback

  void Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;
  template <class T>
  const T* GetAs(const std::string& key) const {
    auto* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // ---- replies ----
  Response& response() { return res_; }
  const Response& response() const { return res_; }
  void Status(int status) { res_.status = status; }
  void SetHeader(std::string_view name, std::string_view value) { res_.headers.Set(name, value); }
  void Data(int status, std::string_view content_type, std::string body);
  void String(int status, std::string body);
  void NoContent(int status = 204);
  void Redirect(int status, std::string_view location);
  template <class T>
  void JSON(int status, const T& value) {
    Data(status, "application/json; charset=utf-8", utils::Json.Encode(value));
  }
  // A reply whose body is an open file (Content-Type as set before); see FileBody.
  void File(int status, std::shared_ptr<FileBody> file);
  // Starts a streamed reply (server-sent events by default) and returns the stream to write to.
  std::shared_ptr<Stream> StartStream(int status = 200,
                                      std::string_view content_type = "text/event-stream");
  // Accepts a WebSocket upgrade; `on_open` runs with the connection on its I/O thread (it must not
  // block) once the handshake is done, and reading starts after it returns. `headers` go with
  // the upgrade reply. False (and nothing changes) when the request is not a WebSocket upgrade;
  // a handshake that is not valid is answered by the connection layer with its HTTP error.
  bool UpgradeWebSocket(std::function<void(std::shared_ptr<WebSocket>)> on_open, Headers headers = {});

  std::chrono::steady_clock::time_point start() const { return start_; }

  // For the engine.
  void Run(Chain chain);

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 30;
  Request req_;
  Response res_;
  Chain chain_;
  size_t index_ = 0;
  std::unordered_map<std::string, std::any> keys_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // parsed on first use
  mutable bool query_done_ = false, form_done_ = false;
  mutable Pairs query_, form_, cookies_;
  mutable bool cookies_done_ = false;
  mutable std::unique_ptr<MultipartForm> multipart_;
  mutable utils::Error multipart_error_;
  void ParseForm() const;
};

class Engine;

class RouterGroup {
 public:
  RouterGroup& Use(Handler middleware);
  RouterGroup Group(std::string_view relative, std::vector<Handler> middlewares = {});
  void Handle(std::string_view method, std::string_view relative, Handler h);
  // The same, with what the route's middlewares are told about it.
  void Handle(std::string_view method, std::string_view relative, Handler h, RouteMeta meta);
  // For handlers that never block (no database, no outside calls, no waiting): they run on the
  // connection's I/O thread and skip the hop to the worker pool.
  void HandleNonBlocking(std::string_view method, std::string_view relative, Handler h);
  void GET(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  void PATCH(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void OPTIONS(std::string_view p, Handler h) { Handle("OPTIONS", p, std::move(h)); }
  void Any(std::string_view p, Handler h);
  const std::string& BasePath() const;
  struct Data;  // defined by the engine

 private:
  friend class Engine;
  RouterGroup(Engine* e, std::shared_ptr<Data> d) : engine_(e), data_(std::move(d)) {}
  Engine* engine_;
  std::shared_ptr<Data> data_;
};

struct RouteInfo {
  std::string method, path;
};

struct EngineOptions {
  size_t max_body_bytes = 64u << 20;    // larger bodies are answered 413
  size_t max_header_bytes = 1u << 20;   // larger headers are answered 431
};

class Engine {
 public:
  explicit Engine(EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine-wide middlewares: they run for every request, matched or not.
  void Use(Handler middleware);
  RouterGroup Group(std::string_view prefix, std::vector<Handler> middlewares = {});
  void Handle(std::string_view method, std::string_view path, Handler h);
  void HandleNonBlocking(std::string_view method, std::string_view path, Handler h);
  // True when the request's route was registered as never blocking.
  bool NonBlocking(const Request& req) const;
  // Handlers for every path no route matches (after the engine-wide middlewares).
  void NoRoute(Handler h);
  std::vector<RouteInfo> Routes() const;
  const EngineOptions& options() const { return opts_; }

  // Runs the request through the engine: matching route or the fallback. A failure that
  // escapes every middleware is answered 500 without a body.
  void Serve(Context& ctx) const;

 private:
  friend class RouterGroup;
  void Add(std::string method, std::string path, std::shared_ptr<RouterGroup::Data> group,
           Handler h, bool nonblocking = false, RouteMeta meta = {});
  static std::string Key(std::string_view path, std::string_view method);
  struct Route;
  EngineOptions opts_;
  std::vector<std::unique_ptr<Handler>> global_;
  std::vector<std::unique_ptr<Handler>> no_route_;
  std::shared_ptr<RouterGroup::Data> root_;
  std::unordered_map<std::string, std::unique_ptr<Route>> routes_;  // key: method + ' ' + path
};

// ---- background work ----
// Replaceable log hook for failures the server cannot return to anyone (logging comes later).
using LogHook = std::function<void(std::string_view level, std::string_view message,
                                   const utils::Map& fields)>;
void SetLogHook(LogHook hook);
void Log(std::string_view level, std::string_view message, const utils::Map& fields = {});

// A fixed set of threads running queued tasks; the engine's handlers and background work run here.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads, size_t max_queue = 0);  // 0: unbounded
  ~WorkerPool();
  // False when the queue is full or the pool is stopping; the task is not run then.
  bool Post(std::function<void()> task);
  void Stop();  // runs what is queued, then joins
  size_t threads() const { return threads_.size(); }

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::vector<std::thread> threads_;
};

}  // namespace server
