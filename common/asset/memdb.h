// Memdb: the in-memory, per-user index of every stored asset.
//
// What it owns. For each user: the assets arranged by year, month and day (each day's records
// kept in ascending byte order of their content hash), and two maps that lead from an asset id
// and from a content hash to the asset's day. It answers "does the user have this hash", "which
// asset has this id" and "what lies on this day" without touching the database, and it is the
// source of the date tree (datetree.h) and of the timeline listings (listing.h). Nothing is
// written to disk: the index is filled from the `asset` table at start-up (Build) and kept up
// to date by the operations that create, re-date, hide, favour and delete assets.
//
// Layout. A year entry is made whole on the first insert of a user and year: 12 months, month
// m with kDaysInMonth[m] day slots (February always has 29), every slot an empty day list. Year
// entries, users and slots stay when their last asset leaves. Years are plain 32-bit integers,
// so an asset of year 1200 or 2300 is indexed like any other; months and days are range-checked
// on every call, so month 13 or day 32 never reaches a slot. Beside each day list the year entry
// keeps the list's hash texts concatenated (YearEntry::dayHashes), which the date tree digests
// directly; the tree's own hashes are computed on every request and never stored.
//
// Locking. The index has one mutex. No operation takes it: a caller takes it with Lock(), which
// returns a Guard, and passes the guard to every call; the lock is released when the guard is
// destroyed (or by Guard::Unlock). An operation given a guard of another index, or one that no
// longer holds the lock, aborts the process: that is a programming error, never a run-time
// condition. Copies handed out (Asset, AssetHash, listings) may be used after the lock is
// released; the live map of GetUserAssets may not. Build takes the lock itself.
//
// Lock order: the index lock first, then the database connection. A caller may run database
// steps (dbx::DB::InQuery) while it holds the guard; it must never take the index lock inside
// a step, and never twice on one thread. Debug builds abort on either (Lock checks
// dbx::InStep and a thread-local note of the index lock it holds).
//
// Checked locking. Inside the index, clang's thread-safety analysis checks every access to the
// maps against the mutex (check() tells it that a guard's lock is held). The Guard itself is a
// token the analysis does not follow: clang 14 cannot carry a lock held by an object returned
// from a function (Lock()) into the caller, so the guard's constructor and Unlock are the one
// place where the analysis is switched off.
//
// Invariants, per user: an asset id has at most one entry in the id map, a hash at most one in
// the hash map; an asset the index holds has an id entry, a hash entry and exactly one record in
// the day list both entries name; a day list is sorted by hash. Every writing operation either
// keeps these and succeeds, or fails and changes nothing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/timefmt.h"
#include "common/types/asset.h"

namespace dirod::dbx {
class DB;
}  // namespace dirod::dbx

namespace dirod::asset {

// Day slots per month, January first; February has 29 in every year.
inline constexpr std::array<int, 12> kDaysInMonth = {31, 29, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};

// A content hash held inside its record. A SHA-1 text (40 characters) and anything shorter
// lives inline, so a day list's hashes sit in the day list itself and reading them touches no
// other memory; a longer text (never written by this system, but the table may hold one) is
// kept on the heap. Reads as a std::string_view and compares byte-wise, like the text it holds.
class HashText {
 public:
  static constexpr std::size_t kInline = 40;

  HashText() noexcept : tag_(0) {}
  explicit HashText(std::string_view s) : tag_(0) { assign(s); }
  HashText(const HashText& o) : tag_(0) { assign(o.view()); }
  HashText(HashText&& o) noexcept { steal(o); }
  HashText& operator=(const HashText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  HashText& operator=(HashText&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  HashText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  ~HashText() { release(); }

  const char* data() const noexcept { return tag_ == kHeap ? heap_.ptr : inline_; }
  std::size_t size() const noexcept { return tag_ == kHeap ? heap_.len : tag_; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its text
  operator std::string() const { return str(); }                 // NOLINT: likewise
  std::string str() const { return std::string(view()); }

  friend bool operator==(const HashText& a, const HashText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const HashText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const HashText& a, const HashText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const HashText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

 private:
  static constexpr std::uint8_t kHeap = 0xff;
  void assign(std::string_view s);
  void release() noexcept {
    if (tag_ == kHeap) delete[] heap_.ptr;
    tag_ = 0;
  }
  void steal(HashText& o) noexcept {
    std::memcpy(static_cast<void*>(this), &o, sizeof(HashText));
    o.tag_ = 0;
  }

  struct Heap {
    char* ptr;
    std::size_t len;
  };
  union {
    char inline_[kInline];
    Heap heap_;
  };
  std::uint8_t tag_;  // 0-40: the inline text's length; kHeap: the text is on the heap
};

std::ostream& operator<<(std::ostream& os, const HashText& h);

// Hashing and equality for maps keyed by HashText that are searched with any text.
struct HashTextHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// One asset in the index.
struct memAsset {
  std::string Name;      // asset name: decimal id, ".", extension (12.jpg)
  HashText Hash;         // SHA-1 of the content, 40 lower-case hex digits
  int AspectRatio = 0;   // width / height * 1000, truncated; 0 when unknown
  int Status = 0;        // the status bit set
  std::string Location;  // place text, set only by UpdateLocation
  common::Time CreateTime;

  // Name, Hash, Status and Date = CreateTime; nothing else.
  types::Asset ToAsset() const;
  // The timeline item: ID = Name, Hash, AspectRatio / 1000, and Type and URL from the name.
  types::AssetHash ToAssetHash() const;
};

// One day's records, in ascending byte order of Hash.
using SortedAssets = std::vector<memAsset>;

// One year of one user: months[m] holds kDaysInMonth[m] day lists.
struct YearEntry {
  std::array<std::vector<SortedAssets>, 12> months;
  // dayHashes[m][d]: the Hash texts of the records of months[m][d], concatenated in list order
  // (the input of that day's tree hash). Kept beside the records, and changed only together
  // with them, so that hashing a day reads one contiguous block and no record.
  std::array<std::vector<std::string>, 12> dayHashes;
  YearEntry();
};

// A user's years, by calendar year.
using UserYears = std::map<int, YearEntry>;

// Where an asset lies: calendar year, month - 1 (0-11), day - 1 (0-30).
struct DateKey {
  std::int32_t year = 0;
  std::int8_t month = 0;
  std::int8_t day = 0;
};

// The deep copy of GetAssetsList: user -> year -> 12 months -> day slots -> assets.
using AssetsList =
    std::map<std::int64_t, std::map<int, std::vector<std::vector<std::vector<types::Asset>>>>>;

class Memdb {
 public:
  // Proof that the caller holds the index lock. Made only by Memdb::Lock(); not copyable.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    // Releases the lock early; the guard may not be used afterwards.
    void Unlock() NO_THREAD_SAFETY_ANALYSIS;
    bool Holds(const Memdb& db) const { return db_ == &db && held_; }

   private:
    friend class Memdb;
    explicit Guard(Memdb& db) NO_THREAD_SAFETY_ANALYSIS;
    Memdb* db_;
    bool held_ = true;
  };

  Memdb() = default;  // openMemDB: empty maps
  Memdb(const Memdb&) = delete;
  Memdb& operator=(const Memdb&) = delete;

  // Takes the index lock; it is held until the guard is destroyed or unlocked. Must not be
  // called inside a database step nor by a thread that holds this index's lock (see "Lock
  // order" above).
  [[nodiscard]] Guard Lock() EXCLUDES(mu_);

  // Fills the index from the `asset` table in one database step (taking the lock itself).
  // Rows with an extension id without name, an unreadable create time or a duplicate id or
  // hash are logged as warnings and skipped; the step's own failure (statement, row read,
  // iteration) is returned and the rows loaded before it stay.
  common::Error Build(dbx::DB& db);
  // Build over an index that holds entries: empties it first, with the lock the caller holds
  // (a database restore, which takes the index lock before it swaps the file).
  common::Error Rebuild(const Guard& g, dbx::DB& db);

  // Adds the id entry, the hash entry and the day-list record of `asset` (its Name, Hash and
  // Date; status 0, aspect ratio 0, no location) on the given day. Fails, changing nothing,
  // with: the parse error of the name's id part; ErrDuplicate wrapped with
  // "while insert asset id %d for %d" or "while insert asset hash %s for %d"; the
  // invalid-month or invalid-day error of the update walk for a date without a slot.
  common::Error Insert(const Guard& g, const types::Asset& asset, std::int64_t user, int year,
                       int month, int day);

  // Removes an asset named by its hash (type 1) or by its name (any other type; only the id
  // part counts) after cross-checking the id and hash entries. Fails with the cross-check's
  // error and changes nothing.
  common::Error Remove(const Guard& g, std::int64_t user, std::string_view reference,
                       types::AssetIDType type);

  // Copies of the asset, or nothing. Never fail.
  std::optional<types::Asset> ExistByHash(const Guard& g, std::int64_t user,
                                          std::string_view hash) const;
  std::optional<types::Asset> ExistByID(const Guard& g, std::int64_t user,
                                        std::int64_t assetID) const;

  // Set a field of the record named `name` on the given day. Errors: "no assets for user %d",
  // "no assets for user %d at year %d", "invalid month %d for user %d at year %d",
  // "invalid day %d for user %d at %d-%d", "no assets for user %d at %d-%d-%d", and
  // ErrAssetNotExistForUser when no record has that name.
  common::Error UpdateAspectRatio(const Guard& g, std::int64_t user, int year, int month, int day,
                                  std::string_view name, float ratio);
  common::Error UpdateLocation(const Guard& g, std::int64_t user, int year, int month, int day,
                               std::string_view name, std::string location);
  // Replaces the whole status bit set; the copy of the changed record.
  common::Result<types::Asset> UpdateStatus(const Guard& g, std::int64_t user, int year, int month,
                                            int day, std::string_view name, int status);

  // A deep copy of the whole index, every user and year entry included (empty days as empty
  // lists).
  AssetsList GetAssetsList(const Guard& g) const;

  // The user's live year map (valid only while `g` holds the lock), or ErrEmptyAsset.
  common::Result<const UserYears*> GetUserAssets(const Guard& g, std::int64_t user) const;

  // ---- Index listings (listing.cpp; see listing.h) ----
  // None of them fails or changes the index; every result is a new value. Newest first means
  // years descending, months 12 to 1, days last to first; a day's records come in hash order.
  // A record is hidden when its status has bit 1 set.

  // Years with a year entry (emptied ones included), ascending.
  std::vector<int> GetYears(const Guard& g, std::int64_t user) const;
  // Months 1-12 of the year holding at least one record, ascending.
  std::vector<int> GetMonths(const Guard& g, std::int64_t user, int year) const;
  // Days of the month holding records, ascending; empty for a month outside 1-12.
  std::vector<int> GetDays(const Guard& g, std::int64_t user, int year, int month) const;
  // Names of the day's records in hash order; empty for a date without a slot.
  std::vector<std::string> GetDayAssets(const Guard& g, std::int64_t user, int year, int month,
                                        int day) const;
  // The timeline: one entry per day with a visible record, newest first, without items.
  std::vector<types::AssetsByDay> ListAssetsCountByDate(const Guard& g, std::int64_t user) const;
  // One day: NumberOfItems counts every record, the items are the visible ones (null when
  // there are none). Logs a warning for a user, year or day without records.
  types::AssetsByDay ListAssetsByDate(const Guard& g, std::int64_t user, int year, int month,
                                      int day) const;
  // Records with status bit `bit` set, by day, newest first; a bit outside 0-63 selects none.
  std::vector<types::AssetsByDay> ListAllAssetsByStatus(const Guard& g, std::int64_t user,
                                                        int bit) const;
  // The visible records named exactly by `names`, by day, newest first.
  std::vector<types::AssetHashGroup> GetAssetHashGroupByIDs(
      const Guard& g, std::int64_t user, const std::vector<std::string>& names) const;

  // ---- Date tree, index form (datetree.cpp; see datetree.h) ----
  // A missing user, year, month or day gives the node with its number, the empty hash and
  // empty lists; a month outside 1-12 or a day without a slot counts as missing.
  types::Day GetAssetsByDay(const Guard& g, std::int64_t user, int year, int month, int day) const;
  types::Month GetAssetsByMonth(const Guard& g, std::int64_t user, int year, int month) const;
  types::Year GetAssetsByYear(const Guard& g, std::int64_t user, int year, bool withDays) const;
  types::Years GetAssetsByYears(const Guard& g, std::int64_t user, bool withDays) const;

 private:
  struct dayRef;
  // Aborts unless `g` holds this index's lock; tells the thread-safety analysis so.
  void check(const Guard& g) const ASSERT_CAPABILITY(mu_);
  // The day list of `key` of `user`, or null.
  const SortedAssets* dayList(std::int64_t user, const DateKey& key) const REQUIRES(mu_);
  SortedAssets* dayList(std::int64_t user, const DateKey& key) REQUIRES(mu_);
  // The day's concatenated hash texts (YearEntry::dayHashes) of `key` of `user`, or null.
  std::string* dayHashes(std::int64_t user, const DateKey& key) REQUIRES(mu_);
  // The hash of asset `id` in the id entry's day list, or "" (with a warning when the entries
  // disagree).
  std::string findHashByID(std::int64_t user, std::int64_t id) const REQUIRES(mu_);
  common::Result<std::int64_t> resolveAndValidateHash(std::int64_t user,
                                                      std::string_view hash) const REQUIRES(mu_);
  common::Result<std::pair<std::int64_t, std::string>> resolveAndValidateID(
      std::int64_t user, std::string_view name) const REQUIRES(mu_);
  // The shared walk of the update operations: the record named `name`, or the walk's error.
  common::Result<memAsset*> findForUpdate(std::int64_t user, int year, int month, int day,
                                          std::string_view name) REQUIRES(mu_);

  mutable common::Mutex mu_;  // guards everything below
  std::unordered_map<std::int64_t, UserYears> assetsList_ GUARDED_BY(mu_);
  std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, DateKey>> assetsByID_
      GUARDED_BY(mu_);
  std::unordered_map<std::int64_t,
                     std::unordered_map<HashText, DateKey, HashTextHasher, std::equal_to<>>>
      assetsByHash_ GUARDED_BY(mu_);
};

}  // namespace dirod::asset
