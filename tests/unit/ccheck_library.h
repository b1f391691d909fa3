// The consistency check's test library: a base folder with two users, seeded through the store's
// own functions (CreateAsset with moving, previews by the preview runner), then changed on disk,
// one change per day folder, and the findings each change must give.
//
//   Prepare     folders, schema and the two user rows (ann 1 with Photos/master, bob 2 without)
//   MakeConfig  the Config of a Handler on that base (index on or off)
//   Seed        the assets of the table below, through a Handler built on the base
//   Change      the changes on disk
//   Expected    per kind, the exact plain-report lines (finding line and listings) of ann
//
// A test of the check in-process (handler_ccheck_test.cpp) and an end-to-end test through the
// daemon's routes can both build on these: Seed needs only a Handler on the base; Expected reads
// the files as they are after Change (sizes and times come from disk) and holds for the first
// check after Change (that check deletes the empty preview). For an end-to-end test,
//     DIROD_CCHECK_SEED_DIR=BASE handler_ccheck_test --gtest_filter=CcheckSeed.*
// leaves the changed library in BASE (users ann and bob, password "pw"; start the daemon with
// -b BASE) and the expected plain report of its first check in BASE/ccheck_expected_plain.txt.
//
//   day (2020-01-DD)  change                                      kinds
//   01                master removed                              6
//   02                content changed                             6, 7
//   03                extra dated file                            7
//   04 -> 05          moved to another day under that day's name  8
//   06                renamed .jpeg                               9
//   07                renamed .JPG                                10
//   08                second copy under another id                11 (Asset1 at the expected path)
//   09                empty master                                5
//   10                empty still                                 4, 0, and 2 for its zip
//   11                zip without still                           2
//   12                still without zip                           1
//   13                two equal stills                            3
//   14                one empty preview                           14, the file gone afterwards
//   15                asset 1 without previews, 12 with previews  14 for 1
//   16                no preview folder                           16 per asset
//   17                imported in place (status bit 0)            none
//   18, 19, 20        untouched MOV, JPEG and live photo          none
//   bob               no Photos/master                            15, 12
#pragma once

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <vips/vips8>

#include "common/asset/journal.h"
#include "common/asset/livephoto.h"
#include "common/asset/memdb.h"
#include "common/asset/paths.h"
#include "common/asset/store.h"
#include "common/check/check.h"
#include "common/cmd/cmd.h"
#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/files.h"
#include "common/migrator/migrator.h"
#include "common/timefmt.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

namespace dirod::ccheck_library {

namespace fs = std::filesystem;

struct Seeded {
  int64_t id = 0;
  int64_t user = 1;
  int day = 0;
  int extID = 1;
  std::string hash;
  std::string master;  // the stored master (for a live photo the zip)
  std::string still;   // a live photo's still
  std::string name() const { return fmt::sprintf("202001%02d_%d", day, id); }
};

struct Library {
  std::string base;
  std::string annHome;
  std::string bobHome;
  // Seeded assets by label, in creation order (asset ids 1, 2, ...).
  std::map<std::string, Seeded> assets;
  std::vector<user::User> users;  // ann, bob
  std::string emptyPreview;       // the preview emptied on day 14
  std::string extraFile;          // the extra file of day 03

  std::string masterDay(int day) const {
    return fmt::sprintf("%s/Photos/master/2020/01/%02d", annHome, day);
  }
  std::string previewDay(int day) const {
    return fmt::sprintf("%s/Photos/preview/2020/01/%02d", annHome, day);
  }
};

inline void MakeConfig(handler::Config& c, const std::string& base, bool memdb) {
  c.BaseDir = base;
  c.MountDir = base + "/media";
  c.LogDir = base + "/var/log";
  c.DbFilename = base + "/var/assets.db";
  c.CertDir = base + "/etc/cert";
  c.PreviewSizes = "75x0;320x0;640x0";
  c.PreviewVideoSizes = "480x0";
  c.UseMdns = false;
  c.UseMemdb = memdb;
  c.HasStdout = false;
  c.DisableMountMon = true;
}

// Folders, the schema and the two users.
inline void Prepare(Library& lib, const std::string& base) {
  lib.base = base;
  lib.annHome = base + "/home/ann";
  lib.bobHome = base + "/home/bob";
  for (const std::string& d :
       {base + "/var/log", base + "/media", base + "/doc", base + "/etc",
        lib.annHome + "/Photos/master", lib.annHome + "/Photos/preview",
        lib.bobHome + "/Photos/master", lib.bobHome + "/Photos/preview", base + "/src"}) {
    fs::create_directories(d);
  }
  // The schema as the daemon's start-up applies it, so a daemon started on the base later
  // finds nothing to migrate.
  common::Error migrated = migrator::StartDirod(base + "/var/assets.db", base + "/doc",
                                                migrations::SchemaStatements(), 0750);
  ASSERT_TRUE(migrated.IsNone()) << migrated.Text();
  auto db = dbx::OpenDB(base + "/var/assets.db", nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  // Passwords are stored plain: the daemon accepts them and upgrades them at the first login.
  common::Error err = (*db)->InQuery([&](const common::Context&, dbx::Tx& tx) {
    for (auto [id, name, home] : {std::tuple{1, "ann", lib.annHome}, {2, "bob", lib.bobHome}}) {
      if (common::Error e =
              tx.Exec("INSERT INTO user (id, user_name, password, phone, email, nick_name, "
                      "home_dir, admin, status, create_time, last_modified_time, "
                      "last_login_time) VALUES (?, ?, 'pw', '', '', ?, ?, 1, 0, "
                      "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', "
                      "'2026-01-01 00:00:00+00:00')",
                      id, name, name, home)
                  .error();
          e.Failed()) {
        return e;
      }
    }
    return tx
        .Exec(
            "INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'phone'), "
            "(2, 2, 'tablet')")
        .error();
  });
  ASSERT_TRUE(err.IsNone()) << err.Text();
  (void)(*db)->Close();
  for (auto [id, name, home] : {std::tuple{1, "ann", lib.annHome}, {2, "bob", lib.bobHome}}) {
    user::User u;
    u.ID = id;
    u.Name = name;
    u.HomeDir = home;
    lib.users.push_back(u);
  }
}

// A small JPEG of its own content (`shade` makes it differ).
inline void MakeJPEG(const std::string& path, int shade) {
  vips::VImage img = vips::VImage::black(48, 32, vips::VImage::option()->set("bands", 3));
  (img + (shade * 7) % 256).cast(VIPS_FORMAT_UCHAR).jpegsave(path.c_str());
}

inline void MakeMOV(const std::string& path) {
  auto out = cmd::RunContext(
      common::Context::Background(), "ffmpeg",
      {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "0.5", "-y", path});
  ASSERT_TRUE(out) << out.error().Text();
}

inline void WriteZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zf, nullptr);
  for (const auto& [name, data] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(
        zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0),
        ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

// One asset of `user` on 2020-01-`day` through CreateAsset (moved, or left in place) and the
// in-memory index, with WebP previews of `previews` widths made by the preview runner.
inline void AddAsset(handler::Handler& h, Library& lib, const std::string& label, int64_t user,
                     int day, const std::string& kind, int shade, std::vector<int> previews,
                     bool move = true, const std::string& stillShadeFrom = "") {
  const std::string src = fmt::sprintf("%s/src/%s", lib.base, label);
  Seeded s;
  s.user = user;
  s.day = day;
  std::string still;
  if (kind == "jpg") {
    MakeJPEG(src + ".jpg", shade);
    s.extID = 1;
  } else if (kind == "mov") {
    MakeMOV(src + ".mov");
    s.extID = 5;
  } else {  // a live photo: the still beside the archive of still and clip
    still = src + "_image.jpg";
    MakeJPEG(still, stillShadeFrom.empty() ? shade : shade - 1);
    WriteZip(src + ".zip", {{"IMG.JPG", testutil::ReadFile(still)},
                            {"IMG.MOV", "clip " + std::to_string(shade)}});
    s.extID = 0;
  }
  const std::string file = src + "." + (kind == "live" ? std::string("zip") : kind);
  if (s.extID == 0) {
    auto lh = asset::GetLivePhotoFileSHA(file);
    ASSERT_TRUE(lh) << lh.error().Text();
    s.hash = lh->TotalSHA1;
  } else {
    auto sha = common::GetFileSHA(file);
    ASSERT_TRUE(sha);
    s.hash = *sha;
  }
  types::Asset a;
  a.Hash = s.hash;
  a.Date =
      types::ZuviTime(common::Time::Date(2020, 1, day, 12, 0, 0, 0, common::Location::Local()));
  asset::CreatedAsset created;
  common::Error err = asset::InQueryWithFiles(
      *h.db, h.gCtx, [&](const common::Context& ctx, dbx::Tx& tx, asset::FileJournal& files) {
        auto c = asset::CreateAsset(tx, files, user, user, s.extID, file, still, a, 0750, move);
        if (!c) return c.error();
        created = std::move(*c);
        return common::Error();
      });
  ASSERT_TRUE(err.IsNone()) << err.Text();
  auto id = asset::ParseAssetID(a.Name);
  ASSERT_TRUE(id);
  s.id = *id;
  if (h.memdb) {
    auto g = h.memdb->Lock();
    ASSERT_TRUE(h.memdb->Insert(g, a, user, 2020, 1, day).IsNone());
    if (!move) (void)h.memdb->UpdateStatus(g, user, 2020, 1, day, a.Name, 1);
  }
  const std::string home = user == 1 ? lib.annHome : lib.bobHome;
  const std::string dayDir = fmt::sprintf("%s/Photos/master/2020/01/%02d", home, day);
  s.master = fmt::sprintf("%s/%s.%s", dayDir, s.name(), s.extID == 0 ? std::string("zip") : kind);
  if (s.extID == 0) s.still = fmt::sprintf("%s/%s_image.jpg", dayDir, s.name());
  for (int w : previews) {
    auto p = h.getAssetPreviewPath(user, 12, s.hash, w, 0, types::AssetIDTypeHash);
    ASSERT_TRUE(p) << label << ": " << p.error().Text();
  }
  lib.assets[label] = s;
}

// The assets of the table, in this order (so asset 1 and asset 12 share day 15).
inline void Seed(handler::Handler& h, Library& lib) {
  const std::vector<int> pv = {320};
  AddAsset(h, lib, "J1", 1, 15, "jpg", 1, pv);
  AddAsset(h, lib, "A", 1, 1, "jpg", 2, pv);
  AddAsset(h, lib, "B", 1, 2, "jpg", 3, pv);
  AddAsset(h, lib, "D1", 1, 4, "jpg", 4, pv);
  AddAsset(h, lib, "D2", 1, 6, "jpg", 5, pv);
  AddAsset(h, lib, "D3", 1, 7, "jpg", 6, pv);
  AddAsset(h, lib, "E", 1, 8, "jpg", 7, pv);
  AddAsset(h, lib, "F", 1, 9, "jpg", 8, pv);
  AddAsset(h, lib, "G", 1, 10, "live", 9, pv);
  AddAsset(h, lib, "H1", 1, 11, "live", 10, pv);
  AddAsset(h, lib, "I", 1, 14, "jpg", 11, {320, 640});
  AddAsset(h, lib, "J12", 1, 15, "jpg", 12, pv);
  AddAsset(h, lib, "H2", 1, 12, "live", 13, pv);
  AddAsset(h, lib, "H3a", 1, 13, "live", 14, pv);
  AddAsset(h, lib, "H3b", 1, 13, "live", 15, pv, true, "H3a");  // the still of H3a
  AddAsset(h, lib, "K1a", 1, 16, "jpg", 16, pv);
  AddAsset(h, lib, "K1b", 1, 16, "jpg", 17, pv);
  AddAsset(h, lib, "L", 1, 17, "jpg", 18, {}, false);
  AddAsset(h, lib, "M", 1, 18, "mov", 19, pv);
  AddAsset(h, lib, "C1", 1, 19, "jpg", 20, pv);
  AddAsset(h, lib, "C2", 1, 20, "live", 21, pv);
  AddAsset(h, lib, "bob", 2, 1, "jpg", 22, pv);
}

inline void Change(Library& lib) {
  auto& A = lib.assets;
  fs::remove(A["A"].master);
  testutil::WriteFile(A["B"].master, "changed content");
  lib.extraFile = lib.masterDay(3) + "/20200103_999.jpg";
  fs::create_directories(lib.masterDay(3));
  testutil::WriteFile(lib.extraFile, "extra file");
  fs::create_directories(lib.masterDay(5));
  fs::rename(A["D1"].master, fmt::sprintf("%s/20200105_%d.jpg", lib.masterDay(5), A["D1"].id));
  fs::rename(A["D2"].master, lib.masterDay(6) + "/" + A["D2"].name() + ".jpeg");
  fs::rename(A["D3"].master, lib.masterDay(7) + "/" + A["D3"].name() + ".JPG");
  fs::copy_file(A["E"].master, lib.masterDay(8) + "/20200108_1.jpg");
  fs::resize_file(A["F"].master, 0);
  fs::resize_file(A["G"].still, 0);
  fs::remove(A["H1"].still);
  fs::remove(A["H2"].master);
  fs::copy_file(A["H3a"].still, A["H3b"].still, fs::copy_options::overwrite_existing);
  lib.emptyPreview = lib.previewDay(14) + "/" + A["I"].name() + "_640_0.webp";
  ASSERT_TRUE(fs::exists(lib.emptyPreview));
  fs::resize_file(lib.emptyPreview, 0);
  for (const auto& e : fs::directory_iterator(lib.previewDay(15))) {
    if (e.path().filename().string().rfind(A["J1"].name() + "_", 0) == 0) fs::remove(e.path());
  }
  fs::remove_all(lib.previewDay(16));
  fs::remove_all(lib.bobHome + "/Photos/master");
}

// ---- the expected texts (plain form) ----

// The listing lines of `prefix` in the flat `folder` as the report prints them (plain form).
inline std::string Listing(const std::string& prefix, const std::string& folder) {
  std::string out = folder + "\n";
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  bool found = false;
  for (const std::string& n : names) {
    if (n.rfind(prefix, 0) != 0) continue;
    found = true;
    struct stat st {};
    ::lstat((fs::path(folder) / n).c_str(), &st);
    common::Time t = common::Time::FromUnix(st.st_mtim.tv_sec).Local();
    out += fmt::sprintf("%s %d %04d-%02d-%02dT%02d:%02d:%02dZ\n", n, st.st_size, t.Year(),
                        t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second());
  }
  if (!found) out += "!!! NOT FOUND\n";
  return out;
}

// Per kind, ann's expected findings after Change in the order of discovery, each its plain text
// (the finding line and its listings); kind 16 by its fixed line.
inline std::map<int, std::vector<std::string>> Expected(Library& lib) {
  auto& A = lib.assets;
  std::map<int, std::vector<std::string>> k;
  auto md = [&](int day) { return lib.masterDay(day) + "/"; };
  // 0: the empty still read as an archive.
  auto emptyStill = asset::GetLivePhotoFileSHA(A["G"].still);
  k[check::GeneralError] = {"while get file sha for asset Path: " + A["G"].still + ": " +
                            emptyStill.error().Text() + "\n"};
  // 1-5, from the walk (days in order).
  k[check::LivePhotoZIPNotExist] = {
      A["H2"].name() + "_image.jpg : live photo image file is exist, but zip file is not exist\n" +
      Listing(A["H2"].name(), md(12))};
  k[check::LivePhotoImageNotExist] = {
      A["G"].name() + ".zip : live photo zip file is exist, but image file is not exist\n" +
          Listing(A["G"].name(), md(10)),
      A["H1"].name() + ".zip : live photo zip file is exist, but image file is not exist\n" +
          Listing(A["H1"].name(), md(11))};
  auto stillSum = common::GetFileSHA(A["H3a"].still);
  k[check::LivePhotoImageDuplicate] = {
      fmt::sprintf("%s_image.jpg = %s_image.jpg: live photo image has same hash %s\n",
                   A["H3b"].name(), A["H3a"].name(), *stillSum) +
      Listing(A["H3b"].name(), md(13)) + Listing(A["H3a"].name(), md(13))};
  k[check::LivePhotoImageZeroSize] = {A["G"].name() +
                                      "_image.jpg : live photo image file size is 0\n" +
                                      Listing(A["G"].name(), md(10))};
  k[check::AssetZeroSize] = {A["F"].name() + ".jpg : asset file size is 0\n" +
                             Listing(A["F"].name(), md(9))};
  // 6: the database pass (index order: days ascending).
  k[check::AssetMissInFS] = {
      A["A"].name() + ".jpg : asset in DB not found in file system or wrong SHA\n" +
          Listing(A["A"].name() + ".jpg", md(1)),
      A["B"].name() + ".jpg : asset in DB not found in file system or wrong SHA\n" +
          Listing(A["B"].name() + ".jpg", md(2))};
  // 7-11: the file-system pass (files in walk order).
  k[check::AssetMissInDB] = {
      A["B"].name() + ".jpg : asset in file system not found in DB\n" +
          Listing(A["B"].name(), md(2)),
      "20200103_999.jpg : asset in file system not found in DB\n" + Listing("20200103_999", md(3))};
  const std::string moved = fmt::sprintf("20200105_%d", A["D1"].id);
  k[check::AssetDateDiff] = {
      fmt::sprintf("%s.jpg(%s) != %s.jpg(%s): expected creation date: 20200104\n", A["D1"].name(),
                   A["D1"].hash, moved, A["D1"].hash) +
      Listing(moved, md(5))};
  k[check::AssetExtDiff] = {
      fmt::sprintf("%s.jpg != %s.jpeg: expected extension: jpg\n", A["D2"].name(), A["D2"].name()) +
      Listing(A["D2"].name() + ".jpeg", md(6))};
  k[check::AssetPathDiff] = {
      fmt::sprintf("%s.jpg != %s.JPG: filepath in DB is different from file system\n",
                   A["D3"].name(), A["D3"].name()) +
      Listing(A["D3"].name(), md(7)) + Listing(A["D3"].name(), md(7))};
  k[check::AssetHashDuplicate] = {
      fmt::sprintf("%s.jpg(good) == 20200108_1.jpg(wrong): hash duplicate: %s\n", A["E"].name(),
                   A["E"].hash) +
      Listing(A["E"].name(), md(8)) + Listing("20200108_1", md(8))};
  // 14: the database pass.
  k[check::PreviewMiss] = {A["I"].name() + ".jpg : miss preview file\n" +
                               Listing(A["I"].name() + ".jpg", lib.previewDay(14)),
                           A["J1"].name() + ".jpg : miss preview file\n" +
                               Listing(A["J1"].name() + ".jpg", lib.previewDay(15))};
  k[check::PreviewDirMiss] = {"!!! no preview directory in file system\n"};
  return k;
}

// ann's whole plain section: the heading and the 17 kinds.
inline std::string ExpectedAnnPlain(Library& lib) {
  auto k = Expected(lib);
  std::string out = "--------------- ann ---------------\n";
  for (int i = 0; i < check::kKinds; ++i) {
    auto it = k.find(i);
    if (it == k.end()) {
      out += std::string(check::KindTitle(i)) + " is good\n";
    } else if (i == check::PreviewDirMiss) {
      out += it->second.front();
    } else {
      out += fmt::sprintf("%s has %d exception:\n", check::KindTitle(i), it->second.size());
      for (const std::string& f : it->second) out += f;
    }
  }
  return out;
}

inline std::string ExpectedBobPlain() {
  std::string out = "--------------- bob ---------------\n";
  for (int i = 0; i < check::kKinds; ++i) {
    if (i == check::UserMissInFS) {
      out += "!!! no such a user in file system\n";
    } else if (i == check::MasterDirMiss) {
      out += "!!! no master directory in file system\n";
    } else {
      out += std::string(check::KindTitle(i)) + " is good\n";
    }
  }
  return out;
}

}  // namespace dirod::ccheck_library
