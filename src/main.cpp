// Process entry: sets every service up in a fixed order, then serves the port of app.toml until
// a stop signal, serving anew (same process) whenever app.toml changes.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/access_log.h"
#include "api/control/apis.h"
#include "api/control/device.h"
#include "api/cors.h"
#include "api/install_gate.h"
#include "api/recovery.h"
#include "api/request_log.h"
#include "api/route.h"
#include "cache/cache.h"
#include "cache/hooks.h"
#include "core/app.h"
#include "core/env.h"
#include "core/jwt.h"
#include "core/log.h"
#include "db/dbconf.h"
#include "db/migrate.h"
#include "dev/install.h"
#include "dev/route.h"
#include "model/extra.h"
#include "model/tables.h"
#include "model/visits.h"
#include "rpc/latest.h"
#include "rpc/route.h"
#include "server/http_server.h"
#include "server/process.h"
#include "server/restart.h"
#include "service/links.h"
#include "service/oauth.h"
#include "service/sms.h"
#include "service/storage.h"
#include "service/timer.h"
#include "socket/route.h"
#include "utils/archive.h"
#include "utils/background.h"
#include "utils/config_file.h"
#include "utils/host.h"

namespace {

using Callbacks = std::vector<std::function<void()>>;

// The model package's polling job: every 3 seconds until the installation is complete, then it
// connects the databases and feeds the migration queue once.
service::Scheduler& ModelTimer() {
  static service::Scheduler s;
  return s;
}

void StartModels() {
  model::RegisterTables();
  db::ModelQueue.Start();
  // `inline_tables`: the tables are migrated and seeded on this thread instead of the queue's.
  auto model_task = [](bool inline_tables) {
    db::AutoTaskHooks hooks;
    hooks.lock_file = core::Env.InstallLock;
    hooks.remove_self = [] { ModelTimer().Remove("model-auto-task"); };
    hooks.watch_db = [] { db::WatchDBOnce(); };
    if (inline_tables)
      hooks.spawn = [](std::function<void()>) { db::InitTablesSync(); };
    else
      hooks.spawn = [](std::function<void()> task) { utils::Background.Go(std::move(task)); };
    db::AutoTask(hooks);
  };
  ModelTimer().Every(std::chrono::seconds(3), "model-auto-task", [model_task] { model_task(false); });
  // The template catalogue of the service side: its own queue on the second database, polled on
  // the same scheduler.
  extra::Model.Start();
  auto extra_task = [] {
    db::AutoTaskHooks hooks;
    hooks.lock_file = core::Env.InstallLock;
    hooks.remove_self = [] { ModelTimer().Remove("extra-auto-task"); };
    hooks.watch_db = [] { db::WatchDBOnce(); };
    hooks.spawn = [](std::function<void()> task) { utils::Background.Go(std::move(task)); };
    extra::AutoTask(hooks);
  };
  ModelTimer().Every(std::chrono::seconds(3), "extra-auto-task", extra_task);
  // An installed site connects its databases and has its main tables now, before the listener
  // serves: otherwise every /api/ request of the first seconds would fail (on a new root, for
  // want of tables). A run that finds the site installed removes its polling job; during an
  // installation the polls go on as before.
  model_task(true);
  extra_task();
  ModelTimer().Start();
}

// The running program's path, read once at start: after an upgrade has replaced the file,
// /proc/self/exe names a deleted one.
std::string Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The start order of the services: each is complete before the next begins. The databases of an
// installed site are connected here, before anything is served.
void SetUp() {
  core::App.Init();
  cache::CacheBuilder.Init();  // the first read of the environment settings file creates it
  cache::InstallHooks();
  core::CryptInst.Init();
  core::Env.Run();
  core::LogBuilder.Init();  // from here on, every layer logs to the files
  service::OAuthInst.Init();
  service::SmsInst.Init();  // the senders keep these settings until the next start
  service::StorageInst.Init();
  StartModels();
  service::channel::Links().SetStore(service::ModelLinkStore());
  service::channel::Links().Start();
}

// A write of the environment settings file makes the services that depend on it look again;
// each rebuilds only when its own section changed.
void EnvWatcher() {
  core::LogBuilder.Watcher();
  cache::CacheBuilder.Watcher();
  core::CryptInst.Watcher();
  service::OAuthInst.Watcher();
  service::StorageInst.Watcher();
}

// One serving step: the engine, the gRPC services and the HTTP server on one listener.
struct Step {
  std::shared_ptr<server::Engine> engine;
  std::shared_ptr<server::GrpcServer> grpc;
  std::unique_ptr<server::HttpServer> http;
};

class Serving {
 public:
  // Reads app.toml for the served port (a reader of its own, watched for changes).
  void InitAppToml() {
    utils::ConfigFile f{"config/toml", "toml", "app", core::AppTemplate()};
    auto res = f.Read();
    if (!res.Error.ok() && !res.Reader) {
      std::fprintf(stderr, "app.toml: %s\n", res.Error.message().c_str());
      return;
    }
    std::lock_guard lk(mu_);
    app_toml_ = std::move(res);
  }

  void Watch() {
    std::shared_ptr<utils::ConfigReader> reader;
    {
      std::lock_guard lk(mu_);
      reader = app_toml_.Reader;
    }
    if (!reader) return;
    reader->OnConfigChange([this](const utils::FileEvent&) { ServeAnew(); });
    reader->OnConfigError([](const utils::Error& e) {
      core::Log.Error({{"error", e.message()}}, "app.toml 无法读取，服务继续使用原端口");
    });
    if (auto e = reader->WatchConfig(); !e.ok()) core::Log.Error({{"error", e.message()}}, "监听 app.toml 失败");
  }

  // The first serving step. False when nothing is served.
  bool Start() {
    std::lock_guard lk(reserve_mu_);
    started_ = true;
    return Run();
  }

  // After a stop signal: the current server drains for up to 5 seconds.
  void Stop() {
    std::lock_guard lk(reserve_mu_);
    Step step;
    {
      std::lock_guard lk2(mu_);
      step = std::move(current_);
      stopped_ = true;
    }
    server::Listener = -1;
    if (step.http)
      if (auto err = step.http->Shutdown(std::chrono::seconds(5)); !err.ok())
        std::fprintf(stderr, "shutdown: %s\n", err.message().c_str());
    step = Step{};  // waits for handlers that outlived the drain
    for (auto& t : retiring_) t.join();
    retiring_.clear();
  }

  void SetCallbacks(Callbacks cbs) { callbacks_ = std::move(cbs); }

  // The hand-over to the (upgraded) executable without losing a request: the port keeps
  // queueing on a kept duplicate of the listener while what is in flight finishes, then the
  // new image takes that descriptor. Returns only when nobody took over; this process then
  // serves again on the same socket.
  utils::Error HandOver(const std::string& executable) {
    std::lock_guard lk(reserve_mu_);
    int kept = -1;
    {
      std::lock_guard lk2(mu_);
      if (stopped_ || !current_.http) return utils::Error("没有正在服务的监听器");
      kept = ::fcntl(current_.http->ListenerFd(), F_DUPFD_CLOEXEC, 10);
    }
    if (kept < 0) return utils::Error(std::string("无法保留监听器: ") + std::strerror(errno));
    server::HandOverPlan plan;
    plan.path = executable;
    // the start's own arguments, so that the next image keeps the program's name
    plan.args = server::ProgramArgs();
    if (plan.args.empty()) plan.args = {executable};
    plan.env = server::Environ();
    plan.listener = kept;
    plan.drain = [this] {
      Step old;
      {
        std::lock_guard lk2(mu_);
        old = std::move(current_);
      }
      server::Listener = -1;
      // idle keep-alive connections get a quiet moment for a request already on its way
      if (old.http)
        if (auto err = old.http->Shutdown(std::chrono::seconds(10), std::chrono::milliseconds(300)); !err.ok())
          core::Log.Error({{"error", err.message()}}, "重启前有请求未能在 10 秒内完成");
      server::CloseWebSockets(std::chrono::seconds(1));
      old = Step{};
      // the next image starts with no sums of its own: what was counted here is written now
      model::Visits.FlushAll();
    };
    plan.exit = [] {
      // the child serves on the same socket; this process has nothing in flight any more
      std::fflush(nullptr);
      std::_Exit(0);
    };
    plan.serve_again = [this](int fd) {
      reuse_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      Run();
    };
    auto err = server::RunHandOver(plan);
    ::close(kept);
    return err;
  }

 private:
  // Builds the engine of a serving step and starts serving it (under reserve_mu_). False when
  // nothing is served.
  bool Run() {
    int fd = reuse_fd_;
    reuse_fd_ = -1;
    if (fd < 0) fd = server::InheritedListener();
    // a given listener is served whatever app.toml says now
    auto [port, perr] = fd >= 0 ? std::pair<int, utils::Error>{server::ListenerPort(fd), {}} : Port();
    if (!perr.ok()) {
      std::fprintf(stderr, "app.toml: %s\n", perr.message().c_str());
      core::Log.Error({{"error", perr.message()}}, "app.toml 端口无效");
      return false;
    }
    // a listener given to this step that nothing comes to serve is not left open
    auto drop_given = [&fd] {
      if (fd >= 0) ::close(fd);
    };
    Step step = InitApp(port);
    step.engine->Use(api::Cors(), server::Blocking::kNever);
    step.engine->Use(api::Install(), server::Blocking::kNever);
    if (auto err = api::Route(*step.engine, control::APIS()); !err.ok()) {
      std::fprintf(stderr, "cannot mount the API: %s\n", err.message().c_str());
      core::Log.Error({{"error", err.message()}}, "无法挂载接口路由");
      drop_given();
      return false;
    }
    dev::Route(*step.engine);
    dev::NotRoute(*step.engine);
    ws::Route(*step.engine);

    step.grpc = std::make_shared<server::GrpcServer>();
    rpc::Route(*step.grpc, core::Env.IsServe);
    if (!started_callbacks_) {
      started_callbacks_ = true;
      for (const auto& cb : callbacks_) utils::Background.Go(cb);
    }

    if (fd < 0) {
      auto [nfd, err] = Listen(port);
      if (!err.ok()) {
        std::fprintf(stderr, "cannot listen on port %d: %s\n", port, err.message().c_str());
        core::Log.Error({{"error", err.message()}, {"port", port}}, "无法监听端口");
        return false;
      }
      fd = nfd;
    }
    // Handlers take turns on every engine: a wait on a database server leaves its turn
    // (utils::Blocking), and a list page from memory computes. Measured on PostgreSQL, without
    // turns all 32 handler threads computed at once and the slowest pages took 25-45 ms.
    step.http = std::make_unique<server::HttpServer>(step.engine, step.grpc, server::ServeOptions{});
    if (auto err = step.http->Serve(fd); !err.ok()) {
      ::close(fd);
      std::fprintf(stderr, "cannot serve on port %d: %s\n", port, err.message().c_str());
      core::Log.Error({{"error", err.message()}, {"port", port}}, "无法启动服务");
      return false;
    }
    // A root still to be installed: once per process, the one request that installs it (before
    // "ready", so that whoever waits for that finds it printed).
    if (!hinted_ && ::access(core::Env.InstallLock.c_str(), F_OK) == 0) {
      auto hint = dev::InstallHint(port);
      std::fwrite(hint.data(), 1, hint.size(), stdout);
      std::fflush(stdout);
    }
    hinted_ = true;
    server::NotifyReady();
    server::Listener = step.http->ListenerFd();
    std::lock_guard lk(mu_);
    current_ = std::move(step);
    return true;
  }

  // A listener of its own on `port`, unless another process serves that port already.
  static std::pair<int, utils::Error> Listen(int port) {
    if (auto e = server::PortFree(port); !e.ok()) return {-1, e};
    return server::Restart.CreateListener(std::string(":").append(std::to_string(port)));
  }

  // app.toml changed: the listener of the port the file names now is ready first (the same
  // socket when the port is the same); then the old server drains and a new engine serves it.
  // A port that cannot be served leaves the site where it is.
  void ServeAnew() {
    std::lock_guard lk(reserve_mu_);
    auto [port, perr] = Port();
    int next = -1;
    Step old;
    {
      std::lock_guard lk2(mu_);
      // before the first step, that step reads the file as it is now
      if (stopped_ || !started_) return;
      if (!perr.ok()) {
        core::Log.Error({{"error", perr.message()}}, "app.toml 端口无效，服务继续使用原端口");
        return;
      }
      if (current_.http && current_.http->Port() == port) {
        next = ::fcntl(current_.http->ListenerFd(), F_DUPFD_CLOEXEC, 10);
      } else {
        auto [nfd, err] = Listen(port);
        if (!err.ok()) {
          core::Log.Error({{"error", err.message()}, {"port", port}}, "无法监听端口，服务继续使用原端口");
          return;
        }
        next = nfd;
      }
      old = std::move(current_);
    }
    reuse_fd_ = next;
    server::Listener = -1;
    // A drain that ran out of time has still closed the listener and every connection, so
    // serving anew is safe; one slow client must not leave the site without a server. Handlers
    // still running finish in the background while the new step serves.
    if (old.http)
      if (auto err = old.http->Shutdown(std::chrono::seconds(5)); !err.ok()) {
        core::Log.Error({{"error", err.message()}}, "重启服务时有请求未能在 5 秒内完成");
        retiring_.emplace_back([s = std::move(old)]() mutable { s = Step{}; });
      }
    Run();
  }

  Step InitApp(int port) {
    // Once in release mode, the engine stays there: no request lines on standard output and
    // no stack in the recovery replies.
    if (!core::App.Get().App.Debug) api::RecoveryDebug = false;
    Step step;
    step.engine = std::make_shared<server::Engine>();
    if (api::RecoveryDebug) step.engine->Use(api::AccessLog());
    auto banner = server::Banner(port, core::Env.GetVersion());
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    step.engine->Use(api::Logger(), server::Blocking::kNever);
    step.engine->Use(api::Recovery(), server::Blocking::kNever);
    return step;
  }

  // The port app.toml names now, or why it names none that can be served.
  std::pair<int, utils::Error> Port() const {
    std::lock_guard lk(mu_);
    if (!app_toml_.Reader) return {core::kDefaultPort, {}};
    return core::ServedPort(app_toml_.Reader->Get("app.port"));
  }

  mutable std::mutex mu_;
  std::mutex reserve_mu_;  // one re-serve or stop at a time
  utils::ConfigFileResponse app_toml_;
  Step current_;
  Callbacks callbacks_;
  std::vector<std::thread> retiring_;  // earlier steps waiting for their last handlers
  int reuse_fd_ = -1;  // a listener to serve on again after a failed hand-over (under reserve_mu_)
  bool started_callbacks_ = false;
  bool hinted_ = false;
  bool started_ = false;  // under reserve_mu_
  bool stopped_ = false;
};

}  // namespace

// glibc gives threads up to eight malloc arenas per core, and each keeps what it freed: with
// some sixty threads that is most of the resident size under load. Two per core hold it to a
// fraction (threads then share arenas; server::EnlargeMallocCache keeps the I/O threads from
// waiting on a shared one's lock). MALLOC_ARENA_MAX, when set, decides instead.
namespace {
void BoundMallocArenas() {
  // A fixed threshold keeps blocks of 256 KiB and more (the request log's batches, large
  // bodies) in mappings of their own that go back to the system when freed; glibc's moving one
  // would soon take them from the arenas, which then keep the space.
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  ::mallopt(M_ARENA_MAX, static_cast<int>(2 * utils::host::UsableCores()));
}

// What the threads freed stays in their arenas, which under load keep each one's largest use:
// handed back now and then, the resident size follows what is in use.
void ReturnFreedMemory() { ::malloc_trim(0); }
}  // namespace

int main(int argc, char** argv) {
  // an upgrade's trial of this program: it has loaded, and ends before touching anything
  if (server::TrialStart()) return 0;
  server::KeepProgramName(argc, argv);
  server::EnlargeMallocCache(argv);
  // before any thread exists, so that only the signal waiter receives them
  server::StopSignal.Block();
  BoundMallocArenas();
  api::RecoveryDebug = true;
  // A start that opens a port checks its settings first (a file that does not parse would be
  // replaced by the template); a hand-over serves the listener it is given whatever they say.
  if (const char* fd = std::getenv("QUEN_LISTENER_FD"); !fd || !*fd) {
    if (auto e = core::CheckAppToml(core::Env.GetRoot()); !e.ok()) {
      std::fprintf(stderr, "app.toml: %s\n", e.message().c_str());
      return 1;
    }
  }
  SetUp();

  auto [env_watch, werr] = utils::FileV2.Watcher(core::Env.FilePath(), [](const utils::FileEvent& ev) {
    if (ev.Has(utils::FileEvent::Write)) utils::Background.Go(EnvWatcher);
  });
  if (!werr.ok()) core::Log.Error({{"error", werr.message()}}, "监听环境配置失败");
  else env_watch->Start();

  static Serving serving;
  static const std::string executable = Executable();
  control::Device.SetExecutable(executable);
  control::Device.SetCaller(rpc::CallLatest);
  server::SetHandOver([] { return serving.HandOver(executable); });
  serving.InitAppToml();
  // The job scheduler starts once per process, at the first serving step.
  Callbacks callbacks{[] {
    service::timer::Run(service::timer::Timer(), {[] { core::LogBuilder.Init(); },
                                                  [] { service::channel::Links().Online(); },
                                                  [] { model::Visits.FlushAll(); }, ReturnFreedMemory});
  }};
  serving.SetCallbacks(std::move(callbacks));
  // watched before the first step, so that no change after "ready" goes unseen
  serving.Watch();
  // The background work ends the same way whether serving stopped or never began: a job left
  // waiting (the delayed database repair waits 30 seconds) would keep a failed start alive.
  auto stop_background = [&] {
    if (env_watch) env_watch->Stop();
    service::timer::Timer().Stop();
    ModelTimer().Stop();
    // a migration still running must end before the table registry is torn down at exit
    db::ModelQueue.Stop();
    service::channel::Links().Stop();
    db::StopWatchDB();
    utils::Background.Shutdown();
  };
  if (!serving.Start()) {
    stop_background();
    return 1;
  }

  server::StopSignal.Wait();
  serving.Stop();
  // after the last request, before the database goes: a clean stop loses no visit
  model::Visits.FlushAll();
  stop_background();
  return 0;
}
