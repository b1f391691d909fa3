// The WebDAV methods over a FileSystem; see webdav.h.
#include "common/webdav/webdav.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/httpd/fileserver.h"
#include "common/strings.h"
#include "common/webdav/xml.h"

namespace dirod::webdav {

// Answers WebDAV requests: ServeHTTP cleans the path and picks a handler by method, and each
// handler except UNLOCK's asks the FileSystem about the path before it reports success. The
// helpers in the unnamed namespace turn paths, properties and locks into reply text. The lock
// table is the state that requests share: LOCK and UNLOCK change it, PROPFIND reads it for
// lockdiscovery, and its own mutex guards it. The errors below are matched by identity, so a file
// system has to return these objects or errors tagged with them.
const common::Error ErrNotExist = common::Error::New("file does not exist");
const common::Error ErrBadName = common::Error::New("invalid path name");
const common::Error ErrForbidden = common::Error::New("permission denied");

namespace {

using httpd::Request;
using httpd::ResponseWriter;

constexpr std::string_view kXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kXMLContentType = "text/xml; charset=utf-8";
// A multistatus reply is handed to the connection in pieces of about this size.
constexpr std::size_t kPropfindChunk = 32 * 1024;
// The longest lock time-out granted.
constexpr std::chrono::seconds kMaxLockTimeout{24 * 3600};
constexpr std::chrono::seconds kDefaultLockTimeout{3600};

// Serves both the plain bodies and the status lines inside XML. A status without a case here reads
// "Internal Server Error", so a new status code needs its own line.
std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 207:
      return "Multi-Status";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 423:
      return "Locked";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// A reply with only a status: its text as a plain body (never an error's own text).
void replyStatus(ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  const std::string body = std::string(statusText(status)) + "\n";
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

// Handlers pass a failed Stat or OpenFile through here. handleLock afterwards turns the 404 into a
// 403.
int statusOf(const common::Error& err) {
  if (err.Is(ErrNotExist)) return 404;
  if (err.Is(ErrBadName)) return 400;
  if (err.Is(ErrForbidden)) return 403;
  return 500;
}

// For XML built whole in memory, whose length is known up front. The PROPFIND listing goes out in
// pieces and so sets its own headers.
void replyXML(ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", std::string(kXMLContentType));
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

std::string propstatStatus(int status) {
  return "<D:status>HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) +
         "</D:status>";
}

// Go's zero time as an HTTP date: what the folders of a virtual tree carry.
std::string httpDate(Clock::time_point t) {
  if (t <= Clock::time_point{}) return "Mon, 01 Jan 0001 00:00:00 GMT";
  return httpd::FormatHTTPTime(t);
}

// The root already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b". Without
// the special case the root's entries would begin with "//".
std::string childPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// "/a/b" gives "b". The root gives an empty string, so its displayname is written as an empty
// element.
std::string lastSegment(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The escaped href of a path; folders end in "/".
std::string hrefOf(const std::string& path, bool isDir) {
  // Without this return the loop would add one empty segment, and the folder slash would then turn
  // the root into "//".
  if (path == "/") return "/";
  std::string out;
  std::size_t start = 1;
  // Splits first and escapes each piece, so the separators stay plain. For "/a b/c" the first pass
  // takes positions 1 to 3 and writes "/a%20b", the second writes "/c", and start then passes the
  // end.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out += "/";
    out += EscapeSegment(std::string_view(path).substr(start, end - start));
    start = end + 1;
  }
  if (isDir) out += "/";
  return out;
}

// ---- the properties -----------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kLiveProps = {
    "resourcetype",   "displayname",   "getlastmodified", "getcontentlength",
    "getcontenttype", "supportedlock", "lockdiscovery"};

// Decides whether a property goes under 200 or 404. A folder asked for getcontentlength therefore
// reports it as missing, as does any name outside kLiveProps.
bool applies(std::string_view prop, const FileInfo& fi) {
  if (prop == "getcontentlength" || prop == "getcontenttype") return !fi.isDir;
  return std::find(kLiveProps.begin(), kLiveProps.end(), prop) != kLiveProps.end();
}

// The owner goes in unescaped because it is already serialised XML, while the token and root are
// plain text and need escaping. The timeout shown is the length granted, not the time left.
std::string activeLockXML(const Lock& l) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += l.infinite ? "infinity" : "0";
  out += "</D:depth>";
  out += l.ownerXML;
  out += "<D:timeout>Second-" + std::to_string(l.timeout.count()) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + EscapeXML(l.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + EscapeXML(hrefOf(l.root, false)) +
         "</D:href></D:lockroot></D:activelock>";
  return out;
}

// The value of a live property that applies.
std::string propValue(std::string_view prop, const FileInfo& fi, const std::string& path,
                      LockTable& locks) {
  if (prop == "resourcetype") return fi.isDir ? "<D:collection/>" : "";
  if (prop == "displayname") return EscapeXML(lastSegment(path));
  if (prop == "getlastmodified") return httpDate(fi.modTime);
  if (prop == "getcontentlength") return std::to_string(fi.size);
  if (prop == "getcontenttype") return std::string(ContentTypeByName(lastSegment(path)));
  if (prop == "supportedlock") {
    return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
           "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope>"
           "<D:locktype><D:write/></D:locktype></D:lockentry>";
  }
  if (prop == "lockdiscovery") {
    std::string out;
    // Covering takes the table's mutex and returns copies, so the XML is built without holding it.
    // Calling this with the mutex already held would lock it twice.
    for (const Lock& l : locks.Covering(path)) out += activeLockXML(l);
    return out;
  }
  return "";
}

// The value is inserted as it stands, so callers must pass escaped text or finished XML. An empty
// value gives a self-closing element.
std::string element(std::string_view local, const std::string& value) {
  if (value.empty()) return "<D:" + std::string(local) + "/>";
  return "<D:" + std::string(local) + ">" + value + "</D:" + std::string(local) + ">";
}

// What a PROPFIND asks for.
struct PropfindRequest {
  enum class Kind { kAllProp, kPropName, kProp } kind = Kind::kAllProp;
  std::vector<XMLNode> props;  // kProp: the names asked for
};

common::Result<PropfindRequest> parsePropfind(std::string_view body) {
  PropfindRequest req;
  // all_of is true for an empty range, so an empty body and one of only white space both return
  // the default request. The cast matters because isspace is undefined for negative char values.
  const bool blank = std::all_of(
      body.begin(), body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (blank) return req;
  auto root = ParseXML(body);
  if (!root) return root.error();
  if (!root->Is(kDAV, "propfind")) return common::Error::New("xml: not a propfind");
  // The first child recognised decides the kind and later siblings are ignored. Unknown children
  // are skipped, and if nothing is recognised the request fails.
  for (const XMLNode& c : root->children) {
    if (c.Is(kDAV, "allprop")) return req;
    if (c.Is(kDAV, "propname")) {
      req.kind = PropfindRequest::Kind::kPropName;
      return req;
    }
    if (c.Is(kDAV, "prop")) {
      req.kind = PropfindRequest::Kind::kProp;
      // Keeps only the namespace and name, so a property the server lacks is echoed back as an
      // empty element without anything the client put inside it.
      for (const XMLNode& p : c.children) req.props.push_back(XMLNode{p.ns, p.local, {}, {}});
      return req;
    }
  }
  return common::Error::New("xml: propfind without allprop, propname or prop");
}

// One <D:response> of a multistatus reply.
std::string responseXML(const PropfindRequest& req, const FileInfo& fi, const std::string& path,
                        LockTable& locks) {
  // Properties are gathered into two lists by outcome. Only kProp can fill the second, since the
  // other kinds walk kLiveProps and skip what does not apply.
  std::string found;
  std::string missing;
  switch (req.kind) {
    case PropfindRequest::Kind::kAllProp:
      for (std::string_view p : kLiveProps) {
        if (applies(p, fi)) found += element(p, propValue(p, fi, path, locks));
      }
      break;
    case PropfindRequest::Kind::kPropName:
      for (std::string_view p : kLiveProps) {
        if (applies(p, fi)) found += "<D:" + std::string(p) + "/>";
      }
      break;
    case PropfindRequest::Kind::kProp:
      for (const XMLNode& p : req.props) {
        // The namespace must match too: a "displayname" from another namespace counts as missing.
        if (p.ns == kDAV && applies(p.local, fi)) {
          found += element(p.local, propValue(p.local, fi, path, locks));
        } else {
          missing += SerializeXML(p);
        }
      }
      break;
  }
  std::string out = "<D:response><D:href>" + EscapeXML(hrefOf(path, fi.isDir)) + "</D:href>";
  // A request with an empty prop fills neither list, and the 200 block is then still written so
  // that the response carries a propstat. If only unknown names were asked for, just the 404 block
  // appears.
  if (!found.empty() || missing.empty()) {
    out += "<D:propstat><D:prop>" + found + "</D:prop>" + propstatStatus(200) + "</D:propstat>";
  }
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>" + missing + "</D:prop>" + propstatStatus(404) + "</D:propstat>";
  }
  out += "</D:response>";
  return out;
}

// ---- locks -------------------------------------------------------------------------------------

std::string newLockToken() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success. The empty string tells LockTable::Create that there is no
  // token to use.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  // Sets the version and variant bits of a random (version 4) UUID: a byte 6 of 0xab becomes 0x4b,
  // and a byte 8 of 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // The text needs 16 characters of prefix, 36 of UUID and a NUL, 53 in all.
  char buf[64];
  std::snprintf(
      buf, sizeof(buf),
      "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
  return buf;
}

// Whether `path` is `root` or lies below it.
bool within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  // A matching prefix is not enough: "/ab" starts with "/a" but is a sibling, which the slash test
  // rules out. "/a/b" passes because the character at index 2 is a slash.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// A lock of depth 0 covers its root alone, even when that root is a folder. The table's operations
// all judge paths by this test.
bool covers(const Lock& l, const std::string& path) {
  return path == l.root || (l.infinite && within(path, l.root));
}

// "Second-N" (capped), "Infinite" (the cap), anything else the default.
std::chrono::seconds parseTimeout(std::string_view header) {
  header = common::TrimSpace(header);
  // A client may list several choices and only the first counts: "Second-600, Infinite" gives 600
  // seconds.
  const auto comma = header.find(',');
  if (comma != std::string_view::npos) header = common::TrimSpace(header.substr(0, comma));
  if (header == "Infinite") return kMaxLockTimeout;
  constexpr std::string_view kSecond = "Second-";
  if (header.starts_with(kSecond)) {
    auto n = common::Atoi(header.substr(kSecond.size()));
    // "Second-100000" is cut to 86400. Zero, a negative number or unreadable digits fall through
    // to the default.
    if (n && *n > 0) return std::min(std::chrono::seconds(*n), kMaxLockTimeout);
  }
  return kDefaultLockTimeout;
}

// The first lock token of an If header.
std::string tokenOfIf(std::string_view header) {
  // Returns the token without its angle brackets but with its scheme, which is the form of the
  // table's keys. Tokens of another scheme are passed over, and a missing closing bracket gives an
  // empty string.
  const auto start = header.find("<opaquelocktoken:");
  if (start == std::string_view::npos) return {};
  const auto end = header.find('>', start);
  if (end == std::string_view::npos) return {};
  return std::string(header.substr(start + 1, end - start - 1));
}

// The body of a successful LOCK, used for new and refreshed locks alike. Its root element is prop,
// not a multistatus.
std::string lockDiscoveryXML(const Lock& l) {
  return std::string(kXMLHeader) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + activeLockXML(l) +
         "</D:lockdiscovery></D:prop>";
}

}  // namespace

// ---- paths and names ---------------------------------------------------------------------------

std::string EscapeSegment(std::string_view segment) {
  static constexpr std::string_view kKeep = "-._~!$'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // The unsigned value keeps isalnum defined and the table index within 0 to 15 for bytes above
    // 0x7f. UTF-8 is escaped byte by byte, so 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

common::Result<std::string> CleanRequestPath(std::string_view escaped) {
  if (escaped.empty() || escaped.front() != '/') return ErrBadName;
  std::string out;
  std::size_t start = 1;
  while (start <= escaped.size()) {
    auto end = escaped.find('/', start);
    if (end == std::string_view::npos) end = escaped.size();
    const std::string_view raw = escaped.substr(start, end - start);
    // Moves on before the empty test below, because its continue would otherwise meet the same
    // segment forever.
    start = end + 1;
    if (raw.empty()) continue;  // "a//b" and a trailing "/" name the same as "a/b"
    // Decoding comes after the split and before the checks. "/a%2Fb" is thus refused instead of
    // becoming two segments, and "%2e%2e" is recognised as "..".
    auto seg = httpd::UnescapePath(raw);
    if (!seg) return common::Error::Tagged(ErrBadName, seg.error().Text());
    if (*seg == "." || *seg == ".." || seg->find('/') != std::string::npos ||
        seg->find('\0') != std::string::npos) {
      return ErrBadName;
    }
    out += "/";
    out += *seg;
  }
  // "/" and "//" hold only empty segments and end up here as the root.
  if (out.empty()) out = "/";
  return out;
}

std::string_view ContentTypeByName(std::string_view name) {
  // Built once, on the first call. The returned views point at string literals, so they stay valid
  // for the life of the program.
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"png", "image/png"},         {"gif", "image/gif"},
      {"webp", "image/webp"},       {"bmp", "image/bmp"},
      {"tif", "image/tiff"},        {"tiff", "image/tiff"},
      {"heic", "image/heic"},       {"heif", "image/heif"},
      {"dng", "image/x-adobe-dng"}, {"arw", "image/x-sony-arw"},
      {"mp4", "video/mp4"},         {"mov", "video/quicktime"},
      {"mpg", "video/mpeg"},        {"mpeg", "video/mpeg"},
      {"avi", "video/x-msvideo"},   {"3gp", "video/3gpp"},
      {"webm", "video/webm"},       {"mkv", "video/x-matroska"},
      {"zip", "application/zip"},   {"txt", "text/plain; charset=utf-8"},
  };
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The keys are lower-case, hence the folding. Only the text after the last dot counts:
    // "a.b.JPG" looks up "jpg".
    auto it = kTypes.find(common::AsciiLower(name.substr(dot + 1)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

// ---- the lock table ----------------------------------------------------------------------------

void LockTable::pruneExpired() {
  // No timer removes old locks; each public method calls this first, under the mutex, so it never
  // acts on an expired one. The steady clock keeps changes of the system time from shortening or
  // extending a lock.
  const auto now = std::chrono::steady_clock::now();
  for (auto it = byToken_.begin(); it != byToken_.end();) {
    // erase invalidates the iterator it is given, so the loop continues from the one it returns.
    it = it->second.expires <= now ? byToken_.erase(it) : std::next(it);
  }
}

// Checking and inserting happen under one hold of the mutex; otherwise two requests could both
// find the path free and both get an exclusive lock. A conflict is reported even when the table is
// full, since that check comes first.
LockTable::Outcome LockTable::Create(Lock& l) {
  common::MutexLock lock(mu_);
  pruneExpired();
  for (const auto& [token, held] : byToken_) {
    // Looks both ways: the new root may lie under a held lock, or a new infinite lock may take in
    // a held one. With "/a/b" held at depth 0, an infinite lock on "/a" overlaps. Overlapping
    // locks may coexist only if both are shared.
    const bool overlap = covers(held, l.root) || (l.infinite && within(held.root, l.root));
    if (overlap && (held.exclusive || l.exclusive)) return Outcome::kConflict;
  }
  if (byToken_.size() >= kMaxLocks) return Outcome::kFull;
  l.token = newLockToken();
  // A failure of the random source shares the outcome of a full table, and handleLock answers 503
  // for either.
  if (l.token.empty()) return Outcome::kFull;
  l.expires = std::chrono::steady_clock::now() + l.timeout;
  byToken_[l.token] = l;
  return Outcome::kOK;
}

// The new time-out counts from now, not from the old expiry, so a refresh can also shorten a lock.
// An unknown, expired or non-covering token gives kNoSuchLock and leaves `out` untouched.
LockTable::Outcome LockTable::Refresh(const std::string& token, const std::string& path,
                                      std::chrono::seconds timeout, Lock& out) {
  common::MutexLock lock(mu_);
  pruneExpired();
  auto it = byToken_.find(token);
  if (it == byToken_.end() || !covers(it->second, path)) return Outcome::kNoSuchLock;
  it->second.timeout = timeout;
  it->second.expires = std::chrono::steady_clock::now() + timeout;
  out = it->second;
  return Outcome::kOK;
}

// The path may be any that the lock covers: a request on "/a/b" can remove an infinite lock rooted
// at "/a", and the whole lock goes.
LockTable::Outcome LockTable::Remove(const std::string& token, const std::string& path) {
  common::MutexLock lock(mu_);
  pruneExpired();
  auto it = byToken_.find(token);
  if (it == byToken_.end() || !covers(it->second, path)) return Outcome::kNoSuchLock;
  byToken_.erase(it);
  return Outcome::kOK;
}

// Hands out copies, which stay usable after another thread removes or refreshes the lock. The
// order is that of the tokens, not of creation.
std::vector<Lock> LockTable::Covering(const std::string& path) {
  common::MutexLock lock(mu_);
  pruneExpired();
  std::vector<Lock> out;
  for (const auto& [token, l] : byToken_) {
    if (covers(l, path)) out.push_back(l);
  }
  return out;
}

// ---- the server --------------------------------------------------------------------------------

Server::Server(std::function<void(const std::string&)> logWarning)
    : logWarning_(std::move(logWarning)) {}

// The callback is optional, and calling an empty std::function would throw. Requests on several
// threads may reach it at the same time.
void Server::warn(const std::string& line) const {
  if (logWarning_) logWarning_(line);
}

void Server::ServeHTTP(ResponseWriter& w, Request& r, FileSystem& fs) {
  // Runs before the method is looked at, so a bad path is answered 400 whatever the method.
  auto path = CleanRequestPath(r.EscapedPath());
  if (!path) {
    replyStatus(w, 400);
    return;
  }
  const std::string& m = r.Method();
  if (m == "OPTIONS") return handleOptions(w, r, fs, *path);
  if (m == "GET" || m == "HEAD") return handleGet(w, r, fs, *path);
  if (m == "PROPFIND") return handlePropfind(w, r, fs, *path);
  if (m == "PROPPATCH") return handleProppatch(w, r, fs, *path);
  if (m == "LOCK") return handleLock(w, r, fs, *path);
  if (m == "UNLOCK") return handleUnlock(w, r, *path);
  // Refused without asking the file system, so the answer is the same whether or not the path
  // exists.
  if (m == "PUT" || m == "DELETE" || m == "MKCOL" || m == "COPY" || m == "MOVE" || m == "POST" ||
      m == "PATCH") {
    replyStatus(w, 403);
    return;
  }
  w.Header().Set("Allow", "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  replyStatus(w, 405);
}

void Server::handleOptions(ResponseWriter& w, Request& r, FileSystem& fs, const std::string& path) {
  auto fi = fs.Stat(r.Context(), path);
  if (!fi) {
    replyStatus(w, statusOf(fi.error()));
    return;
  }
  w.Header().Set("DAV", "1, 2");
  w.Header().Set("MS-Author-Via", "DAV");
  // A folder's list leaves out GET and HEAD because handleGet answers 405 for folders.
  w.Header().Set("Allow", fi->isDir ? "OPTIONS, PROPFIND, PROPPATCH, LOCK, UNLOCK"
                                    : "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH, LOCK, UNLOCK");
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

void Server::handleGet(ResponseWriter& w, Request& r, FileSystem& fs, const std::string& path) {
  auto opened = fs.OpenFile(r.Context(), path);
  if (!opened) {
    replyStatus(w, statusOf(opened.error()));
    return;
  }
  // `opened` owns the file, so this reference and the descriptor below are valid only until the
  // method returns; serving has to finish before then.
  File& f = **opened;
  const FileInfo fi = f.Stat();
  if (fi.isDir) {
    w.Header().Set("Allow", "OPTIONS, PROPFIND, PROPPATCH, LOCK, UNLOCK");
    replyStatus(w, 405);
    return;
  }
  const std::string_view ctype = ContentTypeByName(lastSegment(path));
  if (f.Fd() >= 0) {
    httpd::ServeContent(w, r, ctype, f.Fd(), fi.size, fi.modTime);
    return;
  }
  // Mirrors the file's read position, on the understanding that a newly opened file starts at 0.
  std::int64_t pos = 0;
  httpd::ServeContent(
      w, r, ctype,
      [&f, &pos](std::span<char> out, std::int64_t offset) -> ssize_t {
        // Seeks only when the wanted offset differs from where the last read ended. A range from
        // 1000 seeks once; after a read of 500 bytes pos is 1500, and a call for offset 1500 reads
        // straight on.
        if (offset != pos) {
          auto moved = f.Seek(offset, SEEK_SET);
          if (!moved || *moved != offset) return -1;
          pos = offset;
        }
        auto n = f.Read(out);
        if (!n) return -1;
        pos += static_cast<std::int64_t>(*n);
        return static_cast<ssize_t>(*n);
      },
      fi.size, fi.modTime);
}

// Whatever deserves its own status is checked before the 207 goes out. After that the status is
// fixed, so a failing entry can only be logged and left out.
void Server::handlePropfind(ResponseWriter& w, Request& r, FileSystem& fs,
                            const std::string& path) {
  const std::string depthHeader = r.Header().Get("Depth");
  int depth = -1;  // infinity
  if (depthHeader == "0") {
    depth = 0;
  } else if (depthHeader == "1") {
    depth = 1;
  } else if (!depthHeader.empty() && depthHeader != "infinity") {
    replyStatus(w, 400);
    return;
  }
  auto body = httpd::ReadAll(r, kMaxBodyBytes);
  if (!body) {
    replyStatus(w, 400);
    return;
  }
  auto req = parsePropfind(*body);
  if (!req) {
    replyStatus(w, 400);
    return;
  }
  // Comes after parsing, so a malformed body gets 400 even when the depth would be refused too.
  if (depth < 0) {
    replyXML(
        w, 403,
        std::string(kXMLHeader) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
    return;
  }

  // The resource itself goes out first; then (Depth 1, a folder) each entry as its own Stat
  // answers it, once the folder's listing is made.
  auto self = fs.Stat(r.Context(), path);
  if (!self) {
    replyStatus(w, statusOf(self.error()));
    return;
  }
  w.Header().Set("Content-Type", std::string(kXMLContentType));
  w.WriteHeader(207);
  std::string out(kXMLHeader);
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  out += responseXML(*req, *self, path, locks_);
  // A failed write ends the request here, which spares the listing and a Stat for every entry.
  if (!w.Write(out)) return;
  w.Flush();
  out.clear();
  if (depth == 1 && self->isDir) {
    auto dir = fs.OpenFile(r.Context(), path);
    if (!dir) {
      // The 207 has already been sent, so the reply is still closed as complete XML, holding the
      // folder alone.
      warn("webdav: propfind of " + path + " lists nothing: " + dir.error().Text());
    } else {
      for (const std::string& name : (*dir)->Readdir()) {
        // Listed names do not pass through CleanRequestPath, so the promise of checked segments is
        // kept here. A name with a slash would otherwise make Stat look at a deeper path.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
          warn("webdav: propfind of " + path + " leaves out an entry with an invalid name");
          continue;
        }
        const std::string child = childPath(path, name);
        auto fi = fs.Stat(r.Context(), child);
        if (!fi) {
          warn("webdav: propfind of " + path + " leaves out " + name + ": " + fi.error().Text());
          continue;
        }
        out += responseXML(*req, *fi, child, locks_);
        // Tested after each entry, so a piece can exceed the limit by up to one response. Whatever
        // remains goes out with the closing tag.
        if (out.size() >= kPropfindChunk) {
          if (!w.Write(out)) return;
          out.clear();
        }
      }
    }
  }
  out += "</D:multistatus>";
  w.Write(out);
}

void Server::handleProppatch(ResponseWriter& w, Request& r, FileSystem& fs,
                             const std::string& path) {
  auto body = httpd::ReadAll(r, kMaxBodyBytes);
  if (!body) {
    replyStatus(w, 400);
    return;
  }
  auto root = ParseXML(*body);
  if (!root || !root->Is(kDAV, "propertyupdate")) {
    replyStatus(w, 400);
    return;
  }
  auto fi = fs.Stat(r.Context(), path);
  if (!fi) {
    replyStatus(w, statusOf(fi.error()));
    return;
  }
  std::string props;
  for (const XMLNode& op : root->children) {
    // Set and remove are treated alike, as each property is refused either way. Names are listed
    // in body order, and an operation without a prop element adds nothing.
    if (!op.Is(kDAV, "set") && !op.Is(kDAV, "remove")) continue;
    const XMLNode* prop = op.Child(kDAV, "prop");
    if (prop == nullptr) continue;
    for (const XMLNode& p : prop->children) props += SerializeXML(XMLNode{p.ns, p.local, {}, {}});
  }
  std::string out(kXMLHeader);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
         EscapeXML(hrefOf(path, fi->isDir)) + "</D:href>";
  out += "<D:propstat><D:prop>" + props + "</D:prop>" + propstatStatus(403) + "</D:propstat>";
  out += "</D:response></D:multistatus>";
  replyXML(w, 207, out);
}

void Server::handleLock(ResponseWriter& w, Request& r, FileSystem& fs, const std::string& path) {
  auto body = httpd::ReadAll(r, kMaxBodyBytes);
  if (!body) {
    replyStatus(w, 400);
    return;
  }
  const std::chrono::seconds timeout = parseTimeout(r.Header().Get("Timeout"));
  const bool blank = std::all_of(body->begin(), body->end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c));
  });
  // Left empty for a blank body, which marks the request as a refresh; a filled value means a new
  // lock.
  std::optional<XMLNode> info;
  if (!blank) {
    auto root = ParseXML(*body);
    if (!root || !root->Is(kDAV, "lockinfo")) {
      replyStatus(w, 400);
      return;
    }
    info = std::move(*root);
  }
  auto fi = fs.Stat(r.Context(), path);
  if (!fi) {
    // Nothing is created: a lock of a missing path would make an empty file.
    const int status = statusOf(fi.error());
    replyStatus(w, status == 404 ? 403 : status);
    return;
  }

  if (!info) {  // a refresh of a lock named in the If header
    Lock l;
    const std::string token = tokenOfIf(r.Header().Get("If"));
    // A missing, unknown or expired token and one that does not cover this path all get the same
    // 412.
    if (token.empty() || locks_.Refresh(token, path, timeout, l) != LockTable::Outcome::kOK) {
      replyStatus(w, 412);
      return;
    }
    replyXML(w, 200, lockDiscoveryXML(l));
    return;
  }

  Lock l;
  l.root = path;
  l.timeout = timeout;
  const std::string depth = r.Header().Get("Depth");
  // A missing Depth means infinity for LOCK. Depth 1 is not defined for it and ends in the 400
  // below.
  if (depth.empty() || depth == "infinity") {
    l.infinite = true;
  } else if (depth != "0") {
    replyStatus(w, 400);
    return;
  }
  const XMLNode* scope = info->Child(kDAV, "lockscope");
  const XMLNode* type = info->Child(kDAV, "locktype");
  if (scope == nullptr || type == nullptr || type->Child(kDAV, "write") == nullptr) {
    replyStatus(w, 400);
    return;
  }
  // A Lock starts out exclusive, so only shared has to change the flag. If both are named, shared
  // wins.
  if (scope->Child(kDAV, "shared") != nullptr) {
    l.exclusive = false;
  } else if (scope->Child(kDAV, "exclusive") == nullptr) {
    replyStatus(w, 400);
    return;
  }
  if (const XMLNode* owner = info->Child(kDAV, "owner")) l.ownerXML = SerializeXML(*owner);
  // On success Create has filled in the token that the header and body below need. The default
  // case takes kFull.
  switch (locks_.Create(l)) {
    case LockTable::Outcome::kOK:
      break;
    case LockTable::Outcome::kConflict:
      replyStatus(w, 423);
      return;
    default:
      replyStatus(w, 503);
      return;
  }
  w.Header().Set("Lock-Token", "<" + l.token + ">");
  replyXML(w, 200, lockDiscoveryXML(l));
}

// Does not ask the file system, so a lock can still be removed after its file has gone.
void Server::handleUnlock(ResponseWriter& w, Request& r, const std::string& path) {
  std::string token = r.Header().Get("Lock-Token");
  // The length test comes first because front and back are undefined on an empty string. "<>"
  // passes but yields an empty token, which Create never stores, so it ends in 409.
  if (token.size() < 2 || token.front() != '<' || token.back() != '>') {
    replyStatus(w, 400);
    return;
  }
  token = token.substr(1, token.size() - 2);
  if (locks_.Remove(token, path) != LockTable::Outcome::kOK) {
    replyStatus(w, 409);
    return;
  }
  w.WriteHeader(204);
}

}  // namespace dirod::webdav
