// GET /user/ping/{interval}: the keep-alive websocket of a logged-in device.
//
// The handler records the device, sets the user online and upgrades the connection; then it
// returns, and the websocket waits for pings in the HTTP server's loop (no thread while it
// waits). Pings are answered there and restart the silence limit of twice the interval. The
// websocket ends on a close frame, a failed read, silence, the end of the daemon or the
// server's shutdown, or when the same user and device opens more than 16: the oldest closes.
// Its end runs on a worker thread after the socket has closed: the log lines, then the user
// goes offline once its last connection has ended (OnlineTracker).
#include <atomic>
#include <memory>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/httpd/websocket.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr std::chrono::seconds kDefaultPingInterval{60};
// The longest interval a path may ask for.
constexpr std::chrono::hours kMaxPingInterval{24};

// What the end of one keep-alive connection needs once its request is gone.
struct KeepaliveSession {
  Handler* h;
  int64_t userID;
  std::string userName;
  std::string deviceName;
  std::string limiterKey;
  std::atomic<std::uint64_t> ticket{0};  // in keepaliveSockets; 0 until counted there

  // Not under the daemon context: a connection ended by the shutdown still records that its
  // user went offline (the database closes only after the connections have ended).
  Error setStatus(user::UserStatus s) const {
    return h->db->InQuery(common::Context::Background(),
                          [&](const common::Context& ctx, dbx::Tx& tx) {
                            return user::UpdateUserStatus(tx, userID, s);
                          });
  }
  // Offline, once the user's last connection has ended.
  void Leave() const {
    if (Error e =
            h->keepaliveConns.Leave(userID, [&] { return setStatus(user::kUserStatusOffline); });
        e.Failed()) {
      logger::Std().Warnf("%s - %s update offline status: %s", userName, deviceName, e.Text());
    }
  }
};

}  // namespace

void Handler::userKeepalive(ResponseWriter& w, Request& r) {
  // 1. Authentication.
  const auth::Identity& me = IdentityOf(w);
  auto session = std::make_shared<KeepaliveSession>();
  session->h = this;
  session->userID = me.UserID();
  session->userName = me.UserName();
  session->deviceName = me.DeviceName();
  session->limiterKey = std::to_string(me.UserID()) + "/" + std::to_string(me.DeviceID());
  const int64_t deviceID = me.DeviceID();

  // 2. The device's record.
  user::KeepaliveStatus status =
      user::NewKeepaliveStatus(r.RemoteAddr(), r.Query().GetAll("port"), common::Time::Now());
  keepalives.Set(session->userID, deviceID, std::move(status));

  // 3. Online.
  if (Error e = keepaliveConns.Enter(session->userID,
                                     [&] { return session->setStatus(user::kUserStatusOnline); });
      e.Failed()) {
    logger::Std().Warnf("%s - %s update online status: %s", session->userName, session->deviceName,
                        e.Text());
    common::WriteError(w, e);
    return;
  }

  // 4. The interval, at most a day.
  common::Duration interval = kDefaultPingInterval;
  if (auto d = common::ParseDuration(r.Var("interval"))) {
    interval = *d;
  } else {
    logger::Std().Warnf("wrong ping interval: %s", r.Var("interval"));
  }
  interval = std::min<common::Duration>(interval, kMaxPingInterval);
  const common::Duration silence = 2 * interval;

  // 5. The upgrade; from here every way out ends with the offline update.
  httpd::WebSocketOptions opts;
  opts.header.Set("Access-Control-Allow-Origin", "*");
  opts.pingTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(silence);
  opts.ctx = gCtx;
  opts.onClose = [session](int code, const std::string& text) {
    logger::Std().Warnf("%s - %s closed keep-alive: (%d) - %s", session->userName,
                        session->deviceName, code, text);
  };
  opts.onEnd = [session, silence](const httpd::WebSocketEnd& end) {
    switch (end.why) {
      case httpd::WebSocketEnd::Why::kSilent:
        logger::Std().Infof("no heartbeat within %s", common::DurationString(silence));
        break;
      case httpd::WebSocketEnd::Why::kClosed:
      case httpd::WebSocketEnd::Why::kReadFailed:
        logger::Std().Warnf("next reader: %s", end.error);
        break;
      case httpd::WebSocketEnd::Why::kStopped:
        break;
    }
    session->h->keepaliveSockets.Remove(session->limiterKey, session->ticket);
    session->Leave();
  };
  auto ws = httpd::UpgradeWebSocket(w, r, std::move(opts));
  if (!ws) {
    common::WriteError(w, ws.error());
    session->Leave();
    return;
  }
  // A websocket that ended before it was counted leaves an entry whose websocket is gone: the
  // limiter drops those.
  auto [ticket, replaced] = keepaliveSockets.Add(session->limiterKey, *ws);
  session->ticket = ticket;
  if (replaced) {
    logger::Std().Infof("%s - %s has too many keep-alive connections: the oldest closes",
                        session->userName, session->deviceName);
  }
}

}  // namespace dirod::handler
