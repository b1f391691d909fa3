// One connection of the HTTP server: the loop side (waiting for a request, reading its header,
// idle keep-alive: asynchronous, no thread), and the worker side (the handler, the body stream
// and the reply writer: blocking, each wait with its deadline).
//
// Per request:
//   loop:   wait for the first byte (idle deadline; the header deadline for the first request)
//           -> read the header (header deadline) -> hand the exchange to a worker
//   worker: build the Request -> call the handler (body Reads pull from the socket, replies are
//           written through ConnWriter) -> finish the reply -> the next request, or close.
// A busy connection stays on the worker side: its next request is served at once when it was
// buffered already; otherwise the connection joins its kept set (KeptConns), whose waiting
// workers serve it when its whole header comes within kKeepOnWorker (the worker that sent the
// reply waits there too, for whichever connection of the set is ready first). Anything else
// goes back to the loop: silence past that wait
// (idle keep-alive), and a header that came only in part (the loop reads the rest under the
// header deadline), so a slow client never holds a worker.
// While on its worker the socket is parked: registered with a reactor no thread runs, so the
// data of the requests the worker reads itself wakes no loop thread.
// Every way out closes the socket, except a Hijack, which hands it (and the connection's place
// under the caps) to the handler.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>

#include "common/httpd/internal.h"
#include "common/httpd/sniff.h"
#include "common/strings.h"

namespace dirod::httpd::internal {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// Replies up to this size are held back until the handler returns, so they get a
// Content-Length; a larger reply, or a Flush, sends the header and goes on chunked.
constexpr std::size_t kBufferBeforeChunking = 4096;
// A reply that declares a Content-Length up to this size is held back whole until the handler
// returns (or flushes) and goes out in one write: what the handler holds while it writes (a
// preview slot, for one) is not held across the send.
constexpr std::int64_t kHoldDeclaredReply = 64 * 1024;
// Once the header is out, body bytes are gathered up to this size per write (one chunk).
constexpr std::size_t kWriteBuffer = 32 * 1024;
// A body left unread up to this size is read and dropped so the connection can be kept.
constexpr std::size_t kMaxPostHandlerRead = 256 * 1024;
// How long a closing connection waits for the client to stop sending an unread body.
constexpr std::chrono::milliseconds kLingerForUnreadBody{500};
// How long a kept connection waits on the worker side for its next request before it goes
// back to the loop.
constexpr std::chrono::microseconds kKeepOnWorker{10000};
// What a worker reads at once while it looks for the next request's header.
constexpr std::size_t kHeaderReadChunk = 16 * 1024;

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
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
  // The handler's deadline for each write of its reply; zero: the server's writeTimeout.
  std::chrono::milliseconds writeTimeout{0};

  common::Result<std::size_t> ReadBody(std::span<char> out);
  bool BodyDone() { return parser.is_done(); }
  // Reads and drops up to `limit` body bytes; true when the body then ended.
  bool DiscardBody(std::size_t limit);
};

class Conn : public Closer, public KeptConns::Member, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<ConnSlot> slot, tcp::socket socket, std::string remote)
      : slot_(std::move(slot)),
        core_(slot_->core()),
        sock_(std::move(socket)),
        loop_(sock_.get_executor()),
        timer_(loop_),
        stream_(sock_, core_),
        remote_(std::move(remote)),
        headerStart_(Clock::now()) {
    home = core_.KeptFor();
    auto [ctx, cancel] = common::Context::WithCancel(core_.ctx);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~Conn() override;

  // Tracks the connection for Shutdown and starts waiting for its first request.
  void Start();
  void CloseFor(Why why) override;
  // In the kept set (the worker side).
  void Ready() override { proceed(nextOnWorker()); }
  void Expired() override { proceed(Next::kLoop); }

  // The worker side.
  ServerCore& core() { return core_; }
  tcp::socket& socket() { return sock_; }
  DeadlineStream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buf_; }
  std::shared_ptr<ConnSlot> TakeSlot() { return std::move(slot_); }
  // Moves the socket between the loop's reactor and the parked one (see park()); false when
  // the move failed and the socket is closed.
  bool park() { return rehome(true); }
  bool unpark() { return rehome(false); }
  // Writes `buffers` with the write deadline; false when the client is gone.
  template <class Buffers>
  bool Send(const Buffers& buffers) {
    const bool own = ex_ && ex_->writeTimeout.count() > 0;
    stream_.SetTimeout(own ? ex_->writeTimeout : core_.opts.writeTimeout);
    error_code ec;
    asio::write(stream_, buffers, ec);
    return !ec;
  }

 private:
  enum class State { kWaiting, kHeader, kBusy, kDone };
  // Where the next request of a kept connection goes from its worker.
  enum class Next {
    kServe,   // its header is in ex_: the worker serves it
    kLoop,    // nothing yet, or part of a header: the loop waits for the rest
    kRefuse,  // a header the server refuses: the loop answers it (nextError_)
    kClose,   // the client closed, or the server is shutting down
  };

  // ---- the loop side: run on the socket's strand
  void waitForRequest(bool first);
  void onReadable(const error_code& ec);
  void readHeader();
  void newExchange();
  void onHeader(const error_code& ec);
  void armHeaderTimer();
  void onHeaderTimer();
  void onIdleTimer();
  Clock::time_point headerDeadline() const;
  bool pressureApplies() const;
  // Arms the one timer: `fire` runs at `at` unless the timer is armed again or cancelled first.
  void arm(Clock::time_point at, void (Conn::*fire)());
  // Go's answer to a request it cannot parse: the status line, then `body`; the connection
  // closes once the client had a moment to read it.
  void replyError(std::string_view status, std::string_view body);
  void lingerThenClose();
  void closeNow();
  void listIdle();
  void unlistIdle();

  // ---- the worker side
  // While a worker serves the connection its socket is registered with a reactor that no
  // thread runs: the loop's epoll would otherwise wake a loop thread for every request that
  // arrives, only to find nothing to do (the worker reads it). Back to the loop before the
  // loop waits on it again, or before a handler takes it over.
  static asio::io_context& parkedContext();
  bool rehome(bool toParked);
  void serve();
  // Goes on from `next` on the worker: serves requests while their headers are here, then
  // leaves the connection in the kept set, to the loop, or closed.
  void proceed(Next next);
  // One request on the worker; true when the connection is kept for the next.
  bool exchange();
  // What the socket holds now (read once when nothing is buffered) decides the next step.
  Next nextOnWorker();
  void closeAfterUnreadBody();

  std::shared_ptr<ConnSlot> slot_;  // first: released after the socket has closed
  ServerCore& core_;
  tcp::socket sock_;
  const asio::any_io_executor loop_;  // the connection's strand on its loop
  bool parked_ = false;               // sock_ is on parkedContext()
  std::optional<tcp> proto_;          // the socket's protocol, once rehome needed it
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;  // a timer that fires for an older arm does nothing
  DeadlineStream stream_;
  boost::beast::flat_buffer buf_;
  std::unique_ptr<Exchange> ex_;
  std::string remote_;
  common::Context ctx_ = common::Context::Background();  // parent of the requests' contexts
  common::CancelFunc cancel_;
  std::atomic<State> state_{State::kWaiting};
  bool first_ = true;              // no request has come yet
  Clock::time_point headerStart_;  // when the header deadline began
  std::string errorReply_;
  error_code nextError_;  // why the worker refused the next request's header
  std::unique_ptr<std::array<char, 4096>> scratch_;
  bool listed_ GUARDED_BY(core_.mu) = false;
  std::list<IdleEntry>::iterator idlePos_ GUARDED_BY(core_.mu);
  // Set by Start before any other thread sees the connection; read by the destructor.
  std::optional<std::list<std::weak_ptr<Closer>>::iterator> trackPos_;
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
  if (bodyError.Failed()) return bodyError;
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
  void SetWriteTimeout(std::chrono::milliseconds d) override { ex_.writeTimeout = d; }
  void Abort() override {
    if (headerSent_) flushPending();  // what the handler wrote before the failure goes out
    failed_ = true;                   // Finish then closes without the body's end
  }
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
    const bool holdWhole = declared_ >= 0 && declared_ <= kHoldDeclaredReply;
    if (!holdWhole && pending_.size() > kBufferBeforeChunking) return sendHeader(false);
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
  if (failed_) {  // a failed write, or Abort: the body must not look complete
    ex_.closeAfterReply = true;
    return;
  }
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
  if (!ex_.BodyDone() && ex_.bodyError.IsNone()) {
    if (ex_.expectContinue && !ex_.sentContinue) {
      ex_.closeAfterReply = true;
    } else if (!ex_.DiscardBody(kMaxPostHandlerRead)) {
      ex_.closeAfterReply = true;
    }
  } else if (ex_.bodyError.Failed()) {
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

  if (common::HasToken(h.Get("Connection"), "close") || !ex_.keepAlive || core.stopping.load()) {
    ex_.closeAfterReply = true;
  }
  if (ex_.isHead || !bodyAllowed || hasCL) {
    h.Del("Transfer-Encoding");
  } else if (ex_.http11) {
    if (hasTE && common::EqualFold(te, "identity")) {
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
  c.Unregister();
  if (!c.unpark()) {
    failed_ = true;
    return common::Error::New("http: connection is broken");
  }
  error_code ec;
  c.socket().non_blocking(false, ec);
  if (ec) return common::Error::New("http: hijack: " + ec.message());
  auto data = c.buffer().cdata();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  c.buffer().consume(data.size());
  hijacked_ = true;
  return std::make_shared<HijackedConn>(c.TakeSlot(), std::move(c.socket()), std::move(buffered));
}

// ---- the loop side ----

Conn::~Conn() {
  cancel_();
  if (home != nullptr) home->Forget(*this);
  common::MutexLock lk(core_.mu);
  if (listed_) core_.idle.erase(idlePos_);
  if (trackPos_) core_.closers.erase(*trackPos_);
}

void Conn::Start() {
  trackPos_ = core_.Track(weak_from_this());
  asio::post(loop_, [self = shared_from_this()] { self->waitForRequest(true); });
}

void Conn::CloseFor(Why why) {
  asio::post(loop_, [self = shared_from_this(), why] {
    State st = self->state_.load();
    bool close = false;
    switch (why) {
      case Why::kEvict:
        close = st == State::kWaiting && !self->first_;
        break;
      case Why::kIdle:
        close = st == State::kWaiting;
        break;
      case Why::kForce:
        close = st == State::kWaiting || st == State::kHeader;
        break;
    }
    if (close) self->closeNow();
  });
}

void Conn::closeNow() {
  state_ = State::kDone;
  unlistIdle();
  ++timerGen_;
  timer_.cancel();
  error_code ec;
  sock_.close(ec);  // pending waits end with operation_aborted
}

// A connection that starts waiting for its next request while the accept loop waits for a
// place wakes the loop: it can now give its place to the waiting client.
void Conn::listIdle() {
  std::function<void()> wake;
  {
    common::MutexLock lk(core_.mu);
    if (listed_) return;
    idlePos_ = core_.idle.insert(core_.idle.end(), IdleEntry{weak_from_this(), &listed_});
    listed_ = true;
    if (core_.acceptWaits) wake = core_.placeFreed;
  }
  if (wake) wake();
}

void Conn::unlistIdle() {
  common::MutexLock lk(core_.mu);
  if (!listed_) return;
  core_.idle.erase(idlePos_);
  listed_ = false;
}

void Conn::arm(Clock::time_point at, void (Conn::*fire)()) {
  std::uint64_t gen = ++timerGen_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen, fire](error_code ec) {
    if (ec || gen != self->timerGen_ || self->state_ == State::kDone) return;
    ((*self).*fire)();
  });
}

Clock::time_point Conn::headerDeadline() const {
  auto normal = core_.opts.readHeaderTimeout;
  return normal.count() > 0 ? headerStart_ + normal : Clock::time_point::max();
}

// Whether the short deadline under pressure applies at all (it is shorter than the normal one).
bool Conn::pressureApplies() const {
  auto normal = core_.opts.readHeaderTimeout;
  auto pressure = core_.opts.pressureHeaderTimeout;
  return pressure.count() > 0 && (normal.count() <= 0 || pressure < normal);
}

// The header deadline runs from headerStart_. While more than half of the cap is in use it is
// the short pressure deadline: the load is looked at when that has passed, then every second.
void Conn::armHeaderTimer() {
  if (!pressureApplies()) {
    if (core_.opts.readHeaderTimeout.count() > 0) {
      arm(headerDeadline(), &Conn::onHeaderTimer);
    } else {
      ++timerGen_;
      timer_.cancel();
    }
    return;
  }
  arm(std::min(headerStart_ + core_.opts.pressureHeaderTimeout, headerDeadline()),
      &Conn::onHeaderTimer);
}

void Conn::onHeaderTimer() {
  auto now = Clock::now();
  if (now >= headerDeadline()) return closeNow();
  if (pressureApplies() && core_.UnderPressure()) return closeNow();
  arm(std::min(now + std::chrono::seconds(1), headerDeadline()), &Conn::onHeaderTimer);
}

void Conn::onIdleTimer() { closeNow(); }

void Conn::waitForRequest(bool first) {
  if (core_.stopping.load() || state_ == State::kDone) return closeNow();
  state_ = State::kWaiting;
  first_ = first;
  if (buf_.size() > 0) {
    // Part of the next request is here already; its header deadline began on the worker.
    armHeaderTimer();
    return readHeader();
  }
  if (first) {
    armHeaderTimer();
  } else {
    buf_.shrink_to_fit();  // an idle connection holds no buffer
    listIdle();
    if (core_.opts.idleTimeout.count() > 0) {
      arm(Clock::now() + core_.opts.idleTimeout, &Conn::onIdleTimer);
    } else {
      ++timerGen_;
      timer_.cancel();
    }
  }
  sock_.async_wait(tcp::socket::wait_read,
                   [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
}

void Conn::onReadable(const error_code& ec) {
  unlistIdle();
  if (state_ == State::kDone) return;
  if (ec) return closeNow();
  if (!first_) {
    headerStart_ = Clock::now();
    armHeaderTimer();
  }
  readHeader();
}

void Conn::newExchange() {
  ex_ = std::make_unique<Exchange>(*this);
  ex_->parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(core_.opts.maxHeaderBytes, UINT32_MAX)));
  ex_->parser.body_limit(boost::none);
}

void Conn::readHeader() {
  state_ = State::kHeader;
  newExchange();
  http::async_read_header(
      sock_, buf_, ex_->parser,
      [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
}

// Whether the request's Transfer-Encoding is one the server frames: none, or exactly one
// "chunked" (a coding before it would have to be undone, which this server does not do).
bool supportedTransferEncoding(const http::request_parser<http::buffer_body>::value_type& msg) {
  auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  return common::EqualFold(first->value(), "chunked");
}

void Conn::onHeader(const error_code& ec) {
  if (state_ == State::kDone) return;
  ++timerGen_;
  timer_.cancel();
  if (ec == http::error::header_limit) {
    return replyError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  }
  if (ec == http::error::bad_transfer_encoding) {
    return replyError("501 Not Implemented", "Unsupported transfer encoding");
  }
  if (ec) {
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec.category() == boost::system::system_category()) {
      return closeNow();
    }
    return replyError("400 Bad Request", "400 Bad Request");
  }
  if (!supportedTransferEncoding(ex_->parser.get())) {
    return replyError("501 Not Implemented", "Unsupported transfer encoding");
  }
  state_ = State::kBusy;
  auto task = [self = shared_from_this()]() mutable {
    KeptConns* set = self->home;
    self->serve();
    self.reset();  // the connection may end while this worker waits in the kept set
    if (set != nullptr) set->Wait();
  };
  if (!core_.workers.Run(std::move(task))) closeNow();
}

void Conn::replyError(std::string_view status, std::string_view body) {
  state_ = State::kHeader;  // Shutdown's force still ends it
  ex_.reset();
  errorReply_ = "HTTP/1.1 " + std::string(status) +
                "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                std::string(body);
  if (core_.opts.writeTimeout.count() > 0) {
    arm(Clock::now() + core_.opts.writeTimeout, &Conn::closeNow);
  }
  asio::async_write(sock_, asio::buffer(errorReply_),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (self->state_ == State::kDone) return;
                      if (ec) return self->closeNow();
                      self->lingerThenClose();
                    });
}

// The reply went out but the client may still be sending what the server will not read: stop
// writing, read and drop for a short while, so that closing does not reset the connection
// before the client has read the reply.
void Conn::lingerThenClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (!scratch_) {
    scratch_ = std::make_unique<std::array<char, 4096>>();
    arm(Clock::now() + kLingerForUnreadBody, &Conn::closeNow);
  }
  sock_.async_read_some(asio::buffer(*scratch_),
                        [self = shared_from_this()](error_code rec, std::size_t) {
                          if (self->state_ == State::kDone) return;
                          if (rec) return self->closeNow();
                          self->lingerThenClose();
                        });
}

// ---- the worker side ----

void Conn::closeAfterUnreadBody() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  stream_.SetTimeout(kLingerForUnreadBody);
  std::array<char, 16 * 1024> scratch;
  while (!ec) {
    stream_.read_some(asio::buffer(scratch), ec);
  }
}

asio::io_context& Conn::parkedContext() {
  static auto* ctx = new asio::io_context(1);  // never run; lives as long as the process
  return *ctx;
}

bool Conn::rehome(bool toParked) {
  if (parked_ == toParked) return true;
  error_code ec;
  if (!proto_) {
    auto local = sock_.local_endpoint(ec);
    if (!ec) proto_ = local.protocol();
  }
  tcp::socket::native_handle_type fd = ec ? -1 : sock_.release(ec);
  if (!ec) {
    tcp::socket moved(toParked ? asio::any_io_executor(parkedContext().get_executor()) : loop_);
    moved.assign(*proto_, fd, ec);
    if (ec) {
      ::close(fd);
    } else {
      moved.non_blocking(true, ec);  // asio keeps the flag that its sync reads look at
      if (!ec) {
        sock_ = std::move(moved);
        parked_ = toParked;
        return true;
      }
      error_code ignored;
      moved.close(ignored);
    }
  }
  error_code ignored;
  sock_.close(ignored);
  return false;
}

void Conn::serve() {
  if (!park()) {
    state_ = State::kDone;
    return;
  }
  proceed(Next::kServe);
}

void Conn::proceed(Next next) {
  for (;;) {
    if (next != Next::kServe) Unregister();  // before the socket leaves the worker
    if ((next == Next::kLoop || next == Next::kRefuse) && !unpark()) next = Next::kClose;
    switch (next) {
      case Next::kServe:
        if (!exchange()) return;
        // Nothing buffered: the kept set watches the socket (its worker may take another
        // connection meanwhile) for at most kKeepOnWorker.
        if (buf_.size() == 0 && !core_.stopping.load()) {
          fd = sock_.native_handle();
          if (home != nullptr && home->Add(shared_from_this(), kKeepOnWorker)) return;
        }
        next = nextOnWorker();
        continue;
      case Next::kLoop:
        asio::post(loop_, [self = shared_from_this()] { self->waitForRequest(false); });
        return;
      case Next::kRefuse:
        asio::post(loop_, [self = shared_from_this()] {
          if (self->core_.stopping.load()) return self->closeNow();
          self->state_ = State::kHeader;
          self->onHeader(self->nextError_);
        });
        return;
      case Next::kClose: {
        state_ = State::kDone;
        error_code ec;
        sock_.close(ec);
        return;
      }
    }
  }
}

// After a kept reply: the next request if its whole header is here. Reads only what the
// socket holds, so it never waits on a slow client.
Conn::Next Conn::nextOnWorker() {
  if (buf_.size() == 0) {
    error_code ec;
    std::size_t n = sock_.read_some(buf_.prepare(kHeaderReadChunk), ec);
    if (ec == asio::error::would_block) return Next::kLoop;
    if (ec) return Next::kClose;
    buf_.commit(n);
  }
  if (core_.stopping.load()) return Next::kClose;
  headerStart_ = Clock::now();
  newExchange();
  error_code ec;
  std::size_t used = ex_->parser.put(buf_.data(), ec);
  if (ec == http::error::need_more) {
    ex_.reset();  // nothing taken from buf_: the loop parses it afresh
    return Next::kLoop;
  }
  buf_.consume(used);
  if (ec || !supportedTransferEncoding(ex_->parser.get())) {
    nextError_ = ec;
    return Next::kRefuse;
  }
  return Next::kServe;
}

bool Conn::exchange() {
  Exchange& ex = *ex_;
  // Every way out but the kept connection and the hijack closes the socket.
  auto finish = [this](bool lingerForBody) {
    state_ = State::kDone;
    if (lingerForBody) closeAfterUnreadBody();
    error_code ec;
    sock_.close(ec);
    return false;
  };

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
  auto replyErrorHere = [&](std::string_view text) {
    std::string m = "HTTP/1.1 " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::string(text);
    Send(asio::buffer(m));
    return finish(!ex.BodyDone());
  };
  auto parsed = Request::Parse(method, target, std::move(header), std::make_unique<ConnBody>(ex));
  if (!parsed) return replyErrorHere("400 Bad Request");
  Request& req = *parsed;
  if (ex.http11 && hosts == 0)
    return replyErrorHere("400 Bad Request: missing required Host header");
  if (hosts > 1) return replyErrorHere("400 Bad Request: too many Host headers");
  req.SetRemoteAddr(remote_);
  req.SetProto(ex.http11 ? "HTTP/1.1" : "HTTP/1.0");
  req.SetTLS(static_cast<bool>(core_.startTLS));
  if (msg.chunked()) {
    req.SetContentLength(-1);
  } else if (auto cl = ex.parser.content_length()) {
    req.SetContentLength(static_cast<std::int64_t>(*cl));
  }
  if (!expect.empty()) {
    if (ex.http11 && common::HasToken(expect, "100-continue")) {
      ex.expectContinue = req.ContentLength() != 0;
    } else {
      return replyErrorHere("417 Expectation Failed");
    }
  }
  auto [ctx, cancel] = common::Context::WithCancel(ctx_);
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
      return finish(false);
    } catch (...) {
      cancel();
      core_.Log("http: panic serving " + remote_ + ": unknown exception");
      return finish(false);
    }
  }
  cancel();
  if (w.hijacked()) {
    state_ = State::kDone;  // the socket and the place under the caps went with it
    return false;
  }

  // 5. Finish the reply; keep the connection only when the exchange ended cleanly.
  w.Finish();
  if (w.failed()) return finish(false);
  bool unread = !ex.BodyDone() && ex.bodyError.IsNone();
  if (unread && !ex.closeAfterReply && !(ex.expectContinue && !ex.sentContinue)) {
    if (!ex.DiscardBody(kMaxPostHandlerRead)) ex.closeAfterReply = true;
    unread = !ex.BodyDone();
  } else if (unread) {
    ex.closeAfterReply = true;
  }
  if (ex.bodyError.Failed()) ex.closeAfterReply = true;
  if (ex.closeAfterReply || core_.stopping.load()) return finish(unread);
  ex_.reset();
  return true;
}

}  // namespace

void StartConnection(std::shared_ptr<ConnSlot> slot, tcp::socket socket, std::string remote) {
  auto c = std::make_shared<Conn>(std::move(slot), std::move(socket), std::move(remote));
  c->Start();
}

}  // namespace dirod::httpd::internal
