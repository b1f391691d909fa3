// 1 GiB uploads to the HTTP server over plain TCP and over TLS, one after the other in the same
// run (client and server in this process, on 127.0.0.1): throughput of each, their ratio, and
// the resident growth across the TLS upload.
//   https_upload_bench [MiB]    (default 1024)
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/cert/cert.h"
#include "common/httpd/server.h"
#include "common/httpd/tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace dirod;

// Runs two servers on threads of their own with one shared handler that drains the request body,
// and drives them from the main thread through the same upload template, first over a bare socket
// and then over a TLS stream. The certificates are generated in memory at start, and the client
// trusts the CA that signed the server's leaf. Both servers must be listening before their ports
// are read, and both are shut down before their threads are joined.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 matches only at the start of the line; stol then skips the blanks
    // before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Reuses one 64 KiB buffer, so the handler's own memory does not grow with the upload. A read
// error ends the loop just as the end of the body does, and the reply then holds the count so far.
void discard(httpd::ResponseWriter& w, httpd::Request& r) {
  std::array<char, 64 * 1024> buf;
  std::size_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  w.Write(std::to_string(total));
}

// Sends the upload on `stream` and reads the reply's header; seconds taken.
template <class Stream>
double upload(Stream& stream, std::size_t bytes) {
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(bytes) +
      "\r\n\r\n";
  std::string chunk(256 * 1024, 'x');
  // The clock starts after connect and handshake, and stops once the reply's header is in. The
  // handler replies only after its read loop, so the time includes the server's reading.
  auto t0 = std::chrono::steady_clock::now();
  asio::write(stream, asio::buffer(head));
  for (std::size_t sent = 0; sent < bytes;) {
    std::size_t n = std::min(chunk.size(), bytes - sent);
    asio::write(stream, asio::buffer(chunk.data(), n));
    sent += n;
  }
  asio::streambuf reply;
  asio::read_until(stream, reply, "\r\n\r\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  // A shift by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  std::size_t bytes = mib << 20;

  auto ca = std::make_shared<cert::Cert>();
  cert::Cert leaf;
  std::string caPEM, chain, key;
  if (ca->GenerateCert(true).Failed()) return 1;
  leaf.CA = ca;
  leaf.DNSNames = {"bench.example"};
  if (leaf.GenerateCert(false).Failed() || leaf.WriteCert(chain).Failed() ||
      leaf.WriteKey(key).Failed() || ca->WriteCert(caPEM).Failed()) {
    return 1;
  }
  auto certificate = httpd::TLSCertificate::FromPEM(chain, key);
  if (!certificate) return 1;

  httpd::ServerOptions plainOpts;
  plainOpts.address = "127.0.0.1";
  httpd::ServerOptions tlsOpts = plainOpts;
  auto tls = std::make_shared<httpd::TLSOptions>();
  tls->getCertificate = [c = *certificate](const httpd::ClientHello&) {
    return common::Result<std::shared_ptr<const httpd::TLSCertificate>>(c);
  };
  tlsOpts.tls = tls;
  httpd::Server plain(discard, plainOpts);
  httpd::Server secure(discard, tlsOpts);
  // Listening before the threads start lets the client connect without racing Serve, and a failure
  // here returns while there is no thread to join.
  if (plain.Listen().Failed() || secure.Listen().Failed()) return 1;
  std::thread p([&] { (void)plain.Serve(); });
  std::thread s([&] { (void)secure.Serve(); });

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), plain.Port()});
  double plainSec = upload(sock, bytes);

  ssl::context ctx(ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(caPEM));
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> stream(io, ctx);
  SSL_set_tlsext_host_name(stream.native_handle(), "bench.example");
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), secure.Port()});
  stream.handshake(ssl::stream_base::client);
  // Taken after the handshake, so neither session setup nor the plain upload counts as growth.
  long before = residentKiB();
  double tlsSec = upload(stream, bytes);
  long after = residentKiB();

  double plainRate = static_cast<double>(mib) / plainSec;
  double tlsRate = static_cast<double>(mib) / tlsSec;
  std::printf("plain: %zu MiB in %.2f s = %.0f MiB/s\n", mib, plainSec, plainRate);
  std::printf("tls:   %zu MiB in %.2f s = %.0f MiB/s\n", mib, tlsSec, tlsRate);
  std::printf("ratio tls/plain: %.2f (target >= 0.70)\n", tlsRate / plainRate);
  std::printf("resident growth across the tls upload: %ld KiB (target < 16384)\n", after - before);
  sock.close();
  stream.next_layer().close();
  (void)plain.Shutdown(std::chrono::seconds(2));
  (void)secure.Shutdown(std::chrono::seconds(2));
  // A std::thread destroyed while still joinable terminates the process.
  p.join();
  s.join();
  return 0;
}
