#include "common/filebox/server.h"

#include <array>
#include <utility>

#include "common/httpd/fileserver.h"
#include "common/httpd/sniff.h"
#include "common/strings.h"

namespace dirod::filebox {

namespace {

// Go's built-in table, and the types of Debian's /etc/mime.types for the other kinds of file
// that the web pages load (fonts, icons).
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Go's localRedirect: 301 to a path relative to the request's, the query kept.
void localRedirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string target) {
  if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void dirList(httpd::ResponseWriter& w, const Entry& dir) {
  std::string body = "<pre>\n";
  for (const Entry& e : dir.ReadDir()) {
    std::string name(e.Name());
    if (e.IsDir()) name.push_back('/');
    // A name with a ':' would read as a scheme: Go's url.URL writes it behind "./".
    std::string href = httpd::EscapePath(name);
    if (name.find(':') != std::string::npos && name.find(':') < name.find('/')) href = "./" + href;
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(body);
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  std::string_view base = BaseName(name);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = common::AsciiLower(base.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return {};
}

void ServeBox(httpd::ResponseWriter& w, const httpd::Request& r, const Box& box,
              std::string_view path) {
  // Opened as Go opens the cleaned path: without the final "/".
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  auto entry = box.Open(name);
  if (!entry) {
    httpd::ServeNotFound(w);
    return;
  }
  // Go adds a leading "/" to the path below the mount point: "" is the root folder "/".
  const bool slash = path.empty() || path.back() == '/';
  if (entry->IsDir()) {
    if (!slash) {
      std::string base(BaseName("/" + std::string(path)));
      localRedirect(w, r, base + "/");
      return;
    }
    // Go's checkIfModifiedSince: a folder date is compared in whole seconds.
    std::string ims = r.Header().Get("If-Modified-Since");
    if (!ims.empty() && (r.Method() == "GET" || r.Method() == "HEAD")) {
      auto t = httpd::ParseHTTPTime(ims);
      auto mod = std::chrono::floor<std::chrono::seconds>(entry->ModTime());
      if (t && entry->ModTime() > Clock::time_point{} && mod <= *t) {
        w.Header().Del("Content-Type");
        w.Header().Del("Content-Length");
        w.WriteHeader(304);
        return;
      }
    }
    if (entry->ModTime() > Clock::time_point{}) {
      w.Header().Set("Last-Modified", httpd::FormatHTTPTime(entry->ModTime()));
    }
    dirList(w, *entry);
    return;
  }
  if (slash) {
    localRedirect(w, r, "../" + std::string(entry->Name()));
    return;
  }
  std::string ctype = TypeByExtension(entry->Name());
  if (ctype.empty()) ctype = httpd::DetectContentType(entry->Content());
  httpd::ServeContent(w, r, ctype, entry->Content(), entry->ModTime());
}

}  // namespace dirod::filebox
