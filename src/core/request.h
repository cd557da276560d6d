#pragma once
// What the core request services need of a request. The web engine's context implements this
// interface; tests and background code use MapRequest.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/loose.h"

namespace core {

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string Method() const = 0;
  virtual std::string Path() const = 0;
  // The texts Header, Cookie and PeerAddress return stay valid while the request lives and is
  // not changed: every reply reads a few of them, and copies would be made to be dropped.
  // The first value of a header, matched without regard to case; "" when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  // The value of a cookie; "" when absent.
  virtual std::string_view Cookie(std::string_view name) const = 0;
  // The first value of a query parameter; "" when absent.
  virtual std::string Query(std::string_view name) const = 0;
  // The connection's peer as the engine reports it: "ip", "ip:port" or "[v6]:port".
  virtual std::string_view PeerAddress() const = 0;

  // The request's context key map ("params", "ip", "domain", "port", "user", ...).
  virtual utils::Value Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, utils::Value value) = 0;

  // Sends the reply. Called at most once per request by the reply helpers.
  virtual void Reply(int status, std::string_view content_type, std::string body) = 0;

  // The merged request parameters stored under "params" (an empty map when absent).
  utils::Map Params() const {
    auto v = Get("params");
    return v.is_object() ? v.get_object() : utils::Map{};
  }
};

// A request held in plain maps: for tests, for background tasks that work on a copy of a
// request, and as a model of what the engine must provide.
class MapRequest : public Request {
 public:
  std::string method = "GET";
  std::string path = "/";
  std::map<std::string, std::string> headers;  // names in any case
  std::map<std::string, std::string> cookies;
  std::map<std::string, std::string> query;
  std::string peer;

  // The reply that was sent.
  int status = 0;
  std::string content_type;
  std::string body;

  MapRequest() = default;
  // A copy carries the context as it is now (background tasks work on such copies).
  MapRequest(const MapRequest& o);
  MapRequest& operator=(const MapRequest& o);

  std::string Method() const override { return method; }
  std::string Path() const override { return path; }
  std::string_view Header(std::string_view name) const override;
  std::string_view Cookie(std::string_view name) const override { return Find(cookies, name); }
  std::string Query(std::string_view name) const override { return std::string(Find(query, name)); }
  std::string_view PeerAddress() const override { return peer; }
  utils::Value Get(std::string_view key) const override;
  void Set(std::string_view key, utils::Value value) override;
  void Reply(int status, std::string_view content_type, std::string body) override;

 private:
  static std::string_view Find(const std::map<std::string, std::string>& m, std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string_view() : std::string_view(it->second);
  }
  mutable std::mutex mu_;
  utils::Map context_;
};

}  // namespace core
