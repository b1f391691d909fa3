// Inside the HTTP layer: the Asio and Beast side. Include only from common/httpd .cpp files
// (and from the one that upgrades a taken-over connection to a websocket).
#pragma once

#include <poll.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/httpd/router.h"
#include "common/httpd/server.h"

namespace dirod::httpd {

// A connection taken over by a handler (ResponseWriter::Hijack). The socket is in blocking mode
// and nothing reads or writes it but its new owner, who closes it (or lets it go out of scope).
// `buffered` holds the bytes the server had read beyond the request header.
struct HijackedConn {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

namespace internal {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using boost::system::error_code;

// What every connection of one server shares. Constant after Listen but `stopping`.
struct ServerCore {
  Handler handler;
  ServerOptions opts;
  // Event fds that stay readable once signalled: `idleWake` when Shutdown begins (ends waits
  // for a next request), `forceWake` when the grace has passed (ends every wait).
  int idleWake = -1;
  int forceWake = -1;
  std::atomic<bool> stopping{false};
  // Ends when Shutdown begins; parent of the request contexts.
  common::Context ctx = common::Context::Background();

  void Log(const std::string& line) const;
};

// A blocking stream over a non-blocking socket: every read and write waits (poll) at most until
// the deadline, and gives up when the server's wake fds say so. Satisfies Asio's SyncReadStream
// and SyncWriteStream, so Beast's synchronous reads and asio::write run on it.
//
// Failures: error::timed_out when the deadline passed, error::operation_aborted when the server
// woke the wait, else the socket's own error.
class DeadlineStream {
 public:
  DeadlineStream(tcp::socket& socket, const ServerCore& core) : sock_(socket), core_(core) {}

  // A deadline `d` from now for the coming operations; zero: none.
  void SetTimeout(std::chrono::milliseconds d) {
    deadline_ = d.count() > 0 ? std::optional<Clock::time_point>(Clock::now() + d) : std::nullopt;
  }
  // Whether the start of Shutdown ends waits (only while waiting for a next request).
  void SetIdle(bool idle) { idle_ = idle; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, error_code& ec) {
    for (;;) {
      std::size_t n = sock_.read_some(b, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!wait(POLLIN, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, error_code& ec) {
    for (;;) {
      std::size_t n = sock_.write_some(b, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!wait(POLLOUT, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for `events` on the socket; false with `ec` set when the wait ended otherwise.
  bool wait(short events, error_code& ec);

  tcp::socket& sock_;
  const ServerCore& core_;
  std::optional<Clock::time_point> deadline_;
  bool idle_ = false;
};

// Serves one accepted connection on the calling thread until it closes or a handler takes it
// over. `remote` is the client's "host:port".
void ServeConnection(ServerCore& core, tcp::socket socket, std::string remote);

}  // namespace internal
}  // namespace dirod::httpd
