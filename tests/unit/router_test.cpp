// The router's matching rules on in-memory requests, and the URL rules of Request.
#include "common/httpd/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/httpd/request.h"
#include "common/httpd/sniff.h"
#include "tests/unit/testutil.h"

namespace dirod::httpd {
namespace {

using testutil::FakeWriter;

// A router shaped like the daemon's: literal and variable routes, method sets, prefixes, the
// OPTIONS prefix route and routes registered after the middleware.
class RouterTest : public ::testing::Test {
 protected:
  // The order of registration matters here: the first route that fits both path and method wins.
  // The conf.js route therefore has to precede the "/static/" prefix that also covers it, and the
  // routes open to any method must precede the OPTIONS prefix to answer OPTIONS themselves.
  void SetUp() override {
    // Builds a handler that leaves its name and the route variables in the fixture, where the
    // tests read them after serving. The name is captured by value because the handler outlives
    // this call.
    auto named = [this](std::string name) {
      return [this, name](ResponseWriter& w, Request& r) {
        called = name;
        vars = r.Vars();
        w.Write(name);
      };
    };
    router.HandleFunc("/static/zuvi/js/conf.js", named("conf"));
    router.HandlePrefix("/static/", named("static"));
    router.HandleFunc("/", named("login-page"), {"GET"});
    router.HandleFunc("/import", named("import"), {"GET", "HEAD"});
    router.HandleFunc("/login", named("login"), {"GET"});
    router.HandleFunc("/category/{y}", named("year"), {"GET"});
    router.HandleFunc("/category/{y}/{m}/{d}", named("day"), {"GET"});
    router.HandleFunc("/nw/", named("nw"), {"POST"});
    router.HandleFunc("/user/token", named("validate"), {"HEAD"});
    router.HandleFunc("/user/{userName}", named("deleteUser"), {"DELETE"});
    // The lower-case method is deliberate: a POST request must still match it.
    router.HandleFunc("/wifi/{auth}/{ssid}/{password}", named("wifi"), {"post"});
    router.HandleFunc("/debug/pprof/", named("pprof"));
    // This prefix fits any path but takes only OPTIONS. A GET for an unknown path therefore ends
    // as a method mismatch, 405, instead of 404.
    router.HandlePrefix("/", CORS, {"OPTIONS"});
    // Counts the requests that reach a route's handler chain. The routes added below are wrapped
    // too, so the wrapping does not depend on whether a route came before or after Use.
    router.Use([this](Handler next) {
      return [this, next](ResponseWriter& w, Request& r) {
        ++middlewareCalls;
        next(w, r);
      };
    });
    router.HandleFunc("/api/stats/", named("stats"), {"GET"});
    // This route and the next both fit the path /api/albums/user/edit/. The method decides: a GET
    // passes over this one and lands in listAlbumUser with id "edit".
    router.HandleFunc("/api/albums/user/edit/", named("createAlbum"), {"POST"});
    router.HandleFunc("/api/albums/user/{id}/", named("listAlbumUser"), {"GET"});
  }

  // Clears what the last request recorded before serving the next, so the fields describe one
  // request only and a test can call this in a loop. The response comes back by value, while the
  // handler's traces stay in the fixture.
  FakeWriter Serve(const std::string& method, const std::string& target) {
    called.clear();
    vars.clear();
    middlewareCalls = 0;
    FakeWriter w;
    Request r = Request::Make(method, target);
    router.ServeHTTP(w, r);
    return w;
  }

  Router router;
  // Stays empty when no named handler ran. CORS does not set it either, so an OPTIONS reply is
  // recognised by its headers.
  std::string called;
  std::map<std::string, std::string, std::less<>> vars;
  int middlewareCalls = 0;
};

TEST_F(RouterTest, MatchesInOrderWithMethodsAndVariables) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;  // "" when none is called
    int status;
    std::map<std::string, std::string, std::less<>> vars;
    const char* why;
  };
  // Two rows worth tracing. DELETE /user/token fits the literal route's path but not its HEAD
  // method, so the search goes on and {userName} takes "token". DELETE /user/a%2Fb is matched in
  // decoded form, /user/a/b, which has one segment too many for {userName}; only the OPTIONS
  // prefix fits that path, hence 405.
  const std::vector<Case> cases = {
      {"GET", "/login", "login", 200, {}, "plain literal route"},
      {"GET", "/static/zuvi/js/conf.js", "conf", 200, {}, "earlier whole-path route wins"},
      {"OPTIONS", "/static/zuvi/css/main.css", "static", 200, {}, "any-method prefix before CORS"},
      {"GET", "/static/", "static", 200, {}, "prefix matches itself"},
      {"GET", "/static", "", 405, {}, "prefix needs its trailing slash"},
      {"GET", "/category/abc", "year", 200, {{"y", "abc"}}, "variables are not validated"},
      {"GET", "/category/2020/1/2", "day", 200, {{"y", "2020"}, {"m", "1"}, {"d", "2"}}, "vars"},
      {"GET", "/category/2020/", "", 405, {}, "no trailing-slash tolerance"},
      {"GET", "/category/2020/1", "", 405, {}, "no route for two segments"},
      {"HEAD", "/", "", 405, {}, "GET does not take HEAD"},
      {"HEAD", "/import", "import", 200, {}, "HEAD listed explicitly"},
      {"POST", "/login", "", 405, {}, "method mismatch"},
      {"GET", "/nw/", "", 405, {}, "mismatch on the slash route"},
      {"POST", "/nw", "", 405, {}, "only the CORS prefix matches the path"},
      {"GET", "/no/such/path", "", 405, {}, "never 404 with the OPTIONS prefix"},
      {"HEAD", "/user/token", "validate", 200, {}, "literal route for its method"},
      {"DELETE", "/user/token", "deleteUser", 200, {{"userName", "token"}}, "variable after miss"},
      {"POST",
       "/wifi/wpa/home/se%20cret",
       "wifi",
       200,
       {{"auth", "wpa"}, {"ssid", "home"}, {"password", "se cret"}},
       "lower-case method set"},
      {"PATCH", "/debug/pprof/", "pprof", 200, {}, "empty method set takes any method"},
      {"OPTIONS", "/debug/pprof/", "pprof", 200, {}, "any-method route before CORS"},
      {"GET", "/api/stats/", "stats", 200, {}, "registered after the middleware"},
      {"GET", "/api/albums/user/edit/", "listAlbumUser", 200, {{"id", "edit"}}, "var takes edit"},
      {"GET", "/user/a%2Fb", "", 405, {}, "an escaped slash splits segments"},
      {"DELETE", "/user/a%2Fb", "", 405, {}, "...also for the variable route"},
      {"DELETE", "/user/%E2%82%AC", "deleteUser", 200, {{"userName", "\xE2\x82\xAC"}}, "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + ": " + c.why);
    FakeWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(called, c.handler);
    // Compares the whole map, so a variable left over from a route that was tried and passed over
    // would fail as well.
    EXPECT_EQ(vars, c.vars);
    // The router answers a mismatch itself, outside the middleware. Anything a middleware adds to
    // replies is therefore absent from a 405, as the zero count shows.
    if (c.status == 405) {
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.header.Has("Access-Control-Allow-Origin"));
      EXPECT_EQ(middlewareCalls, 0);
    } else {
      EXPECT_EQ(middlewareCalls, 1) << "every taken route passes the middleware";
    }
  }
}

TEST_F(RouterTest, OptionsAnswersCorsHeaders) {
  // The first two paths have routes, but for GET only, so OPTIONS falls through to the prefix. The
  // third has no route of its own and gets the same answer.
  for (const char* target : {"/login", "/api/stats/", "/no/such/path"}) {
    SCOPED_TRACE(target);
    FakeWriter w = Serve("OPTIONS", target);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Methods"), "PUT,GET,POST,HEAD,PATCH,DELETE");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Headers"),
              "Accept, Content-Type, Content-Length, Content-Range, Content-Disposition, "
              "Content-Description, Accept-Encoding, X-CSRF-Token, Authorization, "
              "Access-Control-Allow-Origin, Access-Control-Allow-Methods");
  }
  // CORS adds after existing values.
  FakeWriter w;
  // The header is filled in beforehand to tell adding from replacing: a replacing CORS would leave
  // "*" alone.
  w.header.Add("Access-Control-Allow-Origin", "x");
  Request r = Request::Make("GET", "/");
  CORS(w, r);
  EXPECT_EQ(w.header.Values("Access-Control-Allow-Origin"), (std::vector<std::string>{"x", "*"}));
}

// An unclean path is answered with a redirect before any route is looked up, so neither handler
// nor middleware runs. For "/a/../login?x=1" the path is cleaned to "/login" and the query is put
// back behind it.
TEST_F(RouterTest, UncleanPathsRedirectWithoutRouting) {
  struct Case {
    const char* target;
    const char* location;
  };
  // A trailing slash survives only where the target itself ends in one: "/a/b/../" gives "/a/" but
  // "/a/b/.." gives "/a". Steps above the root are dropped. The cleaned path is escaped again for
  // the Location header, which is why "%20" reappears.
  const std::vector<Case> cases = {
      {"//login", "/login"},
      {"/a/../login?x=1", "/login?x=1"},
      {"/./login", "/login"},
      {"/category//2020/", "/category/2020/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/..%2F..%2Fetc%2Fpasswd", "/etc/passwd"},  // decoded before cleaning
      {"/x%20y//z?q=a+b&r", "/x%20y/z?q=a+b&r"},     // the query is kept as sent
      {"//login?", "/login?"},                       // an empty query is kept too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeWriter w = Serve("GET", c.target);
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.header.Get("Location"), c.location);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(called, "");
    EXPECT_EQ(middlewareCalls, 0);
  }
  // Clean paths are left alone, a trailing slash included.
  EXPECT_EQ(Serve("GET", "/api/stats/").Status(), 200);
}

TEST(RouterPlainTest, NotFoundWithoutMismatch) {
  // A bare router without the OPTIONS prefix of the fixture. No route fits the path "/b" at all,
  // so the answer is 404 with a body, unlike the empty 405.
  Router r;
  r.HandleFunc("/a", [](ResponseWriter& w, Request&) { w.Write("a"); }, {"GET"});
  FakeWriter w;
  Request req = Request::Make("GET", "/b");
  r.ServeHTTP(w, req);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(RouterPlainTest, MiddlewaresNestFirstOutermost) {
  Router r;
  std::string trace;
  // Each middleware writes its tag and an opening bracket before calling the next handler and the
  // closing bracket after it returns, so the trace spells out the nesting. "a" is added before the
  // route and "b" after it, yet both wrap it, with "a" outside.
  auto mw = [&trace](std::string tag) {
    return [&trace, tag](Handler next) {
      return [&trace, tag, next](ResponseWriter& w, Request& q) {
        trace += tag + "(";
        next(w, q);
        trace += ")";
      };
    };
  };
  r.Use(mw("a"));
  // A variable may share its segment with literal text. From "a.b.jpg" the suffix ".jpg" is taken
  // off and v keeps "a.b", inner dot included.
  r.HandleFunc("/x/{v}.jpg", [&trace](ResponseWriter&, Request& q) { trace += q.Var("v"); });
  r.Use(mw("b"));
  FakeWriter w;
  Request req = Request::Make("GET", "/x/a.b.jpg");
  r.ServeHTTP(w, req);
  EXPECT_EQ(trace, "a(b(a.b))");
  // Asking for a variable the route does not have gives an empty string, not a failure.
  EXPECT_EQ(req.Var("none"), "");
}

TEST(CleanPathTest, GoRules) {
  // The result starts with a slash even for empty or relative input. Only whole "." and ".."
  // segments are special; "..." and "..a" are ordinary names. A final "." leaves no slash behind,
  // so "/a/b/." becomes "/a/b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},        {"a", "/a"},          {"a/", "/a/"},
      {"//", "/"},        {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/.", "/a/b"}, {"/./", "/"},      {"/.../a", "/.../a"}, {"/..a/b", "/..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(RequestTest, TargetDecoding) {
  // One target carries all the decoding rules checked below. A plus sign is the main trap: it
  // stays a plus in the path, "c+d", but means a space in the query, where "a+b%21" reads as "a
  // b!".
  Request r = Request::Make("GET", "/a%2Fb/c+d%20e?x=1&x=2&y=a+b%21&bad=%zz&=v&k&s;t=1");
  EXPECT_EQ(r.Path(), "/a/b/c+d e");
  EXPECT_EQ(r.EscapedPath(), "/a%2Fb/c+d%20e");
  EXPECT_EQ(r.RawQuery(), "x=1&x=2&y=a+b%21&bad=%zz&=v&k&s;t=1");
  EXPECT_EQ(r.Query().Get("x"), "1");
  EXPECT_EQ(r.Query().GetAll("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.Query().Get("y"), "a b!");
  EXPECT_FALSE(r.Query().Has("bad")) << "a pair with a bad escape is left out";
  EXPECT_FALSE(r.Query().Has("s")) << "a pair with ';' is left out";
  // A pair without a name is stored under the empty key.
  EXPECT_EQ(r.Query().Get(""), "v");
  // Get returns an empty string both for a key without a value and for a missing key, so only Has
  // can tell "k" from "missing".
  EXPECT_TRUE(r.Query().Has("k"));
  EXPECT_EQ(r.Query().Get("k"), "");
  EXPECT_EQ(r.Query().Get("missing"), "");

  EXPECT_EQ(Request::Make("GET", "/a%7Bb}").EscapedPath(), "/a%7Bb%7D")
      << "a raw path that is no valid escaping is escaped anew";

  // Parse is used here because it returns the error to the caller. The escape is cut short: only
  // one hex digit follows the percent sign.
  auto bad = Request::Parse("GET", "/a%2", {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse \"/a%2\": invalid URL escape \"%2\"");
  EXPECT_FALSE(Request::Parse("GET", "a/b", {}, nullptr)) << "no leading slash";
  EXPECT_FALSE(Request::Parse("GET", "/a\x01", {}, nullptr)) << "control byte";

  // An absolute target supplies the host itself. Path keeps the double slash, since cleaning is
  // the router's work, and URLWithPath swaps only the path while scheme, host and query stay.
  Request abs = Request::Make("GET", "http://example.com:8080/a//b?q=1");
  EXPECT_EQ(abs.Path(), "/a//b");
  EXPECT_EQ(abs.Host(), "example.com:8080");
  EXPECT_EQ(abs.URLWithPath("/a/b"), "http://example.com:8080/a/b?q=1");

  HeaderMap h;
  h.Set("Host", "photos.local");
  Request hosted = Request::Make("GET", "/", "", h);
  EXPECT_EQ(hosted.Host(), "photos.local");
  EXPECT_FALSE(hosted.Header().Has("Host")) << "Host moves out of the header map, as in Go";
}

TEST(RequestTest, ValuesEncodeAndBody) {
  Values v;
  // "b" is added first to show that Encode sorts by key, while the two values of "a" keep the
  // order in which they were added.
  v.Add("b", "2");
  v.Add("a", "x y&");
  v.Add("a", "0");
  EXPECT_EQ(v.Encode(), "a=x+y%26&a=0&b=2");
  v.Del("a");
  EXPECT_EQ(v.Encode(), "b=2");
  // The escaped plus survives as a plus; only the bare one turns into a space.
  EXPECT_EQ(QueryUnescape("a%2Bb+c").value(), "a+b c");
  // Slashes stay as separators, the question mark is escaped so that it cannot begin a query, and
  // "ü" is escaped as its two UTF-8 bytes.
  EXPECT_EQ(EscapePath("/a b?c/ü"), "/a%20b%3Fc/%C3%BC");

  Request r = Request::Make("POST", "/", "hello world");
  EXPECT_EQ(r.ContentLength(), 11);
  // Smaller than the 11-byte body, so at least three reads are needed and the pieces must join
  // without loss. A count of zero marks the end of the body.
  char buf[4];
  std::string got;
  for (;;) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
}

// A body read whole stops at its limit instead of growing with whatever the client sends.
TEST(RequestTest, ReadAllIsBounded) {
  // The limit is inclusive: 65536 bytes pass, and 65537 fail with an error instead of a shortened
  // body.
  Request fits = Request::Make("POST", "/", std::string(64 * 1024, 'x'));
  ASSERT_TRUE(ReadAll(fits, 64 * 1024));
  Request over = Request::Make("POST", "/", std::string(64 * 1024 + 1, 'x'));
  auto r = ReadAll(over, 64 * 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "http: request body too large");
  Request empty = Request::Make("POST", "/");
  EXPECT_EQ(ReadAll(empty).value(), "");
}

TEST(SniffTest, GoTable) {
  // The length is given because the text holds zero bytes, at which a string built from a plain
  // literal would end: 8 signature bytes, 4 of length and 4 of name make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would be read as
  // part of the escape. 0x18 is 24, the length of the whole box.
  const std::string mp4(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0mp42isom",
      24);
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"{\"id\": 1}", "text/plain; charset=utf-8"},  // JSON is plain text to Go
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // the tag must end with ' ' or '>'
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF", "image/jpeg"},
      {png, "image/png"},
      {"GIF89a\x01\0", "image/gif"},
      {webp, "image/webp"},
      {mp4, "video/mp4"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\xEF\xBB\xBFtext", 7), "text/plain; charset=utf-8"},
      {std::string("\0\x01\x02", 3), "application/octet-stream"},
      {"ID3\x03", "audio/mpeg"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')),
            "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace dirod::httpd
