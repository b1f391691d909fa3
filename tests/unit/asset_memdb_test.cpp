// The in-memory asset index: ordering, the all-or-nothing writes, the cross-checked removal,
// the update walk's range checks, loading from the table, and a randomised run against a plain
// model (and against the database forms of the date tree).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "common/asset/datetree.h"
#include "common/asset/listing.h"
#include "common/asset/memdb.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/json/json.h"
#include "common/timefmt.h"
#include "tests/unit/testdb.h"

namespace dirod::asset {
namespace {

namespace fs = std::filesystem;
using common::Error;
using types::Asset;

// The number n overwrites the last digits, so H('a', 2300) is "a", 35 zeros and "2300". Different
// values of n give distinct hashes that begin with the same letter.
std::string H(char c, int n = 0) {  // a 40-character hash beginning with c
  std::string s(40, '0');
  s[0] = c;
  auto t = std::to_string(n);
  s.replace(40 - t.size(), t.size(), t);
  return s;
}

// The date is fixed and independent of the year, month and day given to Insert. Those arguments,
// not this field, decide the day under which the tests find the asset.
Asset A(const std::string& name, const std::string& hash, int status = 0) {
  Asset a;
  a.Name = name;
  a.Hash = hash;
  a.Status = status;
  a.Date = common::Time::Date(2021, 3, 4, 5, 6, 7, 0, common::Location::UTC());
  return a;
}

// Reads through the guard that the caller holds already, because taking the lock a second time on
// one thread aborts in debug builds.
std::vector<std::string> hashesOf(const Memdb& db, const Memdb::Guard& g, int64_t user, int y,
                                  int m, int d) {
  std::vector<std::string> out;
  for (const auto& a : db.GetAssetsByDay(g, user, y, m, d).Assets) out.push_back(a.Hash);
  return out;
}

TEST(MemdbTest, DayListsStaySortedByHash) {
  Memdb db;
  auto g = db.Lock();
  ASSERT_TRUE(db.Insert(g, A("1.jpg", H('b')), 7, 2021, 3, 4).IsNone());
  ASSERT_TRUE(db.Insert(g, A("2.jpg", H('a')), 7, 2021, 3, 4).IsNone());
  ASSERT_TRUE(db.Insert(g, A("3.jpg", H('c')), 7, 2021, 3, 4).IsNone());
  EXPECT_EQ(hashesOf(db, g, 7, 2021, 3, 4), (std::vector{H('a'), H('b'), H('c')}));
  // Names follow the order of the hashes, not of the ids: 2 has "a", 1 has "b" and 3 has "c".
  EXPECT_EQ(db.GetDayAssets(g, 7, 2021, 3, 4),
            (std::vector<std::string>{"2.jpg", "1.jpg", "3.jpg"}));
  // Removing the middle record must keep the order of the others.
  ASSERT_TRUE(db.Remove(g, 7, H('b'), types::AssetIDTypeHash).IsNone());
  EXPECT_EQ(hashesOf(db, g, 7, 2021, 3, 4), (std::vector{H('a'), H('c')}));
}

TEST(MemdbTest, FailedInsertLeavesTheIndexUnchanged) {
  Memdb db;
  auto g = db.Lock();
  ASSERT_TRUE(db.Insert(g, A("12.jpg", H('a')), 1, 2021, 3, 4).IsNone());

  // The extension doesn't make a different id, so "12.png" collides with "12.jpg". The hash is
  // new, and the check below makes sure that the refused call didn't register it.
  Error e = db.Insert(g, A("12.png", H('b')), 1, 2021, 3, 5);  // same id
  EXPECT_TRUE(e.Is(common::ErrDuplicate));
  EXPECT_EQ(e.Text(), "while insert asset id 12 for 1: Requested resource Exist");
  EXPECT_FALSE(db.ExistByHash(g, 1, H('b')));

  e = db.Insert(g, A("13.jpg", H('a')), 1, 2021, 3, 5);  // same hash
  EXPECT_TRUE(e.Is(common::ErrDuplicate));
  EXPECT_EQ(e.Text(), "while insert asset hash " + H('a') + " for 1: Requested resource Exist");
  // The new id got no entry, so it can be inserted with another hash afterwards.
  EXPECT_FALSE(db.ExistByID(g, 1, 13));
  EXPECT_TRUE(db.Insert(g, A("13.jpg", H('c')), 1, 2021, 3, 5).IsNone());

  // Dates without a slot are refused before anything is written.
  struct Case {
    int month, day;
    std::string text;
  } cases[] = {
      {13, 1, "invalid month 13 for user 1 at year 2021"},
      {0, 1, "invalid month 0 for user 1 at year 2021"},
      {1, 32, "invalid day 32 for user 1 at 2021-1"},
      {2, 30, "invalid day 30 for user 1 at 2021-2"},
      {4, 0, "invalid day 0 for user 1 at 2021-4"},
  };
  for (const auto& c : cases) {
    // The cases share one id and one hash. If a refused insert had left either behind, the next
    // case would report a duplicate instead of its date error.
    e = db.Insert(g, A("20.jpg", H('d')), 1, 2021, c.month, c.day);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_FALSE(db.ExistByID(g, 1, 20));
    EXPECT_FALSE(db.ExistByHash(g, 1, H('d')));
  }
  EXPECT_TRUE(db.Insert(g, A("20.jpg", H('d')), 1, 2021, 2, 29).IsNone());  // every year has 29 Feb
  EXPECT_TRUE(db.Insert(g, A("21.jpg", H('e')), 1, 2021, 12, 31).IsNone());
  // An unparsable name.
  EXPECT_EQ(db.Insert(g, A("abc.jpg", H('f')), 1, 2021, 1, 1).Text(),
            "strconv.Atoi: parsing \"abc\": invalid syntax");
}

TEST(MemdbTest, UsersAreSeparate) {
  Memdb db;
  auto g = db.Lock();
  ASSERT_TRUE(db.Insert(g, A("1.jpg", H('a')), 1, 2021, 3, 4).IsNone());
  // Ids and hashes are unique within a user, so the same content may belong to users 1 and 2, and
  // each look-up gives the user's own asset.
  ASSERT_TRUE(db.Insert(g, A("2.jpg", H('a')), 2, 2021, 3, 4).IsNone());
  EXPECT_EQ(db.ExistByHash(g, 1, H('a'))->Name, "1.jpg");
  EXPECT_EQ(db.ExistByHash(g, 2, H('a'))->Name, "2.jpg");
  EXPECT_FALSE(db.ExistByID(g, 1, 2));
  EXPECT_FALSE(db.ExistByID(g, -1, 1));
  EXPECT_FALSE(db.GetUserAssets(g, 3));
  // A user without entries gets an error, not an empty list, so callers have to tell this case
  // apart from a failure.
  EXPECT_TRUE(db.GetUserAssets(g, 3).error().SameAs(common::ErrEmptyAsset));
}

TEST(MemdbTest, YearsFarFromTodayAreIndexed) {
  Memdb db;
  auto g = db.Lock();
  // The year serves as the asset id and as the hash suffix too, which gives each round its own id
  // and hash and lets the checks below address an asset by its year.
  for (int y : {1200, 1841, 1842, 1899, 2097, 2098, 2300}) {
    const std::string name = std::to_string(y) + ".jpg";
    ASSERT_TRUE(db.Insert(g, A(name, H('a', y)), 1, y, 6, 15).IsNone());
    EXPECT_EQ(db.ExistByID(g, 1, y)->Name, name);
    EXPECT_EQ(db.ExistByHash(g, 1, H('a', y))->Name, name);
    EXPECT_EQ(db.GetDayAssets(g, 1, y, 6, 15), std::vector<std::string>{name});
  }
  EXPECT_EQ(db.GetYears(g, 1), (std::vector<int>{1200, 1841, 1842, 1899, 2097, 2098, 2300}));
  ASSERT_TRUE(db.Remove(g, 1, "1200.jpg", types::AssetIDTypeName).IsNone());
  ASSERT_TRUE(db.Remove(g, 1, H('a', 2300), types::AssetIDTypeHash).IsNone());
  EXPECT_FALSE(db.ExistByID(g, 1, 1200));
  EXPECT_FALSE(db.ExistByHash(g, 1, H('a', 2300)));
  // Year entries stay, but the tree leaves emptied years out.
  EXPECT_EQ(db.GetYears(g, 1).size(), 7u);
  EXPECT_EQ(db.GetMonths(g, 1, 1200), std::vector<int>{});
  // Two of the seven years were emptied, one by name and one by hash, so the tree shows five while
  // GetYears still gives seven.
  EXPECT_EQ(db.GetAssetsByYears(g, 1, false).Years.size(), 5u);
}

TEST(MemdbTest, RemoveCrossChecks) {
  Memdb db;
  auto g = db.Lock();
  ASSERT_TRUE(db.Insert(g, A("12.jpg", H('a')), 1, 2021, 3, 4).IsNone());
  // Only the id part of a name counts.
  ASSERT_TRUE(db.Remove(g, 1, "12.png", types::AssetIDTypeName).IsNone());
  EXPECT_FALSE(db.ExistByHash(g, 1, H('a')));
  // The record must be gone from both look-ups, by hash and by id. A leftover in either one would
  // block a later insert as a duplicate.
  EXPECT_FALSE(db.ExistByID(g, 1, 12));

  ASSERT_TRUE(db.Insert(g, A("13.jpg", H('b')), 1, 2021, 3, 4).IsNone());
  EXPECT_EQ(db.Remove(g, 1, H('c'), types::AssetIDTypeHash).Text(),
            "unable to find hash " + H('c') + " for user 1");
  EXPECT_EQ(db.Remove(g, 1, "14.jpg", types::AssetIDTypeName).Text(),
            "unable to find HASH by user 1 - 14.jpg)");
  // Asset 13 belongs to user 1, so a removal for user 2 fails like one of an unknown id.
  EXPECT_EQ(db.Remove(g, 2, "13.jpg", types::AssetIDTypeName).Text(),
            "unable to find HASH by user 2 - 13.jpg)");
  EXPECT_EQ(db.Remove(g, 1, "x.jpg", types::AssetIDTypeName).Text(),
            "strconv.Atoi: parsing \"x\": invalid syntax");
  EXPECT_TRUE(db.ExistByID(g, 1, 13));  // nothing changed
}

TEST(MemdbTest, UpdateWalk) {
  Memdb db;
  auto g = db.Lock();
  ASSERT_TRUE(db.Insert(g, A("12.jpg", H('a'), 10), 1, 2021, 2, 28).IsNone());
  // A fresh record has status 0 whatever the asset carried.
  EXPECT_EQ(db.ExistByID(g, 1, 12)->Status, 0);

  // The rows follow the walk down the index: user, year, month range, day range, the day's list
  // and last the name. Each of these stages has its own text, so the message tells how far the
  // walk came.
  struct Case {
    int64_t user;
    int year, month, day;
    std::string name;
    std::string text;
  } cases[] = {
      {2, 2021, 2, 28, "12.jpg", "no assets for user 2"},
      {1, 2020, 2, 28, "12.jpg", "no assets for user 1 at year 2020"},
      {1, 2021, 13, 1, "12.jpg", "invalid month 13 for user 1 at year 2021"},
      {1, 2021, 0, 1, "12.jpg", "invalid month 0 for user 1 at year 2021"},
      {1, 2021, 2, 30, "12.jpg", "invalid day 30 for user 1 at 2021-2"},
      {1, 2021, 1, 32, "12.jpg", "invalid day 32 for user 1 at 2021-1"},
      {1, 2021, 2, 0, "12.jpg", "invalid day 0 for user 1 at 2021-2"},
      {1, 2021, 2, 27, "12.jpg", "no assets for user 1 at 2021-2-27"},
      {1, 2021, 2, 28, "12.png", "Asset not exist for the user"},
  };
  for (const auto& c : cases) {
    auto r = db.UpdateStatus(g, c.user, c.year, c.month, c.day, c.name, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // Both updates must stop at the same point with the same text, so a changed message or check
    // has to change for both.
    EXPECT_EQ(db.UpdateLocation(g, c.user, c.year, c.month, c.day, c.name, "P").Text(), c.text);
  }
  EXPECT_TRUE(db.UpdateStatus(g, 1, 2021, 2, 28, "12.png", 2)
                  .error()
                  .SameAs(common::ErrAssetNotExistForUser));

  // The result carries the record after the change, so the caller needs no second look-up.
  auto r = db.UpdateStatus(g, 1, 2021, 2, 28, "12.jpg", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 10);
  EXPECT_EQ(r->Name, "12.jpg");
  EXPECT_EQ(db.UpdateStatus(g, 1, 2021, 2, 28, "12.jpg", 0)->Status, 0);

  // Aspect ratios are kept as thousandths.
  struct Ratio {
    // 1.3333 is stored as 1333 thousandths and read back as 1.333. NaN needs its own treatment,
    // since converting it to an integer is undefined; it ends up as 0.
    float in, out;
  } ratios[] = {{1.3333f, 1.333f}, {0.75f, 0.75f}, {0, 0}, {NAN, 0}};
  for (const auto& c : ratios) {
    ASSERT_TRUE(db.UpdateAspectRatio(g, 1, 2021, 2, 28, "12.jpg", c.in).IsNone());
    auto day = db.ListAssetsByDate(g, 1, 2021, 2, 28);
    ASSERT_TRUE(day.Assets);
    EXPECT_FLOAT_EQ(day.Assets->at(0).AspectRatio, c.out);
  }
}

TEST(MemdbTest, ToAssetHash) {
  struct Case {
    // The type follows the name, and the URL swaps the extension: videos get ".mp4", images
    // ".webp", and a zip bundle becomes its number plus "_video.mp4". A name without a dot stays
    // as it is, and "21.mp4.zip" is cut at its first dot to "21".
    std::string name, type, url;
  } cases[] = {
      {"15.zip", "video", "15_video.mp4"},
      {"16.mov", "video", "16.mp4"},
      {"17.MOV", "image", "17.webp"},
      {"18.heic", "image", "18.webp"},
      {"19", "image", "19"},
      {"20.mpeg", "video", "20.mp4"},
      {"21.mp4.zip", "video", "21_video.mp4"},
      {"22.mp4.x", "video", "22.mp4"},
  };
  for (const auto& c : cases) {
    memAsset m;
    m.Name = c.name;
    m.Hash = "h";
    // The record holds the ratio in thousandths, so 1333 must come out as 1.333.
    m.AspectRatio = 1333;
    auto h = m.ToAssetHash();
    EXPECT_EQ(h.Type, c.type) << c.name;
    EXPECT_EQ(h.URL, c.url) << c.name;
    EXPECT_EQ(h.ID, c.name);
    EXPECT_FLOAT_EQ(h.AspectRatio, 1.333f);
  }
}

TEST(MemdbTest, HashTextKeepsAnyText) {
  const std::string longText(64, 'f');  // past the inline room
  HashText a(longText), b(H('a'));
  HashText c = a;  // copies of a heap text are separate
  // If the copy shared its storage with a, this assignment would change or release the text of a
  // as well.
  c = H('c');
  EXPECT_EQ(a.view(), longText);
  EXPECT_EQ(c.view(), H('c'));
  // The long text moves over to d; a isn't read again after this line.
  HashText d = std::move(a);
  EXPECT_EQ(d.view(), longText);
  const HashText& self = d;
  d = self;  // self-assignment keeps the text
  EXPECT_EQ(d.view(), longText);
  // The view points into d's own storage. The assignment must copy the ten characters before it
  // releases the old text, or it would read freed memory.
  d = std::string_view(d).substr(0, 10);  // assigning a part of itself, heap to inline
  EXPECT_EQ(d.view(), longText.substr(0, 10));
  // The opposite change of storage, from an inline text to one that no longer fits.
  b = longText;
  EXPECT_EQ(std::string(b), longText);
  EXPECT_TRUE(HashText("a") < HashText("b"));
  // The first differing character decides, not the length, so the longer "ab" still sorts before
  // "b".
  EXPECT_TRUE(HashText("ab") < std::string_view("b"));
  EXPECT_EQ(HashText().size(), 0u);
}

TEST(MemdbTest, HashesOfOtherLengthsAreIndexedAndHashedAsText) {
  // The table may hold hash texts of any length; the index and the tree treat them as texts.
  Memdb db;
  auto g = db.Lock();
  // In sorted order the lengths are 40, 64, 2 and 40, so an irregular text stands on either side
  // of the middle. Code that takes 40 characters per record would cut the input wrongly.
  const std::string longHash = "b" + std::string(63, '7'), shortHash = "c1";
  ASSERT_TRUE(db.Insert(g, A("1.jpg", longHash), 1, 2021, 3, 4).IsNone());
  ASSERT_TRUE(db.Insert(g, A("2.jpg", H('a')), 1, 2021, 3, 4).IsNone());
  ASSERT_TRUE(db.Insert(g, A("3.jpg", shortHash), 1, 2021, 3, 4).IsNone());
  ASSERT_TRUE(db.Insert(g, A("4.jpg", H('d')), 1, 2021, 3, 4).IsNone());
  EXPECT_EQ(db.ExistByHash(g, 1, longHash)->Name, "1.jpg");
  EXPECT_EQ(db.ExistByID(g, 1, 3)->Hash, shortHash);
  // The input is the four texts joined at their own lengths, without padding.
  EXPECT_EQ(db.GetAssetsByDay(g, 1, 2021, 3, 4).Hash,
            Sha1Hex(H('a') + longHash + shortHash + H('d')));
  // Removing records of other lengths from the middle keeps the day's hash input aligned.
  ASSERT_TRUE(db.Remove(g, 1, longHash, types::AssetIDTypeHash).IsNone());
  EXPECT_EQ(db.GetAssetsByDay(g, 1, 2021, 3, 4).Hash, Sha1Hex(H('a') + shortHash + H('d')));
  ASSERT_TRUE(db.Remove(g, 1, "3.jpg", types::AssetIDTypeName).IsNone());
  const std::string day = Sha1Hex(H('a') + H('d'));
  EXPECT_EQ(db.GetAssetsByDay(g, 1, 2021, 3, 4).Hash, day);
  // Day, month and year have one child each here, so hashing the day's hash three times gives the
  // month, the year and the root.
  EXPECT_EQ(db.GetAssetsByYears(g, 1, false).Hash, Sha1Hex(Sha1Hex(Sha1Hex(day))));
  EXPECT_FALSE(db.ExistByHash(g, 1, longHash));
}

TEST(MemdbDeathTest, CallsWithoutTheLockAbort) {
  Memdb a, b;
  // The guard is valid but locks b, so holding some guard isn't enough; it must belong to the
  // index that is called. The block runs in a child process, which leaves both indexes here
  // untouched.
  EXPECT_DEATH(
      {
        auto g = b.Lock();
        (void)a.ExistByID(g, 1, 1);  // a guard of another index
      },
      "");
  // The guard belongs to the right index but no longer holds the lock, so the object itself is no
  // proof of it.
  EXPECT_DEATH(
      {
        auto g = a.Lock();
        g.Unlock();
        (void)a.ExistByID(g, 1, 1);  // a released guard
      },
      "");
}

// ---- With the database --------------------------------------------------------------------------

class MemdbDBTest : public testdb::SchemaDBTest {
 protected:
  MemdbDBTest() : SchemaDBTest("asset_memdb_test") {}
  // Each of the three users gets a device with the user's own number as id, because InsertRow
  // passes the user for device_id too. A fourth user would need a row here.
  Error Seed(dbx::Tx& tx) override {
    for (int u = 1; u <= 3; ++u) {
      if (Error e =
              tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES (?, ?, 'd')", u, u)
                  .error();
          e.Failed()) {
        return e;
      }
    }
    return Error();
  }
  void Exec(const std::string& sql, const std::vector<dbx::Value>& args = {}) {
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.ExecValues(sql, args).error(); });
  }
  // With no time given, the row gets 10:00 UTC on its own day. A given text goes in unchecked,
  // which is how the build test stores "not a time".
  void InsertRow(int64_t id, int64_t user, int y, int m, int d, int ext, const std::string& hash,
                 int status = 0, double ratio = 0, std::string created = "") {
    if (created.empty()) {
      created =
          common::FormatDBTime(common::Time::Date(y, m, d, 10, 0, 0, 0, common::Location::UTC()));
    }
    Exec(
        "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, device_id, create_time, "
        "upload_time, status, aspect_ratio) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, user, int64_t{y}, int64_t{m}, int64_t{d}, int64_t{ext}, hash, user, created, created,
         int64_t{status}, ratio});
  }
};

// Index lock, then connection: the other order and a second lock on one thread abort.
TEST_F(MemdbDBTest, LockOrderIsCheckedInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the lock-order check is compiled into debug builds only";
#endif
  // This style starts the test program anew for each death check instead of only forking it, so
  // the child doesn't inherit a half-copied state from other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Memdb db;
  {
    // The permitted order: first the index lock, then the database step, then the release. None of
    // this may trip the check, and neither may a new lock after the release.
    auto g = db.Lock();
    Must([](const common::Context&, dbx::Tx&) { return Error(); });
    g.Unlock();
    auto again = db.Lock();  // taken again after the release
  }
  // The reverse order aborts because two threads that took the two locks in opposite orders could
  // wait for each other forever.
  EXPECT_DEATH(Must([&](const common::Context&, dbx::Tx&) {
                 auto g = db.Lock();
                 return Error();
               }),
               "index lock is taken inside a database step");
  EXPECT_DEATH(
      {
        auto g = db.Lock();
        auto h = db.Lock();
      },
      "index lock is taken twice on one thread");
}

TEST_F(MemdbDBTest, BuildSkipsBadRowsAndIsRepeatable) {
  InsertRow(1, 1, 2021, 3, 4, 1, H('a'), 2, 1.5);
  InsertRow(2, 1, 2021, 3, 4, 99, H('b'));  // extension id without a name
  InsertRow(3, 1, 2021, 3, 4, 3, H('c'), 0, 0, "not a time");
  InsertRow(4, 2, 1850, 12, 31, 5, H('d'), 8);
  Memdb db;
  // Bad rows don't fail the build: rows 2 and 3 are left out, and rows 1 and 4 are loaded.
  ASSERT_TRUE(db.Build(*db_).IsNone());
  {
    auto g = db.Lock();
    EXPECT_EQ(db.GetDayAssets(g, 1, 2021, 3, 4), std::vector<std::string>{"1.jpg"});
    // Status 2 comes from the row. A plain Insert starts at 0, so the build has to carry the
    // status over separately.
    EXPECT_EQ(db.ExistByID(g, 1, 1)->Status, 2);
    EXPECT_EQ(db.ExistByID(g, 2, 4)->Name, "4.mov");
    EXPECT_EQ(db.ExistByID(g, 2, 4)->Status, 8);
    auto day = db.ListAllAssetsByStatus(g, 1, 1);
    ASSERT_EQ(day.size(), 1u);
    EXPECT_FLOAT_EQ(day[0].Assets->at(0).AspectRatio, 1.5f);
    EXPECT_EQ(db.ExistByID(g, 1, 1)->Date,
              common::Time::Date(2021, 3, 4, 10, 0, 0, 0, common::Location::UTC()));
  }
  // The guard lives inside the lambda and is released once the tree has been returned, so none is
  // held when Build runs again.
  const std::string before = *json::Marshal([&] {
    auto g = db.Lock();
    return db.GetAssetsByYears(g, 1, true);
  }());
  // A second run over a filled index (as a re-run step does) changes nothing.
  ASSERT_TRUE(db.Build(*db_).IsNone());
  auto g = db.Lock();
  EXPECT_EQ(*json::Marshal(db.GetAssetsByYears(g, 1, true)), before);
  // The month and day positions count from zero, so [2][3] is 4 March. One entry there means that
  // the second build added no duplicate.
  EXPECT_EQ(db.GetAssetsList(g).at(1).at(2021)[2][3].size(), 1u);
}

// A plain model of one user's library: asset id -> (hash, date, status, ext).
struct ModelAsset {
  std::string hash;
  int year = 0, month = 0, day = 0;
  int status = 0;
  int ext = 1;
};

TEST_F(MemdbDBTest, RandomOperationsAgreeWithModelAndDatabase) {
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int years[] = {1200, 1850, 1899, 1970, 2019, 2020, 2097, 2101, 2300};
  auto randomDate = [&](ModelAsset& a) {
    a.year = years[pick(0, 8)];
    a.month = pick(1, 12);
    static const int kReal[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February stops at 28, so the date is real in any of the years above and can be passed to
    // Time::Date without being shifted into March.
    a.day = pick(1, kReal[a.month - 1]);
    if (pick(0, 9) == 0) a.day = 1;  // crowd some days
  };
  std::map<int64_t, std::map<int64_t, ModelAsset>> model;  // user -> id -> asset
  Memdb db;
  // The counter runs across the three users, because asset ids are the table's keys and may not
  // repeat between them.
  int64_t nextID = 1;
  int hashSeq = 0;
  const int exts[] = {0, 1, 3, 4, 5, 9, 12};
  for (int step = 0; step < 1500; ++step) {
    const int64_t user = pick(1, 3);
    auto& mine = model[user];
    // An empty library can only insert, which ensures that the other operations find an asset to
    // pick. Otherwise 0 to 4 insert, 5 and 6 remove, 7 changes the date, and 8 and 9 change the
    // status.
    const int op = mine.empty() ? 0 : pick(0, 9);
    // The guard covers one step. The branches that write to the table release it first, so the
    // next round can lock again on the same thread.
    auto g = db.Lock();
    if (op <= 4) {  // insert
      ModelAsset a;
      a.hash = Sha1Hex(std::to_string(hashSeq++ % 1200));  // some users share content
      if (std::any_of(mine.begin(), mine.end(), [&](auto& p) { return p.second.hash == a.hash; })) {
        // The user has this content: the index refuses it, as the table's unique key does.
        const auto& [id, have] = *std::find_if(mine.begin(), mine.end(),
                                               [&](auto& p) { return p.second.hash == a.hash; });
        EXPECT_TRUE(db.Insert(g, A(std::to_string(nextID) + ".jpg", a.hash), user, 2021, 1, 1)
                        .Is(common::ErrDuplicate));
        (void)id;
        (void)have;
        continue;
      }
      randomDate(a);
      a.ext = exts[pick(0, 6)];
      const int64_t id = nextID++;
      g.Unlock();
      InsertRow(id, user, a.year, a.month, a.day, a.ext, a.hash);
      // The guard g was released before the row was written, and a released guard aborts when
      // used, so the insert needs a new one.
      auto g2 = db.Lock();
      Asset x = A(*ext::MkAssetNameByID(id, a.ext), a.hash);
      // The same 10:00 UTC as InsertRow stores by default. The tree's JSON contains the date, so
      // another hour here would make the index and the database texts differ at the end.
      x.Date = common::Time::Date(a.year, a.month, a.day, 10, 0, 0, 0, common::Location::UTC());
      ASSERT_TRUE(db.Insert(g2, x, user, a.year, a.month, a.day).IsNone());
      mine[id] = a;
      continue;
    }
    auto it = mine.begin();
    std::advance(it, pick(0, static_cast<int>(mine.size()) - 1));
    const int64_t id = it->first;
    ModelAsset& a = it->second;
    const std::string name = *ext::MkAssetNameByID(id, a.ext);
    if (op <= 6) {  // remove, by name or by hash
      ASSERT_TRUE((pick(0, 1) ? db.Remove(g, user, name, types::AssetIDTypeName)
                              : db.Remove(g, user, a.hash, types::AssetIDTypeHash))
                      .IsNone());
      g.Unlock();
      Exec("DELETE FROM asset WHERE id = ?", {id});
      // The erase comes last because a refers to the map's element; id was copied, but a.hash must
      // be read before this point.
      mine.erase(it);
    } else if (op == 7) {  // re-date: the row moves, the index removes and inserts again
      // The old entry has to go first, since inserting the same id and hash again would be refused
      // as a duplicate. The name stays valid because neither the id nor the extension changes.
      ASSERT_TRUE(db.Remove(g, user, name, types::AssetIDTypeName).IsNone());
      randomDate(a);
      Asset x = A(name, a.hash);
      x.Date = common::Time::Date(a.year, a.month, a.day, 10, 0, 0, 0, common::Location::UTC());
      ASSERT_TRUE(db.Insert(g, x, user, a.year, a.month, a.day).IsNone());
      // The fresh entry starts with status 0, so a status other than 0 has to be written again or
      // the index would lose it.
      if (a.status != 0) {
        ASSERT_TRUE(db.UpdateStatus(g, user, a.year, a.month, a.day, name, a.status));
      }
      g.Unlock();
      // create_time changes along with the three date columns, because a fresh build and the
      // database tree take the asset's date from it.
      Exec("UPDATE asset SET year = ?, month = ?, day = ?, create_time = ? WHERE id = ?",
           {int64_t{a.year}, int64_t{a.month}, int64_t{a.day}, common::FormatDBTime(x.Date), id});
    } else {  // status change
      // Flips one of the four lowest bits and keeps the others: status 5 with bit 1 flipped
      // becomes 7, and a second flip brings 5 back. The value stays between 0 and 15.
      a.status ^= 1 << pick(0, 3);
      ASSERT_TRUE(db.UpdateStatus(g, user, a.year, a.month, a.day, name, a.status));
      g.Unlock();
      Exec("UPDATE asset SET status = ? WHERE id = ?", {int64_t{a.status}, id});
    }
  }

  // The index against the model.
  auto g = db.Lock();
  for (const auto& [user, mine] : model) {
    // Groups the model's hashes by date, so that each day's list in the index can be compared as a
    // whole, order included.
    std::map<std::tuple<int, int, int>, std::vector<std::string>> days;
    for (const auto& [id, a] : mine) {
      auto byID = db.ExistByID(g, user, id);
      ASSERT_TRUE(byID) << id;
      EXPECT_EQ(byID->Hash, a.hash);
      EXPECT_EQ(byID->Status, a.status);
      // The look-up by hash and the one by id must lead to the same asset; this catches one of
      // them being updated without the other.
      EXPECT_EQ(db.ExistByHash(g, user, a.hash)->Name, byID->Name);
      days[{a.year, a.month, a.day}].push_back(a.hash);
    }
    size_t listed = 0;
    for (auto& [date, hashes] : days) {
      std::sort(hashes.begin(), hashes.end());
      auto [y, m, d] = date;
      EXPECT_EQ(hashesOf(db, g, user, y, m, d), hashes);
      listed += hashes.size();
    }
    // The day checks above ask just for dates known to the model. Counting the records in the
    // index also finds one left behind on a day the model no longer has. Emptied years stay in the
    // index but add nothing to the sum.
    size_t indexed = 0;
    const AssetsList copy = db.GetAssetsList(g);
    for (const auto& [year, months] : copy.at(user)) {
      for (const auto& m : months) {
        for (const auto& d : m) indexed += d.size();
      }
    }
    EXPECT_EQ(indexed, listed);
  }
  // The index form and the database form of the tree, and a fresh index built from the table.
  Memdb fresh;
  ASSERT_TRUE(fresh.Build(*db_).IsNone());
  // Both guards are held before the database steps below begin, in the order that the debug check
  // requires.
  auto gf = fresh.Lock();
  for (int64_t user = 1; user <= 3; ++user) {
    for (bool all : {false, true}) {
      Must([&](const common::Context& ctx, dbx::Tx& tx) {
        auto fromDB = GetAssetsByYears(tx, user, all);
        if (!fromDB) return fromDB.error();
        // The database form is the reference. The index changed step by step and the one built
        // afresh from the table must both give exactly this text, so an error in either the
        // updates or the loading shows up.
        const std::string want = *json::Marshal(*fromDB);
        EXPECT_EQ(*json::Marshal(db.GetAssetsByYears(g, user, all)), want);
        EXPECT_EQ(*json::Marshal(fresh.GetAssetsByYears(gf, user, all)), want);
        return Error();
      });
    }
  }
}

}  // namespace
}  // namespace dirod::asset
