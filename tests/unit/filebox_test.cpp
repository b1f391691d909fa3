/*
 * Checks a box of files held in memory: its lookup by name, its open, read and folder calls, and
 * its HTTP replies. testBox builds one tree on first use, registers it and hands the same const
 * object to the tests, so they share it and can run alone or in another order. The server table
 * passes its paths through ServeBox into a recording writer and compares status, headers and body.
 */
#include "common/filebox/filebox.h"

#include <gtest/gtest.h>

#include "common/filebox/server.h"
#include "common/httpd/fileserver.h"
#include "tests/unit/testutil.h"

namespace dirod::filebox {
namespace {

using testutil::FakeWriter;

Clock::time_point at(long long s) { return Clock::time_point(std::chrono::seconds(s)); }

// A small tree: a.txt, js/app.js, js/lib/x.min.js, img/ (a folder with one PNG), data.bin.
const Box& testBox() {
  // Runs once per process; a second Register under the same name would end it.
  static const Box* box = [] {
    // Holds NUL bytes, so its length must come from sizeof less the final NUL: a plain C-string
    // conversion would stop after the 8-byte signature.
    static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
    std::vector<File> files = {
        {"a.txt", at(1000), "hello"},
        {"data.bin", at(1000), std::string_view("\x89PNG\r\n\x1a\n", 8)},
        {"img/i.png", at(1000), std::string_view(kPng, sizeof kPng - 1)},
        {"js/app.js", at(1700000000), "console.log(1);"},
        {"js/lib/x.min.js", at(1000), "x"},
    };
    std::vector<Dir> dirs = {
        {"", at(900), {}, {}},
        {"img", at(900), {}, {}},
        {"js", at(900), {}, {}},
        {"js/lib", at(900), {}, {}},
    };
    auto b = std::make_unique<Box>("../test/box", at(900), std::move(files), std::move(dirs));
    // Taken before the move, which leaves b null.
    const Box* p = b.get();
    Register(std::move(b));
    return p;
  }();
  return *box;
}

TEST(FileBox, FindOpenAndString) {
  const Box& box = testBox();
  auto found = Find("../test/box");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, &box);
  EXPECT_NE(Find("nothing").error().Text().find("nothing"), std::string::npos);
  // Box names are matched as given: a leading '/' is not dropped here, unlike in Open.
  EXPECT_FALSE(Find("/../test/box"));

  // Open drops leading '/', String keeps it.
  auto js = box.Open("/js");
  ASSERT_TRUE(js);
  EXPECT_TRUE(js->IsDir());
  auto js2 = box.Open("js");
  ASSERT_TRUE(js2);
  EXPECT_EQ(js2->Name(), "js");
  EXPECT_TRUE(box.Open("//js/app.js"));
  EXPECT_TRUE(box.Open("nope").error().Is(ErrNotExist));
  EXPECT_EQ(*box.String("a.txt"), "hello");
  EXPECT_FALSE(box.String("/a.txt"));

  // A folder lists its folders and files as one list by name.
  auto root = box.Open("");
  ASSERT_TRUE(root);
  std::vector<std::string> names;
  for (const Entry& e : root->ReadDir()) names.emplace_back(e.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "data.bin", "img", "js"}));
  // js was given with empty child lists, so these entries were worked out from the paths. Only
  // direct children count: js/lib/x.min.js belongs to js/lib.
  EXPECT_EQ(box.Dirs().at("js")->dirs.size(), 1U);
  EXPECT_EQ(box.Dirs().at("js")->files.size(), 1U);
}

TEST(FileBox, ReadersKeepTheirOwnPosition) {
  auto a = testBox().Open("a.txt");
  auto b = testBox().Open("a.txt");
  char buf[8];
  // The first reader takes "hel" and stops at 3; the second still gets all 5 bytes, and the first
  // then gets the remaining 2.
  EXPECT_EQ(a->Read(buf, 3), 3U);
  EXPECT_EQ(b->Read(buf, 8), 5U);
  EXPECT_EQ(a->Read(buf, 8), 2U);
  EXPECT_EQ(std::string(buf, 2), "lo");
  // Whence 2 counts from the end, 5 - 1 = 4. Whence 1 counts from there, and 4 - 9 is below zero,
  // so the seek is refused with -1.
  EXPECT_EQ(a->Seek(-1, 2), 4);
  EXPECT_EQ(a->Seek(-9, 1), -1);
}

TEST(FileBox, DuplicateNameStopsTheProcess) {
  // Takes the name first, so the test also holds when run alone.
  testBox();
  EXPECT_DEATH(Register(std::make_unique<Box>("../test/box", at(1), std::vector<File>{},
                                              std::vector<Dir>{{"", at(1), {}, {}}})),
               "a box named ../test/box exists already");
}

struct ServeCase {
  std::string name;
  std::string path;
  std::string method;
  std::string header, value;
  int status;
  std::string contentType;  // "" : not checked
  std::string body;         // "" : not checked
  std::string location;     // "" : none expected
};

TEST(FileBoxServer, Table) {
  const std::string lm = httpd::FormatHTTPTime(at(1700000000));
  const std::vector<ServeCase> cases = {
      {"file by extension", "js/app.js", "GET", "", "", 200, "text/javascript; charset=utf-8",
       "console.log(1);", ""},
      {"not modified", "js/app.js", "GET", "If-Modified-Since", lm, 304, "", "", ""},
      {"range", "js/app.js", "GET", "Range", "bytes=0-6", 206, "", "console", ""},
      {"head", "js/app.js", "HEAD", "", "", 200, "", "", ""},
      {"sniffed without extension", "data.bin", "GET", "", "", 200, "image/png", "", ""},
      {"folder without slash", "js", "GET", "", "", 301, "", "", "js/"},
      {"nested folder without slash", "js/lib", "GET", "", "", 301, "", "", "lib/"},
      {"file with slash", "a.txt/", "GET", "", "", 301, "", "", "../a.txt"},
      {"listing", "js/", "GET", "", "", 200, "text/html; charset=utf-8",
       "<pre>\n<a href=\"app.js\">app.js</a>\n<a href=\"lib/\">lib/</a>\n</pre>\n", ""},
      {"unknown", "js/none.js", "GET", "", "", 404, "", "404 page not found\n", ""},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::HeaderMap h;
    if (!c.header.empty()) h.Set(c.header, c.value);
    // Redirects are relative to this URL: "lib/" against /static/js/lib gives /static/js/lib/, and
    // "../a.txt" against /static/a.txt/ gives /static/a.txt.
    httpd::Request r = httpd::Request::Make(c.method, "/static/" + c.path, "", h);
    FakeWriter w;
    ServeBox(w, r, testBox(), c.path);
    EXPECT_EQ(w.status, c.status);
    if (!c.contentType.empty()) EXPECT_EQ(w.sent.Get("Content-Type"), c.contentType);
    if (!c.body.empty()) EXPECT_EQ(w.body, c.body);
    // Checked for every row, so a reply that should not redirect fails if it carries a Location.
    EXPECT_EQ(w.sent.Get("Location"), c.location);
    if (c.name == "file by extension") {
      EXPECT_EQ(w.sent.Get("Last-Modified"), lm);
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "");
    }
    // An empty body in the table means unchecked, so HEAD needs its own test.
    if (c.method == "HEAD") EXPECT_EQ(w.body, "");
  }
}

}  // namespace
}  // namespace dirod::filebox
