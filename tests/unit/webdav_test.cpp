// The WebDAV server over a small in-memory file system.
#include "common/webdav/webdav.h"

#include <gtest/gtest.h>

#include <map>

#include "common/webdav/xml.h"
#include "tests/unit/testutil.h"

namespace dirod::webdav {
namespace {

// Each segment is percent-decoded before it is judged, so an escaped dot pair is refused just like
// a plain one. A doubled or trailing slash is dropped, giving one spelling per path for lookups
// and locks to compare.
TEST(WebdavPath, CleanRequestPath) {
  struct Case {
    std::string in;
    std::string want;  // "" : ErrBadName
  };
  // An escaped backslash is an ordinary name character and survives decoding, while a NUL byte, a
  // malformed escape, a dot segment or a missing leading slash makes the whole path fail.
  const Case cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/u/Photos/", "/u/Photos"},
      {"/u//Photos", "/u/Photos"},
      {"/u/Photos/2021/01/05/20210105_1.jpg", "/u/Photos/2021/01/05/20210105_1.jpg"},
      {"/u/Albums/a%5Cb", "/u/Albums/a\\b"},
      {"/u/Albums/Trip%20One", "/u/Albums/Trip One"},
      {"/u/..%2f..%2fetc%2fpasswd", ""},
      {"/u/%2e%2e/x", ""},
      {"/u/./x", ""},
      {"/u/../x", ""},
      {"/u/a%00b", ""},
      {"/u/%zz", ""},
      {"u", ""},
  };
  for (const Case& c : cases) {
    auto got = CleanRequestPath(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().Is(ErrBadName)) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // The slash is escaped too, because the input is one segment and not a path. The last character
  // is expected as its two UTF-8 bytes, C3 A9, so this source has to stay UTF-8.
  EXPECT_EQ(EscapeSegment("a b&c/d%é"), "a%20b%26c%2Fd%25%C3%A9");
}

TEST(WebdavXML, Parse) {
  auto ok = ParseXML(
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><x:foo xmlns:x=\"urn:x\"/><bar/></D:prop>"
      "</D:propfind>");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Is(kDAV, "propfind"));
  const XMLNode* prop = ok->Child(kDAV, "prop");
  ASSERT_NE(prop, nullptr);
  ASSERT_EQ(prop->children.size(), 2U);
  EXPECT_TRUE(prop->children[0].Is("urn:x", "foo"));
  EXPECT_TRUE(prop->children[1].Is("", "bar"));
  // In order: an unclosed element, a prefix bound to an empty namespace, two roots, an undeclared
  // prefix, no input at all, and a document type that defines an entity.
  for (const char* bad : {"<foo>",
                          "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/>"
                          "</D:prop></D:propfind>",
                          "<a/><b/>", "<x:a/>", "", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}) {
    EXPECT_FALSE(ParseXML(bad)) << bad;
  }
  // The forty nested elements are well formed, so only a limit on depth can make this parse fail.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  EXPECT_FALSE(ParseXML(deep));
  // The serializer picks its own prefixes, numbered from x0, so a caller supplies just the
  // namespace and the local name.
  EXPECT_EQ(SerializeXML(XMLNode{"urn:x", "foo", {}, "a<b"}),
            "<x0:foo xmlns:x0=\"urn:x\">a&lt;b</x0:foo>");
}

TEST(WebdavLocks, ConflictsAndExpiry) {
  LockTable t;
  // Create takes the lock by reference and writes the new token into it, which is why a.token can
  // be read afterwards.
  Lock a;
  a.root = "/u/Photos";
  a.infinite = true;
  a.timeout = std::chrono::seconds(60);
  ASSERT_EQ(t.Create(a), LockTable::Outcome::kOK);
  EXPECT_TRUE(a.token.starts_with("opaquelocktoken:"));
  // This path has no lock of its own; the conflict comes from the infinite lock on its parent.
  Lock below;
  below.root = "/u/Photos/2021";
  below.timeout = std::chrono::seconds(60);
  EXPECT_EQ(t.Create(below), LockTable::Outcome::kConflict);
  // The root shares its leading characters with /u/Photos but is a sibling. Coverage must be
  // decided on whole segments, since a bare string prefix test would report a conflict here.
  Lock beside;
  beside.root = "/u/Photosx";
  beside.timeout = std::chrono::seconds(60);
  EXPECT_EQ(t.Create(beside), LockTable::Outcome::kOK);
  EXPECT_EQ(t.Covering("/u/Photos/2021/01").size(), 1U);
  // A token releases its lock only when the given path lies within that lock. A mismatch leaves
  // the lock in place, and the next line then removes it through a path below its root.
  EXPECT_EQ(t.Remove(a.token, "/u/Albums"), LockTable::Outcome::kNoSuchLock);
  EXPECT_EQ(t.Remove(a.token, "/u/Photos/2021"), LockTable::Outcome::kOK);
  EXPECT_EQ(t.Covering("/u/Photos/2021").size(), 0U);
  Lock brief;
  brief.root = "/u/Albums";
  brief.timeout = std::chrono::seconds(0);
  ASSERT_EQ(t.Create(brief), LockTable::Outcome::kOK);
  EXPECT_EQ(t.Covering("/u/Albums").size(), 0U);  // expired at once
}

// ---- the server over a fake tree ---------------------------------------------------------------

struct Node {
  bool dir = false;
  std::string data;
  std::vector<std::string> entries;
};

// Keeps a reference to the node and not a copy, so the node must stay in its map while the file is
// open. Adding other nodes is harmless, as std::map does not move its elements.
class memFile : public File {
 public:
  memFile(std::string name, const Node& n) : name_(std::move(name)), n_(n) {}
  FileInfo Stat() const override {
    FileInfo fi;
    fi.name = name_;
    fi.isDir = n_.dir;
    fi.size = static_cast<std::int64_t>(n_.data.size());
    // This is midnight UTC on 1 January 2021, the date the PROPFIND test looks for.
    fi.modTime = Clock::from_time_t(1609459200);
    return fi;
  }
  std::vector<std::string> Readdir() override { return n_.entries; }
  // Copies what fits and advances. With ten bytes, position 7 and room for two, it yields "78" and
  // stops at 9; at the end of the data it returns 0.
  common::Result<std::size_t> Read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), n_.data.size() - pos_);
    std::copy_n(n_.data.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  common::Result<std::int64_t> Seek(std::int64_t off, int whence) override {
    if (whence == SEEK_SET) pos_ = static_cast<std::size_t>(off);
    if (whence == SEEK_END) pos_ = n_.data.size() + static_cast<std::size_t>(off);
    return static_cast<std::int64_t>(pos_);
  }

 private:
  std::string name_;
  const Node& n_;
  std::size_t pos_ = 0;
};

class memFS : public FileSystem {
 public:
  std::map<std::string, Node> nodes;
  common::Result<FileInfo> Stat(const common::Context&, const std::string& path) override {
    // Uses find because operator[] would insert an empty node for each unknown path.
    auto it = nodes.find(path);
    if (it == nodes.end()) return ErrNotExist;
    // The name is what follows the last slash: "sub" for /u/sub, and empty for the root.
    return memFile(path.substr(path.rfind('/') + 1), it->second).Stat();
  }
  common::Result<std::unique_ptr<File>> OpenFile(const common::Context&,
                                                 const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return ErrNotExist;
    return std::unique_ptr<File>(new memFile(path.substr(path.rfind('/') + 1), it->second));
  }
};

// GoogleTest builds a new fixture for each test, so nodes and locks never carry over. Within one
// test the same server handles each request, which the lock test relies on.
class WebdavServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.nodes["/"] = Node{true, "", {"u"}};
    // "gone" is listed but gets no node, so a Stat on it returns ErrNotExist.
    fs.nodes["/u"] = Node{true, "", {"a b.jpg", "sub", "gone"}};
    fs.nodes["/u/a b.jpg"] = Node{false, "0123456789", {}};
    fs.nodes["/u/sub"] = Node{true, "", {}};
  }
  // The target is passed as it would appear on the wire, so callers must percent-encode it
  // themselves.
  testutil::FakeWriter serve(const std::string& method, const std::string& target,
                             const std::string& body = "", httpd::HeaderMap h = {}) {
    testutil::FakeWriter w;
    auto r = httpd::Request::Make(method, target, body, std::move(h));
    server.ServeHTTP(w, r, fs);
    return w;
  }
  memFS fs;
  Server server;
};

// Directory addresses end in a slash, file addresses do not, and both are escaped.
TEST_F(WebdavServer, PropfindDepthOneListsWhatStats) {
  httpd::HeaderMap h;
  h.Set("Depth", "1");
  auto w = serve("PROPFIND", "/u/", "", h);
  EXPECT_EQ(w.status, 207);
  const std::string& b = w.body;
  EXPECT_NE(b.find("<D:href>/u/</D:href>"), std::string::npos) << b;
  EXPECT_NE(b.find("<D:href>/u/a%20b.jpg</D:href>"), std::string::npos) << b;
  EXPECT_NE(b.find("<D:href>/u/sub/</D:href>"), std::string::npos) << b;
  EXPECT_EQ(b.find("gone"), std::string::npos) << b;  // fails to Stat: left out
  EXPECT_NE(b.find("<D:getcontentlength>10</D:getcontentlength>"), std::string::npos) << b;
  EXPECT_NE(b.find("<D:getcontenttype>image/jpeg</D:getcontenttype>"), std::string::npos) << b;
  EXPECT_NE(b.find("Fri, 01 Jan 2021 00:00:00 GMT"), std::string::npos) << b;
  EXPECT_TRUE(b.ends_with("</D:multistatus>")) << b;
}

TEST_F(WebdavServer, PropfindStatusTable) {
  struct Case {
    std::string depth;
    std::string path;
    std::string body;
    int status;
  };
  // An empty depth means the header is not sent, which is answered like "infinity": 403. An empty
  // body is accepted, but a malformed one, or one with another root element, gives 400.
  const Case cases[] = {
      {"0", "/u", "", 207},
      {"", "/u", "", 403},
      {"infinity", "/u", "", 403},
      {"2", "/u", "", 400},
      {"0", "/nobody", "", 404},
      {"0", "/u/%2e%2e", "", 400},
      {"0", "/u", "<foo>", 400},
      {"0", "/u",
       "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>", 400},
      {"0", "/u", "<D:other xmlns:D=\"DAV:\"/>", 400},
      {"0", "/u", "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>", 207},
  };
  for (const Case& c : cases) {
    httpd::HeaderMap h;
    if (!c.depth.empty()) h.Set("Depth", c.depth);
    auto w = serve("PROPFIND", c.path, c.body, h);
    EXPECT_EQ(w.status, c.status) << c.depth << " " << c.path << " " << c.body;
  }
  auto w = serve("PROPFIND", "/u");
  EXPECT_NE(w.body.find("<D:propfind-finite-depth/>"), std::string::npos);
}

// The answer is split by status: known properties under 200, the foreign one under 404. Its prefix
// comes back as x0 in place of z, so only the namespace identifies it.
TEST_F(WebdavServer, PropfindKnownAndForeignProps) {
  httpd::HeaderMap h;
  h.Set("Depth", "0");
  auto w = serve("PROPFIND", "/u/a%20b.jpg",
                 "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><D:resourcetype/>"
                 "<z:color xmlns:z=\"urn:z\"/></D:prop></D:propfind>",
                 h);
  ASSERT_EQ(w.status, 207);
  EXPECT_NE(w.body.find("<D:getcontentlength>10</D:getcontentlength><D:resourcetype/></D:prop>"
                        "<D:status>HTTP/1.1 200 OK</D:status>"),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find("<x0:color xmlns:x0=\"urn:z\"/></D:prop><D:status>HTTP/1.1 404 Not "
                        "Found</D:status>"),
            std::string::npos)
      << w.body;
}

TEST_F(WebdavServer, WritesAreRefusedAndChangeNothing) {
  for (const char* m : {"PUT", "DELETE", "MKCOL", "COPY", "MOVE"}) {
    EXPECT_EQ(serve(m, "/u/a%20b.jpg", "x").status, 403) << m;
  }
  EXPECT_EQ(fs.nodes["/u/a b.jpg"].data, "0123456789");
  // Locking a name that is not in the tree is refused, and no entry appears for it.
  EXPECT_EQ(serve("LOCK", "/u/new.txt",
                  "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                  "<D:locktype><D:write/></D:locktype></D:lockinfo>")
                .status,
            403);
  EXPECT_EQ(fs.nodes.count("/u/new.txt"), 0U);
  // The request as a whole gets 207; the refusal is stated per property inside the body.
  auto p = serve("PROPPATCH", "/u/a%20b.jpg",
                 "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z:c xmlns:z=\"urn:z\">1</z:c>"
                 "</D:prop></D:set></D:propertyupdate>");
  EXPECT_EQ(p.status, 207);
  EXPECT_NE(p.body.find("HTTP/1.1 403 Forbidden"), std::string::npos) << p.body;
}

TEST_F(WebdavServer, LockUnlockAndDiscovery) {
  auto w = serve("LOCK", "/u/a%20b.jpg",
                 "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                 "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>");
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string token = w.header.Get("Lock-Token");
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:")) << token;
  EXPECT_EQ(serve("LOCK", "/u/a%20b.jpg",
                  "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                  "<D:locktype><D:write/></D:locktype></D:lockinfo>")
                .status,
            423);
  httpd::HeaderMap h;
  h.Set("Depth", "0");
  auto pf = serve("PROPFIND", "/u/a%20b.jpg", "", h);
  EXPECT_NE(pf.body.find("<D:lockdiscovery><D:activelock>"), std::string::npos) << pf.body;
  httpd::HeaderMap u;
  // The token goes back exactly as received, angle brackets included. The first UNLOCK releases
  // the lock, so repeating it finds none and gives 409.
  u.Set("Lock-Token", token);
  EXPECT_EQ(serve("UNLOCK", "/u/a%20b.jpg", "", u).status, 204);
  EXPECT_EQ(serve("UNLOCK", "/u/a%20b.jpg", "", u).status, 409);
}

TEST_F(WebdavServer, GetStreamsRanges) {
  auto whole = serve("GET", "/u/a%20b.jpg");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  httpd::HeaderMap h;
  // Both ends of a byte range are inclusive and count from zero, so 7-8 selects two bytes.
  h.Set("Range", "bytes=7-8");
  auto part = serve("GET", "/u/a%20b.jpg", "", h);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "78");
  EXPECT_EQ(serve("GET", "/u/sub").status, 405);
  EXPECT_EQ(serve("GET", "/u/none").status, 404);
  auto o = serve("OPTIONS", "/u");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header.Get("DAV"), "1, 2");
}

}  // namespace
}  // namespace dirod::webdav
