/*
 * Compiles route templates into literal and variable pieces when routes are registered, then walks
 * the routes in order for each request. A request first has its decoded path cleaned, and only a
 * path that cleaning leaves unchanged reaches the matcher. The matcher backtracks over the pieces
 * and collects captures as views, which become owned strings once path and method both fit.
 * Middleware is wrapped around the chosen handler on each request, so the order of attachment and
 * registration doesn't matter.
 */
#include "common/httpd/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace dirod::httpd {

namespace {

// One piece of a compiled template: literal text, or a variable (name set).
struct Piece {
  // Holds the literal bytes, or the variable's name without its braces when isVar is set.
  std::string text;
  bool isVar = false;
};

[[noreturn]] void badTemplate(std::string_view tpl) {
  // The precision argument bounds the print, since a string_view need not end in a null byte.
  std::fprintf(stderr, "httpd: malformed route template %.*s\n", static_cast<int>(tpl.size()),
               tpl.data());
  std::abort();
}

std::vector<Piece> compile(std::string_view tpl) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i < tpl.size()) {
    std::size_t open = tpl.find('{', i);
    if (open == std::string_view::npos) {
      out.push_back({std::string(tpl.substr(i)), false});
      break;
    }
    // Skipped when a variable starts right at i, so no empty literal piece is stored.
    if (open > i) out.push_back({std::string(tpl.substr(i, open - i)), false});
    std::size_t close = tpl.find('}', open);
    if (close == std::string_view::npos || close == open + 1) badTemplate(tpl);
    std::string_view name = tpl.substr(open + 1, close - open - 1);
    // A '{' in the name means an earlier brace was left open, as in "{a{b}", where the first '}'
    // would give the name "a{b".
    if (name.find_first_of("{/:") != std::string_view::npos) badTemplate(tpl);
    out.push_back({std::string(name), true});
    i = close + 1;
  }
  return out;
}

using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// Matches pieces[k..] against path[pos..]; a variable takes as many non-'/' bytes as it can
// (backing off when the rest fails), as the regular expression [^/]+ would.
bool matchFrom(const std::vector<Piece>& pieces, std::size_t k, std::string_view path,
               std::size_t pos, bool prefix, Captures& caps) {
  // With all pieces used up, a whole-path route must also have consumed the path, while a prefix
  // route accepts any remainder.
  if (k == pieces.size()) return prefix || pos == path.size();
  const Piece& p = pieces[k];
  if (!p.isVar) {
    // substr clamps at the end of the path, so a path that is too short compares unequal.
    if (path.substr(pos, p.text.size()) != p.text) return false;
    return matchFrom(pieces, k + 1, path, pos + p.text.size(), prefix, caps);
  }
  std::size_t end = path.find('/', pos);
  if (end == std::string_view::npos) end = path.size();
  // Tries the longest run first and never an empty one. For "{a}-{b}" on "x-y-z", a shrinks from
  // "x-y-z" to "x-y" before the "-" fits, leaving b as "z".
  for (std::size_t e = end; e > pos; --e) {
    caps.emplace_back(p.text, path.substr(pos, e - pos));
    if (matchFrom(pieces, k + 1, path, e, prefix, caps)) return true;
    // Undoes this attempt's capture, so a failed match leaves caps as it found them.
    caps.pop_back();
  }
  return false;
}

}  // namespace

struct Router::Route {
  std::string tpl;
  std::vector<Piece> pieces;
  bool prefix = false;
  std::vector<std::string> methods;
  Handler handler;

  bool MatchPath(std::string_view path, Captures& caps) const {
    // One vector serves the whole walk, and a route that matched the path but not the method
    // leaves its captures behind.
    caps.clear();
    return matchFrom(pieces, 0, path, 0, prefix, caps);
  }
  bool MatchMethod(std::string_view method) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
  }
};

// Keeps a stack of segments and rebuilds the path from it: "/a//b/../c/" leaves a and c, giving
// "/a/c/". Cleaning the result again changes nothing, so a cleaned path isn't redirected a second
// time.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

void AddCORS(HeaderMap& h) {
  h.Add("Access-Control-Allow-Origin", "*");
  h.Add("Access-Control-Allow-Methods", "PUT,GET,POST,HEAD,PATCH,DELETE");
  h.Add("Access-Control-Allow-Headers",
        "Accept, Content-Type, Content-Length, Content-Range, Content-Disposition, "
        "Content-Description, Accept-Encoding, X-CSRF-Token, Authorization, "
        "Access-Control-Allow-Origin, Access-Control-Allow-Methods");
}

void CORS(ResponseWriter& w, Request& /*r*/) { AddCORS(w.Header()); }

// Defined here because Route is only declared in the header, and the vector of routes needs the
// complete type.
Router::Router() = default;
Router::~Router() = default;

void Router::add(std::string_view path, bool prefix, Handler handler,
                 std::initializer_list<std::string_view> methods) {
  Route r;
  r.tpl = std::string(path);
  r.pieces = compile(path);
  r.prefix = prefix;
  for (auto m : methods) {
    std::string up(m);
    // The unsigned char parameter matters: toupper is undefined for negative values other than
    // EOF.
    std::transform(up.begin(), up.end(), up.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    r.methods.push_back(std::move(up));
  }
  r.handler = std::move(handler);
  // May reallocate the vector that ServeHTTP iterates over, hence registration before serving.
  routes_.push_back(std::move(r));
}

void Router::HandleFunc(std::string_view path, Handler handler,
                        std::initializer_list<std::string_view> methods) {
  add(path, false, std::move(handler), methods);
}

void Router::HandlePrefix(std::string_view prefix, Handler handler,
                          std::initializer_list<std::string_view> methods) {
  add(prefix, true, std::move(handler), methods);
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // 1. Path cleaning.
  const std::string& path = r.Path();
  std::string cleaned = CleanPath(path);
  if (cleaned != path) {
    w.Header().Set("Location", r.URLWithPath(cleaned));
    w.WriteHeader(301);
    return;
  }
  // 2. Matching, in registration order.
  bool mismatch = false;
  Captures caps;
  for (const Route& route : routes_) {
    if (!route.MatchPath(path, caps)) continue;
    if (!route.MatchMethod(r.Method())) {
      mismatch = true;
      continue;
    }
    // 3. Taken: variables, middleware, call.
    std::map<std::string, std::string, std::less<>> vars;
    // Copies the views into owned strings; when a template repeats a name, the last capture wins.
    for (auto [k, v] : caps) vars.insert_or_assign(std::string(k), std::string(v));
    r.SetVars(std::move(vars));
    if (middlewares_.empty()) {
      route.handler(w, r);
      return;
    }
    Handler h = route.handler;
    // Wrapping in reverse makes the first attached outermost: with A then B, h ends up as
    // A(B(handler)).
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    h(w, r);
    return;
  }
  // 4. Not taken.
  if (mismatch) {
    w.WriteHeader(405);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace dirod::httpd
