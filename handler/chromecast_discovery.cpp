// Chromecast discovery: the browse of "_googlecast._tcp" every chromecast-poll-duration, the
// receiver users it makes and updates, their presence under the device id -1 and their tokens.
//
// A pass decides in one token write step what each device needs (a new user and its token, a
// new address, a renewed token) and records it; agents are closed and made only after the
// commit, so a pass never holds the writer while an agent waits for a device.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/strings.h"
#include "handler/chromecast.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

const Error errNoChromecastIP = Error::New("chrome cast IP not exist");

namespace {

constexpr const char* kDeviceName = "dirod";
constexpr const char* kSelectCastToken =
    "SELECT token.token, token.expire_time FROM token JOIN device ON device.id = token.device_id "
    "WHERE token.user_id = ? AND device.device_name = ?";
constexpr const char* kSavepoint = "SAVEPOINT cast_entry";
constexpr const char* kRollbackTo = "ROLLBACK TO cast_entry";
constexpr const char* kRelease = "RELEASE cast_entry";

const auto kProcessStart = std::chrono::steady_clock::now();

std::optional<common::Time> parseDBTime(const std::string& text) {
  for (std::string_view layout : common::TimeFormatDBs) {
    if (auto t = common::ParseLayout(layout, text)) return *t;
  }
  return std::nullopt;
}

user::JSONValue text(std::string s) { return user::JSONValue{nlohmann::json(std::move(s))}; }

// The stored metadata text of `key`: none when missing, "" with *notText when no text.
std::optional<std::string> storedText(const user::User& u, const std::string& key, bool* notText) {
  *notText = false;
  if (!u.Metadatas) return std::nullopt;
  auto it = u.Metadatas->find(key);
  if (it == u.Metadatas->end()) return std::nullopt;
  if (!it->second.value.is_string()) {
    *notText = true;
    return std::string();
  }
  return it->second.value.get<std::string>();
}

// The user as the logs show it: its JSON, with no password.
std::string shown(user::User u) {
  u.Password.clear();
  auto j = json::Marshal(u);
  return j ? *j : u.Name;
}

}  // namespace

ChromecastRecord parseChromecastMDNS(const net::MDNSEntry& e) {
  ChromecastRecord rec;
  for (const std::string& field : e.InfoFields) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key(field.data(), eq);
    std::string value = field.substr(eq + 1);
    if (key == "fn") {
      rec.name = std::move(value);
    } else if (key == "id") {
      rec.id = std::move(value);
    } else if (key == "md") {
      rec.model = std::move(value);
    }
  }
  rec.port = e.Port;
  if (!e.AddrV4.empty()) {
    rec.ip = e.AddrV4.front();
  } else if (!e.AddrV6.empty()) {
    rec.ip = e.AddrV6.front();
  } else {
    rec.err = common::Errorf("chromecast %s doesn't have IP", rec.name);
  }
  return rec;
}

std::string describeMDNSEntry(const net::MDNSEntry& e) {
  std::vector<std::string> addrs = e.AddrV4;
  addrs.insert(addrs.end(), e.AddrV6.begin(), e.AddrV6.end());
  return fmt::format("{{{} {}:{} [{}] [{}]}}", e.Name, e.Host, e.Port, fmt::join(e.InfoFields, " "),
                     fmt::join(addrs, " "));
}

common::Result<std::optional<user::CastAddress>> createCastUser(const user::User& u) {
  if (!u.Metadatas || u.Metadatas->find("DeviceIP") == u.Metadatas->end()) {
    return errNoChromecastIP;
  }
  return user::CastAddressOf(u);
}

user::User chromecastUser(const ChromecastRecord& rec) {
  user::User u;
  u.Name = "chromecast-" + rec.id;
  u.NickName = rec.name;
  u.BotUser = true;
  u.SetAdminFlag(user::kFlagBotUser | user::kFlagChromecast);
  u.Metadatas = std::map<std::string, user::JSONValue>{
      {"DeviceUUID", text(rec.id)},       {"DeviceType", text("chromecast")},
      {"DeviceSubType", text(rec.model)}, {"DeviceName", text(rec.name)},
      {"DeviceIP", text(rec.ip)},         {"DevicePort", text(std::to_string(rec.port))},
  };
  return u;
}

std::string castLastSeen() {
  const double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  return fmt::format("{} m=+{:.9f}", common::TimeString(common::Time::Now()), mono);
}

bool castTokenDue(const common::Time& expires, const common::Time& now) {
  return expires.IsZero() || !now.Add(std::chrono::hours(24)).Before(expires);
}

common::Result<CastToken> keepCastTokenFresh(dbx::Tx& tx, auth::TokenWrites& writes, int64_t userID,
                                             std::string_view userName, common::Duration lifetime) {
  CastToken t;
  std::string expiry;
  if (Error e = tx.QueryRow(kSelectCastToken, userID, kDeviceName).Scan(t.token, expiry);
      e.Failed())
    return e;
  t.expires = parseDBTime(expiry).value_or(common::Time());
  const common::Time now = common::Time::Now();
  if (!castTokenDue(t.expires, now)) return t;
  auto fresh = user::IssueToken(tx, writes, userID, userName, kDeviceName, lifetime);
  if (!fresh) return fresh.error();
  t.token = std::move(*fresh);
  t.expires = now.Add(lifetime);
  t.renewed = true;
  return t;
}

common::Result<CastFound> insertOrUpdateChromecastUser(dbx::Tx& tx, auth::TokenWrites& writes,
                                                       const net::MDNSEntry& entry,
                                                       const CastDiscoveryDeps& deps) {
  auto& log = logger::Std();
  // 2. The answer.
  ChromecastRecord rec = parseChromecastMDNS(entry);
  if (rec.err.Failed()) {
    log.Warnf("parse mdns chromecast record %s: %s", describeMDNSEntry(entry), rec.err.Text());
    return rec.err;
  }
  // 3. Without id or name it is no receiver.
  if (rec.id.empty() || rec.name.empty()) {
    log.Warnf("empty mdns chromecast record: %s(%s)", rec.id, rec.name);
    return CastFound{};
  }
  // The daemon connects only to devices on its own networks.
  if (net::IsLoopback(rec.ip) || !net::IsSameSubnet(rec.ip, deps.lanIPs)) {
    log.Warnf("chromecast %s(%s) at %s is not on the local network", rec.id, rec.name, rec.ip);
    return CastFound{};
  }
  // 4. The user.
  CastFound out;
  out.name = "chromecast-" + rec.id;
  out.addr = user::CastAddress{rec.ip, rec.port};
  auto stored = user::GetByName(tx, out.name);
  if (!stored && stored.error().SameAs(common::ErrNotExistUser)) {
    // 5. A new receiver: its user with a secret nobody is told, and its token.
    user::User u = chromecastUser(rec);
    user::HashedPassword secret;
    auto known = deps.secrets.find(out.name);
    if (known != deps.secrets.end()) {
      secret = known->second;
    } else {
      auto hashed = user::HashForStore(user::NewLoginToken());
      if (!hashed) return hashed.error();
      secret = std::move(*hashed);
    }
    if (Error e = user::CreateUser(tx, u, secret, deps.sambaConf); e.Failed()) return e;
    log.Infof("insert chromecast user: %s", shown(u));
    auto token = user::IssueToken(tx, writes, u.ID, u.Name, kDeviceName, deps.tokenLifetime);
    if (!token) return token.error();
    out.id = u.ID;
    out.change = CastFound::Change::kNew;
    out.token = CastToken{std::move(*token), common::Time::Now().Add(deps.tokenLifetime), true};
    return out;
  }
  // 6. Another failure of the look-up.
  if (!stored) return stored.error();
  // 7. A known receiver: the stored address against the found one.
  user::User& u = *stored;
  bool notText = false;
  bool update = false;
  auto ip = storedText(u, "DeviceIP", &notText);
  if (!ip) {
    log.Infof("chromecast IP was not exist");
    update = true;
  } else if (notText) {
    log.Infof("chromecast IP was not string");
    update = true;
  } else if (*ip != rec.ip) {
    log.Infof("chromecast IP changed from %s to %s", *ip, rec.ip);
    update = true;
  } else {
    auto port = storedText(u, "DevicePort", &notText);
    if (!port) {
      log.Infof("chromecast port was not exist");
      update = true;
    } else if (notText) {
      log.Infof("chromecast port was not string");
      update = true;
    } else {
      auto n = common::Atoi(*port);
      if (!n) return n.error();
      if (*n == rec.port) {
        log.Tracef("no change for chromecast user: %s", shown(u));
      } else {
        log.Infof("chromecast port changed from %d to %d", *n, rec.port);
        update = true;
      }
    }
  }
  out.id = u.ID;
  // 8. The update: the address only; the other fields and metadata keep their stored values.
  if (update) {
    log.Tracef("update chromecast user: %s", shown(u));
    user::User w;
    w.Name = u.Name;
    w.Metadatas = u.Metadatas.value_or(std::map<std::string, user::JSONValue>{});
    (*w.Metadatas)["DeviceIP"] = text(rec.ip);
    (*w.Metadatas)["DevicePort"] = text(std::to_string(rec.port));
    if (Error e = user::UpdateUser(tx, w, user::HashedPassword{}); e.Failed()) return e;
    out.change = CastFound::Change::kMoved;
  }
  // Last (a failure after it would leave memory ahead of the table): the token kept valid. A
  // receiver without one is left as it is.
  auto token = keepCastTokenFresh(tx, writes, u.ID, u.Name, deps.tokenLifetime);
  if (token) {
    out.token = std::move(*token);
  } else if (!token.error().Is(dbx::ErrNoRows)) {
    return token.error();
  }
  return out;
}

common::Result<std::map<int64_t, CastFound>> insertOrUpdateChromecastUsers(
    dbx::Tx& tx, auth::TokenWrites& writes, const std::vector<net::MDNSEntry>& entries,
    const CastDiscoveryDeps& deps) {
  std::map<int64_t, CastFound> seen;
  for (const net::MDNSEntry& e : entries) {
    if (Error s = tx.Exec(kSavepoint).error(); s.Failed()) return s;
    auto r = insertOrUpdateChromecastUser(tx, writes, e, deps);
    if (!r) {
      if (Error s = tx.Exec(kRollbackTo).error(); s.Failed()) return s;
    }
    if (Error s = tx.Exec(kRelease).error(); s.Failed()) return s;
    if (!r) {
      logger::Std().Warnf("insert/update chromecast user %s got: %s", describeMDNSEntry(e),
                          r.error().Text());
      continue;
    }
    if (r->id == 0) continue;
    // A later answer for the same receiver replaces the earlier one; a receiver made by the
    // earlier one stays new, at the later address.
    auto it = seen.find(r->id);
    if (it != seen.end() && it->second.change == CastFound::Change::kNew) {
      it->second.addr = r->addr;
      continue;
    }
    seen[r->id] = std::move(*r);
  }
  return seen;
}

// ---- the task -----------------------------------------------------------------------------------

void Handler::discoverChromeCastLoop() {
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(conf.CastPollDuration);
  discoverChromeCast();
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a pass that outran the period: the next one follows at once
    if (gCtx.WaitFor(next - now)) {
      logger::Std().Warnf("chromecast discover return: %s", gCtx.Err().Text());
      return;
    }
    next += period;
    discoverChromeCast();
  }
}

void Handler::discoverChromeCast() {
  auto& log = logger::Std();
  // 1. The browse.
  auto found = net::DiscoverMDNSServices(
      gCtx, "_googlecast._tcp", "local",
      std::chrono::duration_cast<std::chrono::milliseconds>(conf.Waits.CastBrowse));
  if (!found) {
    log.Warnf("discover chromecast got %s", found.error().Text());
    return;
  }
  std::map<int64_t, CastFound> seen;
  if (found->empty()) {
    // 2. Nothing answered: every receiver is absent.
    log.Tracef("no chromecast devices");
  } else {
    // 3. One step for all answers, each entry under a savepoint of its own. The secrets of the
    // receivers that are new are hashed first, outside the writer.
    CastDiscoveryDeps deps;
    deps.lanIPs = lanIPs();
    deps.sambaConf = conf.SambaConf;
    deps.tokenLifetime = tokenDuration;
    std::set<std::string> fresh;
    (void)db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
      fresh.clear();
      for (const net::MDNSEntry& e : *found) {
        ChromecastRecord rec = parseChromecastMDNS(e);
        if (rec.err.Failed() || rec.id.empty() || rec.name.empty()) continue;
        const std::string name = "chromecast-" + rec.id;
        auto id = user::GetUserID(tx, name);
        if (!id && id.error().SameAs(common::ErrNotExistUser)) fresh.insert(name);
      }
      return Error();
    });
    for (const std::string& name : fresh) {
      if (auto h = user::HashForStore(user::NewLoginToken())) deps.secrets.emplace(name, *h);
    }
    Error err = tokens.Write(
        gCtx, *db, [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& writes) {
          auto all = insertOrUpdateChromecastUsers(tx, writes, *found, deps);
          if (!all) return all.error();
          seen = std::move(*all);
          return Error();
        });
    if (err.Failed()) {
      log.Warnf("insert/update chromecast users got: %s", err.Text());
      return;
    }
  }
  // 4. After the commit: the receivers found are present; new and moved ones get their entry.
  std::set<int64_t> present;
  for (auto& [id, f] : seen) {
    present.insert(id);
    keepalives.Replace(id, {{-1, user::KeepaliveStatus{"", 0, castLastSeen()}}});
    applyCastFound(f);
  }
  // 5. The others are absent.
  keepalives.ClearDeviceExcept(-1, present);
}

void Handler::applyCastFound(CastFound& f) {
  auto& log = logger::Std();
  switch (f.change) {
    case CastFound::Change::kNew:
      castUsers.Set(f.id, CastUsers::Receiver{f.name, f.token->token, f.addr, nullptr, nullptr,
                                              f.token->expires});
      return;
    case CastFound::Change::kMoved: {
      auto old = castUsers.Find(f.id);
      if (!old) {
        log.Warnf("during update (%s:%d), unable to find user %d", f.addr.ip, f.addr.port, f.id);
        return;
      }
      // The new entry first: replacing the old one ends whatever its agent was waiting for,
      // so the close below does not wait for the device.
      CastUsers::Receiver r{old->name, old->token, f.addr, old->newItem, nullptr, old->expires};
      if (f.token && f.token->renewed) {
        r.token = f.token->token;
        r.expires = f.token->expires;
      }
      castUsers.Set(f.id, std::move(r));
      if (old->agent) {
        if (Error e = old->agent->Close(); e.Failed()) {
          log.Warnf("during update (%s:%d), close user %d: %s", f.addr.ip, f.addr.port, f.id,
                    e.Text());
        }
      }
      return;
    }
    case CastFound::Change::kNone:
      if (f.token && f.token->renewed) castUsers.SetToken(f.id, f.token->token, f.token->expires);
      return;
  }
}

std::optional<std::string> Handler::renewCastToken(int64_t userID, const CastUsers::Receiver& r) {
  if (!castTokenDue(r.expires, common::Time::Now())) return std::nullopt;
  CastToken t;
  Error err = tokens.Write(
      gCtx, *db, [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& writes) {
        auto fresh = keepCastTokenFresh(tx, writes, userID, r.name, tokenDuration);
        if (!fresh) return fresh.error();
        t = std::move(*fresh);
        return Error();
      });
  if (err.Failed()) {
    logger::Std().Warnf("renew token of chromecast user %d: %s", userID, err.Text());
    return std::nullopt;
  }
  castUsers.SetToken(userID, t.token, t.expires);
  return t.token;
}

}  // namespace dirod::handler
