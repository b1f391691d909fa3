// The report text of the last run.
#include <string>
#include <string_view>
#include <utility>

#include "common/check/check.h"
#include "common/check/walk.h"
#include "common/timefmt.h"

namespace dirod::check {

namespace {

// Go's filepath.Split: the folder up to and including the last "/", and the rest.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  // The folder keeps its slash: "/a/b.jpg" gives "/a/" and "b.jpg". Without a slash the folder is
  // empty.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// These kinds say all there is to say in one line, however many findings they have; MasterDirMiss,
// for one, is added again for each asset of the day. An empty result means the findings are
// printed one by one.
std::string_view fixedLine(int kind) {
  switch (kind) {
    case UserMissInFS:
      return "!!! no such a user in file system\n";
    case UserMissInDB:
      return "!!! no such a user in database\n";
    case MasterDirMiss:
      return "!!! no master directory in file system\n";
    case PreviewDirMiss:
      return "!!! no preview directory in file system\n";
    default:
      return {};
  }
}

}  // namespace

// Write errors are dropped throughout, so a failing writer does not stop the report. Plain output
// leaves out the times, the totals, the arrows and the indentation.
void Report(const Results& r, const TextWriter& w, bool plain) {
  // An id without a known name prints as an empty name instead of failing the report.
  auto nameOf = [&r](int64_t id) -> std::string {
    auto it = r.usernames.find(id);
    return it == r.usernames.end() ? std::string() : it->second;
  };
  if (!plain) {
    (void)w(fmt::format("Scan start at {}\n", common::TimeString(r.Begin.Local())));
    (void)w(fmt::format("Total scan time: {}\n", common::DurationString(r.ScanDuration)));
    (void)w(fmt::format("Total check time: {}\n", common::DurationString(r.CheckDuration)));
    for (const auto& [id, t] : r.TotalScan) {
      (void)w(
          fmt::format("{} has total {} assets ({} live photo images) in file system, {} in DB\n",
                      nameOf(id), t[0], t[1], t[2]));
    }
  }
  for (const auto& [id, lists] : r.BadAssets) {
    (void)w(fmt::format("--------------- {} ---------------\n", nameOf(id)));
    // Kinds without findings get a line as well, so a user's section shows which checks passed.
    // lists is indexed by kind and needs kKinds entries.
    for (int k = 0; k < kKinds; ++k) {
      if (!plain) (void)w("----> ");
      const auto& list = lists[k];
      if (list.empty()) {
        (void)w(fmt::format("{} is good\n", KindTitle(k)));
        continue;
      }
      if (std::string_view fixed = fixedLine(k); !fixed.empty()) {
        (void)w(fixed);
        continue;
      }
      (void)w(fmt::format("{} has {} exception:\n", KindTitle(k), list.size()));
      // An error in one finding, such as a folder that cannot be walked, is dropped so that the
      // next ones are still printed.
      for (const InconsistentAsset& f : list) (void)DebugAsset(w, k, f, !plain);
    }
  }
}

// Writes one line for the finding, then lists the files on disk whose names start with the given
// prefix, as evidence. The first error ends it and is returned. Kinds without a case, among them
// those of fixedLine, write nothing and succeed.
common::Error DebugAsset(const TextWriter& w, int kind, const InconsistentAsset& f, bool indent) {
  const auto [dir1, file1] = splitPath(f.Asset1Path);
  const auto [dir2, file2] = splitPath(f.Asset2Path);
  std::string line;
  // The listings: (prefix, folder), made in order until one fails.
  std::vector<std::pair<std::string, std::string>> listings;
  switch (kind) {
    case GeneralError:
      line = f.Asset1Error + "\n";
      break;
    case LivePhotoZIPNotExist:
      line = file1 + " : live photo image file is exist, but zip file is not exist\n";
      listings = {{f.Asset1Name, dir1}};
      break;
    case LivePhotoImageNotExist:
      line = file1 + " : live photo zip file is exist, but image file is not exist\n";
      listings = {{f.Asset1Name, dir1}};
      break;
    case LivePhotoImageDuplicate:
      line =
          fmt::format("{} = {}: live photo image has same hash {}\n", file1, file2, f.Asset1Hash);
      listings = {{f.Asset1Name, dir1}, {f.Asset2Name, dir2}};
      break;
    case LivePhotoImageZeroSize:
      line = file1 + " : live photo image file size is 0\n";
      listings = {{f.Asset1Name, dir1}};
      break;
    case AssetZeroSize:
      line = file1 + " : asset file size is 0\n";
      listings = {{f.Asset1Name, dir1}};
      break;
    case AssetMissInFS:
      line = file1 + " : asset in DB not found in file system or wrong SHA\n";
      // The listing shows whether a file of the expected name exists after all; if it does, its
      // content has a different hash.
      listings = {{file1, dir1}};
      break;
    case AssetMissInDB:
      line = file1 + " : asset in file system not found in DB\n";
      listings = {{f.Asset1Name, dir1}};
      break;
    case AssetDateDiff:
      // Asset1Error holds the expected date here, not an error text. Only the folder of the file
      // that was found is listed.
      line = fmt::format("{}({}) != {}({}): expected creation date: {}\n", file1, f.Asset1Hash,
                         file2, f.Asset2Hash, f.Asset1Error);
      listings = {{f.Asset2Name, dir2}};
      break;
    case AssetExtDiff:
      line = fmt::format("{} != {}: expected extension: {}\n", file1, file2, f.Asset1Error);
      listings = {{f.Asset2Name, dir2}};
      break;
    case AssetPathDiff:
      line = fmt::format("{} != {}: filepath in DB is different from file system\n", file1, file2);
      listings = {{f.Asset1Name, dir1}, {f.Asset2Name, dir2}};
      break;
    case AssetHashDuplicate:
      // Good and wrong follow from the order of the record alone, which compareFSWithDB settles by
      // its swap.
      line = fmt::format("{}(good) == {}(wrong): hash duplicate: {}\n", file1, file2, f.Asset1Hash);
      listings = {{f.Asset1Name, dir1}, {f.Asset2Name, dir2}};
      break;
    case PreviewMiss:
      line = file1 + " : miss preview file\n";
      // Asset2Path is itself the preview day folder here, so it is used whole; dir2 would be the
      // folder above it.
      listings = {{f.Asset1Name, f.Asset2Path}};
      break;
    default:
      return {};
  }
  if (common::Error err = w(line); err.Failed()) return err;
  for (const auto& [prefix, folder] : listings) {
    if (common::Error err = outputAsset(w, prefix, folder, indent); err.Failed()) return err;
  }
  return {};
}

common::Error outputAsset(const TextWriter& w, std::string_view prefix, const std::string& folder,
                          bool indent) {
  if (common::Error err = w((indent ? "\t" : "") + folder + "\n"); err.Failed()) return err;
  bool found = false;
  common::Error err =
      Walk(folder,
           [&](const std::string&, const FileInfo* info, const common::Error& e) -> common::Error {
             // The null test has to come first, as a failed entry may have no info. Failures at
             // hidden entries are skipped instead of ending the listing. The code after this block
             // reads info untested, so a null info must come with a failed e.
             if (e.Failed()) {
               // A vanished entry has no name to look at: it ends the listing.
               if (info != nullptr && IsHiddenFile(info->name)) return SkipDir;
               return e;
             }
             // A plain prefix test: "20240307_15" lists "20240307_15.zip" and its "_image" still,
             // but also "20240307_150.jpg". An empty prefix lists everything the walk reports.
             if (info->name.compare(0, prefix.size(), prefix) != 0) return {};
             found = true;
             const common::Time mtime =
                 common::Time::FromUnix(info->st.st_mtim.tv_sec, info->st.st_mtim.tv_nsec).Local();
             // Returning the writer's result lets a failed write end the walk and come back as
             // err.
             return w(fmt::format("{}{} {} {:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z\n",
                                  indent ? "\t\t" : "", info->name, info->Size(), mtime.Year(),
                                  mtime.Month(), mtime.Day(), mtime.Hour(), mtime.Minute(),
                                  mtime.Second()));
           });
  // A walk that broke off proves nothing about absence, so its error is returned before the
  // not-found line can be written. Finding no match is not an error.
  if (err.Failed()) return err;
  if (!found) (void)w("!!! NOT FOUND\n");
  return {};
}

}  // namespace dirod::check
