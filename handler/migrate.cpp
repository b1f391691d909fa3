// The start-up data migrations: the two NULL repairs before the index is built, then, in a
// background task, the sizes of master files, the per-user asset summary, the aspect ratios of
// the 640-pixel previews, the removal of rows whose asset is gone and the scene links made
// again from the stored scene records.
//
// Every step selects only what still needs work or repeats writes that change nothing, so the
// whole set runs at every start and work cut short by a stop is finished by the next start.
// Measured rows are written in one transaction per batch of at most 100 rows of one user; the
// batches page through each user's rows by id within one start, so a row whose measurement
// leaves the value that selects it (a 0-byte master, say) is met once per start and never
// holds the loop. Measuring creates no folder: on an absent disk, folders made on the empty
// mount point would hide that the disk is missing.
//
// The task holds no lock of its own and ends early when the daemon context ends (shutdown).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/asset/metadata.h"
#include "common/dbx/dbx.h"
#include "common/dbx/lists.h"
#include "common/dirs.h"
#include "common/exif/pool.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/scene/store.h"
#include "common/strings.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr const char* kFixSize = "update asset set size=0 where size is NULL";
constexpr const char* kFixRatio = "update asset set aspect_ratio=0.0 where aspect_ratio is NULL";
constexpr const char* kSizeBatch =
    "select id, ext_id, year, month, day from asset where user_id=? and size=0 and id > ? "
    "order by id limit 100";
constexpr const char* kRatioBatch =
    "select id, ext_id, year, month, day from asset where user_id=? and aspect_ratio=0.0 and "
    "id > ? order by id limit 100";
constexpr const char* kWriteSize = "update asset set size = ? where id = ?";
constexpr const char* kWriteRatio = "update asset set aspect_ratio = ? where id = ?";
// Followed by the user ids and kSummaryTail. A size of -1 (unreadable master) counts 0 bytes.
constexpr std::string_view kSummaryHead =
    "select user_id, ext_id, count(*), sum(case when size > 0 then size else 0 end) from asset "
    "where user_id in (";
constexpr std::string_view kSummaryTail = ") group by ext_id, user_id";
// The scene records of every asset, as the scene metadata store keeps them.
constexpr const char* kSceneRecords = "select asset_id, name, value from metadata_scene";
constexpr std::string_view kOrphansHead = "delete from ";
constexpr std::string_view kOrphansTail = " where asset_id not in (select id from asset)";
// The threads (and resident exiftool processes) that read one batch's previews.
constexpr size_t kRatioReaders = 3;
// Assets whose scene links one transaction makes.
constexpr size_t kSceneChunk = 100;

// One asset of a batch: its master file and its preview prefix.
struct BatchEntry {
  std::string master;
  std::string previewDir;
  std::string stem;  // YYYYMMDD_ID: the preview prefix is previewDir/stem
  std::string ext;   // the master's extension text
};
using Batch = std::map<int64_t, BatchEntry>;
using UserTable = std::map<int64_t, std::string>;  // user id -> home folder

}  // namespace

void Handler::fixBadAssetSize() {
  Error err = db->InQuery(
      gCtx, [](const common::Context&, dbx::Tx& tx) { return tx.Exec(kFixSize).error(); });
  if (err.Failed())
    logger::Std().Warnf("while fix bad asset size for migrate asset: %s", err.Text());
}

void Handler::fixBadAssetAspectRatio() {
  Error err = db->InQuery(
      gCtx, [](const common::Context&, dbx::Tx& tx) { return tx.Exec(kFixRatio).error(); });
  if (err.Failed()) {
    logger::Std().Warnf("while fix bad asset aspect ratio for migrate asset: %s", err.Text());
  }
}

namespace {

// The batch driver of the two measurements: passes of at most 100 rows of one user, each
// handed to `measure` (also the final, empty one); false when the daemon context ended.
struct BatchDriver {
  dbx::DB& db;
  const common::Context& ctx;
  common::Duration retry;

  bool run(const std::string& kind, const char* batchSQL,
           const std::function<bool(const UserTable&, const Batch&)>& measure) {
    // 1. The ordinary users.
    UserTable users;
    for (;;) {
      Error err = db.InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) {
        users.clear();
        auto list = user::ListUsers(tx);
        if (!list) return list.error();
        for (const user::User& u : list->Users) {
          if (!u.IsBotUser()) users[u.ID] = u.HomeDir;
        }
        return Error();
      });
      if (err.IsNone()) break;
      logger::Std().Warnf("while listing user for migrate asset %s: %s", kind, err.Text());
      if (ctx.WaitFor(retry)) return false;
    }
    // 2.-3. The passes; each user's rows are paged by id (the last id seen per user).
    std::map<int64_t, int64_t> after;
    std::map<int64_t, bool> done;
    for (;;) {
      if (ctx.Done()) return false;
      Batch batch;
      std::map<int64_t, int64_t> next = after;
      std::map<int64_t, bool> nextDone = done;
      Error err = db.InRead(ctx, [&](const common::Context&, dbx::Tx& tx) {
        batch.clear();
        next = after;
        nextDone = done;
        for (const auto& user : users) {
          const int64_t uid = user.first;
          const std::string& home = user.second;
          while (!nextDone[uid] && batch.empty()) {
            int rows = 0;
            Error e = dbx::EachRow<int64_t, int, int, int, int>(
                tx.Query(batchSQL, uid, next[uid]),
                [&](int64_t id, int extID, int year, int month, int day) -> Error {
                  ++rows;
                  next[uid] = id;
                  auto extText = ext::GetExtString(extID);
                  if (!extText) {
                    logger::Std().Warnf("%d has invalid extension %d: %s", id, extID,
                                        extText.error().Text());
                    return Error();
                  }
                  auto [masterDir, previewDir, dirErr] =
                      common::GetUserPhotoMasterPreviewDirCreate(home, year, month, day, 0);
                  if (dirErr.Failed()) return dirErr;
                  const std::string stem = fmt::sprintf("%d%02d%02d_%d", year, month, day, id);
                  batch[id] = BatchEntry{common::PathJoin(masterDir, stem + "." + *extText),
                                         previewDir, stem, *extText};
                  return Error();
                });
            if (e.Failed()) return e;
            if (rows == 0) nextDone[uid] = true;
          }
          if (!batch.empty()) break;
        }
        return Error();
      });
      if (err.Failed()) {
        logger::Std().Warnf("while getting unprocess asset file %s: %s", kind, err.Text());
        if (ctx.WaitFor(retry)) return false;
        continue;
      }
      after = std::move(next);
      done = std::move(nextDone);
      if (!measure(users, batch)) return false;
      if (batch.empty()) {
        logger::Std().Infof("complete migrate asset %s", kind);
        return true;
      }
    }
  }

  // Writes `values` (asset id -> value) with `sql` in one transaction, again after `retry`
  // until it succeeds; false when the daemon context ended first.
  template <class V>
  bool write(const std::string& kind, const char* sql, const std::map<int64_t, V>& values) {
    if (values.empty()) return true;
    for (;;) {
      Error err = db.InQuery(ctx, [&](const common::Context&, dbx::Tx& tx) {
        for (const auto& [id, v] : values) {
          if (Error e = tx.Exec(sql, v, id).error(); e.Failed()) return e;
        }
        return Error();
      });
      if (err.IsNone()) return true;
      logger::Std().Warnf("while migrate asset file %s: %s", kind, err.Text());
      if (ctx.WaitFor(retry)) return false;
    }
  }
};

}  // namespace

void Handler::migrateAssetSize() {
  BatchDriver driver{*db, gCtx, conf.Waits.MigrateRetry};
  UserTable kept;
  bool first = true;
  const bool finished =
      driver.run("size", kSizeBatch, [&](const UserTable& users, const Batch& batch) {
        if (first) {
          kept = users;
          first = false;
        }
        std::map<int64_t, int64_t> sizes;
        for (const auto& [id, entry] : batch) {
          struct stat st {};
          if (::stat(entry.master.c_str(), &st) == 0) {
            sizes[id] = st.st_size;
          } else {
            logger::Std().Warnf(
                "%s stat got: %s", entry.master,
                common::Errorf("stat %s: %s", entry.master, std::strerror(errno)).Text());
            sizes[id] = -1;
          }
        }
        return driver.write("size", kWriteSize, sizes);
      });
  if (!finished) return;
  // The summary replaces the users' totals; uploads meanwhile count once (AssetSummaries).
  std::string sql(kSummaryHead);
  bool firstID = true;
  for (const auto& [uid, home] : kept) {
    if (!firstID) sql += ",";
    sql += std::to_string(uid);
    firstID = false;
  }
  sql += kSummaryTail;
  for (;;) {
    std::map<int64_t, AssetSummaries::Map> totals;
    uint64_t epoch = 0;
    Error err = db->InQuery(gCtx, [&](const common::Context&, dbx::Tx& tx) {
      totals.clear();
      epoch = assetSummaries.BeginRebuild();
      return dbx::EachRow<int64_t, int, int64_t, int64_t>(
          tx.Query(sql), [&](int64_t uid, int extID, int64_t count, int64_t bytes) -> Error {
            std::string key;
            if (auto text = ext::GetExtString(extID)) {
              key = std::move(*text);
            } else {
              logger::Std().Warnf("unable to find extension %d: %s\n", extID, text.error().Text());
              key = std::to_string(extID);
            }
            types::AssetSummary& s = totals[uid][key];
            s.Count += count;
            s.Size += bytes;
            return Error();
          });
    });
    if (err.IsNone()) {
      assetSummaries.Replace(epoch, std::move(totals));
      return;
    }
    logger::Std().Warnf("calculate user asset summary: %s", err.Text());
    if (gCtx.WaitFor(conf.Waits.MigrateRetry)) return;
  }
}

void Handler::migrateAssetAspectRatio() {
  BatchDriver driver{*db, gCtx, conf.Waits.MigrateRetry};
  // Resident exiftool processes of its own, so that the uploads' processes stay free; a batch's
  // previews are read by kRatioReaders threads at once, one process each.
  exif::Pool pool(exiftool, kRatioReaders);
  const types::PreviewKind kind{false, !conf.UseJpg};
  auto measure = [&](const BatchEntry& entry) -> float {
    const std::string name = types::MkPreviewAssetName(entry.stem, entry.ext, 640, 0, kind);
    const std::string previewFile = name.empty() ? "" : common::PathJoin(entry.previewDir, name);
    float ratio = -1;
    Error failure;
    if (previewFile.empty()) {
      failure = Error::New("no preview for this kind of file");
    } else {
      auto tags = pool.NewTags(gCtx, previewFile, "");
      if (!tags) {
        failure = tags.error();
      } else {
        const auto w = static_cast<float>(tags->GetWidth());
        const auto h = static_cast<float>(tags->GetHeight());
        if (w > 0 && h > 0) ratio = w / h;  // a 0 side measures nothing: -1
      }
    }
    if (failure.Failed()) {
      logger::Std().Warnf("[%s %s] - %s exif analysis got: %s", entry.master,
                          common::PathJoin(entry.previewDir, entry.stem), previewFile,
                          failure.Text());
    }
    return ratio;
  };
  (void)driver.run("aspect_ratio", kRatioBatch, [&](const UserTable&, const Batch& batch) {
    std::vector<std::pair<int64_t, const BatchEntry*>> work;
    for (const auto& [id, entry] : batch) work.emplace_back(id, &entry);
    std::vector<float> out(work.size(), -1);
    std::atomic<size_t> next{0};
    auto reader = [&] {
      for (size_t i = next++; i < work.size() && !gCtx.Done(); i = next++) {
        out[i] = measure(*work[i].second);
      }
    };
    {
      std::vector<std::jthread> readers;
      for (size_t i = 1; i < kRatioReaders && i < work.size(); ++i) readers.emplace_back(reader);
      reader();
    }
    if (gCtx.Done()) return false;
    std::map<int64_t, float> ratios;
    for (size_t i = 0; i < work.size(); ++i) ratios[work[i].first] = out[i];
    return driver.write("aspect_ratio", kWriteRatio, ratios);
  });
  pool.Stop();
}

void Handler::cleanupOrphanAssetIDs() {
  Error err = db->InQuery(gCtx, [](const common::Context&, dbx::Tx& tx) {
    for (std::string_view table : user::kAssetTables) {
      std::string sql(kOrphansHead);
      sql += table;
      sql += kOrphansTail;
      if (Error e = tx.Exec(sql).error(); e.Failed()) return e;
    }
    return Error();
  });
  if (err.Failed()) logger::Std().Warnf("clean orphan metadata got: %s", err.Text());
}

void Handler::migrateScenes() {
  // 1. What the stored scene records of each asset say, read in one step. Only the classes
  // and the probability are kept per asset (not the records), so a large library costs little
  // memory; a later record replaces an earlier one of its kind, as when they are parsed
  // together.
  std::map<int64_t, scene::SceneClasses> left;
  for (;;) {
    Error err = db->InRead(gCtx, [&](const common::Context&, dbx::Tx& tx) {
      left.clear();
      return dbx::EachRow<int64_t, std::string, std::string>(
          tx.Query(kSceneRecords), [&](int64_t id, std::string name, std::string value) -> Error {
            if (value.empty()) return Error();
            const bool labels = name.find("vision.classify.label") != std::string::npos;
            if (!labels && name.find("vision.classify.confi") == std::string::npos) {
              return Error();
            }
            types::Metadata record;
            record.Category = "scene";
            record.Name = std::move(name);
            record.Value = std::move(value);
            const scene::SceneClasses one = scene::parseSceneFromMetadatas({record});
            scene::SceneClasses& sc = left[id];
            if (labels) {
              sc.Classes = one.Classes;
            } else {
              sc.Probability = one.Probability;
            }
            return Error();
          });
    });
    if (err.IsNone()) break;
    logger::Std().Warnf("while listing metadata for migrate asset scene: %s", err.Text());
    if (gCtx.WaitFor(conf.Waits.MigrateRetry)) return;
  }
  // The links of one asset, inside a step.
  auto link = [](const common::Context& ctx, dbx::Tx& tx, int64_t id,
                 const scene::SceneClasses& sc) -> Error {
    if (sc.Classes.empty() || sc.Probability == 0) return Error();
    return scene::processMetadatasScene(tx, id, sc.Classes, sc.Probability);
  };
  // 2.-3. Up to kSceneChunk assets a transaction; after a failure each asset of the chunk alone.
  for (;;) {
    std::vector<int64_t> ids;
    ids.reserve(left.size());
    for (const auto& [id, sc] : left) ids.push_back(id);
    for (size_t at = 0; at < ids.size(); at += kSceneChunk) {
      if (gCtx.Done()) return;
      const size_t end = std::min(ids.size(), at + kSceneChunk);
      Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
        for (size_t i = at; i < end; ++i) {
          if (Error e = link(ctx, tx, ids[i], left[ids[i]]); e.Failed()) return e;
        }
        return Error();
      });
      if (err.IsNone()) {
        for (size_t i = at; i < end; ++i) left.erase(ids[i]);
        continue;
      }
      for (size_t i = at; i < end; ++i) {
        const int64_t id = ids[i];
        Error one = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
          return link(ctx, tx, id, left[id]);
        });
        if (one.Failed()) {
          logger::Std().Warnf("while migrating asset %d scene metadata [%s %s]: %s", id,
                              left[id].Classes, fmt::sprintf("%g", left[id].Probability),
                              one.Text());
        } else {
          left.erase(id);
        }
      }
    }
    if (left.empty()) return;
    logger::Std().Warnf("%d asset scene migration fail, sleep and try again", left.size());
    if (gCtx.WaitFor(conf.Waits.MigrateRetry)) return;
  }
}

void Handler::migrate() {
  fixBadAssetSize();
  migrateAssetSize();
  if (gCtx.Done()) return;
  fixBadAssetAspectRatio();
  migrateAssetAspectRatio();
  if (gCtx.Done()) return;
  tasks_.Go("migrateScenes", [this] {
    cleanupOrphanAssetIDs();
    migrateScenes();
  });
}

}  // namespace dirod::handler
