// An ACME client (RFC 8555) over libcurl: it obtains one certificate for one host name through
// the TLS-ALPN-01 challenge (RFC 8737), with the account key it is given.
//
// One Obtain runs the whole road: the directory (read once), a nonce (HEAD newNonce, then each
// reply's Replay-Nonce), the account (newAccount with the key itself, terms of service agreed,
// no contact; later requests name it by its address, "kid"), newOrder, each authorization and
// its "tls-alpn-01" challenge, finalize with a certificate request for a fresh P-256 key, the
// order polled to "valid", and the chain downloaded. A reply refusing the nonce
// ("badNonce") is sent again with the fresh nonce it carries, up to eight times in all.
//
// The challenge certificate is handed to the caller's ChallengeHook before the challenge is
// answered, and withdrawn (a null certificate) when the authorization ends either way; the
// caller serves it to handshakes that offer only "acme-tls/1".
//
// Transport: HTTPS only, the server's certificate always verified (against `caFile` when one is
// given, else the system's store); 10 s to connect, 30 s for each exchange; each call ends early
// when its context ends. Errors carry the server's problem text; no key is ever part of one.
//
// Thread safety: a Client is for one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/acme/jws.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpd/tls.h"

namespace dirod::acme {

struct ClientOptions {
  std::string directoryURL;
  std::string caFile;  // the ACME server's trust anchors; empty: the system's store
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds exchangeTimeout{30'000};
  // The wait between two looks at a pending authorization or order (a Retry-After reply
  // header is honoured up to 30 s), and how long a step may stay pending in all.
  std::chrono::milliseconds pollInterval{1'000};
  std::chrono::milliseconds pollLimit{300'000};
};

// A certificate obtained: its private key (PEM) and its chain (PEM, the leaf first).
struct Issued {
  std::string keyPEM;
  std::string chainPEM;
};

// Offers (a certificate) or withdraws (null) the challenge certificate for a host.
using ChallengeHook =
    std::function<void(const std::string& host, std::shared_ptr<const httpd::TLSCertificate>)>;

class Client {
 public:
  Client(ClientOptions opts, Key accountKey);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A certificate for `host`, or why there is none.
  common::Result<Issued> Obtain(const common::Context& ctx, const std::string& host,
                                const ChallengeHook& hook);

  // One HTTP exchange's outcome (header names in lower case).
  struct Reply {
    long status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
  };

 private:
  common::Error directory(const common::Context& ctx);
  common::Result<std::string> nonce(const common::Context& ctx);
  common::Result<Reply> post(const common::Context& ctx, const std::string& url,
                             const std::string& payload, const char* accept = nullptr);
  common::Error account(const common::Context& ctx);
  common::Error authorize(const common::Context& ctx, const std::string& url,
                          const std::string& host, const ChallengeHook& hook);
  // Looks at `url` (POST-as-GET) until its "status" is none of `pending`; the last object.
  common::Result<std::string> poll(const common::Context& ctx, const std::string& url,
                                   std::initializer_list<const char*> pending);
  common::Result<Reply> exchange(const common::Context& ctx, const char* method,
                                 const std::string& url, const std::string* body,
                                 const char* accept);

  const ClientOptions opts_;
  const Key key_;
  std::string newNonce_, newAccount_, newOrder_;  // from the directory
  std::string kid_;                               // the account's address, once known
  std::string nonce_;                             // the last Replay-Nonce not used yet
};

// The problem text of an error reply (RFC 7807 "type" and "detail"), as an error.
common::Error ProblemError(const std::string& what, long status, const std::string& body);
// True when the body is a problem of type "urn:ietf:params:acme:error:<kind>".
bool IsProblem(const std::string& body, const std::string& kind);

}  // namespace dirod::acme
