// The listener side of the HTTP server: binding, the accept loop with its connection cap, the
// connection threads and Shutdown.
//
// States:  idle --Listen--> listening --Serve--> serving --Shutdown--> stopping --> closed
// Shutdown signals `idleWake` (idle connections and the accept loop end), waits for the open
// connections to finish, after the grace signals `forceWake` (every socket wait ends), joins
// every thread and waits for Serve to return.
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "common/httpd/internal.h"

namespace dirod::httpd {

const common::Error ErrServerClosed = common::Error::New("http: Server closed");

namespace {

using internal::error_code;
using internal::tcp;
namespace asio = boost::asio;

void signalFd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// "host:port" as Go writes a client address: IPv4-mapped IPv6 addresses as IPv4, IPv6 in
// brackets (with its zone).
std::string addrText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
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

}  // namespace

struct Server::Impl {
  // Constant after construction (core.ctx replaced once in Listen).
  internal::ServerCore core;
  common::CancelFunc cancelCtx;
  asio::io_context io;  // never run: it only owns the sockets

  // Touched by the thread that calls Listen and Serve only.
  std::optional<tcp::acceptor> acceptor;

  std::mutex mu;  // guards the members below; never held across socket I/O or a join
  std::condition_variable cv;
  struct ConnThread {
    std::thread thread;
    bool done = false;
  };
  std::list<ConnThread> threads;  // every connection thread not joined yet
  std::size_t open = 0;           // connections whose thread is still serving
  bool stopping = false;
  bool serving = false;
  std::uint16_t port = 0;

  // Joins the threads that have finished.
  void reap() {
    std::list<ConnThread> finished;
    {
      std::lock_guard lk(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), threads, it);
        it = next;
      }
    }
    for (auto& t : finished) t.thread.join();
  }

  // Shutdown but for waiting on Serve.
  common::Error stop(std::chrono::milliseconds grace) {
    common::Error result;
    {
      std::lock_guard lk(mu);
      if (!stopping) {
        stopping = true;
        core.stopping.store(true);
        signalFd(core.idleWake);
        cv.notify_all();
      }
    }
    cancelCtx();
    {
      std::unique_lock lk(mu);
      bool idle = cv.wait_for(lk, grace, [&] { return open == 0; });
      if (!idle) {
        signalFd(core.forceWake);
        result = common::ErrDeadlineExceeded;
      }
    }
    // Every connection thread ends now (their socket waits are woken): join them all.
    std::list<ConnThread> all;
    {
      std::lock_guard lk(mu);
      all.splice(all.end(), threads);
    }
    for (auto& t : all) t.thread.join();
    return result;
  }

  void startConnection(tcp::socket sock, std::string remote) {
    std::lock_guard lk(mu);
    if (stopping) return;  // `sock` closes here
    auto it = threads.emplace(threads.end());
    ++open;
    it->thread = std::thread([this, it, s = std::move(sock), r = std::move(remote)]() mutable {
      internal::ServeConnection(core, std::move(s), std::move(r));
      std::lock_guard lk2(mu);
      it->done = true;
      --open;
      cv.notify_all();
    });
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->core.handler = std::move(handler);
  impl_->core.opts = std::move(options);
  impl_->core.idleWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->core.forceWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto [ctx, cancel] = common::Context::WithCancel(impl_->core.opts.baseContext);
  impl_->core.ctx = ctx;
  impl_->cancelCtx = cancel;
}

Server::~Server() {
  (void)Shutdown(std::chrono::milliseconds(0));
  impl_->acceptor.reset();
  ::close(impl_->core.idleWake);
  ::close(impl_->core.forceWake);
}

common::Error Server::Listen() {
  Impl& s = *impl_;
  if (s.core.idleWake < 0 || s.core.forceWake < 0) {
    return common::Error::New("listen tcp: cannot create event fds");
  }
  const std::string& address = s.core.opts.address;
  std::string where = (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                      ":" + std::to_string(s.core.opts.port);
  auto fail = [&](const error_code& ec) {
    s.acceptor.reset();
    return common::Error::New("listen tcp " + where + ": " + ec.message());
  };
  error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (address.empty()) {
    ep = tcp::endpoint(tcp::v6(), s.core.opts.port);
    dualStack = true;
  } else {
    auto a = asio::ip::make_address(address, ec);
    if (ec) return fail(ec);
    ep = tcp::endpoint(a, s.core.opts.port);
  }
  s.acceptor.emplace(s.io);
  s.acceptor->open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), s.core.opts.port);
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
  s.acceptor->non_blocking(true, ec);
  if (ec) return fail(ec);
  std::lock_guard lk(s.mu);
  s.port = s.acceptor->local_endpoint().port();
  return {};
}

std::uint16_t Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

common::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return ErrServerClosed;
    if (!s.acceptor) return common::Error::New("http: Serve before Listen");
    s.serving = true;
  }
  common::Error result = ErrServerClosed;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    s.reap();
    // The cap: accept only while a slot is free.
    {
      std::unique_lock lk(s.mu);
      std::size_t cap = s.core.opts.maxConnections;
      s.cv.wait(lk, [&] { return s.stopping || cap == 0 || s.open < cap; });
      if (s.stopping) break;
    }
    std::array<pollfd, 2> fds{};
    fds[0] = {s.acceptor->native_handle(), POLLIN, 0};
    fds[1] = {s.core.idleWake, POLLIN, 0};
    int timeout = backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1;
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      result = common::Error::New(std::string("http: accept poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    error_code ec;
    tcp::socket sock(s.io);
    s.acceptor->accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
      continue;
    }
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        result = common::Error::New("accept tcp: " + ec.message());
        break;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      s.core.Log("http: Accept error: " + ec.message() + "; retrying in " +
                 std::to_string(backoff.count()) + "ms");
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    sock.non_blocking(true, ec);
    if (ec) continue;
    auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    s.startConnection(std::move(sock), addrText(remote));
  }
  s.acceptor->close();
  bool stopped;
  {
    std::lock_guard lk(s.mu);
    stopped = s.stopping;
  }
  if (!stopped) (void)s.stop(std::chrono::milliseconds(0));
  {
    std::lock_guard lk(s.mu);
    s.serving = false;
    s.cv.notify_all();
  }
  return result;
}

common::Error Server::ListenAndServe() {
  if (auto err = Listen()) return err;
  return Serve();
}

common::Error Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  common::Error result = s.stop(grace);
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.serving; });
  return result;
}

}  // namespace dirod::httpd
