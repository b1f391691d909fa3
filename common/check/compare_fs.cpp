// The file-system pass: every file the walk found against the index asset of the same content.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/check/run.h"
#include "common/check/walk.h"
#include "common/dirs.h"
#include "common/ext/ext.h"
#include "common/strings.h"

namespace dirod::check {

namespace {

// The facts an index asset's master file should have (mkAssetFileInfo).
common::Result<AssetFileInfo> mkAssetFileInfo(const types::Asset& a, int year, int month, int day,
                                              const std::string& home) {
  // Names are cut at every dot and only parts 0 and 1 are used, the same cut extractAssetMeta
  // makes on a file name, so both sides can be compared field by field. An asset "15.jpg" of 7
  // March 2024 gives nameNoExt "20240307_15" and extension "jpg".
  const auto parts = common::Split(a.Name, '.');
  if (parts.size() < 2) return common::Errorf("no file extension, wrong asset: %s", a.Name);
  auto [masterDay, previewDay, unused] =
      common::GetUserPhotoMasterPreviewDirCreate(home, year, month, day, 0);
  AssetFileInfo info;
  info.Path = common::PathJoin(masterDay, fmt::sprintf("%d%02d%02d_%s", year, month, day, a.Name));
  info.nameNoExt = fmt::sprintf("%d%02d%02d_%s", year, month, day, parts[0]);
  info.extension = std::string(parts[1]);
  info.Year = year;
  info.Month = month;
  info.Day = day;
  auto eid = ext::GetExtID(info.extension);
  if (!eid) return common::Errorf("invalid file extension, wrong asset: %s", a.Name);
  info.eid = *eid;
  info.Hash = a.Hash;
  return info;
}

// Gives the "15" of "20240307_15", or an empty view when there is no "_". The view points into the
// argument, which has to outlive it.
std::string_view secondPart(std::string_view nameNoExt) {
  const auto parts = common::Split(nameNoExt, '_');
  return parts.size() > 1 ? parts[1] : std::string_view();
}

}  // namespace

// Turns the index into a hash table per user first, then looks up each duplicate and each walked
// file in it by content hash. Assets that have no file give no finding here; compareDBWithFS looks
// in that direction.
void Runner::Run::compareFSWithDB(const std::vector<user::User>& users, const IndexCopy& index) {
  // The database map (memdbToHashmap): user id -> hash -> the expected facts.
  std::map<int64_t, std::unordered_map<std::string, AssetFileInfo>> dbMap;
  for (const auto& [uid, years] : index) {
    const user::User* u = nullptr;
    for (const user::User& x : users) {
      if (x.ID == uid) {
        u = &x;
        break;
      }
    }
    if (u == nullptr) {
      add(UserMissInDB, Finding(uid));
      continue;
    }
    auto& entry = dbMap[uid];
    for (const auto& [year, months] : years) {
      for (std::size_t m = 0; m < months.size(); ++m) {
        for (std::size_t d = 0; d < months[m].size(); ++d) {
          for (const types::Asset& a : months[m][d]) {
            auto info = mkAssetFileInfo(a, year, static_cast<int>(m) + 1, static_cast<int>(d) + 1,
                                        u->HomeDir);
            // A rejected asset stays out of the table, so a file with its content is later
            // reported as AssetMissInDB too, unless another asset has the same hash.
            if (!info) {
              add(GeneralError, Finding(u->ID, a.Name, {}, a.Hash, info.error().Text()));
              continue;
            }
            // When two assets of a user share a hash, the one visited last replaces the earlier
            // one.
            entry[a.Hash] = std::move(*info);
          }
        }
      }
    }
  }

  for (auto& [uid, fileMap] : files) {
    if (ctx.Done()) return;
    // The lookup creates an empty table for a user without index entries, and each of that user's
    // files then becomes AssetMissInDB.
    auto& db = dbMap[uid];
    // The duplicates (compareDupAssetDBWithFS).
    for (InconsistentAsset r : dups[uid].Records()) {
      // r is a copy, so the changes below leave the dups table as the scan filled it.
      auto d = db.find(r.Asset1Hash);
      if (d == db.end()) {
        r.Asset1Error = "The duplicate asset is not in DB: " + r.String();
        add(GeneralError, std::move(r));
        continue;
      }
      // DebugAsset prints the first file as good and the second as wrong, so the path the index
      // expects has to come first. If neither path is the expected one, the scan order stays.
      if (d->second.Path == r.Asset2Path) {
        std::swap(r.Asset1Name, r.Asset2Name);
        std::swap(r.Asset1Path, r.Asset2Path);
      }
      add(AssetHashDuplicate, std::move(r));
    }
    // The files.
    for (const AssetFileInfo& f : fileMap.Records()) {
      auto it = db.find(f.Hash);
      if (it == db.end()) {
        add(AssetMissInDB, Finding(uid, f.nameNoExt, f.Path, f.Hash));
        continue;
      }
      const AssetFileInfo& d = it->second;
      // The same content under a different second name part is passed over without a finding, even
      // when the dates differ too.
      if (secondPart(d.nameNoExt) != secondPart(f.nameNoExt)) continue;
      if (f.Year == d.Year && f.Month == d.Month && f.Day == d.Day) {
        // A file gets at most one finding: a different extension hides a different path, and a
        // different date rules out both. The index side goes first and Asset1Error carries the
        // expected value, which DebugAsset prints.
        if (f.extension != d.extension || f.eid != d.eid) {
          add(AssetExtDiff, Finding(uid, std::string(BaseName(d.Path)), d.Path, {}, d.extension,
                                    std::string(BaseName(f.Path)), f.Path));
        } else if (f.nameNoExt != d.nameNoExt || f.Path != d.Path) {
          add(AssetPathDiff, Finding(uid, d.nameNoExt, d.Path, {}, {}, f.nameNoExt, f.Path));
        }
        continue;
      }
      add(AssetDateDiff,
          Finding(uid, d.nameNoExt, d.Path, d.Hash,
                  fmt::sprintf("%d%02d%02d", d.Year, d.Month, d.Day), f.nameNoExt, f.Path, f.Hash));
    }
  }
}

}  // namespace dirod::check
