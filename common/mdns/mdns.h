// Our own multicast DNS (RFC 6762) / DNS-SD (RFC 6763) responder and browser, IPv4 only.
//
// Both share UDP port 5353 with any other responder of the machine (avahi-daemon): the socket is
// bound with SO_REUSEADDR and SO_REUSEPORT to 0.0.0.0:5353 and joins 224.0.0.251 on every
// interface that is up, multicast-capable and not loopback and holds an IPv4 address.
//
// Responder. Register publishes one service instance: PTR "<service>.<domain>" -> instance,
// SRV instance -> host:port, TXT instance, one A record per preset address of the host (and no
// other address), and the DNS-SD enumeration PTR "_services._dns-sd._udp.<domain>". Service
// records live 3200 s, address records 120 s; SRV, TXT and A carry the cache-flush bit when
// `cacheFlush` is set (PTR records are shared and never do). Register first probes for the
// names (three QU queries 250 ms apart); when another responder already answers for the host
// name, the host becomes "<instance>-dirod.<domain>" (the machine's own responder is never made
// to rename itself). It then announces twice, one second apart, and answers queries: QU
// questions and legacy (source port other than 5353) queries by unicast to the asker, QM
// questions by multicast on the interface they came in on; known answers are suppressed.
// Shutdown (and the destructor) sends goodbyes (TTL 0) for every record and closes the socket.
//
// Events: the service's callback is called from the responder's thread: kind 3 after a
// question was answered by unicast, kind 4 by multicast, with the question, the response, the
// interface index and the peer ("a.b.c.d:port"); a failed read or send gives an Event with
// `err` set (kind 0).
//
// Browser. Browse sends QM queries for "<service>.<domain>" PTR on every interface (at once,
// then after 1, 2, 4 ... seconds), asks for the SRV/TXT and A records still missing, and
// returns at the end of the time every instance seen with its SRV record.
//
// Neither sends anything but to 224.0.0.251:5353 and to a peer that asked. Thread safety: a
// Responder is driven by its own thread; Shutdown may be called from any thread, once or more.
// Browse keeps no state between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/mdns/dns.h"
#include "common/mutex.h"

namespace dirod::mdns {

inline constexpr uint32_t kServiceTTL = 3200;
inline constexpr uint32_t kHostTTL = 120;

struct Event {
  int kind = 0;  // 3 unicast answer, 4 multicast answer
  common::Error err;
  Question question;
  Message response;
  int ifIndex = 0;
  std::string peer;  // "a.b.c.d:port"
};

struct Service {
  std::string instance;  // "myhost"
  std::string service;   // "_dirod._tcp"
  std::string domain;    // "local." (a missing trailing dot is added)
  std::string host;      // the host label; empty: the instance
  int port = 0;
  std::vector<std::string> txt;  // "key=value", in order
  std::vector<std::string> ips;  // preset IPv4 addresses; empty: every joined interface's
  bool cacheFlush = true;
  std::function<void(const Event&)> callback;  // may be empty
  // How long each probe waits for an answer (tests shorten it).
  std::chrono::milliseconds probeWait{250};
};

class Responder {
 public:
  // Opens the socket, probes and starts answering; the socket's failure is returned.
  static common::Result<std::unique_ptr<Responder>> Register(Service s);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Sends the goodbyes, stops the thread and closes the socket; later calls do nothing.
  void Shutdown();
  // The host name of the SRV record ("myhost.local." or "myhost-dirod.local.").
  const std::string& HostName() const { return hostFqdn_; }

 private:
  explicit Responder(Service s);
  void run();
  void answer(const Message& q, const std::string& peerIP, int peerPort, int ifIndex);
  std::vector<Record> allRecords(uint32_t scale) const;
  void sendMulticast(const Message& m, int onlyIf = 0);

  Service svc_;
  std::string serviceFqdn_, instanceFqdn_, hostFqdn_, enumFqdn_;
  std::vector<std::array<uint8_t, 4>> addrs_;
  int fd_ = -1;
  std::vector<int> ifaces_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  common::Mutex shutdownMu_;
  bool shut_ GUARDED_BY(shutdownMu_) = false;
};

// One instance found by Browse.
struct Entry {
  std::string instance;  // unescaped
  std::string host;
  int port = 0;
  std::vector<std::string> txt;
  std::vector<std::string> ipv4;
};

// See the top of this file. The socket's failure is returned ("Failed to create resolver" is
// for the caller to add); a failed first send is returned as "send: <cause>".
common::Result<std::vector<Entry>> Browse(const common::Context& ctx, const std::string& service,
                                          const std::string& domain,
                                          std::chrono::milliseconds timeout);

// The socket both use (exposed for tests): bound to 0.0.0.0:5353 and joined on the interfaces
// given back.
struct Socket {
  int fd = -1;
  std::vector<int> ifaces;
  std::vector<std::array<uint8_t, 4>> ifaceAddrs;  // the first IPv4 address of each
};
common::Result<Socket> OpenSocket();

}  // namespace dirod::mdns
