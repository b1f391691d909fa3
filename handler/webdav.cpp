// The WebDAV port: its listener, the sign-in of every request, and the access-log lines.
//
// Every request needs HTTP Basic "name:password". The password is checked as GET /login checks
// one (at most two checks at a time per client address, an unknown name costing what a wrong
// password costs), against the text as typed and against the login page's Argon2id form of it,
// so that the password that opens the web pages opens this view; no device or token is made and
// nothing is written. Unknown names, wrong passwords and bot users alike get 401. A pair that
// passed is remembered for kVerifiedFor under an HMAC of it (a key made at start, never the
// pair itself), while the stored password stays the one it was checked against. The user and
// the layout are read from the database at each request.
#include "common/webdav/webdav.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <unordered_map>

#include "common/accesslog/accesslog.h"
#include "common/accesslog/response_logger.h"
#include "common/conf/conf.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/httpd/server.h"
#include "common/json/binder.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/user/password.h"
#include "common/user/user.h"
#include "common/user/webpassword.h"
#include "handler/handler.h"
#include "handler/webdav_fs.h"

namespace dirod::handler {

using common::Error;

namespace {

constexpr std::chrono::seconds kVerifiedFor{60};
constexpr std::size_t kMaxVerified = 1024;

// The layout as stored; a missing or unreadable value is 0.
int parseLayout(const common::Result<std::string>& stored) {
  if (!stored) return kLayoutYearMonthDay;
  auto n = common::Atoi(*stored, 32);
  return n ? static_cast<int>(*n) : kLayoutYearMonthDay;
}

// "name:password" of a Basic header: exactly the text before the first ":" and after it.
bool basicCredentials(std::string_view header, std::string& name, std::string& password) {
  constexpr std::string_view kBasic = "Basic ";
  if (header.size() < kBasic.size() ||
      common::AsciiLower(header.substr(0, kBasic.size())) != "basic ") {
    return false;
  }
  std::vector<std::uint8_t> raw;
  if (!json::DecodeBase64(common::TrimSpace(header.substr(kBasic.size())), raw).IsNone())
    return false;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  name = std::string(text.substr(0, colon));
  password = std::string(text.substr(colon + 1));
  return !name.empty();
}

}  // namespace

struct webdavListener {
  explicit webdavListener(Handler& handler) : h(handler) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) keyOK = false;
  }

  void ServeHTTP(ResponseWriter& w, Request& r);
  // The caller of the request, or none (the reply is 401).
  std::optional<webdavUser> signIn(Request& r, int& layout);
  std::string pairKey(std::string_view name, std::string_view password) const;

  Handler& h;
  webdav::Server dav{[](const std::string& line) { logger::Std().Warnf("%s", line); }};
  std::array<unsigned char, 32> key{};
  bool keyOK = true;
  struct verified {
    std::string stored;  // the stored password value the pair was checked against
    std::chrono::steady_clock::time_point until;
  };
  common::Mutex mu;
  std::unordered_map<std::string, verified> remembered GUARDED_BY(mu);
  std::unique_ptr<httpd::Server> server;
};

std::string webdavListener::pairKey(std::string_view name, std::string_view password) const {
  std::string msg(name);
  msg += '\0';
  msg += password;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac.data(), &len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::optional<webdavUser> webdavListener::signIn(Request& r, int& layout) {
  std::string name;
  std::string password;
  if (!basicCredentials(r.Header().Get("Authorization"), name, password)) return std::nullopt;
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{password};

  // The stored password, the user and the layout, in one read step.
  std::optional<user::StoredPassword> stored;
  std::optional<user::User> u;
  Error err = h.db->InRead(r.Context(), [&](const common::Context& ctx, dbx::Tx& tx) -> Error {
    auto p = user::ReadStoredPassword(tx, name);
    if (!p) return p.error();
    stored = std::move(*p);
    if (stored) {
      auto got = user::GetByName(tx, name);
      if (got) u = std::move(*got);
    }
    layout = parseLayout(conf::GetConfValue(tx, conf::kKeyWebdavLayout));
    return {};
  });
  if (err.Failed()) {
    logger::Std().Warnf("webdav sign-in: %s", err.Text());
    return std::nullopt;
  }

  const std::string k = keyOK ? pairKey(name, password) : std::string();
  const auto now = std::chrono::steady_clock::now();
  bool ok = false;
  if (stored && !k.empty()) {
    common::MutexLock lock(mu);
    auto it = remembered.find(k);
    ok = it != remembered.end() && it->second.until > now && it->second.stored == stored->value;
  }
  if (!ok) {
    const auth::AddressSlots::Slot slot =
        h.loginSlots.Acquire(r.Context(), common::GetRequestAddress(r.RemoteAddr()));
    if (!slot) return std::nullopt;
    if (!stored) {
      user::BurnPasswordCheck(password);  // an unknown name answers like a wrong password
      return std::nullopt;
    }
    ok = user::CheckPassword(stored->value, password) != user::PasswordMatch::kNo;
    if (!ok) {
      auto derived = user::DeriveWebPassword(name, password);
      if (derived) {
        ok = user::CheckPassword(stored->value, *derived) != user::PasswordMatch::kNo;
        OPENSSL_cleanse(derived->data(), derived->size());
      }
    }
    if (ok && !k.empty()) {
      common::MutexLock lock(mu);
      if (remembered.size() >= kMaxVerified) {
        for (auto it = remembered.begin(); it != remembered.end();) {
          it = it->second.until <= now ? remembered.erase(it) : std::next(it);
        }
        if (remembered.size() >= kMaxVerified) remembered.clear();
      }
      remembered[k] = verified{stored->value, now + kVerifiedFor};
    }
  }
  if (!ok || !u || u->IsBotUser()) return std::nullopt;
  return webdavUser{u->ID, u->Name, u->HomeDir};
}

void webdavListener::ServeHTTP(ResponseWriter& w, Request& r) {
  const common::Time start = common::Time::Now();
  const std::string url = r.EscapedPath();
  h.accessLogger->LogHTTP(r, "", "", url, "", start, {.begin = true});
  accesslog::ResponseLogger rl(w);

  int layout = kLayoutYearMonthDay;
  if (auto caller = signIn(r, layout)) {
    myFS fs(*h.db, h.conf.UseMemdb ? h.memdb.get() : nullptr, std::move(*caller), layout);
    dav.ServeHTTP(rl, r, fs);
  } else {
    rl.Header().Set("WWW-Authenticate", "Basic realm=\"dirod\"");
    rl.Header().Set("Content-Type", "text/plain; charset=utf-8");
    rl.Header().Set("Content-Length", "13");
    rl.WriteHeader(401);
    rl.Write("Unauthorized\n");
  }

  const auto elapsed = common::Time::Now().Sys() - start.Sys();
  const std::string suffix = fmt::format(
      " {} {} {}", rl.Status(), rl.Size(),
      accesslog::DurationSeconds(std::chrono::duration_cast<common::Duration>(elapsed)));
  h.accessLogger->LogHTTP(r, "", "", url, suffix, common::Time::Now(), {.begin = false});
}

void Handler::StartWebdevListener() {
  logger::Std().Infof("start listen webdev at :%d", conf.ListenPortWebdev);
  if (conf.ListenPortWebdev < 0 || conf.ListenPortWebdev > 65535) {
    logger::Std().Warnf("webdev serve: listen tcp :%d: invalid port", conf.ListenPortWebdev);
    return;
  }
  auto l = std::make_shared<webdavListener>(*this);
  httpd::ServerOptions opts;
  opts.port = static_cast<uint16_t>(conf.ListenPortWebdev);
  opts.baseContext = gCtx;
  if (conf.BodyReadTimeout.count() > 0) {
    opts.bodyReadTimeout = std::chrono::ceil<std::chrono::milliseconds>(conf.BodyReadTimeout);
  }
  webdavListener* raw = l.get();
  l->server = std::make_unique<httpd::Server>(
      [raw](ResponseWriter& w, Request& r) { raw->ServeHTTP(w, r); }, opts);
  if (Error err = l->server->Listen(); err.Failed()) {
    logger::Std().Warnf("webdev serve: %s", err.Text());
    return;
  }
  webdav_ = l;
  RegisterListener([l] { (void)l->server->Shutdown(std::chrono::seconds(5)); });
  tasks_.Go("StartWebdevListener", [l] {
    Error err = l->server->Serve();
    if (err.Failed() && !err.SameAs(httpd::ErrServerClosed)) {
      logger::Std().Warnf("webdev serve: %s", err.Text());
    }
  });
}

}  // namespace dirod::handler
