#pragma once
// The state of one request while the engine runs it: the request, the typed values the
// middlewares set, the reply being chosen, and the position in the handler chain.
#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/decoders.h"
#include "server/request.h"
#include "server/response.h"
#include "utils/error.h"
#include "utils/loose.h"
#include "utils/record.h"
#include "utils/wait.h"

namespace server {

class Context;
class Stream;
class Later;
class WebSocket;

// A middleware or an endpoint. A middleware that does not answer lets the chain go on, either
// by returning (the engine runs the next handler) or by calling Next() to run the rest of the
// chain inside itself and do more afterwards.
using Handler = std::function<void(Context&)>;

// What a handler may do, so that the engine knows where it may run. One that never blocks (no
// database, no outside calls, no waiting, no disk beyond a cached check) may run on the
// connection's I/O thread; a request answered before it reaches one that may block never
// leaves that thread.
enum class Blocking { kMay, kNever };

// One handler of a request's chain and its mark.
struct Step {
  const Handler* fn;
  bool never_blocks;
};
using Chain = std::vector<Step>;

// One Context per request; it is not shared between threads while a handler runs.
class Context {
 public:
  // Taken by reference: the connections hand a request over by moving it, once.
  explicit Context(Request&& req) : req_(std::move(req)) {}
  explicit Context(const Request& req) : req_(req) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- flow ----
  // Runs the rest of the chain, then returns here. On an I/O thread, when the next handler may
  // block, it returns at once with Suspended() set instead: the engine goes on with the rest on
  // a worker, where it first enters again every middleware that was inside Next() then.
  void Next();
  // See Next(). A middleware marked never-blocking that calls Next() returns at once while this
  // holds, and bears having what it did before Next() run a second time, on the worker.
  bool Suspended() const { return suspended_; }
  // False while the request runs on an I/O thread. A step marked never-blocking that finds it
  // must wait after all (a memo or a cached row that memory does not hold) reaches a wait point
  // (utils::WaitPoint, which the cache, the memos and the database pool pass before they
  // wait): the request then moves to a worker, where that step runs again from its start. So
  // nothing such a step does before its first wait point may write, reply or count.
  bool MayBlock() const { return may_block_; }
  // Stops the chain: no later handler runs. The reply is whatever has been chosen.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted && !suspended_; }

  // ---- request ----
  const Request& request() const { return req_; }
  Request& request() { return req_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  std::string_view Header(std::string_view name) const { return req_.headers.Get(name); }
  // The media type without parameters, in lower case.
  std::string ContentType() const;
  std::string_view Cookie(std::string_view name) const;
  bool HasQuery(std::string_view key) const;
  // The first value of `key` in the query, or "".
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  const Pairs& QueryPairs() const;
  // Urlencoded or multipart body fields, parsed on first use; the body stays readable.
  std::string PostForm(std::string_view key) const;
  const Pairs& FormPairs() const;
  // Null when the body is not multipart or does not parse (MultipartError says why).
  const MultipartForm* Multipart() const;
  const utils::Error& MultipartError() const;
  const UploadedFile* FormFile(std::string_view field) const;
  const std::string& Body() const { return req_.body; }
  // The path parameter `name` of the matched route ("/x/:name"), or "".
  std::string Param(std::string_view name) const;
  bool IsWebSocketRequest() const;

  // ---- typed state set by middlewares ----
  utils::Map params;         // merged request parameters
  std::string ip;            // client IP
  std::string domain;        // site address of the request
  int port = 0;              // site port of the request
  utils::Value user;         // signed-in user (null: nobody)
  // Makes `user` when it is first asked for through CoreRequest, for a step that knows the user
  // but not whether anyone will read the record.
  std::function<utils::Value()> user_source;
  utils::Value auth;         // the user's rights
  std::vector<std::string> errors;  // private errors attached by handlers
  RouteMeta route;           // of the matched route; empty on the fallback
  // The state the layer above keeps for the request (the /api/ chain's request meta): in place
  // rather than among the free keys, as every request of that layer has one.
  std::any layer;

  // Free keys for what has no typed member.
  void Set(const std::string& key, std::any value);
  const std::any* Get(const std::string& key) const;  // null when absent
  template <class T>
  const T* GetAs(const std::string& key) const {  // null when absent or of another type
    auto* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // ---- replies ----
  // Each of these chooses the reply; a later choice replaces an earlier one.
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
  // Leaves the reply to be chosen later: the handler returns and calls Done on the object when
  // the answer is known (from any thread), and the request holds no thread meanwhile.
  std::shared_ptr<Later> Defer();
  // Starts a streamed reply (server-sent events by default) and returns the stream to write to.
  std::shared_ptr<Stream> StartStream(int status = 200,
                                      std::string_view content_type = "text/event-stream");
  // Accepts a WebSocket upgrade; `on_open` runs with the connection on its I/O thread (it must not
  // block) once the handshake is done, and reading starts after it returns. `headers` go with
  // the upgrade reply. False (and nothing changes) when the request is not a WebSocket upgrade;
  // a handshake that is not valid is answered by the connection layer with its HTTP error.
  bool UpgradeWebSocket(std::function<void(std::shared_ptr<WebSocket>)> on_open, Headers headers = {});

  // When the engine began with the request.
  std::chrono::steady_clock::time_point start() const { return start_; }

  // Runs `chain` from its first handler; with `may_block` false only as far as the handlers
  // marked never-blocking go (Suspended() tells), and Resume runs the rest. The engine's Start,
  // Finish and Serve do this for a request.
  // `chain` outlives the request (the engine's own).
  void Run(const Chain& chain, bool may_block = true);
  void Resume();

 private:
  friend class Engine;
  static constexpr size_t kAborted = static_cast<size_t>(1) << 30;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kMaxFrames = 32;
  void Call(size_t step);
  void Suspend(size_t at);

  // A Context is made for every request on an I/O thread and mostly freed on a worker, so the
  // I/O thread's allocator cache rarely has one at hand: it stays under the allocator's large
  // blocks (1008 bytes with the shared_ptr's count), whose every request first sweeps the
  // small freed blocks together. Hence the rarely used parts live behind pointers and the small
  // members sit together.
  Request req_;
  Response res_;
  const Chain* chain_ = nullptr;
  size_t index_ = 0;       // the step the chain is at
  size_t current_ = kNone;  // the step running now
  size_t suspended_at_ = 0;  // the first step left for the worker
  // the steps inside Next() now, outermost first; at a suspension, the ones to enter again
  std::array<uint16_t, kMaxFrames> frames_{};
  std::unique_ptr<std::array<uint16_t, kMaxFrames>> resume_frames_;  // made at the first suspension
  uint8_t depth_ = 0, resume_count_ = 0, resume_pos_ = 0;
  bool may_block_ = true;  // false while on an I/O thread
  bool suspended_ = false;
  bool resuming_ = false;
  // parsed on first use
  mutable bool query_done_ : 1 = false, form_done_ : 1 = false, cookies_done_ : 1 = false;
  std::unique_ptr<std::unordered_map<std::string, std::any>> keys_;  // made by the first Set
  std::vector<std::pair<std::string, std::string>> path_params_;  // set by the engine's match
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable Pairs query_, cookies_;
  // a form body, made when one is parsed: most requests carry none
  struct Form {
    Pairs pairs;
    std::unique_ptr<MultipartForm> multipart;
    std::unique_ptr<utils::Error> error;  // set when a multipart body does not parse
  };
  mutable std::unique_ptr<Form> form_;
  void ParseForm() const;
};

}  // namespace server
