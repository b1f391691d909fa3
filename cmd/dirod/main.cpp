// dirod: personal photo backup solution backend daemon.
//
// main reads the command line and runs bootService: Config, folders, schema, Handler, signal
// task, then the main HTTP server. The process ends in one of two ways: a termination signal
// (SIGUSR1, SIGINT, SIGTERM, SIGHUP; status 0 after "Handler is closed") or a failure of
// start-up or of the server (status 1 after one fatal log line with the error's text).
//
// The four termination signals are blocked in every thread from the start of main (threads
// inherit the mask) and taken by the signal task alone with sigwait.
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/dirod/options.h"
#include "cmd/dirod/startup.h"
#include "common/context.h"
#include "common/dirs.h"
#include "common/error.h"
#include "common/files.h"
#include "common/httpd/router.h"
#include "common/httpd/server.h"
#include "common/logger/logger.h"
#include "common/migrator/migrator.h"
#include "handler/config.h"
#include "handler/handler.h"
#include "migrations/schema.h"

#ifndef DIROD_VERSION
#define DIROD_VERSION "unknown"
#endif

namespace dirod::daemon {

namespace {

constexpr const char* kVersion = DIROD_VERSION;

[[noreturn]] void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still run: no static destructors.
  std::_Exit(status);
}

[[noreturn]] void fatal(const common::Error& err) {
  logger::Std().Fatalf("%s", err.Text());
  exitProcess(1);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

using handler::Handler;

// How long requests in flight may take to finish once shutdown has begun.
constexpr std::chrono::seconds kShutdownGrace{5};

// The schema migration of the database file. A failure is logged and start-up goes on.
void applySchema(const handler::Config& cfg) {
  common::Error err = migrator::StartDirod(cfg.DbFilename, common::PathJoin(cfg.BaseDir, "doc"),
                                           migrations::SchemaStatements(), cfg.FolderPerm);
  if (err.Failed()) logger::Std().Errorf("migrating got %s", err.Text());
}

// Waits for a termination signal, then cancels the daemon context, closes the Handler and ends
// the process.
void signalHandler(Handler& h, const common::CancelFunc& cancel) {
  const sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  cancel();
  if (auto err = h.Close(); err.Failed()) fatal(err);
  logger::Std().Infof("Handler is closed");
  exitProcess(0);
}

// Owns the thread of signalHandler. The task ends the process itself; when bootService leaves
// first (a failing server), the thread is cancelled in sigwait and joined.
class SignalTask {
 public:
  SignalTask(Handler& h, common::CancelFunc cancel)
      : thread_([&h, cancel = std::move(cancel)] { signalHandler(h, cancel); }) {}
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;
  ~SignalTask() {
    if (thread_.joinable()) {
      pthread_cancel(thread_.native_handle());
      thread_.join();
    }
  }
  // Blocks until the task has ended the process.
  void Wait() { thread_.join(); }

 private:
  std::thread thread_;
};

std::string bracketList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  out += ']';
  return out;
}

// Returns only when start-up failed or the main server stopped.
common::Error bootService(const Options& opts) {
  // 1.
  auto cfg = initConfig(opts);
  if (auto err = initDirs(opts, *cfg); err.Failed()) return err;
  // 2.
  cfg->LetsEncryptAPI = opts.letsStaging ? kLetsEncryptStaging : kLetsEncryptProduction;
  if (!opts.acmeDirectory.empty()) cfg->LetsEncryptAPI = opts.acmeDirectory;
  cfg->AcmeCAFile = opts.acmeCA;
  // 3.
  auto backupTime = splitBackupTime(opts.backupTime);
  if (!backupTime) return backupTime.error();
  cfg->BackupTime = std::move(*backupTime);
  if (auto timed = handler::ParseTimings(opts.timings, cfg->Waits); !timed) return timed.error();
  cfg->NetworkScript = opts.networkScript;
  cfg->DirodVersion = kVersion;
  // 4.
  applySchema(*cfg);
  // 5.
  auto ping = resolveIPAddr(opts.remotePing);
  if (!ping) return ping.error();
  cfg->RemotePing = std::move(*ping);
  // 6. The daemon context, cancelled on every way out.
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  struct CancelOnExit {
    common::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  // 7.
  auto made = Handler::NewHandler(ctx, *cfg);
  if (!made) return made.error();
  Handler& handler = **made;
  // The main HTTP server on every interface (it listens in step 11). It is made before the
  // Handler's close guard, so that Close, which stops it first, always finds it.
  if (cfg->ListenPort < 0 || cfg->ListenPort > 65535) {
    (void)handler.Close();
    return common::Errorf("listen tcp :%d: invalid port", cfg->ListenPort);
  }
  httpd::ServerOptions sopts;
  sopts.port = static_cast<uint16_t>(cfg->ListenPort);
  sopts.baseContext = ctx;
  if (cfg->BodyReadTimeout.count() > 0) {
    sopts.bodyReadTimeout = std::chrono::ceil<std::chrono::milliseconds>(cfg->BodyReadTimeout);
  }
  httpd::Server server(handler.Router().AsHandler(), sopts);
  handler.RegisterListener([&server] { (void)server.Shutdown(kShutdownGrace); });
  // 8. From here on every way out closes the Handler before the context is cancelled.
  struct CloseOnExit {
    Handler& h;
    ~CloseOnExit() {
      if (auto err = h.Close(); err.Failed()) fatal(err);
    }
  } closeOnExit{handler};
  // 9.
  SignalTask signals(handler, cancel);
  // 10. The port is bound before the start line, so that whoever waits for the line can connect.
  logger::Std().Infof("Arguments: %s", bracketList(opts.maskedArgs));
  common::Error err = server.Listen();
  logger::Std().Infof("Start serving at ::%d (Version: %s)", cfg->ListenPort, kVersion);
  if (err.Failed()) return err;
  // 11. Serve until the server fails, or until shutdown stops it; the signal task then ends the
  // process, so this flow only waits for that.
  err = server.Serve();
  if (err.SameAs(httpd::ErrServerClosed)) signals.Wait();
  return err;
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask.
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // 1. Working directory and host name.
  auto sysFailure = [](const char* what) {
    return common::Errorf("%s: %s", what, common::ErrnoText(errno));
  };
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) fatal(sysFailure("getwd"));
  Options defaults;
  defaults.base = cwd;
  std::free(cwd);
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) fatal(sysFailure("hostname"));
  std::string hostName = host;
  defaults.mdnsName = hostName.substr(0, hostName.find('.'));

  // 2.-3. The command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = ParseCommandLine(argc > 0 ? argv[0] : "dirod", args, defaults);
  switch (parsed.kind) {
    case ParseOutcome::kHelp:
      std::fputs(parsed.usage.c_str(), stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::printf("%s\n", kVersion);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "Incorrect Usage: %s\n\n%s", parsed.error.c_str(), parsed.usage.c_str());
      fatal(common::Error::New(parsed.error));
    case ParseOutcome::kRun:
      break;
  }
  // 4.
  if (auto err = bootService(parsed.options); err.Failed()) fatal(err);
  return 0;
}

}  // namespace dirod::daemon

int main(int argc, char** argv) { return dirod::daemon::run(argc, argv); }
