/*
 * Finds a port-mapping service on the local network and wraps it as a Gateway. DiscoverGateway
 * runs a UPnP and a NAT-PMP search on two detached threads, which leave their results in a shared
 * block guarded by a mutex. It then prefers the service whose device address equals the default
 * gateway read from the route table. Each gateway object takes over the library handle that its
 * search opened and releases it in its destructor. The NAT-PMP search and later mapping requests
 * share one wait loop, natpmpAnswer.
 */
#include "common/portmap/portmap.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
// Must stand before the include of natpmp.h, which declares strnatpmperr only when this is set.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace dirod::portmap {

using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

std::string DefaultGateway() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name, dest, gw;
    // The first row with a zero destination wins, whatever its metric.
    if (!(f >> name >> dest >> gw) || dest != "00000000") continue;
    const uint32_t g = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));
    in_addr a{};
    a.s_addr = g;  // the table holds it in network order, printed as a host number
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
  }
  return {};
}

namespace {

// The machine's own address towards `ip` (a connected UDP socket sends nothing).
Result<std::string> localAddressTowards(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Errorf("socket: %s", common::ErrnoText(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5351);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    return common::Errorf("connect: %s", common::ErrnoText(e));
  }
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  ::close(fd);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

// Owns the strings inside `urls_`, which are plain C pointers. The constructor takes over the
// caller's struct by shallow copy, so the caller must not free it afterwards, and copying a
// gateway object would free the strings twice.
class UPnPGateway final : public Gateway {
 public:
  UPnPGateway(UPNPUrls urls, IGDdatas data, std::string lan)
      : urls_(urls), data_(data), lan_(std::move(lan)) {}
  ~UPnPGateway() override { FreeUPNPUrls(&urls_); }
  std::string Type() const override { return "UPnP (IGD)"; }
  Result<std::string> DeviceAddress() override {
    // The host of the control URL: http://HOST:PORT/...
    std::string u = urls_.controlURL != nullptr ? urls_.controlURL : "";
    const size_t b = u.find("://");
    if (b == std::string::npos) return Error::New("upnp: no control URL");
    const std::string rest = u.substr(b + 3);
    return rest.substr(0, rest.find_first_of(":/"));
  }
  Result<std::string> InternalAddress() override { return lan_; }
  Result<std::string> ExternalAddress() override {
    char ext[64] = {};
    const int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext);
    if (rc != UPNPCOMMAND_SUCCESS) return common::Errorf("upnp: GetExternalIPAddress: %d", rc);
    return std::string(ext);
  }
  Result<int> AddPortMapping(const std::string& protocol, int internalPort,
                             const std::string& description, std::chrono::seconds lease) override {
    const std::string port = std::to_string(internalPort);
    const std::string leaseText = std::to_string(lease.count());
    // A protocol other than "udp" is mapped as TCP.
    std::string proto = protocol == "udp" ? "UDP" : "TCP";
    char reserved[16] = {};
    // Asked first because this action lets the router pick another external port when the wanted
    // one is taken; `reserved` receives its choice.
    int rc = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(),
                                    port.c_str(), lan_.c_str(), description.c_str(), proto.c_str(),
                                    nullptr, leaseText.c_str(), reserved);
    if (rc == UPNPCOMMAND_SUCCESS && reserved[0] != '\0') return std::atoi(reserved);
    // Reached when the first request failed or named no port. This older action maps exactly the
    // port asked for, so success means the external port equals internalPort.
    rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                             lan_.c_str(), description.c_str(), proto.c_str(), nullptr,
                             leaseText.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) {
      return common::Errorf("upnp: AddPortMapping: %s", strupnperror(rc));
    }
    return internalPort;
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;
};

// Waits for the answer to the request just sent, up to `until`.
Result<natpmpresp_t> natpmpAnswer(natpmp_t& n, Clock::time_point until) {
  natpmpresp_t resp{};
  for (;;) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n.s, &fds);
    timeval tv{};
    // Gives the time until the library wants to send the request again.
    getnatpmprequesttimeout(&n, &tv);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left.count() <= 0) return Error::New("nat-pmp: no answer from the gateway");
    const long cap = static_cast<long>(left.count());
    const long want = tv.tv_sec * 1000000L + tv.tv_usec;
    // Cuts the wait to the time left: with 100000 microseconds left and 250000 wanted, select
    // waits 0 s and 100000 microseconds.
    if (want > cap) {
      tv.tv_sec = cap / 1000000L;
      tv.tv_usec = cap % 1000000L;
    }
    ::select(n.s + 1, &fds, nullptr, nullptr, &tv);
    // Called whether or not data arrived, because this call also resends the request when its
    // retry time has come. NATPMP_TRYAGAIN means there is no answer yet.
    const int r = readnatpmpresponseorretry(&n, &resp);
    if (r == NATPMP_TRYAGAIN) continue;
    if (r < 0) return common::Errorf("nat-pmp: %s", strnatpmperr(r));
    return resp;
  }
}

// Holds its own copy of the library state, socket included, and closes it when destroyed. The
// external address is the one learnt at discovery and is not asked for again.
class NATPMPGateway final : public Gateway {
 public:
  NATPMPGateway(natpmp_t n, std::string gw, std::string ext)
      : n_(n), gw_(std::move(gw)), ext_(std::move(ext)) {}
  ~NATPMPGateway() override { closenatpmp(&n_); }
  std::string Type() const override { return "NAT-PMP"; }
  Result<std::string> DeviceAddress() override { return gw_; }
  Result<std::string> InternalAddress() override { return localAddressTowards(gw_); }
  Result<std::string> ExternalAddress() override { return ext_; }
  Result<int> AddPortMapping(const std::string& protocol, int internalPort, const std::string&,
                             std::chrono::seconds lease) override {
    const int proto = protocol == "udp" ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
    // The ports are cut to 16 bits and the lease to 32, so the caller must pass values that fit.
    const int r = sendnewportmappingrequest(&n_, proto, static_cast<uint16_t>(internalPort),
                                            static_cast<uint16_t>(internalPort),
                                            static_cast<uint32_t>(lease.count()));
    if (r < 0) return common::Errorf("nat-pmp: %s", strnatpmperr(r));
    // The request above is only sent, so the answer is waited for here, for at most five seconds.
    auto resp = natpmpAnswer(n_, Clock::now() + std::chrono::seconds(5));
    if (!resp) return resp.error();
    // The router may grant another public port than the one asked for, so its answer is returned
    // and not internalPort.
    return static_cast<int>(resp->pnu.newportmapping.mappedpublicport);
  }

 private:
  natpmp_t n_;
  std::string gw_;
  std::string ext_;
};

Result<std::shared_ptr<Gateway>> discoverUPnP(std::chrono::milliseconds timeout) {
  // Searched again until the time is up: a router may answer a later search.
  const auto until = Clock::now() + timeout;
  int err = 0;
  UPNPDev* devs = nullptr;
  while (devs == nullptr) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Stops when less than 100 ms remain, so a shorter timeout makes no search at all. One search
    // lasts at most 2000 ms: a timeout of 5000 ms allows about two full searches and a shorter
    // third.
    if (left < 100) break;
    devs =
        upnpDiscover(static_cast<int>(std::min<long>(left, 2000)), nullptr, nullptr, 0, 0, 2, &err);
  }
  if (devs == nullptr) return common::Errorf("upnp: no IGD found (%d)", err);
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  const int rc = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
  // The list is no longer needed: `urls` and `data` hold their own copies of what was found.
  freeUPNPDevlist(devs);
  // Only 1 means a connected gateway device. 0 means none was found and `urls` was not filled;
  // other results may have filled it, so its strings are released.
  if (rc != 1) {
    if (rc != 0) FreeUPNPUrls(&urls);
    return Error::New("upnp: no connected IGD found");
  }
  // The strings in `urls` now belong to the gateway object, so they are not freed here.
  return std::shared_ptr<Gateway>(std::make_shared<UPnPGateway>(urls, data, lan));
}

Result<std::shared_ptr<Gateway>> discoverNATPMP(std::chrono::milliseconds timeout) {
  natpmp_t n{};
  // With both arguments zero the library looks up the default gateway itself and leaves its
  // address in n.gateway.
  int r = initnatpmp(&n, 0, 0);
  if (r < 0) return common::Errorf("nat-pmp: %s", strnatpmperr(r));
  in_addr gw{};
  gw.s_addr = n.gateway;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &gw, buf, sizeof buf);
  // Asking for the public address also serves as the probe: an answer shows that the router speaks
  // NAT-PMP and gives ExternalAddress its value.
  r = sendpublicaddressrequest(&n);
  if (r < 0) {
    closenatpmp(&n);
    return common::Errorf("nat-pmp: %s", strnatpmperr(r));
  }
  auto resp = natpmpAnswer(n, Clock::now() + timeout);
  if (!resp) {
    closenatpmp(&n);
    return resp.error();
  }
  char ext[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &resp->pnu.publicaddress.addr, ext, sizeof ext);
  // The socket in `n` passes to the gateway object, so this path must not close it, unlike the
  // failures above.
  return std::shared_ptr<Gateway>(std::make_shared<NATPMPGateway>(n, buf, ext));
}

}  // namespace

Result<std::shared_ptr<Gateway>> DiscoverGateway(std::chrono::milliseconds timeout) {
  // Held by shared_ptr in both threads and in the caller, because a detached thread may still be
  // searching when the caller returns. The last holder frees it, together with a gateway that came
  // too late.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    // Until a thread stores its answer its slot holds an error, so the choice below passes over a
    // search that is still running.
    Result<std::shared_ptr<Gateway>> upnp = Error::New("upnp: not asked");
    Result<std::shared_ptr<Gateway>> natpmp = Error::New("nat-pmp: not asked");
  };
  auto s = std::make_shared<Shared>();
  const auto until = Clock::now() + timeout;
  std::thread([s, timeout] {
    // The search runs before the lock is taken, so neither thread holds up the other or the
    // caller.
    auto g = discoverUPnP(timeout);
    std::lock_guard<std::mutex> l(s->mu);
    s->upnp = std::move(g);
    ++s->done;
    s->cv.notify_all();
  }).detach();
  std::thread([s, timeout] {
    auto g = discoverNATPMP(timeout);
    std::lock_guard<std::mutex> l(s->mu);
    s->natpmp = std::move(g);
    ++s->done;
    s->cv.notify_all();
  }).detach();
  const std::string gw = DefaultGateway();
  auto atGateway = [&](Result<std::shared_ptr<Gateway>>& g) {
    if (!g) return false;
    // In both gateway classes this reads only stored text, so calling it under the lock sends
    // nothing and does not block.
    auto dev = (*g)->DeviceAddress();
    return dev && *dev == gw;
  };
  std::unique_lock<std::mutex> l(s->mu);
  // Both are asked and both answers waited for (each is bounded by `timeout`): UPnP at the
  // default gateway first (its mappings carry their description), then NAT-PMP there, then
  // whichever answered.
  s->cv.wait_until(l, until, [&] { return s->done == 2; });
  // The lock is still held here, and the result is copied out before it is released, so a late
  // thread cannot change a slot during the choice.
  if (atGateway(s->upnp)) return s->upnp;
  if (atGateway(s->natpmp)) return s->natpmp;
  if (s->upnp) return s->upnp;
  if (s->natpmp) return s->natpmp;
  // Fewer than two answers means that the wait ended by time, so the two causes are not both known
  // yet.
  if (s->done < 2) return Error::New("no gateway found: time-out");
  return common::Errorf("no gateway found: %s; %s", s->upnp.error().Text(),
                        s->natpmp.error().Text());
}

}  // namespace dirod::portmap
