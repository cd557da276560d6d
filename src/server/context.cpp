/*
 * Runs a request through its handler chain and gathers the reply. Run() and Resume() both enter
 * Next(), which walks the steps through Call(); a middleware may call Next() again, and all these
 * nested calls advance the same index_. On an I/O thread a step that may block ends the walk
 * through Suspend(), which records where to go on and which middlewares were open; Resume() then
 * rebuilds that nesting on a worker. The remaining methods parse request data on first use and
 * keep it, or fill the response for the connection layer to send.
 */
#include "server/context.h"

#include <unistd.h>

#include <stdexcept>

#include "server/stream.h"
#include "server/websocket.h"

namespace server {

// One Context is made per request with make_shared: with its count of 16 bytes it must stay
// under glibc's large blocks (a request of 1000 bytes at most), whose every allocation first
// sweeps the small freed blocks together (see the members).
static_assert(sizeof(Context) + 16 <= 1000, "a Context has grown into the allocator's large blocks");

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

void Context::Run(const Chain& chain, bool may_block) {
  chain_ = &chain;
  index_ = kNone;
  current_ = kNone;
  may_block_ = may_block;
  suspended_ = resuming_ = false;
  depth_ = 0;
  Next();
}

// Does nothing unless the chain was suspended, so a request that finished on the I/O thread is not
// run twice. With may_block_ set, the chain cannot be suspended again.
void Context::Resume() {
  if (!suspended_) return;
  index_ = kNone;
  current_ = kNone;
  may_block_ = true;
  suspended_ = false;
  resuming_ = true;
  resume_pos_ = 0;
  depth_ = 0;
  Next();
}

// Restore puts current_ back even when the step throws, so a middleware that regains control is
// again the caller its next Next() sees. A MustWait suspends at this same step, which then runs
// again from its start; index_ differing from `step` shows that later steps have been entered or
// the chain was stopped, and repeating is no longer possible.
void Context::Call(size_t step) {
  struct Restore {
    Context& c;
    size_t saved;
    ~Restore() { c.current_ = saved; }
  } restore{*this, current_};
  current_ = step;
  // On an I/O thread this makes a wait point throw MustWait instead of waiting.
  utils::NoWait no_wait(!may_block_);
  try {
    (*(*chain_)[step].fn)(*this);
  } catch (const utils::MustWait&) {
    // Only a step that has not let the chain go on can start again on a worker.
    if (may_block_ || index_ != step) throw std::logic_error("a step waited on an I/O thread after the chain went on");
    Suspend(step);
  }
}

void Context::Suspend(size_t at) {
  suspended_ = true;
  suspended_at_ = at;
  // A copy is needed: the resumed run writes frames_ anew while it still reads this list.
  if (!resume_frames_) resume_frames_ = std::make_unique<std::array<uint16_t, kMaxFrames>>();
  *resume_frames_ = frames_;
  resume_count_ = depth_;
  index_ = kAborted;  // ends the loop of every Next() on the stack
}

void Context::Next() {
  // The middleware calling is a frame: it is entered again if the chain moves to a worker.
  const size_t caller = current_;
  bool framed = false;
  if (caller != kNone) {
    if (depth_ == kMaxFrames) {
      // too deep to remember: the worker starts again from this middleware itself
      if (!may_block_) return Suspend(caller);
    } else {
      frames_[depth_++] = static_cast<uint16_t>(caller);
      framed = true;
    }
  }
  // Only a call that pushed a frame takes one off. A worker already at kMaxFrames goes on without
  // a frame, since nothing suspends there.
  struct Pop {
    Context& c;
    bool framed;
    ~Pop() {
      if (framed) --c.depth_;
    }
  } pop{*this, framed};
  // Example: step 0 calls Next(), step 1 returns, step 2 may block. Suspend(2) stores frame 0 and
  // resume_count_ 1. On the worker this branch calls step 0 again; its Next() finds no frame left,
  // sets index_ to 1, and the loop goes on with step 2. Step 1 is not repeated.
  if (resuming_) {
    if (resume_pos_ < resume_count_) {
      index_ = (*resume_frames_)[resume_pos_++];
      Call(index_);
      if (resuming_) {
        // it did not go on this time: unless it stopped the chain, the steps left for the
        // worker follow (those before them have run)
        resuming_ = false;
        if (index_ < kAborted) index_ = suspended_at_ - 1;
      }
    } else {
      resuming_ = false;
      index_ = suspended_at_ - 1;  // the loop below starts at suspended_at_
    }
  }
  // As index_ is shared, a middleware whose own Next() ran the rest leaves nothing for the outer
  // loop. From kNone the increment wraps to 0, the first step.
  for (++index_; index_ < chain_->size(); ++index_) {
    if (!may_block_ && !(*chain_)[index_].never_blocks) return Suspend(index_);
    Call(index_);
  }
}

// "Text/HTML ; charset=utf-8" gives "text/html"; a missing header gives "".
std::string Context::ContentType() const {
  std::string_view ct = req_.headers.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  std::string out(ct);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : path_params_)
    if (k == name) return v;
  return {};
}

// Collects the pairs of all Cookie headers once; the first match wins. The view points into
// cookies_, so it must not outlive the Context.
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

// Parsed once: a later change to raw_query is not seen.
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
  // Set before parsing, so a body that fails is not tried again. Any other media type leaves form_
  // null, which the accessors take as no fields.
  form_done_ = true;
  auto ct = ContentType();
  if (ct == "application/x-www-form-urlencoded") {
    form_ = std::make_unique<Form>();
    form_->pairs = ParseQuery(req_.body);
  } else if (ct == "multipart/form-data") {
    form_ = std::make_unique<Form>();
    auto m = std::make_unique<MultipartForm>();
    // Gets the full header, because ContentType() has cut off the parameters and with them the
    // multipart boundary.
    utils::Error e = ParseMultipart(req_.body, req_.headers.Get("Content-Type"), *m);
    if (!e.ok()) {
      form_->error = std::make_unique<utils::Error>(std::move(e));
    } else {
      // Copied before `m` is moved away; after a parse error both the pairs and the multipart
      // pointer stay empty.
      form_->pairs = m->values;
      form_->multipart = std::move(m);
    }
  }
}
const Pairs& Context::FormPairs() const {
  ParseForm();
  static const Pairs kNone;
  return form_ ? form_->pairs : kNone;
}
std::string Context::PostForm(std::string_view key) const {
  for (auto& [k, v] : FormPairs())
    if (k == key) return v;
  return {};
}
const MultipartForm* Context::Multipart() const {
  ParseForm();
  return form_ ? form_->multipart.get() : nullptr;
}
const utils::Error& Context::MultipartError() const {
  ParseForm();
  static const utils::Error kParsed;
  return form_ && form_->error ? *form_->error : kParsed;
}
const UploadedFile* Context::FormFile(std::string_view field) const {
  auto* m = Multipart();
  if (!m) return nullptr;
  for (auto& f : m->files)
    if (f.field == field) return &f;
  return nullptr;
}

bool Context::IsWebSocketRequest() const {
  return req_.version == 11 && req_.method == "GET" &&
         HasToken(req_.headers.Get("Connection"), "upgrade") &&
         EqualFold(req_.headers.Get("Upgrade"), "websocket");
}

void Context::Set(const std::string& key, std::any value) {
  if (!keys_) keys_ = std::make_unique<std::unordered_map<std::string, std::any>>();
  (*keys_)[key] = std::move(value);
}

const std::any* Context::Get(const std::string& key) const {
  if (!keys_) return nullptr;
  auto it = keys_->find(key);
  return it == keys_->end() ? nullptr : &it->second;
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  res_.status = status;
  // An empty type keeps the Content-Type set earlier.
  if (!content_type.empty()) res_.headers.Set("Content-Type", content_type);
  res_.body = std::move(body);
  // Drops a file chosen before, so that the body just set is the reply.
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

std::shared_ptr<Later> Context::Defer() {
  res_.body.clear();
  res_.file.reset();
  res_.later = std::make_shared<Later>();
  res_.written = true;
  // Shared between the response and the handler, so either may let go first.
  return res_.later;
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

FileBody::~FileBody() {
  // The object owns the descriptor; a negative one means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

void Context::File(int status, std::shared_ptr<FileBody> file) {
  res_.status = status;
  res_.body.clear();
  res_.file = std::move(file);
  res_.written = true;
}

bool Context::UpgradeWebSocket(std::function<void(std::shared_ptr<WebSocket>)> on_open, Headers headers) {
  // Also refuses an empty callback. Nothing is moved or marked as written before this check.
  if (!IsWebSocketRequest() || !on_open) return false;
  res_.upgrade = std::move(on_open);
  res_.upgrade_headers = std::move(headers);
  res_.written = true;
  return true;
}

}  // namespace server
