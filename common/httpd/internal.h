// Inside the HTTP layer: the Asio and Beast side. Include only from common/httpd .cpp files.
//
// How a connection runs: the server's loop threads (an io_context each) accept, wait for a
// request's first byte, read its header and wait between websocket frames, all asynchronously,
// so waiting costs no thread. A request whose header is in is handed to the worker pool; its
// handler runs there and may block (body reads and reply writes are blocking, each with its
// deadline, on DeadlineStream). The worker then serves the connection's next request itself
// when its whole header comes within a moment; otherwise the connection goes back to the loop.
#pragma once

#include <poll.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/httpd/router.h"
#include "common/httpd/server.h"
#include "common/mutex.h"

namespace dirod::httpd {

namespace internal {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
using boost::system::error_code;

struct ServerCore;

// Threads for the requests being handled. A task goes to the idle worker that finished last
// (its caches are warm), woken on its own; a thread is started when no idle one is left. A
// thread idle for a while ends (a few stay), and is joined by the next start or by Stop.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { Stop(); }

  // Runs `task` on a worker thread; false (the task dropped) once Stop has begun.
  bool Run(std::function<void()> task);
  // Lets the tasks under way finish, ends every thread and joins them.
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    // The hand-over: Run (or Stop, with no task: end) sets `task` and `woken` under `m`.
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> task;
    bool woken = false;
    bool done = false;  // guarded by the pool's mu_
  };
  void loop(Worker* self) EXCLUDES(mu_);
  // Gives `task` to `w`, which waits for it.
  static void handOver(Worker* w, std::function<void()> task);

  common::Mutex mu_;  // never held while a task runs; also guards each Worker's done flag
  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // the last to finish at the back
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Something open that the server ends at shutdown: a connection in the loop or a websocket.
class Closer {
 public:
  enum class Why {
    kIdle,   // Shutdown began: waits for a request (or for a frame) end
    kForce,  // the grace has passed: every wait ends
    kEvict,  // the cap is near: an idle keep-alive connection ends
  };
  virtual ~Closer() = default;
  // Asks to end; runs in the object's own strand later, so it may be called from any thread.
  virtual void CloseFor(Why why) = 0;
};

// One open connection as the server counts it (against the cap and the per-address cap). It
// lives as long as the connection, whoever owns it by then: its release frees the place.
class ConnSlot {
 public:
  ConnSlot(std::shared_ptr<ServerCore> core, std::string ip)
      : core_(std::move(core)), ip_(std::move(ip)) {}
  ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  ServerCore& core() const { return *core_; }
  const std::shared_ptr<ServerCore>& corePtr() const { return core_; }

 private:
  std::shared_ptr<ServerCore> core_;
  std::string ip_;
};

// A keep-alive connection waiting for its next request. `listed` is the connection's own flag,
// guarded by ServerCore::mu: false once the entry has left the list.
struct IdleEntry {
  std::weak_ptr<Closer> who;
  bool* listed;
};

// What every connection of one server shares. `handler`, `opts`, `cap` and `forceWake` are
// constant once serving.
struct ServerCore {
  Handler handler;
  ServerOptions opts;
  std::size_t cap = 0;  // the connection cap in effect (0: none)
  // An event fd that stays readable once the grace has passed: it ends every blocking wait of
  // the handler side.
  int forceWake = -1;
  std::atomic<bool> stopping{false};
  // Ends when Shutdown begins; parent of the connections' contexts.
  common::Context ctx = common::Context::Background();
  boost::asio::io_context* io = nullptr;
  WorkerPool workers;

  common::Mutex mu;
  std::condition_variable_any cv;
  std::size_t open GUARDED_BY(mu) = 0;  // connections counted (ConnSlot alive)
  std::unordered_map<std::string, std::size_t> perAddress GUARDED_BY(mu);
  // Everything that Shutdown must end, in the order it began.
  std::list<std::weak_ptr<Closer>> closers GUARDED_BY(mu);
  // Keep-alive connections waiting for their next request, the longest waiting first.
  std::list<IdleEntry> idle GUARDED_BY(mu);
  // Called (without `mu`) when a place became free while the accept loop waits for one.
  std::function<void()> placeFreed;
  bool acceptWaits GUARDED_BY(mu) = false;
  // Set for HTTPS: starts an admitted connection in place of StartConnection.
  std::function<void(std::shared_ptr<ConnSlot>, tcp::socket, std::string)> startTLS;
  common::Error tlsError;  // why the TLS settings cannot be used (Listen reports it)

  // Whether more than half of the cap is in use (header deadlines are then short).
  bool UnderPressure() {
    common::MutexLock lk(mu);
    return cap != 0 && open * 2 > cap;
  }
  // Adds `c` to `closers`; the returned position is for Forget.
  std::list<std::weak_ptr<Closer>>::iterator Track(std::weak_ptr<Closer> c);
  void Forget(std::list<std::weak_ptr<Closer>>::iterator it);
  // Asks every tracked object to end.
  void CloseAll(Closer::Why why);
  void Log(const std::string& line) const;
};

// A blocking stream over a non-blocking socket: every read and write waits (poll) at most until
// the deadline, and gives up when the server's force fd says so. Satisfies Asio's
// SyncReadStream and SyncWriteStream, so Beast's synchronous reads and asio::write run on it.
// Used on worker threads only, while the loop does nothing with the socket.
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
};

// Starts serving one accepted connection in the loop. `socket` runs on a strand of the server's
// io_context; `slot` counts it; `remote` is the client's "host:port".
void StartConnection(std::shared_ptr<ConnSlot> slot, tcp::socket socket, std::string remote);

// Sets core.startTLS (or core.tlsError) from `opts` (tls.cpp).
void SetUpTLS(ServerCore& core, const TLSOptions& opts);

}  // namespace internal

// A connection taken over by a handler (ResponseWriter::Hijack). The socket is in blocking mode
// and nothing reads or writes it but its new owner, who closes it (or lets it go out of scope).
// `buffered` holds the bytes the server had read beyond the request header. The connection
// counts against the server's caps, and Shutdown waits for it, until this object is gone.
struct HijackedConn {
  HijackedConn(std::shared_ptr<internal::ConnSlot> s, internal::tcp::socket sock, std::string b)
      : slot(std::move(s)), socket(std::move(sock)), buffered(std::move(b)) {}
  std::shared_ptr<internal::ConnSlot> slot;  // released after the socket has closed
  internal::tcp::socket socket;
  std::string buffered;
};

}  // namespace dirod::httpd
