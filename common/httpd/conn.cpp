// One connection of the HTTP server: the request loop, the body stream and the reply writer.
//
// The loop, per request:
//   wait for the first byte (idle deadline) -> read the header (header deadline) -> build the
//   Request -> call the handler (body Reads pull from the socket, replies are written through
//   ConnWriter) -> finish the reply -> keep the connection or close it.
// Every way out of the loop closes the socket, except a Hijack, which hands it to the handler.
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include "common/httpd/internal.h"
#include "common/httpd/sniff.h"

namespace dirod::httpd::internal {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// Replies up to this size are held back until the handler returns, so they get a
// Content-Length; a larger reply, or a Flush, sends the header and goes on chunked.
constexpr std::size_t kBufferBeforeChunking = 4096;
// How much one socket read may take: large enough that a streamed upload costs few reads.
constexpr std::size_t kReadChunk = 64 * 1024;
// Once the header is out, body bytes are gathered up to this size per write (one chunk).
constexpr std::size_t kWriteBuffer = 32 * 1024;
// A body left unread up to this size is read and dropped so the connection can be kept.
constexpr std::size_t kMaxPostHandlerRead = 256 * 1024;
// How long a closing connection waits for the client to stop sending an unread body.
constexpr std::chrono::milliseconds kLingerForUnreadBody{500};

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the comma-separated header value holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header value as it may go on the wire: line breaks turned into blanks, outer blanks trimmed.
std::string wireValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  std::size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
std::string httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || cached.empty()) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

std::string statusLine(bool http11, int status) {
  std::string reason;
  auto st = http::int_to_status(static_cast<unsigned>(status));
  if (st == http::status::unknown) {
    reason = "status code " + std::to_string(status);
  } else {
    reason = std::string(http::obsolete_reason(st));
  }
  return (http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + reason + "\r\n";
}

common::Error bodyReadError(const error_code& ec) {
  if (ec == asio::error::timed_out) return common::Error::New("i/o timeout");
  if (ec == asio::error::operation_aborted) {
    return common::Error::New("http: server is shutting down");
  }
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == http::error::end_of_stream) {
    return common::Error::New("unexpected EOF");
  }
  return common::Error::New("http: invalid request body: " + ec.message());
}

class Conn;

// One request/reply exchange on a connection.
struct Exchange {
  explicit Exchange(Conn& c) : conn(c) {}
  Conn& conn;
  http::request_parser<http::buffer_body> parser;
  bool http11 = true;
  bool keepAlive = true;
  bool isHead = false;
  bool expectContinue = false;  // the client waits for "100 Continue"
  bool sentContinue = false;
  bool replyStarted = false;  // the reply's header went out: too late for "100 Continue"
  common::Error bodyError;    // sticky
  bool closeAfterReply = false;

  common::Result<std::size_t> ReadBody(std::span<char> out);
  bool BodyDone() { return parser.is_done(); }
  // Reads and drops up to `limit` body bytes; true when the body then ended.
  bool DiscardBody(std::size_t limit);
};

class Conn {
 public:
  Conn(ServerCore& core, tcp::socket socket, std::string remote)
      : core_(core), sock_(std::move(socket)), stream_(sock_, core), remote_(std::move(remote)) {}

  void Run();

  ServerCore& core() { return core_; }
  tcp::socket& socket() { return sock_; }
  DeadlineStream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buf_; }
  void MarkHijacked() { hijacked_ = true; }
  // Writes `buffers` with the write deadline; false when the client is gone.
  template <class Buffers>
  bool Send(const Buffers& buffers) {
    stream_.SetTimeout(core_.opts.writeTimeout);
    error_code ec;
    asio::write(stream_, buffers, ec);
    return !ec;
  }

 private:
  bool waitForRequest(bool first);
  // Go's answer to a request it cannot parse: status text as body, then the connection closes.
  void replyError(std::string_view statusText);
  void closeAfterUnreadBody();

  ServerCore& core_;
  tcp::socket sock_;
  DeadlineStream stream_;
  boost::beast::flat_buffer buf_;
  std::string remote_;
  bool hijacked_ = false;
};

// The body of one request as a stream.
class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Exchange& ex) : ex_(ex) {}
  common::Result<std::size_t> Read(std::span<char> out) override { return ex_.ReadBody(out); }

 private:
  Exchange& ex_;
};

common::Result<std::size_t> Exchange::ReadBody(std::span<char> out) {
  if (bodyError) return bodyError;
  if (parser.is_done() || out.empty()) return std::size_t{0};
  if (expectContinue && !sentContinue && !replyStarted) {
    sentContinue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!conn.Send(asio::buffer(kContinue.data(), kContinue.size()))) {
      bodyError = common::Error::New("http: cannot send 100 Continue");
      return bodyError;
    }
  }
  conn.stream().SetTimeout(conn.core().opts.bodyReadTimeout);
  for (;;) {
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    error_code ec;
    http::read_some(conn.stream(), conn.buffer(), parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t n = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      bodyError = bodyReadError(ec);
      return bodyError;
    }
    if (n > 0 || parser.is_done()) return n;
  }
}

bool Exchange::DiscardBody(std::size_t limit) {
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (!parser.is_done()) {
    if (total > limit) return false;
    auto n = ReadBody(scratch);
    if (!n) return false;
    total += *n;
  }
  return true;
}

// The reply of one request, with Go's automatic behaviours (see server.h).
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Exchange& ex) : ex_(ex) {}

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view bytes) override;
  void Flush() override;
  common::Result<std::shared_ptr<HijackedConn>> Hijack() override;

  // After the handler: sends what is left and ends the body.
  void Finish();
  bool hijacked() const { return hijacked_; }
  bool failed() const { return failed_; }

 private:
  bool sendHeader(bool final);
  bool flushPending();
  bool sendBody(std::string_view data);

  Exchange& ex_;
  HeaderMap header_;  // the handler's
  HeaderMap sent_;    // snapshot taken at WriteHeader
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
  std::int64_t declared_ = -1;  // Content-Length the reply announces
  std::int64_t written_ = 0;
  std::string pending_;
};

void ConnWriter::WriteHeader(int status) {
  if (hijacked_) {
    ex_.conn.core().Log("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wroteHeader_) {
    ex_.conn.core().Log("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) {
    ex_.conn.core().Log("http: invalid WriteHeader code " + std::to_string(status));
    status = 500;
  }
  if (status < 200 && status != 101) {
    // Informational replies are not sent on their own.
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;
  std::string cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    std::int64_t v = -1;
    bool ok = std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
              cl.size() <= 18;
    if (ok) v = std::stoll(cl);
    if (v >= 0) {
      declared_ = v;
    } else {
      ex_.conn.core().Log("http: invalid Content-Length of \"" + cl + "\"");
      sent_.Del("Content-Length");
    }
  }
}

bool ConnWriter::Write(std::string_view bytes) {
  if (hijacked_ || failed_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (bytes.empty()) return true;
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ >= 0 && written_ > declared_) return false;
  if (!headerSent_) {
    pending_.append(bytes);
    if (pending_.size() > kBufferBeforeChunking) return sendHeader(false);
    return true;
  }
  if (ex_.isHead) return true;
  if (pending_.empty() && bytes.size() >= kWriteBuffer) return sendBody(bytes);
  pending_.append(bytes);
  if (pending_.size() >= kWriteBuffer) return flushPending();
  return true;
}

void ConnWriter::Flush() {
  if (hijacked_ || failed_) return;
  if (!wroteHeader_) WriteHeader(200);
  if (!headerSent_) {
    sendHeader(false);
  } else {
    flushPending();
  }
}

void ConnWriter::Finish() {
  if (hijacked_) return;
  if (!wroteHeader_) WriteHeader(200);
  if (!headerSent_) {
    sendHeader(true);
  } else if (flushPending() && chunked_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (!ex_.conn.Send(asio::buffer(kLast.data(), kLast.size()))) failed_ = true;
  }
  if (declared_ >= 0 && written_ != declared_ && !ex_.isHead) ex_.closeAfterReply = true;
  if (failed_) ex_.closeAfterReply = true;
}

// Decides the reply's framing the way Go does when its header goes out, then writes the
// header together with the bytes held so far. `final`: the handler has returned.
bool ConnWriter::sendHeader(bool final) {
  headerSent_ = true;
  HeaderMap& h = sent_;
  ServerCore& core = ex_.conn.core();

  // A body the handler left unread must not be taken for the next request: drop a small
  // rest, else close after the reply. A client still waiting for "100 Continue" never sent it.
  if (!ex_.BodyDone() && !ex_.bodyError) {
    if (ex_.expectContinue && !ex_.sentContinue) {
      ex_.closeAfterReply = true;
    } else if (!ex_.DiscardBody(kMaxPostHandlerRead)) {
      ex_.closeAfterReply = true;
    }
  } else if (ex_.bodyError) {
    ex_.closeAfterReply = true;
  }
  ex_.replyStarted = true;

  bool bodyAllowed = bodyAllowedForStatus(status_);
  bool hasTE = h.Has("Transfer-Encoding");
  std::string te = h.Get("Transfer-Encoding");
  if (!bodyAllowed) {
    if (status_ != 304) h.Del("Content-Length");
    h.Del("Transfer-Encoding");
  } else if (!h.Has("Content-Type") && !h.Has("Content-Encoding") && !hasTE && !pending_.empty()) {
    h.Set("Content-Type", DetectContentType(pending_));
  }
  if (final && !hasTE && bodyAllowed && !h.Has("Content-Length") &&
      (!ex_.isHead || !pending_.empty())) {
    declared_ = static_cast<std::int64_t>(pending_.size());
    h.Set("Content-Length", std::to_string(pending_.size()));
  }
  bool hasCL = h.Has("Content-Length");

  if (hasToken(h.Get("Connection"), "close") || !ex_.keepAlive || core.stopping.load()) {
    ex_.closeAfterReply = true;
  }
  if (ex_.isHead || !bodyAllowed || hasCL) {
    h.Del("Transfer-Encoding");
  } else if (ex_.http11) {
    if (hasTE && iequals(te, "identity")) {
      ex_.closeAfterReply = true;
      h.Del("Transfer-Encoding");
    } else {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    }
  } else {
    ex_.closeAfterReply = true;
    h.Del("Transfer-Encoding");
  }
  if (ex_.closeAfterReply) {
    h.Del("Connection");
    if (ex_.http11) h.Set("Connection", "close");
  } else if (!ex_.http11) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", httpDate());

  // Fields sorted by name (as Go writes them), values made safe for the wire.
  std::vector<std::pair<std::string, std::string>> fields = h.All();
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string head = statusLine(ex_.http11, status_);
  for (const auto& [k, v] : fields) {
    if (!validFieldName(k)) continue;
    head += k;
    head += ": ";
    head += wireValue(v);
    head += "\r\n";
  }
  head += "\r\n";

  std::string body;
  body.swap(pending_);
  bool sendBytes = !body.empty() && !ex_.isHead && bodyAllowed;
  bool ok;
  if (!sendBytes) {
    ok = ex_.conn.Send(asio::buffer(head));
  } else if (chunked_) {
    auto chunk = http::make_chunk(asio::buffer(body));
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    for (auto b : chunk) bufs.push_back(b);
    ok = ex_.conn.Send(bufs);
  } else {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
    ok = ex_.conn.Send(bufs);
  }
  if (!ok) failed_ = true;
  return ok;
}

bool ConnWriter::flushPending() {
  if (failed_) return false;
  if (pending_.empty()) return true;
  std::string out;
  out.swap(pending_);
  return sendBody(out);
}

bool ConnWriter::sendBody(std::string_view data) {
  if (ex_.isHead) return true;
  bool ok = chunked_ ? ex_.conn.Send(http::make_chunk(asio::buffer(data.data(), data.size())))
                     : ex_.conn.Send(asio::buffer(data.data(), data.size()));
  if (!ok) failed_ = true;
  return ok;
}

common::Result<std::shared_ptr<HijackedConn>> ConnWriter::Hijack() {
  if (hijacked_) return common::Error::New("http: connection has been hijacked");
  if (wroteHeader_ && !headerSent_) {
    sendHeader(false);
  } else if (headerSent_) {
    flushPending();
  }
  if (failed_) return common::Error::New("http: connection is broken");
  Conn& c = ex_.conn;
  error_code ec;
  c.socket().non_blocking(false, ec);
  if (ec) return common::Error::New("http: hijack: " + ec.message());
  auto data = c.buffer().cdata();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  c.buffer().consume(data.size());
  hijacked_ = true;
  c.MarkHijacked();
  return std::make_shared<HijackedConn>(HijackedConn{std::move(c.socket()), std::move(buffered)});
}

// ---- the connection loop ----

bool Conn::waitForRequest(bool first) {
  if (buf_.size() > 0) return true;
  stream_.SetIdle(true);
  stream_.SetTimeout(first ? core_.opts.readHeaderTimeout : core_.opts.idleTimeout);
  error_code ec;
  std::size_t n = stream_.read_some(buf_.prepare(kReadChunk), ec);
  stream_.SetIdle(false);
  if (ec || n == 0) return false;
  buf_.commit(n);
  return true;
}

void Conn::replyError(std::string_view statusText) {
  std::string msg = "HTTP/1.1 " + std::string(statusText) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(statusText);
  Send(asio::buffer(msg));
}

// The reply went out but the client may still be sending a body nobody reads: stop writing,
// read and drop for a short while, so that closing does not reset the connection before the
// client has read the reply.
void Conn::closeAfterUnreadBody() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  stream_.SetTimeout(kLingerForUnreadBody);
  std::array<char, 16 * 1024> scratch;
  while (!ec) {
    stream_.read_some(asio::buffer(scratch), ec);
  }
}

void Conn::Run() {
  bool first = true;
  for (;;) {
    // 1. Wait for the request's first byte (the idle part: Shutdown ends it).
    if (!waitForRequest(first)) return;
    first = false;

    // 2. Read the header, with the body limit lifted before it is read.
    Exchange ex(*this);
    ex.parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.maxHeaderBytes, UINT32_MAX)));
    ex.parser.body_limit(boost::none);
    stream_.SetTimeout(core_.opts.readHeaderTimeout);
    error_code ec;
    http::read_header(stream_, buf_, ex.parser, ec);
    if (ec == http::error::header_limit) return replyError("431 Request Header Fields Too Large");
    if (ec == http::error::bad_transfer_encoding) return replyError("501 Not Implemented");
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec == asio::error::timed_out ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return;
    }
    if (ec) return replyError("400 Bad Request");

    // 3. The Request.
    auto& msg = ex.parser.get();
    ex.http11 = msg.version() >= 11;
    ex.keepAlive = msg.keep_alive();
    HeaderMap header;
    int hosts = 0;
    for (const auto& f : msg) {
      if (f.name() == http::field::host) ++hosts;
      header.Add(std::string(f.name_string()), std::string(f.value()));
    }
    std::string method(msg.method_string());
    std::string target(msg.target());
    ex.isHead = method == "HEAD";
    std::string expect = header.Get("Expect");
    auto parsed = Request::Parse(method, target, std::move(header), std::make_unique<ConnBody>(ex));
    if (!parsed) return replyError("400 Bad Request");
    Request& req = *parsed;
    if (ex.http11 && hosts == 0) return replyError("400 Bad Request: missing required Host header");
    if (hosts > 1) return replyError("400 Bad Request: too many Host headers");
    req.SetRemoteAddr(remote_);
    req.SetProto(ex.http11 ? "HTTP/1.1" : "HTTP/1.0");
    if (msg.chunked()) {
      req.SetContentLength(-1);
    } else if (auto cl = ex.parser.content_length()) {
      req.SetContentLength(static_cast<std::int64_t>(*cl));
    }
    if (!expect.empty()) {
      if (ex.http11 && hasToken(expect, "100-continue")) {
        ex.expectContinue = req.ContentLength() != 0;
      } else {
        return replyError("417 Expectation Failed");
      }
    }
    auto [ctx, cancel] = common::Context::WithCancel(core_.ctx);
    req.SetContext(ctx);

    // 4. The handler. "OPTIONS *" is answered by the server itself, as Go's does.
    ConnWriter w(ex);
    if (target == "*" && method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
    } else {
      try {
        core_.handler(w, req);
      } catch (const std::exception& e) {
        cancel();
        core_.Log("http: panic serving " + remote_ + ": " + e.what());
        return;
      } catch (...) {
        cancel();
        core_.Log("http: panic serving " + remote_ + ": unknown exception");
        return;
      }
    }
    cancel();
    if (w.hijacked()) return;

    // 5. Finish the reply; keep the connection only when the exchange ended cleanly.
    w.Finish();
    if (w.failed()) return;
    bool unread = !ex.BodyDone() && !ex.bodyError;
    if (unread && !ex.closeAfterReply && !(ex.expectContinue && !ex.sentContinue)) {
      if (!ex.DiscardBody(kMaxPostHandlerRead)) ex.closeAfterReply = true;
      unread = !ex.BodyDone();
    } else if (unread) {
      ex.closeAfterReply = true;
    }
    if (ex.bodyError) ex.closeAfterReply = true;
    if (ex.closeAfterReply || core_.stopping.load()) {
      if (unread) closeAfterUnreadBody();
      return;
    }
  }
}

}  // namespace

bool DeadlineStream::wait(short events, error_code& ec) {
  for (;;) {
    std::array<pollfd, 3> fds{};
    fds[0] = {sock_.native_handle(), events, 0};
    fds[1] = {core_.forceWake, POLLIN, 0};
    nfds_t n = 2;
    if (idle_) fds[n++] = {core_.idleWake, POLLIN, 0};
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
    }
    int r = ::poll(fds.data(), n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    if (r == 0) continue;  // the deadline check above ends it
    if (fds[1].revents != 0 || (idle_ && fds[2].revents != 0)) {
      ec = asio::error::operation_aborted;
      return false;
    }
    if (fds[0].revents != 0) return true;
  }
}

void ServerCore::Log(const std::string& line) const {
  if (opts.errorLog) {
    opts.errorLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void ServeConnection(ServerCore& core, tcp::socket socket, std::string remote) {
  Conn c(core, std::move(socket), std::move(remote));
  try {
    c.Run();
  } catch (const std::exception& e) {
    core.Log(std::string("http: connection failed: ") + e.what());
  }
}

}  // namespace dirod::httpd::internal
