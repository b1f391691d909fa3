// HTTPS for the HTTP server: set ServerOptions::tls and the server speaks TLS on its port,
// serving the same handler with the same caps and time-outs as over plain TCP.
//
// How it runs: each accepted connection first completes its TLS handshake (under the header
// deadline, readHeaderTimeout); its certificate comes from `getCertificate`, asked with the
// name the client sent (SNI) and the application protocols it offered (ALPN). The connection
// then goes to the ordinary HTTP/1.1 connection code over a local socket pair, and the bytes
// are carried between the two by the server's loop, so every deadline and cap of server.h
// holds unchanged. A connection whose agreed protocol is not "http/1.1" (such as
// "acme-tls/1", whose handshake is all there is to it) is closed after the handshake.
//
// Only TLS 1.2 and 1.3; no renegotiation; HTTP/1.1 only (no HTTP/2).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dirod::httpd {

// A certificate chain (the leaf first) with the leaf's private key. Immutable once made.
class TLSCertificate {
 public:
  // From PEM: `chain` holds one or more "CERTIFICATE" blocks, the leaf first; `key` the
  // leaf's private key. Fails when either is missing or the key does not match the leaf.
  static common::Result<std::shared_ptr<const TLSCertificate>> FromPEM(std::string_view chain,
                                                                       std::string_view key);
  ~TLSCertificate();
  TLSCertificate(const TLSCertificate&) = delete;
  TLSCertificate& operator=(const TLSCertificate&) = delete;

  X509* Leaf() const { return leaf_; }
  EVP_PKEY* Key() const { return key_; }
  // The certificates after the leaf (owned by this object).
  const std::vector<X509*>& Intermediates() const { return chain_; }
  // The leaf's validity end.
  std::chrono::system_clock::time_point NotAfter() const;

 private:
  TLSCertificate() = default;
  X509* leaf_ = nullptr;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
};

// What the client's hello says, as the certificate choice sees it.
struct ClientHello {
  std::string serverName;              // SNI (lower case); empty when none was sent
  std::vector<std::string> protocols;  // ALPN, in the client's order; empty when none
};

struct TLSOptions {
  // The certificate for one handshake; an error fails that handshake (the server logs
  // "http: TLS handshake error from <addr>: <error>") and the listener goes on.
  std::function<common::Result<std::shared_ptr<const TLSCertificate>>(const ClientHello&)>
      getCertificate;
  // The ALPN protocols the server agrees to, in its order of preference. A client that offers
  // ALPN without any of them fails its handshake; one that offers none gets HTTP/1.1.
  std::vector<std::string> protocols = {"http/1.1"};
};

}  // namespace dirod::httpd
