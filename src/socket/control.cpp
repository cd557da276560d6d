/*
 * Runs the hubs of the endpoints. Open upgrades a request, builds the client and queues its
 * Connect; Handle then applies the events on the hub's thread and passes incoming frames to the
 * endpoint's OnNotice. Replies leave through Broadcast or Deliver, which offer frames without
 * waiting and drop a client whose queue is full, so a slow receiver cannot hold up the others.
 * Queued events are handled once Init has started the thread.
 */
#include "socket/control.h"

#include "socket/middleware.h"
#include "utils/hash.h"

namespace ws {

namespace {
constexpr std::string_view kClientInfo = "Welcome to quen socket service!";

// Changes ASCII letters only and does not depend on the locale.
std::string Lower(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}
}  // namespace

// ---- Hub ----

template <class Key>
Hub<Key>::Hub(std::string_view name) : IO(name, [this](SocketIO::Event& e) { Handle(e); }) {}

template <class Key>
Hub<Key>::~Hub() {
  IO.Stop();
}

template <class Key>
void Hub<Key>::Init() {
  IO.Start();
}

template <class Key>
void Hub<Key>::SetLimits(const Limits& limits) {
  utils::MutexLock lk(limits_mu_);
  limits_ = limits;
}

template <class Key>
Limits Hub<Key>::limits() const {
  utils::MutexLock lk(limits_mu_);
  return limits_;
}

template <class Key>
void Hub<Key>::Open(server::Context& ctx, int64_t uid) {
  std::string uuid = utils::Hash.Number(12);
  server::Headers headers;
  headers.Set("X-UUID", uuid);
  headers.Set("X-Client-Info", kClientInfo);
  types::Response connect{200, "连接成功！", ConnectData(uid, uuid), "connect"};
  bool upgrading = ctx.UpgradeWebSocket(
      [this, uid, uuid, connect = std::move(connect), limits = limits()](std::shared_ptr<server::WebSocket> conn) {
        auto c = std::make_shared<Client>(uid, uuid, &IO, std::move(conn), connect, limits.send_room);
        c->Start(limits);
        IO.Connect(std::move(c));
      },
      std::move(headers));
  if (!upgrading) ctx.String(400, "Bad Request");
}

template <class Key>
void Hub<Key>::Handle(SocketIO::Event& e) {
  const auto& c = e.client;
  switch (e.kind) {
    case SocketIO::Kind::Connect:
      // a new, empty queue: the connect frame always fits
      c->Offer(utils::Json.Encode(c->Response));
      // Registered after the connect frame is queued, so no broadcast can come ahead of it. Frames
      // from a replaced connection are still handled, but broadcasts and private messages go to
      // the newer one.
      Clients[KeyOf(*c)] = c;  // a newer im connection of the same user takes the entry
      break;
    case SocketIO::Kind::Close: {
      // a replaced im connection leaves the entry of the newer one alone
      auto it = Clients.find(KeyOf(*c));
      if (it != Clients.end() && it->second == c) Clients.erase(it);
      // Runs even when the registry names another client, so that frames offered to this one later
      // are discarded.
      c->CloseSend();
      break;
    }
    case SocketIO::Kind::Notice:
      // Releases the reader first, so it can fetch the next message during the handling of this
      // one; that message still waits its turn in the event queue.
      if (e.taken) e.taken();
      OnNotice(c, e.frame);
      break;
  }
  // Copied after each event so that Size can answer on other threads without touching the
  // registry.
  size_.store(Clients.size());
}

template <class Key>
void Hub<Key>::Broadcast(const types::Request& frame) {
  std::string text = types::Frame(0, "", frame.Data, "broadcast");
  // Full clients are collected first, because Drop erases from the map and would invalidate the
  // iterator of the running loop.
  std::vector<std::shared_ptr<Client>> full;
  for (auto& [key, client] : Clients)
    if (!client->Offer(text)) full.push_back(client);
  for (auto& client : full) Drop(client);
}

template <class Key>
void Hub<Key>::Deliver(const std::shared_ptr<Client>& c, std::string frame) {
  if (!c->Offer(std::move(frame))) Drop(c);
}

template <class Key>
void Hub<Key>::Drop(const std::shared_ptr<Client>& c) {
  c->CloseSend();
  auto it = Clients.find(KeyOf(*c));
  if (it != Clients.end() && it->second == c) Clients.erase(it);
}

// The template bodies are defined here and not in the header, so a hub with another key type needs
// its own line to link.
template class Hub<int64_t>;
template class Hub<std::string>;

// ---- im ----

void ImClass::INDEX(server::Context& ctx) { Open(ctx, Meta.User(ctx).Id); }

std::vector<server::Handler> ImClass::Middleware() { return {Auth()}; }

utils::Value ImClass::ConnectData(int64_t uid, const std::string& uuid) const {
  return utils::Map{{"uid", uid}, {"uuid", uuid}};
}

void ImClass::OnNotice(const std::shared_ptr<Client>& c, const types::Request& frame) {
  std::string type = Lower(frame.Type);
  if (type == "private") Private(c, frame);
  else if (type == "broadcast") Broadcast(frame);
}

void ImClass::Private(const std::shared_ptr<Client>& c, const types::Request& frame) {
  auto refuse = [&](int64_t code, std::string msg) { Deliver(c, types::Frame(code, std::move(msg), nullptr, "error")); };
  types::PrivateData data;
  if (!utils::Json.Unmarshal(frame.Data, data).ok()) return refuse(400, "私聊消息格式无效");
  // ToUid starts at 0, so a recipient left unset by the decoder is refused here too.
  if (data.ToUid <= 0) return refuse(400, "接收者UID无效");
  auto it = Clients.find(data.ToUid);
  if (it == Clients.end()) return refuse(404, "未找到接收者");
  // the sender gets no confirmation
  auto to = it->second;
  // User 7 sending "hi" to user 9 gives client 9 the data {"fromUid":7,"text":"hi"}. The pointer
  // is a copy because Deliver may drop the client and erase the entry that it points at.
  Deliver(to, types::Frame(200, "收到私聊消息", utils::Map{{"fromUid", c->Uid}, {"text", data.Text}}, "private"));
}

// ---- test ----

void TestClass::INDEX(server::Context& ctx) { Open(ctx, 0); }

utils::Value TestClass::ConnectData(int64_t, const std::string& uuid) const { return utils::Map{{"uuid", uuid}}; }

void TestClass::OnNotice(const std::shared_ptr<Client>&, const types::Request& frame) {
  if (frame.Type == "broadcast") Broadcast(frame);
}

}  // namespace ws
