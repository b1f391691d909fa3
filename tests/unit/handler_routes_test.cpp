// The authentication column of the route table: rows that refuse first answer the stored
// failure before their handler runs, whatever the handler would check; rows whose Part orders
// another check first, and open rows, reach their handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/accesslog/response_logger.h"
#include "common/auth/auth.h"
#include "common/errors.h"
#include "common/httpd/request.h"
#include "handler/routes.h"
#include "tests/unit/testutil.h"

namespace dirod::handler {
namespace {

using testutil::FakeWriter;

const std::string kInvalidToken = "{\"id\": \"4\", \"text\": \"Invalid Token\"}\n";
const std::string kInvalidAdmin = "{\"id\": \"29\", \"text\": \"Invalid admin token\"}\n";

struct Outcome {
  bool reached = false;
  int status = 0;
  std::string body;
  bool cors = false;
};

// Serves one request through the row's rule to a handler that checks nothing.
Outcome serve(const RouteInfo& row, auth::Identity id) {
  Outcome out;
  httpd::Handler h = GuardRoute(row.auth, row.cors, [&](httpd::ResponseWriter& w, httpd::Request&) {
    out.reached = true;
    w.Write("reached");
  });
  FakeWriter server;
  accesslog::ResponseLogger w(server);
  w.SetIdentity(std::move(id));
  httpd::Request r =
      httpd::Request::Make(row.method.empty() ? "GET" : std::string(row.method), "/x");
  h(w, r);
  out.status = server.status == 0 ? 200 : server.status;
  out.body = server.body;
  out.cors = !server.header.Get("Access-Control-Allow-Origin").empty();
  return out;
}

std::string rowName(const RouteInfo& row) {
  return std::string(row.method.empty() ? "any" : row.method) + " " + std::string(row.path);
}

TEST(RouteAuth, RowsThatRefuseFirstNeverReachTheirHandler) {
  const auth::TokenOwner mia{7, "mia", 3, "tablet"};
  int refusing = 0;
  for (const RouteInfo& row : RouteTable()) {
    SCOPED_TRACE(rowName(row));
    const bool refuses = row.auth == AuthRule::kUser || row.auth == AuthRule::kUserOrAdmin;
    // Without a token, with a token that did not resolve, with the admin token outside its
    // list: refused first (CORS headers first where the row has them), or reached.
    struct Case {
      auth::Identity id;
      const std::string& body;
    };
    for (const Case& c :
         {Case{auth::Identity::Anonymous(), kInvalidToken},
          Case{auth::Identity::Failed(common::ErrInvalidToken), kInvalidToken},
          Case{auth::Identity::Failed(common::ErrInvalidAdminToken), kInvalidAdmin}}) {
      const Outcome o = serve(row, c.id);
      EXPECT_EQ(o.reached, !refuses);
      if (refuses) {
        EXPECT_EQ(o.status, 401);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.cors, row.cors);
      }
    }
    // A user's token always passes; the admin token only where the row admits it.
    EXPECT_TRUE(serve(row, auth::Identity::User(mia)).reached);
    const Outcome admin = serve(row, auth::Identity::Admin());
    EXPECT_EQ(admin.reached, row.auth != AuthRule::kUser);
    if (row.auth == AuthRule::kUser) EXPECT_EQ(admin.body, kInvalidAdmin);
    refusing += refuses ? 1 : 0;
    if (row.auth == AuthRule::kHandler) EXPECT_FALSE(row.authNote.empty());
  }
  EXPECT_GT(refusing, 100);
}

// The kind of a row follows from the order its handler checks in.
TEST(RouteAuth, KindsOfRows) {
  struct Case {
    std::string_view method;
    std::string_view path;
    AuthRule rule;
  };
  const Case cases[] = {
      {"GET", "/login", AuthRule::kOpen},  // reads no identity
      {"HEAD", "/user/token", AuthRule::kUser},
      {"GET", "/me", AuthRule::kUser},
      {"GET", "/user", AuthRule::kUserOrAdmin},  // the admin token lists too
      {"DELETE", "/user/{userName}", AuthRule::kUserOrAdmin},
      {"POST", "/user", AuthRule::kHandler},           // open while nobody exists
      {"PUT", "/user", AuthRule::kHandler},            // the body first
      {"POST", "/asset/{sha1}", AuthRule::kHandler},   // the hashes first
      {"PATCH", "/asset/{sha1}", AuthRule::kHandler},  // If-Match first
      {"HEAD", "/asset/{sha1}", AuthRule::kUser},
      {"DELETE", "/group/{groupID}/{userID}", AuthRule::kHandler},  // path values first
      {"POST", "/group/{groupID}/{userID}", AuthRule::kUser},
      {"GET", "/log", AuthRule::kHandler},  // open while nobody exists
      {"POST", "/log", AuthRule::kUser},
      {"POST", "/system/backup", AuthRule::kHandler},  // 127.0.0.1 passes
      {"PUT", "/system/backup", AuthRule::kUserOrAdmin},
      {"GET", "/media/thumbnails_big/{assetID}", AuthRule::kHandler},
      {"GET", "/api/stats/", AuthRule::kOpen},
      {"GET", "/receive", AuthRule::kUser},  // not built yet
  };
  const std::vector<RouteInfo> table = RouteTable();
  for (const Case& c : cases) {
    bool found = false;
    for (const RouteInfo& row : table) {
      if (row.method != c.method || row.path != c.path) continue;
      found = true;
      EXPECT_EQ(static_cast<int>(row.auth), static_cast<int>(c.rule)) << c.method << " " << c.path;
    }
    EXPECT_TRUE(found) << c.method << " " << c.path;
  }
}

// A kUser row whose path the admin token's allow list admits would refuse a caller the
// middleware let in: no such row.
TEST(RouteAuth, UserRowsAreOutsideTheAdminAllowList) {
  for (const RouteInfo& row : RouteTable()) {
    if (row.auth != AuthRule::kUser) continue;
    std::string path(row.path);
    for (size_t b = path.find('{'); b != std::string::npos; b = path.find('{')) {
      path.replace(b, path.find('}', b) - b + 1, "x");
    }
    EXPECT_FALSE(auth::isURLAllowAdminToken(path, row.method)) << rowName(row);
  }
}

}  // namespace
}  // namespace dirod::handler
