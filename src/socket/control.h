#pragma once
// The WebSocket endpoints under /socket/: im (private messages between signed-in users and
// broadcasts) and test (open, broadcasts only). Each endpoint has one hub for the life of the
// process: a thread that alone owns the endpoint's registry of clients and takes its events one
// at a time, so the registry needs no lock. Serving anew leaves hubs and connections as they are.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/engine.h"
#include "socket/base.h"
#include "socket/client.h"
#include "utils/mutex.h"

namespace ws {

class API {
 public:
  virtual ~API() = default;
  // The GET handler that upgrades the connection.
  virtual void INDEX(server::Context& ctx) = 0;
  // Starts the hub unless it already runs in this process.
  virtual void Init() = 0;
  // Handlers that run before INDEX on the endpoint's route.
  virtual std::vector<server::Handler> Middleware() = 0;
};

// The hub of one endpoint; clients are registered under a Key (the user id on im, the uuid on
// test).
template <class Key>
class Hub {
 public:
  // `name`: the hub thread's
  explicit Hub(std::string_view name);
  ~Hub();  // stops the hub thread
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Init();

  // Limits for connections opened from now on.
  void SetLimits(const Limits& limits);
  Limits limits() const;
  // Clients registered after the last event the hub handled.
  size_t Size() const { return size_.load(); }

  SocketIO IO;

 protected:
  // Upgrades the request; the new client reaches the hub through Connect.
  void Open(server::Context& ctx, int64_t uid);
  virtual Key KeyOf(const Client& c) const = 0;
  virtual utils::Value ConnectData(int64_t uid, const std::string& uuid) const = 0;
  virtual void OnNotice(const std::shared_ptr<Client>& c, const types::Request& frame) = 0;

  // ---- on the hub thread ----
  // Sends the frame to every registered client, the sender included; full queues are dropped.
  void Broadcast(const types::Request& frame);
  // Offers a frame without waiting; a full queue drops the client.
  void Deliver(const std::shared_ptr<Client>& c, std::string frame);
  // Closes the client's queue and removes its registry entry when the entry names this client.
  void Drop(const std::shared_ptr<Client>& c);

  std::unordered_map<Key, std::shared_ptr<Client>> Clients;  // hub thread only

 private:
  void Handle(SocketIO::Event& e);
  std::atomic<size_t> size_{0};
  mutable utils::Mutex limits_mu_;
  Limits limits_ GUARDED_BY(limits_mu_);
};

class ImClass : public API, public BaseClass, public Hub<int64_t> {
 public:
  ImClass() : Hub(utils::thread_names::kSocketIm) {}
  void INDEX(server::Context& ctx) override;
  void Init() override { Hub::Init(); }
  std::vector<server::Handler> Middleware() override;

 private:
  int64_t KeyOf(const Client& c) const override { return c.Uid; }
  utils::Value ConnectData(int64_t uid, const std::string& uuid) const override;
  // "private" or "broadcast", in any letter case; any other type is ignored.
  void OnNotice(const std::shared_ptr<Client>& c, const types::Request& frame) override;
  void Private(const std::shared_ptr<Client>& c, const types::Request& frame);
};

class TestClass : public API, public Hub<std::string> {
 public:
  TestClass() : Hub(utils::thread_names::kSocketTest) {}
  void INDEX(server::Context& ctx) override;
  void Init() override { Hub::Init(); }
  std::vector<server::Handler> Middleware() override { return {}; }

 private:
  std::string KeyOf(const Client& c) const override { return c.UUID; }
  utils::Value ConnectData(int64_t uid, const std::string& uuid) const override;
  // Only "broadcast", exactly so, broadcasts; any other type is ignored.
  void OnNotice(const std::shared_ptr<Client>& c, const types::Request& frame) override;
};

inline ImClass IM;
inline TestClass Test;

}  // namespace ws
