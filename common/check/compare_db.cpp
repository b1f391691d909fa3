// The database pass: every asset of the index copy against the files the walk found and the
// previews on disk. Empty preview files are deleted here, the only change a run makes on disk.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/check/run.h"
#include "common/check/walk.h"
#include "common/dirs.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/logger/logger.h"

namespace dirod::check {

// One preview day folder, listed once per run by the walk's rules (hidden sub-folders skipped,
// entries that vanished passed over) and shared by every asset of that day. The files are kept
// sorted by name, so the previews of one asset (its base name followed by "." or "_", as
// asset::IsAssetPreviewFile says) are found by two searches, also in a day of many thousands.
struct PreviewListing {
  struct entry {
    std::string name;
    std::string path;
    int64_t size = 0;
    bool removed = false;  // an empty file this run has deleted
  };
  bool made = false;
  std::vector<entry> entries;
  common::Error err;  // the error that ended the walk; entries holds what it met before

  void make(const std::string& folder) {
    made = true;
    err = Walk(folder,
               [this](const std::string& path, const FileInfo* info,
                      const common::Error& e) -> common::Error {
                 if (info == nullptr) return {};
                 if (info->IsDir()) return IsHiddenFile(info->name) ? SkipDir : e;
                 if (!IsHiddenFile(info->name)) entries.push_back({info->name, path, info->Size()});
                 return {};
               });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const entry& a, const entry& b) { return a.name < b.name; });
  }

  // Calls f for every file of the asset with base name `base`.
  template <class F>
  void forEachPreviewOf(const std::string& base, const F& f) {
    for (char sep : {'.', '_'}) {
      const std::string key = base + sep;
      auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                 [](const entry& e, const std::string& k) { return e.name < k; });
      for (; it != entries.end() && it->name.compare(0, key.size(), key) == 0; ++it) f(*it);
    }
  }
};

void Runner::Run::compareDBWithFS(const std::vector<user::User>& users, const IndexCopy& index) {
  for (const auto& [uid, years] : index) {
    auto fm = files.find(uid);
    if (fm == files.end()) {
      add(UserMissInFS, Finding(uid));
      continue;
    }
    const user::User* u = nullptr;
    for (const user::User& x : users) {
      if (x.ID == uid) {
        u = &x;
        break;
      }
    }
    if (u == nullptr) continue;  // every walked user is a given one
    int64_t count = 0;
    for (const auto& [year, months] : years) {
      for (std::size_t m = 0; m < months.size(); ++m) {
        for (std::size_t d = 0; d < months[m].size(); ++d) {
          if (ctx.Done()) return;
          const int month = static_cast<int>(m) + 1;
          const int day = static_cast<int>(d) + 1;
          PreviewListing listing;
          for (const types::Asset& a : months[m][d]) {
            ++count;
            // Left in place by an import: outside the master tree by design.
            if ((a.Status & 1) != 0) continue;
            compareAsset(*u, a, fm->second, year, month, day, listing);
          }
        }
      }
    }
    totals[uid][2] = count;
  }
}

void Runner::Run::compareAsset(const user::User& u, const types::Asset& a, FileMap& fileMap,
                               int year, int month, int day, PreviewListing& listing) {
  // 1. Names.
  auto [masterDay, previewDay, unused] =
      common::GetUserPhotoMasterPreviewDirCreate(u.HomeDir, year, month, day, 0);
  const std::string fileName = fmt::sprintf("%d%02d%02d_%s", year, month, day, a.Name);
  const std::string expected = common::PathJoin(masterDay, fileName);
  const std::string prefix = std::string(ext::TrimExt(fileName));
  // 2. The master day folder.
  auto master = common::IsFileExist(masterDay);
  if (!master) add(GeneralError, Finding(u.ID));
  if (!master || !*master) {
    add(MasterDirMiss, Finding(u.ID));
    return;
  }
  // 3.-4. A file with the asset's content.
  if (!fileMap.Contains(a.Hash)) {
    if (reported.count(a.Name) != 0) return;
    add(AssetMissInFS, Finding(u.ID, fileName, expected, a.Hash));
    return;
  }
  // 5. The preview day folder.
  auto preview = common::IsFileExist(previewDay);
  if (!preview) {
    add(GeneralError, Finding(u.ID));
    return;
  }
  if (!*preview) {
    add(PreviewDirMiss, Finding(u.ID, {}, masterDay, {}, {}, {}, previewDay));
    return;
  }
  // 6. The asset's previews: its base name followed by "_" or ".".
  if (!listing.made) listing.make(previewDay);
  bool foundNonEmpty = false;
  bool metEmpty = false;
  listing.forEachPreviewOf(prefix, [&](PreviewListing::entry& e) {
    if (e.removed) {
      metEmpty = true;
    } else if (e.size > 0) {
      foundNonEmpty = true;
    } else {
      if (::unlink(e.path.c_str()) != 0) {
        logger::Std().Warnf("remove preview file %s: %s", e.path,
                            common::SysError("remove", e.path, errno).Text());
      }
      e.removed = true;
      metEmpty = true;
    }
  });
  // 7.
  if (listing.err.Failed()) {
    add(GeneralError, Finding(u.ID, {}, expected, {}, listing.err.Text()));
  }
  // 8.-9.
  if (foundNonEmpty && !metEmpty) return;
  std::string name = fileName;
  std::string path = expected;
  if (fileName.size() > 4 && fileName.compare(fileName.size() - 4, 4, ".zip") == 0) {
    const std::string base = expected.substr(0, expected.size() - 4);
    const std::string nameBase = fileName.substr(0, fileName.size() - 4);
    for (const char* still : {"_image.jpg", "_image.heic"}) {
      auto there = common::IsFileExist(base + still);
      if (there && *there) {
        path = base + still;
        name = nameBase + still;
        break;
      }
    }
  }
  add(PreviewMiss, Finding(u.ID, std::move(name), std::move(path), {}, {}, {}, previewDay));
}

}  // namespace dirod::check
