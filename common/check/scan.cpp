// The walk of the users' master trees: the facts of every master file, the pairing of live-photo
// archives with their stills and the duplicate test of stills.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/check/run.h"
#include "common/check/walk.h"
#include "common/dirs.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/strings.h"

namespace dirod::check {

namespace {

// Master files whose facts are read at once on the hashing threads, then applied in order.
constexpr std::size_t kChunk = 1024;

// A file of a master tree, as the walk met it.
struct masterFile {
  std::string path;
  std::string name;
  int64_t size = 0;
};

// The facts of one master file and the warnings of reading them.
struct readFacts {
  std::optional<common::Result<AssetFileInfo>> facts;  // none: not read (a non-empty still)
  std::vector<std::string> warnings;
};

}  // namespace

// Without a set thread count, half the hardware threads are used, kept within 1 to 4: 2 give 1, 16
// give 4, and an unknown count, reported as 0, gives 1.
Runner::Run::Run(const Runner& r, const common::Context& c)
    : runner(r),
      ctx(c),
      log(*r.logger_),
      threads(r.opts_.hashThreads != 0
                  ? r.opts_.hashThreads
                  : std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4)) {}

Runner::Run::~Run() {
  common::MutexLock lock(poolMu_);
  if (pool_) pool_->Stop();
}

// Runs on the hashing threads, so the pool is made under the lock by whichever call comes first.
// The lock is let go before the tags are read, or the threads would read one at a time.
common::Result<exif::Tags> Runner::Run::readTags(const std::string& path) {
  exif::Pool* pool = nullptr;
  {
    common::MutexLock lock(poolMu_);
    if (!pool_) pool_ = std::make_unique<exif::Pool>(runner.exiftool_, threads);
    pool = pool_.get();
  }
  return pool->NewTags(ctx, path, "", runner.opts_.exifTimeLimit);
}

common::Error Runner::Run::scanAssetsFS(const std::vector<user::User>& users) {
  for (const user::User& u : users) {
    if (common::Error err = scanUser(u); err.Failed()) return err;
  }
  return {};
}

// Findings are added as they are met, but the user's maps and totals are stored only at the very
// end, so a cancelled or failed scan leaves no half-filled entry in them.
common::Error Runner::Run::scanUser(const user::User& u) {
  log.Infof("start scanning user %s", u.Name);
  const auto [masterDir, previewDir] = common::GetUserPhotoDir(u.HomeDir);
  log.Infof("start scanning directory %s", masterDir);

  // 2.-3. The master and preview folders.
  auto master = common::IsFileExist(masterDir);
  // Two cases end here without failing the run: the check itself failed, or the folder is absent.
  // The user gets zero totals and no file map, and the next user is scanned.
  if (!master || !*master) {
    add(master ? MasterDirMiss : GeneralError, Finding(u.ID));
    totals[u.ID] = {0, 0, 0};
    return {};
  }
  auto preview = common::IsFileExist(previewDir);
  if (!preview) {
    add(GeneralError, Finding(u.ID));
  } else if (!*preview) {
    add(PreviewDirMiss, Finding(u.ID));
  }

  // 4. The walk: hidden folders are skipped whole, hidden files ignored, an entry that vanished
  // after its folder was listed passed over, a folder that cannot be listed ends the walk.
  std::vector<masterFile> found;
  // The callback only collects. A failure is held in walkErr until the files found before it have
  // been processed.
  common::Error walkErr =
      Walk(masterDir, [&](const std::string& path, const FileInfo* info, const common::Error& err) {
        if (ctx.Done()) return ctx.Err();
        if (info == nullptr) return common::Error();
        // The hidden test comes before err, so a hidden folder that cannot be listed is skipped
        // and does not end the walk.
        if (info->IsDir()) return IsHiddenFile(info->name) ? SkipDir : err;
        if (!IsHiddenFile(info->name)) found.push_back({path, info->name, info->Size()});
        return common::Error();
      });

  std::map<std::string, std::pair<std::string, bool>> stills;  // key -> (path, matched)
  std::map<std::string, std::pair<std::string, bool>> zips;
  FileMap fileMap;
  DupMap dupMap;
  int64_t fileCount = 0;
  int64_t stillCount = 0;
  const TagReader tagReader = [this](const std::string& path) { return readTags(path); };

  // Works in slices to bound the facts held at once: 2500 files make slices of 1024, 1024 and 452.
  for (std::size_t begin = 0; begin < found.size(); begin += kChunk) {
    const std::size_t n = std::min(kChunk, found.size() - begin);
    std::vector<readFacts> facts(n);
    // Each call writes only its own facts[i], so the slots need no lock. Shared maps and findings
    // are left to the loop below.
    parallelFor(n, threads, [&](std::size_t i) {
      const masterFile& f = found[begin + i];
      if (ctx.Done()) return;
      const bool still = ext::IsLivePhotoImage(f.name);
      if (f.size != 0 && still) return;
      facts[i].facts = extractAssetMeta(f.path, f.size != 0, tagReader, &facts[i].warnings);
    });
    for (std::size_t i = 0; i < n; ++i) {
      // Must come before facts[i] is used: a worker that saw the cancellation left its slot empty,
      // and the dereferences below rely on a filled one.
      if (ctx.Done()) return ctx.Err();
      const masterFile& f = found[begin + i];
      const bool still = ext::IsLivePhotoImage(f.name);
      for (const std::string& w : facts[i].warnings) log.Warnf("%s", w);
      ++fileCount;
      if (still) ++stillCount;
      if (f.size == 0) {
        if (still) {
          add(LivePhotoImageZeroSize, Finding(u.ID, ext::TrimLivePhotoImage(f.name), f.path));
        } else {
          add(AssetZeroSize, Finding(u.ID, std::string(ext::TrimExt(f.name)), f.path));
        }
        const auto& r = *facts[i].facts;
        if (r) {
          // Remembers the empty file by id and extension, such as "42.jpg" for ID 42 and extension
          // "jpg".
          reported.insert(std::to_string(r->ID) + "." + r->extension);
        } else {
          add(GeneralError, Finding(u.ID, {}, f.path, {}, r.error().Text()));
        }
        // An empty file enters neither the pairing nor the hash maps. The still of an empty
        // archive is therefore also reported as having no zip.
        continue;
      }
      if (still) {
        // Keyed by name without folder, so of two stills with the same key the one later in the
        // walk replaces the earlier.
        stills[ext::TrimLivePhotoImage(f.name)] = {f.path, false};
        continue;
      }
      auto& r = *facts[i].facts;
      if (!r) {
        add(GeneralError, Finding(u.ID, {}, f.path, {}, r.error().Text()));
        continue;
      }
      AssetFileInfo& info = *r;
      if (f.name.size() >= 4 && f.name.compare(f.name.size() - 4, 4, ".zip") == 0) {
        // An archive is noted for the pairing and also goes on to the duplicate test below. This
        // has to happen before info is moved away.
        zips[info.nameNoExt] = {f.path, false};
      }
      // Files are applied in walk order, not in the order the threads finish, so the first file
      // with a hash is kept and later ones are reported against it. With equal content in a/1.jpg
      // and b/2.jpg, b/2.jpg is the duplicate.
      if (const AssetFileInfo* kept = fileMap.Find(info.Hash)) {
        dupMap.Put(info.Hash, Finding(u.ID, std::string(ext::TrimExt(f.name)), f.path, info.Hash,
                                      {}, kept->nameNoExt, kept->Path, kept->Hash));
      } else {
        // The key is copied first, because moving info can take its Hash along.
        std::string hash = info.Hash;
        fileMap.Put(hash, std::move(info));
      }
    }
  }
  if (walkErr.Failed()) return walkErr;

  // 5.-7.
  log.Infof("start comparing live photos");
  compareLivephotos(u.ID, zips, stills);
  log.Infof("start collecting live photo SHA");
  compareLivephotoImageHASH(u.ID, stills);
  // The hash comparison returns nothing when cancelled, so the check here keeps its partial
  // outcome from being stored as a finished scan.
  if (ctx.Done()) return ctx.Err();
  files[u.ID] = std::move(fileMap);
  dups[u.ID] = std::move(dupMap);
  totals[u.ID] = {fileCount, stillCount, 0};
  return {};
}

// Matches archives and stills by key in both directions. The archive loop has to run first: it
// sets the flags by which the last loop passes over matched stills.
void Runner::Run::compareLivephotos(int64_t userID,
                                    std::map<std::string, std::pair<std::string, bool>>& zips,
                                    std::map<std::string, std::pair<std::string, bool>>& stills) {
  auto invalidKey = [&](const std::string& key, const std::string& path) {
    log.Warnf("invalid asset filename: %s", path);
    add(GeneralError, Finding(userID, key, path, {}, "invalid asset filename"));
  };
  for (auto& [key, zip] : zips) {
    if (auto it = stills.find(key); it != stills.end()) {
      it->second.second = true;
      continue;
    }
    log.Warnf("%s[%s] no live photo image file", key, zip.first);
    add(LivePhotoImageNotExist, Finding(userID, key, zip.first));
  }
  for (auto& [key, still] : stills) {
    if (auto it = zips.find(key); it != zips.end()) {
      it->second.second = true;
      continue;
    }
    log.Warnf("%s[%s] no live photo zip file", key, still.first);
    add(LivePhotoZIPNotExist, Finding(userID, key, still.first));
    const auto parts = common::Split(key, '_');
    if (parts.size() == 1) {
      invalidKey(key, still.first);
    } else {
      // Takes the second part of the key: "7_42_x" records "42.zip".
      reported.insert(std::string(parts[1]) + ".zip");
    }
  }
  // A second look at the stills left unmatched.
  for (const auto& [key, still] : stills) {
    if (still.second) continue;
    if (key.find('_') == std::string::npos) invalidKey(key, still.first);
  }
}

// Hashes the stills in parallel, then compares them one by one in key order, so the outcome does
// not depend on thread timing. A still that cannot be read gets a finding and the rest go on.
void Runner::Run::compareLivephotoImageHASH(
    int64_t userID, const std::map<std::string, std::pair<std::string, bool>>& stills) {
  // Points into stills, which stays unchanged during the call, so no strings are copied.
  std::vector<std::pair<const std::string*, const std::string*>> list;  // key, path
  list.reserve(stills.size());
  for (const auto& [key, still] : stills) list.emplace_back(&key, &still.first);
  std::vector<std::optional<common::Result<std::string>>> sums(list.size());
  parallelFor(list.size(), threads, [&](std::size_t i) {
    if (!ctx.Done()) sums[i] = common::GetFileSHA(*list[i].second);
  });
  std::unordered_map<std::string, const std::string*> seen;  // SHA-1 -> path
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!sums[i]) return;  // cancelled
    const std::string& key = *list[i].first;
    const std::string& path = *list[i].second;
    const auto& sum = *sums[i];
    if (!sum) {
      add(GeneralError, Finding(userID, key, path, {}, sum.error().Text()));
      continue;
    }
    // The first path with a sum stays in the map: of three equal stills A, B and C, both B and C
    // are reported against A.
    auto [it, fresh] = seen.try_emplace(*sum, &path);
    if (fresh) continue;
    log.Warnf("collision Hash between <%s, %s>", path, *it->second);
    add(LivePhotoImageDuplicate,
        Finding(userID, key, path, *sum, {}, ext::TrimLivePhotoImage(BaseName(*it->second)),
                *it->second, *sum));
  }
}

}  // namespace dirod::check
