// The server side of a websocket (RFC 6455) on a connection of our HTTP server.
//
// UpgradeWebSocket checks the handshake, takes the connection over, sends the 101 reply and
// returns at once: from then on the websocket lives in the server's asynchronous loop, so the
// handler returns and the gaps between frames cost no thread. The websocket reads every frame:
// pings are answered with a pong carrying their data, data messages are dropped unread (this
// server only keeps connections alive), a close frame ends it (no close frame is sent back).
// It ends too when a read fails, when no ping came within `pingTimeout`, when `ctx` ends, on
// Close, and when the server shuts down; `onEnd` then runs once, on a worker thread, after the
// socket has closed. Until then the connection counts against the server's caps and Shutdown
// waits for it.
//
// Thread safety: Close from any thread. onPing and onClose run in the loop and must not block;
// onEnd may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/httpd/request.h"
#include "common/httpd/writer.h"
#include "common/mutex.h"

namespace dirod::httpd {

// How a websocket ended.
struct WebSocketEnd {
  enum class Why {
    kClosed,      // the client sent a close frame
    kReadFailed,  // the connection failed or broke the protocol
    kSilent,      // no ping within pingTimeout
    kStopped,     // Close, the context's end or the server's shutdown
  };
  Why why = Why::kStopped;
  int closeCode = 0;      // kClosed: the client's code (1005 when the frame had none)
  std::string closeText;  // kClosed: the client's reason
  // kClosed and kReadFailed: the read's failure as the websocket layer words it, such as
  // "websocket: close 1000 (normal)" or "unexpected EOF".
  std::string error;
};

struct WebSocketOptions {
  // Fields added to the 101 reply (after Upgrade, Connection and Sec-WebSocket-Accept).
  HeaderMap header;
  // The websocket ends when no ping arrives for this long, counted afresh at every ping; zero or
  // less ends it at once. None: no limit.
  std::optional<std::chrono::steady_clock::duration> pingTimeout;
  // Its end ends the websocket.
  common::Context ctx = common::Context::Background();
  std::function<void()> onPing;
  std::function<void(int code, const std::string& text)> onClose;
  std::function<void(const WebSocketEnd&)> onEnd;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Ends the websocket (kStopped); nothing once it has ended.
  virtual void Close() = 0;
};

// Why `r` is no websocket handshake, in the websocket layer's words; no error when it is one.
common::Error CheckWebSocketHandshake(const Request& r);

// Upgrades the request. A request that is no handshake is answered 400 as the websocket layer
// answers it ("Bad Request\n") and its failure returned (the writer stays usable); a connection
// that cannot be taken over returns the writer's failure. Otherwise the websocket runs.
common::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, const Request& r,
                                                            WebSocketOptions opts);

// Open websockets per key, the oldest first, at most `limit` per key: adding one more closes
// the oldest of its key.
class WebSocketLimiter {
 public:
  explicit WebSocketLimiter(std::size_t limit) : limit_(limit) {}
  // Counts `ws` under `key` and returns its ticket for Remove; closes the oldest of the key
  // when more than the limit are open (true then).
  std::pair<std::uint64_t, bool> Add(const std::string& key, const std::shared_ptr<WebSocket>& ws);
  void Remove(const std::string& key, std::uint64_t ticket);
  std::size_t Count(const std::string& key);

 private:
  struct Entry {
    std::uint64_t ticket;
    std::weak_ptr<WebSocket> ws;
  };
  const std::size_t limit_;
  common::Mutex mu_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::vector<Entry>, std::less<>> open_ GUARDED_BY(mu_);
};

}  // namespace dirod::httpd
