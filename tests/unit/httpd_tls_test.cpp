// The HTTP server over TLS on 127.0.0.1, with certificates from a test authority and a client
// that verifies the chain and the host name.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/cert/cert.h"
#include "common/httpd/server.h"
#include "common/httpd/tls.h"
#include "common/mutex.h"

namespace dirod::httpd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// A certificate authority made anew for each fixture. The PEM text in caPEM goes to the clients as
// trust anchor, and Issue() signs with the same ca object, so both ends of a test agree without
// any files on disk.
struct Authority {
  std::shared_ptr<cert::Cert> ca = std::make_shared<cert::Cert>();
  std::string caPEM;
  Authority() {
    EXPECT_TRUE(ca->GenerateCert(true).IsNone());
    EXPECT_TRUE(ca->WriteCert(caPEM).IsNone());
  }
  // Signs a leaf for one DNS name by pointing its CA at the authority, then passes certificate and
  // key as PEM text through FromPEM. The name must be the one the client verifies, or a handshake
  // with this certificate fails.
  std::shared_ptr<const TLSCertificate> Issue(const std::string& name) const {
    cert::Cert leaf;
    leaf.CA = ca;
    leaf.DNSNames = {name};
    EXPECT_TRUE(leaf.GenerateCert(false).IsNone());
    std::string chain;
    std::string key;
    EXPECT_TRUE(leaf.WriteCert(chain).IsNone());
    EXPECT_TRUE(leaf.WriteKey(key).IsNone());
    auto c = TLSCertificate::FromPEM(chain, key);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
};

// A server for the one name "dirod.example"; other names are refused.
struct TLSServerFixture {
  Authority authority;
  // Has to stay declared after authority, because members are initialised in declaration order.
  std::shared_ptr<const TLSCertificate> certificate = authority.Issue("dirod.example");
  // Guards logs and hellos, which the server's callbacks fill while the test thread reads them.
  common::Mutex mu;
  std::vector<std::string> logs GUARDED_BY(mu);
  std::vector<ClientHello> hellos GUARDED_BY(mu);
  std::unique_ptr<Server> server;
  std::thread serving;

  // The callbacks capture this, so the fixture must keep its address while the server lives.
  // Address, TLS options and error log are set here over whatever opts holds.
  explicit TLSServerFixture(ServerOptions opts = {},
                            std::vector<std::string> protocols = {"http/1.1"}) {
    auto tls = std::make_shared<TLSOptions>();
    tls->protocols = std::move(protocols);
    tls->getCertificate =
        [this](const ClientHello& h) -> common::Result<std::shared_ptr<const TLSCertificate>> {
      {
        // The inner block releases the lock before the name is judged. A hello is recorded even
        // when its name is then refused, and the refusal's text is looked for later in the log.
        common::MutexLock lk(mu);
        hellos.push_back(h);
      }
      if (h.serverName != "dirod.example") return common::Error::New("not this host");
      return certificate;
    };
    opts.address = "127.0.0.1";
    opts.tls = tls;
    opts.errorLog = [this](const std::string& line) {
      common::MutexLock lk(mu);
      logs.push_back(line);
    };
    server = std::make_unique<Server>(
        [](ResponseWriter& w, Request& r) {
          std::string body;
          std::array<char, 65536> buf;
          // Drains the body before replying, so the byte count in the reply proves how much
          // arrived. A failed read ends the loop as the end of the body does and shows as a
          // smaller count.
          for (;;) {
            auto n = r.Read(buf);
            if (!n || *n == 0) break;
            body.append(buf.data(), *n);
          }
          w.Header().Set("Content-Type", "text/plain");
          w.Write(r.Method() + " " + r.Path() + " " + std::to_string(body.size()) +
                  (r.TLS() ? "" : " plain"));
        },
        opts);
    // Listen runs before the thread starts, so Port() has the bound port by the time the
    // constructor returns.
    EXPECT_TRUE(server->Listen().IsNone());
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~TLSServerFixture() {
    (void)server->Shutdown(2s);
    // The join ends once Shutdown has made Serve return. A std::thread destroyed while still
    // joinable calls std::terminate, and the callbacks need the members that are destroyed after
    // this body.
    serving.join();
  }
  std::uint16_t Port() const { return server->Port(); }
  std::string Logs() {
    common::MutexLock lk(mu);
    std::string out;
    for (auto& l : logs) out += l + "\n";
    return out;
  }
};

// A verifying client: the authority's certificate as its only trust anchor.
struct TLSClient {
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_client};
  // Optional, so that the stream can be created after the context has its verify mode, which a new
  // stream takes over from it.
  std::optional<ssl::stream<tcp::socket>> stream;

  TLSClient(const std::string& caPEM, std::uint16_t port, const std::string& sni,
            const std::vector<std::string>& alpn = {"http/1.1"}) {
    ctx.add_certificate_authority(asio::buffer(caPEM));
    ctx.set_verify_mode(ssl::verify_peer);
    stream.emplace(io, ctx);
    // The same name is checked against the certificate and sent to the server as SNI.
    stream->set_verify_callback(ssl::host_name_verification(sni));
    SSL_set_tlsext_host_name(stream->native_handle(), sni.c_str());
    // ALPN wants each name preceded by its length in one byte. "http/1.1" becomes the byte 8 and
    // eight characters, "h2" the byte 2 and two; an empty list sends no ALPN extension.
    std::string wire;
    for (auto& p : alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    if (!wire.empty()) {
      SSL_set_alpn_protos(stream->native_handle(),
                          reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    stream->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // A set error code converts to true, so a test expects false for a handshake that succeeds.
  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream->handshake(ssl::stream_base::client, ec);
    return ec;
  }
  std::string Agreed() {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // OpenSSL gives a pointer and a length without a closing zero. With no protocol agreed the
    // length is 0 and the result empty.
    SSL_get0_alpn_selected(stream->native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // One request; the reply's body (Content-Length framed).
  std::string Exchange(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: dirod.example\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    asio::write(*stream, asio::buffer(req));
    // read_until may take in more than the header, while n counts up to and including the blank
    // line. The surplus stays in buf as the start of the body.
    std::size_t n = asio::read_until(*stream, buf, "\r\n\r\n");
    std::string head(static_cast<const char*>(buf.data().data()), n);
    buf.consume(n);
    auto at = head.find("Content-Length: ");
    // A reply that is not 200 or lacks the length comes back with its header, so the failing
    // comparison prints it.
    if (at == std::string::npos || head.rfind("HTTP/1.1 200", 0) != 0) return "bad: " + head;
    std::size_t len = std::stoul(head.substr(at + 16));
    // Reads just the missing part: with len 8 and 3 bytes already in buf, 5 more. Asking for all 8
    // would wait for bytes that do not come.
    if (buf.size() < len) asio::read(*stream, buf, asio::transfer_exactly(len - buf.size()));
    std::string out(static_cast<const char*>(buf.data().data()), len);
    buf.consume(len);
    return out;
  }
  asio::streambuf buf;
};

TEST(HttpdTLSTest, ServesRequestsOverVerifiedTLSWithKeepAlive) {
  TLSServerFixture f;
  TLSClient c(f.authority.caPEM, f.Port(), "dirod.example");
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.Agreed(), "http/1.1");
  EXPECT_EQ(c.Exchange("GET", "/a"), "GET /a 0");
  // 3145728 bytes, far more than the handler's 64 KiB buffer or one TLS record, so the body takes
  // many reads.
  std::string big(3 << 20, 'x');
  EXPECT_EQ(c.Exchange("POST", "/b", big), "POST /b " + std::to_string(big.size()));
  EXPECT_EQ(c.Exchange("GET", "/c"), "GET /c 0");  // the same connection
  {
    common::MutexLock lk(f.mu);
    // A single hello after three exchanges shows that they shared one connection.
    ASSERT_EQ(f.hellos.size(), 1u);
    EXPECT_EQ(f.hellos[0].serverName, "dirod.example");
    EXPECT_EQ(f.hellos[0].protocols, std::vector<std::string>{"http/1.1"});
  }
  // A client without ALPN is served HTTP/1.1 too.
  TLSClient plain(f.authority.caPEM, f.Port(), "dirod.example", {});
  ASSERT_FALSE(plain.Handshake());
  EXPECT_EQ(plain.Exchange("GET", "/d"), "GET /d 0");
}

TEST(HttpdTLSTest, RefusedNamesAndProtocolsFailOnlyTheirHandshake) {
  TLSServerFixture f;
  {
    TLSClient other(f.authority.caPEM, f.Port(), "other.example");
    EXPECT_TRUE(other.Handshake());
  }
  {
    TLSClient h2(f.authority.caPEM, f.Port(), "dirod.example", {"h2"});
    // The server's list holds just "http/1.1", so the two sides have no protocol in common.
    EXPECT_TRUE(h2.Handshake());
  }
  TLSClient good(f.authority.caPEM, f.Port(), "dirod.example");
  ASSERT_FALSE(good.Handshake());
  EXPECT_EQ(good.Exchange("GET", "/"), "GET / 0");
  EXPECT_NE(f.Logs().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos)
      << f.Logs();
  EXPECT_NE(f.Logs().find("not this host"), std::string::npos) << f.Logs();
}

TEST(HttpdTLSTest, OtherAgreedProtocolEndsAfterTheHandshake) {
  TLSServerFixture f({}, {"acme-tls/1", "http/1.1"});
  TLSClient c(f.authority.caPEM, f.Port(), "dirod.example", {"acme-tls/1"});
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.Agreed(), "acme-tls/1");
  std::array<char, 16> b;
  boost::system::error_code ec;
  c.stream->read_some(asio::buffer(b), ec);
  // Both ways of closing pass: with a close_notify, or with a bare end of the TCP stream.
  EXPECT_TRUE(ec == asio::error::eof || ec == ssl::error::stream_truncated) << ec.message();
  {
    common::MutexLock lk(f.mu);
    ASSERT_EQ(f.hellos.size(), 1u);
    EXPECT_EQ(f.hellos[0].protocols, std::vector<std::string>{"acme-tls/1"});
  }
  // The server's preference holds for a client that offers both.
  TLSClient both(f.authority.caPEM, f.Port(), "dirod.example", {"http/1.1", "acme-tls/1"});
  ASSERT_FALSE(both.Handshake());
  EXPECT_EQ(both.Agreed(), "acme-tls/1");
}

TEST(HttpdTLSTest, HandshakeDeadlineAndShutdownEndSilentClients) {
  ServerOptions opts;
  opts.readHeaderTimeout = 300ms;
  opts.idleTimeout = 300ms;
  TLSServerFixture f(opts);
  // Silent before the handshake: closed at the header deadline.
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), f.Port()});
  auto start = std::chrono::steady_clock::now();
  std::array<char, 16> b;
  boost::system::error_code ec;
  // Blocks until the server closes the connection. Nothing was sent in either direction, so the
  // end of the stream is the expected result.
  silent.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Ten times the 300 ms deadline, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Idle after a request: closed at the idle deadline, with close_notify.
  TLSClient c(f.authority.caPEM, f.Port(), "dirod.example");
  ASSERT_FALSE(c.Handshake());
  EXPECT_EQ(c.Exchange("GET", "/"), "GET / 0");
  c.stream->read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();  // a clean TLS end, not a truncation
}

TEST(HttpdTLSTest, ShutdownDoesNotWaitForAHandshakeUnderWay) {
  auto f = std::make_unique<TLSServerFixture>();
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), f->Port()});
  // Gives the server time to accept the connection, so that Shutdown meets a handshake already
  // begun.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f->server->Shutdown(5s).IsNone());
  // Well below the 5 s that Shutdown may take: the silent client must be cut off, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpdTLSTest, CertificateFromPEMChecksTheKey) {
  Authority a;
  cert::Cert one;
  cert::Cert two;
  ASSERT_TRUE(one.GenerateCert(false).IsNone());
  ASSERT_TRUE(two.GenerateCert(false).IsNone());
  std::string chain;
  std::string key;
  std::string otherKey;
  ASSERT_TRUE(one.WriteCert(chain).IsNone());
  // WriteCert appends to its argument, so chain now holds the leaf first and the authority's
  // certificate second. The second one is the single intermediate counted below.
  ASSERT_TRUE(a.ca->WriteCert(chain).IsNone());
  ASSERT_TRUE(one.WriteKey(key).IsNone());
  ASSERT_TRUE(two.WriteKey(otherKey).IsNone());
  auto ok = TLSCertificate::FromPEM(chain, key);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Intermediates().size(), 1u);
  // 72000 hours, a little over eight years.
  EXPECT_GT((*ok)->NotAfter(), std::chrono::system_clock::now() + std::chrono::hours(24 * 3000));
  EXPECT_FALSE(TLSCertificate::FromPEM(chain, otherKey));
  EXPECT_FALSE(TLSCertificate::FromPEM("", key));
  EXPECT_FALSE(TLSCertificate::FromPEM(chain, ""));
}

}  // namespace
}  // namespace dirod::httpd
