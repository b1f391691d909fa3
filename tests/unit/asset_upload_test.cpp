// Uploads into the partial-upload file: streaming with SHA-1, resume after a cut, the checks
// that refuse a wrong prefix or digest, the one-writer lock, and a writer killed mid-upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "common/asset/datetree.h"
#include "common/asset/livephoto.h"
#include "common/asset/upload.h"
#include "common/errors.h"
#include "tests/unit/testutil.h"

namespace fs = std::filesystem;
using dirod::asset::BodySource;
using dirod::asset::GetPartialUploadContent;
using dirod::asset::SaveAsset;
using dirod::asset::SaveLivephoto;
using dirod::asset::Sha1;
using dirod::asset::Sha1Hex;
using dirod::common::Error;
using dirod::common::Result;
using dirod::types::LastSavedAsset;

namespace {

using dirod::testutil::ReadFile;
using dirod::testutil::WriteFile;

constexpr uint32_t kDirPerm = 0750;
// The process umask still applies to this mode: 022 leaves 0644, while 077 would leave 0600.
constexpr uint32_t kFilePerm = 0644;

// mt19937 yields the same sequence for a given seed on every platform, so a failure can be
// repeated. The tests use different seeds to get different contents, and so different partial file
// names.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A body that hands out `data` in pieces of at most `piece` bytes and then, when `failAfter`,
// breaks off like a client that went away.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data, bool failAfter = false, size_t piece = 4096)
      : data_(std::move(data)), fail_(failAfter), piece_(piece) {}
  Result<size_t> Read(std::span<char> out) override {
    // The end is looked at only after all of data_ has been handed out, so a failing body still
    // delivers every byte before its error. A return of 0 means a normal end of the body.
    if (pos_ == data_.size()) {
      if (fail_) return Error::New("unexpected EOF");
      return size_t{0};
    }
    // The smallest of the caller's space, the piece limit and what is left. With 5000 bytes, the
    // default piece and enough space in out, the reads give 4096, then 904, then 0.
    const size_t n = std::min({out.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
  bool fail_;
  size_t piece_;
  size_t pos_ = 0;
};

// A body that gives its first half, then waits until released.
class GatedBody : public BodySource {
 public:
  explicit GatedBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> out) override {
    // The test comes before the copy, so a read may run past the half. With three buffers of data
    // and buffer-sized reads, the first two pass (positions 0 and 1 are below 1.5) and the third
    // blocks at position 2.
    if (pos_ >= data_.size() / 2) {
      std::unique_lock<std::mutex> l(mu_);
      reached_ = true;
      cv_.notify_all();
      // The wait gives up mu_ while it sleeps, which lets WaitHalf and Open take it. open_ stays
      // true once set, so later reads pass straight through.
      cv_.wait(l, [&] { return open_; });
    }
    // pos_ is used by the reading thread alone, so the copy needs no lock. At the end of the data
    // n is 0, which ends the body.
    const size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  void WaitHalf() {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate makes the call order irrelevant: if the reader got to the gate first, reached_
    // is already true and this returns at once.
    cv_.wait(l, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, open_ = false;
};

// A body read from a file descriptor (a pipe).
class FdBody : public BodySource {
 public:
  explicit FdBody(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> out) override {
    ssize_t n;
    do {
      // A read interrupted by a signal is repeated. A result of 0 comes when every write end of
      // the pipe is closed and passes through as the end of the body.
      n = ::read(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::New("read pipe");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path();
    fs::create_directories(home_);
  }

  // The partial file is named after the hash the client announces, not after the bytes stored so
  // far.
  fs::path Partial(const std::string& sha) const { return home_ / ".dirodTemp" / sha; }

  // The returned SavedUpload carries the lock on the partial file. A test that uploads the same
  // content again must first let the earlier result go out of scope or release its lock.
  Result<dirod::asset::SavedUpload> Save(const LastSavedAsset& last, BodySource& body) {
    Sha1 h;
    return SaveAsset(home_.string(), last, body, h, kDirPerm, kFilePerm);
  }
  // The body lives only inside this call; a test that wants to look at it afterwards, as for
  // closed, makes its own and calls Save.
  Result<dirod::asset::SavedUpload> SaveBytes(const LastSavedAsset& last, std::string data,
                                              bool failAfter = false) {
    StringBody body(std::move(data), failAfter);
    return Save(last, body);
  }

  dirod::testutil::TempDir tmp_;
  fs::path home_;
};

TEST_F(UploadTest, NewUploadWritesBytesAndClosesBody) {
  const std::string data = RandomBytes(1000, 1);
  const std::string sha = Sha1Hex(data);
  StringBody body(data);
  // An empty current hash and size 0 announce a new upload; a resume fills in both.
  auto r = Save({sha, "", 0}, body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Path, Partial(sha).string());
  EXPECT_TRUE(r->Lock.Held());
  EXPECT_EQ(ReadFile(Partial(sha)), data);
  EXPECT_TRUE(body.closed);
  EXPECT_EQ(fs::status(Partial(sha)).permissions() & fs::perms::all, fs::perms(kFilePerm & ~[] {
              // umask can be read only by setting it, so it is cleared and put back at once. It
              // belongs to the whole process, not to a thread.
              mode_t m = ::umask(0);
              ::umask(m);
              return m;
            }()));
}

// A cut at each offset, including inside the first and across the copy buffer, then a resume
// from what the server reports, gives the source bytes exactly.
TEST_F(UploadTest, CutAndResumeAtSeveralOffsets) {
  const std::string data = RandomBytes(dirod::asset::kUploadBufferSize + 300000, 2);
  const std::string sha = Sha1Hex(data);
  // The offsets fall at the first byte, inside and on either side of the first copy buffer, and
  // one byte before the end.
  for (size_t cut : {size_t{1}, size_t{600}, size_t{4096}, dirod::asset::kUploadBufferSize - 1,
                     dirod::asset::kUploadBufferSize + 17, data.size() - 1}) {
    SCOPED_TRACE(cut);
    auto first = SaveBytes({sha, "", 0}, data.substr(0, cut), /*failAfter=*/true);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Text(), "unexpected EOF");
    // From the second round on, a complete file from the previous round is in place, so a size
    // equal to cut also shows that a new upload drops the old content.
    EXPECT_EQ(fs::file_size(Partial(sha)), cut);

    auto state = GetPartialUploadContent(home_.string(), sha);
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_EQ(state->FinalSHA, sha);
    EXPECT_EQ(state->CurrSize, static_cast<int64_t>(cut));
    EXPECT_EQ(state->CurrSHA, Sha1Hex(data.substr(0, cut)));

    // The reported state goes back unchanged and only the bytes after the cut are sent, yet the
    // final hash has to match the whole file, stored prefix included.
    auto resumed = SaveBytes(*state, data.substr(cut));
    ASSERT_TRUE(resumed) << resumed.error().Text();
    EXPECT_EQ(ReadFile(Partial(sha)), data);
  }
}

TEST_F(UploadTest, ResumeChecksRefuseAndKeepStoredBytes) {
  const std::string data = RandomBytes(1000, 3);
  const std::string sha = Sha1Hex(data);
  const std::string stored = data.substr(0, 600);
  const std::string storedSHA = Sha1Hex(stored);
  struct Case {
    const char* why;
    LastSavedAsset last;
    std::string onDisk;
    std::string text;
  };
  std::string changed = stored;
  // One flipped bit keeps the size at 600, so only hashing the stored bytes can reveal the change.
  changed[10] ^= 1;
  // Each case breaks one thing. The first gives the right hash for the 600 stored bytes but states
  // 500, so the size check must answer; the other two pass it and fail on the hash, once from the
  // disk side and once from the client's.
  const Case cases[] = {
      {"size differs",
       {sha, storedSHA, 500},
       stored,
       "Current cached file size 600 is different from specified in request 500"},
      {"stored bytes changed",
       {sha, storedSHA, 600},
       changed,
       "Expect sha " + storedSHA + ", but got " + Sha1Hex(changed)},
      {"client states a wrong prefix hash",
       {sha, Sha1Hex("other"), 600},
       stored,
       "Expect sha " + Sha1Hex("other") + ", but got " + storedSHA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The bytes are planted without an upload, so the temporary folder has to be made by hand.
    fs::create_directories(Partial(sha).parent_path());
    WriteFile(Partial(sha), c.onDisk);
    auto r = SaveBytes(c.last, data.substr(600));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    // Had the refused resume appended its data, the file would be 1000 bytes long instead of 600.
    EXPECT_EQ(ReadFile(Partial(sha)), c.onDisk);
  }
  // A resume without a partial file fails at the look-up.
  auto missing = SaveBytes({Sha1Hex("x"), storedSHA, 600}, "rest");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), ::testing::HasSubstr("no such file or directory"));
}

TEST_F(UploadTest, DigestMismatchKeepsThePartialFile) {
  const std::string data = RandomBytes(5000, 4);
  const std::string announced = Sha1Hex("something else");
  auto r = SaveBytes({announced, "", 0}, data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(dirod::common::ErrAssetDiffHash));
  // The hash is known only once the whole body has arrived, so all 5000 bytes are on disk under
  // the announced name when the upload is refused.
  EXPECT_EQ(ReadFile(Partial(announced)), data);
}

TEST_F(UploadTest, EmptyBodies) {
  const std::string data = RandomBytes(700, 5);
  const std::string sha = Sha1Hex(data);
  // New upload, no byte: ErrEmptyAsset, an empty file that the next query removes.
  auto r = SaveBytes({sha, "", 0}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(dirod::common::ErrEmptyAsset));
  EXPECT_EQ(fs::file_size(Partial(sha)), 0u);
  auto state = GetPartialUploadContent(home_.string(), sha);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->CurrSize, 0);
  // The hash is empty rather than the SHA-1 of nothing, so this state sent back as it is starts a
  // new upload.
  EXPECT_EQ(state->CurrSHA, "");
  EXPECT_FALSE(fs::exists(Partial(sha)));
  // The empty content itself is a valid upload.
  auto empty = SaveBytes({Sha1Hex(""), "", 0}, "");
  // Here the announced hash is that of zero bytes, so it matches; the same empty body failed above
  // because another hash was announced.
  EXPECT_TRUE(empty) << empty.error().Text();
  // A resume whose stored part is already the whole file completes with an empty body.
  WriteFile(Partial(sha), data);
  auto done = SaveBytes({sha, sha, 700}, "");
  ASSERT_TRUE(done) << done.error().Text();
  // done lives to the end of the test, so without this release the next upload of the same hash
  // would get ErrTryLater.
  done->Lock.Release();
  // A new upload over an earlier partial one starts from zero bytes.
  WriteFile(Partial(sha), "stale bytes that must go");
  ASSERT_TRUE(SaveBytes({sha, "", 0}, data));
  EXPECT_EQ(ReadFile(Partial(sha)), data);
}

TEST_F(UploadTest, OnlyHexNamesBecomePaths) {
  // The names fail in different ways: right length with a non-hex letter, a path with separators,
  // one character too short, one too long, and empty.
  for (std::string bad : {std::string(40, 'g'), std::string("../../../../../../etc/passwd"),
                          std::string(39, 'a'), std::string(41, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    auto r = SaveBytes({bad, "", 0}, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(dirod::common::ErrBadRequest));
    auto q = GetPartialUploadContent(home_.string(), bad);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().SameAs(dirod::common::ErrBadRequest));
  }
  // The name has to be refused before the temporary folder is created.
  EXPECT_FALSE(fs::exists(home_ / ".dirodTemp"));
}

TEST_F(UploadTest, SymbolicLinksAreNotFollowed) {
  const std::string data = RandomBytes(100, 6);
  const std::string sha = Sha1Hex(data);
  const fs::path victim = home_ / "victim";
  WriteFile(victim, "precious");
  fs::create_directories(Partial(sha).parent_path());
  fs::create_symlink(victim, Partial(sha));
  EXPECT_FALSE(SaveBytes({sha, "", 0}, data));
  // The stated hash and size 8 are the true ones of the link's target, so both resume checks would
  // pass if the link were followed. Only refusing the link itself keeps the target from growing.
  EXPECT_FALSE(SaveBytes({sha, Sha1Hex("precious"), 8}, data));
  EXPECT_FALSE(GetPartialUploadContent(home_.string(), sha));
  EXPECT_EQ(ReadFile(victim), "precious");
}

// While one upload writes (and until its lock is released) a second one of the same content is
// refused and the first one's bytes stay intact.
TEST_F(UploadTest, OneWriterPerPartialFile) {
  const std::string data = RandomBytes(3 * dirod::asset::kUploadBufferSize, 7);
  const std::string sha = Sha1Hex(data);
  GatedBody slow(data);
  // Starts as an error so that an upload that never ran cannot pass for a success. The thread
  // assigns it, and it is read only after join.
  Result<dirod::asset::SavedUpload> first = Error::New("not run");
  std::thread t([&] { first = Save({sha, "", 0}, slow); });
  // From here on the first upload is stopped inside Read, so the attempts below meet it in
  // mid-write.
  slow.WaitHalf();
  auto second = SaveBytes({sha, "", 0}, data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(dirod::common::ErrTryLater));
  auto query = GetPartialUploadContent(home_.string(), sha);
  ASSERT_FALSE(query);
  EXPECT_TRUE(query.error().SameAs(dirod::common::ErrTryLater));
  // The gate must open before join, or the thread would stay blocked in Read and join would not
  // return.
  slow.Open();
  t.join();
  ASSERT_TRUE(first) << first.error().Text();
  // Still held by the finished upload until it is moved on.
  EXPECT_TRUE(SaveBytes({sha, "", 0}, "x").error().SameAs(dirod::common::ErrTryLater));
  // Full content here shows that the refused uploads were turned away before they could truncate
  // the file.
  EXPECT_EQ(ReadFile(Partial(sha)), data);
  first->Lock.Release();
  EXPECT_TRUE(SaveBytes({sha, "", 0}, data));
}

// A writer process killed with SIGKILL in the middle of its upload leaves a prefix that a
// resume completes to the right file.
TEST_F(UploadTest, ResumeAfterWriterKilled) {
  const std::string data = RandomBytes(4 * dirod::asset::kUploadBufferSize + 12345, 8);
  const std::string sha = Sha1Hex(data);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so no fixture destructor or gtest reporting runs a second time
  // in it.
  if (child == 0) {
    ::close(p[1]);
    FdBody body(p[0]);
    Sha1 h;
    auto r = SaveAsset(home_.string(), {sha, "", 0}, body, h, kDirPerm, kFilePerm);
    ::_exit(r ? 0 : 1);
  }
  ::close(p[0]);
  // Two buffers and a bit out of more than four: the child cannot finish, and the stop does not
  // fall on a buffer boundary.
  const size_t sent = 2 * dirod::asset::kUploadBufferSize + 777;
  size_t off = 0;
  while (off < sent) {
    // write may take fewer bytes than offered, and it blocks while the pipe is full until the
    // child reads, so off advances by what was really taken.
    ssize_t n = ::write(p[1], data.data() + off, std::min<size_t>(65536, sent - off));
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  // Wait until the child has written what it got, then kill it mid-upload.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    // While the file does not exist yet, file_size reports the largest value instead of throwing,
    // which never equals sent. The loop gives up after 500 waits of 10 ms, about 5 seconds; the
    // checks below accept a shorter prefix.
    if (fs::file_size(Partial(sha), ec) == sent) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The parent's write end is still open here, so the child is waiting for more data and has not
  // seen an end of the body.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the query below competes with no one.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(p[1]);
  // Confirms that the signal ended the child, not its own _exit.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto state = GetPartialUploadContent(home_.string(), sha);
  ASSERT_TRUE(state) << state.error().Text();
  ASSERT_GT(state->CurrSize, 0);
  ASSERT_LE(state->CurrSize, static_cast<int64_t>(sent));
  EXPECT_EQ(state->CurrSHA, Sha1Hex(data.substr(0, state->CurrSize)));
  auto r = SaveBytes(*state, data.substr(state->CurrSize));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFile(Partial(sha)), data);
}

// ---- live photos -----------------------------------------------------------------------------

// A zip archive of the given entries (stored, no compression, so cuts land in entry data).
std::string MakeZip(const fs::path& where,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile z = zipOpen(where.string().c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, body] : entries) {
    zip_fileinfo info{};
    // Method 0 stores the data as it is, so an offset in the archive corresponds closely to an
    // offset in an entry.
    EXPECT_EQ(zipOpenNewFileInZip(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(z, body.data(), static_cast<unsigned>(body.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(z), ZIP_OK);
  }
  // The central directory is written on close, so the bytes can be read back only after this.
  EXPECT_EQ(zipClose(z, nullptr), ZIP_OK);
  std::string bytes = ReadFile(where);
  fs::remove(where);
  return bytes;
}

TEST_F(UploadTest, LivePhotoCutInsideArchiveAndResumed) {
  const std::string image = RandomBytes(200000, 9);
  const std::string video = RandomBytes(500000, 10);
  const std::string archive =
      MakeZip(home_ / "lp.zip", {{"IMG_1.HEIF", image}, {"IMG_1.MOV", video}});
  // The announced hash is built from the hashes of the still and the video, not from the archive's
  // own bytes.
  const std::string total = dirod::asset::LivePhotoTotalSHA1(Sha1Hex(image), Sha1Hex(video));
  // The first two cuts fall in the image, the third in the video and the last inside the 22-byte
  // end record of the zip.
  for (size_t cut : {size_t{100}, size_t{150000}, size_t{400000}, archive.size() - 10}) {
    SCOPED_TRACE(cut);
    // One Sha1 goes through all three calls, so whatever the failed ones leave in it must not
    // spoil the resume.
    Sha1 h;
    StringBody head(archive.substr(0, cut), /*failAfter=*/true);
    ASSERT_FALSE(SaveLivephoto(home_.string(), {total, "", 0}, head, h, kDirPerm, kFilePerm));
    // A resume stating a wrong size fails with the size message, not an archive error.
    StringBody wrong(archive.substr(cut));
    auto bad =
        SaveLivephoto(home_.string(), {total, Sha1Hex("x"), 3}, wrong, h, kDirPerm, kFilePerm);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "Current cached file size " + std::to_string(cut) +
                                      " is different from specified in request 3");
    // The refused resume must have left the partial file alone, since the state read here is the
    // one the real resume continues from.
    auto state = GetPartialUploadContent(home_.string(), total);
    ASSERT_TRUE(state) << state.error().Text();
    StringBody rest(archive.substr(cut));
    auto r = SaveLivephoto(home_.string(), *state, rest, h, kDirPerm, kFilePerm);
    ASSERT_TRUE(r) << r.error().Text();
    // The entry was named .HEIF, but the extracted still gets the .heic ending.
    EXPECT_EQ(r->StillPath, Partial(total).string() + "_image.heic");
    EXPECT_EQ(ReadFile(Partial(total)), archive);
    EXPECT_EQ(ReadFile(r->StillPath), image);
  }
}

TEST_F(UploadTest, LivePhotoWrongTotalHash) {
  const std::string archive =
      MakeZip(home_ / "lp.zip", {{"a.jpg", RandomBytes(1000, 11)}, {"a.mov", "video"}});
  // The archive itself is complete and readable, so the announced total is the one thing that can
  // make this upload fail.
  const std::string announced = Sha1Hex("not this one");
  Sha1 h;
  StringBody body(archive);
  auto r = SaveLivephoto(home_.string(), {announced, "", 0}, body, h, kDirPerm, kFilePerm);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(dirod::common::ErrAssetDiffHash));
  EXPECT_EQ(ReadFile(Partial(announced)), archive);  // kept for a later look
}

}  // namespace
