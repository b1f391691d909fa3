// Inside the HTTP layer: the Asio and Beast side. Include only from common/httpd .cpp files.
//
// How a connection runs: the server's loop threads (an io_context each) accept, wait for a
// request's first byte, read its header and wait between websocket frames, all asynchronously,
// so waiting costs no thread. A request whose header is in is handed to the worker pool; its
// handler runs there and may block (body reads and reply writes are blocking, each with its
// deadline, on DeadlineStream). The worker side then serves the connection's next request
// when its whole header comes within a moment (KeptConns); otherwise the connection goes back
// to the loop.
#pragma once

#include <poll.h>

#include <array>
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

// Kept connections whose reply went out and whose next request has not come yet, waited for on
// the worker side: one epoll set that the waiting workers share, so a worker that finishes a
// request takes the next connection whose request is there without sleeping, and one wake
// serves whichever connection is ready (a worker per connection, each in its own poll, would
// sleep and wake once per request). A member that stays silent for its wait goes back to the
// loop (Expired); one whose socket turns readable is served by a waiting worker (Ready).
//
// Each member has a slot whose state (a generation and an "in the set" bit) is what an event
// and the expiry compete for: whoever flips it takes the member, so taking one needs no lock,
// and an event of an older generation finds nothing. Slots live as long as the set.
// While the set holds a member, at least one worker waits in it or is on its way (a worker
// that takes the last waiter's place starts another through the pool).
class KeptConns {
 public:
  // One connection as the set sees it. `fd` and `registered` belong to the set while the member
  // is in it, and to the connection's worker otherwise.
  class Member {
   public:
    virtual ~Member() = default;
    // Its socket turned readable (a request, the client's close or an error): serve it.
    virtual void Ready() = 0;
    // Nothing came within the wait, or the server forces every wait to end: back to the loop.
    virtual void Expired() = 0;
    int fd = -1;
    bool registered = false;    // fd is in the epoll set (disarmed once it fired)
    KeptConns* home = nullptr;  // the set it joins (none: it never does)
    // Ends the registration before the socket leaves the worker side.
    void Unregister();

   private:
    friend class KeptConns;
    std::uint32_t slot = UINT32_MAX;  // none yet
  };

  KeptConns() = default;
  KeptConns(const KeptConns&) = delete;
  KeptConns& operator=(const KeptConns&) = delete;
  ~KeptConns();

  // Before serving: the pool that runs the waiters and the fd that ends every wait once it is
  // readable. False when no epoll set can be made.
  bool Init(WorkerPool* pool, int forceWake, std::size_t maxWaiters);
  // Puts `m` in the set for at most `wait`; false (nothing done) when it cannot be watched. The
  // caller's worker should then call Wait.
  bool Add(std::shared_ptr<Member> m, std::chrono::microseconds wait) EXCLUDES(mu_);
  // Serves the set's members as they turn ready and expires the silent ones, for as long as it
  // has members and no more than enough other workers wait in it; returns at once otherwise.
  void Wait();
  // Frees the slot of a member that is going away (it is not in the set).
  void Forget(Member& m) EXCLUDES(mu_);

 private:
  struct Slot {
    std::atomic<std::uint64_t> state{0};  // generation * 2 + 1 while in the set
    std::shared_ptr<Member> member;       // the taker's once state has flipped
  };
  struct Deadline {
    std::uint32_t slot;
    std::uint64_t state;
    Clock::time_point until;
  };
  // Takes the member of `slot` in the set with `state`; none when another took it first.
  std::shared_ptr<Member> take(std::uint32_t slot, std::uint64_t state);
  Slot& slotAt(std::uint32_t i) {
    return chunks_[i / kChunk].load(std::memory_order_acquire)[i % kChunk];
  }
  bool enter();
  // Takes every member whose wait has passed (all with `all`) and sends it back to the loop.
  void expire(bool all) EXCLUDES(mu_);

  WorkerPool* pool_ = nullptr;
  int epoll_ = -1;
  std::size_t maxWaiters_ = 4;
  std::atomic<std::size_t> members_{0};  // in the set
  std::atomic<std::size_t> waiters_{0};
  // When the first deadline passes (nanoseconds of Clock); max: none.
  std::atomic<std::int64_t> nextDeadline_{INT64_MAX};
  static constexpr std::uint32_t kChunk = 256;
  static constexpr std::uint32_t kChunks = 4096;      // over a million connections
  std::array<std::atomic<Slot*>, kChunks> chunks_{};  // made as needed, freed with the set
  common::Mutex mu_;
  std::uint32_t slotCount_ GUARDED_BY(mu_) = 0;
  std::vector<std::uint32_t> freeSlots_ GUARDED_BY(mu_);
  std::deque<Deadline> deadlines_ GUARDED_BY(mu_);  // in the order of adding, soonest first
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
  // Before workers: the pool's threads are joined before the sets go. Several sets, each with
  // its own waiters, as one epoll instance shared by every worker is itself a point of
  // contention; a connection keeps the one it was given.
  std::vector<std::unique_ptr<KeptConns>> kept;
  std::atomic<std::size_t> nextKept{0};
  KeptConns* KeptFor() {
    return kept.empty() ? nullptr : kept[nextKept.fetch_add(1) % kept.size()].get();
  }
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
