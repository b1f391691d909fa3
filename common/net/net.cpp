/*
 * Reads the host's addresses from the system, puts them in order of nearness to the default route,
 * and compares peers' addresses with them. SystemSource supplies the raw texts, and ListIPs
 * parses, filters and groups them. The comparisons work on four-byte values from parseV4, so a
 * text that is no IPv4 address drops out at that step. DialTCP stands apart: it makes a
 * non-blocking connect and polls until the peer answers, the time runs out or the context ends.
 */
#include "common/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "common/logger/logger.h"
#include "common/scope.h"
#include "common/strings.h"

namespace dirod::net {

using common::Error;
using common::Result;

namespace {

using V4 = std::array<uint8_t, 4>;

// Copies the view first because inet_pton needs a terminated string. An empty text, a host name or
// an IPv6 address gives no value, and the callers use that as their filter.
std::optional<V4> parseV4(std::string_view text) {
  std::string s(text);
  V4 b{};
  if (::inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

// Go's IP.IsGlobalUnicast for IPv4.
bool isGlobalUnicast(const V4& b) {
  if (b == V4{0, 0, 0, 0} || b == V4{255, 255, 255, 255}) return false;
  if (b[0] == 127) return false;                 // loopback
  // The mask keeps the upper four bits: 239 & 0xf0 is 224, so 224 to 239 are refused, while 240 &
  // 0xf0 is 240 and passes.
  if ((b[0] & 0xf0) == 0xe0) return false;       // multicast 224/4
  if (b[0] == 169 && b[1] == 254) return false;  // link-local
  return true;
}

std::string v4Text(const V4& b) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

class SystemSource final : public AddressSource {
 public:
  Result<std::vector<std::string>> InterfaceAddrs() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return common::Errorf("route ip+net: %s", common::ErrnoText(errno));
    }
    std::vector<std::string> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface can be listed without an address, and reading sa_family through the null
      // pointer would crash.
      if (a->ifa_addr == nullptr) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      out.emplace_back(buf);
    }
    ::freeifaddrs(list);
    return out;
  }

  // The interface of the default route with the lowest metric (from /proc/net/route), then
  // that interface's first IPv4 address.
  std::string DefaultRouteAddr() override {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    std::string iface;
    long bestMetric = std::numeric_limits<long>::max();
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string name, dest, gw, flags, refcnt, use;
      long metric = 0;
      std::string mask;
      // The mask is the eighth column, so the columns before it must be read in order even though
      // most go unused. A row that is too short is skipped.
      if (!(f >> name >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      if (dest != "00000000" || mask != "00000000") continue;
      // The strict comparison keeps the earlier row when two default routes have the same metric.
      if (metric < bestMetric) {
        bestMetric = metric;
        iface = name;
      }
    }
    // A route table that could not be opened ends here too, as no row was read.
    if (iface.empty()) return {};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string addr;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      if (iface != a->ifa_name) continue;
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      addr = buf;
      break;
    }
    ::freeifaddrs(list);
    return addr;
  }
};

bool inSlash16(const V4& net, const V4& ip) { return net[0] == ip[0] && net[1] == ip[1]; }
bool inSlash24(const V4& net, const V4& ip) { return inSlash16(net, ip) && net[2] == ip[2]; }

}  // namespace

AddressSource& SystemAddresses() {
  static SystemSource source;
  return source;
}

Result<std::vector<std::string>> ListIPs(AddressSource& src) {
  auto addrs = src.InterfaceAddrs();
  if (!addrs) return addrs.error();
  std::vector<std::string> out;
  // A source without a default route gives "", which does not parse, so `def` stays empty and the
  // grouping below puts everything in `others`.
  const auto def = parseV4(src.DefaultRouteAddr());
  // The default-route address goes in first without passing the filter below, which applies to the
  // interface list only.
  if (def) out.push_back(v4Text(*def));
  // Three groups by nearness to the default-route address (without one, all are "others");
  // within a group an address met later stands first.
  std::vector<V4> slash24, slash16, others;
  auto seen = [&](const V4& b) {
    for (const auto* g : {&slash24, &slash16, &others}) {
      if (std::find(g->begin(), g->end(), b) != g->end()) return true;
    }
    return false;
  };
  for (const std::string& a : *addrs) {
    auto b = parseV4(a);
    if (!b || !isGlobalUnicast(*b) || *b == V4{172, 17, 0, 1}) continue;
    // The default-route address is normally in the interface list as well, and is already in
    // `out`.
    if ((def && *b == *def) || seen(*b)) continue;
    auto& group = !def                  ? others
                  : inSlash24(*def, *b) ? slash24
                  : inSlash16(*def, *b) ? slash16
                                        : others;
    group.insert(group.begin(), *b);
  }
  for (const auto* g : {&slash24, &slash16, &others}) {
    for (const V4& b : *g) out.push_back(v4Text(b));
  }
  return out;
}

Result<std::vector<std::string>> ListIPs() { return ListIPs(SystemAddresses()); }

bool IsSameSubnet(std::string_view target, const std::vector<std::string>& ips) {
  auto t = parseV4(target);
  if (!t) {
    const std::string text(target);
    in6_addr v6{};
    // A valid IPv6 target gives false without a warning; only a text that is no address at all is
    // logged.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
      logger::Std().Warnf("during check same subnet, got invalid IP %s:%s", text,
                          "invalid CIDR address: " + text + "/16");
    }
    return false;
  }
  for (const std::string& s : ips) {
    auto b = parseV4(s);
    if (b && inSlash16(*t, *b)) return true;
  }
  return false;
}

bool IsLoopback(std::string_view ip) {
  if (auto b = parseV4(ip)) return (*b)[0] == 127;
  std::string s(ip);
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // A mapped address holds its IPv4 part in the last four bytes, so byte 12 is the first number of
  // the quad.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool IsLANAddress(std::string_view ip, const std::vector<std::string>& ips) {
  if (IsLoopback(ip)) return true;
  auto t = parseV4(ip);
  // A target in link-local or multicast space is refused even when one of `ips` shares its first
  // two bytes.
  if (!t || !isGlobalUnicast(*t)) return false;
  for (const std::string& s : ips) {
    auto b = parseV4(s);
    if (b && inSlash16(*t, *b)) return true;
  }
  return false;
}

Error DialTCP(const common::Context& ctx, const std::string& ip, int port,
              std::chrono::milliseconds timeout) {
  const std::string where = "dial tcp " + ip + ":" + std::to_string(port) + ": ";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (port < 1 || port > 65535) return Error::New(where + "invalid port");
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return Error::New(where + "invalid address");
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(where + "socket: " + common::ErrnoText(errno));
  // From here on each return path closes the socket, the successful one included.
  common::ScopeExit closeFd([fd] { ::close(fd); });
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return {};
  // EINPROGRESS is the normal answer of a non-blocking connect; another error is final.
  if (errno != EINPROGRESS) return Error::New(where + "connect: " + common::ErrnoText(errno));
  // Wait in short slices so that the end of ctx is seen.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ctx.Done()) return Error::New(where + ctx.Err().Text());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one left counts as time-out.
    if (left.count() <= 0) return Error::New(where + "i/o timeout");
    pollfd p{fd, POLLOUT, 0};
    // With 250 ms left, the waits are at most 100, 100 and 50 ms, so a cancelled context is
    // noticed within about 100 ms.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) return Error::New(where + "poll: " + common::ErrnoText(errno));
    // Either the slice ran out or a signal broke the wait; both go back to the checks of context
    // and deadline.
    if (n <= 0) continue;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // A socket becomes writable when its connect fails as well, so only SO_ERROR tells an accepted
    // connection from a refused one.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return Error::New(where + "connect: " + common::ErrnoText(soErr));
    return {};
  }
}

}  // namespace dirod::net
