// The database's replicas in the users' folders, kept by litestream.
//
// litestream is a WAL-shipping replicator: while it runs beside the daemon it follows the
// database's WAL and copies it, as generations of one snapshot and the WAL segments after it,
// into every replica folder of its configuration, each at its own sync interval. A Replicator
// is the daemon's side of it:
//  - Apply writes the configuration (BASE/var/replication.yml, mode 0600: the database and one
//    file replica per target, no address, so no port is opened) and (re)starts
//    "litestream replicate -no-expand-env -config FILE" as a child in a process group of its
//    own that dies with the calling thread (the replication loop's; a killed daemon leaves no
//    replicator behind). No targets: no child. A restart sends SIGTERM (litestream syncs once
//    more) and SIGKILL after `stopWait`.
//  - Check tells whether the child still runs.
//  - The child's log lines (logfmt) reach the main log: warnings and errors as
//    "sync replicate NAME: MESSAGE" when they name a replica, else "sync main db: MESSAGE";
//    the others at debug level.
//  - NewestGeneration and Restore run "litestream generations" and "litestream restore" on
//    the same configuration.
// litestream keeps its own tables (_litestream_seq, _litestream_lock) in the database and its
// shadow WAL in the folder ".assets.db-litestream" beside it.
//
// Thread safety: one thread (the replication loop) uses a Replicator; its log reader runs on a
// thread of its own, joined by Stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cmd/cmd.h"
#include "common/context.h"
#include "common/error.h"

namespace dirod::replica {

// One replica: named after its user, in the user's HOME/.zuvi/db.
struct Target {
  std::string name;
  std::string folder;
  bool operator==(const Target&) const = default;
};

struct Options {
  std::string litestream;  // the program
  std::string dbPath;      // the database file
  std::string configPath;  // where the configuration is written
  std::chrono::nanoseconds syncInterval{std::chrono::seconds(1)};
  std::chrono::nanoseconds stopWait{std::chrono::seconds(10)};
};

// The configuration text for `targets` (YAML, every text double-quoted).
std::string ConfigText(const Options& o, const std::vector<Target>& targets);

// One logfmt line of litestream ("time=... level=WARN msg=\"...\" replica=alice error=...") as
// the line for the main log: its level ("INFO", "WARN", "ERROR", ...) and the text.
struct LogLine {
  std::string level;
  std::string text;
};
LogLine TranslateLogLine(std::string_view line);

// The newest generation in the output of "litestream generations": the one with the latest end
// time; empty when the table has no row.
std::string NewestGenerationOf(std::string_view output);

class Replicator {
 public:
  explicit Replicator(Options o);
  ~Replicator();
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  // Writes the configuration for `targets` and (re)starts the child; makes each folder (0700)
  // first. A failure leaves no child running.
  common::Error Apply(const std::vector<Target>& targets);
  // Starts the child again on the current configuration (after it died).
  common::Error Restart() { return Apply(targets_); }
  // None while the child runs (or none is needed); its end ("exit status 1") when it died.
  common::Error Check();
  // Stops the child (SIGTERM, SIGKILL after stopWait) and joins the log reader.
  void Stop();
  const std::vector<Target>& Targets() const { return targets_; }
  bool Running() const { return child_ != nullptr; }
  pid_t ChildPid() const { return child_ ? child_->Pid() : 0; }

  // The generation to restore from replica `name`: the newest; empty when it has none.
  common::Result<std::string> NewestGeneration(const common::Context& ctx,
                                               const std::string& name) const;
  // Restores generation `generation` of replica `name` into `out` (which must not exist); each
  // line litestream prints goes to the main log at info level.
  common::Error Restore(const common::Context& ctx, const std::string& name,
                        const std::string& generation, const std::string& out) const;

 private:
  common::Error writeConfig(const std::vector<Target>& targets);

  Options o_;
  std::vector<Target> targets_;
  std::unique_ptr<cmd::Child> child_;
  std::thread reader_;
};

}  // namespace dirod::replica
