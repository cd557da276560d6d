#pragma once
// The developer controllers under /dev/: one handler for every method at /dev/<name>, and the
// verb handlers of /dev/<name>/:method, which dispatch by name through an allow map built per
// request.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine.h"
#include "utils/error.h"
#include "utils/loose.h"

namespace dev {

using AllowMap = std::map<std::string, std::function<void(server::Context&)>>;

class BaseClass {
 public:
  // HTTP 200 with {code, data, msg}, the keys of every object in name order; msg as given (the
  // caller translates).
  void json(server::Context& ctx, const utils::Value& data, std::string_view msg, int64_t code) const;
  // Runs allow[name] with the arguments: "allow is empty", "<name> is not in allow", or a count
  // of arguments the handler does not take, and nothing runs.
  utils::Error call(const AllowMap& allow, const std::string& name, const std::vector<server::Context*>& args) const;
  // The merged request parameters; with defaults, each key the request lacks is added.
  utils::Map& params(server::Context& ctx, const utils::Map* defaults = nullptr) const;
  // The context value under `key`, else `def`.
  utils::Value get(server::Context& ctx, std::string_view key, const utils::Value& def = nullptr) const;
};

class API {
 public:
  virtual ~API() = default;
  virtual void IDEL(server::Context& ctx) const = 0;
  virtual void IGET(server::Context& ctx) const = 0;
  virtual void INDEX(server::Context& ctx) const = 0;
  virtual void IPOST(server::Context& ctx) const = 0;
  virtual void IPUT(server::Context& ctx) const = 0;
  virtual std::vector<server::Handler> Middleware() const = 0;
};

// The verb handlers of a controller: the path's `method` in lower case through `allow`; a name
// the map refuses is answered 405 "方法调用错误：<error>".
void Dispatch(const BaseClass& base, server::Context& ctx, const AllowMap& allow);

// The translation of `format` for the request, `%v` filled with `args`.
std::string Lang(server::Context& ctx, std::string_view format, const utils::List& args = {});

// The run-time figures that the information and installation summaries share.
struct Runtime {
  int cpu = 0;          // logical processors seen at start
  int tasks = 0;        // threads of this process now
  std::string compiler; // version of the compiler that built the server, digits and dots
};
Runtime RuntimeNow();

class InfoClass final : public BaseClass, public API {
 public:
  void IDEL(server::Context& ctx) const override;
  void IGET(server::Context& ctx) const override;
  void INDEX(server::Context& ctx) const override;
  void IPOST(server::Context& ctx) const override;
  void IPUT(server::Context& ctx) const override;
  std::vector<server::Handler> Middleware() const override { return {}; }

  void time(server::Context& ctx) const;
  void system(server::Context& ctx) const;
  void version(server::Context& ctx) const;
};

class DebugClass final : public BaseClass, public API {
 public:
  void IDEL(server::Context& ctx) const override;
  void IGET(server::Context& ctx) const override;
  void INDEX(server::Context& ctx) const override;
  void IPOST(server::Context& ctx) const override;
  void IPUT(server::Context& ctx) const override;
  std::vector<server::Handler> Middleware() const override;

  // A self-test of the request-signature headers.
  void sign(server::Context& ctx) const;
};

// Passes every request on.
server::Handler Token();

inline const InfoClass Info{};
inline const DebugClass Debug{};

}  // namespace dev
