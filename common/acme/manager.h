// Certificates for the HTTPS port: what a handshake asks of a certificate manager, the folder
// cache they are kept in, and a manager that serves what the cache holds.
//
// The cache is one file per entry in its folder, named by the entry's key (for a certificate:
// the host name), mode 0600, written whole through a temporary file and a rename. A
// certificate entry holds the private key's PEM block ("EC PRIVATE KEY") followed by the
// certificate chain's PEM blocks, the leaf first.
//
// Thread safety: every type here may be used from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Serves certificates the cache holds, for names the policy allows; nothing is obtained.
// A certificate read once is kept in memory until it expires.
class CacheManager : public CertManager {
 public:
  CacheManager(DirCache cache, HostPolicy policy)
      : cache_(std::move(cache)), policy_(std::move(policy)) {}
  common::Result<std::shared_ptr<const httpd::TLSCertificate>> GetCertificate(
      const httpd::ClientHello& hello) override;

 private:
  DirCache cache_;
  HostPolicy policy_;
  common::Mutex mu_;
  std::map<std::string, std::shared_ptr<const httpd::TLSCertificate>> held_ GUARDED_BY(mu_);
};

}  // namespace dirod::acme
