/*
 * Announces one service over multicast DNS and answers queries about it. Register opens the
 * socket, probes whether the host name is in use and then starts the thread that runs run(), which
 * sends two announcements and answers queries until stop_ is set. Answers, probes, announcements
 * and goodbyes all draw on allRecords, so a changed host name shows up in each of them. Shutdown
 * joins the thread before it sends goodbyes and closes the socket, so sending needs no lock; only
 * the copy hostShown_ is guarded by nameMu_.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/mdns/io.h"
#include "common/mdns/mdns.h"

namespace dirod::mdns {

using common::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Leaves TTL and cacheFlush out of the comparison: a record listed by an asker has a TTL that has
// been counting down, yet is still the same record.
bool sameData(const Record& a, const Record& b) {
  if (a.type != b.type || !SameName(a.name, b.name)) return false;
  switch (a.type) {
    case kTypeA:
      return a.a == b.a;
    case kTypePTR:
      return SameName(a.target, b.target);
    case kTypeSRV:
      return a.port == b.port && SameName(a.target, b.target);
    case kTypeTXT:
      return a.txt == b.txt;
    default:
      return a.raw == b.raw;
  }
}

// The class is masked first, so a flag bit outside kClassMask does not stop a match.
bool matches(const Question& q, const Record& r) {
  const uint16_t cls = q.cls & kClassMask;
  if (cls != kClassIN && cls != kTypeANY) return false;
  return (q.type == kTypeANY || q.type == r.type) && SameName(q.name, r.name);
}

}  // namespace

Responder::Responder(Service s) : svc_(std::move(s)) {
  // The domain must be normalised first: the service and enumeration names append it by plain
  // concatenation, and the instance name is built on the service name.
  svc_.domain = Fqdn(svc_.domain.empty() ? "local." : svc_.domain);
  serviceFqdn_ = Fqdn(svc_.service) + svc_.domain;
  instanceFqdn_ = JoinName(svc_.instance, serviceFqdn_);
  hostFqdn_ = JoinName(svc_.host.empty() ? svc_.instance : svc_.host, svc_.domain);
  enumFqdn_ = "_services._dns-sd._udp." + svc_.domain;
}

Responder::~Responder() { Shutdown(); }

// Every record of the service; TTLs multiplied by `scale` (0 for goodbyes).
std::vector<Record> Responder::allRecords(uint32_t scale) const {
  std::vector<Record> out;
  Record ptr;
  ptr.name = serviceFqdn_;
  ptr.type = kTypePTR;
  // With scale 0 the TTL becomes 0, which tells caches to drop the record.
  ptr.ttl = kServiceTTL * scale;
  ptr.target = instanceFqdn_;
  out.push_back(ptr);
  Record srv;
  srv.name = instanceFqdn_;
  srv.type = kTypeSRV;
  srv.ttl = kServiceTTL * scale;
  // The flag is set on SRV, TXT and A, whose names belong to this responder. The two PTR records
  // go without it, because other responders may hold PTR records under the same names and a flush
  // would evict theirs.
  srv.cacheFlush = svc_.cacheFlush;
  srv.port = static_cast<uint16_t>(svc_.port);
  srv.target = hostFqdn_;
  out.push_back(srv);
  Record txt;
  txt.name = instanceFqdn_;
  txt.type = kTypeTXT;
  txt.ttl = kServiceTTL * scale;
  txt.cacheFlush = svc_.cacheFlush;
  txt.txt = svc_.txt;
  out.push_back(txt);
  for (const auto& b : addrs_) {
    Record a;
    a.name = hostFqdn_;
    a.type = kTypeA;
    a.ttl = kHostTTL * scale;
    a.cacheFlush = svc_.cacheFlush;
    a.a = b;
    out.push_back(a);
  }
  // Lets browsers that ask which service types exist find this one.
  Record en;
  en.name = enumFqdn_;
  en.type = kTypePTR;
  en.ttl = kServiceTTL * scale;
  en.target = serviceFqdn_;
  out.push_back(en);
  return out;
}

// Encodes once and sends a copy on each joined interface, or just on onlyIf when that is not 0. A
// failure is reported through the callback and does not keep the other interfaces from being
// served.
void Responder::sendMulticast(const Message& m, int onlyIf) {
  const std::string bytes = Encode(m);
  for (int idx : ifaces_) {
    if (onlyIf != 0 && idx != onlyIf) continue;
    if (Error err = SendTo(fd_, bytes, kGroup, 5353, idx); err.Failed()) {
      if (svc_.callback) {
        Event ev;
        ev.err = err;
        svc_.callback(ev);
      }
    }
  }
}

// Blocks for up to three times probeWait while probing; a conflict ends the wait early.
common::Result<std::unique_ptr<Responder>> Responder::Register(Service s) {
  std::unique_ptr<Responder> r(new Responder(std::move(s)));
  auto sock = OpenSocket();
  if (!sock) return sock.error();
  r->fd_ = sock->fd;
  r->ifaces_ = sock->ifaces;
  // Entries that are not IPv4 text are skipped. The interface addresses are used only when the
  // caller's list is empty, not when its entries fail to parse.
  for (const std::string& ip : r->svc_.ips) {
    std::array<uint8_t, 4> b{};
    if (::inet_pton(AF_INET, ip.c_str(), b.data()) == 1) r->addrs_.push_back(b);
  }
  if (r->svc_.ips.empty()) r->addrs_ = sock->ifaceAddrs;

  // Probing: does anyone answer for our host name already?
  bool hostTaken = false;
  Datagram d;
  for (int i = 0; i < 3 && !hostTaken; ++i) {
    Message probe;
    Question qi{r->instanceFqdn_, kTypeANY, kClassIN, true};
    Question qh{r->hostFqdn_, kTypeANY, kClassIN, true};
    probe.questions = {qi, qh};
    // The proposed records let another responder compare them with its own, as probesOurHost does.
    // The PTR records stay out because their names are shared.
    for (Record& rec : r->allRecords(1)) {
      if (SameName(rec.name, r->instanceFqdn_) || SameName(rec.name, r->hostFqdn_)) {
        probe.authorities.push_back(rec);
      }
    }
    r->sendMulticast(probe);
    const auto until = Clock::now() + r->svc_.probeWait;
    while (Clock::now() < until && !hostTaken) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      // Rounding down can turn the last 0.4 ms into 0, which would make the loop spin, and a
      // negative wait would make poll block without limit; hence at least 1 ms.
      auto got = RecvFrom(r->fd_, static_cast<int>(std::max<long>(left, 1)), d);
      if (!got || !*got) continue;
      auto m = Decode(std::span<const uint8_t>(d.buf.data(), d.size));
      if (!m || !m->IsResponse()) continue;
      for (const auto* sec : {&m->answers, &m->additionals}) {
        for (const Record& rec : *sec) {
          // Any address record for the host name counts as a conflict; the address itself is not
          // compared.
          if ((rec.type == kTypeA || rec.type == kTypeAAAA) && SameName(rec.name, r->hostFqdn_)) {
            hostTaken = true;
          }
        }
      }
    }
  }
  if (hostTaken) {
    // The new name is not probed again, and moved_ keeps run() from changing it a second time.
    r->hostFqdn_ = JoinName(r->svc_.instance + "-dirod", r->svc_.domain);
    r->moved_ = true;
  }
  {
    common::MutexLock l(r->nameMu_);
    r->hostShown_ = r->hostFqdn_;
  }
  // Started last, so the thread sees all fields set above without a lock. The raw pointer stays
  // valid because the destructor joins the thread through Shutdown.
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

void Responder::run() {
  // Two announcements, one second apart, then answers only.
  auto nextAnnounce = Clock::now();
  int announced = 0;
  Datagram d;
  while (!stop_.load()) {
    if (announced < 2 && Clock::now() >= nextAnnounce) {
      Message m;
      m.flags = 0x8400;
      m.answers = allRecords(1);
      sendMulticast(m);
      ++announced;
      nextAnnounce = Clock::now() + std::chrono::seconds(1);
    }
    // The 100 ms limit bounds how long Shutdown waits for this thread and how late an announcement
    // can go out.
    auto got = RecvFrom(fd_, 100, d);
    if (!got) {
      if (svc_.callback) {
        Event ev;
        ev.err = got.error();
        svc_.callback(ev);
      }
      continue;
    }
    if (!*got) continue;
    auto m = Decode(std::span<const uint8_t>(d.buf.data(), d.size));
    // Also drops our own announcements when multicast loops them back, since they are responses.
    if (!m || m->IsResponse() || m->questions.empty()) continue;
    if (svc_.yieldHostName && !moved_ && probesOurHost(*m)) {
      moveHost();
      // The new name has not been announced yet, so both announcements are sent again.
      announced = 0;
      nextAnnounce = Clock::now();
      continue;
    }
    answer(*m, d.peerIP, d.peerPort, d.ifIndex);
  }
}

// A probe (a query with proposed records) for our host name whose address records are not
// exactly ours: another responder is claiming the name.
bool Responder::probesOurHost(const Message& q) const {
  if (q.authorities.empty()) return false;
  bool asks = false;
  for (const Question& question : q.questions) {
    if (SameName(question.name, hostFqdn_)) asks = true;
  }
  if (!asks) return false;
  size_t proposed = 0;
  for (const Record& r : q.authorities) {
    if (!SameName(r.name, hostFqdn_)) continue;
    // We hold only A records under the host name, so any other type proposed for it comes from
    // someone else.
    if (r.type != kTypeA) return true;
    if (std::find(addrs_.begin(), addrs_.end(), r.a) == addrs_.end()) return true;
    ++proposed;
  }
  // Catches a proposal that is only a part of ours: with two addresses of our own, a probe naming
  // one of them gives 1 != 2 and is a conflict, while one naming both is not.
  return proposed != addrs_.size();
}

// The goodbye has to be sent before hostFqdn_ changes, because allRecords reads the current name.
// Only SRV and A mention the host, so the PTR and TXT records stay valid in caches.
void Responder::moveHost() {
  Message bye;
  bye.flags = 0x8400;
  for (Record& r : allRecords(0)) {
    if (r.type == kTypeSRV || r.type == kTypeA) bye.answers.push_back(r);
  }
  sendMulticast(bye);
  hostFqdn_ = JoinName(svc_.instance + "-dirod", svc_.domain);
  moved_ = true;
  common::MutexLock l(nameMu_);
  hostShown_ = hostFqdn_;
}

// Sends one response per question and stays silent when nothing matches or the asker already knows
// it all. A source port other than 5353 marks a plain DNS resolver rather than an mDNS peer.
void Responder::answer(const Message& q, const std::string& peerIP, int peerPort, int ifIndex) {
  const bool legacy = peerPort != 5353;
  const std::vector<Record> records = allRecords(1);
  for (const Question& question : q.questions) {
    Message resp;
    resp.flags = 0x8400;
    for (const Record& r : records) {
      if (!matches(question, r)) continue;
      bool known = false;
      for (const Record& k : q.answers) {
        // A known answer suppresses ours only while at least half its life is left: for a TTL of
        // 120, one listed with 60 is left out and one with 59 is sent again.
        if (sameData(k, r) && k.ttl >= r.ttl / 2) known = true;
      }
      if (!known) resp.answers.push_back(r);
    }
    if (resp.answers.empty()) continue;
    // What the asker will want next.
    auto addExtra = [&](uint16_t type, const std::string& name) {
      for (const Record& r : records) {
        if (r.type == type && SameName(r.name, name)) resp.additionals.push_back(r);
      }
    };
    for (const Record& a : std::vector<Record>(resp.answers)) {
      // The enumeration PTR points to the service type, not the instance, so it brings no extra
      // records.
      if (a.type == kTypePTR && SameName(a.target, instanceFqdn_)) {
        addExtra(kTypeSRV, instanceFqdn_);
        addExtra(kTypeTXT, instanceFqdn_);
        addExtra(kTypeA, hostFqdn_);
      } else if (a.type == kTypeSRV) {
        addExtra(kTypeA, hostFqdn_);
      }
    }
    const bool unicast = legacy || question.unicastResponse;
    if (legacy) {  // RFC 6762 section 6.7
      // A plain resolver matches replies by id and question, and would read the cache-flush bit as
      // part of the class. TTLs are capped at 10 seconds.
      resp.id = q.id;
      resp.questions.push_back(question);
      for (auto* sec : {&resp.answers, &resp.additionals}) {
        for (Record& r : *sec) {
          r.ttl = std::min<uint32_t>(r.ttl, 10);
          r.cacheFlush = false;
        }
      }
    }
    Error err;
    if (unicast) {
      err = SendTo(fd_, Encode(resp), peerIP, peerPort, 0);
    } else {
      err = SendTo(fd_, Encode(resp), kGroup, 5353, ifIndex);
    }
    // The callback runs on the receiving thread, so a slow one delays further answers.
    if (!svc_.callback) continue;
    Event ev;
    ev.kind = unicast ? 3 : 4;
    ev.err = err;
    ev.question = question;
    ev.response = std::move(resp);
    ev.ifIndex = ifIndex;
    ev.peer = peerIP + ":" + std::to_string(peerPort);
    svc_.callback(ev);
  }
}

// The lock is held to the end, so a second concurrent caller returns only after the first has
// finished. The callback must not call this: it runs on the thread being joined or, for a failing
// goodbye, with shutdownMu_ held.
void Responder::Shutdown() {
  common::MutexLock lock(shutdownMu_);
  if (shut_) return;
  shut_ = true;
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    Message bye;
    bye.flags = 0x8400;
    bye.answers = allRecords(0);
    sendMulticast(bye);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace dirod::mdns
