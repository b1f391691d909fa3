// The tables of one run of the check Runner and its steps (private to the package).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/check/check.h"
#include "common/context.h"
#include "common/exif/pool.h"
#include "common/mutex.h"

namespace dirod::check {

// Records keyed by content hash, kept in the order they were first entered (walk order).
template <class T>
class OrderedByHash {
 public:
  // The record of `hash`, or null.
  T* Find(const std::string& hash) {
    auto it = index_.find(hash);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  bool Contains(const std::string& hash) const { return index_.count(hash) != 0; }
  // Enters `v` under `hash`, replacing a record of the same hash in its place.
  void Put(const std::string& hash, T v) {
    auto [it, fresh] = index_.try_emplace(hash, records_.size());
    if (fresh) {
      records_.push_back(std::move(v));
    } else {
      records_[it->second] = std::move(v);
    }
  }
  std::vector<T>& Records() { return records_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<T> records_;
};

// A finding with the fields in declaration order; those left out stay empty.
inline InconsistentAsset Finding(int64_t userID, std::string name1 = {}, std::string path1 = {},
                                 std::string hash1 = {}, std::string error1 = {},
                                 std::string name2 = {}, std::string path2 = {},
                                 std::string hash2 = {}) {
  InconsistentAsset f;
  f.UserID = userID;
  f.Asset1Name = std::move(name1);
  f.Asset1Path = std::move(path1);
  f.Asset1Hash = std::move(hash1);
  f.Asset1Error = std::move(error1);
  f.Asset2Name = std::move(name2);
  f.Asset2Path = std::move(path2);
  f.Asset2Hash = std::move(hash2);
  return f;
}

using FileMap = OrderedByHash<AssetFileInfo>;
// One preview day folder as the database pass lists it (compare_db.cpp).
struct PreviewListing;
using DupMap = OrderedByHash<InconsistentAsset>;

// Runs f(i) for every i in [0, n) on up to `threads` threads (inline with one); returns when all
// have run.
template <class F>
void parallelFor(std::size_t n, std::size_t threads, const F& f) {
  if (threads <= 1 || n < 2) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
  };
  std::vector<std::jthread> pool;
  const std::size_t extra = std::min(threads, n) - 1;
  pool.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) pool.emplace_back(work);
  work();
}

struct Runner::Run {
  Run(const Runner& r, const common::Context& c);
  ~Run();

  // ---- the steps (scan.cpp, compare_db.cpp, compare_fs.cpp)
  common::Error scanAssetsFS(const std::vector<user::User>& users);
  void compareDBWithFS(const std::vector<user::User>& users, const IndexCopy& index);
  void compareFSWithDB(const std::vector<user::User>& users, const IndexCopy& index);

  void add(int kind, InconsistentAsset f) { byKind[kind].push_back(std::move(f)); }
  // exiftool on `path` through the run's own resident pool (started on first use).
  common::Result<exif::Tags> readTags(const std::string& path);

  const Runner& runner;
  const common::Context& ctx;
  logger::Logger& log;
  const std::size_t threads;

  // ---- the tables of the run
  std::array<std::vector<InconsistentAsset>, kKinds> byKind;
  std::map<int64_t, FileMap> files;
  std::map<int64_t, DupMap> dups;
  std::unordered_set<std::string> reported;
  std::map<int64_t, std::array<int64_t, 3>> totals;

 private:
  common::Error scanUser(const user::User& u);
  void compareAsset(const user::User& u, const types::Asset& a, FileMap& fileMap, int year,
                    int month, int day, PreviewListing& listing);
  void compareLivephotos(int64_t userID, std::map<std::string, std::pair<std::string, bool>>& zips,
                         std::map<std::string, std::pair<std::string, bool>>& stills);
  void compareLivephotoImageHASH(int64_t userID,
                                 const std::map<std::string, std::pair<std::string, bool>>& stills);

  common::Mutex poolMu_;
  std::unique_ptr<exif::Pool> pool_ GUARDED_BY(poolMu_);
};

}  // namespace dirod::check
