/*
 * Watches the kernel's IPv4 address and route changes over netlink and turns them into notices.
 * MonitorIPChange reads the messages, lets holdsChange pick out the relevant ones, reports those
 * to a BurstFolder and posts when the folder fires. ChangeNotice carries the result to another
 * thread as a single flag, so several posts before a take count as one.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/sync/sync.h"

namespace dirod::net {

using common::Error;

// Setting the flag under the lock keeps a waiter from missing it between its check and its sleep.
// Notifying after the release spares woken threads a wait for the lock.
void ChangeNotice::Post() {
  {
    common::MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

// True consumes the notice, so of several waiters one gets it; false leaves pending_ untouched.
bool ChangeNotice::Wait(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  if (!sync::Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool ChangeNotice::TryTake() {
  common::MutexLock lock(mu_);
  const bool was = pending_;
  pending_ = false;
  return was;
}

IPAddrListener::~IPAddrListener() { ::close(fd_); }

common::Result<std::unique_ptr<IPAddrListener>> NewIPAddrListener() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return common::Errorf("while creating socket: %s", common::ErrnoText(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Binding with these groups is what subscribes the socket.
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return common::Errorf("while creating socket: %s", common::ErrnoText(e));
  }
  return std::unique_ptr<IPAddrListener>(new IPAddrListener(fd));
}

namespace {

// True when the batch holds an address or route message; a batch that does not split into
// messages is an error.
common::Result<bool> holdsChange(const uint8_t* buf, size_t len) {
  bool change = false;
  size_t at = 0;
  while (at + sizeof(nlmsghdr) <= len) {
    nlmsghdr h{};
    std::memcpy(&h, buf + at, sizeof h);
    // A length below the header size could keep the walk from advancing, and one beyond the
    // remaining bytes would run past the batch.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - at) break;
    switch (h.nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        change = true;
        break;
      default:
        break;
    }
    // Messages start on 4-byte boundaries, so a length of 29 advances by 32. After an unpadded
    // last message this may step past len, which counts as a complete batch.
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  // Leftover bytes matter only when no change was found, since one change is all the caller needs.
  if (at < len && !change) return Error::New("while parsing packet: truncated message");
  return change;
}

}  // namespace

// Runs on the calling thread until ctx ends, which it notices within about 200 ms when idle.
void IPAddrListener::MonitorIPChange(const common::Context& ctx, ChangeNotice& out,
                                     std::chrono::steady_clock::duration delay) {
  using Clock = std::chrono::steady_clock;
  BurstFolder folder(delay);
  // Netlink messages may be larger than a page; one buffer for every read.
  alignas(nlmsghdr) std::array<uint8_t, 16384> buf{};
  while (!ctx.Done()) {
    // Wake for the burst's timer, and at least every 200 ms to see the end of ctx.
    auto wait = std::chrono::milliseconds(200);
    if (auto due = folder.Due()) {
      // A timer due in 350 ms waits 200, one due in 50 waits 50, and an overdue one waits 0; a
      // negative value would make poll block without limit.
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()),
                        std::chrono::milliseconds(0), wait);
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n > 0) {
      // Empties the queue before going on, so messages that arrived together are handled in one
      // pass.
      for (;;) {
        const ssize_t got = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          if (errno == ENOBUFS) {  // the kernel dropped messages: something changed
            folder.Change(Clock::now());
            continue;
          }
          logger::Std().Warnf("while reading message: %s",
                              "while reading packet: " + common::ErrnoText(errno));
          break;
        }
        auto change = holdsChange(buf.data(), static_cast<size_t>(got));
        if (!change) {
          logger::Std().Warnf("while reading message: %s", change.error().Text());
        } else if (*change) {
          folder.Change(Clock::now());
        }
      }
    }
    // Checked on every pass, even without traffic, because a burst ends by silence.
    if (folder.Fire(Clock::now())) out.Post();
  }
}

}  // namespace dirod::net
