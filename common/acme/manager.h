// Certificates for the HTTPS port: what a handshake asks of a certificate manager, the folder
// cache they are kept in, and the ACME manager that fills the cache and serves from memory.
//
// The cache is one file per entry in its folder, named by the entry's key (for a certificate:
// the host name), mode 0600, written whole through a temporary file and a rename. A
// certificate entry holds the private key's PEM block ("EC PRIVATE KEY") followed by the
// certificate chain's PEM blocks, the leaf first. The ACME account key is the entry
// kAccountKeyEntry (its PEM block).
//
// Thread safety: every type here may be used from several threads at once, but for the
// Manager's Start and Stop (its owner's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/acme/client.h"
#include "common/context.h"
#include "common/error.h"
#include "common/httpd/tls.h"
#include "common/mutex.h"

namespace dirod::acme {

// Whether a host name may have a certificate; an error refuses it (its text is the reason).
using HostPolicy = std::function<common::Error(const std::string& host)>;

// Supplies the certificate of each handshake.
class CertManager {
 public:
  virtual ~CertManager() = default;
  // The certificate for `hello`, or why there is none (the handshake then fails).
  virtual common::Result<std::shared_ptr<const httpd::TLSCertificate>> GetCertificate(
      const httpd::ClientHello& hello) = 0;
  // The ALPN protocols the manager answers itself, to be offered before "http/1.1".
  virtual std::vector<std::string> Protocols() const { return {}; }
};

// The folder cache. Get of a missing entry fails with ErrCacheMiss.
class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}
  common::Result<std::string> Get(const std::string& key) const;
  // Creates the folder (0700) when missing; the file gets mode 0600.
  common::Error Put(const std::string& key, std::string_view data) const;
  common::Error Delete(const std::string& key) const;
  const std::string& Dir() const { return dir_; }

 private:
  // The entry's path; empty for a key that is no plain file name.
  std::string path(const std::string& key) const;
  std::string dir_;
};

extern const common::Error ErrCacheMiss;  // "acme/autocert: certificate cache miss"

// A certificate entry's bytes (see above) and back. Parse fails on a missing key or leaf, a
// key that does not match the leaf, or a leaf past its validity end at `now`.
std::string CertEntry(std::string_view keyPEM, std::string_view chainPEM);
common::Result<std::shared_ptr<const httpd::TLSCertificate>> ParseCertEntry(
    std::string_view entry, std::chrono::system_clock::time_point now);

// The name asked for in a hello, checked as a host name: not empty, no IP address, only
// letters, digits, '-' and '.'.
common::Error CheckServerName(const std::string& name);

// The name of the account key's entry in the cache (no host name has a '+').
inline constexpr const char* kAccountKeyEntry = "acme_account+key";

struct ManagerOptions {
  ClientOptions client;  // the ACME directory and its trust anchors
  std::string cacheDir;
  HostPolicy policy;  // asked at every handshake; none: every valid name
  // The one name to hold a certificate for, asked anew at each look; empty: none yet.
  std::function<std::string()> host;
  // A certificate is renewed this long before its validity ends.
  std::chrono::hours renewBefore{24 * 30};
  // The wait after a failed attempt, doubled after each further one up to maxRetry.
  std::chrono::nanoseconds retry{std::chrono::minutes(5)};
  std::chrono::nanoseconds maxRetry{std::chrono::hours(1)};
  // The longest the task sleeps before it looks at the name and its certificate again.
  std::chrono::nanoseconds recheck{std::chrono::hours(1)};
};

// The ACME certificate manager of the HTTPS port.
//
// Its task (Start to Stop) holds a certificate for the wanted host ahead of any handshake: it
// reads the cache, obtains a certificate through the ACME client when there is none or the one
// held ends within renewBefore, stores it in the cache (the key and the chain, one entry named
// by the host), and sleeps until the next renewal or recheck. A handshake for an allowed name
// without a certificate wakes it (between retries only: a failure is retried after its wait,
// never sooner). Failures are logged at warning level with the next wait; no key is logged.
//
// GetCertificate runs on the server's loop threads and never waits for I/O: it checks the name,
// then reads what the task holds in memory under mu_ (held only for map look-ups): the
// challenge certificate for a hello that offers only "acme-tls/1", else the host's certificate.
//
// Start and Stop are for one owner thread; GetCertificate and Protocols for any thread.
class Manager : public CertManager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager() override;  // Stop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Reads the cache for the wanted host (so that the first handshakes are served), then starts
  // the task, which ends with `ctx` or Stop.
  void Start(const common::Context& ctx);
  // Ends the task and joins it (an exchange under way is cut short).
  void Stop();

  common::Result<std::shared_ptr<const httpd::TLSCertificate>> GetCertificate(
      const httpd::ClientHello& hello) override;
  std::vector<std::string> Protocols() const override { return {"acme-tls/1"}; }

 private:
  void run(const common::Context& ctx);
  // The certificate held for `host`, read from the cache when none is in memory; null: none.
  std::shared_ptr<const httpd::TLSCertificate> current(const std::string& host);
  common::Error obtain(const common::Context& ctx, const std::string& host);
  common::Result<Key> accountKey();

  // Constant after construction.
  const ManagerOptions opts_;
  const DirCache cache_;

  // The task; touched by the owner thread only.
  std::thread thread_;
  common::CancelFunc cancel_;

  common::Mutex mu_;  // guards the maps and the wake flag; never held across I/O
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<const httpd::TLSCertificate>> held_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const httpd::TLSCertificate>> challenges_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;
};

}  // namespace dirod::acme
