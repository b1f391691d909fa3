/*
 * Keeps a library's assets in memory, filed by user, year, month and day, so that look-ups need no
 * database. Two further maps lead from asset id and from hash to the day slot; a look-up first
 * finds the day there and then searches that day's list, which is sorted by hash. Beside each list
 * stands one string with the day's hash texts joined in the same order, and Insert and Remove
 * change all of these together. The public operations demand a Guard as proof that the index lock
 * is held, and the lock is taken before a database step, never inside one. Build and Rebuild clear
 * the index and fill it from the asset table through the same Insert.
 */
#include "common/asset/memdb.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <utility>

#include "common/asset/paths.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"

namespace dirod::asset {

namespace {

// Needs no ORDER BY because Insert puts each record into its sorted place. The column order has to
// match the Scan in Rebuild.
constexpr std::string_view kBuildSQL =
    "SELECT user_id, year, month, day, hash, id, ext_id, create_time, aspect_ratio, status "
    "FROM asset";

// Go's %v of an Asset: its field values in braces, separated by blanks.
std::string assetV(const types::Asset& a) {
  // Doubled braces print as single literal ones, and the closing [] is fixed text, not taken from
  // the asset.
  return fmt::format("{{{} {} {} {} {} {} {} []}}", a.Name, a.Hash, a.Device, a.Status, a.Longitude,
                     a.Latitude, a.Date.String());
}

// ratio * 1000 in 32-bit float, truncated toward zero; what has no integer value counts as 0.
int scaledRatio(float ratio) {
  // 1.5 gives 1500, and 1.7777778 gives 1777 because the fraction is cut off.
  const float v = ratio * 1000.0f;
  // Converting a float outside the range of int is undefined behaviour, so infinities, NaN and too
  // large values are sorted out first. The literal 2147483647.0f rounds to 2 to the power of 31,
  // which makes that the first positive value refused.
  if (!std::isfinite(v) || v >= 2147483647.0f || v <= -2147483648.0f) return 0;
  return static_cast<int>(v);
}

// Compares a record with a bare text, so lower_bound can search a day by hash without building a
// memAsset.
bool lessByHash(const memAsset& a, std::string_view h) { return a.Hash.view() < h; }

// Where the hash text of list[pos] begins in the day's concatenated hash texts.
std::size_t hashOffset(const SortedAssets& list, std::size_t pos) {
  // Adds up real lengths and does not assume 40 each: with two 40-byte hashes in front, position 2
  // begins at 80. A position equal to the list size gives the end of the joined text.
  std::size_t off = 0;
  for (std::size_t i = 0; i < pos; ++i) off += list[i].Hash.size();
  return off;
}

}  // namespace

// ---- HashText -----------------------------------------------------------------------------------

void HashText::assign(std::string_view s) {
  // `s` may be this object's own heap text: copy it out before releasing anything.
  if (s.size() <= kInline) {
    char tmp[kInline];
    // The emptiness tests are needed because an empty view may hold a null pointer, which memcpy
    // does not accept even for length 0.
    if (!s.empty()) std::memcpy(tmp, s.data(), s.size());
    release();
    if (!s.empty()) std::memcpy(inline_, tmp, s.size());
    // The tag doubles as the length of an inline text, while kHeap marks a text kept on the heap
    // with its own size.
    tag_ = static_cast<std::uint8_t>(s.size());
  } else {
    // Allocating before releasing also means that a throwing new leaves the old text untouched.
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    release();
    heap_ = Heap{p, s.size()};
    tag_ = kHeap;
  }
}

std::ostream& operator<<(std::ostream& os, const HashText& h) { return os << h.view(); }

// ---- memAsset -----------------------------------------------------------------------------------

types::Asset memAsset::ToAsset() const {
  // Copies only what the index knows; aspect ratio and location are not carried over, and the
  // other fields keep their defaults.
  types::Asset a;
  a.Name = Name;
  a.Hash = Hash.str();
  a.Status = Status;
  a.Date = CreateTime;
  return a;
}

types::AssetHash memAsset::ToAssetHash() const {
  types::AssetHash h;
  h.ID = Name;
  h.Hash = Hash.str();
  // Undoes scaledRatio up to the cut-off digits: a stored 1777 comes back as 1.777.
  h.AspectRatio = static_cast<float>(AspectRatio) / 1000.0f;
  const std::string_view name = Name;
  const auto dot = name.find('.');
  // A name without a dot has no kind to go by, so it counts as an image and is its own URL.
  if (dot == std::string_view::npos) {
    h.Type = "image";
    h.URL = Name;
    return h;
  }
  const std::string_view id = name.substr(0, dot);
  // Here the last extension decides, whereas the id ends at the first dot. A zip is presented as
  // its video: "12.zip" becomes "12_video.mp4".
  if (name.substr(name.rfind('.')) == ".zip") {
    h.Type = "video";
    h.URL = std::string(id) + "_video.mp4";
    return h;
  }
  std::string_view ext = name.substr(dot + 1);
  // Takes the text between the first and second dot, so "12.mov.x" is judged as "mov". The
  // comparison below is case-sensitive.
  ext = ext.substr(0, ext.find('.'));
  static constexpr std::array<std::string_view, 8> kVideo = {"3gp", "avi", "mkv",  "mov",
                                                             "mp4", "mpg", "mpeg", "webm"};
  // Names lead to the converted form and not to the stored file: "12.mov" gives "12.mp4", "12.png"
  // gives "12.webp".
  if (std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end()) {
    h.Type = "video";
    h.URL = std::string(id) + ".mp4";
  } else {
    h.Type = "image";
    h.URL = std::string(id) + ".webp";
  }
  return h;
}

YearEntry::YearEntry() {
  // Every day slot exists from the start, in both tables alike. Insert relies on this when it
  // indexes by month and day without growing anything.
  for (size_t m = 0; m < months.size(); ++m) {
    months[m].resize(kDaysInMonth[m]);
    dayHashes[m].resize(kDaysInMonth[m]);
  }
}

// ---- Locking ------------------------------------------------------------------------------------

namespace {

#ifndef NDEBUG
// The index whose lock this thread holds, if any (debug builds: the lock-order check).
thread_local const Memdb* tIndexHeld = nullptr;
#endif

// Debug builds: aborts when taking the lock of `db` now would break the lock order (inside a
// database step, or while this thread holds it already).
void checkLockOrder([[maybe_unused]] const Memdb& db) {
#ifndef NDEBUG
  const char* broken = nullptr;
  if (dbx::InStep()) broken = "inside a database step (the order is index, then connection)";
  // Tested second, so when both rules are broken the message names the double lock.
  if (tIndexHeld == &db) broken = "twice on one thread";
  if (broken != nullptr) {
    logger::Std().Fatalf("memdb: the index lock is taken %s", broken);
    std::abort();
  }
#endif
}

}  // namespace

// The analysis is off here: the lock is handed to the caller inside the guard (see the header).
Memdb::Guard::Guard(Memdb& db) : db_(&db) {
  // Has to run before lock(), which might otherwise block for good and never report the wrong
  // order.
  checkLockOrder(db);
  db.mu_.lock();
#ifndef NDEBUG
  // Only the first index a thread locks is remembered; a second, different index does not replace
  // it.
  if (tIndexHeld == nullptr) tIndexHeld = &db;
#endif
}

void Memdb::Guard::Unlock() {
  // held_ turns a repeated Unlock into a no-op, so the mutex is given back once only.
  if (held_) {
    held_ = false;
#ifndef NDEBUG
    if (tIndexHeld == db_) tIndexHeld = nullptr;
#endif
    db_->mu_.unlock();
  }
}

Memdb::Guard Memdb::Lock() { return Guard(*this); }

void Memdb::check(const Guard& g) const {
  // Unlike the lock-order check this one is active in release builds too. A guard of another index
  // does not count, nor does one that no longer holds the lock.
  if (!g.Holds(*this)) {
    logger::Std().Fatalf("memdb used without holding its lock");
    std::abort();
  }
}

// ---- Inner look-ups -----------------------------------------------------------------------------

namespace {

// The slot of `key` in `field` (YearEntry::months or YearEntry::dayHashes) of the user's year
// map in `lists`, or null.
template <class Lists, class Field>
auto slotOf(Lists& lists, std::int64_t user, const DateKey& key, Field field)
    -> decltype(&((lists.begin()->second.begin()->second).*field)[0][0]) {
  // Uses find throughout, so asking for an unknown user or year does not create empty entries.
  // Lists may be const or not, and the returned pointer is const accordingly.
  const auto u = lists.find(user);
  if (u == lists.end()) return nullptr;
  const auto y = u->second.find(key.year);
  if (y == u->second.end()) return nullptr;
  if (key.month < 0 || key.month >= 12) return nullptr;
  auto& days = (y->second.*field)[key.month];
  // Month and day are zero-based here, and the bounds are checked because a key outside them would
  // index past the arrays.
  if (key.day < 0 || key.day >= static_cast<int>(days.size())) return nullptr;
  return &days[key.day];
}

}  // namespace

const SortedAssets* Memdb::dayList(std::int64_t user, const DateKey& key) const {
  return slotOf(assetsList_, user, key, &YearEntry::months);
}

SortedAssets* Memdb::dayList(std::int64_t user, const DateKey& key) {
  return slotOf(assetsList_, user, key, &YearEntry::months);
}

std::string* Memdb::dayHashes(std::int64_t user, const DateKey& key) {
  // Takes the same key as dayList, so the two results describe the same day and have to be changed
  // together.
  return slotOf(assetsList_, user, key, &YearEntry::dayHashes);
}

std::string Memdb::findHashByID(std::int64_t user, std::int64_t id) const {
  // An unknown user or id returns "" silently, since that is an ordinary miss. Once the id map
  // knows the asset, a missing year or record means the maps disagree, and that is logged.
  const auto u = assetsByID_.find(user);
  if (u == assetsByID_.end()) return "";
  const auto k = u->second.find(id);
  if (k == u->second.end()) return "";
  const DateKey key = k->second;
  const auto years = assetsList_.find(user);
  if (years == assetsList_.end()) {
    logger::Std().Warnf("user %d - %d has no records in assetsHashList", user, id);
    return "";
  }
  if (years->second.find(key.year) == years->second.end()) {
    logger::Std().Warnf("user %d - %d has no year records in assetsHashList", user, id);
    return "";
  }
  const std::string idText = std::to_string(id);
  if (const SortedAssets* day = dayList(user, key)) {
    // The list is ordered by hash, so an id can only be found by going through the day. Comparing
    // id parts ignores the extension.
    for (const memAsset& a : *day) {
      if (ext::SplitAssetName(a.Name).ID == idText) return a.Hash.str();
    }
  }
  logger::Std().Warnf("user %d - %d unable find in assetsHashList", user, id);
  return "";
}

// ---- Look-ups -----------------------------------------------------------------------------------

std::optional<types::Asset> Memdb::ExistByHash(const Guard& g, std::int64_t user,
                                               std::string_view hash) const {
  check(g);
  const auto u = assetsByHash_.find(user);
  if (u == assetsByHash_.end()) return std::nullopt;
  const auto k = u->second.find(hash);
  if (k == u->second.end()) return std::nullopt;
  const SortedAssets* day = dayList(user, k->second);
  if (day == nullptr) return std::nullopt;
  // lower_bound gives the first hash that is not smaller, which may be a different one or the end,
  // hence the test that follows.
  const auto it = std::lower_bound(day->begin(), day->end(), hash, lessByHash);
  if (it == day->end() || it->Hash != hash) return std::nullopt;
  return it->ToAsset();
}

std::optional<types::Asset> Memdb::ExistByID(const Guard& g, std::int64_t user,
                                             std::int64_t assetID) const {
  check(g);
  const auto u = assetsByID_.find(user);
  if (u == assetsByID_.end()) return std::nullopt;
  const auto k = u->second.find(assetID);
  if (k == u->second.end()) return std::nullopt;
  const SortedAssets* day = dayList(user, k->second);
  if (day == nullptr) return std::nullopt;
  // Same path as ExistByHash, but the day is scanned linearly because the id is not the sort key.
  const std::string idText = std::to_string(assetID);
  for (const memAsset& a : *day) {
    if (ext::SplitAssetName(a.Name).ID == idText) return a.ToAsset();
  }
  return std::nullopt;
}

// ---- Insert and remove --------------------------------------------------------------------------

common::Error Memdb::Insert(const Guard& g, const types::Asset& asset, std::int64_t user, int year,
                            int month, int day) {
  check(g);
  auto id = ParseAssetID(asset.Name);
  if (!id) return id.error();
  // Every check comes before the first write, so a failure leaves the index as it was.
  if (auto u = assetsByID_.find(user); u != assetsByID_.end() && u->second.count(*id) != 0) {
    // Duplicates are judged per user: two users may hold the same hash.
    return common::Wrapf(common::ErrDuplicate, "while insert asset id %d for %d", *id, user);
  }
  if (auto u = assetsByHash_.find(user);
      u != assetsByHash_.end() && u->second.find(std::string_view(asset.Hash)) != u->second.end()) {
    return common::Wrapf(common::ErrDuplicate, "while insert asset hash %s for %d", asset.Hash,
                         user);
  }
  // The month is checked before the day because it indexes the table of month lengths in the next
  // check.
  if (month < 1 || month > 12) {
    return common::Errorf("invalid month %d for user %d at year %d", month, user, year);
  }
  if (day < 1 || day > kDaysInMonth[month - 1]) {
    return common::Errorf("invalid day %d for user %d at %d-%d", day, user, year, month);
  }
  // Calendar numbers start at 1 and slots at 0, so 15 March 2024 becomes {2024, 2, 14}.
  const DateKey key{year, static_cast<std::int8_t>(month - 1), static_cast<std::int8_t>(day - 1)};
  assetsByID_[user].emplace(*id, key);
  assetsByHash_[user].emplace(HashText(asset.Hash), key);
  // Creates the user and the year on first use; the YearEntry constructor has then already laid
  // out all day slots.
  YearEntry& entry = assetsList_[user][year];
  SortedAssets& list = entry.months[key.month][key.day];
  // Only name, hash and time are taken over. A status in `asset` is not copied and has to be set
  // through UpdateStatus.
  memAsset rec;
  rec.Name = asset.Name;
  rec.Hash = asset.Hash;
  rec.CreateTime = asset.Date;
  // Kept sorted by inserting in place; the hash texts go to the same place.
  const auto pos = std::lower_bound(list.begin(), list.end(), asset.Hash, lessByHash);
  // Has to come before the list insert: the offset is summed over the list as it still is, and
  // inserting invalidates pos. For a record going to position 1 behind one 40-byte hash the text
  // enters at offset 40.
  entry.dayHashes[key.month][key.day].insert(hashOffset(list, pos - list.begin()), asset.Hash);
  list.insert(pos, std::move(rec));
  return {};
}

common::Result<std::int64_t> Memdb::resolveAndValidateHash(std::int64_t user,
                                                           std::string_view hash) const {
  // ExistByHash without the guard check (the caller has done it).
  std::optional<types::Asset> rec;
  // Goes from the hash to the record first; its name then gives the id, and the id is led back to
  // a hash below.
  if (auto u = assetsByHash_.find(user); u != assetsByHash_.end()) {
    if (auto k = u->second.find(hash); k != u->second.end()) {
      if (const SortedAssets* day = dayList(user, k->second)) {
        auto it = std::lower_bound(day->begin(), day->end(), hash, lessByHash);
        if (it != day->end() && it->Hash == hash) rec = it->ToAsset();
      }
    }
  }
  if (!rec) return common::Errorf("unable to find hash %s for user %d", std::string(hash), user);
  auto id = ParseAssetID(rec->Name);
  if (!id) {
    return common::Wrapf(id.error(), "invalid asset ID in hashlist for %d - %s", user,
                         std::string(hash));
  }
  const std::string h = findHashByID(user, *id);
  if (h.empty()) {
    return common::Errorf("user %d has inconsistent asset cache (%d - %s)", user, *id,
                          std::string(hash));
  }
  // The way back from the id must end at the hash it started from. Otherwise Remove would take
  // entries of two different assets out of the maps.
  if (h != hash) {
    return common::Errorf("user %d - %d has different cached hash (%s - %s)", user, *id,
                          std::string(hash), h);
  }
  return *id;
}

common::Result<std::pair<std::int64_t, std::string>> Memdb::resolveAndValidateID(
    std::int64_t user, std::string_view name) const {
  auto id = ParseAssetID(name);
  if (!id) return id.error();
  // The mirror image of resolveAndValidateHash: from the id to the hash, then from the hash back
  // to the record, whose id part must be the same.
  std::string h = findHashByID(user, *id);
  if (h.empty())
    return common::Errorf("unable to find HASH by user %d - %s)", user, std::string(name));
  const memAsset* rec = nullptr;
  if (auto u = assetsByHash_.find(user); u != assetsByHash_.end()) {
    if (auto k = u->second.find(std::string_view(h)); k != u->second.end()) {
      if (const SortedAssets* day = dayList(user, k->second)) {
        auto it = std::lower_bound(day->begin(), day->end(), h, lessByHash);
        // Points into the day list, which is fine here because nothing changes the list before the
        // function returns.
        if (it != day->end() && it->Hash == h) rec = &*it;
      }
    }
  }
  if (rec == nullptr) {
    return common::Errorf("unable to relate hash %s for user %d - %s", h, user, std::string(name));
  }
  const std::string idText = std::to_string(*id);
  if (ext::SplitAssetName(rec->Name).ID != idText) {
    return common::Errorf("user %d has inconsistent asset ID (%s - %s), %s", user, idText,
                          std::string(ext::SplitAssetName(rec->Name).ID), h);
  }
  return std::pair<std::int64_t, std::string>(*id, std::move(h));
}

common::Error Memdb::Remove(const Guard& g, std::int64_t user, std::string_view reference,
                            types::AssetIDType type) {
  check(g);
  std::int64_t id = 0;
  std::string hash;
  // Either branch ends with an id and a hash that the maps agree on. A failure returns before
  // anything has been removed.
  if (type == types::AssetIDTypeHash) {
    auto r = resolveAndValidateHash(user, reference);
    if (!r) return r.error();
    id = *r;
    hash = std::string(reference);
  } else {
    auto r = resolveAndValidateID(user, reference);
    if (!r) return r.error();
    id = r->first;
    hash = std::move(r->second);
  }
  auto& byID = assetsByID_[user];
  // The key is copied because the next line erases the map entry it comes from. at() finds the id,
  // since validation has just gone through the same map.
  const DateKey key = byID.at(id);
  byID.erase(id);
  auto& byHash = assetsByHash_[user];
  // Looked up as a view and erased by iterator, which avoids building a HashText just for the
  // erase.
  if (auto k = byHash.find(std::string_view(hash)); k != byHash.end()) byHash.erase(k);
  if (SortedAssets* day = dayList(user, key)) {
    auto it = std::lower_bound(day->begin(), day->end(), hash, lessByHash);
    if (it != day->end() && it->Hash == hash) {
      // The joined text is cut while the record is still in the list, because offset and length
      // are both read from it. For position 2 among 40-byte hashes, bytes 80 to 119 go.
      dayHashes(user, key)->erase(hashOffset(*day, it - day->begin()), it->Hash.size());
      // Only the record goes. Its day slot, year and user entry remain even when empty, so
      // GetUserAssets still succeeds for a user whose last asset was removed.
      day->erase(it);
    }
  }
  return {};
}

// ---- Updates ------------------------------------------------------------------------------------

common::Result<memAsset*> Memdb::findForUpdate(std::int64_t user, int year, int month, int day,
                                               std::string_view name) {
  // Returns a pointer into the day list so that the update methods can write in place. It holds
  // only until the next insert or removal in that day.
  const auto u = assetsList_.find(user);
  if (u == assetsList_.end()) return common::Errorf("no assets for user %d", user);
  const auto y = u->second.find(year);
  if (y == u->second.end()) return common::Errorf("no assets for user %d at year %d", user, year);
  if (month < 1 || month > 12) {
    return common::Errorf("invalid month %d for user %d at year %d", month, user, year);
  }
  auto& days = y->second.months[month - 1];
  if (days.empty()) return common::Errorf("no assets for user %d at %d-%d", user, year, month);
  if (day < 1 || day > static_cast<int>(days.size())) {
    return common::Errorf("invalid day %d for user %d at %d-%d", day, user, year, month);
  }
  SortedAssets& list = days[day - 1];
  if (list.empty()) {
    return common::Errorf("no assets for user %d at %d-%d-%d", user, year, month, day);
  }
  for (memAsset& a : list) {
    // Compares the whole name, so "12.jpg" does not find "12.png", unlike the look-ups by id.
    if (a.Name == name) return &a;
  }
  return common::ErrAssetNotExistForUser;
}

common::Error Memdb::UpdateAspectRatio(const Guard& g, std::int64_t user, int year, int month,
                                       int day, std::string_view name, float ratio) {
  check(g);
  // Changing a ratio, location or status in place is possible because none of them takes part in
  // the sort order or in the joined hash texts.
  auto rec = findForUpdate(user, year, month, day, name);
  if (!rec) return rec.error();
  (*rec)->AspectRatio = scaledRatio(ratio);
  return {};
}

common::Error Memdb::UpdateLocation(const Guard& g, std::int64_t user, int year, int month, int day,
                                    std::string_view name, std::string location) {
  check(g);
  auto rec = findForUpdate(user, year, month, day, name);
  if (!rec) return rec.error();
  (*rec)->Location = std::move(location);
  return {};
}

common::Result<types::Asset> Memdb::UpdateStatus(const Guard& g, std::int64_t user, int year,
                                                 int month, int day, std::string_view name,
                                                 int status) {
  check(g);
  auto rec = findForUpdate(user, year, month, day, name);
  if (!rec) return rec.error();
  (*rec)->Status = status;
  // Converted after the assignment, so the returned copy already shows the new status.
  return (*rec)->ToAsset();
}

// ---- Whole-index reads --------------------------------------------------------------------------

AssetsList Memdb::GetAssetsList(const Guard& g) const {
  check(g);
  // Builds a full copy, which the caller may go on using after giving up the lock.
  AssetsList out;
  for (const auto& [user, years] : assetsList_) {
    auto& outYears = out[user];
    for (const auto& [year, entry] : years) {
      auto& months = outYears[year];
      months.resize(12);
      for (size_t m = 0; m < 12; ++m) {
        // Empty days are kept, so month and day can be used as indexes in the copy just as in the
        // index itself.
        months[m].resize(entry.months[m].size());
        for (size_t d = 0; d < entry.months[m].size(); ++d) {
          auto& dayOut = months[m][d];
          dayOut.reserve(entry.months[m][d].size());
          for (const memAsset& a : entry.months[m][d]) dayOut.push_back(a.ToAsset());
        }
      }
    }
  }
  return out;
}

common::Result<const UserYears*> Memdb::GetUserAssets(const Guard& g, std::int64_t user) const {
  check(g);
  const auto u = assetsList_.find(user);
  if (u == assetsList_.end()) return common::ErrEmptyAsset;
  // No copy is made: the pointer leads into the index and may be followed only while the lock is
  // held and the index is not rebuilt.
  return &u->second;
}

// ---- Build --------------------------------------------------------------------------------------

common::Error Memdb::Build(dbx::DB& db) {
  Guard g = Lock();  // the index lock first, then the step (the lock order)
  // The guard lives until Rebuild has returned, so other holders of the lock see the index before
  // or after the load, not halfway through.
  return Rebuild(g, db);
}

common::Error Memdb::Rebuild(const Guard& g, dbx::DB& db) {
  return db.InRead([this, &g](const common::Context&, dbx::Tx& tx) -> common::Error {
    check(g);             // tells the analysis that the step runs with the lock held
    assetsList_.clear();  // a retried step starts over
    assetsByID_.clear();
    assetsByHash_.clear();
    auto rows = tx.Query(kBuildSQL);
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::int64_t user = 0, id = 0;
      int year = 0, month = 0, day = 0, extID = 0, status = 0;
      std::string hash, createTime;
      float ratio = 0;
      // A row that cannot be read fails the whole step, while one with unusable content further
      // down is logged and left out. As the maps were cleared first, a failing step leaves only
      // what was loaded up to then.
      if (auto e = rows->Scan(user, year, month, day, hash, id, extID, createTime, ratio, status);
          e.Failed()) {
        return e;
      }
      // An extension id without a known name would leave the record nameless, so the row is
      // skipped.
      auto name = ext::MkAssetNameByID(id, extID);
      if (!name) {
        logger::Std().Warnf("while building memdb got extension error: %s", name.error().Text());
        continue;
      }
      auto created = types::ParseDBTime(createTime);
      if (!created) {
        logger::Std().Warnf("while building memdb got invalid create time: %s", createTime);
        continue;
      }
      types::Asset a;
      a.Name = *name;
      a.Hash = hash;
      a.Date = *created;
      // Insert repeats its usual checks, so rows with an impossible date or a duplicate hash are
      // dropped here with a warning.
      if (auto e = Insert(g, a, user, year, month, day); e.Failed()) {
        logger::Std().Warnf("while building memdb insert asset %s: %s", assetV(a), e.Text());
        continue;
      }
      // A failure here is only logged and the asset stays in the index, since it was inserted just
      // before.
      if (auto e = UpdateAspectRatio(g, user, year, month, day, a.Name, ratio); e.Failed()) {
        logger::Std().Warnf("while building memdb update asset aspect ratio %s: %s", assetV(a),
                            e.Text());
      }
      // Insert takes over no status, so a non-zero one is written in a second step.
      if (status != 0) {
        if (auto r = UpdateStatus(g, user, year, month, day, a.Name, status); !r) {
          logger::Std().Warnf("while building memdb update asset status %s: %s", assetV(a),
                              r.error().Text());
        }
      }
    }
    // Day lists grew by doubling; give back what a loaded library will not use.
    for (auto& [user, years] : assetsList_) {
      for (auto& [year, entry] : years) {
        for (auto& month : entry.months) {
          // Shrinking may move the records, so it waits until the last row is in and no pointer
          // into the lists is in use.
          for (auto& day : month) day.shrink_to_fit();
        }
        for (auto& month : entry.dayHashes) {
          for (auto& day : month) day.shrink_to_fit();
        }
      }
    }
    // Returned even though the loop ended normally, because a read that broke off also makes Next
    // return false.
    return rows->Err();
  });
}

}  // namespace dirod::asset
