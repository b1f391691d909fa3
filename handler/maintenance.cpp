// The maintenance loop: one owned thread that runs the nightly pass (a database copy into every
// home and backup folder, the photo backup, then the missing-preview repair or, every
// check-interval days and on request, the consistency check and previews for its findings), at
// start-up, at the backup time every day and when a client asks (PUT /system/backup, POST
// /system/ccheck).
#include "handler/maintenance.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "common/album/album.h"
#include "common/asset/memdb.h"
#include "common/check/check.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/types/types.h"
#include "common/user/user.h"
#include "handler/asset_delete.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// Number of waits maintenanceScan grants the preview queue. After the twelfth the count is read
// once more, and jobs still pending mark the queue as busy.
constexpr int kPreviewPolls = 12;

// One day's assets of a user's index entry, copied under the index lock.
struct DayAssets {
  // Month and day count from 1 here, while the index they are copied from counts both from 0.
  int year = 0, month = 0, day = 0;
  std::vector<std::pair<std::string, int>> assets;  // name, status
};

// Flattens the nested index into a list of days that share no memory with it. The caller must hold
// the index lock during the call. Days without assets are left out, and within a year the days
// come out in ascending order.
std::vector<DayAssets> copyDays(const asset::UserYears& years) {
  std::vector<DayAssets> out;
  for (const auto& [year, entry] : years) {
    for (int m = 0; m < 12; ++m) {
      for (size_t d = 0; d < entry.months[m].size(); ++d) {
        const auto& list = entry.months[m][d];
        if (list.empty()) continue;
        // The positions become calendar numbers: months[2][4] is month 3, day 5.
        DayAssets day{year, m + 1, static_cast<int>(d) + 1, {}};
        for (const auto& a : list) day.assets.emplace_back(a.Name, a.Status);
        out.push_back(std::move(day));
      }
    }
  }
  return out;
}

// The result keeps its dot and starts at the last one: "12.jpg" gives ".jpg", and a name without a
// dot gives an empty string.
std::string extOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

// The interval must be positive, or the loop below never ends once today's time has passed. With
// 02:00, 24 hours and a `now` of 14:00, today's 02:00 is past, so nextTick becomes 02:00 tomorrow.
// Starting from the calendar date on every call keeps a daylight-saving shift from carrying over
// into later days.
void jobTicker::updateTimer(int hour, int minute, int second, std::chrono::nanoseconds interval,
                            const common::Time& now) {
  const common::Time today = now.Local();
  nextTick = common::Time::Date(today.Year(), today.Month(), today.Day(), hour, minute, second, 0,
                                common::Location::Local());
  while (!nextTick.After(now)) nextTick = nextTick.Add(interval);
  // The wall-clock distance is turned into a steady_clock deadline, so setting the system clock
  // later does not move `due`. nextTick itself is only the readable form of the schedule.
  const auto wait = nextTick.Sub(common::Time::Now());
  due = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  armed = true;
}

// Each round runs one pass with the current flags, arms the timer again and waits for the timer or
// a trigger, which sets the flags for the next round. The loop returns only when gCtx ends.
void Handler::maintenance(int hour, int minute, int second, std::chrono::nanoseconds interval,
                          bool skipFirstPass) {
  // Both false means a full pass. The code below never sets both to true.
  bool backupOnly = false, checkOnly = false;
  jobTicker ticker;
  bool pendingExpiry = false;
  for (;;) {
    if (!skipFirstPass) maintenanceScan(backupOnly, checkOnly);
    skipFirstPass = false;
    if (gCtx.Done()) return;
    // An expiry that came during the pass is not dropped by re-arming.
    if (ticker.Expired(std::chrono::steady_clock::now())) pendingExpiry = true;
    // This overwrites `due`, which is why the expiry has to be read before it.
    ticker.updateTimer(hour, minute, second, interval, common::Time::Now());
    logger::Std().Infof("next backup is scheduled at %s", common::TimeString(ticker.nextTick));
    if (pendingExpiry) {
      pendingExpiry = false;
      backupOnly = checkOnly = false;
      continue;
    }
    // The index in the result follows the order of this list: 0 is backupCh, 1 is ccheckCh. No
    // index means the deadline passed, since the end of gCtx is tested first.
    auto got = sync::Trigger::ReceiveAny(gCtx, {&backupCh, &ccheckCh}, ticker.due);
    if (gCtx.Done()) return;
    if (!got) {
      backupOnly = checkOnly = false;  // the timer: a full pass
      // The expiry is taken here. Left armed, the timer would still look expired after the pass
      // and cause a second full pass at once.
      ticker.armed = false;
    } else if (*got == 0) {
      backupOnly = true;
      checkOnly = false;
    } else {
      backupOnly = false;
      checkOnly = true;
    }
  }
}

// Runs one pass: list the users, let the preview queue drain, back up, then repair or check. A
// failing backup or check is logged and does not stop the steps after it, but without the user
// list nothing runs.
void Handler::maintenanceScan(bool backupOnly, bool checkOnly) {
  std::vector<user::User> users;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    // Emptied inside the step, so the list holds the users of one run even if the step is run more
    // than once.
    users.clear();
    auto all = user::ListUsers(tx);
    if (!all) return all.error();
    for (auto& u : all->Users) {
      // Bot users are left out here, and so from backup, repair and check alike.
      if (!u.IsBotUser()) users.push_back(std::move(u));
    }
    return {};
  });
  if (err.Failed()) {
    logger::Std().Warnf("while maintenance, got %s", err.Text());
    return;
  }
  // Let the preview queue drain first; a queue that never empties still gets its nightly
  // database copy and backup (never silently skipped for days), without repair and check.
  bool queueBusy = false;
  for (int poll = 1; previewRunner != nullptr; ++poll) {
    const int pending = previewRunner->PendingJobCount();
    if (pending == 0) break;
    logger::Std().Infof("%d inqueue preview jobs", pending);
    if (gCtx.WaitFor(conf.Waits.PreviewPoll)) return;
    if (poll >= kPreviewPolls) {
      // Jobs may have finished during the last wait, so the count is read again before the queue
      // is called busy.
      queueBusy = previewRunner->PendingJobCount() != 0;
      if (queueBusy) break;
    }
  }
  if (queueBusy) {
    logger::Std().Warnf("seems some inqueue preview jobs, retry tomorrow");
    // A requested check ends here without touching CheckLeftDays. The other passes go on, but only
    // with the backup part.
    if (checkOnly) return;
  }
  // The returns above all come before this call, and none follows until End, so the two stay
  // paired.
  maintTimes.Start();
  logger::Std().Infof("start backup");
  if (!checkOnly) {
    if (Error e = backupDB(users); e.Failed()) {
      logger::Std().Warnf("while backup db, got %s", e.Text());
    } else {
      logger::Std().Infof("complete backup db");
    }
    if (Error e = backup(users); e.Failed()) {
      logger::Std().Warnf("while backup asset, got %s", e.Text());
    } else {
      logger::Std().Infof("complete backup asset");
    }
  }
  if (!queueBusy && !gCtx.Done()) {
    // CheckLeftDays counts passes down to the next check. From 2, one pass lowers it to 1, the
    // next to 0, and the third finds 0 and checks. A backup-only pass counts down too but skips
    // the repair, and a requested check goes straight to the other branch.
    if (conf.CheckLeftDays.load() != 0 && !checkOnly) {
      conf.CheckLeftDays.fetch_sub(1);
      if (!backupOnly) {
        logger::Std().Infof("start generate missed preview");
        fixMissMasterPreviewAssets(users);
      }
    } else {
      // Reset before the check runs, so a failed check is not repeated on the next pass but waits
      // for the countdown or a request.
      conf.CheckLeftDays.store(conf.CheckInterval);
      logger::Std().Infof("start consistency check");
      if (Error e = check(users); e.Failed()) {
        logger::Std().Warnf("while consistency check, got %s", e.Text());
      } else {
        logger::Std().Infof("complete consistency");
        // Works on the findings the check left in ccheckRunner, so it runs only after a check that
        // succeeded.
        generateCCheckMissPreview(users);
      }
    }
  }
  maintTimes.End();
}

// Lists a user's assets by day, from the index when there is one and otherwise from the asset
// table. The result is a copy, so the caller can do slow file work and delete assets while walking
// it.
std::vector<Handler::RepairDay> Handler::repairDays(const user::User& u) {
  std::vector<RepairDay> out;
  // Compares only with the last entry, so assets must arrive grouped by date. Two assets of 5
  // March followed by one of 6 March make two entries, with two assets and one.
  auto add = [&](int y, int m, int d, std::string name, int status) {
    if (out.empty() || out.back().year != y || out.back().month != m || out.back().day != d) {
      out.push_back({y, m, d, {}});
    }
    out.back().assets.emplace_back(std::move(name), status);
  };
  if (memdb) {
    // The lock is held until the function returns, so nothing slow belongs in this branch.
    auto g = memdb->Lock();
    auto years = memdb->GetUserAssets(g, u.ID);
    if (!years) return out;
    for (auto& day : copyDays(**years)) {
      for (auto& [name, status] : day.assets) add(day.year, day.month, day.day, name, status);
    }
    return out;
  }
  // Without the index: the same days from the asset table, in one short read step.
  Error err = db->InRead(gCtx, [&](const common::Context&, dbx::Tx& tx) -> Error {
    out.clear();
    // The order by date is what `add` relies on to put each day into a single entry.
    auto rows = tx.Query(
        "SELECT year, month, day, id, ext_id, status FROM asset WHERE user_id = ? "
        "ORDER BY year, month, day, id",
        u.ID);
    if (!rows) return rows.error();
    while (rows->Next()) {
      int y = 0, m = 0, d = 0, extID = 0, status = 0;
      int64_t id = 0;
      if (Error e = rows->Scan(y, m, d, id, extID, status); e.Failed()) return e;
      // A row whose ids give no asset name is left out of the repair.
      auto name = ext::MkAssetNameByID(id, extID);
      if (name) add(y, m, d, *name, status);
    }
    return rows->Err();
  });
  if (err.Failed())
    logger::Std().Warnf("while listing assets of %s for repair: %s", u.Name, err.Text());
  // After a failed read this still returns the days collected before the error, and the repair
  // covers those.
  return out;
}

// Finds the source file of each asset and hands it to previewRunner. It does not look for existing
// previews itself. With DbClean it also removes assets whose master is gone from a day folder that
// still exists.
void Handler::fixMissMasterPreviewAssets(const std::vector<user::User>& users) {
  const bool webp = !conf.UseJpg;
  for (const auto& u : users) {
    const auto [masterRoot, previewRoot] = common::GetUserPhotoDir(u.HomeDir);
    struct stat st {};
    if (::stat(masterRoot.c_str(), &st) != 0) continue;  // no Photos/master: no day folders made
    for (const auto& day : repairDays(u)) {
      if (gCtx.Done()) return;
      const std::string dayDir =
          common::NormalDatedDirName(masterRoot, day.year, day.month, day.day);
      if (::stat(dayDir.c_str(), &st) != 0) {
        // errno is saved at once, because the calls that build the log line may change it.
        const int e = errno;
        // Only with db-clean does a missing day folder matter: its masters are gone.
        if (!conf.DbClean || e != ENOENT) {
          logger::Std().Warnf("Error to get user %s's dir %s: %s", u.NickName, dayDir,
                              common::SysError("stat", dayDir, e).Text());
          continue;
        }
      }
      // Taken before the asset loop on purpose: the first asset there may create the day folder. A
      // test made later would find that new, empty folder and take every missing master as
      // deleted, which would remove the rows.
      const bool dayExists = ::stat(dayDir.c_str(), &st) == 0;
      for (const auto& [name, status] : day.assets) {
        auto [masterDir, previewDir, dirErr] = common::GetUserPhotoMasterPreviewDirCreate(
            u.HomeDir, day.year, day.month, day.day, conf.FolderPerm);
        if (dirErr.Failed()) {
          logger::Std().Warnf("Error to get master/preview dir for user %s's %d-%d-%d: %s",
                              u.NickName, day.year, day.month, day.day, dirErr.Text());
          continue;
        }
        const std::string ext = extOf(name);
        // For "12.jpg" the extension is ".jpg" and the id "12".
        const std::string id = name.substr(0, name.size() - ext.size());
        std::string file, prefix;
        if ((status & 1) != 0) {
          // Left in place by an import: found through its import album.
          int64_t assetID = 0;
          if (auto n = common::Atoi(id)) assetID = *n;
          std::string path;
          Error e = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
            auto p = album::GetImportMasterPath(tx, u.ID, assetID);
            if (!p) return p.error();
            path = *p;
            return {};
          });
          if (e.Failed()) {
            logger::Std().Warnf("Error to get original asset dir for user %s's %d-%d-%d: %s",
                                u.NickName, day.year, day.month, day.day, e.Text());
            continue;
          }
          file = path;
          // An imported file keeps its own name, so the dated name is passed separately: id 12 of
          // 5 March 2024 gives "20240305_12". For masters in the day folder the prefix stays
          // empty.
          prefix = fmt::format("{}{:02d}{:02d}_{}", day.year, day.month, day.day, id);
        } else {
          // Encrypted assets get no preview here, and as they leave before the file test, a
          // missing one is not removed either.
          if (ext == ".enc") continue;
          const std::string master = common::PathJoin(
              dayDir, fmt::format("{}{:02d}{:02d}_{}", day.year, day.month, day.day, name));
          struct stat ms {};
          if (::stat(master.c_str(), &ms) != 0) {
            const int e = errno;
            if (e == ENOENT) {
              // A master counts as gone only when its day folder is there (a disk that went
              // away does not delete rows).
              if (conf.DbClean && dayExists) {
                logger::Std().Warnf("User %s's %s is not found in file system, remove from DB",
                                    u.NickName, master);
                // The file is already known to be missing, so the deletion has to tolerate that.
                // Removing the asset does not disturb this loop, which walks a copy.
                AssetDeletion del{*db, memdb.get(), conf.FolderPerm};
                if (Error de = handler::deleteAsset1(gCtx, del, u.ID, name, types::AssetIDTypeName,
                                                     {.tolerateMissingFiles = true});
                    de.Failed()) {
                  logger::Std().Warnf("Error to delete user %s's non exist asset: %s", u.NickName,
                                      master);
                }
              } else if (conf.DbClean) {
                logger::Std().Warnf("User %s's day folder %s is missing, %s is kept", u.NickName,
                                    dayDir, master);
              }
            } else {
              logger::Std().Warnf("Error to probe user %s's asset: %s", u.NickName, master);
            }
            continue;
          }
          file = master;
          if (ext == ".zip") {
            // The still image lies beside the archive: "20240305_12.zip" leads to
            // "20240305_12_image.jpg", then to the .heic form. The 4 is the length of ".zip".
            const std::string stem = master.substr(0, master.size() - 4);
            struct stat is {};
            if (::stat((stem + "_image.jpg").c_str(), &is) == 0) {
              file = stem + "_image.jpg";
            } else if (::stat((stem + "_image.heic").c_str(), &is) == 0) {
              file = stem + "_image.heic";
            } else {
              logger::Std().Warnf("No live photo image file for user %s's %s: %s", u.NickName, name,
                                  common::ErrnoText(errno));
              continue;
            }
          }
        }
        // `ext` is still the asset's own extension, so a live photo passes ".zip" along with the
        // path of its image.
        previewRunner->Generate(file, previewDir, prefix, ext, {.webp = webp});
      }
    }
  }
}

// Queues previews for what the last check reported, user by user. Without a runner, a snapshot or
// bad assets there is nothing to do.
void Handler::generateCCheckMissPreview(const std::vector<user::User>& users) {
  auto results = ccheckRunner ? ccheckRunner->Snapshot() : nullptr;
  if (!results || results->BadAssets.empty()) return;
  const bool webp = !conf.UseJpg;
  for (const auto& [userID, kinds] : results->BadAssets) {
    user::User u;
    for (const auto& x : users) {
      if (x.ID == userID) u = x;
    }
    // The repair goes through all of the user's days, so the single missing previews need no
    // separate round.
    if (!kinds[static_cast<int>(check::PreviewDirMiss)].empty()) {
      fixMissMasterPreviewAssets({u});
      continue;
    }
    for (const auto& f : kinds[static_cast<int>(check::PreviewMiss)]) {
      // Asset1Path stands where the repair passes the source file, and Asset2Path where it passes
      // the preview folder.
      previewRunner->Generate(f.Asset1Path, f.Asset2Path, "", extOf(f.Asset1Path), {.webp = webp});
    }
  }
}

// Starts the loop when the backup time has its three parts, and the start-up check after
// ccheck-delay; both end with the daemon.
void Handler::startMaintenance() {
  // Without a full backup time neither task starts, so there is no daily pass and no start-up
  // check.
  if (conf.BackupTime.size() != 3) return;
  // Both triggers are switched on before the tasks start, so the loop is already listening when
  // the start-up check sends its request.
  backupCh.Listen(true);
  ccheckCh.Listen(true);
  const int h = static_cast<int>(conf.BackupTime[0]);
  const int m = static_cast<int>(conf.BackupTime[1]);
  const int s = static_cast<int>(conf.BackupTime[2]);
  tasks_.Go("maintenance", [this, h, m, s] {
    maintenance(h, m, s, std::chrono::hours(24), false);
    backupCh.Listen(false);
    ccheckCh.Listen(false);
  });
  tasks_.Go("startupCheck", [this] {
    // WaitFor returns true when the daemon is ending, and then no check is requested.
    if (!gCtx.WaitFor(conf.Waits.CcheckDelay)) (void)ccheckCh.Send(gCtx);
  });
}

}  // namespace dirod::handler
