/*
 * Checks how local addresses are listed and ordered, how an address is judged to be on the local
 * network, how TCP dialling reports errors, and how bursts of address changes become single
 * notices. Ordering rules are tested with `FakeSource`, then again on real interfaces in a network
 * namespace. `BurstFolder` gets invented time points, so its test never sleeps. The listener test
 * runs the whole chain, from kernel message through folding to `ChangeNotice`, with a monitor
 * thread that has to be joined.
 */
#include "common/net/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/unit/netns.h"

using namespace dirod;

namespace {

// Feeds ListIPs fixed addresses and a fixed default route, so that the results do not depend on
// the machine.
class FakeSource : public net::AddressSource {
 public:
  FakeSource(std::vector<std::string> addrs, std::string def)
      : addrs_(std::move(addrs)), def_(std::move(def)) {}
  common::Result<std::vector<std::string>> InterfaceAddrs() override {
    // `fail_` is checked at call time, so a test can set it after construction.
    if (fail_) return common::Error::New("route ip+net: no interfaces");
    return addrs_;
  }
  std::string DefaultRouteAddr() override { return def_; }
  bool fail_ = false;

 private:
  std::vector<std::string> addrs_;
  std::string def_;
};

using List = std::vector<std::string>;

TEST(ListIPs, OrdersByNearnessToTheDefaultRouteAndFilters) {
  struct Case {
    const char* why;
    List addrs;
    std::string def;
    List want;
  };
  const Case cases[] = {
      {"default first, then its /24, its /16, the rest; later addresses first in each group",
       {"127.0.0.1", "192.168.1.20", "192.168.7.9", "192.168.1.30", "10.0.0.5", "192.168.1.40",
        "172.17.0.1", "fd00::5", "169.254.3.3"},
       "192.168.1.20",
       {"192.168.1.20", "192.168.1.40", "192.168.1.30", "192.168.7.9", "10.0.0.5"}},
      {"the same without a default route: all in the last group, in reverse order",
       {"127.0.0.1", "192.168.1.20", "192.168.7.9", "192.168.1.30", "10.0.0.5", "192.168.1.40",
        "172.17.0.1", "fd00::5", "169.254.3.3"},
       "",
       {"192.168.1.40", "10.0.0.5", "192.168.1.30", "192.168.7.9", "192.168.1.20"}},
      {"only the container bridge besides loopback: empty", {"127.0.0.1", "172.17.0.1"}, "", {}},
      {"skipped: IPv6, loopback, link-local, multicast, unspecified, broadcast, docker bridge",
       {"::1", "fe80::1", "fd00::2", "127.0.0.1", "169.254.3.4", "224.0.0.1", "0.0.0.0",
        "255.255.255.255", "172.17.0.1", "172.17.0.2", "8.8.8.8"},
       "",
       {"8.8.8.8", "172.17.0.2"}},
      {"a default text that is no address counts as none",
       {"10.0.0.2", "10.0.0.1"},
       "10.0.0.1x",
       {"10.0.0.1", "10.0.0.2"}},
      {"repeats count once", {"10.0.0.2", "10.0.0.2"}, "10.0.0.2", {"10.0.0.2"}},
      {"only loopback: empty without an error", {"127.0.0.1", "::1"}, "", {}},
  };
  for (const Case& c : cases) {
    FakeSource src(c.addrs, c.def);
    auto got = net::ListIPs(src);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(*got, c.want) << c.why;
  }
}

TEST(ListIPs, ListingFailureIsReturned) {
  FakeSource src({"10.0.0.1"}, "");
  // The source still holds a usable address, so this shows that the error wins and arrives with
  // its text unchanged.
  src.fail_ = true;
  auto got = net::ListIPs(src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "route ip+net: no interfaces");
}

TEST(ListIPs, SystemSourceGivesOnlyIPv4GlobalUnicast) {
  auto got = net::ListIPs();
  ASSERT_TRUE(got) << got.error().Text();
  // The machine's addresses are unknown, so only their form is checked, and an empty list passes.
  for (const std::string& ip : *got) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

TEST(IsSameSubnet, SlashSixteenOfTheTarget) {
  const List own = {"192.168.1.20", "10.7.0.1"};
  struct Case {
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.20", true},   // itself
      {"192.168.200.7", true},  // same /16, another /24
      {"192.169.1.20", false},  // neighbour /16
      {"10.7.255.255", true},
      {"10.8.0.1", false},
      {"127.0.0.1", false},  // loopback is not a LAN network here
      {"::1", false},        // IPv6 never matches
      {"[", false},          // what a bracketed IPv6 remote address used to give
      {"", false},
      {"192.168.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::IsSameSubnet(c.target, own), c.want) << c.target;
  }
  // Without own addresses there is nothing to match, so even a private address is refused.
  EXPECT_FALSE(net::IsSameSubnet("192.168.1.20", {}));
}

TEST(IsLANAddress, LoopbackOrOwnNetworksOnly) {
  const List own = {"192.168.1.20"};
  struct Case {
    const char* ip;
    bool want;
  };
  // Loopback counts in IPv4, IPv6 and IPv4-mapped form. A host name such as `chromecast.local` is
  // refused as text, so the answer never depends on a lookup.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.44.2", true},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"chromecast.local", false},
      {"", false},
      {"224.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(net::IsLANAddress(c.ip, own), c.want) << c.ip;
  EXPECT_FALSE(net::IsLANAddress("192.168.44.2", {}));
}

TEST(DialTCP, AcceptedRefusedAndBadInput) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);
  const auto bg = common::Context::Background();
  // No accept is needed: the kernel completes the handshake for a listening socket and keeps the
  // connection in its backlog.
  EXPECT_TRUE(net::DialTCP(bg, "127.0.0.1", port, std::chrono::seconds(2)).IsNone());
  ::close(fd);

  // With the listener closed, nothing accepts on this port any more, which produces the refusal.
  common::Error refused = net::DialTCP(bg, "127.0.0.1", port, std::chrono::seconds(2));
  ASSERT_FALSE(refused.IsNone());
  EXPECT_EQ(refused.Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_EQ(net::DialTCP(bg, "127.0.0.1", 0, std::chrono::seconds(1)).Text(),
            "dial tcp 127.0.0.1:0: invalid port");
  // Names are not resolved, so even `localhost` is an invalid address here.
  EXPECT_EQ(net::DialTCP(bg, "localhost", 80, std::chrono::seconds(1)).Text(),
            "dial tcp localhost:80: invalid address");
}

TEST(BurstFolder, OneNoticePerBurstFiveSecondsAfterItsFirstChange) {
  using namespace std::chrono_literals;
  // An arbitrary start well after the clock's epoch; later times are offsets from it.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  net::BurstFolder f(5s);
  EXPECT_FALSE(f.Fire(t0));
  f.Change(t0);
  f.Change(t0 + 1s);
  f.Change(t0 + 2s);
  EXPECT_FALSE(f.Fire(t0 + 4999ms));
  // The delay runs from the first change. Counted from the last one at 2 s, the notice would be
  // due only at 7 s and this call would return false.
  EXPECT_TRUE(f.Fire(t0 + 5s));
  EXPECT_FALSE(f.Fire(t0 + 6s));  // the burst's later changes send nothing more
  // A change after the notice opens a new burst with its own five seconds, so it is due at 10 + 5
  // = 15 s.
  f.Change(t0 + 10s);
  EXPECT_EQ(f.Due(), t0 + 15s);
  EXPECT_TRUE(f.Fire(t0 + 15s));
}

TEST(ChangeNotice, PendingNoticesFoldAndWaitEndsWithTheContext) {
  net::ChangeNotice n;
  n.Post();
  n.Post();
  EXPECT_TRUE(n.Wait(common::Context::Background()));
  // The two posts were folded into one, and the Wait above has already taken it.
  EXPECT_FALSE(n.TryTake());
  auto [ctx, cancel] =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(n.Wait(ctx));
  cancel();
}

// The kernel's messages in a namespace of the test's own: one notice per burst of address
// changes, and the system listing follows the namespace's interfaces.
TEST(IPAddrListener, AddressChangesInANamespaceGiveOneNoticePerBurst) {
  DIROD_IN_NETNS(std::vector<std::string>{}, []() -> std::string {
    using namespace std::chrono_literals;
    auto l = net::NewIPAddrListener();
    if (!l) return l.error().Text();
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    net::ChangeNotice notice;
    // Once this thread runs, the test must not return before the join, since destroying a joinable
    // std::thread ends the process. Later failures are therefore kept in `why`.
    std::thread t([&] { (*l)->MonitorIPChange(ctx, notice, 300ms); });
    auto run = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); };
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    run("ip addr add 192.168.1.20/24 dev v0");
    run("ip addr add 192.168.7.9/24 dev v0");
    run("ip addr add 10.0.0.5/24 dev v1");
    auto [w1, c1] = common::Context::WithTimeout(ctx, 2s);
    if (!notice.Wait(w1)) why = "no notice";
    // `t0` is taken before the first change, so the notice cannot be due earlier than 300 ms after
    // it; 50 ms are left as slack.
    if (std::chrono::steady_clock::now() - t0 < 250ms) why = "notice before the delay";
    // Twice the folding delay, long enough for a wrongly started second burst to send its notice.
    std::this_thread::sleep_for(600ms);
    if (why.empty() && notice.TryTake()) why = "a second notice for one burst";
    auto ips = net::ListIPs();
    if (why.empty() && (!ips || ips->size() != 3)) why = "listing";
    // The monitor runs until its context ends, so cancelling has to come before the join.
    cancel();
    t.join();
    c1();
    return why;
  });
}
// The system source in a namespace holding the interfaces of the ordering rule: the default
// route's address first, its /24 later-first, then its /16, then the rest.
TEST(ListIPs, SystemOrderInANamespace) {
  // Host routes (/32) only, so that every address is a primary one and the kernel lists them
  // in the order they were added.
  const std::vector<std::string> setup = {
      "ip addr add 192.168.1.20/32 dev v0",
      "ip addr add 192.168.7.9/32 dev v0",
      "ip addr add 192.168.1.30/32 dev v0",
      "ip addr add 10.0.0.5/32 dev v0",
      "ip addr add 192.168.1.40/32 dev v0",
      "ip addr add 172.17.0.1/32 dev v0",
      "ip addr add 169.254.3.3/32 dev v0",
      "ip route add default via 192.168.1.1 dev v0 onlink src 192.168.1.20"};
  DIROD_IN_NETNS(setup, []() -> std::string {
    auto got = net::ListIPs();
    if (!got) return got.error().Text();
    const List want = {"192.168.1.20", "192.168.1.40", "192.168.1.30", "192.168.7.9", "10.0.0.5"};
    if (*got == want) return "";
    std::string text;
    for (const auto& ip : *got) text += ip + " ";
    return "got " + text;
  });
}
}  // namespace
