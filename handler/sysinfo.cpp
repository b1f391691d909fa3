// GET /status, /system/status and /system: whether the daemon has users, and the system
// information record; the start-up status line; the probes beneath them.
#include "handler/sysinfo.h"

#include <date/tz.h>
#include <sys/statfs.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/dbx/dbx.h"
#include "common/dirs.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/net/net.h"
#include "common/reply.h"
#include "common/strings.h"
#include "common/user/user.h"
#include "handler/handler.h"

namespace dirod::handler {

using common::Error;

// ---- probes -------------------------------------------------------------------------------------

std::string_view BuildOS() { return "linux"; }

// Fixed when the binary is built: a 386 build reports 386 even on a 64-bit kernel.
std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string FormatUptime(common::Duration up) {
  constexpr auto kDay = std::chrono::hours(24);
  if (up < kDay) return common::DurationString(up);
  // Whole days by integer division, the rest below one day: 50 hours give "2d" followed by the
  // text for 2 hours.
  const auto days = up / kDay;
  return std::to_string(days) + "d" + common::DurationString(up - days * kDay);
}

namespace {

// Reads through the stream to its end instead of asking for the size first, since files under
// /proc report a size of zero. An empty file gives an empty string, not an error.
common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return common::Errorf("open %s: %s", path, common::ErrnoText(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True only when the whole text is one decimal number that fits: an empty text, a sign, a space or
// "12x" fails. `out` may be written even then ("12x" leaves 12), so use it only on true.
bool parseU64(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

common::Result<common::Time> ReadBootTime(const std::string& procRoot) {
  const std::string path = common::PathJoin(procRoot, "stat");
  auto text = readFile(path);
  if (!text) return text.error();
  for (std::string_view line : common::Split(*text, '\n')) {
    if (!line.starts_with("btime ")) continue;
    uint64_t sec = 0;
    // A btime line that does not parse ends the search and falls through to the error below.
    if (!parseU64(common::TrimSpace(line.substr(6)), sec)) break;
    return common::Time::FromUnix(static_cast<int64_t>(sec));
  }
  return common::Errorf("%s: no boot time", path);
}

// Works in kB as the kernel prints them and converts to MB at the end. MemTotal and MemFree must
// be there; the other three count as zero when absent.
common::Result<types::Memory> ParseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, free;
  uint64_t buffers = 0, cached = 0, reclaimable = 0;
  for (std::string_view line : common::Split(text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = common::TrimSpace(line.substr(colon + 1));
    // Lines without a unit parse as well, and a value that is no plain number skips its line.
    if (value.ends_with(" kB")) value = common::TrimSpace(value.substr(0, value.size() - 3));
    uint64_t kb = 0;
    if (!parseU64(value, kb)) continue;
    if (key == "MemTotal") total = kb;
    if (key == "MemFree") free = kb;
    if (key == "Buffers") buffers = kb;
    if (key == "Cached") cached = kb;
    if (key == "SReclaimable") reclaimable = kb;
  }
  if (!total || !free) return common::Error::New("meminfo: no MemTotal or MemFree");
  types::Memory m;
  const uint64_t cache = cached + reclaimable;
  // Example in kB: total 8388608, free 2097152, buffers 524288, cached 2097152, reclaimable
  // 524288. The cache is 2621440 and taken is 5242880, so 3145728 is used: 8192 MB total, 2048
  // free, 2560 cached, 3072 used. Buffers lower the used figure but appear in no field of their
  // own.
  const uint64_t taken = *free + buffers + cache;
  m.TotalInMB = *total >> 10;
  m.FreeInMB = *free >> 10;
  m.CachedInMB = cache >> 10;
  // The figures are unsigned, so without the comparison a `taken` above the total would wrap to a
  // huge number.
  m.UsedInMB = (*total > taken ? *total - taken : 0) >> 10;
  return m;
}

common::Result<types::Memory> getMemory(const std::string& procRoot) {
  auto text = readFile(common::PathJoin(procRoot, "meminfo"));
  if (!text) return text.error();
  return ParseMeminfo(*text);
}

common::Result<Statfs> getStatfs(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) {
    return common::Errorf("statfs %s: %s", dir, common::ErrnoText(errno));
  }
  Statfs out;
  out.Bsize = static_cast<uint32_t>(st.f_bsize);
  out.Blocks = st.f_blocks;
  out.Bfree = st.f_bfree;
  out.Bavail = st.f_bavail;
  return out;
}

common::Result<uint64_t> getFreeDiskSize(const std::string& dir) {
  auto st = getStatfs(dir);
  if (!st) return st.error();
  // Widened before the product, as 4096-byte blocks times 1048576 free ones already pass 32 bits;
  // the shift makes that 4096 MiB. Bfree includes the blocks reserved for root, which Bavail
  // leaves out.
  return (static_cast<uint64_t>(st->Bsize) * st->Bfree) >> 20;
}

// The name is the zone's abbreviation at `now`, such as CET, and the offset keeps whole hours, cut
// toward zero: 19800 seconds (+5:30) give 5. When the local time cannot be had, the default record
// is returned.
types::TimeZone LocalTimeZone(std::time_t now) {
  struct tm tm {};
  types::TimeZone tz;
  if (::localtime_r(&now, &tm) == nullptr) return tz;
  tz.Name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  tz.Offset = static_cast<int>(tm.tm_gmtoff / 3600);
  return tz;
}

// Compares the hour on the clock at this one instant; date, minutes and zone name play no part. At
// 12:10 UTC a host at +5:00 shows 17:10 and a zone at +5:30 shows 17:40, so the answer is true.
// Zones that agree now may differ once daylight saving changes.
common::Result<bool> SameHourOfDay(const std::string& zone, std::time_t now) {
  const date::time_zone* tz = nullptr;
  try {
    // locate_zone reports an unknown name by throwing, which is turned into an Error here.
    tz = date::locate_zone(zone);
  } catch (const std::exception& e) {
    return common::Errorf("unknown time zone %s: %s", zone, e.what());
  }
  struct tm tm {};
  if (::localtime_r(&now, &tm) == nullptr) {
    return common::Errorf("local time: %s", common::ErrnoText(errno));
  }
  const auto instant = date::sys_seconds(std::chrono::seconds(now));
  const auto local = tz->to_local(instant);
  const auto sinceMidnight = local - date::floor<date::days>(local);
  const int hour = static_cast<int>(date::floor<std::chrono::hours>(sinceMidnight).count());
  return hour == tm.tm_hour;
}

std::vector<std::string> PublicAddr(const std::string& subDomain, int publicPort) {
  if (subDomain.empty()) return {};
  // Port 443 gives an https address without a port; another port, say 8080, gives http with the
  // port written out.
  if (publicPort == 443) return {fmt::sprintf("https://%s", subDomain)};
  return {fmt::sprintf("http://%s:%d", subDomain, publicPort)};
}

namespace {

// A recorded mount failure comes first and the disk is then not queried. ErrorCode is set only for
// a recorded error that LookupErrType knows; a failed query fills Status alone. On success Status
// keeps its default.
types::Disk diskOf(const types::MountDir& mnt, const Error& recorded, const DiskLookups& disks,
                   bool backup) {
  types::Disk d;
  if (recorded.Failed()) {
    d.Status = recorded.Text();
    if (auto row = common::LookupErrType(recorded)) d.ErrorCode = row->id;
    return d;
  }
  auto free = disks.freeMiB(mnt.Dir);
  if (!free) {
    if (disks.warn) disks.warn(mnt.Dir, free.error(), backup);
    d.Status = free.error().Text();
    return d;
  }
  d.FreeSizeInMB = *free;
  return d;
}

}  // namespace

types::UserStatus userStatusOf(const std::string&, const MountStatus::UserMount& m,
                               const DiskLookups& disks) {
  types::UserStatus s;
  s.HomeDisk = diskOf(m.homeMnt, m.homeErr, disks, false);
  // Without a backup disk the field stays unset, and backupErr is not reported.
  if (m.backupMnt) s.BackupDisk = diskOf(*m.backupMnt, m.backupErr, disks, true);
  return s;
}

// ---- the Handler's part -------------------------------------------------------------------------

common::Result<int> Handler::getSystemStatus() {
  int64_t n = 0;
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    auto c = user::Counts(tx, false);
    if (!c) return c.error();
    // Assigned rather than added, so a repeated run of the step would leave the right count.
    n = *c;
    return Error();
  });
  if (err.Failed()) return err;
  return n != 0 ? 1 : 0;
}

// Fills `st` step by step. A failed uptime or disk query is logged and passed over, but a memory
// failure returns at once, leaving the disk, network and time zone fields at their defaults.
Error Handler::getOSStatus(types::OSStatus& st) {
  // 1. Uptime.
  if (auto boot = ReadBootTime("/proc")) {
    st.Uptime = FormatUptime(common::Time::Now().Sub(*boot));
  } else {
    logger::Std().Warnf("Error to get uptime: %s", boot.error().Text());
  }
  // 2.-3. No CPU figure; memory, whose failure ends the gathering.
  auto mem = getMemory("/proc");
  if (!mem) return mem.error();
  st.Memory = *mem;
  // 4. The disk of the database.
  const std::string dbDir = std::filesystem::path(conf.DbFilename).parent_path().string();
  if (auto free = getFreeDiskSize(dbDir)) {
    st.Disk.FreeSizeInMB = *free;
  } else {
    logger::Std().Warnf("while getting base disk free size, got error: %s", free.error().Text());
  }
  // 5.-6. The network: the listen addresses, listed afresh while the daemon has some.
  st.Network.Status = "ok";
  std::vector<std::string> ips = lanAddresses.Stored();
  // With no stored addresses the host is not listed, and ListenIPs is reported empty.
  if (!ips.empty()) {
    auto fresh = net::ListIPs();
    if (fresh) {
      ips = std::move(*fresh);
    } else {
      logger::Std().Warnf("while listing ips: %s", fresh.error().Text());
      ips.clear();
    }
    lanAddresses.Set(ips);
  }
  st.Network.PublicAddrs.emplace();
  st.Network.ListenIPs.emplace();
  for (const std::string& ip : ips) {
    // An address that does not parse is left out of the report.
    if (auto parsed = types::IP::Parse(ip)) st.Network.ListenIPs->push_back(*parsed);
  }
  // 7. The local zone.
  st.TimeZone = LocalTimeZone(std::time(nullptr));
  return {};
}

// Always returns a record: a part that fails is logged and keeps its default or carries its error
// text. The order matters, as step 7 needs the ids gathered in step 6 and step 9 copies what step
// 5 filled.
types::SystemInfo Handler::getSystemInfo(bool detail) {
  // 1. The fixed part.
  types::SystemInfo info;
  info.OS = BuildOS();
  info.Arch = BuildArch();
  info.APIVersion = "1.1";
  info.DirodVersion = conf.DirodVersion;
  info.UUID = uuid;
  info.WebpPreview = !conf.UseJpg;
  // The optional fields are given empty values now because later steps dereference UserStatus and
  // UserDisks without a check.
  info.UserStatus.emplace();
  info.PublicAddr.emplace();
  info.ListenIPs.emplace();
  info.UserDisks.emplace();
  // 2. The status.
  if (auto s = getSystemStatus()) {
    info.SystemStatus = *s;
  } else {
    // Tells a failed query apart from 0 (no users) and 1 (some users).
    info.SystemStatus = -1;
    logger::Std().Warnf("while getting system status, got error: %s", s.error().Text());
  }
  // 3. Without detail the record is complete.
  if (!detail) return info;
  // 4. The backups.
  info.LastBackup = lastBackup.Copy();
  // 5. The operating system.
  if (Error err = getOSStatus(info.OSStatus); err.Failed()) {
    logger::Std().Warnf("while getting OS status, got error: %s", err.Text());
  }
  // 6. The users' home disks.
  std::map<std::string, int64_t> ids;
  std::vector<std::pair<std::string, std::string>> homes;  // name, home folder
  Error err = db->InRead(gCtx, [&](const common::Context& ctx, dbx::Tx& tx) {
    // A second run of the step must not append to the results of the first.
    ids.clear();
    homes.clear();
    auto users = user::ListUsers(tx);
    if (!users) return users.error();
    for (const user::User& u : users->Users) {
      if (u.IsBotUser()) continue;
      ids[u.Name] = u.ID;
      homes.emplace_back(u.Name, u.HomeDir);
    }
    return Error();
  });
  // The disks are queried after the step, outside the transaction.
  Error last;
  for (const auto& [name, home] : homes) {
    types::UserDisk d;
    d.Username = name;
    if (auto free = getFreeDiskSize(home)) {
      d.FreeSize = *free;
      // `last` ends as the outcome of the final home; an earlier failure shows in its own warning
      // and in d.Error.
      last = Error();
    } else {
      logger::Std().Warnf("while getting user %s's disk free size, got error: %s", name,
                          free.error().Text());
      d.Error = free.error().Text();
      last = free.error();
    }
    info.UserDisks->push_back(std::move(d));
  }
  if (err.IsNone()) err = last;
  if (err.Failed())
    logger::Std().Warnf("while getting user disk free size, got error: %s", err.Text());
  // 7. Each user's mount state, from a copy taken under the mount lock.
  DiskLookups disks;
  disks.freeMiB = [](const std::string& dir) { return getFreeDiskSize(dir); };
  for (const auto& [name, mount] : userMounts.All()) {
    // Captures the name by reference, which holds because `warn` is set anew for each user before
    // it is called.
    disks.warn = [&name = name](const std::string& dir, const Error& e, bool backup) {
      if (backup) {
        logger::Std().Warnf("while getting %s free backup disk size status: %s", name, e.Text());
      } else {
        logger::Std().Warnf("while getting %s free size status: %s", dir, e.Text());
      }
    };
    types::UserStatus s = userStatusOf(name, mount, disks);
    // A name is missing here when the user is a bot or the database step failed; its status is
    // still reported, without an AssetSummary.
    if (auto id = ids.find(name); id != ids.end()) {
      s.AssetSummary = assetSummaries.Of(id->second);
    } else {
      logger::Std().Warnf("unable to find uid for username: %s", name);
    }
    (*info.UserStatus)[name] = std::move(s);
  }
  // 8. The relay-cloud address.
  info.PublicAddr = PublicAddr(rizudevuzConf.SubDomain(), rizudevuzConf.PublicPort());
  // 9. The copies.
  info.DiskStatus = info.OSStatus.Disk.Status;
  info.OSDiskFreeSize = info.OSStatus.Disk.FreeSizeInMB;
  info.NetworkStatus = info.OSStatus.Network.Status;
  // ListenIPs is unset when getOSStatus stopped at the memory step, so an empty list stands in.
  info.ListenIPs = info.OSStatus.Network.ListenIPs.value_or(std::vector<types::IP>{});
  info.TimezoneName = info.OSStatus.TimeZone.Name;
  info.TimezoneOffset = info.OSStatus.TimeZone.Offset;
  return info;
}

// The body is the bare digit 0 or 1; a database failure becomes an error reply, not the -1 of the
// full record.
void Handler::status(ResponseWriter& w, Request&) {
  auto s = getSystemStatus();
  if (!s) {
    common::WriteError(w, s.error());
    return;
  }
  (void)w.Write(std::to_string(*s));
}

void Handler::system(ResponseWriter& w, Request& r) {
  // Detail goes to a caller with a valid identity or, failing that, one whose address parses and
  // shares a subnet with the daemon; others get the short record.
  bool detail = IdentityOf(w).Err().IsNone();
  if (!detail) {
    const std::string caller = common::GetRequestAddress(r.RemoteAddr());
    detail = types::IP::Parse(caller).has_value() && net::IsSameSubnet(caller, lanIPs());
  }
  common::WriteBody(w, getSystemInfo(detail));
}

void Handler::logCurrStatus() {
  logger::Std().Infof("base dir: %s, exe dir: %s, mount dir: %s", conf.BaseDir, conf.ExeDir,
                      conf.MountDir);
  // Asks for detail, so this runs the database and disk queries too; a record that cannot be
  // encoded is logged as empty text.
  auto text = json::Marshal(getSystemInfo(true));
  logger::Std().Infof("system info: %s", text ? *text : std::string());
}

}  // namespace dirod::handler
