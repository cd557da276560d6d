#pragma once
// The connection registry of one HTTP server, shared by the two translation units that include
// Asio (the server core with its HTTP/1.1 connections, and the HTTP/2 connections). Include
// nowhere else: it brings in Asio.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "server/engine.h"
#include "server/grpc.h"
#include "utils/thread_pool.h"

namespace server::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void GracefulStop() = 0;  // finish what is in flight, then close
  virtual void ForceClose() = 0;
};

// Owned by the server; connections keep a plain pointer to it. Each I/O thread runs an
// io_context of its own, so that threads share no event queue; a connection lives on one of
// them all its life (its executor is its strand). `ios` is declared last so that it is destroyed
// first: connections the contexts still hold unregister themselves from a live registry.
struct ServerCore {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  std::shared_ptr<const Engine> engine;
  std::shared_ptr<const GrpcServer> grpc;
  std::unique_ptr<utils::ThreadPool> workers;  // the handlers that may block
  std::atomic<bool> stopping{false};
  // While stopping: how long an idle keep-alive connection stays open for a request already
  // on its way (0: closed at once). Set before `stopping`.
  std::chrono::milliseconds drain_quiet{0};
  std::atomic<size_t> next_io{0};
  std::vector<std::unique_ptr<asio::io_context>> ios;  // ios[0] also runs the accept loop

  // The context for the next connection, in turn.
  asio::io_context& NextIo() { return *ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }

  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);

  void Add(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard<std::mutex> lk(mu);
    conns[c.get()] = c;
  }
  void Remove(ConnBase* c) {
    std::lock_guard<std::mutex> lk(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
  template <class F>
  void ForEach(F f) {
    std::vector<std::shared_ptr<ConnBase>> list;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& [p, w] : conns)
        if (auto s = w.lock()) list.push_back(std::move(s));
    }
    for (auto& c : list) f(*c);
  }
};

std::string AddressText(const tcp::endpoint& ep);  // "ip:port", IPv4-mapped shown as IPv4
std::string IpText(const tcp::endpoint& ep);

// The SETTINGS payload an h2c upgrade carries in its HTTP2-Settings field (base64url, whole
// six-byte entries); nothing when the text is not such a payload.
std::optional<std::string> DecodeHttp2Settings(std::string_view text);

// Takes over a socket whose first bytes are `initial` (the client preface, or nothing yet after
// an upgrade). With `upgraded` set, stream 1 is that request (already read over HTTP/1.1).
void StartHttp2(ServerCore* core, tcp::socket socket, std::string initial,
                std::unique_ptr<Request> upgraded, std::string settings_payload);  // decoded

}  // namespace server::net
