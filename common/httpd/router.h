// The request router: routes in registration order, the first whose path and method both match
// takes the request.
//
// Rules a caller may rely on:
//   - Path cleaning comes first: the decoded path with doubled '/' collapsed and "." and ".."
//     segments resolved (a trailing '/' kept, a missing leading '/' added, "" becoming "/"). When
//     that differs from the path the reply is 301 with Location the request URL with the cleaned
//     path and the query unchanged, and nothing else runs.
//   - Matching is on the decoded path: "%2F" separates segments like '/'. There is no
//     trailing-slash tolerance.
//   - A template is literal text and `{name}` variables; a variable matches one or more bytes
//     other than '/'. Whole-path routes match the whole path, prefix routes its beginning.
//   - Method sets are compared exactly in upper case; an empty set takes any method.
//   - A route whose path matches but not its method is a mismatch and the walk goes on. When no
//     route is taken the reply is 405 with an empty body after a mismatch, else 404.
//   - The middleware wraps the handler of every taken route, whenever the route was registered;
//     the 301, 405 and 404 replies never pass it. Several middlewares nest in the order they
//     were attached (the first outermost).
//
// Thread safety: register routes and middleware before serving; serving only reads the router,
// from any number of threads.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/httpd/request.h"
#include "common/httpd/writer.h"

namespace dirod::httpd {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Go's path cleaning as the router applies it (see above).
std::string CleanPath(std::string_view path);

// Adds, in this order, one value to each of the three cross-origin headers, after any value
// already there: Access-Control-Allow-Origin "*", Access-Control-Allow-Methods
// "PUT,GET,POST,HEAD,PATCH,DELETE" and Access-Control-Allow-Headers (the list of request headers
// browser clients send). The one place these values are written.
void AddCORS(HeaderMap& h);

// AddCORS on the reply's headers. Sets no status and writes no body, so as the handler of
// OPTIONS it answers 200 with an empty body.
void CORS(ResponseWriter& w, Request& r);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for the whole path `path`; `methods` empty: any method. Aborts on a malformed
  // template (an unclosed '{' or an empty name): templates are fixed in the code.
  void HandleFunc(std::string_view path, Handler handler,
                  std::initializer_list<std::string_view> methods = {});
  // A route for every path that begins with `prefix`.
  void HandlePrefix(std::string_view prefix, Handler handler,
                    std::initializer_list<std::string_view> methods = {});
  // Attaches a middleware to every route, registered before or after.
  void Use(Middleware middleware);

  // Serves one request (see the rules above).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // This router as a handler (the router must outlive it).
  Handler AsHandler() const;

 private:
  struct Route;
  void add(std::string_view path, bool prefix, Handler handler,
           std::initializer_list<std::string_view> methods);

  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
};

}  // namespace dirod::httpd
