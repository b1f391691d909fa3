/*
 * Turns the parsed options into a Config and prepares the files and folders it names. initConfig
 * copies the options and lets the environment override some of them; initDirs must work on that
 * result, because the paths it derives start from a BaseDir the environment may have replaced. It
 * still reads the permissions, Samba file, log folder and admin token from the options. Failures
 * travel back as values: the first one ends initDirs, and whatever it created or stored before
 * that stays.
 */
#include "cmd/dirod/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/admintoken.h"
#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace dirod::daemon {

namespace {

// An unset variable and one set to an empty text both give "", so callers need a single empty()
// test for "no override".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Go's strconv.ParseUint(s, 8, 32).
common::Result<uint32_t> ParseOctal(std::string_view s) {
  auto fail = [&](const char* why) {
    return common::Errorf("strconv.ParseUint: parsing %s: %s", common::Quote(s), why);
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '7') return fail("invalid syntax");
    // Adding up stops once the value has passed 32 bits, so v cannot overflow, but the loop still
    // checks the remaining characters: a bad digit further on is reported as a syntax error, not a
    // range error. "644" runs 6, 52, 420; "40000000000" reaches 2^32 and is out of range.
    if (!range) v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) range = true;
  }
  if (range) return fail("value out of range");
  return static_cast<uint32_t>(v);
}

// Creates `dir` (and parents) with the start-up mode unless it exists.
common::Error ensureDir(const std::string& dir) {
  // A failed check is returned as an error and not taken for "missing". Something that exists is
  // left alone, so its mode stays as it was.
  auto exists = common::IsFileExist(dir);
  if (!exists) return exists.error();
  if (*exists) return {};
  return common::MkdirAll(dir, kStartupFolderPerm);
}

common::Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path, errno);
  common::File f(fd, path);
  std::string data;
  std::array<char, size_t{16} * 1024> buf;
  for (;;) {
    auto n = f.Read(buf.data(), buf.size());
    if (!n) return n.error();
    // A read of zero bytes is the end of the file and the only successful way out; an empty file
    // gives an empty text.
    if (*n == 0) return data;
    data.append(buf.data(), *n);
  }
}

}  // namespace

std::string modeString(uint32_t perm) {
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::string out = "-";
  // Position i tests bit 8 - i, from the owner's read bit down to the others' execute bit. 0640 is
  // 110 100 000 in binary and gives "-rw-r-----". Bits above the lowest nine are ignored.
  for (int i = 0; i < 9; ++i) out.push_back((perm & (1u << (8 - i))) ? kRwx[i] : '-');
  return out;
}

std::shared_ptr<handler::Config> initConfig(const Options& o) {
  auto cfg = std::make_shared<handler::Config>();
  cfg->BaseDir = o.base;
  cfg->MountDir = o.mountDir;
  cfg->ExeDir = o.exeDir;
  cfg->LogDir = o.logDir;
  cfg->PreviewSizes = o.previewSize;
  cfg->PreviewVideoSizes = o.previewSizeVideo;
  cfg->MdnsName = o.mdnsName;
  cfg->MdnsService = o.mdnsService;
  cfg->MdnsDomain = o.mdnsDomain;
  cfg->DirodCloudDomain = o.rizudevuz;
  cfg->ListenPort = static_cast<int64_t>(o.port);
  cfg->ListenPortHTTPS = static_cast<int64_t>(o.portHttps);
  cfg->ListenPortWebdev = static_cast<int64_t>(o.portWebdev);
  // The mount monitor is off unless asked for, while the three switches below are on unless
  // refused, hence the negations.
  cfg->DisableMountMon = !o.withMountMon;
  cfg->UseMdns = !o.noMdns;
  cfg->UseMemdb = !o.noMemdb;
  cfg->HasStdout = !o.noStdout;
  cfg->Debug = o.debug;
  cfg->UseJpg = o.useJpg;
  cfg->DbClean = o.dbClean;
  cfg->MaxUpload = o.maxUpload;
  cfg->MaxGetPreview = o.maxFetchPreview;
  // The backup time stays empty here; splitBackupTime is the conversion for its option text.
  cfg->BackupTime.clear();
  cfg->CheckInterval = static_cast<int64_t>(o.checkInterval);
  // The days left start at the full interval, so with the default of 7 both fields begin at 7.
  cfg->CheckLeftDays = static_cast<int64_t>(o.checkInterval);
  cfg->MaxCaptureDuration = o.maxCaptureDuration;
  cfg->CastPollDuration = o.chromecastPollDuration;
  cfg->ReplicaDuration = o.replicaDuration;
  cfg->WebFootHtml.clear();

  // The environment, in this order.
  if (auto v = Env("DIROD_BASE_DIR"); !v.empty()) cfg->BaseDir = v;
  if (auto v = Env("DIROD_MOUNT_DIR"); !v.empty()) cfg->MountDir = v;
  if (auto v = Env("DIROD_PORT_HTTP"); !v.empty()) {
    // A text that is no integer only causes a warning, and the port from the options stays in
    // force.
    if (auto port = common::Atoi(v)) {
      cfg->ListenPort = *port;
    } else {
      logger::Std().Warnf("invalid DIROD_PORT_HTTP environment variable: %s", v);
    }
  }
  if (auto v = Env("DIROD_PORT_HTTPS"); !v.empty()) {
    if (auto port = common::Atoi(v)) {
      cfg->ListenPortHTTPS = *port;
    } else {
      logger::Std().Warnf("invalid DIROD_PORT_HTTPS environment variable: %s", v);
    }
  }
  if (auto v = Env("REZID_FOOT_HTML"); !v.empty()) cfg->WebFootHtml = v;
  // Only presence counts: a value of "0" or "false" disables the monitor too, and no value can
  // switch it on.
  if (auto v = Env("DIROD_DISABLE_MOUNT_MONITOR"); !v.empty()) cfg->DisableMountMon = true;
  // Test knobs: shorter waits than a real client needs.
  const std::pair<const char*, std::chrono::nanoseconds handler::Config::*> knobs[] = {
      {"DIROD_UPLOAD_SLOT_WAIT", &handler::Config::UploadSlotWait},
      {"DIROD_BODY_READ_TIMEOUT", &handler::Config::BodyReadTimeout},
  };
  // Each knob pairs a variable with a pointer to the Config field it sets, so one loop serves them
  // all and a new knob needs just a table row.
  for (const auto& [name, field] : knobs) {
    if (auto v = Env(name); !v.empty()) {
      auto d = common::ParseDuration(v);
      // Zero is accepted; a negative duration is treated like an unreadable one and leaves the
      // field unchanged.
      if (d && d->count() >= 0) {
        (*cfg).*field = *d;
      } else {
        logger::Std().Warnf("invalid %s environment variable: %s", name, v);
      }
    }
  }
  return cfg;
}

common::Error initDirs(const Options& o, handler::Config& cfg) {
  // 1. Permissions (only the permission bits count).
  auto filePerm = ParseOctal(o.filePerm);
  if (!filePerm) return filePerm.error();
  auto folderPerm = ParseOctal(o.dirPerm);
  if (!folderPerm) return folderPerm.error();
  // Both texts are parsed before either field is set, so a bad dirPerm leaves both untouched. The
  // mask drops set-id and sticky bits: "1755" becomes 0755.
  cfg.FilePerm = *filePerm & 0777;
  cfg.FolderPerm = *folderPerm & 0777;
  // 2.
  logger::Std().Infof("using file permision: %s, folder permission: %s", modeString(cfg.FilePerm),
                      modeString(cfg.FolderPerm));

  // 3. Certificate cache.
  cfg.CertDir = common::GetCertDir(cfg.BaseDir);
  if (auto err = ensureDir(cfg.CertDir); err.Failed()) return err;

  // 4. Samba configuration text.
  if (!o.sambaConf.empty()) {
    std::string path = o.sambaConf;
    // Reading front() is allowed because the text is not empty here. A relative name is looked up
    // under etc of the base directory: "smb.conf" with base "/srv" means "/srv/etc/smb.conf".
    if (path.front() != '/') path = common::PathJoin(cfg.BaseDir, "etc", path);
    auto text = readWhole(path);
    if (!text) return text.error();
    cfg.SambaConf = std::move(*text);
  }

  // 5. Log folder.
  cfg.LogDir = o.logDir;
  // Only the default folder is created here; a log folder named in the options is stored as given.
  if (cfg.LogDir.empty()) {
    cfg.LogDir = common::GetLogDir(cfg.BaseDir);
    if (auto err = common::MkdirAll(cfg.LogDir, kStartupFolderPerm); err.Failed()) return err;
  }

  // 6. Database file.
  auto db = dbx::GetDBFile(cfg.BaseDir, "assets.db", kStartupFolderPerm);
  if (!db) return db.error();
  cfg.DbFilename = std::move(*db);

  // 7. Admin token.
  auto token = common::LoadAndSaveAdminToken(common::PathJoin(cfg.BaseDir, "etc", "admin.json"),
                                             o.adminToken, kAdminTokenFilePerm);
  if (!token) return token.error();
  cfg.AdminToken = std::move(*token);
  return {};
}

// One unreadable piece fails the whole text. Neither the number of pieces nor their range is
// checked, so "02:30" gives {2, 30} and a caller must check the size before indexing.
common::Result<std::vector<int64_t>> splitBackupTime(const std::string& text) {
  std::vector<int64_t> out;
  for (std::string_view piece : common::Split(text, ':')) {
    auto v = common::Atoi(piece);
    if (!v) return v.error();
    out.push_back(*v);
  }
  return out;
}

common::Result<std::string> resolveIPAddr(const std::string& host) {
  if (host.empty()) return std::string();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type; no
  // socket is opened.
  hints.ai_socktype = SOCK_RAW;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return common::Errorf("lookup %s: %s", host, why);
  }
  // Frees the list on every return below. `pick` points into it, so the address has to be turned
  // into text before this goes out of scope.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick && a->ai_family == AF_INET6) pick = a;
  }
  if (!pick) return common::Errorf("lookup %s: no suitable address found", host);
  char buf[INET6_ADDRSTRLEN] = {};
  // The address bytes sit at different places in the two socket address structures, so the family
  // decides the cast. The buffer has the IPv6 length, which also holds any IPv4 text.
  const void* addr =
      pick->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
          : static_cast<const void*>(
                &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  ::inet_ntop(pick->ai_family, addr, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace dirod::daemon
