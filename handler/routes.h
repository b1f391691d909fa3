// The route table of the main router as data, and the authentication rule of each row.
//
// Every row names, beside its path, methods and CORS flag, how the request's Identity is
// treated before its handler runs:
//   kOpen         the handler serves anyone and never reads the identity (login, web pages,
//                 fixed replies, the token routes of the compatibility API);
//   kUser         refused first: unless the request carries a user's valid token, the router
//                 answers the stored failure (ErrInvalidAdminToken for the admin token) with
//                 the CORS headers first where the row has them, and the handler never runs;
//                 the handler may take IdentityOf(w) as a user;
//   kUserOrAdmin  refused first as kUser, but the admin token passes where its allow list
//                 admits the path; the handler tells the two apart (IsAdmin);
//   kHandler      the handler decides, because another check comes first or the route is open
//                 to some callers without a token; the row's note says which.
//
// Thread safety: the table is constant; GuardRoute's handlers may run on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/auth/identity.h"
#include "common/httpd/router.h"
#include "common/httpd/writer.h"

namespace dirod::handler {

enum class AuthRule : uint8_t { kOpen, kUser, kUserOrAdmin, kHandler };

// One row of the route table (the CORS route of OPTIONS requests is not one).
struct RouteInfo {
  std::string_view method;   // empty: any method
  std::string_view method2;  // a second method, or empty
  std::string_view path;
  bool prefix = false;  // the path is a prefix
  bool cors = false;    // replies carry the CORS headers
  bool built = false;   // false: the feature is not built yet and the row answers so
  AuthRule auth = AuthRule::kOpen;
  std::string_view authNote;  // for kHandler: what the handler checks first
};

// The rows in registration order: web pages, native API, profiling, compatibility API.
std::vector<RouteInfo> RouteTable();

// `next` behind the row's rule (see the top of this file).
httpd::Handler GuardRoute(AuthRule rule, bool cors, httpd::Handler next);

// The request's identity; anonymous for a writer that did not pass the middleware.
const auth::Identity& IdentityOf(httpd::ResponseWriter& w);

// For the handlers of kHandler rows, at the point where their check comes: the identity when
// it is a user's; otherwise the refusal that kUser rows answer is replied and null returned.
const auth::Identity* RequireUser(httpd::ResponseWriter& w);

}  // namespace dirod::handler
