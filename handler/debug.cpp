// POST /debug/collect/start, /debug/collect/stop and /debug/report/vips.
#include "handler/debug.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/types/net.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// The prefix length of a network mask.
int maskBits(const sockaddr* mask) {
  // -1 means no usable mask; Interfaces() then lists the address bare, without "/BITS".
  if (mask == nullptr) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Turns the list of getifaddrs, which has one entry per address, into one NetInterface per name,
// in the order the names first appear. It holds no state, so one shared instance serves all
// callers.
class HostInterfaces : public InterfaceLister {
 public:
  common::Result<std::vector<NetInterface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return common::Errorf("route ip+net: %s", common::ErrnoText(errno));
    }
    std::vector<NetInterface> out;
    // The returned reference is good only until the next call, because push_back may move the
    // vector's elements. The loop below uses it within a single pass.
    auto find = [&](const std::string& name) -> NetInterface& {
      for (NetInterface& i : out) {
        if (i.name == name) return i;
      }
      out.push_back(NetInterface{name, {}, {}});
      return out.back();
    };
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // Runs before the address checks so that an interface without any IP address still gets an
      // entry, which getPcapDevices then reports as having no address.
      NetInterface& iface = find(a->ifa_name);
      if (a->ifa_addr == nullptr) continue;
      const int family = a->ifa_addr->sa_family;
      // Entries of other families, such as link-layer ones, carry no IP address to print.
      if (family != AF_INET && family != AF_INET6) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
      const int bits = maskBits(a->ifa_netmask);
      iface.addrs.push_back(bits < 0 ? std::string(text)
                                     : std::string(text) + "/" + std::to_string(bits));
    }
    ::freeifaddrs(list);
    return out;
  }
};

// "0102A8C0" (network order read as a little-endian word) -> "192.168.2.1".
std::optional<std::string> hexAddr(std::string_view hex) {
  // Eight digits fill the 32-bit word exactly, so the shifts below lose nothing, and an empty
  // field is refused.
  if (hex.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  // The lowest byte is the first octet: 0x0102A8C0 yields 0xC0 = 192, 0xA8 = 168, 0x02 = 2, 0x01 =
  // 1.
  return fmt::sprintf("%d.%d.%d.%d", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
}

// Opens `path` for reading and writing, created or emptied, mode 0666 less the umask.
common::Result<int> createFile(const std::string& path) {
  // The caller owns the descriptor and must close it; O_CLOEXEC keeps it out of programs the
  // daemon executes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return common::SysError("open", path, errno);
  return fd;
}

// The descriptor counts as gone after this call, even when an error comes back; callers must not
// close it again.
Error closeFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return common::SysError("close", path, errno);
  return {};
}

// Go's %v of a string map: map[k1:v1 k2:v2].
std::string mapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    out += k + ":" + v;
    first = false;
  }
  return out + "]";
}

// The same form for a list: "[a b]", and "[]" when it is empty.
std::string listText(const std::vector<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += ' ';
    out += l[i];
  }
  return out + "]";
}

}  // namespace

// The instance is built on the first call, which the language makes thread-safe, and belongs to
// this function; callers must not delete it.
InterfaceLister& SystemInterfaces() {
  static HostInterfaces host;
  return host;
}

// Gives each device at most one address. A device whose addresses match none of `lanIPs` is left
// out without an info line.
common::Result<std::map<std::string, std::string>> getPcapDevices(
    InterfaceLister& lister, const std::vector<std::string>& lanIPs,
    const std::function<void(const std::string&)>& info) {
  auto ifaces = lister.Interfaces();
  if (!ifaces) return ifaces.error();
  std::map<std::string, std::string> out;
  for (const NetInterface& i : *ifaces) {
    if (i.name.starts_with("br-")) {
      info(fmt::sprintf("skip docker bridge device: %s", i.name));
      continue;
    }
    // One interface's failure skips that interface only; the others are still examined.
    if (i.err.Failed()) {
      info(fmt::sprintf("failed to get device %s address: %s", i.name, i.err.Text()));
      continue;
    }
    if (i.addrs.empty()) {
      info(fmt::sprintf("device %s no address", i.name));
      continue;
    }
    // Only addresses without "/BITS" qualify here, that is, those listed without a usable mask.
    // The matching loop below then finds nothing, as there is no LAN address to compare with.
    if (lanIPs.empty()) {
      for (const std::string& a : i.addrs) {
        if (a.find('/') == std::string::npos) {
          out[i.name] = a;
          break;
        }
      }
    }
    for (const std::string& a : i.addrs) {
      const std::string ip = a.substr(0, a.find('/'));
      bool match = false;
      for (const std::string& lan : lanIPs) match = match || lan == ip;
      if (match) {
        out[i.name] = ip;
        break;
      }
    }
  }
  return out;
}

// Takes the first line that qualifies, in file order; route metrics are not compared.
common::Result<std::string> DiscoverGateway(const std::string& procRoot) {
  const std::string path = common::PathJoin(procRoot, "net", "route");
  std::ifstream in(path);
  if (!in) return common::SysError("open", path, errno);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags;
    if (!(fields >> iface >> dest >> gateway >> flags)) continue;
    if (dest != "00000000") continue;
    // The column is hexadecimal: 0003 has both RTF_UP (1) and RTF_GATEWAY (2) and passes, while
    // 0001 is a route without a gateway and is passed over.
    const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if ((f & RTF_UP) == 0 || (f & RTF_GATEWAY) == 0) continue;
    // A gateway field that does not parse does not end the search; the next line is tried.
    if (auto gw = hexAddr(gateway)) return *gw;
  }
  return common::Errorf("no default gateway in %s", path);
}

std::string getPingFilename(const std::string& logDir, const std::string& device,
                            const std::string& target) {
  return common::PathJoin(logDir,
                          fmt::sprintf("%s_%s_%s%s", "dirod_debug_ping", device, target, ".csv"));
}

// ---- the collections ----------------------------------------------------------------------------

DebugCollectors::~DebugCollectors() {
  common::MutexLock lock(mu_);
  dropLocked();
}

// PingTarget has no destructor that closes its descriptor, so clearing the map alone would leak
// them. A failed close is only logged, and the entries go regardless. Running tasks are
// unaffected: they hold copies of the context and file names, not references to the entries.
void DebugCollectors::dropLocked() {
  for (auto& [name, c] : collectors_) {
    for (PingTarget& t : c.pingTargets) {
      if (t.fd < 0) continue;
      if (Error err = closeFile(t.fd, t.file); err.Failed()) {
        logger::Std().Warnf("close ping file %s: %s", t.file, err.Text());
      }
      t.fd = -1;
    }
  }
  collectors_.clear();
}

// The earlier ping files are closed before files of the same names are emptied again. `req.spawn`
// is called with the lock held and must return without running the task itself: a collection task
// waits for its context to end, and Stop, which could end it, needs this same lock.
void DebugCollectors::Start(const StartRequest& req) {
  common::MutexLock lock(mu_);
  dropLocked();
  // Whole seconds, rounded down: 1.5 s gives 1.
  const int64_t pingCount = std::chrono::duration_cast<std::chrono::seconds>(req.duration).count();
  for (const auto& [device, local] : req.devices) {
    Collector c;
    // Each device gets its own context, which ends at the timeout, at its `cancel` or with the
    // daemon, whichever comes first.
    std::tie(c.ctx, c.cancel) = common::Context::WithTimeout(
        req.daemon, std::chrono::duration_cast<common::Context::Clock::duration>(req.duration));
    c.pingCount = pingCount;
    // The capture file, emptied (no program is run to remove it).
    const std::string pcap = common::PathJoin(req.logDir, "dirod_debug_" + device + ".pcap");
    // A failure, such as no file being there on a first start, is only a warning; the file is
    // created next in any case.
    if (::unlink(pcap.c_str()) != 0) {
      logger::Std().Warnf("rm pcap file %s: %s", pcap,
                          common::SysError("remove", pcap, errno).Text());
    }
    // On failure `pcapFilename` stays empty, yet the device's task is still started and logs the
    // empty name.
    if (auto fd = createFile(pcap); !fd) {
      logger::Std().Warnf("create pcap file %s: %s", pcap, fd.error().Text());
    } else if (Error err = closeFile(*fd, pcap); err.Failed()) {
      logger::Std().Warnf("close pcap file %s: %s", pcap, err.Text());
    } else {
      c.pcapFilename = pcap;
    }
    for (const std::string& target : req.targets) {
      const std::string file = getPingFilename(req.logDir, device, target);
      // Unlike the capture file, this one stays open: its descriptor passes to the PingTarget and
      // is closed by dropLocked. A target whose file cannot be created gets no entry and so no
      // task.
      auto fd = createFile(file);
      if (!fd) {
        logger::Std().Warnf("create ping file %s: %s", file, fd.error().Text());
        continue;
      }
      c.pingTargets.push_back(PingTarget{*fd, file, local, target});
    }
    // `c` is moved from here, so everything below must read `stored`.
    Collector& stored = collectors_[device] = std::move(c);
    const common::Context ctx = stored.ctx;
    // Captures copies, since a later Start may drop the entry while this task still runs.
    req.spawn("collectPcapPackets", [device = device, ctx, pcap = stored.pcapFilename] {
      logger::Std().Infof("start write %s's pcap file: %s", device, pcap);
      ctx.Wait();
      logger::Std().Infof("finish collect pcap %s", pcap);
    });
    for (const PingTarget& t : stored.pingTargets) {
      req.spawn("collectPingResults", [ctx, file = t.file] {
        logger::Std().Infof("start ping %s", file);
        ctx.Wait();
        logger::Std().Infof("finish ping %s", file);
      });
    }
  }
  // Runs once per start, even with no devices, and does not wait on a collection's context.
  req.spawn("collectDebugCommandResults", [logDir = req.logDir] {
    const std::string file = common::PathJoin(logDir, "dirod_debug_cmd.log");
    auto fd = createFile(file);
    if (!fd) {
      logger::Std().Warnf("create debug command result file %s: %s", file, fd.error().Text());
      return;
    }
    (void)closeFile(*fd, file);
  });
}

// Only cancels the contexts. It does not wait for the tasks, and the ping files stay open until
// the next Start or the destructor.
void DebugCollectors::Stop() {
  common::MutexLock lock(mu_);
  for (auto& [name, c] : collectors_) {
    logger::Std().Infof("stop collect debug files");
    c.cancel();
  }
}

// Returns a copy, sorted by name as the map is, so it stays usable after the lock is released.
std::vector<std::string> DebugCollectors::Devices() {
  common::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, c] : collectors_) out.push_back(name);
  return out;
}

// ---- the routes ---------------------------------------------------------------------------------

void Handler::startDebugCollect(ResponseWriter& w, Request& r) {
  // 2. The duration.
  const std::string text = r.Query().Get("duration");
  // The fallback when the query text does not parse; the collection then starts all the same.
  std::chrono::nanoseconds duration = conf.MaxCaptureDuration;
  if (auto d = common::ParseDuration(text)) {
    duration = *d;
  } else {
    logger::Std().Warnf("received invalid duration %s: %s", text, d.error().Text());
  }
  // 3.-4. The LAN addresses and the devices that carry them.
  auto ips = net::ListIPs();
  // A failed listing ends the request with an error; an empty list goes on to the branch of
  // getPcapDevices for no LAN addresses.
  if (!ips) {
    logger::Std().Warnf("capture all devices because of listing ips: %s", ips.error().Text());
    common::WriteError(w, common::Wrap(ips.error(), "listing listen IPs"));
    return;
  }
  auto devices = getPcapDevices(SystemInterfaces(), *ips,
                                [](const std::string& line) { logger::Std().Infof("%s", line); });
  if (!devices) {
    common::WriteError(w, devices.error());
    return;
  }
  logger::Std().Infof("local devices: %s", mapText(*devices));
  // 7. The ping targets.
  DebugCollectors::StartRequest req;
  // The daemon's context rather than the request's, so the collection goes on after this route has
  // answered.
  req.daemon = gCtx;
  req.duration = duration;
  req.devices = std::move(*devices);
  req.logDir = conf.LogDir;
  req.targets.push_back(conf.RemotePing);
  const std::string& remote = r.RemoteAddr();
  const std::string caller = remote.substr(0, remote.find(':'));
  if (auto ip = types::IP::Parse(caller)) {
    req.targets.push_back(ip->String());
  } else {
    logger::Std().Warnf("invalid remote address %s: %s", remote, ip.error().Text());
  }
  // Without a gateway the collection still starts, with one target fewer.
  if (auto gw = DiscoverGateway("/proc")) {
    req.targets.push_back(*gw);
  } else {
    logger::Std().Warnf("failed to discover gateway: %s", gw.error().Text());
  }
  logger::Std().Infof("ping remote addresses: %s", listText(req.targets));
  // Registers the tasks with the handler's own set, which Close stops after cancelling the daemon
  // context that theirs derive from.
  req.spawn = [this](std::string name, std::function<void()> fn) {
    tasks_.Go(std::move(name), std::move(fn));
  };
  debugCollectors->Start(req);
}

void Handler::stopDebugCollect(ResponseWriter&, Request&) { debugCollectors->Stop(); }

// The report goes to the daemon's standard output, not into the response. The flushes around each
// libvips call keep headings and report in order even if libvips writes by another path than this
// buffer.
void Handler::reportVIPS(ResponseWriter&, Request&) {
  const std::string rule(40, '=');
  std::fflush(stdout);
  std::printf("%s\nreport vips object\n%s\n", rule.c_str(), rule.c_str());
  std::fflush(stdout);
  vips_object_print_all();
  std::fflush(stdout);
  std::printf("%s\n", rule.c_str());
  std::fflush(stdout);
  vips_cache_print();
  std::fflush(stdout);
}

}  // namespace dirod::handler
