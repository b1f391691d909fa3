/*
 * Keeps certificates as files in a folder and hands them to TLS handshakes by host name. The name
 * in a handshake is checked for its form, then by the policy if one is set. After that the map in
 * memory is asked; on a miss or an expired certificate the folder entry is read, parsed and put in
 * the map. Handshakes share that map under mu_, which is not held while the file is read.
 */
#include "common/acme/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/strings.h"

namespace dirod::acme {

const common::Error ErrCacheMiss = common::Error::New("acme/autocert: certificate cache miss");

namespace {

common::Error errnoError(const std::string& what) {
  return common::Error::New(what + ": " + std::strerror(errno));
}

bool isIPAddress(const std::string& name) {
  if (name.find(':') != std::string::npos) return true;
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::string DirCache::path(const std::string& key) const {
  // A slash could lead out of the folder, and a NUL would cut the path short in the system calls.
  // The callers read "" as a refusal: Get reports a miss, Put an error, Delete success.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos) {
    return "";
  }
  return dir_ + "/" + key;
}

common::Result<std::string> DirCache::Get(const std::string& key) const {
  std::string p = path(key);
  if (p.empty()) return ErrCacheMiss;
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return ErrCacheMiss;
    return errnoError("open " + p);
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return errnoError("read " + p);
  return out.str();
}

common::Error DirCache::Put(const std::string& key, std::string_view data) const {
  std::string p = path(key);
  if (p.empty()) return common::Error::New("acme/autocert: invalid cache key \"" + key + "\"");
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir_);
  std::string tmp = p + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoError("open " + tmp);
  ::fchmod(fd, 0600);  // an older file of that name keeps no wider mode
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is built before close and unlink, since either may change errno.
      common::Error err = errnoError("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    common::Error err = errnoError("write " + tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // Source and target share a folder, so the rename replaces an older entry in one step.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    common::Error err = errnoError("rename " + tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

common::Error DirCache::Delete(const std::string& key) const {
  std::string p = path(key);
  if (p.empty()) return {};
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + p);
  return {};
}

std::string CertEntry(std::string_view keyPEM, std::string_view chainPEM) {
  std::string out(keyPEM);
  // Without the line break, the key's END line and the first certificate's BEGIN line would run
  // together.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(chainPEM);
  return out;
}

common::Result<std::shared_ptr<const httpd::TLSCertificate>> ParseCertEntry(
    std::string_view entry, std::chrono::system_clock::time_point now) {
  // The key and the certificates are found by their block names, wherever they stand.
  auto c = httpd::TLSCertificate::FromPEM(entry, entry);
  if (!c) return c.error();
  // The end of validity itself already counts as expired.
  if ((*c)->NotAfter() <= now) return common::Error::New("acme/autocert: expired certificate");
  return c;
}

common::Error CheckServerName(const std::string& name) {
  if (name.empty()) return common::Error::New("acme/autocert: missing server name");
  if (isIPAddress(name)) {
    return common::Error::New("acme/autocert: server name is an IP address");
  }
  if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
    return common::Error::New("acme/autocert: server name contains invalid character");
  }
  return {};
}

common::Result<std::shared_ptr<const httpd::TLSCertificate>> CacheManager::GetCertificate(
    const httpd::ClientHello& hello) {
  const std::string& name = hello.serverName;
  if (auto err = CheckServerName(name); !err.IsNone()) return err;
  if (policy_) {
    if (auto err = policy_(name); !err.IsNone()) return err;
  }
  auto now = std::chrono::system_clock::now();
  {
    common::MutexLock lk(mu_);
    auto it = held_.find(name);
    if (it != held_.end()) {
      // An expired certificate is dropped and the folder asked again, as a newer one may have been
      // stored there.
      if (it->second->NotAfter() > now) return it->second;
      held_.erase(it);
    }
  }
  auto entry = cache_.Get(name);
  if (!entry) return entry.error();
  auto c = ParseCertEntry(*entry, now);
  if (!c) return c.error();
  common::MutexLock lk(mu_);
  // Two handshakes may both miss and load the same entry; the later one simply replaces the
  // earlier. Failures are not remembered, so the next handshake reads the folder again.
  held_[name] = *c;
  return c;
}

}  // namespace dirod::acme
