/*
 * Checks how accounts are placed on disks, created, deleted and tracked while online, with small
 * case tables for the pure path rules and real temporary folders for the disk work. The path rules
 * feed PlanAccount, whose plan MakeAccountFolders then carries out on disk, so the later tests
 * rely on what the earlier ones establish. Tests that need tables share a fixture that opens a
 * fresh database, loads the schema and runs its steps through a few helpers. The last tests cover
 * keep-alive parsing, counting of connections per user and the queue that hands account changes to
 * a receiving loop.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/user/admin.h"
#include "migrations/schema.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using common::Error;
namespace fs = std::filesystem;

namespace {

using testutil::ReadFile;

using testutil::TempDir;

// Builds a disk record of the type the mount listing also reports. The fields not set here keep
// their defaults, so comparisons on them start from an untouched record.
types::MountDir disk(const std::string& dir, const std::string& uuid) {
  types::MountDir m;
  m.Type = "LocalFS";
  m.UUID = uuid;
  m.Dir = dir;
  return m;
}

// ---- locations ----------------------------------------------------------------------------------

TEST(GetUserDir, RulesInOrder) {
  // The order of the rules matters. A path that already ends in the user's name must be recognised
  // before the absolute rule, or /media/disk1/u7 would grow into /media/disk1/u7/u7. What remains
  // relative is reduced to its last element and placed below the mount folder, so x/disk1 loses
  // its x.
  struct Case {
    const char* location;
    const char* want;
    const char* why;
  };
  const Case cases[] = {
      {"/Volumes/disk2", "/Volumes/disk2/u7", "absolute: joined with the name"},
      {"/media/disk1/u7", "/media/disk1/u7", "already the user's folder: unchanged"},
      {"/media/disk1//u7/", "/media/disk1//u7/", "rule 1 keeps the text as it is"},
      {"media", "/media/u7", "the mount folder's own name"},
      {"disk1", "/media/disk1/u7", "a bare disk name"},
      {"x/disk1", "/media/disk1/u7", "only the last element counts"},
      {"", "/media/u7", "empty: its last element is \".\""},
      {"u7", "u7", "relative and equal to the name: unchanged"},
      {"/media/disk1/", "/media/disk1/u7", "trailing separator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user::GetUserDir(c.location, "u7", "/media"), c.want) << c.why;
  }
}

// The name is removed as plain text, not as a path element, so /media/disk1/xu7 leaves
// /media/disk1/x. Then at most one trailing slash goes. For /media/u7/ the text ends in a slash,
// the name does not match, and the slash is all that is cut: the result still holds u7.
TEST(MountPathOf, StripsNameThenOneSlash) {
  EXPECT_EQ(user::MountPathOf("/media/disk1/u7", "u7"), "/media/disk1");
  EXPECT_EQ(user::MountPathOf("/media/disk1/xu7", "u7"), "/media/disk1/x");  // text suffix
  EXPECT_EQ(user::MountPathOf("/media/u7/", "u7"), "/media/u7");
  EXPECT_EQ(user::MountPathOf("u7", "u7"), "");
}

// CheckLocation judges the location as it was typed, before GetUserDir joins it with the name.
// Relative text passes unless it has a ".." element, because it ends up below the mount folder
// anyway.
TEST(CheckLocation, RefusesTraversalAndOutsideMountDir) {
  struct Case {
    // A std::string, not a C string, because one case carries a NUL byte. Its explicit length of
    // 10 counts "/media/d", the NUL and the x; without the length the text would end at the NUL
    // and become an ordinary folder.
    std::string location;
    bool admin;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {"/media/disk1", false, true, "a disk below the mount folder"},
      {"/media/disk1/u7", false, true, "the user's folder on it"},
      {"disk1", false, true, "relative: placed below the mount folder by GetUserDir"},
      {"", false, true, "empty: the mount folder itself"},
      {"/media", false, false, "the mount folder itself is no disk"},
      {"/mediax/disk1", false, false, "a sibling that shares the prefix text"},
      {"/etc", false, false, "outside"},
      {"/etc", true, true, "the admin token may name any absolute folder"},
      {"/media/../etc", false, false, "\"..\" element"},
      {"/media/../etc", true, false, "\"..\" also for the admin"},
      {"../disk1", false, false, "relative \"..\""},
      {"/media/disk1..x", false, true, "\"..\" inside a name is no element"},
      {std::string("/media/d\0x", 10), true, false, "NUL byte"},
  };
  for (const Case& c : cases) {
    std::string why;
    Error e = user::CheckLocation("home dir", c.location, "/media", c.admin, &why);
    EXPECT_EQ(e.IsNone(), c.ok) << c.why;
    if (e.Failed()) {
      // A refusal has two parts: an error code for the caller and a readable reason in the out
      // parameter, which has to be filled whenever the check fails.
      EXPECT_TRUE(e.SameAs(common::ErrBadRequest)) << c.why;
      EXPECT_FALSE(why.empty()) << c.why;
    }
  }
  // The first argument is just the label that opens the message, so the same check can report on
  // home and backup folders.
  std::string why;
  (void)user::CheckLocation("backup dir", "/etc", "/media", false, &why);
  EXPECT_EQ(why, "backup dir /etc is outside the mount directory");
}

TEST(CheckFolderPlace, NoOverlapWithOtherAccountsOrTheBase) {
  // The list mixes awkward entries on purpose. The empty one, as from an account without a backup
  // folder, must not count as a parent of everything; the one with a trailing slash must still
  // match after cleaning; u9 is relative and can meet relative folders but no absolute ones.
  const std::vector<std::string> taken = {"/media/disk1/alice", "/media/disk2/alice", "",
                                          "/media/disk1/ann/", "u9"};
  // Two folders overlap when they are equal or when either lies inside the other, compared element
  // by element. So /media/disk1 is refused because it surrounds alice's home, while
  // /media/disk1/alicex passes although its text begins with alice's path.
  struct Case {
    std::string dir;
    std::string base;
    std::string why;  // empty: accepted
    const char* reason;
  };
  // The base directory is tested before the other accounts: "/" surrounds both, and its expected
  // message names the base. A base of "/" would contain every absolute path, so there the check
  // narrows to folders such as /var and /home, and /media/disk3/bob stays allowed.
  const Case cases[] = {
      {"/media/disk1/bob", "/srv/base", "", "a folder of its own beside the others"},
      {"/media/disk1/alicex", "/srv/base", "", "a name that only shares the prefix text"},
      {"/media/disk1/alice/Photos/master/bob", "/srv/base",
       "home dir /media/disk1/alice/Photos/master/bob overlaps another user's folder",
       "inside another user's home"},
      {"/media/disk1/alice", "/srv/base",
       "home dir /media/disk1/alice overlaps another user's folder", "another user's home itself"},
      {"/media/disk2/alice/bob", "/srv/base",
       "home dir /media/disk2/alice/bob overlaps another user's folder",
       "inside another user's backup folder"},
      {"/media/disk1", "/srv/base", "home dir /media/disk1 overlaps another user's folder",
       "around other users' homes"},
      {"/media//disk1/ann/./x", "/srv/base",
       "home dir /media//disk1/ann/./x overlaps another user's folder", "compared after cleaning"},
      {"/", "/srv/base", "home dir / overlaps the base directory", "the root holds everything"},
      {"/srv/base/home/bob", "/srv/base", "home dir /srv/base/home/bob overlaps the base directory",
       "inside the base directory"},
      {"/srv", "/srv/base", "home dir /srv overlaps the base directory", "around the base"},
      {"/srv/basement/bob", "/srv/base", "", "beside the base, sharing its prefix text"},
      {"/media/disk3/bob", "/", "", "a root base protects only its own folders"},
      {"/var/bob", "/", "home dir /var/bob overlaps the base directory",
       "inside the root base's var"},
      {"/home/bob", "/", "home dir /home/bob overlaps the base directory",
       "inside the root base's bot homes"},
      {"u9/x", "/srv/base", "home dir u9/x overlaps another user's folder",
       "relative inside relative"},
      {"/media/u9", "/srv/base", "", "a relative folder never meets an absolute one"},
  };
  for (const Case& c : cases) {
    std::string why;
    Error e = user::CheckFolderPlace("home dir", c.dir, c.base, taken, &why);
    EXPECT_EQ(e.IsNone(), c.why.empty()) << c.reason;
    if (e.Failed()) {
      EXPECT_TRUE(e.SameAs(common::ErrBadRequest)) << c.reason;
      // The message quotes the folder as given, not in its cleaned form, as the case with
      // /media//disk1/ann/./x shows.
      EXPECT_EQ(why, c.why) << c.reason;
    }
  }
}

// ---- disks -------------------------------------------------------------------------------------

TEST(ListMounts, SubFoldersOnly) {
  TempDir t;
  fs::create_directories(fs::path(t.path()) / "disk1");
  fs::create_directories(fs::path(t.path()) / "disk2");
  // A plain file and a link to a folder sit beside the two real folders. Neither may be listed;
  // following the link would report disk1 a second time under another name.
  std::ofstream(fs::path(t.path()) / "file.txt") << "x";
  fs::create_directory_symlink(fs::path(t.path()) / "disk1", fs::path(t.path()) / "link");
  auto m = user::ListMounts(t.path());
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 2u);
  // The map is keyed by the full path of the disk folder, the same text the record holds in Dir.
  // PlanAccount looks disks up in a map of this shape.
  const auto& d1 = m->at((t / "disk1"));
  EXPECT_EQ(d1.Dir, (t / "disk1"));
  EXPECT_EQ(d1.Type, "LocalFS");
  EXPECT_TRUE(m->contains((t / "disk2")));

  // A mount folder that cannot be opened is a failure with the path in its text, not an empty
  // list.
  auto missing = user::ListMounts((t / "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (t / "nope") + ": no such file or directory");
}

// The result tells whether the marker was there already: false means this call wrote it, true
// means it was found. A failure is reported separately through the error.
TEST(MigrateMntUUID, MarksOnceAndNeedsPhotos) {
  TempDir t;
  types::MountDir mnt;
  mnt.Type = "LocalFS";
  mnt.Dir = t.path();
  const fs::path marker = fs::path(t.path()) / "u7" / ".zuvi" / "disk_uuid";

  // The user's folder has no Photos yet, which is taken as a sign that the disk is not mounted.
  // The call must then leave nothing behind, since a marker written now would land in the bare
  // mount point; hence the check that even the .zuvi folder is absent.
  auto r = user::MigrateMntUUID("u7", mnt, 0750, 0640);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(common::ErrDeviceNotMount));
  EXPECT_FALSE(fs::exists(marker.parent_path()));

  fs::create_directories(fs::path(t.path()) / "u7" / "Photos");
  r = user::MigrateMntUUID("u7", mnt, 0750, 0640);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  // The record has no UUID, so the marker holds the type and the colon with nothing after it. That
  // text is still not empty, which is what lets the next call see the disk as marked.
  EXPECT_EQ(ReadFile(marker), "LocalFS:");
  // The last argument, 0640, is the mode of the marker file: read and write for the owner, read
  // for the group, nothing for others.
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  r = user::MigrateMntUUID("u7", mnt, 0750, 0640);  // marked already
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);

  std::ofstream(marker, std::ios::trunc).flush();  // an empty marker is written again
  r = user::MigrateMntUUID("u7", mnt, 0750, 0640);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(ReadFile(marker), "LocalFS:");
}

// On failure the caller's record is emptied in place, so the type and UUID set before the call
// cannot be mistaken for those of a marked disk. The two halves reach this through different
// errors: first the folder cannot be made, then the file cannot be created.
TEST(MigrateMntUUID, FailuresClearTheRecord) {
  TempDir t;
  fs::create_directories(fs::path(t.path()) / "u7" / "Photos");
  // A regular file already holds the name .zuvi, so making a folder of that name must fail
  // whatever rights the test runs with.
  std::ofstream(fs::path(t.path()) / "u7" / ".zuvi") << "a file where the folder goes";
  types::MountDir mnt = disk(t.path(), "abc");
  auto r = user::MigrateMntUUID("u7", mnt, 0750, 0640);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(common::ErrMkdir));
  EXPECT_EQ(mnt.Type, "");
  EXPECT_EQ(mnt.UUID, "");

  // The marker is never written through a link.
  fs::remove(fs::path(t.path()) / "u7" / ".zuvi");
  // The blocking file was removed just before, so this time the folder is in place and the call
  // gets as far as creating the marker itself.
  fs::create_directories(fs::path(t.path()) / "u7" / ".zuvi");
  // The link dangles: its target does not exist. An ordinary create would follow it and make the
  // target, so the absence of "elsewhere" afterwards proves that the link was not followed.
  fs::create_symlink(fs::path(t.path()) / "elsewhere",
                     fs::path(t.path()) / "u7" / ".zuvi" / "disk_uuid");
  types::MountDir mnt2 = disk(t.path(), "abc");
  r = user::MigrateMntUUID("u7", mnt2, 0750, 0640);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(common::ErrCreateFile));
  EXPECT_EQ(mnt2.Type, "");
  EXPECT_FALSE(fs::exists(fs::path(t.path()) / "elsewhere"));
}

// Sizes are block counts times the block size, in MiB. The total is 3 * 2^30 blocks of 4096 bytes,
// or 12 TiB, which is 12 * 2^20 MiB; a 32-bit product would lose the high part. The free size is
// 2^20 * 4096 bytes, or 4096 MiB.
TEST(SpaceReply, FreeBlocksInMiBComputedIn64Bits) {
  user::StatFs st;
  st.blockSize = 4096;
  st.blocks = 3ull << 30;  // 12 TiB: the product needs 64 bits
  st.free = 1ull << 20;    // 4 GiB free
  // Set far below the free count so the two cannot be confused: a reply computed from this field
  // would show 4 MiB instead of 4096.
  st.avail = 1ull << 10;   // of which few are available to the daemon
  types::MountDir m = user::SpaceReply("/media/disk1/u7", st);
  EXPECT_EQ(m.Dir, "/media/disk1/u7");
  EXPECT_EQ(m.FreeSize, 4096u);
  EXPECT_EQ(m.TotalSize, 12ull << 20);
  EXPECT_EQ(m.Type, "");
  EXPECT_EQ(m.Error, "");

  // The root folder exists on any host that runs the tests, so a real query can be made without
  // assuming anything about its size beyond a block size above zero.
  auto real = user::GetStatfs("/");
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_GT(real->blockSize, 0u);
  auto missing = user::GetStatfs("/no/such/folder");
  ASSERT_FALSE(missing);
  // The text is the bare system message without the path, unlike the failure of ListMounts, which
  // names the folder it tried to open.
  EXPECT_EQ(missing.error().Text(), "no such file or directory");
}

// ---- the database side -------------------------------------------------------------------------

class AdminDBTest : public ::testing::Test {
 protected:
  // Gives each test its own database file with the full schema. A fatal failure in here, including
  // one raised inside Must, makes the framework skip the test body, so no test runs on a
  // half-built schema.
  void SetUp() override {
    auto db = dbx::OpenDB((t_ / "assets.db"), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    // The handle has to be stored before the schema step, because Must works on db_.
    db_ = std::move(*db);
    Must([](const common::Context&, dbx::Tx& tx) {
      for (const std::string& s : migrations::SchemaStatements()) {
        if (Error e = tx.Exec(s).error(); e.Failed()) return e;
      }
      return Error();
    });
  }

  // Runs one database step and turns its error into a test failure. The assertion returns from
  // this helper alone; the calling test carries on, so later checks may fail as a consequence of
  // the first one.
  void Must(const dbx::Step& step) {
    Error e = db_->InQuery(step);
    ASSERT_TRUE(e.IsNone()) << e.Text();
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1, a value no row count can have, so a query that fails before the scan cannot
    // pass for an expected zero.
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(n); });
    return n;
  }
  // Inserts an account directly, without the planning and permission steps, and returns the id
  // that CreateUser left in the record. The home folder is text in the row here; this helper makes
  // nothing on disk.
  int64_t MakeUser(const std::string& name, int64_t flag) {
    user::User u;
    u.Name = name;
    u.Password = "pw";
    u.HomeDir = "/media/disk1/" + name;
    u.SetAdminFlag(flag);
    Must([&](const common::Context& ctx, dbx::Tx& tx) {
      return user::CreateUser(tx, u, *user::HashForStore(u.Password), "");
    });
    return u.ID;
  }
  // Asks for permission inside a query step. A step can return just an Error, so the grant travels
  // out through the captured variable and is used only when the step succeeded.
  common::Result<user::CreateGrant> May(const user::Requester& who,
                                        const std::vector<std::string>& lan) {
    user::CreateGrant g{};
    Error e = db_->InQuery([&](const common::Context& ctx, dbx::Tx& tx) {
      auto r = user::MayCreateUser(tx, who, lan);
      if (!r) return r.error();
      g = *r;
      return Error();
    });
    if (e.Failed()) return e;
    return g;
  }

  // DeleteUserCascade in a token write step of its own.
  common::Result<user::User> DeleteCascade(const std::string& name) {
    // Receives the deleted account's record from inside the step, for the same reason as the grant
    // in May. It stays a blank user if the step fails, and then the error is returned instead.
    user::User gone;
    Error e = tokens_.Write(common::Context::Background(), *db_,
                            [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& w) {
                              auto r = user::DeleteUserCascade(tx, w, name);
                              if (!r) return r.error();
                              gone = *r;
                              return Error();
                            });
    if (e.Failed()) return e;
    return gone;
  }

  // Declared first and therefore destroyed last, so the folder with the database file outlives the
  // handle that has the file open.
  TempDir t_;
  std::unique_ptr<dbx::DB> db_;
  auth::TokenTable tokens_;
};

// Walks through the rules in order: as long as no ordinary account exists anyone may create one,
// after that a valid token of a non-bot user or of the admin is needed, and failing that an
// address on the daemon's own network.
TEST_F(AdminDBTest, MayCreateUser) {
  using G = user::CreateGrant;
  const std::vector<std::string> lan = {"192.168.1.20"};
  // The four values are the outcome of the token check, whether it was the admin token, the user
  // id and the remote address. An Error() in first place means the token was valid.
  const user::Requester outsider{common::ErrInvalidToken, false, 0, "203.0.113.5"};

  // No one at all, then only bot users: anyone, from anywhere.
  auto g = May(outsider, lan);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, G::FirstAccount);
  // A bot account must not close the door: with cast1 as the sole user, an outsider still gets the
  // first-account grant.
  const int64_t bot = MakeUser("cast1", user::kFlagBotUser | user::kFlagChromecast);
  g = May(outsider, lan);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, G::FirstAccount);

  // The first ordinary account ends the open phase, so everything in the table below is judged by
  // token or address.
  const int64_t mia = MakeUser("mia", user::kFlagOrdinary);
  struct Case {
    const char* why;
    user::Requester who;
    std::optional<G> want;  // none: refused
    Error refusal;
  };
  // A failure other than the usual one, used to show that a refusal hands back the requester's own
  // token error. The bot user's token has no error of its own to hand back, so there
  // ErrInvalidToken is expected.
  const Error stored = common::ErrInvalidAdminToken;
  const Case cases[] = {
      {"no token, outside", outsider, std::nullopt, common::ErrInvalidToken},
      {"stored failure, outside", {stored, false, -1, "203.0.113.5"}, std::nullopt, stored},
      {"ordinary user's token", {Error(), false, mia, "203.0.113.5"}, G::Token, Error()},
      {"admin token", {Error(), true, -1, "203.0.113.5"}, G::Token, Error()},
      {"bot user's token grants nothing",
       {Error(), false, bot, "203.0.113.5"},
       std::nullopt,
       common::ErrInvalidToken},
      {"bot user's token on the LAN: as without a token",
       {Error(), false, bot, "192.168.9.9"},
       G::SameNetwork,
       Error()},
      {"no token, same /16",
       {common::ErrInvalidToken, false, 0, "192.168.77.1"},
       G::SameNetwork,
       Error()},
      {"no token, neighbour /16",
       {common::ErrInvalidToken, false, 0, "192.169.1.20"},
       std::nullopt,
       common::ErrInvalidToken},
      {"no token, this host: loopback is no LAN address",
       {common::ErrInvalidToken, false, 0, "127.0.0.1"},
       std::nullopt,
       common::ErrInvalidToken},
      {"no token, IPv6 LAN",
       {common::ErrInvalidToken, false, 0, "fd00::7"},
       std::nullopt,
       common::ErrInvalidToken},
      {"no token, old bracket text",
       {common::ErrInvalidToken, false, 0, "["},
       std::nullopt,
       common::ErrInvalidToken},
  };
  for (const Case& c : cases) {
    auto r = May(c.who, lan);
    if (c.want) {
      ASSERT_TRUE(r) << c.why << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.want) << c.why;
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_TRUE(r.error().SameAs(c.refusal)) << c.why << ": " << r.error().Text();
    }
  }
  // The daemon's own addresses decide: without them only this host is inside.
  EXPECT_FALSE(May({common::ErrInvalidToken, false, 0, "192.168.77.1"}, {}));
  // Loopback stays outside even when a list of LAN addresses names it.
  auto local = May({common::ErrInvalidToken, false, 0, "127.0.0.1"}, {"127.0.0.1"});
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().SameAs(common::ErrInvalidToken));
}

TEST_F(AdminDBTest, DeleteUserCascadeLeavesNoRowOfTheUser) {
  // In a fresh database anna becomes id 1 and ben id 2. The queries further down spell these
  // numbers out, so the order of these two lines must stay, and no account may be created before
  // them.
  const int64_t a = MakeUser("anna", user::kFlagOrdinary);
  const int64_t b = MakeUser("ben", user::kFlagOrdinary);
  // Assets 1 (anna) and 2 (ben), each with a row in every asset-keyed table, an album each
  // holding its owner's asset, a place link each, groups, memberships, shares, hides, devices,
  // tokens and settings.
  Must([&](const common::Context&, dbx::Tx& tx) {
    const char* now = "2026-01-01 00:00:00+00:00";
    for (int64_t u : {a, b}) {
      // The asset takes its owner's id as its own, and album and group reuse the same number. That
      // makes "1" mean anna's and "2" mean ben's in all the tables checked later.
      const int64_t asset = u == a ? 1 : 2;
      if (Error e = tx.Exec("INSERT INTO asset (id, user_id, year, month, day, ext_id, hash, "
                            "device_id, create_time, upload_time) VALUES (?, ?, 2020, 1, 1, 1, "
                            "?, 1, ?, ?)",
                            asset, u, std::string(40, u == a ? 'a' : 'b'), now, now)
                        .error();
          e.Failed()) {
        return e;
      }
      if (Error e = tx.Exec("INSERT INTO metadata (category, source_device, asset_id, name, "
                            "value, model, version, create_time, last_modified_time) VALUES "
                            "(0, 0, ?, 'n', 'v', 'm', 1, ?, ?)",
                            asset, now, now)
                        .error();
          e.Failed()) {
        return e;
      }
      // Entries 1 to 9 of kAssetTables have the same columns and can share one statement; tables
      // with other columns have inserts of their own around this loop. A table name cannot be
      // bound as a parameter, so it is joined into the text. Reordering that array can break this
      // loop.
      for (size_t i = 1; i <= 9; ++i) {
        std::string sql = "INSERT INTO " + std::string(user::kAssetTables[i]) +
                          " (source_device, asset_id, name, value, model, version, create_time, "
                          "last_modified_time) VALUES (0, ?, 'n', 'v', 'm', 1, ?, ?)";
        if (Error e = tx.Exec(sql, asset, now, now).error(); e.Failed()) return e;
      }
      for (const char* sql :
           {"INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES (?, 1, 1)",
            "INSERT INTO asset_album_camera_make (make_id, asset_id) VALUES (1, ?)"}) {
        if (Error e = tx.Exec(sql, asset).error(); e.Failed()) return e;
      }
      if (Error e = tx.Exec("INSERT INTO album (id, user_id, title, description, author, "
                            "create_time, last_modified_time) VALUES (?, ?, 't', '', '', ?, ?)",
                            asset, u, now, now)
                        .error();
          e.Failed()) {
        return e;
      }
      for (const char* sql : {"INSERT INTO asset_album (asset_id, album_id, create_time) "
                              "VALUES (?, ?, ?)",
                              "INSERT INTO asset_album_geo (asset_id, album_id, create_time) "
                              "VALUES (?, ?, ?)"}) {
        // The id is bound twice, once as asset and once as album, because the two numbers are
        // equal by construction.
        if (Error e = tx.Exec(sql, asset, asset, now).error(); e.Failed()) return e;
      }
      if (Error e = tx.Exec("INSERT INTO groups (id, group_name, owner_id, create_time, "
                            "last_modified_time) VALUES (?, 'g', ?, ?, ?)",
                            asset, u, now, now)
                        .error();
          e.Failed()) {
        return e;
      }
      // Membership is crossed: anna joins ben's group 2 and ben joins anna's group 1. This
      // separates removal by member from removal by group, since anna's row must go while ben's
      // row in her vanished group stays.
      if (Error e = tx.Exec("INSERT INTO member (group_id, user_id, create_time) VALUES (?, ?, ?)",
                            u == a ? 2 : 1, u, now)
                        .error();
          e.Failed()) {
        return e;
      }
      if (Error e =
              tx.Exec("INSERT INTO device (user_id, device_name) VALUES (?, 'phone')", u).error();
          e.Failed()) {
        return e;
      }
      if (Error e = tx.Exec("INSERT INTO token (token, user_id, device_id, create_time, "
                            "expire_time) VALUES (?, ?, 1, ?, ?)",
                            "tok" + std::to_string(u), u, now, now)
                        .error();
          e.Failed()) {
        return e;
      }
      // Settings belong to a user through the key text alone, as in user-1-1 for anna. The cascade
      // has to match that text up to the dash after the id.
      if (Error e = tx.Exec("INSERT INTO conf (key, value) VALUES (?, '{}')",
                            "user-" + std::to_string(u) + "-1")
                        .error();
          e.Failed()) {
        return e;
      }
    }
    // One share each way between them, one share between ben and a third id, hides.
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}, std::pair{b, int64_t{99}}}) {
      // All three shares name asset 1, which is anna's. The one from ben to 99 is expected to
      // survive her deletion, so shares are removed by sender or receiver and not by the asset
      // they point to.
      if (Error e = tx.Exec("INSERT INTO share (share_type, sender_id, receiver_id, asset_id, "
                            "read_flag, create_time, expire_time, last_modified_time) VALUES "
                            "(0, ?, ?, 1, 0, ?, ?, ?)",
                            from, to, now, now, now)
                        .error();
          e.Failed()) {
        return e;
      }
    }
    for (int64_t u : {a, b}) {
      if (Error e = tx.Exec("INSERT INTO assets_hide (share_id, receiver_id, group_id, "
                            "create_time) VALUES (?, ?, 0, ?)",
                            u, u, now)
                        .error();
          e.Failed()) {
        return e;
      }
    }
    // A settings key of user 11 must survive the deletion of user 1.
    return tx.Exec("INSERT INTO conf (key, value) VALUES ('user-11-1', '{}')").error();
  });

  auto deleted = DeleteCascade("anna");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  // The cascade returns the account as it was, so the caller still has its id and kind after the
  // row is gone.
  const user::User gone = *deleted;
  EXPECT_EQ(gone.ID, a);
  EXPECT_FALSE(gone.IsBotUser());

  // Nothing of anna or of her asset 1 / album 1 / group 1 is left; ben's rows are all there.
  for (std::string_view table : user::kAssetTables) {
    const std::string t(table);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + t + " WHERE asset_id = 1"), 0) << t;
    // Exactly one row of ben's is expected in each listed table. A table added to kAssetTables
    // without a matching insert above therefore fails here, which keeps this test in step with the
    // list.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + t + " WHERE asset_id = 2"), 1) << t;
  }
  struct Left {
    const char* sql;
    int64_t want;
  };
  // Most tables are queried twice: once for anna's rows, which must be zero, and once in total,
  // where the remaining 1 shows that ben's row was not swept away with hers.
  const Left left[] = {
      {"SELECT COUNT(*) FROM user WHERE id = 1", 0},
      {"SELECT COUNT(*) FROM user WHERE id = 2", 1},
      {"SELECT COUNT(*) FROM asset WHERE user_id = 1", 0},
      {"SELECT COUNT(*) FROM asset", 1},
      {"SELECT COUNT(*) FROM album WHERE user_id = 1", 0},
      {"SELECT COUNT(*) FROM asset_album WHERE album_id = 1", 0},
      {"SELECT COUNT(*) FROM asset_album", 1},
      {"SELECT COUNT(*) FROM asset_album_geo WHERE asset_id = 1", 0},
      {"SELECT COUNT(*) FROM asset_album_geo", 1},
      {"SELECT COUNT(*) FROM groups WHERE owner_id = 1", 0},
      {"SELECT COUNT(*) FROM groups", 1},
      {"SELECT COUNT(*) FROM member WHERE user_id = 1", 0},
      // ben's membership of anna's (now gone) group stays, as the groups' own rules say.
      {"SELECT COUNT(*) FROM member WHERE user_id = 2", 1},
      {"SELECT COUNT(*) FROM share WHERE sender_id = 1 OR receiver_id = 1", 0},
      {"SELECT COUNT(*) FROM share", 1},
      {"SELECT COUNT(*) FROM assets_hide WHERE receiver_id = 1", 0},
      {"SELECT COUNT(*) FROM assets_hide", 1},
      {"SELECT COUNT(*) FROM device WHERE user_id = 1", 0},
      {"SELECT COUNT(*) FROM token WHERE user_id = 1", 0},
      {"SELECT COUNT(*) FROM token", 1},
      {"SELECT COUNT(*) FROM conf WHERE key = 'user-1-1'", 0},
      {"SELECT COUNT(*) FROM conf WHERE key IN ('user-2-1', 'user-11-1')", 2},
  };
  for (const Left& l : left) EXPECT_EQ(Count(l.sql), l.want) << l.sql;

  // Deleting the same name again must report an unknown user instead of succeeding with nothing to
  // do.
  Error e = DeleteCascade("anna").error();
  EXPECT_TRUE(e.SameAs(common::ErrNotExistUser)) << e.Text();
}

// A bot user loses its account, groups and tokens like anyone else, but its device row stays. The
// test before this one expects zero device rows for an ordinary user, so the cascade has to look
// at the kind of account.
TEST_F(AdminDBTest, DeletingABotUserKeepsItsDevices) {
  const int64_t bot = MakeUser("cast1", user::kFlagBotUser);
  Must([&](const common::Context&, dbx::Tx& tx) {
    const char* now = "2026-01-01 00:00:00+00:00";
    if (Error e =
            tx.Exec("INSERT INTO device (user_id, device_name) VALUES (?, 'dirod')", bot).error();
        e.Failed()) {
      return e;
    }
    if (Error e = tx.Exec("INSERT INTO groups (group_name, owner_id, create_time, "
                          "last_modified_time) VALUES ('g', ?, ?, ?)",
                          bot, now, now)
                      .error();
        e.Failed()) {
      return e;
    }
    return tx
        .Exec(
            "INSERT INTO token (token, user_id, device_id, create_time, expire_time) "
            "VALUES ('t', ?, 1, ?, ?)",
            bot, now, now)
        .error();
  });
  ASSERT_TRUE(DeleteCascade("cast1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM token"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device"), 1);
}

// ---- creation plan -----------------------------------------------------------------------------

user::User withMetadata(const std::string& name,
                        std::vector<std::pair<std::string, nlohmann::json>> md) {
  user::User u;
  u.Name = name;
  u.BotUser = true;
  // Without entries the optional map stays unset, which is different from a map that lacks the
  // wanted key. The next test needs both forms, as "no metadata" and "no DeviceIP".
  if (!md.empty()) {
    u.Metadatas.emplace();
    for (auto& [k, v] : md) (*u.Metadatas)[k] = user::JSONValue{v};
  }
  return u;
}

// A receiver is described by two texts, an IP and a port. The outcome is an address, no receiver
// at all, or a failure, and a half-filled pair counts as a failure.
TEST(CastAddressOf, MetadataRules) {
  using J = nlohmann::json;
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, J>> md;
    std::optional<std::string> want;  // "ip:port"; "" for no receiver; none: failure below
    const char* failure;
  };
  // The IP is looked at first: an IP of 7 fails for its type although the port is missing too. The
  // port must be a text holding a number, so the JSON number 8009 is refused while "8009" passes.
  // Empty IP and port 0 together mean no receiver.
  const Case cases[] = {
      {"no metadata", {}, "", nullptr},
      {"no DeviceIP", {{"Other", "x"}}, "", nullptr},
      {"IP and port",
       {{"DeviceIP", "192.168.1.30"}, {"DevicePort", "8009"}},
       "192.168.1.30:8009",
       nullptr},
      {"empty IP, port 0", {{"DeviceIP", ""}, {"DevicePort", "0"}}, "", nullptr},
      {"IP not a text", {{"DeviceIP", 7}}, std::nullopt, "chrome cast IP is not string"},
      {"no port", {{"DeviceIP", "192.168.1.30"}}, std::nullopt, "chrome cast port not exist"},
      {"port a number",
       {{"DeviceIP", "192.168.1.30"}, {"DevicePort", 8009}},
       std::nullopt,
       "chrome cast port 8009 is not int, false"},
      {"port no number",
       {{"DeviceIP", "192.168.1.30"}, {"DevicePort", "80x"}},
       std::nullopt,
       "strconv.Atoi: parsing \"80x\": invalid syntax"},
      {"IP without port",
       {{"DeviceIP", "192.168.1.30"}, {"DevicePort", "0"}},
       std::nullopt,
       "chromecast should have both IP (192.168.1.30) and port (0)"},
      {"port without IP",
       {{"DeviceIP", ""}, {"DevicePort", "8009"}},
       std::nullopt,
       "chromecast should have both IP () and port (8009)"},
  };
  for (const Case& c : cases) {
    auto r = user::CastAddressOf(withMetadata("tv", c.md));
    if (c.want) {
      ASSERT_TRUE(r) << c.why << ": " << r.error().Text();
      // Two layers are opened here. The result itself has succeeded, and the optional inside it
      // may still be empty, which the table writes as an empty text.
      EXPECT_EQ(*r ? (*r)->ip + ":" + std::to_string((*r)->port) : "", *c.want) << c.why;
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().Text(), c.failure) << c.why;
    }
  }
}

// PlanAccount works out an account's final folders, flag, disks and receiver without needing them
// to exist; none of the paths used here are created by the test. The cases build on one another by
// changing the same user and settings.
TEST(PlanAccount, KindsFoldersAndDisks) {
  user::MountMap mounts;
  mounts["/media/disk1"] = disk("/media/disk1", "");
  // In order: the base directory, the mount folder, whether the admin token is in use, the
  // daemon's LAN addresses and the folders already taken by other accounts.
  user::CreateSettings s{"/base", "/media", false, {"192.168.1.20"}, {}};

  // An ordinary user on a listed disk, with a backup on an unlisted one.
  user::User u;
  u.Name = "u7";
  u.HomeDir = "disk1";
  u.BackupDir = "/media/disk2";
  std::string why;
  auto p = user::PlanAccount(u, mounts, s, &why);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->user.HomeDir, "/media/disk1/u7");
  EXPECT_EQ(p->user.BackupDir, "/media/disk2/u7");
  EXPECT_EQ(p->user.AdminFlag(), 1);
  // The home disk is found by taking the user's name off the planned home, /media/disk1/u7, and
  // looking up what is left.
  EXPECT_EQ(p->homeMnt.Dir, "/media/disk1");
  ASSERT_TRUE(p->backupMnt);
  // This disk is not in the map, yet the plan goes ahead with a plain LocalFS record for it, so a
  // backup folder may name a disk that was not listed.
  EXPECT_EQ(p->backupMnt->Dir, "/media/disk2");
  EXPECT_EQ(p->backupMnt->Type, "LocalFS");
  EXPECT_FALSE(p->cast);
  // The list is compared in order: the home gets its master and preview folders, the backup a bare
  // Photos folder.
  EXPECT_EQ(p->folders,
            (std::vector<std::string>{"/media/disk1/u7/Photos/master",
                                      "/media/disk1/u7/Photos/preview", "/media/disk2/u7/Photos"}));

  // A bot user lives under BASE/home whatever it asked for; a receiver on loopback or the LAN.
  auto bot = withMetadata("tv", {});
  // The requested folder would be refused for an ordinary user. For a bot user it is ignored, not
  // rejected, and the plan uses the fixed place instead.
  bot.HomeDir = "/etc";
  p = user::PlanAccount(bot, mounts, s, &why);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->user.HomeDir, "/base/home/tv");
  EXPECT_EQ(p->user.AdminFlag(), 2);
  EXPECT_EQ(p->folders,
            (std::vector<std::string>{"/base/home/tv/Photos/share", "/base/home/tv/Photos/master",
                                      "/base/home/tv/Photos/preview"}));

  // The second address shares 192.168 with the daemon's 192.168.1.20. Loopback is accepted for a
  // receiver, although MayCreateUser does not treat a requester on loopback as part of the
  // network.
  for (const char* ip : {"127.0.0.1", "192.168.3.3"}) {
    auto cast = withMetadata("tv", {{"DeviceIP", ip}, {"DevicePort", "8009"}});
    p = user::PlanAccount(cast, mounts, s, &why);
    ASSERT_TRUE(p) << ip << ": " << p.error().Text();
    // The plain bot user above has flag 2; a receiver adds 4 to it.
    EXPECT_EQ(p->user.AdminFlag(), 6) << ip;
    ASSERT_TRUE(p->cast);
    EXPECT_EQ(p->cast->ip, ip);
  }
  auto far = withMetadata("tv", {{"DeviceIP", "8.8.8.8"}, {"DevicePort", "8009"}});
  p = user::PlanAccount(far, mounts, s, &why);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "chrome cast IP 8.8.8.8 is not on the local network");
  // The address is acceptable here, so the refusal comes from the port, which is above 65535, the
  // highest one possible.
  auto badPort = withMetadata("tv", {{"DeviceIP", "127.0.0.1"}, {"DevicePort", "70000"}});
  EXPECT_FALSE(user::PlanAccount(badPort, mounts, s, &why));

  // Locations outside the mount folder: refused, but for the admin token.
  u.HomeDir = "/etc";
  // The backup folder is cleared so that the home folder is the one thing left to refuse, and the
  // message can be tied to it.
  u.BackupDir.clear();
  p = user::PlanAccount(u, mounts, s, &why);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().SameAs(common::ErrBadRequest));
  EXPECT_EQ(why, "home dir /etc is outside the mount directory");
  // Stays set for the rest of the test. The refusals that follow therefore hold for the admin
  // token as well: a ".." element first, then the overlaps.
  s.admin = true;
  p = user::PlanAccount(u, mounts, s, &why);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user.HomeDir, "/etc/u7");
  // Back to a valid home, so the failure can come from the backup folder alone.
  u.HomeDir = "disk1";
  u.BackupDir = "/media/../etc";
  EXPECT_FALSE(user::PlanAccount(u, mounts, s, &why));

  // Homes and backup folders may not overlap other accounts' folders or the base directory,
  // also for the admin token; a bot user's home under BASE/home is its place.
  s.taken = {"/media/disk1/alice", "/base/home/tv"};
  u.BackupDir.clear();
  u.HomeDir = "/media/disk1/alice/Photos/master";
  p = user::PlanAccount(u, mounts, s, &why);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().SameAs(common::ErrBadRequest));
  EXPECT_EQ(why, "home dir /media/disk1/alice/Photos/master/u7 overlaps another user's folder");
  // Joined with the name this becomes /base/home/u7. The area is reserved for bot users, so an
  // ordinary account may not be placed there even on the admin's request.
  u.HomeDir = "/base/home";
  p = user::PlanAccount(u, mounts, s, &why);
  ASSERT_FALSE(p);
  EXPECT_EQ(why, "home dir /base/home/u7 overlaps the base directory");
  u.HomeDir = "disk1";
  u.BackupDir = "/media/disk1/alice";
  p = user::PlanAccount(u, mounts, s, &why);
  ASSERT_FALSE(p);
  EXPECT_EQ(why, "backup dir /media/disk1/alice/u7 overlaps another user's folder");
  u.BackupDir = "/media/disk2";
  EXPECT_TRUE(user::PlanAccount(u, mounts, s, &why));
  // The bot's home, /base/home/tv2, lies inside the base directory and shares its prefix text with
  // the taken /base/home/tv. It is accepted on both counts.
  auto bot2 = withMetadata("tv2", {});
  EXPECT_TRUE(user::PlanAccount(bot2, mounts, s, &why));
  // The exemption covers the bot's home alone. Its backup folder is chosen by the requester and is
  // checked against other accounts like any other, and this one falls inside alice's home.
  bot2.BackupDir = "/media/disk1/alice/Photos";
  EXPECT_FALSE(user::PlanAccount(bot2, mounts, s, &why));
}

// Runs the whole path on a real disk: list the mounts, plan the account, then create what the plan
// names.
TEST(MakeAccountFolders, FoldersMarkerAndDocuments) {
  TempDir t;
  const std::string mount = (t / "mount");
  // Just disk1 exists when the mounts are listed. The backup goes to disk2, so creating the
  // account must also make that missing folder.
  fs::create_directories(fs::path(t.path()) / "mount" / "disk1");
  fs::create_directories(fs::path(t.path()) / "doc");
  std::ofstream(fs::path(t.path()) / "doc" / "welcome.pdf") << "hello";
  auto mounts = user::ListMounts(mount);
  ASSERT_TRUE(mounts);
  user::CreateSettings s{(t / "base"), mount, false, {}, {}};
  user::User u;
  u.Name = "u7";
  u.HomeDir = "disk1";
  u.BackupDir = "disk2";
  std::string why;
  auto p = user::PlanAccount(u, *mounts, s, &why);
  ASSERT_TRUE(p) << p.error().Text();
  // The second argument is the folder whose files are copied into the new home's Documents; the
  // two modes are for folders and files.
  Error e = user::MakeAccountFolders(*p, (t / "doc"), 0750, 0640);
  ASSERT_TRUE(e.IsNone()) << e.Text();
  const fs::path home = fs::path(t.path()) / "mount" / "disk1" / "u7";
  for (const char* sub : {"Photos/master", "Photos/preview"}) {
    EXPECT_TRUE(fs::is_directory(home / sub)) << sub;
  }
  // Made when first needed, not with the account.
  for (const char* sub : {"Photos/dirodTrash", "Photos/share", ".dirodTemp"}) {
    EXPECT_FALSE(fs::exists(home / sub)) << sub;
  }
  EXPECT_EQ(ReadFile(home / ".zuvi" / "disk_uuid"), "LocalFS:");
  EXPECT_EQ(ReadFile(home / "Documents" / "welcome.pdf"), "hello");
  const fs::path backup = fs::path(t.path()) / "mount" / "disk2" / "u7";
  EXPECT_TRUE(fs::is_directory(backup / "Photos"));
  EXPECT_EQ(ReadFile(backup / ".zuvi" / "disk_uuid"), "LocalFS:");

  // A bot user gets its folders but neither marker nor documents.
  auto bot = withMetadata("tv", {});
  p = user::PlanAccount(bot, *mounts, s, &why);
  ASSERT_TRUE(p);
  ASSERT_TRUE(user::MakeAccountFolders(*p, (t / "doc"), 0750, 0640).IsNone());
  // The base directory was not made beforehand, so the missing parents are created along with the
  // bot user's folders.
  EXPECT_TRUE(fs::is_directory(fs::path(t.path()) / "base" / "home" / "tv" / "Photos" / "share"));
  EXPECT_FALSE(fs::exists(fs::path(t.path()) / "base" / "home" / "tv" / ".zuvi"));
  EXPECT_FALSE(fs::exists(fs::path(t.path()) / "base" / "home" / "tv" / "Documents"));
}

// ---- keep-alive --------------------------------------------------------------------------------

TEST(NewKeepaliveStatus, AddressPortAndUTCTime) {
  // 2026-03-01 04:05:06 UTC seen from Asia/Kolkata (the tests' zone): the text is UTC.
  const common::Time now = common::Time::Date(2026, 3, 1, 9, 35, 6, 0, common::Location::Local());
  struct Case {
    const char* remote;
    // A list, because a request can carry the value more than once. The first entry decides: {"x",
    // "7"} gives 0, not 7, and an empty list gives 0 as well.
    std::vector<std::string> port;
    const char* ip;
    int wantPort;
  };
  const Case cases[] = {
      {"192.168.1.5:51234", {"8009"}, "192.168.1.5", 8009},
      {"[fe80::1]:51234", {}, "fe80::1", 0},
      {"10.0.0.1:1", {"x", "7"}, "10.0.0.1", 0},  // not a number: 0
      {"garbage", {"12"}, "", 12},                // cannot be split: empty IP
  };
  for (const Case& c : cases) {
    user::KeepaliveStatus st = user::NewKeepaliveStatus(c.remote, c.port, now);
    EXPECT_EQ(st.IP, c.ip) << c.remote;
    EXPECT_EQ(st.Port, c.wantPort) << c.remote;
    // The clock above shows 09:35:06 at five and a half hours ahead of UTC, which makes 04:05:06.
    // A local time printed with a Z would differ by that offset.
    EXPECT_EQ(st.LastSeen, "2026-03-01T04:05:06Z") << c.remote;
  }
}

// Counts open connections by user id. The online callback runs on every Enter, also for a second
// connection, while the offline callback waits until the count falls back to zero.
TEST(OnlineTracker, OfflineOnlyAfterTheLastConnection) {
  user::OnlineTracker tr;
  std::vector<std::string> log;
  auto online = [&] {
    log.push_back("online");
    return Error();
  };
  auto offline = [&] {
    log.push_back("offline");
    return Error();
  };
  ASSERT_TRUE(tr.Enter(5, online).IsNone());
  ASSERT_TRUE(tr.Enter(5, online).IsNone());
  ASSERT_TRUE(tr.Enter(6, online).IsNone());
  EXPECT_EQ(tr.Count(5), 2);
  ASSERT_TRUE(tr.Leave(5, offline).IsNone());
  // User 5 had two connections and has left once, so the log still holds the three entries from
  // the Enter calls and nothing else.
  EXPECT_EQ(log, (std::vector<std::string>{"online", "online", "online"}));
  ASSERT_TRUE(tr.Leave(5, offline).IsNone());
  EXPECT_EQ(log.back(), "offline");
  EXPECT_EQ(tr.Count(5), 0);
  EXPECT_EQ(tr.Count(6), 1);

  // A failed online update is not counted, and its failure comes back.
  const Error boom = Error::New("database is locked");
  Error e = tr.Enter(7, [&] { return boom; });
  EXPECT_TRUE(e.SameAs(boom));
  EXPECT_EQ(tr.Count(7), 0);
}

// Posting while no loop is listening returns false and the notice is dropped, not stored: after
// Listen the first notice received is the one posted afterwards.
TEST(ReplicaQueue, DropsWithoutLoopKeepsOrderWithOne) {
  user::ReplicaQueue q;
  EXPECT_FALSE(q.Post({true, {{"u1", "/h/u1"}}}));
  q.Listen(true);
  EXPECT_TRUE(q.Post({true, {{"u1", "/h/u1"}}}));
  EXPECT_TRUE(q.Post({false, {{"u2", ""}}}));
  auto bg = common::Context::Background();
  auto n1 = q.Receive(bg);
  auto n2 = q.Receive(bg);
  ASSERT_TRUE(n1 && n2);
  EXPECT_TRUE(n1->add);
  EXPECT_EQ(n1->users.at("u1"), "/h/u1");
  EXPECT_FALSE(n2->add);

  // The queue is empty by now, so Receive has to wait, and cancelling the context is the way to
  // end that wait without a notice.
  auto [ctx, cancel] = common::Context::WithCancel(bg);
  // The cancel function is copied into the thread under a new name, because a structured binding
  // cannot be captured by its own name in every language version. The short sleep gives Receive
  // time to be waiting already when the cancel arrives.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  // A non-fatal check on purpose: the thread must still be joined if it fails, since destroying a
  // joinable thread ends the process.
  EXPECT_FALSE(q.Receive(ctx));
  stopper.join();
}

}  // namespace
