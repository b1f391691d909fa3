// Album pages and a large add, against the bare SQLite C API on the same file in the same run.
//
// A fresh daemon database (schema of the migrations, WAL, the daemon's PRAGMAs) holds one user
// with 100,000 assets, all of them in one album. Then:
//  - pages: every page of 100 of that album (1,000 pages, in a shuffled order), each one read
//    step of dbx running album::ListAssetIDs as GET /album/{id}/assets does after its owner
//    test; the reference steps the same SELECT through a prepared statement of a bare read-only
//    connection and builds the same names. Reported: p50, p99 and the worst page.
//  - add: 10,000 references (asset names) put into a second album as POST /album/{id}/assets
//    does (ValidateAlbumUser, ValidateAssetIDs, AddAssets in one write step); the reference
//    inserts the same 10,000 rows with one prepared single-row INSERT inside BEGIN..COMMIT.
//
//   album_bench [ALBUM_BENCH_DIR=/path]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/album/album.h"
#include "common/asset/lookup.h"
#include "common/dbx/dbx.h"
#include "common/ext/ext.h"
#include "migrations/schema.h"

namespace {

using namespace dirod;
using Clock = std::chrono::steady_clock;
constexpr int kAssets = 100000;
constexpr int kPage = 100;
constexpr int kAdd = 10000;

constexpr const char* kPageSQL =
    "SELECT asset_album.asset_id, asset.ext_id FROM asset_album "
    "INNER JOIN asset ON asset_album.asset_id = asset.id WHERE asset_album.album_id = ? "
    "ORDER BY asset_album.asset_id DESC LIMIT ? OFFSET ?";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

void must(const common::Error& e, const char* what) {
  if (e.Failed()) die(what, e.Text());
}

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  std::printf("%-28s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu runs)\n", name, at(0.5),
              at(0.99), v.back(), v.size());
}

}  // namespace

int main() {
  const char* dir = std::getenv("ALBUM_BENCH_DIR");
  std::filesystem::path p = dir != nullptr ? dir : std::filesystem::temp_directory_path();
  p /= "album_bench_" + std::to_string(::getpid()) + ".db";
  const std::string file = p.string();
  auto opened = dbx::OpenDaemonDB(file, nullptr);
  if (!opened) die("open", opened.error().Text());
  dbx::DB& db = **opened;

  // The library: user 1, 100,000 assets, album 1 holding all of them.
  int64_t full = 0, second = 0;
  must(db.InQuery([&](const common::Context& ctx, dbx::Tx& tx) {
    for (const std::string& s : migrations::SchemaStatements()) {
      if (auto e = tx.Exec(s).error(); e.Failed()) return e;
    }
    if (auto e = tx.Exec("INSERT INTO user (id, user_name, password, phone, email, "
                         "nick_name, home_dir, admin, status, create_time, "
                         "last_modified_time, last_login_time) VALUES (1, 'u', '', '', "
                         "'', '', '/h', 1, 0, 0, 0, 0)")
                     .error();
        e.Failed()) {
      return e;
    }
    for (int i = 1; i <= kAssets; ++i) {
      char hash[41];
      std::snprintf(hash, sizeof hash, "%040d", i);
      if (auto e = tx.Exec("INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, "
                           "device_id, create_time, upload_time) VALUES (?, 1, 2021, 3, "
                           "4, 1, ?, 1, '', '')",
                           i, std::string(hash))
                       .error();
          e.Failed()) {
        return e;
      }
    }
    album::Album a;
    a.Title = "all";
    auto id = album::CreateAlbum(tx, 1, a);
    if (!id) return id.error();
    full = *id;
    a.Title = "some";
    auto id2 = album::CreateAlbum(tx, 1, a);
    if (!id2) return id2.error();
    second = *id2;
    std::map<int64_t, std::string> all;
    for (int i = 1; i <= kAssets; ++i) all.emplace(i, "");
    return album::AddAssets(tx, full, all);
  }),
       "fill");

  std::vector<int> pages(kAssets / kPage);
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<int>(i);
  std::shuffle(pages.begin(), pages.end(), std::mt19937(42));

  // Pages through dbx.
  std::vector<double> ours;
  size_t seen = 0;
  for (int pg : pages) {
    const auto t0 = Clock::now();
    must(db.InRead([&](const common::Context& ctx, dbx::Tx& tx) {
      if (auto e = album::ValidateAlbumUser(tx, 1, full); e.Failed()) return e;
      auto l = album::ListAssetIDs(tx, full, pg, kPage);
      if (!l) return l.error();
      seen += l->size();
      return common::Error();
    }),
         "page");
    ours.push_back(ms(Clock::now() - t0));
  }
  if (seen != static_cast<size_t>(kAssets)) die("pages", "wrong number of names");

  // Pages through the bare C API.
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die("open reader", sqlite3_errmsg(raw));
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(raw, kPageSQL, -1, &st, nullptr) != SQLITE_OK) {
    die("prepare", sqlite3_errmsg(raw));
  }
  std::vector<double> bare;
  for (int pg : pages) {
    const auto t0 = Clock::now();
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(st, 1, full);
    sqlite3_bind_int64(st, 2, kPage);
    sqlite3_bind_int64(st, 3, static_cast<int64_t>(pg) * kPage);
    std::vector<std::string> names;
    while (sqlite3_step(st) == SQLITE_ROW) {
      char name[32];
      std::snprintf(name, sizeof name, "%lld.jpg",
                    static_cast<long long>(sqlite3_column_int64(st, 0)));
      names.emplace_back(name);
    }
    sqlite3_reset(st);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    bare.push_back(ms(Clock::now() - t0));
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);

  report("page of 100, dbx + album", ours);
  report("page of 100, bare sqlite", bare);

  // One add of 10,000 references through dbx, as the route does.
  std::vector<std::string> refs;
  for (int i = 1; i <= kAdd; ++i) refs.push_back(std::to_string(i * 7 % kAssets + 1) + ".jpg");
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  const auto t0 = Clock::now();
  must(db.InQuery([&](const common::Context& ctx, dbx::Tx& tx) {
    if (auto e = album::ValidateAlbumUser(tx, 1, second); e.Failed()) return e;
    auto found = asset::ValidateAssetIDs(tx, 1, refs);
    if (!found) return found.error();
    if (!found->NotFound.empty()) return common::Error::New("references not found");
    std::map<int64_t, std::string> add;
    for (int64_t a : found->Found) add.emplace(a, "");
    return album::AddAssets(tx, second, add);
  }),
       "add");
  const double addOurs = ms(Clock::now() - t0);

  // The same rows through the bare C API into a third album.
  sqlite3* w = nullptr;
  if (sqlite3_open_v2(file.c_str(), &w, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    die("open writer", sqlite3_errmsg(w));
  }
  sqlite3_exec(w, "PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL;", nullptr, nullptr,
               nullptr);
  const auto t1 = Clock::now();
  sqlite3_exec(w, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(w,
                     "INSERT INTO asset_album (asset_id, album_id, orig_filename, create_time) "
                     "VALUES (?, 999, '', ?)",
                     -1, &ins, nullptr);
  for (const std::string& r : refs) {
    sqlite3_bind_int64(ins, 1, std::atoll(r.c_str()));
    sqlite3_bind_text(ins, 2, "2026-01-01 00:00:00+00:00", -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("insert", sqlite3_errmsg(w));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(w, "COMMIT", nullptr, nullptr, nullptr);
  const double addBare = ms(Clock::now() - t1);
  sqlite3_close(w);

  std::printf("add of %zu refs, dbx + album  %8.2f ms\n", refs.size(), addOurs);
  std::printf("add of %zu rows, bare sqlite  %8.2f ms\n", refs.size(), addBare);

  (void)db.Close();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  return 0;
}
