// The consistency check through the Handler: a library seeded by the store's own functions and
// changed on disk one way per day (tests/unit/ccheck_library.h), checked with the index on and
// with no-memdb; the report in both forms, the check log, the deleted empty preview; reports of
// one hashing thread and of the default pool; a report beside a held run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "common/check/check.h"
#include "common/context.h"
#include "common/logger/logfiles.h"
#include "handler/handler.h"
#include "tests/unit/ccheck_library.h"
#include "tests/unit/testutil.h"

namespace dirod::handler {
namespace {

namespace fs = std::filesystem;
namespace lib = ccheck_library;

std::string ReportOf(const check::Runner& r, bool plain) {
  std::string out;
  r.Report(
      [&out](std::string_view s) {
        out += s;
        return common::Error();
      },
      plain);
  return out;
}

// One library and one Handler for the whole binary: libvips starts once per process.
class CcheckLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zone_ = new testutil::ZoneGuard("Asia/Kolkata");
    tmp_ = new testutil::TempDir("CcheckLibrary");
    lib_ = new lib::Library;
    conf_ = new Config;
    ASSERT_FALSE(tmp_->path().empty());
    lib::Prepare(*lib_, tmp_->path());
    // DIROD_CCHECK_NO_MEMDB: the daemon's no-memdb mode (ctest runs the binary both ways).
    lib::MakeConfig(*conf_, tmp_->path(), ::getenv("DIROD_CCHECK_NO_MEMDB") == nullptr);
    auto h = Handler::NewHandler(common::Context::Background(), *conf_);
    ASSERT_TRUE(h) << h.error().Text();
    h_ = h->release();
    lib::Seed(*h_, *lib_);
    lib::Change(*lib_);
  }
  static void TearDownTestSuite() {
    if (h_ != nullptr) (void)h_->Close();
    delete h_;
    delete conf_;
    delete lib_;
    delete tmp_;
    delete zone_;
  }
  void SetUp() override {
    if (h_ == nullptr || HasFatalFailure()) GTEST_SKIP() << "no library";
  }

  // One check through the Handler and what it must give (see FindingsReportAndLog).
  void checkLibrary();

  static testutil::ZoneGuard* zone_;
  static testutil::TempDir* tmp_;
  static lib::Library* lib_;
  static Config* conf_;
  static Handler* h_;
};
testutil::ZoneGuard* CcheckLibrary::zone_ = nullptr;
testutil::TempDir* CcheckLibrary::tmp_ = nullptr;
lib::Library* CcheckLibrary::lib_ = nullptr;
Config* CcheckLibrary::conf_ = nullptr;
Handler* CcheckLibrary::h_ = nullptr;

void CcheckLibrary::checkLibrary() {
  auto& lib_ = *CcheckLibrary::lib_;
  auto* h_ = CcheckLibrary::h_;
  auto& tmp_ = *CcheckLibrary::tmp_;

  const std::string expectedPlain = lib::ExpectedAnnPlain(lib_) + lib::ExpectedBobPlain();
  ASSERT_TRUE(h_->check(lib_.users).IsNone());

  // The plain form: every finding line and listing, in order.
  const std::string plain = ReportOf(*h_->ccheckRunner, true);
  EXPECT_EQ(plain, expectedPlain);

  // The full form: header, totals, markers and tabs.
  const std::string full = ReportOf(*h_->ccheckRunner, false);
  auto snap = h_->ccheckRunner->Snapshot();
  std::string head = "Scan start at " + common::TimeString(snap->Begin.Local()) + "\n" +
                     "Total scan time: " + common::DurationString(snap->ScanDuration) + "\n" +
                     "Total check time: " + common::DurationString(snap->CheckDuration) + "\n" +
                     "ann has total 25 assets (5 live photo images) in file system, 21 in DB\n" +
                     "bob has total 0 assets (0 live photo images) in file system, 0 in DB\n";
  ASSERT_EQ(full.substr(0, head.size()), head);
  std::string body;
  const std::regex listed(R"(\S+ \d+ \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (size_t pos = 0; pos < expectedPlain.size();) {
    size_t end = expectedPlain.find('\n', pos);
    std::string line = expectedPlain.substr(pos, end - pos);
    if (line.rfind("-----", 0) == 0) {
      body += line;
    } else if (line.find(" is good") != std::string::npos ||
               line.find(" exception:") != std::string::npos || line.rfind("!!! no ", 0) == 0) {
      body += "----> " + line;
    } else if (line == "!!! NOT FOUND" || line.find('/') == 0) {
      body += (line == "!!! NOT FOUND" ? "" : "\t") + line;
    } else if (std::regex_match(line, listed)) {
      body += "\t\t" + line;
    } else {
      body += line;
    }
    body += "\n";
    pos = end + 1;
  }
  EXPECT_EQ(full.substr(head.size()), body);

  // Kind 16 once per asset of the day, with both folders.
  const auto& ann = snap->BadAssets.at(1);
  ASSERT_EQ(ann[check::PreviewDirMiss].size(), 2u);
  for (const auto& f : ann[check::PreviewDirMiss]) {
    EXPECT_EQ(f.Asset1Path, lib_.masterDay(16));
    EXPECT_EQ(f.Asset2Path, lib_.previewDay(16));
  }
  // Kind 11: Asset1 is the file at the expected path.
  ASSERT_EQ(ann[check::AssetHashDuplicate].size(), 1u);
  EXPECT_EQ(ann[check::AssetHashDuplicate][0].Asset1Path, lib_.assets["E"].master);
  // Bob: 15 from the walk, 12 from the database pass; no totals.
  const auto& bob = snap->BadAssets.at(2);
  EXPECT_EQ(bob[check::MasterDirMiss].size(), 1u);
  EXPECT_EQ(bob[check::UserMissInFS].size(), 1u);
  // The imported-in-place asset gives nothing.
  EXPECT_EQ(plain.find(lib_.assets["L"].name()), std::string::npos);
  // The empty preview is gone; its non-empty sibling stays.
  EXPECT_FALSE(fs::exists(lib_.emptyPreview));
  EXPECT_TRUE(fs::exists(lib_.previewDay(14) + "/" + lib_.assets["I"].name() + "_320_0.webp"));

  // The check log: the run's messages and the full report, one entry per write.
  const std::string logText = testutil::ReadFile(tmp_.path() + "/var/log/dirod_check.log");
  for (const char* msg :
       {"start scanning file system", "start scanning user ann", "start comparing live photos",
        "finish scanning file system", "start comparing DB / file system, based on DB",
        "start comparing DB / file system, based on file system",
        "Preview files in file system check has 2 exception:"}) {
    EXPECT_NE(logText.find(msg), std::string::npos) << msg;
  }
  EXPECT_NE(logText.find(lib_.assets["G"].name() + "[" + lib_.assets["G"].master +
                         "] no live photo image file"),
            std::string::npos);
  // The last report in the log, entry by entry, is the full report.
  std::vector<std::string> entries;
  const std::regex entry(R"re(msg="((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(logText.begin(), logText.end(), entry);
       it != std::sregex_iterator(); ++it) {
    std::string text;
    const std::string quoted = (*it)[1];
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] != '\\' || i + 1 == quoted.size()) {
        text += quoted[i];
        continue;
      }
      const char c = quoted[++i];
      text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    entries.push_back(std::move(text));
  }
  size_t last = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].rfind("Scan start at ", 0) == 0) last = i;
  }
  ASSERT_LT(last, entries.size());
  std::string logged;
  for (size_t i = last; i < entries.size(); ++i) logged += entries[i];
  EXPECT_EQ(logged, full);
  EXPECT_EQ(entries[last + 1],
            "Total scan time: " + common::DurationString(snap->ScanDuration) + "\n");
}

// With the index, or with the daemon's no-memdb mode (then the copy comes from the asset table).
TEST_F(CcheckLibrary, Findings) { checkLibrary(); }

// A Handler with the index gives the same findings once it is dropped. The empty preview that the
// first check deleted is put back first.
TEST_F(CcheckLibrary, FindingsAfterTheIndexIsDropped) {
  if (!h_->memdb) GTEST_SKIP() << "no index to drop";
  testutil::WriteFile(lib_->emptyPreview, "");
  std::unique_ptr<asset::Memdb> index = std::move(h_->memdb);
  checkLibrary();
  h_->memdb = std::move(index);
}

// One hashing thread and the default pool give the same report byte for byte; a report taken
// while a run is held (by exiftool, here a stand-in that never answers, until its time limit)
// is the previous run's, exactly.
TEST_F(CcheckLibrary, SameReportsAndReportBesideARun) {
  auto& lib_ = *CcheckLibrary::lib_;
  auto& tmp_ = *CcheckLibrary::tmp_;
  auto copyIndex = [&] {
    asset::Memdb fromTable;
    asset::Memdb* index = h_->memdb ? h_->memdb.get() : &fromTable;
    if (!h_->memdb) EXPECT_TRUE(fromTable.Build(*h_->db).IsNone());
    auto g = index->Lock();
    return index->GetAssetsList(g);
  };
  auto log = std::make_shared<logger::Logger>();
  log->SetStderr(false);
  check::Runner one(h_->exiftool, log, {.hashThreads = 1});
  check::Runner many(h_->exiftool, log, {.hashThreads = 4});
  auto i1 = copyIndex();
  auto i2 = copyIndex();
  ASSERT_TRUE(one.Start(common::Context::Background(), lib_.users, i1).IsNone());
  ASSERT_TRUE(many.Start(common::Context::Background(), lib_.users, i2).IsNone());
  EXPECT_EQ(ReportOf(one, true), ReportOf(many, true));
  EXPECT_NE(ReportOf(one, true).find("is good"), std::string::npos);

  // The held run: a home whose path names "hang" makes the stand-in exiftool wait.
  const std::string held = tmp_.path() + "/hang/home";
  fs::create_directories(held + "/Photos/master/2020/01/18");
  fs::create_directories(held + "/Photos/preview");
  fs::copy_file(lib_.assets["M"].master,
                held + "/Photos/master/2020/01/18/" + lib_.assets["M"].name() + ".mov");
  check::Runner slow(std::string(DIROD_FAKES_DIR) + "/exiftool_stayopen", log,
                     {.hashThreads = 2, .exifTimeLimit = std::chrono::milliseconds(3000)});
  auto i3 = copyIndex();
  ASSERT_TRUE(slow.Start(common::Context::Background(), lib_.users, i3).IsNone());
  const std::string before = ReportOf(slow, false);
  user::User heldUser;
  heldUser.ID = 1;
  heldUser.Name = "ann";
  heldUser.HomeDir = held;
  check::IndexCopy none;
  common::Error heldErr;
  const auto start = std::chrono::steady_clock::now();
  std::thread run([&] { heldErr = slow.Start(common::Context::Background(), {heldUser}, none); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(ReportOf(slow, false), before);
  run.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(heldErr.IsNone());
  const std::string after = ReportOf(slow, true);
  EXPECT_NE(after, ReportOf(one, true));
  EXPECT_NE(after.find("Asset in database check has 1 exception:\n" + lib_.assets["M"].name() +
                       ".mov : asset in file system not found in DB\n"),
            std::string::npos)
      << after;
}

// The library for an end-to-end test (see ccheck_library.h); skipped unless asked for.
TEST(CcheckSeed, WriteLibrary) {
  const char* dir = ::getenv("DIROD_CCHECK_SEED_DIR");
  if (dir == nullptr || *dir == 0) GTEST_SKIP() << "DIROD_CCHECK_SEED_DIR not set";
  lib::Library library;
  lib::Prepare(library, dir);
  Config conf;
  lib::MakeConfig(conf, dir, true);
  {
    auto h = Handler::NewHandler(common::Context::Background(), conf);
    ASSERT_TRUE(h) << h.error().Text();
    lib::Seed(**h, library);
    (void)(*h)->Close();
  }
  lib::Change(library);
  testutil::WriteFile(std::string(dir) + "/ccheck_expected_plain.txt",
                      lib::ExpectedAnnPlain(library) + lib::ExpectedBobPlain());
}

}  // namespace
}  // namespace dirod::handler
