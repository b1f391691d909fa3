// GET /user/ping/{interval}: the keep-alive websocket of a logged-in device.
//
// Per connection two threads: the request's own (the wait loop below) and a reader that takes
// every frame off the socket. Beast answers pings with pongs inside the reader's reads (the
// reader is the only writer), and the control callback hands pings and close frames to the wait
// loop through `Signals`. The wait loop ends on a close, a failed read, silence for two
// intervals, or the end of the daemon or of the request (server shutdown); it then shuts the
// socket down, which ends the reader's read, joins the reader and closes the socket. The user
// goes offline when its last connection has ended (OnlineTracker).
#include <sys/socket.h>

#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/httpd/internal.h"
#include "common/json/binder.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr std::chrono::seconds kDefaultPingInterval{60};
// Frames are control frames; data messages are read in pieces of this size and dropped.
constexpr std::size_t kBufferBytes = 64;

// What the reader hands to the wait loop.
struct Signals {
  std::mutex mu;  // guards the two fields
  std::condition_variable cv;
  uint64_t pings = 0;
  bool closed = false;

  void Ping() {
    {
      std::lock_guard l(mu);
      ++pings;
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
  }
  void Wake() {
    { std::lock_guard l(mu); }
    cv.notify_all();
  }
};

// True when the comma-separated header `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool anyHasToken(const httpd::HeaderMap& h, std::string_view key, std::string_view token) {
  for (const std::string& v : h.Values(key)) {
    if (hasToken(v, token)) return true;
  }
  return false;
}

// The websocket handshake check, before the connection is taken over; the failure text names
// what was wrong.
Error checkHandshake(const Request& r) {
  const httpd::HeaderMap& h = r.Header();
  constexpr std::string_view kBad = "websocket: the client is not using the websocket protocol: ";
  if (!anyHasToken(h, "Connection", "upgrade")) {
    return Error::New(std::string(kBad) + "'upgrade' token not found in 'Connection' header");
  }
  if (!anyHasToken(h, "Upgrade", "websocket")) {
    return Error::New(std::string(kBad) + "'websocket' token not found in 'Upgrade' header");
  }
  if (!anyHasToken(h, "Sec-Websocket-Version", "13")) {
    return Error::New(
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' "
        "header");
  }
  std::vector<uint8_t> key;
  if (json::detail::DecodeBase64(h.Get("Sec-Websocket-Key"), key) || key.size() != 16) {
    return Error::New(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
        "Base64 encoded value of 16-byte in length");
  }
  return {};
}

// The refused handshake as the websocket layer answers it, then the error reply after it.
void refuseHandshake(ResponseWriter& w, const Error& why) {
  w.Header().Set("Sec-Websocket-Version", "13");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  w.Write("Bad Request\n");
  common::WriteError(w, why);
}

// The request again, as Beast's accept wants it.
http::request<http::empty_body> beastRequest(const Request& r) {
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(r.Target());
  req.version(r.Proto() == "HTTP/1.0" ? 10 : 11);
  if (!r.Host().empty()) req.set(http::field::host, r.Host());
  for (const auto& [k, v] : r.Header().All()) req.insert(k, v);
  return req;
}

// Twice `d`, saturated, as a clock duration.
std::chrono::steady_clock::duration doubled(common::Duration d) {
  constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
  if (d > kMax / 2) return kMax;
  return 2 * d;
}

}  // namespace

void Handler::userKeepalive(ResponseWriter& w, Request& r) {
  // 1. Authentication.
  const auth::Identity& me = IdentityOf(w);
  const int64_t userID = me.UserID();
  const int64_t deviceID = me.DeviceID();
  const std::string userName = me.UserName();
  const std::string deviceName = me.DeviceName();

  // 2. The device's record.
  user::KeepaliveStatus status =
      user::NewKeepaliveStatus(r.RemoteAddr(), r.Query().GetAll("port"), common::Time::Now());
  {
    std::lock_guard lock(userStatusLock);
    userStatus[userID][deviceID] = std::move(status);
  }

  // 3. Online.
  // Not under the daemon context: a connection ended by the shutdown still records that its
  // user went offline (the database closes only after the connections have ended).
  auto setStatus = [&](user::UserStatus s) {
    return db->InQuery(common::Context::Background(), [&](const common::Context& ctx, dbx::Tx& tx) {
      return user::UpdateUserStatus(ctx, tx, userID, s);
    });
  };
  if (Error e = keepaliveConns.Enter(userID, [&] { return setStatus(user::kUserStatusOnline); })) {
    logger::Std().Warnf("%s - %s update online status: %s", userName, deviceName, e.Text());
    common::WriteError(w, e);
    return;
  }
  // 4. Offline on every way out, once the user's last connection has ended.
  struct Offline {
    Handler* h;
    std::function<Error()> update;
    int64_t userID;
    const std::string& userName;
    const std::string& deviceName;
    ~Offline() {
      if (Error e = h->keepaliveConns.Leave(userID, update)) {
        logger::Std().Warnf("%s - %s update offline status: %s", userName, deviceName, e.Text());
      }
    }
  } offline{this, [&] { return setStatus(user::kUserStatusOffline); }, userID, userName,
            deviceName};

  // 5. The interval.
  common::Duration interval = kDefaultPingInterval;
  if (auto d = common::ParseDuration(r.Var("interval"))) {
    interval = *d;
  } else {
    logger::Std().Warnf("wrong ping interval: %s", r.Var("interval"));
  }

  // 6. The upgrade.
  if (Error e = checkHandshake(r)) {
    refuseHandshake(w, e);
    return;
  }
  auto conn = w.Hijack();
  if (!conn) {
    common::WriteError(w, conn.error());
    return;
  }
  tcp::socket& sock = (*conn)->socket;
  websocket::stream<tcp::socket&> ws(sock);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set("Access-Control-Allow-Origin", "*"); }));
  ws.auto_fragment(true);
  ws.write_buffer_bytes(kBufferBytes);
  beast::error_code ec;
  ws.accept(beastRequest(r), ec);
  if (ec) {
    logger::Std().Warnf("%s - %s websocket upgrade: %s", userName, deviceName, ec.message());
    return;
  }

  // 7. The reader and its callbacks.
  Signals sig;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      sig.Ping();
    } else if (kind == websocket::frame_type::close) {
      logger::Std().Warnf("%s - %s closed keep-alive: (%d) - %s", userName, deviceName,
                          static_cast<int>(ws.reason().code),
                          std::string(ws.reason().reason.data(), ws.reason().reason.size()));
      sig.Close();
    }
  });
  std::thread reader;
  try {
    reader = std::thread([&] {
      beast::flat_static_buffer<kBufferBytes> buf;
      for (;;) {
        beast::error_code rec;
        ws.read_some(buf, kBufferBytes, rec);
        buf.consume(buf.size());
        if (rec) {
          logger::Std().Warnf("next reader: %s", rec.message());
          sig.Close();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    logger::Std().Errorf("%s - %s keep-alive reader: %s", userName, deviceName, e.what());
    sock.close(ec);
    return;
  }

  // 8. The wait loop: a fresh timer of twice the interval per turn.
  {
    std::stop_callback wakeDaemon(gCtx.StopToken(), [&] { sig.Wake(); });
    std::stop_callback wakeRequest(r.Context().StopToken(), [&] { sig.Wake(); });
    const auto timeout = doubled(interval);
    std::unique_lock lock(sig.mu);
    for (;;) {
      const uint64_t seen = sig.pings;
      const bool woke = sig.cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] {
        return sig.closed || sig.pings != seen || gCtx.Done() || r.Context().Done();
      });
      if (!woke) {
        logger::Std().Infof(
            "no heartbeat within %s",
            common::DurationString(std::chrono::duration_cast<common::Duration>(timeout)));
        break;
      }
      if (sig.closed || gCtx.Done() || r.Context().Done()) break;
    }
  }

  // 9. The end: the socket goes down, the reader's read fails, the reader ends.
  ::shutdown(sock.native_handle(), SHUT_RDWR);
  reader.join();
  sock.close(ec);
}

}  // namespace dirod::handler
