/*
 * Finds service instances by multicast DNS. Browse sends a PTR question for the service, then
 * listens until the timeout or until the context is done, repeating the query at growing
 * intervals. Replies fill two local tables, instances in order of first sight and addresses by
 * host name, and each repeated query is built from what those tables still lack. The two are
 * joined only at the end, because an address may arrive before the SRV record that names its host.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "common/mdns/io.h"
#include "common/mdns/mdns.h"

namespace dirod::mdns {

using Clock = std::chrono::steady_clock;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The flags record which replies have arrived; empty fields could not tell, as a received TXT
// record may hold no strings.
struct Found {
  std::string fqdn;
  bool haveSrv = false;
  bool haveTxt = false;
  Entry e;
};

}  // namespace

common::Result<std::vector<Entry>> Browse(const common::Context& ctx, const std::string& service,
                                          const std::string& domain,
                                          std::chrono::milliseconds timeout) {
  auto sock = OpenSocket();
  if (!sock) return sock.error();
  const int fd = sock->fd;
  const std::string serviceFqdn = Fqdn(service) + Fqdn(domain.empty() ? "local." : domain);
  std::vector<Found> found;                                   // first seen first
  std::map<std::string, std::vector<std::string>> hostAddrs;  // lower-case host -> dotted quads
  // Finds or adds an instance, so repeated PTR records create no duplicates. The reference is good
  // only until the next addition, which may move the vector's elements.
  auto instance = [&](const std::string& fqdn) -> Found& {
    for (Found& f : found) {
      if (SameName(f.fqdn, fqdn)) return f;
    }
    found.push_back(Found{fqdn, false, false, Entry{SplitFirstLabel(fqdn).first, "", 0, {}, {}}});
    return found.back();
  };
  auto query = [&]() -> common::Error {
    Message m;
    m.questions.push_back(Question{serviceFqdn, kTypePTR, kClassIN, false});
    for (const Found& f : found) {
      if (!f.haveSrv) m.questions.push_back(Question{f.fqdn, kTypeSRV, kClassIN, false});
      if (!f.haveTxt) m.questions.push_back(Question{f.fqdn, kTypeTXT, kClassIN, false});
      // Addresses can be asked for only once the SRV record has named the host. The key is
      // lower-cased and dot-terminated exactly as where addresses are stored, or the lookup would
      // miss.
      if (f.haveSrv && !hostAddrs.count(lower(Fqdn(f.e.host)))) {
        m.questions.push_back(Question{f.e.host, kTypeA, kClassIN, false});
      }
    }
    // Known answers: the instances already seen need not be repeated.
    for (const Found& f : found) {
      Record k;
      k.name = serviceFqdn;
      k.type = kTypePTR;
      k.ttl = kServiceTTL;
      k.target = f.fqdn;
      m.answers.push_back(k);
    }
    const std::string bytes = Encode(m);
    common::Error last;
    bool sent = false;
    for (int idx : sock->ifaces) {
      if (common::Error err = SendTo(fd, bytes, kGroup, 5353, idx); err.Failed()) {
        last = err;
      } else {
        sent = true;
      }
    }
    // One interface that accepts the query is enough; an error is reported only when sending
    // failed on all of them.
    if (!sent && !sock->ifaces.empty()) return last;
    return {};
  };
  const auto end = Clock::now() + timeout;
  common::Error first = query();
  if (first.Failed()) {
    ::close(fd);
    return common::Wrap(first, "send");
  }
  auto nextQuery = Clock::now() + std::chrono::seconds(1);
  auto gap = std::chrono::seconds(1);
  Datagram d;
  while (!ctx.Done() && Clock::now() < end) {
    // The gap doubles after each repeat, so queries leave at about 0, 1, 3 and 7 seconds. A failed
    // repeat is ignored, unlike a failed first query.
    if (Clock::now() >= nextQuery) {
      (void)query();
      gap *= 2;
      nextQuery = Clock::now() + gap;
    }
    // The 100 ms wait bounds how late cancellation, the deadline or the next query is noticed.
    auto got = RecvFrom(fd, 100, d);
    if (!got || !*got) continue;
    auto m = Decode(std::span<const uint8_t>(d.buf.data(), d.size));
    if (!m || !m->IsResponse()) continue;
    // Instances are collected before anything else, because the second pass attaches SRV and TXT
    // data only to known ones and a datagram may list its records in any order.
    for (const auto* sec : {&m->answers, &m->additionals}) {
      for (const Record& r : *sec) {
        if (r.type == kTypePTR && SameName(r.name, serviceFqdn) && r.ttl > 0) {
          (void)instance(r.target);
        }
      }
    }
    for (const auto* sec : {&m->answers, &m->additionals}) {
      for (const Record& r : *sec) {
        if (r.type == kTypeA && r.ttl > 0) {
          auto& v = hostAddrs[lower(Fqdn(r.name))];
          if (std::find(v.begin(), v.end(), r.AText()) == v.end()) v.push_back(r.AText());
          continue;
        }
        if (r.type != kTypeSRV && r.type != kTypeTXT) continue;
        for (Found& f : found) {
          if (!SameName(f.fqdn, r.name)) continue;
          if (r.type == kTypeSRV) {
            f.haveSrv = true;
            f.e.host = r.target;
            f.e.port = r.port;
          } else {
            f.haveTxt = true;
            f.e.txt = r.txt;
          }
        }
      }
    }
  }
  ::close(fd);
  std::vector<Entry> out;
  for (Found& f : found) {
    // Without an SRV record there is no host or port, so the instance is left out. Missing TXT or
    // address records only leave their lists empty.
    if (!f.haveSrv) continue;
    auto it = hostAddrs.find(lower(Fqdn(f.e.host)));
    if (it != hostAddrs.end()) f.e.ipv4 = it->second;
    out.push_back(std::move(f.e));
  }
  return out;
}

}  // namespace dirod::mdns
