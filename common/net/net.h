// The daemon's place on the local network: its own LAN addresses and the rules that compare a
// peer's address with them.
//
// What it owns. AddressSource is where the interface addresses come from: SystemAddresses()
// asks the host (getifaddrs, and /proc/net/route for the default route); tests hand ListIPs a
// source of their own. ListIPs orders and filters what a source gives. IsSameSubnet and
// IsLANAddress are pure functions of texts. DialTCP is the one place that opens a connection to
// a peer named by a client (a Chromecast receiver's test connection).
//
// Only IPv4 takes part: IPv6 addresses are never listed and never lie in a /16.
//
// Thread safety: no state; SystemAddresses() is safe to use from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace dirod::net {

// Where the host's addresses come from.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  // The addresses of the host's interfaces (IPv4 dotted quads and IPv6 texts), in the system's
  // order; a failure of the interface listing is returned.
  virtual common::Result<std::vector<std::string>> InterfaceAddrs() = 0;
  // The IPv4 address the host sends from on its default route, or "" when it has none.
  virtual std::string DefaultRouteAddr() = 0;
};

// The host's own addresses.
AddressSource& SystemAddresses();

// The global-unicast IPv4 addresses of `src`: the default-route address first, then those in
// its /24, then those in its /16, then the rest, each group in the source's order. IPv6,
// loopback, link-local, multicast, broadcast, unspecified addresses and the container bridge
// 172.17.0.1 are left out, and so are repeats. A failing listing is returned; the list may be
// empty without an error.
common::Result<std::vector<std::string>> ListIPs(AddressSource& src);
// ListIPs of SystemAddresses().
common::Result<std::vector<std::string>> ListIPs();

// True when one of `ips` lies inside the /16 network of `target`. A target that is no IPv4
// address logs the warning "during check same subnet, got invalid IP %s:%s" and gives false;
// IPv6 texts never match.
bool IsSameSubnet(std::string_view target, const std::vector<std::string>& ips);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback (::ffff:127.x.y.z).
bool IsLoopback(std::string_view ip);

// True when `ip` is a loopback address or lies in the /16 of one of the daemon's own addresses
// `ips`: a peer on the daemon's own networks.
bool IsLANAddress(std::string_view ip, const std::vector<std::string>& ips);

// Opens a TCP connection to the numeric IPv4 `ip` and `port` (1 to 65535) and closes it again:
// no error when the peer accepted within `timeout`. A non-numeric address, a port out of range,
// a refused or timed-out connection, and the end of `ctx` are returned as failures
// ("dial tcp IP:PORT: reason").
common::Error DialTCP(const common::Context& ctx, const std::string& ip, int port,
                      std::chrono::milliseconds timeout);

}  // namespace dirod::net
