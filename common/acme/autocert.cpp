// The ACME manager: its task, which keeps the wanted host's certificate, and the certificate
// choice of each handshake.
//
// The task's states, one pass of run() each:
//   no host (or a refused one) -> sleep recheck (a handshake wakes it)
//   a certificate not due      -> sleep until its renewal time or recheck (a handshake wakes it)
//   none, or one due           -> obtain: stored -> look again; failed -> sleep the retry wait
//                                 (doubling up to maxRetry; handshakes do not cut it short)
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "common/acme/manager.h"
#include "common/logger/logger.h"
#include "common/sync/sync.h"

namespace dirod::acme {

using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

namespace {

// "2006-01-02T15:04:05Z".
std::string utcText(std::chrono::system_clock::time_point t) {
  // gmtime_r fills the caller's tm instead of the shared static buffer of gmtime, so handshake
  // threads and the task may format times at once.
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Whole seconds print as seconds, all else as milliseconds: 90 s gives "90s", 1500 ms gives
// "1500ms". Fractions of a millisecond are cut off.
std::string waitText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  return std::to_string(ms / 1000) + "s";
}

}  // namespace

// The cache directory is read from opts_, since opts is already moved from here; opts_ must
// therefore stay declared before cache_.
Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)), cache_(opts_.cacheDir) {}

// The thread uses this object through its captured this, so it has to be joined before the members
// go.
Manager::~Manager() { Stop(); }

// Does nothing while a thread is held, even one whose context has ended; Stop has to come first.
// The wanted host's cached certificate is loaded before the thread starts, so the first handshakes
// need not wait for a pass of run.
void Manager::Start(const common::Context& ctx) {
  if (thread_.joinable()) return;
  if (opts_.host) {
    const std::string host = opts_.host();
    if (!host.empty()) (void)current(host);
  }
  auto [child, cancel] = common::Context::WithCancel(ctx);
  cancel_ = cancel;
  // The lambda keeps its own copy of the child context, because run holds only a reference to it
  // and outlasts this call.
  thread_ = std::thread([this, child = child] { run(child); });
}

// Cancelling comes first, since run leaves its loop only when its context is done and join would
// otherwise wait without end. A second call finds no joinable thread and returns.
void Manager::Stop() {
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
}

// Looks in memory, then in the cache directory, and gives null when neither has a usable
// certificate; run takes null as the sign to obtain one. An expired certificate in memory is
// passed over, so a newer one on disk can replace it.
std::shared_ptr<const httpd::TLSCertificate> Manager::current(const std::string& host) {
  const auto now = std::chrono::system_clock::now();
  {
    // The lock ends with this block, so handshakes are not held up while the cache is read.
    common::MutexLock lk(mu_);
    auto it = held_.find(host);
    if (it != held_.end() && it->second->NotAfter() > now) return it->second;
  }
  auto entry = cache_.Get(host);
  if (!entry) {
    // A miss is normal before the first certificate and stays quiet; other read errors are logged,
    // though both end in null.
    if (!entry.error().SameAs(ErrCacheMiss)) {
      logger::Std().Warnf("acme: read cached certificate for %s: %s", host, entry.error().Text());
    }
    return nullptr;
  }
  auto c = ParseCertEntry(*entry, now);
  if (!c) {
    logger::Std().Warnf("acme: cached certificate for %s unusable: %s", host, c.error().Text());
    return nullptr;
  }
  common::MutexLock lk(mu_);
  held_[host] = *c;
  return *c;
}

// Only a cache miss leads to a new key. An unreadable or damaged entry is an error, because
// replacing it would silently move to another ACME account. The new key is stored before it is
// returned, so no account is registered with a key that was not saved.
Result<Key> Manager::accountKey() {
  auto pem = cache_.Get(kAccountKeyEntry);
  if (pem) {
    auto k = ParseKey(*pem);
    if (!k) return common::Wrap(k.error(), "acme: cached account key");
    return k;
  }
  if (!pem.error().SameAs(ErrCacheMiss)) return pem.error();
  auto k = GenerateKey();
  if (!k) return k.error();
  auto text = KeyPEM(k->get());
  if (!text) return text.error();
  if (Error err = cache_.Put(kAccountKeyEntry, *text); err.Failed()) return err;
  logger::Std().Infof("acme: new account key stored in %s", cache_.Dir());
  return k;
}

// Each call makes a new Client, so directory, account address and nonce are fetched afresh; the
// cached key leads back to the same account.
Error Manager::obtain(const common::Context& ctx, const std::string& host) {
  auto key = accountKey();
  if (!key) return key.error();
  Client client(opts_.client, std::move(*key));
  auto issued = client.Obtain(
      ctx, host, [this](const std::string& h, std::shared_ptr<const httpd::TLSCertificate> c) {
        // The hook runs on the task's thread inside Obtain, while handshake threads read
        // challenges_ in GetCertificate.
        common::MutexLock lk(mu_);
        if (c) {
          challenges_[h] = std::move(c);
        } else {
          challenges_.erase(h);
        }
      });
  if (!issued) return issued.error();
  const std::string entry = CertEntry(issued->keyPEM, issued->chainPEM);
  // The entry is parsed back before it is stored, in the same form current will read later. It
  // goes to disk before held_, so a failed write leaves held_ as it was and counts as a failed
  // attempt in run.
  auto parsed = ParseCertEntry(entry, std::chrono::system_clock::now());
  if (!parsed) return parsed.error();
  if (Error err = cache_.Put(host, entry); err.Failed())
    return common::Wrap(err, "acme: store certificate");
  {
    common::MutexLock lk(mu_);
    held_[host] = *parsed;
  }
  logger::Std().Infof("acme: certificate for %s obtained, valid until %s", host,
                      utcText((*parsed)->NotAfter()));
  return {};
}

void Manager::run(const common::Context& ctx) {
  std::chrono::nanoseconds backoff{0};
  std::string lastObtained;  // the host whose certificate was just obtained
  while (!ctx.Done()) {
    Clock::time_point next = Clock::now() + opts_.recheck;
    bool wakeable = true;
    const std::string host = opts_.host ? opts_.host() : std::string();
    // The policy is asked only about names that passed CheckServerName; an unset host function
    // counts as no host.
    bool wanted = !host.empty() && CheckServerName(host).IsNone();
    if (wanted && opts_.policy) wanted = opts_.policy(host).IsNone();
    if (wanted) {
      auto cert = current(host);
      const auto now = std::chrono::system_clock::now();
      // With 90 days left and a renewBefore of 30 days, renewAt lies 60 days ahead, and the task
      // sleeps until then or until recheck, whichever is sooner.
      const auto renewAt = cert ? cert->NotAfter() - opts_.renewBefore : now;
      if (cert && renewAt > now) {
        backoff = std::chrono::nanoseconds(0);
        // The wall-clock distance becomes a steady-clock deadline, rounded up so the task does not
        // wake just before the renewal is due.
        next = std::min(next, Clock::now() + std::chrono::ceil<Clock::duration>(renewAt - now));
      } else if (cert && lastObtained == host) {
        // The authority's certificates are shorter-lived than the renewal window: renew at
        // the longest wait instead of at once again.
        logger::Std().Warnf("acme: certificate for %s ends within %dh; renewing in %s", host,
                            opts_.renewBefore.count(), waitText(opts_.maxRetry));
        next = Clock::now() + opts_.maxRetry;
        wakeable = false;
        // Cleared so that the pass after this wait goes on to obtain instead of waiting once more.
        lastObtained.clear();
      } else {
        Error err = obtain(ctx, host);
        if (ctx.Done()) break;
        if (err.IsNone()) {
          backoff = std::chrono::nanoseconds(0);
          lastObtained = host;
          // No sleep here: the next pass finds the new certificate through current and works out
          // its renewal time.
          continue;
        }
        // With a retry of 60 s and a maxRetry of 600 s the waits are 60, 120, 240, 480, 600, 600.
        backoff = backoff.count() == 0 ? opts_.retry : std::min(backoff * 2, opts_.maxRetry);
        logger::Std().Warnf("acme: certificate for %s: %s; next try in %s", host, err.Text(),
                            waitText(backoff));
        next = Clock::now() + std::chrono::ceil<Clock::duration>(backoff);
        wakeable = false;
      }
    }
    common::MutexLock lk(mu_);
    if (!wakeable) wake_ = false;
    sync::Wait(
        cv_, lk, ctx, [&]() REQUIRES(mu_) { return wakeable && wake_; }, next);
    wake_ = false;
  }
  common::MutexLock lk(mu_);
  challenges_.clear();
}

Result<std::shared_ptr<const httpd::TLSCertificate>> Manager::GetCertificate(
    const httpd::ClientHello& hello) {
  const std::string& name = hello.serverName;
  if (Error err = CheckServerName(name); err.Failed()) return err;
  if (opts_.policy) {
    if (Error err = opts_.policy(name); err.Failed()) return err;
  }
  // Only a handshake offering this one protocol gets the challenge certificate; one that lists it
  // among others gets the ordinary certificate.
  const bool challenge = hello.protocols.size() == 1 && hello.protocols[0] == "acme-tls/1";
  common::MutexLock lk(mu_);
  if (challenge) {
    auto it = challenges_.find(name);
    if (it == challenges_.end()) {
      return Error::New("acme/autocert: no token cert for " + name);
    }
    return it->second;
  }
  auto it = held_.find(name);
  if (it != held_.end() && it->second->NotAfter() > std::chrono::system_clock::now()) {
    return it->second;
  }
  // Set under mu_, so the task cannot miss it between testing its condition and going to sleep.
  // This handshake still fails; a later one finds the certificate.
  wake_ = true;
  cv_.notify_all();
  return Error::New("acme/autocert: no certificate for " + name + " yet");
}

}  // namespace dirod::acme
