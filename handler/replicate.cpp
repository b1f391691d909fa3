// The database's replicas in every ordinary user's HOME/.zuvi/db, and the restore from one of
// them (POST /system/restore/db/{userName}).
//
// One thread, the replication loop, owns the replicator (common/replica: litestream as a child
// of that thread) and does everything in turn: following account creation and deletion,
// checking that the child lives, and restores. A restore makes the replica's newest generation
// into a fresh file beside the database while requests go on, checks and migrates it, and only
// then swaps it in under the open handle (dbx::DB::ReplaceFile), so no step meets a closed
// connection and a failure before the swap changes nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/asset/memdb.h"
#include "common/auth/tokens.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/migrator/migrator.h"
#include "common/replica/replica.h"
#include "common/reply.h"
#include "common/timefmt.h"
#include "handler/handler.h"
#include "handler/routes.h"
#include "migrations/schema.h"

namespace dirod::handler {

using common::Error;

namespace {

// Go's %v of a map[string]string: "map[a:1 b:2]", keys in order.
std::string goMapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

bool homeDiskPresent(const std::string& home) {
  struct stat st {};
  const std::string marker = common::PathJoin(home, ".zuvi", "disk_uuid");
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "01-02-06.15.04.05" of now, local time.
std::string setAsideStamp() {
  const auto t = common::Time::Now().Local();
  return fmt::format("{:02d}-{:02d}-{:02d}.{:02d}.{:02d}.{:02d}", t.Month(), t.Day(),
                     t.Year() % 100, t.Hour(), t.Minute(), t.Second());
}

void removeQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

// Opens `file` with a plain connection; the caller closes it.
common::Result<sqlite3*> openPlain(const std::string& file, int flags) {
  sqlite3* c = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &c, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = common::Errorf("open %s: %s", file, c ? sqlite3_errmsg(c) : sqlite3_errstr(rc));
    sqlite3_close_v2(c);
    return e;
  }
  sqlite3_busy_timeout(c, 5000);
  return c;
}

common::Result<std::string> queryText(sqlite3* c, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(c, sql, -1, &st, nullptr);
  std::string out;
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (p) out = p;
    rc = SQLITE_DONE;
  }
  Error e = rc == SQLITE_DONE ? Error() : common::Errorf("%s: %s", sql, sqlite3_errmsg(c));
  sqlite3_finalize(st);
  if (e.Failed()) return e;
  return out;
}

// The restored file must be whole and not newer than this daemon's schema.
Error checkRestored(const std::string& file) {
  auto c = openPlain(file, SQLITE_OPEN_READONLY);
  if (!c) return c.error();
  auto ok = queryText(*c, "PRAGMA integrity_check");
  Error err;
  if (!ok) {
    err = ok.error();
  } else if (*ok != "ok") {
    err = common::Errorf("restored database fails its integrity check: %s", *ok);
  } else if (auto n = queryText(*c, "SELECT count(*) FROM schema_migrations")) {
    const auto ours = migrations::SchemaStatements().size();
    if (!n->empty() && std::stoull(*n) > ours) {
      err = common::Errorf("restored database has schema %s, newer than this daemon's %d", *n,
                           static_cast<int>(ours));
    }
  }
  sqlite3_close_v2(*c);
  return err;
}

// The restored file's asset sequence is raised to the live one's, so that an asset stored
// after the replica point never gives its id (and master file name) to a new upload.
Error raiseAssetSequence(const std::string& live, const std::string& restored) {
  int64_t liveSeq = 0;
  if (auto c = openPlain(live, SQLITE_OPEN_READONLY)) {
    if (auto v = queryText(*c, "SELECT seq FROM sqlite_sequence WHERE name = 'asset'")) {
      if (!v->empty()) liveSeq = std::stoll(*v);
    }
    sqlite3_close_v2(*c);
  }
  if (liveSeq == 0) return {};
  auto c = openPlain(restored, SQLITE_OPEN_READWRITE);
  if (!c) return c.error();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(
      *c, "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = 'asset'", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, liveSeq);
    rc = sqlite3_step(st);
  }
  Error e =
      rc == SQLITE_DONE ? Error() : common::Errorf("raise asset sequence: %s", sqlite3_errmsg(*c));
  sqlite3_finalize(st);
  if (e.IsNone() && sqlite3_changes(*c) == 0) {
    if (sqlite3_exec(*c,
                     ("INSERT INTO sqlite_sequence (name, seq) VALUES ('asset', " +
                      std::to_string(liveSeq) + ")")
                         .c_str(),
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      e = common::Errorf("raise asset sequence: %s", sqlite3_errmsg(*c));
    }
  }
  sqlite3_close_v2(*c);
  return e;
}

}  // namespace

// The replica targets of `users` in order: a user whose home disk is absent waits for it.
std::vector<replica::Target> Handler::replicaTargets(
    const std::vector<std::pair<std::string, std::string>>& users) const {
  std::vector<replica::Target> out;
  for (const auto& [name, home] : users) {
    if (!homeDiskPresent(home)) {
      logger::Std().Warnf("home disk of %s is not mounted at %s, no db replica until it is back",
                          name, home);
      continue;
    }
    out.push_back({name, common::GetUserBackupDBDir(home)});
  }
  return out;
}

void Handler::replicateLoop(const common::Context& ctx, const std::string& dbFile,
                            std::chrono::nanoseconds interval) {
  const auto retry = conf.Waits.ReplicaRetry;
  auto sleepRetry = [&] { return !ctx.WaitFor(retry) && !ctx.Done(); };
  // Open: the program, then the users (the first addition, applied directly).
  std::string program;
  for (;;) {
    auto found = probeLitestream(conf.ExeDir);
    if (found) {
      program = *found;
      break;
    }
    logger::Std().Warnf("open replication: %s", found.error().Text());
    if (!sleepRetry()) return;
  }
  replica::Options opts;
  opts.litestream = program;
  opts.dbPath = dbFile;
  opts.configPath = common::PathJoin(conf.BaseDir, "var", "replication.yml");
  opts.syncInterval = interval;
  opts.stopWait = conf.Waits.ReplicaStop;
  replica::Replicator rep(opts);

  std::vector<std::pair<std::string, std::string>> users;  // name, home; the replica list
  auto listUsers = [&]() -> Error {  // replaces `users` only when the listing succeeds
    std::vector<std::pair<std::string, std::string>> listed;
    Error err = db->InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) -> Error {
      listed.clear();
      auto all = user::ListUsers(tx);
      if (!all) return all.error();
      for (const auto& u : all->Users) {
        if (!u.IsBotUser()) listed.emplace_back(u.Name, u.HomeDir);
      }
      return {};
    });
    if (err.IsNone()) users = std::move(listed);
    return err;
  };
  for (;;) {
    Error err = listUsers();
    if (err.IsNone()) break;
    logger::Std().Warnf("list user directories for replication: %s", err.Text());
    if (!sleepRetry()) return;
  }
  auto nextStart = std::chrono::steady_clock::now();
  auto start = [&] {
    if (Error err = rep.Apply(replicaTargets(users)); err.Failed()) {
      logger::Std().Warnf("open replication: %s", err.Text());
      nextStart = std::chrono::steady_clock::now() + retry;
      return false;
    }
    return true;
  };
  start();

  for (;;) {
    auto ev = replicaCh.Next(ctx, interval);
    if (!ev) break;
    if (ev->restore) {
      const std::string& name = *ev->restore;
      bool known = false;
      for (const auto& u : users) known = known || u.first == name;
      if (!known) {
        logger::Std().Infof("not found %s to backup from", name);
        replicaCh.AnswerRestore(common::ErrInvalidUser);
        continue;
      }
      logger::Std().Infof("use %s's backup DB for restore", name);
      Error err = restoreDBFromReplica(ctx, rep, name);
      if (err.Failed()) {
        logger::Std().Warnf("fail to restore DB: %s", err.Text());
      } else {
        logger::Std().Infof("restore complete");
      }
      // The replica list of the restored file's users, a new generation on the new file (or
      // the old file again).
      if (err.IsNone()) {
        if (Error le = listUsers(); le.Failed()) {
          logger::Std().Warnf("list user directories for replication: %s", le.Text());
        }
      }
      replicaCh.AnswerRestore(err);
      if (err.IsNone() || !rep.Running()) start();
      continue;
    }
    if (ev->notice) {
      auto left = ev->notice->users;
      std::vector<std::pair<std::string, std::string>> next;
      for (auto& u : users) {
        auto it = left.find(u.first);
        if (it == left.end()) {
          next.push_back(u);
          continue;
        }
        if (ev->notice->add) {
          logger::Std().Infof("%s is in replica list already, skip", u.first);
          next.push_back(u);
        } else {
          logger::Std().Infof("remove %s from replica list", u.first);
        }
        left.erase(it);
      }
      if (ev->notice->add) {
        for (auto& [name, home] : left) next.emplace_back(name, home);
      } else if (!left.empty()) {
        logger::Std().Warnf("%s is not removed from replica list", goMapText(left));
      }
      users = std::move(next);
      start();
      continue;
    }
    // The interval passed: the child syncs by itself; see that it still runs.
    if (Error err = rep.Check(); err.Failed()) logger::Std().Warnf("sync main db: %s", err.Text());
    if (!rep.Running() && std::chrono::steady_clock::now() >= nextStart) start();
  }
  logger::Std().Warnf("replication is closed: %s", ctx.Err().Text());
  rep.Stop();
}

Error Handler::restoreDBFromReplica(const common::Context& ctx, replica::Replicator& rep,
                                    const std::string& name) {
  const std::string dbFile = db->Path();
  auto gen = rep.NewestGeneration(ctx, name);
  if (!gen) return gen.error();
  if (gen->empty()) return Error::New("no generation found");
  logger::Std().Infof("restoring replica for generation %s\n", *gen);

  // 1. Into a fresh file beside the database, while requests go on.
  const std::string fresh = dbFile + ".restore";
  for (const char* suffix : {"", "-wal", "-shm", ".tmp", ".tmp-wal", ".tmp-shm"}) {
    removeQuietly(fresh + suffix);
  }
  auto cleanFresh = [&] {
    for (const char* suffix : {"", "-wal", "-shm", ".tmp", ".tmp-wal", ".tmp-shm"}) {
      removeQuietly(fresh + suffix);
    }
  };
  if (Error err = rep.Restore(ctx, name, *gen, fresh); err.Failed()) {
    cleanFresh();
    return err;
  }
  if (Error err = checkRestored(fresh); err.Failed()) {
    cleanFresh();
    return err;
  }
  if (Error err = migrator::StartDirod(fresh, "", migrations::SchemaStatements(), conf.FolderPerm);
      err.Failed()) {
    cleanFresh();
    return common::Wrap(err, "migrate restored database");
  }
  ::chmod(fresh.c_str(), 0600);

  // 2. The swap: no replicator on the file while it changes.
  rep.Stop();
  const std::string aside = dbFile + "." + setAsideStamp();
  std::vector<std::pair<std::string, std::string>> moved;  // from, to: undone in reverse
  auto swap = [&]() -> Error {
    if (Error err = raiseAssetSequence(dbFile, fresh); err.Failed()) return err;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string from = dbFile + suffix, to = aside + suffix;
      if (::rename(from.c_str(), to.c_str()) == 0) {
        moved.emplace_back(from, to);
      } else if (errno != ENOENT || suffix[0] == '\0') {
        return common::SysError("rename", from, errno);
      }
    }
    if (::rename(fresh.c_str(), dbFile.c_str()) != 0) {
      return common::SysError("rename", fresh, errno);
    }
    moved.emplace_back(fresh, dbFile);
    for (const char* leftover : {"-wal", "-shm", ".tmp-wal", ".tmp-shm"}) {
      removeQuietly(fresh + leftover);
      removeQuietly(dbFile + leftover);
    }
    return {};
  };
  auto undo = [&]() -> Error {
    Error first;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (::rename(it->second.c_str(), it->first.c_str()) != 0 && first.IsNone()) {
        first = common::SysError("rename", it->second, errno);
      }
    }
    moved.clear();
    return first;
  };
  auto run = [&](const asset::Memdb::Guard* index) {
    return tokens.HoldWrites([&](const auth::TokenTable::Reload& reload) {
      return db->ReplaceFile(
          [&]() -> Error {
            Error e = swap();
            if (e.Failed()) {
              if (Error u = undo(); u.Failed()) e = common::Wrap(e, "undo: " + u.Text());
            }
            return e;
          },
          undo,
          [&]() -> Error {
            // What start-up derives from the file, before any held-off request runs.
            if (Error e = reload(gCtx, *db); e.Failed())
              return common::Wrap(e, "load login tokens");
            if (index != nullptr) {
              if (Error e = memdb->Rebuild(*index, *db); e.Failed())
                return common::Wrap(e, "rebuild memdb");
            }
            return {};
          });
    });
  };
  Error err;
  const auto held = std::chrono::steady_clock::now();
  if (memdb) {
    auto index = memdb->Lock();  // the index lock comes before the database
    err = run(&index);
  } else {
    err = run(nullptr);
  }
  logger::Std().Infof("database requests held for %s while its file was replaced",
                      common::DurationString(std::chrono::steady_clock::now() - held));
  cleanFresh();
  return err;
}

// POST /system/restore/db/{userName}: the admin token, or the token of the only ordinary user.
void Handler::restoreDBBackup(ResponseWriter& w, Request& r) {
  const auth::Identity& me = IdentityOf(w);
  if (conf.ReplicaDuration.count() == 0) {
    common::WriteError(w, common::ErrMaintenance);
    return;
  }
  std::string name = r.Var("userName");
  if (!me.IsAdmin()) {
    // It replaces every user's data: only the one ordinary user of the daemon may.
    bool onlyOrdinary = false;
    Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
      auto all = user::ListUsers(tx);
      if (!all) return all.error();
      int ordinary = 0;
      bool mine = false;
      for (const auto& u : all->Users) {
        if (u.IsBotUser()) continue;
        ++ordinary;
        mine = mine || u.ID == me.UserID();
      }
      onlyOrdinary = ordinary == 1 && mine;
      return {};
    });
    if (err.Failed()) {
      common::WriteError(w, err);
      return;
    }
    if (!onlyOrdinary) {
      common::WriteError(w, common::ErrInvalidAdminToken);
      return;
    }
    if (name.empty()) name = me.UserName();
  }
  if (Error err = replicaCh.AskRestore(name); err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  w.WriteHeader(200);
}

}  // namespace dirod::handler
