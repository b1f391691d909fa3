// Debug collection: per network device that carries one of the daemon's LAN addresses, an
// empty capture file, one empty ping-result file per ping target and their tasks, which log
// their start and end and write nothing; one command-results file per start. No program is
// run: the tasks only mark the time span in the log. A collection ends at its duration, at a
// stop request or at shutdown; its entry stays until the next start drops it.
//
// The interface list comes from an InterfaceLister (getifaddrs for the host; tests give their
// own), the default gateway from procfs' net/route.
//
// Thread safety: DebugCollectors orders starts and stops with its own lock (held for a whole
// start, never while a task runs); the listers and the gateway look-up keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

namespace dirod::handler {

// One network interface: its name and its addresses, "IP/BITS" for an address listed with its
// network mask, a bare "IP" otherwise; `err` when its addresses could not be listed.
struct NetInterface {
  std::string name;
  std::vector<std::string> addrs;
  common::Error err;
};

class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // The interfaces in the system's order; a failure of the listing.
  virtual common::Result<std::vector<NetInterface>> Interfaces() = 0;
};
// The host's interfaces (getifaddrs; IPv4 and IPv6 addresses with their masks).
InterfaceLister& SystemInterfaces();

// Device name -> the address of it that is one of `lanIPs` (see the selection rules: "br-"
// names skipped; without LAN addresses the first bare address); the listing's failure.
// `info` gets the info lines of skipped devices.
common::Result<std::map<std::string, std::string>> getPcapDevices(
    InterfaceLister& lister, const std::vector<std::string>& lanIPs,
    const std::function<void(const std::string&)>& info);

// The gateway of the default route in PROCROOT/net/route (dotted quad); a failure when there
// is none.
common::Result<std::string> DiscoverGateway(const std::string& procRoot);

// "LOGDIR/dirod_debug_ping_DEVICE_TARGET.csv".
std::string getPingFilename(const std::string& logDir, const std::string& device,
                            const std::string& target);

// The collections of the debug routes.
class DebugCollectors {
 public:
  struct StartRequest {
    common::Context daemon = common::Context::Background();  // every collection ends with it
    std::chrono::nanoseconds duration{};
    std::map<std::string, std::string> devices;  // device -> local address
    std::vector<std::string> targets;            // ping targets
    std::string logDir;
    // Starts a task that the daemon joins at shutdown.
    std::function<void(std::string name, std::function<void()>)> spawn;
  };
  DebugCollectors() = default;
  DebugCollectors(const DebugCollectors&) = delete;
  DebugCollectors& operator=(const DebugCollectors&) = delete;
  ~DebugCollectors();

  // Drops the earlier collections (closing their ping files), prepares the files and starts
  // the tasks of `req`, then the command task.
  void Start(const StartRequest& req) EXCLUDES(mu_);
  // Ends every collection's context; the entries stay.
  void Stop() EXCLUDES(mu_);
  // The device names held (tests).
  std::vector<std::string> Devices() EXCLUDES(mu_);

 private:
  struct PingTarget {
    int fd = -1;
    std::string file;
    std::string local;
    std::string remote;
  };
  struct Collector {
    common::Context ctx = common::Context::Background();
    common::CancelFunc cancel;
    uint64_t currSize = 0;
    bool oversized = false;
    std::string pcapFilename;
    int64_t pingCount = 0;
    std::vector<PingTarget> pingTargets;
  };
  void dropLocked() REQUIRES(mu_);

  common::Mutex mu_;  // debugLock
  std::map<std::string, Collector> collectors_ GUARDED_BY(mu_);
};

}  // namespace dirod::handler
