// The relay-cloud presence: the account (made on first need), its login, the cloud's port
// mapping for an external port chosen by the app or mapped on the router, its 5-minute refresh,
// and the removal of the stored account.
//
// One mutex (cloudMappingMu_) serialises the mapping flow, so that two first requests make one
// account; the record's own lock is held only while fields are copied or set. Credentials and
// tokens stay in the settings table and are never logged or replied.
#include "client/rizudevuz.h"

#include <unistd.h>

#include "common/conf/conf.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

namespace {

// Both the setup path and the refresh loop build their client with this port, so a mapping is
// created and later renewed on the same port of the cloud host.
constexpr int kCloudPort = 8002;

// Every key of the cloud presence.
const char* const kCloudKeys[] = {"cloud_username",      "cloud_password", "portmap_public_ip",
                                  "portmap_public_port", "cloud_token",    "cloud_subdomain",
                                  "portmap_local_port"};

// The reply of the mapping routes: the record's one exported field.
struct CloudReply {
  std::string SubDomain;
  void toJson(json::Writer& w) const {
    w.BeginObject();
    w.Key("SubDomain");
    w.String(SubDomain);
    w.EndObject();
  }
};

// The first of comma-separated hosts: the account and port-map calls go to one cloud.
std::string firstHost(const std::string& hosts) { return hosts.substr(0, hosts.find(',')); }

}  // namespace

// Makes a new account at the cloud, stores it, then copies it into the record. Calling it twice
// makes two accounts, so loginCloud does so only while the record has no username.
Error Handler::registerCloud(const client::RizuDevuz& rz) {
  auto acct = rz.Register();
  if (!acct) {
    logger::Std().Warnf("register cloud got %s", acct.error().Text());
    return acct.error();
  }
  // The three values go through one database step, and the first failure ends it, so the keys
  // after it are not attempted.
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (Error e = conf::SetConfValue(tx, "cloud_username", acct->Name); e.Failed()) return e;
    if (Error e = conf::SetConfValue(tx, "cloud_password", acct->Password); e.Failed()) return e;
    return conf::SetConfValue(tx, "cloud_subdomain", acct->SubDomain);
  });
  if (err.Failed()) {
    logger::Std().Warnf("set cloud username/password conf got %s", err.Text());
    return err;
  }
  // Set only after the store succeeded: otherwise the process would work with an account that a
  // restart could not load again.
  rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) {
    f.username = acct->Name;
    f.password = acct->Password;
    f.SubDomain = acct->SubDomain;
  });
  return {};
}

// Gets a fresh token, registering first when no username is known. It replaces any token already
// held, so the check for an existing one is left to the caller.
Error Handler::loginCloud(const client::RizuDevuz& rz) {
  if (rizudevuzConf.Get().username.empty()) {
    if (Error err = registerCloud(rz); err.Failed()) return err;
  }
  std::string device = "unknown";
  // The buffer is zeroed and gethostname is told one byte less than its size, because POSIX leaves
  // open whether a truncated name is terminated. At most 255 characters are used.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    device = name;
  } else {
    // A missing host name does not stop the login; the device is then sent as "unknown".
    logger::Std().Warnf("while getting hostname got %s", common::ErrnoText(errno));
  }
  // Read again here, because registerCloud may just have filled in the username and password.
  const auto rec = rizudevuzConf.Get();
  auto login = rz.Login(rec.username, rec.password, device);
  if (!login) return login.error();
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return conf::SetConfValue(tx, "cloud_token", login->Token);
  });
  if (err.Failed()) return err;
  rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) { f.token = login->Token; });
  return {};
}

// Both callers hold cloudMappingMu_, which keeps the check for a token and the login that follows
// in one piece. The steps are login if needed, the mapping call to the cloud, then the two stored
// ports. The caller sets the ports in the record after success.
Error Handler::setupCloudPortMapping(int internalPort, int externalPort) {
  client::RizuDevuz rz(firstHost(rizudevuzConf.Get().host), kCloudPort);
  if (rizudevuzConf.Get().token.empty()) {
    if (Error err = loginCloud(rz); err.Failed()) return err;
  }
  // The token is fetched from the record again, since loginCloud may have set it a moment ago.
  auto sent = rz.CreatePortMap(rizudevuzConf.Get().token, "", internalPort, externalPort);
  if (!sent) return sent.error();
  // The ports are stored only once the cloud has accepted the mapping, so a refused request leaves
  // the stored pair as it was.
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    if (Error e = conf::SetConfValue(tx, "portmap_local_port", std::to_string(internalPort));
        e.Failed()) {
      return e;
    }
    return conf::SetConfValue(tx, "portmap_public_port", std::to_string(externalPort));
  });
  if (err.Failed()) {
    logger::Std().Warnf("set cloud port mapping got %s", err.Text());
    return err;
  }
  // A mapping that leads to the HTTPS port needs the HTTPS task running behind it; one to the
  // plain port does not.
  if (internalPort == conf.ListenPortHTTPS) startHTTPSTask();
  return {};
}

// A bot user's token does not manage the cloud presence.
bool Handler::refuseBotUser(ResponseWriter& w) {
  // True means the reply has already been written and the route must return at once. That covers a
  // failed user lookup as well as a bot, so an error never lets the request through.
  const auth::Identity& me = IdentityOf(w);
  bool bot = false;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto u = user::Get(tx, me.UserID());
    if (!u) return u.error();
    bot = u->IsBotUser();
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return true;
  }
  if (bot) {
    common::WriteError(w, common::ErrInvalidToken);
    return true;
  }
  return false;
}

void Handler::setupCloudPortMappingIn(ResponseWriter& w, Request& r) {
  if (refuseBotUser(w)) return;
  auto eport = common::Atoi(r.Var("eport"));
  if (!eport) {
    common::WriteError(w, eport.error());
    return;
  }
  const int external = static_cast<int>(*eport);
  // With eport 443 the cloud is pointed at ListenPortHTTPS; with 8443, or any other value, at
  // ListenPort.
  const int internal = static_cast<int>(external == 443 ? conf.ListenPortHTTPS : conf.ListenPort);
  {
    common::MutexLock lock(cloudMappingMu_);
    if (Error err = setupCloudPortMapping(internal, external); err.Failed()) {
      common::WriteError(w, err);
      return;
    }
    rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) {
      f.publicPort = external;
      f.localPort = internal;
    });
  }
  common::WriteBody(w, CloudReply{rizudevuzConf.SubDomain()});
}

void Handler::setupCloudPortMappingAuto(ResponseWriter& w, Request& r) {
  (void)r;
  if (refuseBotUser(w)) return;
  const int internal = static_cast<int>(conf.ListenPort);
  common::MutexLock lock(cloudMappingMu_);
  // The external port comes from the probe rather than from the request. Without one there is
  // nothing to tell the cloud, so a failed probe ends the request before any login or
  // registration.
  auto external = probeNatPortMapping(internal);
  if (!external) {
    lock.unlock();
    common::WriteError(w, external.error());
    return;
  }
  if (Error err = setupCloudPortMapping(internal, *external); err.Failed()) {
    lock.unlock();
    common::WriteError(w, err);
    return;
  }
  rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) {
    f.publicPort = *external;
    f.localPort = internal;
  });
  // The mutex is given up before the reply is written, so a slow client does not hold up the next
  // mapping request.
  lock.unlock();
  common::WriteBody(w, CloudReply{rizudevuzConf.SubDomain()});
}

void Handler::removeCloudAccount(ResponseWriter& w, Request& r) {
  (void)r;
  if (refuseBotUser(w)) return;
  common::MutexLock lock(cloudMappingMu_);
  // The stored keys go first; when that fails, the record and the refresher are left untouched and
  // still match the table.
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    for (const char* key : kCloudKeys) {
      if (Error e = conf::RemoveConfValue(tx, key); e.Failed()) return e;
    }
    return Error();
  });
  if (err.Failed()) {
    lock.unlock();
    common::WriteError(w, err);
    return;
  }
  // Nothing is sent for the removed account any more: the record keeps only the host, and the
  // router's lease is left to lapse.
  rizudevuzConf.Update([](RizuDevuzConf::Fields& f) {
    // The empty username makes the next setup register a new account, and the empty token makes
    // the refresh loop skip its rounds until then.
    RizuDevuzConf::Fields cleared;
    cleared.host = f.host;
    f = cleared;
  });
  stopNatRefresher();
  lock.unlock();
  common::WriteBodyEmpty(w);
}

void Handler::loadCloudConf() {
  RizuDevuzConf::Fields loaded;
  bool httpsAtStart = false;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // Starts from blank fields on each run of the callback, so nothing from an earlier run is
    // carried over.
    loaded = RizuDevuzConf::Fields{};
    // Each step only when the one before succeeded.
    [&] {
      auto pub = conf::GetConfValue(tx, "portmap_public_port");
      if (!pub) {
        // A key that was never stored is the normal state before the first mapping, so only other
        // errors are logged.
        if (!common::IsErrNoRows(pub.error())) {
          logger::Std().Warnf("read cloud public port got %s", pub.error().Text());
        }
        return;
      }
      auto pubN = common::Atoi(*pub);
      if (!pubN) {
        logger::Std().Warnf("convert public port got %s", pubN.error().Text());
        return;
      }
      loaded.publicPort = static_cast<int>(*pubN);
      auto local = conf::GetConfValue(tx, "portmap_local_port");
      if (!local) {
        if (!common::IsErrNoRows(local.error())) {
          logger::Std().Warnf("read cloud local port got %s", local.error().Text());
        }
        return;
      }
      auto localN = common::Atoi(*local);
      if (!localN) {
        logger::Std().Warnf("convert local port got %s", localN.error().Text());
        return;
      }
      loaded.localPort = static_cast<int>(*localN);
      auto token = conf::GetConfValue(tx, "cloud_token");
      if (!token) {
        if (!common::IsErrNoRows(token.error())) {
          logger::Std().Warnf("read cloud token got %s", token.error().Text());
        }
        return;
      }
      // Reached only with both ports parsed. If the local port is absent, the token stays empty
      // although stored, and the next setup logs in again with the account loaded below.
      loaded.token = *token;
    }();
    // The account too, so that a restart neither registers anew nor loses the sub domain.
    if (auto v = conf::GetConfValue(tx, "cloud_username")) loaded.username = *v;
    if (auto v = conf::GetConfValue(tx, "cloud_password")) loaded.password = *v;
    if (auto v = conf::GetConfValue(tx, "cloud_subdomain")) loaded.SubDomain = *v;
    return Error();
  });
  if (err.Failed()) {
    logger::Std().Warnf("read port mapping conf got %s", err.Text());
    return;
  }
  rizudevuzConf.Update([&](RizuDevuzConf::Fields& f) {
    // The host is not among the stored keys, so the record's own value is carried over before the
    // whole record is replaced.
    loaded.host = f.host;
    f = loaded;
  });
  // HTTPS comes up at start only if the stored mapping led to the HTTPS port and a sub domain is
  // known.
  httpsAtStart = loaded.localPort == conf.ListenPortHTTPS && !loaded.SubDomain.empty();
  if (httpsAtStart) startHTTPSTask();
}

void Handler::refreshPortMapping(const common::Context& ctx) {
  // Without a cloud host the task ends for good: no stored settings are loaded and no loop is
  // started.
  if (rizudevuzConf.Get().host.empty()) return;
  loadCloudConf();
  // Zero means no local port was loaded, so there is nothing to probe. The probe's result is
  // ignored, and the loop starts either way.
  if (const int local = rizudevuzConf.Get().localPort; local != 0) {
    (void)probeNatPortMapping(local);
  }
  for (;;) {
    // A true result means the context ended, which is the loop's only way out. The wait comes
    // first, so the first update goes out one full interval after the start.
    if (ctx.WaitFor(conf.Waits.CloudRefresh)) {
      logger::Std().Infof("context is done. %s", ctx.Err().Text());
      return;
    }
    const auto rec = rizudevuzConf.Get();
    // Skips the round instead of leaving the loop, so a mapping set up later is picked up without
    // a restart.
    if (rec.token.empty()) continue;
    client::RizuDevuz rz(firstHost(rec.host), kCloudPort);
    auto sent = rz.UpdatePortMap(rec.token, "", rec.localPort, rec.publicPort);
    // A failed update is only logged; the next round tries again with whatever the record holds by
    // then.
    if (!sent) logger::Std().Warnf("update cloud port mapping got %s", sent.error().Text());
  }
}

}  // namespace dirod::handler
