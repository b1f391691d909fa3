/*
 * Exercises an HTTP client of a cloud service over real loopback sockets. Each test starts a small
 * scripted server on its own thread, points the client at its port, and checks both the decoded
 * results and the raw request bytes that arrived. The test thread sets the next answer before a
 * call, and the server thread picks it up under the same mutex once it has read the request, so an
 * answer stays in force until it is replaced. Requests are recorded before they are answered, so a
 * call that got its reply is already in the list.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/rizudevuz.h"

using namespace dirod;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP peer that records each request and answers with a scripted status and body
// (status 0: says nothing).
class FakeCloud {
 public:
  FakeCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    // The port in sa was left at 0, so bind chose a free one; getsockname reads back which.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket listens and port_ is known. Members declared after thread_ are
    // initialised by then too, because the constructor body runs after all of them.
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, so that serve() cannot poll or accept on a descriptor that is already
  // closed.
  ~FakeCloud() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string req;
      char buf[4096];
      // npos stands for "length not known yet"; once the blank line is found this is the full size
      // of the request.
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
        const size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          size_t cl = 0;
          const size_t at = req.find("Content-Length: ");
          // A match past the blank line would be body text, so it does not count; 16 is the length
          // of "Content-Length: ". With the blank line at offset 100 and a length of 20, want
          // becomes 124. Without the header the body is taken as empty.
          if (at != std::string::npos && at < end) cl = std::stoul(req.substr(at + 16));
          want = end + 4 + cl;
        }
      }
      int status;
      std::string body;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
        status = status_;
        body = body_;
      }
      // Holds the connection open until the destructor sets stop_. No later connection is served
      // meanwhile, so status 0 has to be the last answer of a test.
      if (status == 0) {
        while (!stop_) std::this_thread::sleep_for(20ms);
      } else {
        const std::string out =
            "HTTP/1.1 " + std::to_string(status) +
            " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_;
  int port_;
  // Atomic because the test thread writes it and the server thread reads it without holding mu_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> requests_;
};

TEST(RizuDevuz, RequestsCarryTheirMethodPathAndHeaders) {
  FakeCloud cloud;
  client::RizuDevuz rz("127.0.0.1", cloud.port());
  cloud.Answer(200, R"({"Name":"u1","Password":"p:w","SubDomain":"s1.example.org","Extra":1})");
  auto acct = rz.Register();
  ASSERT_TRUE(acct) << acct.error().Text();
  EXPECT_EQ(acct->SubDomain, "s1.example.org");
  cloud.Answer(200, R"({"Token":"t0k","Userid":7})");
  auto login = rz.Login("u1", "p:w", "box");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->Token, "t0k");
  cloud.Answer(200, R"({"ClientIP":"203.0.113.9"})");
  auto ip = rz.CreatePortMap("t0k", "", 8443, 443);
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "203.0.113.9");
  ASSERT_TRUE(rz.UpdatePortMap("", "", 8000, 8000));
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // rfind with start position 0 can match only at the very beginning, which makes it a prefix
  // test.
  EXPECT_EQ(reqs[0].rfind("POST /account HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(reqs[1].rfind("POST /login HTTP/1.1\r\n", 0), 0u);
  // base64("u1:p:w:box"): the colons of the parts are sent as they are.
  EXPECT_NE(reqs[1].find("Authorization: Basic dTE6cDp3OmJveA==\r\n"), std::string::npos);
  EXPECT_EQ(reqs[2].rfind("POST /account/portmap/8443/443 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[2].find("Authorization: token=t0k\r\n"), std::string::npos);
  EXPECT_EQ(reqs[3].rfind("PUT /account/portmap/8000/8000 HTTP/1.1\r\n", 0), 0u);
  // An empty token leaves the header out altogether instead of sending an empty "token=".
  EXPECT_EQ(reqs[3].find("Authorization"), std::string::npos);
}

TEST(RizuDevuz, PortZeroWithoutAddressSendsNothing) {
  FakeCloud cloud;
  client::RizuDevuz rz("127.0.0.1", cloud.port());
  // Succeeds with an empty address and without a request: the single entry counted below belongs
  // to the second call.
  auto got = rz.UpdatePortMap("t", "", 0, 443);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  cloud.Answer(200, R"({"ClientIP":""})");
  ASSERT_TRUE(rz.UpdatePortMap("t", "198.51.100.1", 0, 443));
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("PUT /account/portmap/0/443?ip=198.51.100.1 HTTP/1.1\r\n", 0), 0u);
}

TEST(RizuDevuz, RefusalsTransportFailuresAndSilence) {
  FakeCloud cloud;
  client::RizuDevuz rz("127.0.0.1", cloud.port());
  cloud.Answer(404, "not here\n");
  auto r = rz.Register();
  ASSERT_FALSE(r);
  // The refusal's body becomes the error text, without its trailing newline.
  EXPECT_EQ(r.error().Text(), "not here");
  cloud.Answer(403, "");
  EXPECT_EQ(rz.Login("a", "b", "c").error().Text(), "");
  cloud.Answer(200, "{not json");
  EXPECT_FALSE(rz.Register());

  // Expects nothing to listen on loopback port 1, so that the connection fails.
  client::RizuDevuz closed("127.0.0.1", 1);
  EXPECT_FALSE(closed.Register());

  cloud.Answer(0, "");
  rz.timeouts.total = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rz.Register());
  // The bound is far above the 300 ms limit, to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(RizuDevuz, SetIPMapValidatesFirstAndSendsAPlainArray) {
  FakeCloud cloud;
  client::RizuDevuz rz("127.0.0.1", cloud.port());
  cloud.Answer(200, "");
  ASSERT_TRUE(rz.SetIPMap({}).IsNone());
  types::IPMapRequest good;
  good.PrivateIP = *types::IP::Parse("192.168.1.20");
  good.MAC = types::HardwareAddr({2, 0, 0, 0, 0, 1});
  good.Port = 8000;
  types::IPMapRequest noMac = good;
  noMac.MAC = {};
  // One bad entry refuses the whole list before anything is sent, which is why only two requests
  // are counted below.
  EXPECT_EQ(rz.SetIPMap({good, noMac}).Text(), "IPMap MAC address should not be empty");
  ASSERT_TRUE(rz.SetIPMap({good}).IsNone());
  auto reqs = cloud.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The last four bytes are the end of the blank line and the body, so an empty list still goes
  // out as an empty array.
  EXPECT_EQ(reqs[0].substr(reqs[0].size() - 4), "\r\n[]");
  EXPECT_EQ(reqs[0].find("Content-Type"), std::string::npos);
  // The address is sent as base64 of its six bytes: 02 00 00 gives "AgAA" and 00 00 01 gives
  // "AAAB".
  EXPECT_NE(reqs[1].find("\"MAC\":\"AgAAAAAB\""), std::string::npos);
}

}  // namespace
