// The system settings (conf table and their mirrors), the time zone, the network switch through
// the device's script, factory reset, power off and the upgrade route.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/accesslog/accesslog.h"
#include "common/cmd/cmd.h"
#include "common/conf/conf.h"
#include "common/dbx/dbx.h"
#include "common/errors.h"
#include "common/json/binder.h"
#include "common/logger/logger.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/timezone/timezone.h"
#include "common/user/admin.h"
#include "common/user/user.h"
#include "handler/handler.h"
#include "handler/request_body.h"
#include "handler/sysinfo.h"

namespace dirod::handler {

using common::Error;

namespace {

// The tables a factory reset empties, in order. sqlite_sequence keeps the row of `asset`, so
// that asset ids never start again: a new upload must not take the name of a master file that
// a reused home folder still holds.
constexpr std::string_view kResetTables[] = {
    "user",
    "groups",
    "member",
    "asset",
    "share",
    "token",
    "device",
    "assets_hide",
    "album",
    "asset_album",
    "sqlite_sequence",
    "metadata",
    "metadata_scene",
    "metadata_face",
    "metadata_recface",
    "metadata_text",
    "metadata_human",
    "metadata_similarity",
    "metadata_tag",
    "metadata_encrypt",
};
constexpr std::string_view kResetSequence = "delete from sqlite_sequence where name <> 'asset'";

// How long one run of the network script may take.
constexpr std::chrono::minutes kNetworkScriptLimit{2};

// The daemon's own files in the log folder, which a factory reset removes.
bool isOwnLogFile(std::string_view name) {
  auto logAfter = [&](std::string_view prefix) {
    return name.starts_with(prefix) && name.find(".log", prefix.size()) != std::string_view::npos;
  };
  return logAfter("dirod") || logAfter("import") || name.starts_with("dirod_debug_");
}

// `text` with every occurrence of `secret` replaced by the mask.
std::string maskSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + accesslog::kPasswordMask.size())) {
    text.replace(at, secret.size(), accesslog::kPasswordMask);
  }
  return text;
}

struct SetTimeZoneRequest {
  std::string Timezone;
  static common::Result<SetTimeZoneRequest> fromJson(const nlohmann::json& j) {
    SetTimeZoneRequest req;
    json::Binder b(j, "handler.setTimeZoneRequest");
    b.Bind("Timezone", req.Timezone);
    return b.Done(std::move(req));
  }
};

}  // namespace

// ---- settings -------------------------------------------------------------------------------

void Handler::getSystemConf(ResponseWriter& w, Request&) {
  std::map<std::string, std::string> out;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    for (const char* key : {conf::kKeyCloudIPHelper, conf::kKeyWebdavLayout}) {
      auto v = conf::GetConfValue(tx, key);
      if (!v && !common::IsErrNoRows(v.error())) return v.error();
      out[key] = v ? *v : "0";
    }
    return Error();
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  common::WriteBody(w, out);
}

void Handler::setSystemConf(ResponseWriter& w, Request& r) {
  const std::string& key = r.Var("key");
  const std::string& value = r.Var("value");
  if (key != conf::kKeyWebdavLayout) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  auto n = common::Atoi(value);
  if (!n) {
    common::WriteError(w, common::Wrapf(n.error(), "invalid webdav layout: %s", value));
    return;
  }
  if (*n < 0 || *n > 2) {
    common::WriteError(w, common::Errorf("invalid webdav layout: %s", value));
    return;
  }
  if (*n == webdavDirLayout.load()) return;
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return conf::SetConfValue(tx, key, value);
  });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  webdavDirLayout.store(static_cast<int>(*n));
}

Error Handler::setCloudIPHelper(bool on) {
  Error err = db->InQuery(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    return conf::SetConfValue(tx, conf::kKeyCloudIPHelper, on ? "1" : "0");
  });
  if (err.IsNone()) useCloudIPHelper.store(on);
  return err;
}

void Handler::enableCloudIPHelper(ResponseWriter& w, Request&) {
  if (Error err = setCloudIPHelper(true); err.Failed()) common::WriteError(w, err);
}

void Handler::disableCloudIPHelper(ResponseWriter& w, Request&) {
  if (Error err = setCloudIPHelper(false); err.Failed()) common::WriteError(w, err);
}

// ---- time zone ------------------------------------------------------------------------------

void Handler::getTimeZone(ResponseWriter& w, Request&) {
  auto names = timezone::List();
  if (!names) {
    common::WriteError(w, names.error());
    return;
  }
  common::WriteBody(w, *names);
}

void Handler::setTimeZone(ResponseWriter& w, Request& r) {
  SetTimeZoneRequest req;
  if (!DecodeBody(w, r, &req)) return;
  auto names = timezone::List();
  if (!names) {
    common::WriteError(w, names.error());
    return;
  }
  bool known = false;
  for (const std::string& n : *names) known = known || n == req.Timezone;
  if (!known) {
    common::WriteError(
        w, common::Wrapf(common::ErrNotImplementedFormat, "timezone: %s", req.Timezone));
    return;
  }
  auto same = SameHourOfDay(req.Timezone, std::time(nullptr));
  if (!same) {
    common::WriteError(w, same.error());
    return;
  }
  if (!*same) {
    common::WriteError(w, common::ErrNotImplementedFormat);
    return;
  }
  logger::Std().Infof("current timezone is same as required timezone: %s", req.Timezone);
}

// ---- network switch -------------------------------------------------------------------------

Error Handler::setwifi(const auth::Identity& who, const std::string& mode, const std::string& ssid,
                       const std::string& password) {
  // 1. While ordinary users exist, only a caller with a valid token switches.
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto n = user::Counts(tx, false);
    if (!n) return n.error();
    if (*n > 0 && who.Err().Failed()) return who.Err();
    return Error();
  });
  if (err.Failed()) return err;
  // 2. The arguments; a NUL could not reach the script intact, so nothing runs.
  std::vector<std::string> args;
  if (mode == "ap" || mode == "eth") {
    args = {mode};
  } else {
    if (ssid.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
      return Error::New("wifi client: SSID or password holds a NUL byte");
    }
    args = {"client", ssid, password};
  }
  // 3. The script, ended by shutdown; neither its output nor a failure shows the password.
  auto out = cmd::RunContext(gCtx, conf.NetworkScript, args, kNetworkScriptLimit);
  if (!out) return Error::New(maskSecret(out.error().Text(), password));
  logger::Std().Infof("%s", maskSecret(*out, password));
  return {};
}

namespace {

// The start of a network switch: the script runs in a task of its own; the reply says nothing
// about it.
struct NetworkSwitch {
  std::string mode;
  std::string ssid;
  std::string password;
};

}  // namespace

void Handler::setEthNW(ResponseWriter& w, Request&) {
  auth::Identity who = IdentityOf(w);
  tasks_.Go("setEthNW", [this, who] {
    if (Error err = setwifi(who, "eth", "", ""); err.Failed())
      logger::Std().Warnf("%s", err.Text());
  });
}

void Handler::setWifiAP(ResponseWriter& w, Request&) {
  auth::Identity who = IdentityOf(w);
  tasks_.Go("setWifiAP", [this, who] {
    if (Error err = setwifi(who, "ap", "", ""); err.Failed()) logger::Std().Warnf("%s", err.Text());
  });
}

void Handler::setWifiClient(ResponseWriter& w, Request& r) {
  auth::Identity who = IdentityOf(w);
  NetworkSwitch sw{"client", r.Var("ssid"), r.Var("password")};
  tasks_.Go("setWifiClient", [this, who, sw] {
    if (Error err = setwifi(who, sw.mode, sw.ssid, sw.password); err.Failed()) {
      logger::Std().Warnf("%s", err.Text());
    }
  });
}

// ---- factory reset and power off ------------------------------------------------------------

void Handler::startEndTask(std::function<void()> fn) {
  common::MutexLock lock(endMu_);
  endTasks_.emplace_back(std::move(fn));
}

void Handler::factoryReset(ResponseWriter& w, Request&) {
  const auth::Identity me = IdentityOf(w);
  // 2. One step: the caller check, then the tables in order (the in-memory tokens with the
  // token rows). A failure rolls every deletion back.
  Error err =
      tokens.Write(gCtx, *db, [&](const common::Context& ctx, dbx::Tx& tx, auth::TokenWrites& tw) {
        if (!me.IsAdmin()) {
          // A user resets only when it is the one ordinary user.
          auto n = user::Counts(tx, false);
          if (!n) return n.error();
          auto u = user::Get(tx, me.UserID());
          if (!u && !u.error().Is(common::ErrNotExistUser)) return u.error();
          if (!u || u->IsBotUser() || *n != 1) {
            return Error(common::ErrInvalidAdminToken);
          }
        }
        for (std::string_view table : kResetTables) {
          Error e;
          if (table == "token") {
            e = tw.DeleteAll(tx);
          } else if (table == "sqlite_sequence") {
            e = tx.Exec(kResetSequence).error();
          } else {
            e = tx.Exec("delete from " + std::string(table)).error();
          }
          if (e.Failed()) return e;
        }
        return Error();
      });
  if (err.Failed()) {
    common::WriteError(w, err);
    return;
  }
  // After the commit: the daemon's own files of the log folder.
  std::error_code ec;
  std::filesystem::directory_iterator it(conf.LogDir, ec);
  if (ec) {
    logger::Std().Warnf("while factory reset, remove files in %s: %s", conf.LogDir, ec.message());
  } else {
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      std::error_code typeEc;
      if (entry.is_directory(typeEc) && !entry.is_symlink(typeEc)) continue;
      if (!isOwnLogFile(name)) continue;
      std::error_code rmEc;
      if (!std::filesystem::remove(entry.path(), rmEc) && rmEc) {
        logger::Std().Warnf("while factory reset, remove %s: %s", entry.path().string(),
                            rmEc.message());
      }
    }
  }
  // 3.-4. The end of the daemon, in a task of its own.
  startEndTask([this] {
    maintTimes.RecordStart(common::Time::Now());
    logger::Std().Infof("Dirod exit due to factory reset");
    (void)Close();
    std::this_thread::sleep_for(conf.Waits.ResetExit);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });
}

void Handler::poweroff(ResponseWriter& w, Request& r) {
  if (previewRunner && previewRunner->PendingJobCount() > 0) {
    common::WriteError(w, common::ErrMaintenance);
    return;
  }
  const bool reboot = !r.Query().Get("reboot").empty();
  maintTimes.RecordStart(common::Time::Now());
  logger::Std().Infof(reboot ? "User signal reboot" : "User signal poweroff");
  startEndTask([this] {
    std::this_thread::sleep_for(conf.Waits.PoweroffDelay);
    (void)Close();
  });
}

void Handler::upgrade(ResponseWriter&, Request&) {}

}  // namespace dirod::handler
