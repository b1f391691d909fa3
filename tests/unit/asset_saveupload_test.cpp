// The upload procedure over a real database and a temporary home, with the body, the EXIF
// reader and the preview runner faked: every outcome a client can get (stored, duplicate, bad
// hash, no date, resumed, try later) and what each leaves in the store, the index and the
// partial-upload file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/asset/datetree.h"
#include "common/asset/memdb.h"
#include "common/asset/redate.h"
#include "common/asset/saveupload.h"
#include "common/asset/upload.h"
#include "common/errors.h"
#include "common/exif/exiftool.h"
#include "tests/unit/testdb.h"

namespace dirod {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using Kind = asset::UploadOutcome::Kind;

// A body over bytes held in memory; when `cut`, it breaks off after them like a client that
// went away.
class MemoryBody : public asset::BodySource {
 public:
  // The data is taken by value and moved in, so the body owns its bytes and stays valid after the
  // caller's string is gone.
  explicit MemoryBody(std::string data, bool cut = false) : data_(std::move(data)), cut_(cut) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // The end is reported only once all bytes have been handed out: zero for a complete body, an
    // error for a cut one. A cut body therefore still delivers its whole head first, which is what
    // leaves a partial file to resume from.
    if (pos_ == data_.size()) {
      if (cut_) return Error::New("unexpected EOF");
      return std::size_t{0};
    }
    // Copies at most what fits the caller's span, so a body longer than the span arrives over
    // several calls, with pos_ marking where the next one starts.
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  bool cut_;
  std::size_t pos_ = 0;
};

// Counts pauses and records the queued previews.
class FakeRunner : public types::PreviewRunner {
 public:
  Error Copy(const std::string&, const std::string&, const std::string&, const std::string&,
             const std::string&, const std::string&, bool, std::uint32_t) override {
    return {};
  }
  void Generate(const std::string& master, const std::string&, const std::string&,
                const std::string&, types::GenerateOptions) override {
    // Only the master path is kept, so tests can compare the queue with the stored paths.
    queued.push_back(master);
  }
  Result<std::string> GeneratePreviewByPath(const common::Context&, std::uint32_t,
                                            const types::PreviewRequest&) override {
    return std::string();
  }
  std::vector<types::PreviewRequest> MkPreviewRequest(
      const std::string&, const std::string&, const std::string&, bool,
      std::shared_ptr<const exif::Tags>, const std::vector<types::Dimension>&,
      const std::vector<types::Dimension>&) override {
    return {};
  }
  // A balance rather than a flag: 1 means a pause is still held, 0 that each Pause was matched,
  // and a surplus Resume would show as a negative number.
  void Pause() override { ++paused; }
  void Resume() override { --paused; }
  int PendingJobCount() override { return 0; }
  void Start() override {}
  void Stop() override {}

  int paused = 0;
  std::vector<std::string> queued;
};

// The date gives the year 2021 and the day 2021/3/4 that later tests look for; make and model end
// up in the camera rows.
constexpr const char* kCanonTags =
    R"([{"DateTimeOriginal":"2021:03:04 05:06:07","Make":"Canon","Model":"EOS 5D"}])";

class SaveUploadTest : public testdb::SchemaDBTest {
 protected:
  SaveUploadTest() : SchemaDBTest("asset_saveupload_test") {}

  // Adds two users with separate homes, but a device for user 1 only. User 2 is there for the case
  // where someone asks for content they do not hold.
  Error Seed(dbx::Tx& tx) override {
    for (int id : {1, 2}) {
      auto r = tx.Exec(
          "INSERT INTO user (id, user_name, password, phone, email, nick_name, home_dir, admin, "
          "status, create_time, last_modified_time, last_login_time) "
          "VALUES (?, ?, '', '', '', '', ?, 0, 0, 0, 0, 0)",
          id, "user" + std::to_string(id), Home(id).string());
      if (!r) return r.error();
    }
    return tx.Exec("INSERT INTO device (id, user_id, device_name) VALUES (1, 1, 'phone')").error();
  }

  fs::path Home(int user) const { return dir_ / ("home" + std::to_string(user)); }
  // Partial uploads are looked up in user 1's home, under the full hash the client claimed, not
  // the hash of the bytes that arrived.
  fs::path Partial(const std::string& sha) const { return Home(1) / ".dirodTemp" / sha; }

  // Builds the dependencies from the fixture's current fields. The slots, index and runner are
  // shared between calls, so state carries over from one upload to the next, while withIndex_ is
  // read here and a change to it counts from the next call.
  asset::UploadDeps Deps() {
    asset::UploadDeps d(*db_, ctx_, slots_);
    d.memdb = withIndex_ ? &memdb_ : nullptr;
    // Short, so that a test which expects no free slot does not stall.
    d.slotWait = std::chrono::milliseconds(20);
    d.previews = &runner_;
    d.readExif = [this](const common::Context&, const std::string& path,
                        const std::string& ext) -> Result<exif::Tags> {
      // Counted before the forced failure is looked at, so a failed read counts as a read too.
      ++exifReads_;
      if (exifFailure_.Failed()) return exifFailure_;
      return exif::DecodeTags(exifJSON_, path, ext);
    };
    d.countAsset = [this](int64_t user, int, int64_t n, int64_t bytes, uint64_t) {
      counted_.push_back({user, n, bytes});
    };
    return d;
  }
  // A request of user 1 for a fresh upload. The claimed hash is that of `content`, so a test
  // provokes a mismatch simply by sending another body.
  asset::UploadRequest Request(const std::string& content) {
    asset::UploadRequest r(ctx_);
    r.userID = 1;
    r.deviceID = 1;
    r.userName = "user1";
    r.claim.FinalSHA = asset::Sha1Hex(content);
    r.ext = "JPG";
    return r;
  }
  // The dependencies are kept in deps_ because FinishUpload needs them after SaveUpload has
  // returned. The next Upload replaces them, so a test that finishes an outcome does so before it
  // uploads again.
  asset::UploadOutcome Upload(const asset::UploadRequest& req, std::string body, bool cut = false) {
    MemoryBody b(std::move(body), cut);
    deps_.emplace(Deps());
    return asset::SaveUpload(*deps_, req, b);
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1, so a query that fails cannot pass for a count of zero.
    int64_t n = -1;
    Must([&](const common::Context&, dbx::Tx& tx) { return tx.QueryRow(sql).Scan(n); });
    return n;
  }
  asset::HeldUpload Held(const std::string& sha) {
    auto h = asset::GetHeldUpload(*db_, ctx_, 1, sha);
    EXPECT_TRUE(h) << h.error().Text();
    // On an error the failure is already recorded, and an empty value lets the test run on without
    // dereferencing a missing result.
    return h ? *h : asset::HeldUpload{};
  }

  struct countedAsset {
    // The order matters: countAsset fills this with a braced list of user, count and bytes.
    int64_t user, n, bytes;
  };
  common::Context ctx_ = common::Context::Background();
  sync::FairSlots slots_{3};  // one user may hold two
  asset::Memdb memdb_;
  FakeRunner runner_;
  // When false, Deps passes a null index, so a duplicate can only be found in the database.
  bool withIndex_ = true;
  std::string exifJSON_ = kCanonTags;
  // Empty means that the reader works and decodes exifJSON_.
  Error exifFailure_;
  int exifReads_ = 0;
  std::vector<countedAsset> counted_;
  std::optional<asset::UploadDeps> deps_;
};

TEST_F(SaveUploadTest, StoredAssetHasRowsIndexAndPreviewsAfterTheReply) {
  const std::string content = "jpeg bytes of a photo";
  auto out = Upload(Request(content), content);
  ASSERT_EQ(out.kind, Kind::Stored) << out.err.Text();
  EXPECT_EQ(out.asset.Hash, asset::Sha1Hex(content));
  EXPECT_EQ(out.asset.Date.Year(), 2021);
  EXPECT_FALSE(fs::exists(Partial(out.asset.Hash)));
  ASSERT_TRUE(fs::exists(out.storedPath));
  std::ifstream in(out.storedPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset WHERE user_id = 1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset WHERE exif LIKE '%Canon%'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM camera_make WHERE make = 'Canon' AND model = 'EOS 5D'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset_album_camera_make"), 1);
  {
    // The lookup takes the guard as an argument, so it runs under the index lock; the block gives
    // the lock up before the upload is finished.
    auto g = memdb_.Lock();
    auto hit = memdb_.ExistByHash(g, 1, out.asset.Hash);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Name, out.asset.Name);
  }

  // Slot and pause are held until FinishUpload, which counts and queues the previews.
  EXPECT_EQ(runner_.paused, 1);
  EXPECT_TRUE(runner_.queued.empty());
  EXPECT_TRUE(counted_.empty());
  asset::FinishUpload(*deps_, out);
  EXPECT_EQ(runner_.paused, 0);
  EXPECT_EQ(runner_.queued, std::vector<std::string>{out.storedPath});
  ASSERT_EQ(counted_.size(), 1u);
  EXPECT_EQ(counted_[0].user, 1);
  EXPECT_EQ(counted_[0].bytes, static_cast<int64_t>(content.size()));
  // Every slot is free again.
  for (int64_t owner : {7, 8, 9}) {
    EXPECT_EQ(slots_.Acquire(ctx_, owner, std::chrono::milliseconds(0)),
              sync::FairSlots::Outcome::Taken);
  }
  EXPECT_EQ(Held(out.asset.Hash).state, asset::HeldUpload::State::Stored);
}

TEST_F(SaveUploadTest, DuplicateFromIndexOrDatabaseWritesNothing) {
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "index" : "database");
    withIndex_ = index;
    // The suffix gives each round its own hash; otherwise the first upload of the database round
    // would already be a duplicate of the index round.
    const std::string content = std::string("same content ") + (index ? "a" : "b");
    auto first = Upload(Request(content), content);
    ASSERT_EQ(first.kind, Kind::Stored) << first.err.Text();
    asset::FinishUpload(*deps_, first);
    const int reads = exifReads_;

    // The claim is the same but the body is not. Had the body been read, the hash check would have
    // failed, so Duplicate shows that the claim alone decided.
    auto again = Upload(Request(content), "not even the same bytes");
    EXPECT_EQ(again.kind, Kind::Duplicate);
    EXPECT_EQ(again.asset.Name, first.asset.Name);
    EXPECT_EQ(exifReads_, reads);
    EXPECT_EQ(runner_.paused, 0);  // refused before the slot and the pause
    EXPECT_FALSE(fs::exists(Partial(first.asset.Hash)));
  }
  // One row for each round, none for the repeats.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 2);
}

TEST_F(SaveUploadTest, BadHashKeepsThePartialFileAndStoresNothing) {
  const std::string claimed = "the bytes the client hashed";
  auto req = Request(claimed);
  auto out = Upload(req, "other bytes on the wire");
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_TRUE(out.err.Is(common::ErrAssetDiffHash)) << out.err.Text();
  EXPECT_EQ(out.context, "save asset " + req.claim.FinalSHA);
  EXPECT_TRUE(fs::exists(Partial(req.claim.FinalSHA)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 0);
  // The hash is checked before the tags are read, so a mismatch never reaches the reader.
  EXPECT_EQ(exifReads_, 0);
  // Finishing a failed outcome gives back the pause but counts nothing.
  asset::FinishUpload(*deps_, out);
  EXPECT_EQ(runner_.paused, 0);
  EXPECT_TRUE(counted_.empty());
}

TEST_F(SaveUploadTest, NoDate) {
  struct Case {
    const char* name;
    const char* tags;
    // When set, the reader returns this and the tags beside it are not decoded.
    Error failure;
    std::string modified;
    bool stored;
  } cases[] = {
      {"tags without a date", R"([{"Make":"Canon"}])", {}, "", false},
      {"unreadable tags", kCanonTags, Error::New("exiftool broke"), "", false},
      {"bad modified time", R"([{}])", {}, "yesterday", false},
      {"modified time stands in", R"([{}])", {}, "2020-01-02T03:04:05Z", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exifJSON_ = c.tags;
    exifFailure_ = c.failure;
    // The running number gives each case its own hash, so no case meets the partial file or the
    // stored asset of an earlier one.
    const std::string content = "undated photo " + std::to_string(n++);
    auto req = Request(content);
    req.modifiedTime = c.modified;
    auto out = Upload(req, content);
    if (c.stored) {
      ASSERT_EQ(out.kind, Kind::Stored) << out.err.Text();
      EXPECT_EQ(out.asset.Date.Year(), 2020);
      continue;
    }
    ASSERT_EQ(out.kind, Kind::Failed);
    // The broken reader ends here as well: its own error is not passed on, and the upload fails
    // for want of a date. A missed deadline is treated differently, as the next test shows.
    EXPECT_TRUE(out.err.Is(common::ErrNoCreateTime)) << out.err.Text();
    EXPECT_EQ(out.context, "validate asset time " + req.claim.FinalSHA);
    EXPECT_TRUE(fs::exists(Partial(req.claim.FinalSHA)));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset"), 1);
}

TEST_F(SaveUploadTest, CreateTimeWinsAndAStuckReaderFailsTheUpload) {
  const std::string content = "dated by the client";
  auto req = Request(content);
  req.createTime = "2019-05-06T07:08:09Z";
  // The tags hold no date, so the year 2019 can only come from createTime.
  exifJSON_ = R"([{}])";
  auto out = Upload(req, content);
  ASSERT_EQ(out.kind, Kind::Stored) << out.err.Text();
  EXPECT_EQ(out.asset.Date.Year(), 2019);

  // Unlike an ordinary reader error, a deadline comes back as itself, with a context that names
  // the tag reading.
  exifFailure_ = common::ErrDeadlineExceeded;
  const std::string other = "read past its deadline";
  auto stuck = Upload(Request(other), other);
  ASSERT_EQ(stuck.kind, Kind::Failed);
  EXPECT_TRUE(stuck.err.Is(common::ErrDeadlineExceeded));
  EXPECT_EQ(stuck.context, "extract exif tags " + asset::Sha1Hex(other));
}

TEST_F(SaveUploadTest, ResumedAfterACutStoresTheWholeFile) {
  // One and a half buffers, so the whole file does not fit into a single one.
  const std::string content(3 * asset::kUploadBufferSize / 2, 'r');
  const std::string head = content.substr(0, 1000);
  auto req = Request(content);
  auto cut = Upload(req, head, /*cut=*/true);
  ASSERT_EQ(cut.kind, Kind::Failed);
  // Ends the failed attempt before the next one, so that its slot and pause are not still held.
  asset::FinishUpload(*deps_, cut);

  asset::HeldUpload held = Held(req.claim.FinalSHA);
  ASSERT_EQ(held.state, asset::HeldUpload::State::Partial);
  EXPECT_EQ(held.HeldSize, 1000);
  EXPECT_EQ(held.HeldSHA, asset::Sha1Hex(head));

  // The client claims back exactly what the server reported: 1000 bytes and the hash of those
  // bytes.
  req.claim.CurrSize = held.HeldSize;
  req.claim.CurrSHA = held.HeldSHA;
  // The right size with the wrong hash, so only the comparison of the held bytes can refuse it.
  auto wrong = req;
  wrong.claim.CurrSHA = asset::Sha1Hex("not the head");
  auto refused = Upload(wrong, content.substr(1000));
  EXPECT_EQ(refused.kind, Kind::Failed);
  asset::FinishUpload(*deps_, refused);

  // The same rest is accepted with the right hash, which also shows that the refused attempt left
  // the 1000 held bytes as they were.
  auto out = Upload(req, content.substr(1000));
  ASSERT_EQ(out.kind, Kind::Stored) << out.err.Text();
  EXPECT_EQ(fs::file_size(out.storedPath), content.size());
  EXPECT_EQ(Held(req.claim.FinalSHA).state, asset::HeldUpload::State::Stored);
}

TEST_F(SaveUploadTest, TryLaterWhenNoSlotFreesInTime) {
  sync::FairSlots one(1);
  // User 2 takes the only slot and keeps it for the whole test.
  ASSERT_EQ(one.Acquire(ctx_, 2, std::chrono::milliseconds(0)), sync::FairSlots::Outcome::Taken);
  const std::string content = "waits for a slot";
  MemoryBody body(content);
  asset::UploadDeps d = Deps();
  // Built anew because the slots are given at construction; the other members are copied from the
  // usual dependencies.
  asset::UploadDeps busy(d.db, d.ctx, one);
  busy.memdb = d.memdb;
  busy.slotWait = std::chrono::milliseconds(20);
  busy.previews = d.previews;
  busy.readExif = d.readExif;
  auto out = asset::SaveUpload(busy, Request(content), body);
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_TRUE(out.err.Is(common::ErrTryLater));
  EXPECT_TRUE(out.context.empty());
  // The wait for a slot comes before the pause and before any file is made, so giving up leaves
  // nothing behind.
  EXPECT_EQ(runner_.paused, 0);
  EXPECT_FALSE(fs::exists(Partial(asset::Sha1Hex(content))));

  // A request that ends while it waits gets its own end.
  auto [ended, cancel] = common::Context::WithCancel(ctx_);
  cancel();
  asset::UploadRequest req = Request(content);
  // The context is given at construction too, hence a second request with the fields copied over.
  // Only this request is cancelled; the context in `busy` is still live, so the error must come
  // from the request's own.
  asset::UploadRequest late(ended);
  late.userID = req.userID;
  late.claim = req.claim;
  late.ext = req.ext;
  auto gone = asset::SaveUpload(busy, late, body);
  ASSERT_EQ(gone.kind, Kind::Failed);
  EXPECT_TRUE(gone.err.Is(common::ErrCanceled)) << gone.err.Text();
}

TEST_F(SaveUploadTest, TryLaterWhileTheSameContentIsBeingWritten) {
  const std::string content = "written by two requests";
  auto req = Request(content);
  asset::UploadDeps d = Deps();
  // Running the second upload inside the first one's tag reader makes the two overlap at a known
  // point without threads.
  d.readExif = [&](const common::Context&, const std::string& path,
                   const std::string& ext) -> Result<exif::Tags> {
    // While the first request reads the tags, a second one with the same content arrives.
    MemoryBody second(content);
    // Uses fresh dependencies with the plain reader, so it does not call itself again. User 1 may
    // hold two slots, so the refusal comes from the content being written and not from a lack of
    // slots.
    auto out = asset::SaveUpload(Deps(), req, second);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_TRUE(out.err.Is(common::ErrTryLater)) << out.err.Text();
    return exif::DecodeTags(kCanonTags, path, ext);
  };
  MemoryBody body(content);
  auto out = asset::SaveUpload(d, req, body);
  EXPECT_EQ(out.kind, Kind::Stored) << out.err.Text();
}

TEST_F(SaveUploadTest, RefusedBeforeAnyFileWork) {
  const std::string content = "refused";
  auto unknown = Request(content);
  unknown.ext = "xyz";
  auto out = Upload(unknown, content);
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_TRUE(out.err.Is(common::ErrNotImplementedFormat));
  EXPECT_EQ(out.context, "extension: xyz");

  auto mov = Request(content);
  mov.ext = "mov";
  // Not a full SHA-1 in hex. The checks below look for a partial file under either hash, as
  // neither may have been created.
  mov.fileSHA = "short";
  out = Upload(mov, content);
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_TRUE(out.err.Is(common::ErrBadRequest));
  EXPECT_FALSE(fs::exists(Partial(mov.claim.FinalSHA)));
  EXPECT_FALSE(fs::exists(Partial("short")));
  EXPECT_EQ(runner_.paused, 1);  // held until the reply
}

// Re-dating an uploaded asset moves the row, the master and the index entry with its status.
TEST_F(SaveUploadTest, MovedToAnotherDay) {
  const std::string content = "moved to another day";
  auto out = Upload(Request(content), content);
  ASSERT_EQ(out.kind, Kind::Stored) << out.err.Text();
  asset::FinishUpload(*deps_, out);
  {
    auto g = memdb_.Lock();
    // The status is set in the index alone, not in the row. Finding 5 after the move therefore
    // shows that it was carried over from the old index entry.
    ASSERT_TRUE(memdb_.UpdateStatus(g, 1, 2021, 3, 4, out.asset.Name, 5));
  }
  const std::string sha = out.asset.Hash;
  Error e = asset::MoveAssetToDay(*db_, ctx_, &memdb_, 1, sha, {2022, 2, 3}, 0750);
  ASSERT_TRUE(e.IsNone()) << e.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset WHERE year = 2022 AND month = 2 AND day = 3"), 1);
  EXPECT_FALSE(fs::exists(out.storedPath));
  {
    auto g = memdb_.Lock();
    auto hit = memdb_.ExistByHash(g, 1, sha);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Status, 5);
    EXPECT_EQ(hit->Date.Year(), 2022);
  }

  // Content the user does not hold changes nothing.
  e = asset::MoveAssetToDay(*db_, ctx_, &memdb_, 2, sha, {2023, 1, 1}, 0750);
  EXPECT_TRUE(e.Is(common::ErrAssetNotExistForUser)) << e.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM asset WHERE year = 2022"), 1);
}

}  // namespace
}  // namespace dirod
