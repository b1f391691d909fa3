// The listener side of the HTTP server: binding, the accept loop with its caps, the loop and
// worker threads, and Shutdown.
//
// States:  idle --Listen--> listening --Serve--> serving --Shutdown--> stopping --> closed
// Shutdown stops accepting, asks every connection waiting for a request (and every websocket)
// to end, waits for the open connections to finish, after the grace signals `forceWake` (every
// blocking socket wait of a handler ends) and ends every connection still reading a header,
// then, once no connection is left, joins the workers and the loop threads.
//
// The accept loop admits a connection while fewer than `cap` are open and fewer than
// `maxConnectionsPerAddress` come from its address (one over that is closed at once). Once
// the cap is near, each new connection ends the keep-alive connection that has waited longest
// for its next request. At the cap the loop holds the one connection it accepted last and waits
// for a place; further clients wait in the kernel's queue.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <future>
#include <vector>

#include "common/httpd/internal.h"

namespace dirod::httpd {

const common::Error ErrServerClosed = common::Error::New("http: Server closed");

namespace internal {

// ---- WorkerPool ----

namespace {
// Idle workers beyond this many end after kWorkerIdle without a task.
constexpr std::size_t kSpareWorkers = 8;
constexpr std::chrono::seconds kWorkerIdle{30};
}  // namespace

bool WorkerPool::Run(std::function<void()> task) {
  std::vector<std::thread> finished;
  Worker* w = nullptr;
  {
    common::MutexLock lk(mu_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else {
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done) {
          finished.push_back(std::move(it->thread));
          workers_.erase(it);
        }
        it = next;
      }
      Worker& fresh = workers_.emplace_back();
      fresh.task = std::move(task);
      fresh.thread = std::thread([this, self = &fresh] { loop(self); });
    }
  }
  if (w != nullptr) handOver(w, std::move(task));
  for (auto& t : finished) t.join();
  return true;
}

void WorkerPool::handOver(Worker* w, std::function<void()> task) {
  {
    std::lock_guard lk(w->m);
    w->task = std::move(task);
    w->woken = true;
  }
  w->cv.notify_one();  // after the unlock: the worker does not wake into a held lock
}

void WorkerPool::loop(Worker* self) {
  std::function<void()> task;
  {
    std::lock_guard lk(self->m);
    task = std::move(self->task);  // the first task, set before the thread started
  }
  while (task) {
    task();
    task = nullptr;  // whatever the task holds goes before the next wait
    {
      common::MutexLock lk(mu_);
      if (stopping_) break;
      idle_.push_back(self);
    }
    std::unique_lock lk(self->m);
    while (!self->cv.wait_for(lk, kWorkerIdle, [self] { return self->woken; })) {
      // Idle for long: end while enough others stay, unless a task is already on its way.
      lk.unlock();
      bool leave = false;
      {
        common::MutexLock plk(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end() && idle_.size() > kSpareWorkers) {
          idle_.erase(it);
          self->done = true;  // the last touch: Run may join and free it from here on
          leave = true;
        }
      }
      if (leave) return;
      lk.lock();
    }
    self->woken = false;
    task = std::move(self->task);  // none: Stop ends the thread
  }
  common::MutexLock lk(mu_);
  self->done = true;
}

void WorkerPool::Stop() {
  std::vector<Worker*> waiting;
  {
    common::MutexLock lk(mu_);
    stopping_ = true;
    waiting.swap(idle_);
  }
  for (Worker* w : waiting) handOver(w, nullptr);
  // Busy workers end after their task; a task may still start workers (none once stopping).
  std::list<Worker> all;
  for (;;) {
    {
      common::MutexLock lk(mu_);
      all.splice(all.end(), workers_);
    }
    if (all.empty()) return;
    for (auto& w : all) w.thread.join();
    all.clear();
  }
}

// ---- KeptConns ----

namespace {
constexpr std::uint64_t kForceEvent = ~std::uint64_t{0};
std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

KeptConns::~KeptConns() {
  if (epoll_ >= 0) ::close(epoll_);
  for (auto& c : chunks_) delete[] c.load();
}

bool KeptConns::Init(WorkerPool* pool, int forceWake, std::size_t maxWaiters) {
  pool_ = pool;
  maxWaiters_ = maxWaiters;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: once signalled, every waiter sees it
  ev.data.u64 = kForceEvent;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, forceWake, &ev) == 0;
}

void KeptConns::Member::Unregister() {
  if (!registered) return;
  ::epoll_ctl(home->epoll_, EPOLL_CTL_DEL, fd, nullptr);
  registered = false;
}

void KeptConns::Forget(Member& m) {
  if (m.slot == UINT32_MAX) return;
  common::MutexLock lk(mu_);
  freeSlots_.push_back(m.slot);
  m.slot = UINT32_MAX;
}

bool KeptConns::Add(std::shared_ptr<Member> m, std::chrono::microseconds wait) {
  if (epoll_ < 0) return false;
  const auto until = Clock::now() + wait;
  Member& member = *m;
  {
    common::MutexLock lk(mu_);
    if (member.slot == UINT32_MAX) {
      if (!freeSlots_.empty()) {
        member.slot = freeSlots_.back();
        freeSlots_.pop_back();
      } else {
        if (slotCount_ == kChunk * kChunks) return false;
        if (slotCount_ % kChunk == 0) {
          chunks_[slotCount_ / kChunk].store(new Slot[kChunk], std::memory_order_release);
        }
        member.slot = slotCount_++;
      }
    }
  }
  // From here the member may be taken, served and even gone as soon as its fd is watched:
  // only these copies are used after the epoll_ctl.
  const std::uint32_t index = member.slot;
  const int fd = member.fd;
  const int op = member.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  member.registered = true;
  Slot& slot = slotAt(index);
  // Not in the set (even): the next generation, odd while in it. Only this worker writes the
  // slot until its state is stored.
  const std::uint64_t state = slot.state.load() + 1;
  slot.member = std::move(m);
  slot.state.store(state);
  members_.fetch_add(1);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = (std::uint64_t{index} << 32) | (state & 0xffffffffU);
  if (::epoll_ctl(epoll_, op, fd, &ev) != 0) {
    // Not watched, so nothing else can have taken it: back to the caller.
    take(index, state);
    member.registered = op == EPOLL_CTL_MOD;
    return false;
  }
  {
    common::MutexLock lk(mu_);
    if (deadlines_.empty()) nextDeadline_.store(ticks(until));
    deadlines_.push_back(Deadline{index, state, until});
  }
  return true;
}

std::shared_ptr<KeptConns::Member> KeptConns::take(std::uint32_t i, std::uint64_t state) {
  Slot& slot = slotAt(i);
  std::uint64_t expected = state;
  if (!slot.state.compare_exchange_strong(expected, state + 1)) return nullptr;
  members_.fetch_sub(1);
  return std::move(slot.member);
}

bool KeptConns::enter() {
  for (;;) {
    if (members_.load() == 0) return false;
    std::size_t w = waiters_.load();
    if (w >= maxWaiters_) return false;
    if (waiters_.compare_exchange_weak(w, w + 1)) return true;
  }
}

void KeptConns::expire(bool all) {
  std::vector<std::shared_ptr<Member>> expired;
  {
    common::MutexLock lk(mu_);
    const auto now = Clock::now();
    while (!deadlines_.empty() && (all || deadlines_.front().until <= now)) {
      const Deadline d = deadlines_.front();
      deadlines_.pop_front();
      if (auto m = take(d.slot, d.state)) expired.push_back(std::move(m));
    }
    nextDeadline_.store(deadlines_.empty() ? INT64_MAX : ticks(deadlines_.front().until));
  }
  for (auto& m : expired) {
    m->Unregister();
    m->Expired();
  }
}

void KeptConns::Wait() {
  if (!enter()) return;
  for (;;) {
    const std::int64_t next = nextDeadline_.load();
    const std::int64_t now = ticks(Clock::now());
    int timeout = 0;
    if (next == INT64_MAX) {
      timeout = 1;  // a member being added: its deadline comes in a moment
    } else if (next > now) {
      timeout =
          static_cast<int>(std::min<std::int64_t>((next - now + 999'999) / 1'000'000, INT32_MAX));
    }
    epoll_event ev{};
    const int n = timeout == 0 && next <= now ? 0 : ::epoll_wait(epoll_, &ev, 1, timeout);
    std::shared_ptr<Member> ready;
    if (n == 1 && ev.data.u64 == kForceEvent) {
      expire(true);
    } else if (n == 1) {
      const auto i = static_cast<std::uint32_t>(ev.data.u64 >> 32);
      Slot& slot = slotAt(i);
      // The full generation: the event holds its low half.
      const std::uint64_t state = slot.state.load();
      if ((state & 1) != 0 && (state & 0xffffffffU) == (ev.data.u64 & 0xffffffffU)) {
        ready = take(i, state);
      }
    }
    if (nextDeadline_.load() <= ticks(Clock::now())) expire(false);
    if (!ready) {
      if (members_.load() > 0) continue;
      waiters_.fetch_sub(1);
      // A member added meanwhile by a worker that saw this one still waiting.
      if (members_.load() == 0 || !enter()) return;
      continue;
    }
    // This worker leaves to serve; the rest of the set must not go unwatched. The pool
    // refuses only once Stop has begun, when no connection is left.
    if (waiters_.fetch_sub(1) == 1 && members_.load() > 0) pool_->Run([this] { Wait(); });
    ready->Ready();
    ready.reset();
    if (!enter()) return;
  }
}

// ---- ConnSlot and ServerCore ----

ConnSlot::~ConnSlot() {
  std::function<void()> wake;
  {
    common::MutexLock lk(core_->mu);
    --core_->open;
    auto it = core_->perAddress.find(ip_);
    if (it != core_->perAddress.end() && --it->second == 0) core_->perAddress.erase(it);
    if (core_->acceptWaits) wake = core_->placeFreed;
    core_->cv.notify_all();
  }
  if (wake) wake();
}

std::list<std::weak_ptr<Closer>>::iterator ServerCore::Track(std::weak_ptr<Closer> c) {
  common::MutexLock lk(mu);
  return closers.insert(closers.end(), std::move(c));
}

void ServerCore::Forget(std::list<std::weak_ptr<Closer>>::iterator it) {
  common::MutexLock lk(mu);
  closers.erase(it);
}

void ServerCore::CloseAll(Closer::Why why) {
  std::vector<std::shared_ptr<Closer>> all;
  {
    common::MutexLock lk(mu);
    all.reserve(closers.size());
    for (auto& w : closers) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) c->CloseFor(why);
}

void ServerCore::Log(const std::string& line) const {
  if (opts.errorLog) {
    opts.errorLog(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

bool DeadlineStream::wait(short events, error_code& ec) {
  for (;;) {
    std::array<pollfd, 2> fds{};
    fds[0] = {sock_.native_handle(), events, 0};
    fds[1] = {core_.forceWake, POLLIN, 0};
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    if (r == 0) continue;  // the deadline check above ends it
    if (fds[1].revents != 0) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace internal

namespace {

using internal::error_code;
using internal::tcp;
namespace asio = boost::asio;

// Threads of the asynchronous loop, each running an io_context of its own (the connections
// are dealt out in turn): waiting costs them nothing, so a few serve every connection.
constexpr unsigned kLoopThreads = 4;
// Files the daemon keeps open besides its connections (database, logs, uploads, previews):
// the connection cap stays this far below the open-file limit.
constexpr std::size_t kReservedFiles = 128;

void signalFd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

asio::ip::address plainAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// "host:port" as Go writes a client address: IPv4-mapped IPv6 addresses as IPv4, IPv6 in
// brackets (with its zone).
std::string addrText(const tcp::endpoint& ep) {
  asio::ip::address a = plainAddress(ep);
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// The cap in effect: the configured one, kept below the open-file limit (a cap the process
// cannot reach would never count as near).
std::size_t effectiveCap(std::size_t configured) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return configured;
  auto files = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t bound = files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
  if (bound == 0) bound = 1;
  return configured == 0 ? bound : std::min(configured, bound);
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<internal::ServerCore> core = std::make_shared<internal::ServerCore>();
  common::CancelFunc cancelCtx;
  // One per loop thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> ios = [] {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < kLoopThreads; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }();
  asio::io_context& io = *ios[0];

  // Run on `strand` once serving (before: on the thread that calls Listen).
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoffTimer;
  std::chrono::milliseconds backoff{0};
  struct Pending {
    tcp::socket socket;
    std::string remote;
    std::string ip;
  };
  std::optional<Pending> pending;  // accepted, waiting for a place under the cap
  std::size_t nextLoop = 0;        // the io_context of the next connection

  common::Mutex stopMu ACQUIRED_BEFORE(mu);  // one stop at a time
  common::Mutex mu;                          // never held across a wait for connections
  std::condition_variable_any cv;
  std::vector<std::thread> loopThreads GUARDED_BY(mu);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;  // the whole stop has run
  bool serving GUARDED_BY(mu) = false;
  common::Error fatal GUARDED_BY(mu);  // an accept failure that ends serving
  std::uint16_t port GUARDED_BY(mu) = 0;

  void doAccept() {
    asio::io_context& loop = *ios[nextLoop];
    nextLoop = (nextLoop + 1) % ios.size();
    acceptor->async_accept(asio::make_strand(loop), [this](error_code ec, tcp::socket sock) {
      onAccept(ec, std::move(sock));
    });
  }

  void onAccept(const error_code& ec, tcp::socket sock) {
    if (core->stopping.load() || !acceptor->is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!temporaryAcceptError(ec)) {
        common::MutexLock lk(mu);
        fatal = common::Error::New("accept tcp: " + ec.message());
        cv.notify_all();
        return;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      core->Log("http: Accept error: " + ec.message() + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
      backoffTimer->expires_after(backoff);
      backoffTimer->async_wait([this](error_code tec) {
        if (!tec && !core->stopping.load()) doAccept();
      });
      return;
    }
    backoff = std::chrono::milliseconds(0);
    error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    sock.non_blocking(true, oec);
    auto ep = sock.remote_endpoint(oec);
    if (oec) return doAccept();  // already gone
    Pending p{std::move(sock), addrText(ep), plainAddress(ep).to_string()};
    if (admit(std::move(p))) doAccept();
  }

  // Starts `p` when the caps allow; false when it waits for a place (accepting pauses).
  bool admit(Pending p) {
    std::shared_ptr<internal::Closer> victim;
    internal::ServerCore& c = *core;
    {
      common::MutexLock lk(c.mu);
      c.acceptWaits = false;
      std::size_t perCap = c.opts.maxConnectionsPerAddress;
      if (perCap != 0) {
        auto it = c.perAddress.find(p.ip);
        if (it != c.perAddress.end() && it->second >= perCap) return true;  // closed here
      }
      if (c.cap != 0 && c.open >= c.cap - c.cap / 16) {
        while (!c.idle.empty() && !victim) {
          internal::IdleEntry e = c.idle.front();
          c.idle.pop_front();
          *e.listed = false;
          victim = e.who.lock();
        }
      }
      if (c.cap != 0 && c.open >= c.cap) {
        pending.emplace(std::move(p));
        c.acceptWaits = true;
      } else {
        ++c.open;
        ++c.perAddress[p.ip];
      }
    }
    if (victim) victim->CloseFor(internal::Closer::Why::kEvict);
    if (pending) return false;
    auto slot = std::make_shared<internal::ConnSlot>(core, p.ip);
    if (c.startTLS) {
      c.startTLS(std::move(slot), std::move(p.socket), std::move(p.remote));
    } else {
      internal::StartConnection(std::move(slot), std::move(p.socket), std::move(p.remote));
    }
    return true;
  }

  // A place became free: the held connection goes first, then accepting again.
  void retryPending() {
    if (!pending || core->stopping.load()) return;
    Pending p = std::move(*pending);
    pending.reset();
    if (admit(std::move(p))) doAccept();
  }

  // Shutdown but for waiting on Serve.
  common::Error stop(std::chrono::milliseconds grace) {
    common::MutexLock stopLk(stopMu);
    bool running;
    {
      common::MutexLock lk(mu);
      if (stopped) return {};
      stopping = true;
      running = !loopThreads.empty();
      cv.notify_all();
    }
    {
      common::MutexLock lk(core->mu);
      core->stopping.store(true);
    }
    // The acceptor belongs to the loop once it runs.
    auto closeAcceptor = [this] {
      error_code ec;
      if (acceptor) acceptor->close(ec);
      if (backoffTimer) backoffTimer->cancel();
      pending.reset();
    };
    if (running) {
      std::promise<void> closed;
      asio::post(strand, [&] {
        closeAcceptor();
        closed.set_value();
      });
      closed.get_future().wait();
    } else {
      closeAcceptor();
    }
    core->CloseAll(internal::Closer::Why::kIdle);
    cancelCtx();

    common::Error result;
    {
      common::MutexLock lk(core->mu);
      if (!core->cv.wait_for(lk, grace, [&]() REQUIRES(core->mu) { return core->open == 0; })) {
        result = common::ErrDeadlineExceeded;
      }
    }
    if (result.Failed()) {
      signalFd(core->forceWake);
      core->CloseAll(internal::Closer::Why::kForce);
      common::MutexLock lk(core->mu);
      core->cv.wait(lk, [&]() REQUIRES(core->mu) { return core->open == 0; });
    }
    // No connection is left: the workers and the loop have nothing more to do.
    core->workers.Stop();
    std::vector<std::thread> threads;
    {
      common::MutexLock lk(mu);
      work.clear();
      threads.swap(loopThreads);
    }
    for (auto& loop : ios) loop->stop();
    for (auto& t : threads) t.join();
    common::MutexLock lk(mu);
    stopped = true;
    cv.notify_all();
    return result;
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  internal::ServerCore& core = *impl_->core;
  core.handler = std::move(handler);
  core.opts = std::move(options);
  core.cap = effectiveCap(core.opts.maxConnections);
  core.forceWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core.forceWake >= 0) {
    // About four waiting workers per set.
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t sets = (cores + 3) / 4;
    for (std::size_t i = 0; i < sets; ++i) {
      auto set = std::make_unique<internal::KeptConns>();
      if (!set->Init(&core.workers, core.forceWake, std::max<std::size_t>(2, cores / sets))) break;
      core.kept.push_back(std::move(set));
    }
  }
  core.io = &impl_->io;
  auto [ctx, cancel] = common::Context::WithCancel(core.opts.baseContext);
  core.ctx = ctx;
  impl_->cancelCtx = cancel;
  Impl* s = impl_.get();
  core.placeFreed = [s] { asio::post(s->strand, [s] { s->retryPending(); }); };
  if (core.opts.tls) internal::SetUpTLS(core, *core.opts.tls);
}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  impl_->acceptor.reset();
  impl_->backoffTimer.reset();
  {
    common::MutexLock lk(impl_->core->mu);
    impl_->core->placeFreed = nullptr;
  }
  ::close(impl_->core->forceWake);
}

common::Error Server::Listen() {
  Impl& s = *impl_;
  if (s.core->forceWake < 0) return common::Error::New("listen tcp: cannot create event fds");
  if (s.core->tlsError.Failed()) return s.core->tlsError;
  const std::string& address = s.core->opts.address;
  std::string where = (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                      ":" + std::to_string(s.core->opts.port);
  auto fail = [&](const error_code& ec) {
    s.acceptor.reset();
    return common::Error::New("listen tcp " + where + ": " + ec.message());
  };
  error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (address.empty()) {
    ep = tcp::endpoint(tcp::v6(), s.core->opts.port);
    dualStack = true;
  } else {
    auto a = asio::ip::make_address(address, ec);
    if (ec) return fail(ec);
    ep = tcp::endpoint(a, s.core->opts.port);
  }
  s.acceptor.emplace(s.strand);
  s.acceptor->open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), s.core->opts.port);
    dualStack = false;
    s.acceptor->open(ep.protocol(), ec);
  }
  if (ec) return fail(ec);
  s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) s.acceptor->set_option(asio::ip::v6_only(false), ec);
  s.acceptor->bind(ep, ec);
  if (ec) return fail(ec);
  s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  s.backoffTimer.emplace(s.strand);
  common::MutexLock lk(s.mu);
  s.port = s.acceptor->local_endpoint().port();
  return {};
}

std::uint16_t Server::Port() const {
  common::MutexLock lk(impl_->mu);
  return impl_->port;
}

common::Error Server::Serve() {
  Impl& s = *impl_;
  {
    common::MutexLock lk(s.mu);
    if (s.stopping) return ErrServerClosed;
    if (!s.acceptor) return common::Error::New("http: Serve before Listen");
    s.serving = true;
    for (auto& loop : s.ios) {
      s.work.push_back(asio::make_work_guard(*loop));
      s.loopThreads.emplace_back([l = loop.get()] { l->run(); });
    }
    asio::post(s.strand, [&s] { s.doAccept(); });
  }
  common::Error result = ErrServerClosed;
  bool failed = false;
  {
    common::MutexLock lk(s.mu);
    s.cv.wait(lk, [&]() REQUIRES(s.mu) { return s.stopping || s.fatal.Failed(); });
    if (!s.stopping) {
      result = s.fatal;
      failed = true;
    }
  }
  // After a failure the server shuts down as by Shutdown(0).
  if (failed) (void)s.stop(std::chrono::milliseconds(0));
  common::MutexLock lk(s.mu);
  s.serving = false;
  s.cv.notify_all();
  return result;
}

common::Error Server::ListenAndServe() {
  if (auto err = Listen(); err.Failed()) return err;
  return Serve();
}

common::Error Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  common::Error result = s.stop(grace);
  common::MutexLock lk(s.mu);
  s.cv.wait(lk, [&]() REQUIRES(s.mu) { return !s.serving; });
  return result;
}

}  // namespace dirod::httpd
