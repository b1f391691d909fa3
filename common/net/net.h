// The daemon's place on the local network: its own LAN addresses and the rules that compare a
// peer's address with them.
//
// What it owns. AddressSource is where the interface addresses come from: SystemAddresses()
// asks the host (getifaddrs, and /proc/net/route for the default route: nothing is sent); tests
// hand ListIPs a source of their own. ListIPs orders and filters what a source gives.
// IsSameSubnet and IsLANAddress are pure functions of texts. DialTCP is the one place that
// opens a connection to a peer named by a client (a Chromecast receiver's test connection).
// IPAddrListener follows the kernel's address and route changes (a NETLINK_ROUTE socket) and
// posts one ChangeNotice per burst. DiscoverMDNSServices browses DNS-SD on the local network
// (common/mdns) for a fixed time.
//
// Only IPv4 takes part: IPv6 addresses are never listed and never lie in a /16.
//
// Thread safety: ListIPs, IsSameSubnet, IsLANAddress, DialTCP and DiscoverMDNSServices keep no
// state and may be called from any thread. A ChangeNotice is shared by its one poster (the
// monitor) and its one waiter; an IPAddrListener is used by one monitoring thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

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

// The global-unicast IPv4 addresses of `src`: the default-route address first (when the source
// has one), then those in its /24, then those in its /16, then the rest; within each group an
// address met later in the source's order stands first. Without a default route every address
// is in the last group. IPv6, loopback, link-local, multicast, broadcast, unspecified addresses
// and the container bridge 172.17.0.1 are left out, and so are repeats. A failing listing is
// returned; the list may be empty without an error.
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

// ---- address-change monitor ------------------------------------------------------------------

// One pending change, posted by the monitor and taken by its consumer. Posting never waits:
// notices posted while one is pending fold into it.
class ChangeNotice {
 public:
  void Post() EXCLUDES(mu_);
  // Waits for a pending notice and takes it (true), or for the end of `ctx` (false).
  bool Wait(const common::Context& ctx) EXCLUDES(mu_);
  // Takes a pending notice without waiting.
  bool TryTake() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// The burst rule of the monitor, apart from its clock: the first change of a burst arms one
// timer of `delay`; when it runs out one notice is due and the next change starts a new burst.
class BurstFolder {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BurstFolder(Clock::duration delay) : delay_(delay) {}
  void Change(Clock::time_point now) {
    if (!due_) due_ = now + delay_;
  }
  // When the armed timer runs out; none while no burst is open.
  std::optional<Clock::time_point> Due() const { return due_; }
  // True (once) when the open burst's timer has run out by `now`.
  bool Fire(Clock::time_point now) {
    if (!due_ || now < *due_) return false;
    due_.reset();
    return true;
  }

 private:
  Clock::duration delay_;
  std::optional<Clock::time_point> due_;
};

// Follows the kernel's IPv4 address and route changes on a NETLINK_ROUTE socket.
class IPAddrListener {
 public:
  ~IPAddrListener();
  IPAddrListener(const IPAddrListener&) = delete;
  IPAddrListener& operator=(const IPAddrListener&) = delete;

  // Until `ctx` ends: reads the socket; every address or route message (added or removed) and
  // every overrun of the socket (ENOBUFS: messages were lost) counts as a change; one notice
  // is posted to `out` `delay` after the first change of a burst, for all of the burst's
  // changes. A failed read logs the warning "while reading message: %s" and reading goes on.
  // The reader never waits for the consumer.
  void MonitorIPChange(const common::Context& ctx, ChangeNotice& out,
                       std::chrono::steady_clock::duration delay = std::chrono::seconds(5));

 private:
  friend common::Result<std::unique_ptr<IPAddrListener>> NewIPAddrListener();
  explicit IPAddrListener(int fd) : fd_(fd) {}
  int fd_;
};

// Opens the monitor's socket; a failure reads "while creating socket: <cause>".
common::Result<std::unique_ptr<IPAddrListener>> NewIPAddrListener();

// ---- DNS-SD browse ----------------------------------------------------------------------------

// One service instance that answered a browse.
struct MDNSEntry {
  std::string Name;  // the instance name, unescaped ("myhost", "Living Room TV")
  std::string Host;  // the SRV target ("myhost.local.")
  int Port = 0;
  std::vector<std::string> InfoFields;  // the TXT strings, "key=value"
  std::vector<std::string> AddrV4;      // dotted quads
  std::vector<std::string> AddrV6;      // never filled: the browser speaks IPv4 only
};

// Browses `service` (DNS-SD form, "_googlecast._tcp") in `domain` ("local" or "local.") on
// every multicast-capable IPv4 interface for `timeout` (less when `ctx` ends first) and
// returns each instance that answered with its SRV record, once, in the order they were first
// seen, with what was learnt of its TXT strings and addresses; nothing found is no error. A
// socket that cannot be opened fails with "Failed to create resolver: <cause>", a query that
// cannot be sent with "Failed to browse: <cause>". Sends multicast: never call it on the host
// network from a test.
common::Result<std::vector<MDNSEntry>> DiscoverMDNSServices(const common::Context& ctx,
                                                            const std::string& service,
                                                            const std::string& domain,
                                                            std::chrono::milliseconds timeout);

}  // namespace dirod::net
