// The date tree: hashes against an independent computation over a library of a few thousand
// assets spread over centuries, and byte-identical JSON from the index and the database forms.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>

#include "common/asset/datetree.h"
#include "common/asset/memdb.h"
#include "common/dbx/dbx.h"
#include "common/json/json.h"
#include "common/timefmt.h"
#include "tests/unit/testdb.h"

namespace dirod::asset {
namespace {

namespace fs = std::filesystem;
using common::Error;

// SHA-1 hex, written here again so the test does not lean on the code it checks.
std::string sha1(const std::string& s) {
  // The twenty raw digest bytes become 40 hex digits. The buffer has one more place because
  // snprintf ends each pair with a zero byte, which the next pair overwrites; the last pair fills
  // places 38 and 39 and its zero lands in place 40.
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
  char out[41];
  for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
  return std::string(out, 40);
}

// Seed gives users 1 and 2 a device whose id equals the user id. Insert relies on that: it passes
// the user number a second time as device_id, so rows for a further user need a matching device
// row here first.
class DateTreeTest : public testdb::SchemaDBTest {
 protected:
  DateTreeTest() : SchemaDBTest("asset_datetree_test") {}
  Error Seed(dbx::Tx& tx) override {
    return tx
        .Exec(
            "INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'd'), "
            "(2, 2, 'd')")
        .error();
  }
  // Rows (id, y, m, d, hash, status) of user 1.
  struct Row {
    int64_t id;
    int y, m, d;
    std::string hash;
    int status;
  };
  // The rows go in within one database step, and the first failed statement ends the loop and
  // hands its error to Must. The fixed ext_id 1 is what makes the names come out as "5.jpg" in the
  // exact-bytes test.
  void Insert(const std::vector<Row>& rows, int64_t user = 1) {
    Must([&](const common::Context&, dbx::Tx& tx) {
      for (const Row& r : rows) {
        // The local time 08:30 lies 19800 seconds, or five and a half hours, ahead of UTC, so the
        // stored moment is 03:00 UTC on the same calendar day. The literal JSON of the small test
        // depends on this: 17 March 2021 appears as 2021-03-17T03:00:00Z.
        const std::string t = common::FormatDBTime(
            common::Time::Date(r.y, r.m, r.d, 8, 30, 0, 0, common::Location::Fixed(19800)));
        auto e = tx.Exec(
            "INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, "
            "device_id, create_time, upload_time, status) "
            "VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
            r.id, user, r.y, r.m, r.d, r.hash, user, t, t, r.status);
        if (!e) return e.error();
      }
      return Error();
    });
  }
  // A failed Marshal is recorded as a test failure and gives an empty text, so a comparison that
  // uses the result can still run without reading a missing value.
  template <class T>
  std::string J(const T& v) {
    auto s = json::Marshal(v);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : "";
  }
};

TEST_F(DateTreeTest, LargeLibraryMatchesIndependentHashesInBothForms) {
  // The fixed seed makes the library repeatable, so a mismatch can be reproduced by running the
  // test again.
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int years[] = {1850, 1899, 1970, 2003, 2019, 2020, 2024, 2101, 2150};
  static const int kReal[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<Row> rows;
  // y -> m -> d -> hashes
  std::map<int, std::map<int, std::map<int, std::vector<std::string>>>> lib;
  for (int i = 1; i <= 3000; ++i) {
    Row r{i, years[pick(0, 8)], pick(1, 12), 0, sha1("asset " + std::to_string(i)), 0};
    // Divisibility by four is enough as a leap rule for the years listed above: 2020 and 2024 pass
    // and are leap years. A year such as 2100 added to the list would wrongly get a 29 February
    // here.
    r.d = pick(1, r.m == 2 && r.y % 4 == 0 ? 29 : kReal[r.m - 1]);
    if (i % 7 == 0) r.status = 2;  // hidden assets count like any other
    // This assignment comes second and wins when both apply: asset 77 is a multiple of 7 and of 11
    // and ends with status 9.
    if (i % 11 == 0) r.status = 9;
    rows.push_back(r);
    lib[r.y][r.m][r.d].push_back(r.hash);
  }
  Insert(rows);

  // The expected hashes.
  std::map<std::tuple<int, int, int>, std::string> dayHash;
  std::map<std::pair<int, int>, std::string> monthHash;
  std::map<int, std::string> yearHash;
  // A node's hash is the SHA-1 of its children's hex texts joined without a separator, in
  // ascending order. The ordered maps give years, months and days in that order, so the inputs can
  // be built by plain appending.
  std::string rootInput;
  for (auto& [y, months] : lib) {
    std::string yIn;
    for (auto& [m, days] : months) {
      std::string mIn;
      for (auto& [d, hashes] : days) {
        // The lists in lib are in insertion order, while a day hash takes its assets in ascending
        // hash order. Without the sort the expected value would differ for days with several
        // assets.
        std::sort(hashes.begin(), hashes.end());
        std::string dIn;
        for (const auto& h : hashes) dIn += h;
        dayHash[{y, m, d}] = sha1(dIn);
        mIn += dayHash[{y, m, d}];
      }
      monthHash[{y, m}] = sha1(mIn);
      yIn += monthHash[{y, m}];
    }
    yearHash[y] = sha1(yIn);
    rootInput += yearHash[y];
  }
  const std::string root = sha1(rootInput);

  Memdb index;
  ASSERT_TRUE(index.Build(*db_).IsNone());
  // The guard is taken before the database step opens. Debug builds abort when the index lock is
  // taken inside a database step, so this line can't move into the lambda below.
  auto g = index.Lock();
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    for (bool all : {false, true}) {
      auto fromDB = GetAssetsByYears(tx, 1, all);
      EXPECT_TRUE(fromDB);
      const types::Years mem = index.GetAssetsByYears(g, 1, all);
      EXPECT_EQ(mem.Hash, root);
      EXPECT_EQ(J(mem), J(*fromDB));
      EXPECT_EQ(mem.Years.size(), yearHash.size());
      for (const auto& y : mem.Years) {
        EXPECT_EQ(y.Hash, yearHash[y.Year]);
        // Without `all` the months still carry their hashes but their day lists are empty, so the
        // inner loop has nothing to compare in that round.
        for (const auto& m : y.Months) {
          // The extra parentheses keep the macro from splitting its arguments at the comma inside
          // the braces.
          EXPECT_EQ(m.Hash, (monthHash[{y.Year, m.Month}]));
          EXPECT_EQ(m.Days.empty(), !all);
          for (const auto& d : m.Days) EXPECT_EQ(d.Hash, (dayHash[{y.Year, m.Month, d.Day}]));
        }
      }
      // The root holds every year (and with `all` every month and day), so the database
      // form of the lower levels is checked on a sample only: it scans the table per day.
      for (const auto& [y, h] : yearHash) {
        const types::Year yMem = index.GetAssetsByYear(g, 1, y, all);
        EXPECT_EQ(yMem.Hash, h);
        if (y == 1899 || y == 2150) {
          EXPECT_EQ(J(yMem), J(*GetAssetsByYear(tx, 1, y, all)));
        }
      }
    }
    size_t n = 0;
    for (const auto& [ym, h] : monthHash) {
      // Takes the first, seventh, thirteenth month and so on. Nine years have at most 108 months,
      // so at most 18 of them reach the database.
      if (n++ % 6 != 0) continue;
      auto mDB = GetAssetsByMonth(tx, 1, ym.first, ym.second);
      const types::Month mMem = index.GetAssetsByMonth(g, 1, ym.first, ym.second);
      EXPECT_EQ(mMem.Hash, h);
      EXPECT_EQ(J(mMem), J(*mDB));
    }
    n = 0;
    for (const auto& [ymd, h] : dayHash) {
      if (n++ % 10 != 0) continue;
      auto [y, m, d] = ymd;
      auto dDB = GetAssetsByDay(tx, 1, y, m, d);
      const types::Day dMem = index.GetAssetsByDay(g, 1, y, m, d);
      EXPECT_EQ(dMem.Hash, h);
      EXPECT_EQ(J(dMem), J(*dDB));
      // Strictly ascending, so this checks order and the absence of repeats together. It holds
      // because the library gives each asset a hash of its own.
      for (size_t i = 1; i < dMem.Assets.size(); ++i) {
        EXPECT_LT(dMem.Assets[i - 1].Hash, dMem.Assets[i].Hash);
      }
    }
    return Error();
  });
}

TEST_F(DateTreeTest, SmallCasesAndExactBytes) {
  const std::string a(40, 'a'), b(40, 'b');
  const std::string c(40, 'c'), d(40, 'd');
  // The ids and the dates run against the expected order on purpose of the check: asset 5 has the
  // larger hash b, and day 17 is inserted before day 3.
  Insert({{5, 2021, 3, 17, b, 2},
          {6, 2021, 3, 17, a, 0},
          {7, 2021, 3, 3, c, 0},
          {8, 1999, 1, 1, d, 0}});
  Memdb index;
  ASSERT_TRUE(index.Build(*db_).IsNone());
  auto g = index.Lock();
  const std::string d17 = sha1(a + b), d3 = sha1(c);
  const std::string m3 = sha1(d3 + d17);
  // March is the one month of 2021 with assets, so the year hash is the SHA-1 of a single month
  // hash.
  const std::string y2021 = sha1(m3);
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    // One day: assets in hash order, hidden ones with their bits.
    const std::string day =
        "{\"Day\":17,\"Hash\":\"" + d17 + "\",\"Assets\":[{\"Name\":\"6.jpg\",\"Hash\":\"" + a +
        "\",\"Device\":\"\",\"Status\":0,\"Longitude\":0,\"Latitude\":0,\"Date\":\"2021-03-17T03:"
        "00:00Z\"},{\"Name\":\"5.jpg\",\"Hash\":\"" +
        b +
        "\",\"Device\":\"\",\"Status\":2,\"Longitude\":0,\"Latitude\":0,\"Date\":\"2021-03-17T03:"
        "00:00Z\"}]}";
    EXPECT_EQ(J(index.GetAssetsByDay(g, 1, 2021, 3, 17)), day);
    EXPECT_EQ(J(*GetAssetsByDay(tx, 1, 2021, 3, 17)), day);
    // A month with days 3 and 17 only.
    const types::Month m = index.GetAssetsByMonth(g, 1, 2021, 3);
    EXPECT_EQ(m.Days.size(), 2u);
    if (m.Days.size() == 2) {
      EXPECT_EQ(m.Days[0].Day, 3);
      EXPECT_EQ(m.Days[1].Day, 17);
    }
    EXPECT_EQ(m.Hash, m3);
    EXPECT_EQ(J(index.GetAssetsByYear(g, 1, 2021, false)),
              "{\"Year\":2021,\"Hash\":\"" + y2021 + "\",\"Months\":[{\"Month\":3,\"Hash\":\"" +
                  m3 + "\",\"Days\":[]}]}");
    // Read from the inside, the three inner calls turn d into the day, month and year hash of
    // 1999. The outer call joins that with the hash of 2021, the earlier year first, and gives the
    // root.
    EXPECT_EQ(index.GetAssetsByYears(g, 1, false).Hash, sha1(sha1(sha1(sha1(d))) + y2021));
    // Empty nodes: their number, the empty hash, empty lists.
    struct Empty {
      int y, m, d;
    } empties[] = {{2021, 3, 4}, {2020, 1, 1}, {2021, 13, 1}, {2021, 2, 30}, {2021, 1, 32}};
    // The five dates are a free day in a filled month, a year without assets, and three that no
    // calendar has. Both forms must answer them alike, with the requested day number and no error.
    for (const auto& e : empties) {
      const std::string want = "{\"Day\":" + std::to_string(e.d) + ",\"Hash\":\"\",\"Assets\":[]}";
      EXPECT_EQ(J(index.GetAssetsByDay(g, 1, e.y, e.m, e.d)), want);
      EXPECT_EQ(J(*GetAssetsByDay(tx, 1, e.y, e.m, e.d)), want);
    }
    EXPECT_EQ(J(index.GetAssetsByMonth(g, 1, 2021, 13)),
              "{\"Month\":13,\"Hash\":\"\",\"Days\":[]}");
    EXPECT_EQ(J(*GetAssetsByMonth(tx, 1, 2021, 13)), "{\"Month\":13,\"Hash\":\"\",\"Days\":[]}");
    EXPECT_EQ(J(index.GetAssetsByYears(g, 2, true)), "{\"Hash\":\"\",\"Years\":[]}");
    EXPECT_EQ(J(*GetAssetsByYears(tx, 2, true)), "{\"Hash\":\"\",\"Years\":[]}");
    EXPECT_EQ(J(index.GetAssetsByYear(g, 2, 2021, true)),
              "{\"Year\":2021,\"Hash\":\"\",\"Months\":[]}");
    return Error();
  });
  // The last asset of 1999 leaves: both forms leave the year out.
  ASSERT_TRUE(index.Remove(g, 1, "8.jpg", types::AssetIDTypeName).IsNone());
  Must([&](const common::Context& ctx, dbx::Tx& tx) {
    if (auto r = tx.Exec("DELETE FROM asset WHERE id = 8"); !r) return r.error();
    const types::Years y = index.GetAssetsByYears(g, 1, true);
    EXPECT_EQ(y.Years.size(), 1u);
    // With 1999 gone the root has one child, so it is the hash of the 2021 hash alone.
    EXPECT_EQ(y.Hash, sha1(y2021));
    EXPECT_EQ(J(y), J(*GetAssetsByYears(tx, 1, true)));
    return Error();
  });
}

}  // namespace
}  // namespace dirod::asset
