// The static-file reply: preconditions, ranges (single, multipart, refused), HEAD, headers and
// chunked reading from disk, checked against a recording writer.
#include "common/httpd/fileserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/testutil.h"

namespace dirod::httpd {
namespace {

using Clock = std::chrono::system_clock;
using testutil::FakeWriter;

// Last-Modified of the test file: Tue, 15 Nov 1994 08:12:31 GMT (and a fraction, which the
// comparisons drop).
const Clock::time_point kModTime = Clock::from_time_t(784887151) + std::chrono::milliseconds(250);
// A literal rather than a FormatHTTPTime result, so an error in the formatter cannot hide itself.
constexpr const char* kModText = "Tue, 15 Nov 1994 08:12:31 GMT";

// Gives each test its own 20-byte file and an open descriptor to it. serve sends one request
// through ServeContent and returns the recorded reply; tests for ServeFile use the paths instead.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    // The character shows its offset: digits are 0 to 9 and a to j are 10 to 19, so bytes 15-19
    // read "fghij".
    content_ = "0123456789abcdefghij";  // 20 bytes
    path_ = dir_ + "/f.jpg";
    writeFile(path_, content_);
    // ServeContent gets this descriptor, not a path, and the fixture keeps ownership: it is closed
    // in TearDown, after all replies of the test.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  static void writeFile(const std::string& p, const std::string& data) {
    // The temporary stream is flushed and closed at the end of the statement, so the bytes can be
    // read back at once. An existing file is truncated and rewritten in place, which keeps fd_
    // pointing at it.
    std::ofstream(p, std::ios::binary) << data;
  }
  FakeWriter serve(std::string method, HeaderMap h, std::string_view ctype = "image/jpeg") {
    Request r = Request::Make(std::move(method), "/x", {}, std::move(h));
    FakeWriter w;
    // The size is taken from content_, not from the file, so a test that rewrites the file must
    // change content_ too. Calls in one test share fd_, so a reply must not depend on where the
    // previous one stopped reading.
    ServeContent(w, r, ctype, fd_, static_cast<std::int64_t>(content_.size()), kModTime);
    return w;
  }
  static HeaderMap hdr(std::initializer_list<std::pair<std::string, std::string>> kv) {
    HeaderMap h;
    for (const auto& [k, v] : kv) h.Add(k, v);
    return h;
  }

  testutil::TempDir tmp_{"fileserver_test"};
  std::string dir_, path_, content_;
  int fd_ = -1;
};

TEST_F(FileServerTest, WholeFileCarriesTheStaticFileHeaders) {
  FakeWriter w = serve("GET", {});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, content_);
  EXPECT_EQ(w.sent.Get("Content-Length"), "20");
  EXPECT_EQ(w.sent.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.sent.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent.Get("Last-Modified"), kModText);
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent.Has("Content-Range"));
}

TEST_F(FileServerTest, NoContentTypeGivenIsOctetStreamNeverSniffed) {
  // The content starts like an HTML page; the reply must still not call it HTML.
  writeFile(path_, "<html><script>x</script>");
  // Keeps the size passed by serve equal to the new file's 24 bytes.
  content_ = "<html><script>x</script>";
  FakeWriter w = serve("GET", {}, "");
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(FileServerTest, HeadSendsTheHeaderOnly) {
  FakeWriter w = serve("HEAD", {});
  EXPECT_EQ(w.status, 200);
  // The length is the one a GET would announce, although no byte follows. With a range it is the
  // length of the part: 2-5 includes both ends, so 4.
  EXPECT_EQ(w.sent.Get("Content-Length"), "20");
  EXPECT_EQ(w.body, "");
  FakeWriter ranged = serve("HEAD", hdr({{"Range", "bytes=2-5"}}));
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.sent.Get("Content-Length"), "4");
  EXPECT_EQ(ranged.body, "");
}

TEST_F(FileServerTest, SingleRanges) {
  struct Case {
    std::string range;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-4", "bytes 0-4/20", "01234"},
      {"bytes=15-", "bytes 15-19/20", "fghij"},
      {"bytes=-3", "bytes 17-19/20", "hij"},
      {"bytes=-50", "bytes 0-19/20", content_},   // suffix longer than the file
      {"bytes=18-100", "bytes 18-19/20", "ij"},   // end cut to the file
      {"bytes=19-19", "bytes 19-19/20", "j"},     // last byte
      {"bytes=30-, 2-3", "bytes 2-3/20", "23"},   // the range beyond the end is dropped
      {"bytes= 4 - 6 ,", "bytes 4-6/20", "456"},  // blanks and an empty item
  };
  // Both ends of a range are inclusive and a suffix counts back from the size: -3 starts at 20 - 3
  // = 17. One range left after dropping those beyond the end gives a plain 206 with the file's own
  // type, not a multipart body.
  for (const Case& c : cases) {
    FakeWriter w = serve("GET", hdr({{"Range", c.range}}));
    EXPECT_EQ(w.status, 206) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Type"), "image/jpeg") << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
  }
}

TEST_F(FileServerTest, MultipleRangesMakeAMultipartBody) {
  FakeWriter w = serve("GET", hdr({{"Range", "bytes=0-1,-2"}}));
  ASSERT_EQ(w.status, 206);
  const std::string ct = w.sent.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  // The boundary is read back from the header, since the expected body can only be built once it
  // is known.
  const std::string b = ct.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // The first delimiter has no line break before it; later ones start with CRLF, which belongs to
  // the delimiter and not to the part's data. The suffix -2 resolves to 18-19, and the last
  // delimiter ends in two extra dashes.
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: image/jpeg\r\n\r\n01"
                           "\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: image/jpeg\r\n\r\nij"
                           "\r\n--" +
                           b + "--\r\n";
  EXPECT_EQ(w.body, want);
  // Counts delimiters and part headers as well, not just the 4 bytes of file data.
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(w.sent.Has("Content-Range"));
}

TEST_F(FileServerTest, RefusedRanges) {
  struct Case {
    std::string range;
    std::string body;
    std::string contentRange;  // "" when absent
  } cases[] = {
      {"bytes=20-", "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=-0", "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=25-30,40-", "invalid range: failed to overlap\n", "bytes */20"},
      {"items=0-1", "invalid range\n", ""},
      {"bytes=5", "invalid range\n", ""},
      {"bytes=5-2", "invalid range\n", ""},
      {"bytes=a-2", "invalid range\n", ""},
      {"bytes=--2", "invalid range\n", ""},
      {"bytes=-", "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve("GET", hdr({{"Range", c.range}}));
    EXPECT_EQ(w.status, 416) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    // The error reply must not carry the file's date, since its body is not the file.
    EXPECT_FALSE(w.sent.Has("Last-Modified")) << c.range;
  }
}

TEST_F(FileServerTest, RangesLongerThanTheFileAreIgnored) {
  // The overlapping ranges add up to 16 + 15 = 31 bytes, more than the 20 of the whole file, so
  // the Range header is dropped and a normal 200 follows.
  FakeWriter w = serve("GET", hdr({{"Range", "bytes=0-15,5-19"}}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, content_);
}

TEST_F(FileServerTest, Preconditions) {
  struct Case {
    const char* why;
    std::string method;
    HeaderMap h;
    int status;
  };
  // serve sets no entity tag, so a listed tag never matches: If-Match then fails with 412, while
  // If-None-Match lets the request through. "*" matches the existing file, which means 304 for GET
  // but 412 for PUT.
  const Case cases[] = {
      {"modified since an older date", "GET",
       hdr({{"If-Modified-Since", "Tue, 15 Nov 1994 08:12:30 GMT"}}), 200},
      {"not modified since its own second (fraction dropped)", "GET",
       hdr({{"If-Modified-Since", kModText}}), 304},
      {"not modified since a later date", "GET",
       hdr({{"If-Modified-Since", "Wed, 16 Nov 1994 00:00:00 GMT"}}), 304},
      {"If-Modified-Since counts for GET and HEAD only", "POST",
       hdr({{"If-Modified-Since", kModText}}), 200},
      {"unreadable date ignored", "GET", hdr({{"If-Modified-Since", "yesterday"}}), 200},
      {"unmodified since a later date", "GET",
       hdr({{"If-Unmodified-Since", "Wed, 16 Nov 1994 00:00:00 GMT"}}), 200},
      {"modified after the given date", "GET",
       hdr({{"If-Unmodified-Since", "Tue, 15 Nov 1994 08:12:30 GMT"}}), 412},
      {"If-Match * passes and wins over If-Unmodified-Since", "GET",
       hdr({{"If-Match", "*"}, {"If-Unmodified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}), 200},
      {"no entity tag can match", "GET", hdr({{"If-Match", "\"abc\""}}), 412},
      {"If-None-Match * on GET", "GET", hdr({{"If-None-Match", "*"}}), 304},
      {"If-None-Match * on other methods", "PUT", hdr({{"If-None-Match", "*"}}), 412},
      {"a tag list wins over If-Modified-Since", "GET",
       hdr({{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModText}}), 200},
  };
  for (const Case& c : cases) {
    FakeWriter w = serve(c.method, c.h);
    EXPECT_EQ(w.status, c.status) << c.why;
    // A 304 describes no body, so type and length must be gone, while the date stays for the
    // client's cached copy.
    if (c.status == 304) {
      EXPECT_FALSE(w.sent.Has("Content-Type")) << c.why;
      EXPECT_FALSE(w.sent.Has("Content-Length")) << c.why;
      EXPECT_EQ(w.sent.Get("Last-Modified"), kModText) << c.why;
    }
    // Holds for 412 as well as 304: a failed precondition sends no error text.
    if (c.status != 200) {
      EXPECT_EQ(w.body, "") << c.why;
    }
  }
}

TEST_F(FileServerTest, IfRangeKeepsTheRangeOnlyForTheFilesOwnDate) {
  FakeWriter same = serve("GET", hdr({{"Range", "bytes=0-1"}, {"If-Range", kModText}}));
  EXPECT_EQ(same.status, 206);
  // The date must be equal, not just recent enough: one second later already gives the whole file,
  // where If-Modified-Since would count it as unmodified.
  FakeWriter other =
      serve("GET", hdr({{"Range", "bytes=0-1"}, {"If-Range", "Tue, 15 Nov 1994 08:12:32 GMT"}}));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, content_);
  // There is no entity tag to compare with, so the range is dropped here too.
  FakeWriter tag = serve("GET", hdr({{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}));
  EXPECT_EQ(tag.status, 200);
}

TEST(FileServerParse, HTTPDates) {
  const auto want = Clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The three date forms HTTP allows must give the same instant. The second has a two-digit year,
  // 94 for 1994, and the third pads the day with a blank and names no zone.
  EXPECT_EQ(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPTime("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_EQ(FormatHTTPTime(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Each string breaks one thing: empty, no zone, a day February lacks, hour 25, a one-digit day,
  // and text after the end. The last one shows that the whole string has to be used up.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(ParseHTTPTime(bad).has_value()) << bad;
  }
}

TEST(FileServerParse, EmptyFileHasNoRangeToGive) {
  // No Range header is not an error: the empty list means the whole file. A range on an empty file
  // has no byte to start at, so even a suffix fails instead of being cut to 0 bytes.
  EXPECT_TRUE(ParseRange("", 0)->empty());
  EXPECT_TRUE(ParseRange("bytes=0-", 0).error().Is(ErrNoOverlap));
  EXPECT_TRUE(ParseRange("bytes=-5", 0).error().Is(ErrNoOverlap));
}

TEST_F(FileServerTest, LargeFileIsStreamedInChunks) {
  // The extra 17 bytes leave a short last piece after 48 full pieces of 64 KiB.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide 64 KiB, so a chunk that is skipped,
  // repeated or swapped with its neighbour changes the data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const std::string p = dir_ + "/big.mp4";
  writeFile(p, big);
  Request r = Request::Make("GET", "/x");
  FakeWriter w;
  ServeFile(w, r, p, "video/mp4");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(big.size()));
  // EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(w.body == big);
  // Bounds the largest single write, so a reply that loads the file and sends it in one go fails
  // even though its bytes are right.
  EXPECT_LE(w.maxWrite, 64u * 1024u);
}

TEST_F(FileServerTest, ServeFileRefusesWhatIsNoRegularFile) {
  const std::string link = dir_ + "/link.jpg";
  // The link points to the served file, so the same path gives 200 or 404 by the follow argument
  // alone.
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    FollowLinks follow;
    int status;
  } cases[] = {
      {path_, FollowLinks::kNo, 200}, {link, FollowLinks::kYes, 200},
      {link, FollowLinks::kNo, 404},  {dir_ + "/missing.jpg", FollowLinks::kYes, 404},
      {dir_, FollowLinks::kYes, 404},  // a folder is never served or listed
      {"", FollowLinks::kYes, 404},
  };
  for (const Case& c : cases) {
    Request r = Request::Make("GET", "/x");
    FakeWriter w;
    ServeFile(w, r, c.path, "image/jpeg", c.follow);
    EXPECT_EQ(w.status, c.status) << c.path;
    // Missing, linked, folder and empty paths give the same reply, so the client cannot tell why
    // it was refused.
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(w.body, content_) << c.path;
    }
  }
}

}  // namespace
}  // namespace dirod::httpd
