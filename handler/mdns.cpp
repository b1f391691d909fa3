// The mDNS advertisement and the LAN address list: processMDNS settles the instance name once,
// registers the HTTP service with the current LAN addresses, follows the address-change monitor
// and registers again when the address set changed, keeps listenIPs current and, with the
// cloud IP helper on, sends the IP map after every registration.
#include "common/mdns/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "client/rizudevuz.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/strings.h"
#include "handler/handler.h"

#ifndef DIROD_VERSION
// Used when the build sets no version. The value goes into the DirodVersion field of the IP map.
#define DIROD_VERSION "unknown"
#endif

namespace dirod::handler {

using common::Error;

namespace {

// "[a b c]"
std::string listText(const std::vector<std::string>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) s += ' ';
    s += ips[i];
  }
  return s + "]";
}

// "map[a:{} b:{}]", in ascending order.
std::string setText(const std::set<std::string>& set) {
  std::string s = "map[";
  bool first = true;
  for (const std::string& ip : set) {
    if (!first) s += ' ';
    first = false;
    s += ip + ":{}";
  }
  return s + "]";
}

// An optional sign and decimal digits, as a 64-bit integer.
std::optional<int64_t> parseIndex(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Eighteen digits always fit in 64 bits, so std::stoll below cannot fail on range. A sign
  // without digits is refused here.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoll(std::string(text));
}

}  // namespace

// Picks the name to advertise. The bare name counts as number 0 and "name-N" as N, and the first
// gap in the sorted numbers is used. With "nas", "nas-1" and "nas-3" found, the numbers are 0, 1
// and 3, position 2 holds 3, and the result is "nas-2".
std::string pickInstanceName(const std::string& name, const std::vector<net::MDNSEntry>& found,
                             const std::string& ownUUID) {
  std::vector<int64_t> taken;
  for (const net::MDNSEntry& e : found) {
    // Our own earlier registration (a quick restart) does not count against the name.
    const std::string own = "uuid=" + ownUUID;
    // Without a UUID of our own the test is left out, so a foreign entry with an empty uuid field
    // is not mistaken for ours.
    if (!ownUUID.empty() &&
        std::find(e.InfoFields.begin(), e.InfoFields.end(), own) != e.InfoFields.end()) {
      continue;
    }
    const std::string& inst = e.Name;
    // Only names that begin with ours can clash. Of these, "nas2" is merely similar to "nas" and
    // is logged, while "nas-old" has no number after the dash and is skipped with a warning.
    if (inst.rfind(name, 0) != 0) continue;
    if (inst == name) {
      taken.push_back(0);
    } else if (inst.size() > name.size() && inst[name.size()] == '-') {
      auto idx = parseIndex(std::string_view(inst).substr(name.size() + 1));
      if (!idx) {
        logger::Std().Warnf("resolved non-compliant instance name: %s", inst);
        continue;
      }
      taken.push_back(*idx);
    } else {
      logger::Std().Infof("resolved similar instance name: %s", inst);
    }
  }
  if (taken.empty()) return name;
  // The gap search compares each value with its position, which works only on sorted numbers.
  std::sort(taken.begin(), taken.end());
  // The answer when there is no gap: 0 and 1 taken gives 2.
  int64_t index = static_cast<int64_t>(taken.size());
  for (size_t j = 0; j < taken.size(); ++j) {
    if (taken[j] != static_cast<int64_t>(j)) {
      index = static_cast<int64_t>(j);
      break;
    }
  }
  return name + "-" + std::to_string(index);
}

// Browses for ten seconds to learn which names are in use. When browsing fails the configured name
// is used unchanged, so a failed browse does not prevent the registration.
std::string Handler::calculateInstanceName(const common::Context& ctx, const std::string& name,
                                           const std::string& service, const std::string& domain) {
  auto found = net::DiscoverMDNSServices(ctx, service, domain, std::chrono::seconds(10));
  if (!found) {
    logger::Std().Errorf("while discover other MDNS services: %s", found.error().Text());
    return name;
  }
  return pickInstanceName(name, *found, uuid);
}

// Builds the service record and registers it. The caller owns the returned responder and has to
// shut it down. Errors are returned without logging, and processMDNS logs them and tries again.
common::Result<std::unique_ptr<mdns::Responder>> startMDNS(
    const std::vector<std::string>& ips, int port, const std::string& name,
    const std::string& service, const std::string& domain, std::vector<std::string> txt,
    std::function<void(const mdns::Event&)> callback) {
  mdns::Service s;
  s.instance = name;
  s.host = name;
  s.service = service;
  s.domain = domain;
  s.port = port;
  s.txt = std::move(txt);
  s.ips = ips;
  s.cacheFlush = true;
  s.callback = std::move(callback);
  auto r = mdns::Responder::Register(std::move(s));
  if (!r) return r.error();
  logger::Std().Infof("Published service: %s, type: %s, domain: %s", name, service, domain);
  return r;
}

// Receives the responder's events. Errors are warnings, kinds 3 and 4 are answers written at trace
// level, and other kinds are ignored.
void Handler::mdnsLog(const mdns::Event& ev) {
  if (ev.err.Failed()) {
    logger::Std().Warnf("mdns got error: %s", ev.err.Text());
    return;
  }
  const char* how = ev.kind == 3 ? "unicast" : ev.kind == 4 ? "multicast" : nullptr;
  if (how == nullptr) return;
  // Cuts the port off at the first colon. An IPv6 peer does not survive this as a valid IPv4
  // address and ends at the trace line below.
  const std::string host = ev.peer.substr(0, ev.peer.find(':'));
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) {
    logger::Std().Tracef("mdns error parse address %s", ev.peer);
    return;
  }
  // Tested before the records are turned into text, so that work is done only when it will be
  // logged.
  if (!logger::Std().Enabled(logger::Level::Trace)) return;
  std::string text;
  const std::pair<const char*, const std::vector<mdns::Record>*> sections[] = {
      {"answer", &ev.response.answers},
      {"ns", &ev.response.authorities},
      {"addition", &ev.response.additionals}};
  for (const auto& [label, recs] : sections) {
    for (size_t i = 0; i < recs->size(); ++i) {
      text += std::string(label) + " " + std::to_string(i) + ": " + (*recs)[i].String() + "\n";
    }
  }
  logger::Std().Tracef("mdns got %s: %s, %s response to %s with: %s",
                       mdns::TypeName(ev.question.type), ev.question.name, how, host, text);
}

// Joins the LAN addresses with the hardware addresses of their interfaces and sends the list to
// each configured host. Only a failure to read the interfaces is returned, and so retried by
// processMDNS. A failed send happens later in its own task and is only logged.
Error Handler::registerCloudIPMap(int port, const std::string& name,
                                  const std::vector<std::string>& ips) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::Errorf("route ip+net: %s", common::ErrnoText(errno));
  // Interface name -> hardware address, then IPv4 text -> that address.
  std::map<std::string, std::vector<uint8_t>> macOf;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address at all, so the null test comes first. The AF_PACKET entries
    // are the ones that carry the hardware address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
    // Copied out, because the interface list is freed before the map is used.
    macOf[a->ifa_name] = std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + ll->sll_halen);
  }
  std::map<std::string, std::vector<uint8_t>> byIP;
  // A second walk, so that the result does not depend on hardware entries coming before IPv4
  // entries.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    // An interface without a hardware address yields an empty vector here, which the lookup below
    // treats as not found.
    byIP[buf] = macOf[a->ifa_name];
  }
  ::freeifaddrs(list);
  // Shared ownership, because the sending tasks may still run after this function has returned.
  // They only read the list.
  auto reqs = std::make_shared<std::vector<types::IPMapRequest>>();
  for (const std::string& ip : ips) {
    auto it = byIP.find(ip);
    if (it == byIP.end() || it->second.empty()) {
      std::string all = "map[";
      bool first = true;
      for (const auto& [k, v] : byIP) {
        all += (first ? "" : " ") + k + ":" + types::HardwareAddr(v).String();
        first = false;
      }
      logger::Std().Errorf("not found %s's corresponding MAC %s", ip, all + "]");
      // Only this address is left out. The others are still sent.
      continue;
    }
    types::IPMapRequest r;
    auto parsed = types::IP::Parse(ip);
    if (parsed) r.PrivateIP = *parsed;
    r.Port = port;
    r.MAC = types::HardwareAddr(it->second);
    r.UUID = uuid;
    r.Name = name;
    r.OS = "darwin";
    r.Arch = "amd64";
    r.DirodVersion = DIROD_VERSION;
    reqs->push_back(std::move(r));
  }
  const std::string hosts = rizudevuzConf.Get().host;
  for (std::string_view part : common::Split(hosts, ',')) {
    // One task per host, so a slow host does not hold up the others. The host is copied into a
    // string because `part` points into `hosts`, which is gone when this function returns.
    tasks_.Go("registerCloudIPMap", [reqs, host = std::string(part)] {
      client::RizuDevuz rz(host, 8002);
      if (Error err = rz.SetIPMap(*reqs); err.Failed()) {
        std::string list = "[";
        for (size_t i = 0; i < reqs->size(); ++i) {
          const auto& q = (*reqs)[i];
          list += std::string(i ? " " : "") + "{PrivateIP:" + q.PrivateIP.String() +
                  " Port:" + std::to_string(q.Port) + " MAC:" + q.MAC.String() + " UUID:" + q.UUID +
                  " Name:" + q.Name + " OS:" + q.OS + " Arch:" + q.Arch +
                  " DirodVersion:" + q.DirodVersion + "}";
        }
        logger::Std().Errorf("failed to register %s against %s, err: %s", list + "]", host,
                             err.Text());
      }
    });
  }
  return {};
}

// Runs until ctx ends. Each outer round publishes the current addresses, then the inner loop waits
// until they really change. With `publish` false nothing is registered, but lanAddresses is still
// kept current.
void Handler::processMDNS(const common::Context& ctx, int port, const std::string& configured,
                          const std::string& service, const std::string& domain, bool publish) {
  auto listener = net::NewIPAddrListener();
  if (!listener) {
    logger::Std().Errorf("while creating ip addr listener, got %s", listener.error().Text());
    return;
  }
  net::ChangeNotice notice;
  // The thread uses the listener and `notice` by reference, so it must be joined before this
  // function returns. It starts before the name browse, so addresses are watched during those
  // seconds too.
  std::thread monitor([&] { (*listener)->MonitorIPChange(ctx, notice, conf.Waits.IPChangeDelay); });
  std::unique_ptr<mdns::Responder> running;
  // No advertisement: no browse for the name either, so nothing is sent.
  const std::string name =
      publish ? calculateInstanceName(ctx, configured, service, domain) : configured;
  // Addresses already known are used for the first round, and a listing is made only if there are
  // none.
  std::vector<std::string> current = lanAddresses.Get();
  std::set<std::string> registered;
  const std::vector<std::string> txt = {"os=darwin", "uuid=" + uuid};
  bool relist = false;  // list again before the next pass
  while (!ctx.Done()) {
    // Pass: the addresses.
    if (current.empty() || relist) {
      relist = false;
      auto ips = net::ListIPs();
      if (!ips) {
        logger::Std().Errorf("while list ips: %s", ips.error().Text());
        if (ctx.WaitFor(std::chrono::seconds(5))) break;
        // Set again because it was cleared above. Otherwise an older, non-empty list would be
        // taken as current in the next round.
        relist = true;
        continue;
      }
      current = std::move(*ips);
    }
    lanAddresses.Set(current);
    // Kept as a set for the comparison after a change notice.
    registered = std::set<std::string>(current.begin(), current.end());
    if (publish) {
      // The old responder is ended before the new one starts, so two never advertise the same name
      // side by side.
      if (running) running->Shutdown();
      running.reset();
      auto r = startMDNS(current, port, name, service, domain, txt,
                         [this](const mdns::Event& ev) { mdnsLog(ev); });
      if (!r) {
        logger::Std().Errorf("while registering mdns service: %s", r.error().Text());
        if (ctx.WaitFor(conf.Waits.MdnsRetry)) break;
        // The next round tries the same addresses again, without listing them when the list is not
        // empty.
        continue;
      }
      running = std::move(*r);
      // The registration stays up when only the IP map fails; only the map is tried again.
      while (useCloudIPHelper.load()) {
        Error err = registerCloudIPMap(port, name, current);
        if (err.IsNone()) break;
        logger::Std().Errorf("while registering listen IPs to cloud: %s", err.Text());
        if (ctx.WaitFor(conf.Waits.MdnsRetry)) break;
      }
    }
    // Wait for a change.
    bool again = false;
    // Wait returns false when ctx ends. `again` is then still false, and the outer loop ends too.
    while (!again && notice.Wait(ctx)) {
      auto ips = net::ListIPs();
      if (!ips) {
        logger::Std().Errorf("got ip address change notification, but list ips got: %s",
                             ips.error().Text());
        if (ctx.WaitFor(std::chrono::seconds(5))) break;
        // Leaves the listing to the outer loop, which repeats it until it succeeds.
        relist = true;
        again = true;
        break;
      }
      // Equal size alone is not enough: with a and b registered, a list of a and c has the same
      // size, but c is unknown, so it counts as a change. An empty list always counts as one.
      bool same = !ips->empty() && ips->size() == registered.size();
      for (const std::string& ip : *ips) {
        if (!registered.count(ip)) same = false;
      }
      if (same) {
        logger::Std().Infof("IP address not changed btw %s -%s, skip", setText(registered),
                            listText(*ips));
        // Back to waiting, with the registration left up.
        continue;
      }
      logger::Std().Infof("IP address changed %s->%s, start re-register mdns service",
                          setText(registered), listText(*ips));
      // The outdated advertisement is withdrawn at once. The outer loop then registers the new
      // list, which it takes from `current` without listing again unless it is empty.
      if (running) running->Shutdown();
      running.reset();
      current = std::move(*ips);
      again = true;
    }
    if (!again) break;
  }
  if (running) running->Shutdown();
  // The monitor ends with ctx. Returning without this join would destroy a running std::thread,
  // which terminates the program.
  monitor.join();
}

}  // namespace dirod::handler
