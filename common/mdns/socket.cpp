/*
 * Opens the IPv4 UDP socket for multicast DNS and moves single datagrams through it. OpenSocket
 * binds port 5353 and joins the group on each usable interface; the caller then owns the
 * descriptor. RecvFrom reports the interface a datagram arrived on, and that index can be given to
 * SendTo so a multicast reply leaves the same way.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/mdns/io.h"
#include "common/mdns/mdns.h"
#include "common/strings.h"

namespace dirod::mdns {

common::Result<Socket> OpenSocket() {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return common::Errorf("socket: %s", common::ErrnoText(errno));
  // Keeps errno before close, which may overwrite it.
  auto fail = [&](const char* what) -> common::Error {
    const int e = errno;
    ::close(s.fd);
    return common::Errorf("%s: %s", what, common::ErrnoText(e));
  };
  const int one = 1;
  const unsigned char ttl = 255;
  // The reuse options must be set before bind; they let several responders on one machine share
  // the port. IP_PKTINFO makes the kernel attach the arrival interface that RecvFrom looks for.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::setsockopt(s.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return fail("setsockopt");
  }
  const int uttl = 255;
  (void)::setsockopt(s.fd, IPPROTO_IP, IP_TTL, &uttl, sizeof uttl);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5353);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail("getifaddrs");
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    const int idx = static_cast<int>(::if_nametoindex(a->ifa_name));
    // An interface with several addresses is listed once for each; it is joined once and only its
    // first address is kept. Index 0 means the name no longer resolves.
    if (idx == 0 || std::find(s.ifaces.begin(), s.ifaces.end(), idx) != s.ifaces.end()) continue;
    ip_mreqn m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = idx;
    // An interface that cannot be joined is passed over. Both lists grow together below, so equal
    // positions describe the same interface; both may end up empty without an error.
    if (::setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) continue;
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    s.ifaces.push_back(idx);
    s.ifaceAddrs.push_back(b);
  }
  ::freeifaddrs(list);
  return s;
}

// The chosen multicast interface stays set on the socket after the call, so sends on one
// descriptor must not overlap. An ifIndex of 0 leaves that setting alone.
common::Error SendTo(int fd, const std::string& bytes, const std::string& ip, int port,
                     int ifIndex) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
    return common::Errorf("bad address %s", ip);
  if (ifIndex != 0) {
    ip_mreqn m{};
    m.imr_ifindex = ifIndex;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
      return common::Errorf("set multicast interface: %s", common::ErrnoText(errno));
    }
  }
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    return common::Errorf("write udp %s:%d: %s", ip, port, common::ErrnoText(errno));
  }
  return {};
}

// Returns true with a datagram in `out`, or false when there is nothing to read; a failed poll
// also counts as nothing.
common::Result<bool> RecvFrom(int fd, int waitMs, Datagram& out) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, waitMs);
  if (n <= 0) return false;
  sockaddr_in from{};
  iovec iov{out.buf.data(), out.buf.size()};
  // Aligned because the CMSG macros read headers in place.
  alignas(cmsghdr) char control[128];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (got < 0) {
    // Poll may report data that is gone by the time of the read, for instance a datagram dropped
    // for a bad checksum.
    if (errno == EAGAIN || errno == EINTR) return false;
    return common::Errorf("read udp: %s", common::ErrnoText(errno));
  }
  out.size = static_cast<size_t>(got);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf);
  out.peerIP = buf;
  out.peerPort = ntohs(from.sin_port);
  // Callers reuse one Datagram, so an index from an earlier packet must not linger.
  out.ifIndex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.ifIndex = info.ipi_ifindex;
    }
  }
  return true;
}

}  // namespace dirod::mdns
