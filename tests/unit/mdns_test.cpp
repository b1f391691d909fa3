/*
 * Checks the mDNS message codec, browsing and the responder. The codec test needs no network. The
 * responder tests pass a lambda to DIROD_IN_NETNS, and that lambda returns an empty string on
 * success or a short text naming the step that failed. `dirodService` supplies the usual
 * registration, while `listen5353` and `drain` turn real multicast traffic into decoded messages.
 * Steps inside one lambda depend on their order, because sockets keep datagrams queued between
 * drains and recorded event kinds accumulate.
 */
#include "common/mdns/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/mdns/dns.h"
#include "tests/unit/netns.h"

using namespace dirod;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kAddrs = {"ip addr add 192.168.1.20/24 dev v0",
                                         "ip addr add 192.168.1.40/24 dev v1"};

TEST(DNS, EncodeDecodeRoundTripAndPresentation) {
  mdns::Message m;
  // 0x8400 is the response bit 0x8000 plus the authoritative bit 0x0400, as in an mDNS answer.
  m.flags = 0x8400;
  // The final `true` asks for a unicast reply. On the wire it is the top bit of the 16-bit class
  // field, so decoding has to separate it from class IN again.
  m.questions.push_back({"_dirod._tcp.local.", mdns::kTypePTR, mdns::kClassIN, true});
  mdns::Record srv;
  // The instance is a single label that contains a dot. JoinName has to escape it, or the name
  // would split into the labels `my` and `host`. SplitFirstLabel undoes the escape further down.
  srv.name = mdns::JoinName("my.host", "_dirod._tcp.local.");
  srv.type = mdns::kTypeSRV;
  srv.ttl = 3200;
  srv.cacheFlush = true;
  srv.port = 8000;
  srv.target = "myhost.local.";
  mdns::Record txt;
  txt.name = srv.name;
  txt.type = mdns::kTypeTXT;
  txt.ttl = 3200;
  txt.txt = {"os=darwin", "uuid=abc"};
  mdns::Record a;
  a.name = "myhost.local.";
  a.type = mdns::kTypeA;
  a.ttl = 120;
  a.a = {192, 168, 1, 20};
  m.answers = {srv, txt};
  m.additionals = {a};
  const std::string wire = mdns::Encode(m);
  auto back = mdns::Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].name, "my\\.host._dirod._tcp.local.");
  EXPECT_TRUE(back->answers[0].cacheFlush);
  // The two zeros are priority and weight, which the record above never sets. The cache-flush bit
  // does not show in the printed class.
  EXPECT_EQ(back->answers[0].String(),
            "my\\.host._dirod._tcp.local.\t3200\tIN\tSRV\t0 0 8000 myhost.local.");
  EXPECT_EQ(back->answers[1].String(),
            "my\\.host._dirod._tcp.local.\t3200\tIN\tTXT\t\"os=darwin\" \"uuid=abc\"");
  EXPECT_EQ(back->additionals[0].String(), "myhost.local.\t120\tIN\tA\t192.168.1.20");
  EXPECT_EQ(mdns::SplitFirstLabel(back->answers[0].name).first, "my.host");

  // Truncation anywhere is refused, never read past the end.
  for (size_t n = 0; n < wire.size(); ++n) {
    // The header still promises one question, two answers and one additional, so even a cut that
    // falls exactly between two records has to fail.
    auto cut =
        mdns::Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), n));
    EXPECT_FALSE(cut) << n;
  }
  // A compression pointer to itself is refused.
  const uint8_t loop[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
  // The twelve header bytes announce one question, whose name starts at offset 12. The bytes 0xc0,
  // 12 point to offset 12 again, so following them without a limit would never end.
  EXPECT_FALSE(mdns::Decode(loop));
}

// A raw socket on 5353 of the namespace that records what it hears.
int listen5353() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The reuse options have to be set before bind, because the responder under test already uses
  // port 5353 in the same namespace.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // The address stays zero, which is INADDR_ANY, so datagrams sent to the group are delivered as
  // well as those sent to a local address.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5353);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ip_mreqn m{};
  ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(if_nametoindex("v1"));
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return fd;
}

// Listens for the whole of `for_` even after messages have arrived, so a caller can check an exact
// count. Datagrams that do not decode are dropped.
std::vector<mdns::Message> drain(int fd, std::chrono::milliseconds for_) {
  std::vector<mdns::Message> out;
  const auto end = std::chrono::steady_clock::now() + for_;
  uint8_t buf[9000];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms slice bounds how far the loop can overrun `end`. A timeout or a failed poll just
    // leads back to the time check.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    auto m = mdns::Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (m) out.push_back(*m);
  }
  return out;
}

// `host` stays unset, and the tests expect the host name to come from the instance, as
// `myhost.local.`. Callers get their own copy and can adjust it before registering.
mdns::Service dirodService() {
  mdns::Service s;
  s.instance = "myhost";
  s.service = "_dirod._tcp";
  s.domain = "local.";
  s.port = 8000;
  s.txt = {"os=darwin", "uuid=u-1"};
  s.ips = {"192.168.1.20"};
  s.probeWait = 100ms;
  return s;
}

TEST(Responder, BrowseFindsTheServiceWithExactlyThePresetAddresses) {
  DIROD_IN_NETNS(kAddrs, []() -> std::string {
    auto r = mdns::Responder::Register(dirodService());
    if (!r) return "register: " + r.error().Text();
    // The domain lacks its final dot here while the service registers `local.`; both spellings
    // have to match.
    auto found = mdns::Browse(common::Context::Background(), "_dirod._tcp", "local", 1500ms);
    if (!found) return "browse: " + found.error().Text();
    if (found->size() != 1) return "found " + std::to_string(found->size());
    const mdns::Entry& e = (*found)[0];
    if (e.instance != "myhost" || e.port != 8000 || e.host != "myhost.local.")
      return "entry " + e.host;
    if (e.txt != std::vector<std::string>{"os=darwin", "uuid=u-1"}) return "txt";
    if (e.ipv4 != std::vector<std::string>{"192.168.1.20"}) return "addresses";
    // Another service type finds nothing, after the full time.
    const auto t0 = std::chrono::steady_clock::now();
    auto none = mdns::Browse(common::Context::Background(), "_other._tcp", "local", 500ms);
    if (!none || !none->empty()) return "other type";
    // The bound is 50 ms below the requested 500 ms. That leaves some slack and still catches a
    // browse that returns early because nothing answered.
    if (std::chrono::steady_clock::now() - t0 < 450ms) return "browse ended early";
    return "";
  });
}

TEST(Responder, AnswersQUByUnicastQMByMulticastAndSaysGoodbye) {
  DIROD_IN_NETNS(kAddrs, []() -> std::string {
    // The callback can run on another thread, so `kinds` is only touched under `mu`. Both are
    // declared before the responder, so they outlive it.
    std::mutex mu;
    std::vector<int> kinds;
    mdns::Service s = dirodService();
    s.callback = [&](const mdns::Event& ev) {
      std::lock_guard<std::mutex> l(mu);
      if (ev.err.IsNone()) kinds.push_back(ev.kind);
    };
    auto r = mdns::Responder::Register(s);
    if (!r) return "register: " + r.error().Text();
    // Opened once Register has returned, so an announcement sent before that would be missing from
    // the count below.
    const int watcher = listen5353();
    auto announced = drain(watcher, 1500ms);
    int announcements = 0;
    for (const auto& m : announced) {
      if (!m.IsResponse()) continue;
      ++announcements;
      for (const auto& rec : m.answers) {
        if (rec.type == mdns::kTypeSRV && (rec.ttl != 3200 || !rec.cacheFlush)) return "srv ttl";
        if (rec.type == mdns::kTypeA && (rec.ttl != 120 || !rec.cacheFlush)) return "a ttl";
        // Several hosts can offer the same service type and share its PTR name, so a flush bit
        // there would make listeners discard the other hosts' records.
        if (rec.type == mdns::kTypePTR && rec.cacheFlush) return "ptr flush";
      }
    }
    // Two announcements on each of the two interfaces, all heard on v1.
    if (announcements != 4) return "announcements " + std::to_string(announcements);
    {
      std::lock_guard<std::mutex> l(mu);
      kinds.clear();  // answers to the probes' own echoes
    }

    // A legacy query (to the group from an ephemeral port): the answer comes back to that port
    // with the query's id.
    const int q = ::socket(AF_INET, SOCK_DGRAM, 0);
    mdns::Message ask;
    ask.id = 77;
    ask.questions.push_back({"myhost._dirod._tcp.local.", mdns::kTypeSRV, mdns::kClassIN, true});
    const std::string bytes = mdns::Encode(ask);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(if_nametoindex("v1"));
    ::setsockopt(q, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    ::sendto(q, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto replies = drain(q, 500ms);
    if (replies.empty() || replies[0].id != 77 || replies[0].answers.empty()) return "legacy";
    // A legacy asker gets short lifetimes: at most 10 s here, against the 3200 s announced for the
    // same SRV record.
    if (replies[0].answers[0].ttl > 10 || replies[0].additionals.empty()) return "legacy ttl";
    ::close(q);
    {
      std::lock_guard<std::mutex> l(mu);
      if (kinds != std::vector<int>{3}) return "kinds after QU";
    }
    // A QM query from port 5353 is answered on the group.
    mdns::Message qm;
    qm.questions.push_back({"myhost.local.", mdns::kTypeA, mdns::kClassIN, false});
    const std::string qmBytes = mdns::Encode(qm);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(if_nametoindex("v1"));
    ::setsockopt(watcher, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    ::sendto(watcher, qmBytes.data(), qmBytes.size(), 0, reinterpret_cast<sockaddr*>(&group),
             sizeof group);
    bool heard = false;
    // The watcher can hear its own query, and the earlier legacy query may still be queued, so
    // only responses count.
    for (const auto& m : drain(watcher, 500ms)) {
      for (const auto& rec : m.answers) {
        if (m.IsResponse() && rec.type == mdns::kTypeA && rec.AText() == "192.168.1.20")
          heard = true;
      }
    }
    if (!heard) return "no multicast answer";
    {
      std::lock_guard<std::mutex> l(mu);
      // `kinds` was not cleared after the first query, so its 3 still stands before the new 4.
      if (kinds != std::vector<int>{3, 4}) return "kinds after QM";
    }
    (*r)->Shutdown();
    bool bye = false;
    // Whatever Shutdown sent is waiting in the socket's queue. TTL 0 tells listeners to drop the
    // record.
    for (const auto& m : drain(watcher, 500ms)) {
      for (const auto& rec : m.answers) {
        if (rec.type == mdns::kTypeSRV && rec.ttl == 0) bye = true;
      }
    }
    ::close(watcher);
    return bye ? "" : "no goodbye";
  });
}

TEST(Responder, AnotherAnswerForTheHostNameMovesTheSRVTarget) {
  DIROD_IN_NETNS(kAddrs, []() -> std::string {
    // Someone else (the machine's own responder) holds myhost.local.
    mdns::Service other;
    // The service type differs from the one registered next, so the instance names do not clash
    // and the host name is the only conflict.
    other.instance = "myhost";
    other.service = "_workstation._tcp";
    other.port = 9;
    other.ips = {"192.168.1.40"};
    other.probeWait = 100ms;
    other.yieldHostName = false;
    auto first = mdns::Responder::Register(other);
    if (!first) return first.error().Text();
    auto r = mdns::Responder::Register(dirodService());
    if (!r) return r.error().Text();
    if ((*r)->HostName() != "myhost-dirod.local.") return "host " + (*r)->HostName();
    auto found = mdns::Browse(common::Context::Background(), "_dirod._tcp", "local", 1500ms);
    if (!found || found->size() != 1) return "browse";
    if ((*found)[0].ipv4 != std::vector<std::string>{"192.168.1.20"}) return "addresses";
    if ((*first)->HostName() != "myhost.local.") return "the other responder moved";
    // A responder that comes later and probes for our host name makes us move, not it.
    mdns::Service late = dirodService();
    late.instance = "late";
    late.host = "late";
    auto ours = mdns::Responder::Register(late);
    if (!ours || (*ours)->HostName() != "late.local.") return "late host";
    mdns::Service machine = other;
    machine.host = "late";
    // With its own instance name, this responder competes for `late.local.` and nothing else.
    machine.instance = "machine";
    auto m = mdns::Responder::Register(machine);
    if (!m) return m.error().Text();
    // The move may still be under way when Register returns, so the name is read only after a
    // pause.
    std::this_thread::sleep_for(300ms);
    if ((*ours)->HostName() != "late-dirod.local.") return "no move: " + (*ours)->HostName();
    return "";
  });
}

}  // namespace
