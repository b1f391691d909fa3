// The probes beneath the system information, the time-zone request, the debug device selection
// and gateway, and the asset summaries' count-once rule.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "common/errors.h"
#include "handler/debug.h"
#include "handler/state.h"
#include "handler/sysinfo.h"
#include "tests/unit/testutil.h"

using namespace dirod;
using namespace std::chrono_literals;
using handler::AssetSummaries;

TEST(SystemInfo, UptimeTexts) {
  const struct {
    common::Duration up;
    const char* want;
  } cases[] = {
      {23h + 59min, "23h59m0s"},                      // under a day: no day count
      {24h, "1d0s"},                                  // exactly one day
      {24h - 1ns, "23h59m59.999999999s"},             // the nanosecond before it
      {3 * 24h + 4h + 5min + 6250ms, "3d4h5m6.25s"},  // days, then the duration form
      {5min + 6s, "5m6s"},
      {2500ms, "2.5s"},
      {1500us, "1.5ms"},
      {0ns, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::FormatUptime(c.up), c.want) << c.want;
}

TEST(SystemInfo, MeminfoFigures) {
  constexpr std::string_view kMeminfo =
      "MemTotal:       16384000 kB\n"
      "MemFree:         2048000 kB\n"
      "MemAvailable:    9000000 kB\n"
      "Buffers:          102400 kB\n"
      "Cached:          4096000 kB\n"
      "SwapCached:            0 kB\n"
      "SReclaimable:     512000 kB\n";
  auto m = handler::ParseMeminfo(kMeminfo);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->TotalInMB, 16000u);
  EXPECT_EQ(m->FreeInMB, 2000u);
  EXPECT_EQ(m->CachedInMB, 4500u);  // Cached + SReclaimable
  // 16384000 - 2048000 - 102400 - 4096000 - 512000 = 9625600 kB
  EXPECT_EQ(m->UsedInMB, 9625600u >> 10);
  EXPECT_FALSE(handler::ParseMeminfo("MemFree: 1 kB\n"));
  // Used never goes below zero.
  auto odd = handler::ParseMeminfo("MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 900 kB\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->UsedInMB, 0u);
}

TEST(SystemInfo, BootTimeAndMemoryFromAProcRoot) {
  testutil::TempDir proc;
  proc.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  proc.Write("meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");
  auto boot = handler::ReadBootTime(proc.path());
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ(boot->Unix(), 1700000000);
  auto mem = handler::getMemory(proc.path());
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->TotalInMB, 2u);
  testutil::TempDir empty;
  EXPECT_FALSE(handler::ReadBootTime(empty.path()));
  EXPECT_FALSE(handler::getMemory(empty.path()));
}

TEST(SystemInfo, LocalZoneOffsetTruncatesTowardZero) {
  const std::time_t now = 1700000000;
  {
    testutil::ZoneGuard zone("Asia/Kolkata");
    const types::TimeZone tz = handler::LocalTimeZone(now);
    EXPECT_EQ(tz.Name, "IST");
    EXPECT_EQ(tz.Offset, 5);
  }
  {
    testutil::ZoneGuard zone("America/St_Johns");  // -03:30 in November
    const types::TimeZone tz = handler::LocalTimeZone(now);
    EXPECT_EQ(tz.Name, "NST");
    EXPECT_EQ(tz.Offset, -3);
  }
}

TEST(SystemInfo, RequestedZoneMustShowTheSameHour) {
  testutil::ZoneGuard zone("Asia/Kolkata");
  // 2023-11-14 12:10 UTC is 17:40 in Kolkata; Dhaka (+06:00) shows 18:10, Kathmandu (+05:45)
  // 17:55.
  const std::time_t at40 = 1699963800;
  const std::time_t at10 = at40 - 30 * 60;  // 17:10 Kolkata, 17:40 Dhaka
  const struct {
    const char* zone;
    std::time_t now;
    bool same;
  } cases[] = {
      {"Asia/Kolkata", at40, true},   {"Asia/Dhaka", at10, true},  {"Asia/Dhaka", at40, false},
      {"Asia/Kathmandu", at40, true}, {"Asia/Tokyo", at10, false}, {"UTC", at10, false},
  };
  for (const auto& c : cases) {
    auto same = handler::SameHourOfDay(c.zone, c.now);
    ASSERT_TRUE(same) << c.zone << ": " << same.error().Text();
    EXPECT_EQ(*same, c.same) << c.zone << " at " << c.now;
  }
  EXPECT_FALSE(handler::SameHourOfDay("Mars/Base", at10));
}

TEST(SystemInfo, RelayCloudAddress) {
  EXPECT_EQ(handler::PublicAddr("", 443), std::vector<std::string>{});
  EXPECT_EQ(handler::PublicAddr("a.b.c", 443), std::vector<std::string>{"https://a.b.c"});
  EXPECT_EQ(handler::PublicAddr("a.b.c", 8443), std::vector<std::string>{"http://a.b.c:8443"});
}

TEST(SystemInfo, UserDiskStates) {
  handler::DiskLookups disks;
  std::vector<std::string> warned;
  disks.freeMiB = [](const std::string& dir) -> common::Result<uint64_t> {
    if (dir == "/gone") return common::Error::New("statfs /gone: no such file or directory");
    return 42;
  };
  disks.warn = [&](const std::string& what, const common::Error&, bool backup) {
    warned.push_back((backup ? "backup " : "home ") + what);
  };
  handler::MountStatus::UserMount m;
  m.homeMnt.Dir = "/media/disk1";
  types::UserStatus s = handler::userStatusOf("mia", m, disks);
  EXPECT_EQ(s.HomeDisk.FreeSizeInMB, 42u);
  EXPECT_FALSE(s.BackupDisk);  // no backup mount: no BackupDisk key
  m.backupMnt = types::MountDir{};
  m.backupMnt->Dir = "/gone";
  m.homeErr = common::ErrDeviceNotMount;
  s = handler::userStatusOf("mia", m, disks);
  EXPECT_EQ(s.HomeDisk.Status, "Device is not mounted yet");
  EXPECT_EQ(s.HomeDisk.ErrorCode, 14);
  EXPECT_EQ(s.HomeDisk.FreeSizeInMB, 0u);
  ASSERT_TRUE(s.BackupDisk);
  EXPECT_EQ(s.BackupDisk->Status, "statfs /gone: no such file or directory");
  EXPECT_EQ(s.BackupDisk->ErrorCode, 0);
  EXPECT_EQ(warned, std::vector<std::string>{"backup /gone"});
}

// ---- the asset summaries: every asset counted once ---------------------------------------------

TEST(AssetSummaries, RebuildCountsEveryAssetOnce) {
  AssetSummaries s;
  // Before the rebuild: an upload adds (its row is in the table the rebuild reads).
  const uint64_t early = s.Epoch();
  s.Add(1, "jpg", 1, 10, early);
  // The rebuild's step begins; an upload whose step came after it adds with the new epoch
  // before the rebuild replaces the totals: it must survive the replacement.
  const uint64_t rebuild = s.BeginRebuild();
  const uint64_t late = s.Epoch();
  EXPECT_EQ(late, rebuild);
  s.Add(1, "jpg", 1, 5, late);
  // An upload whose step committed before the rebuild's but adds only now: already in totals.
  s.Add(1, "jpg", 1, 7, early);
  std::map<int64_t, AssetSummaries::Map> totals;
  totals[1]["jpg"] = types::AssetSummary{2, 17};  // the early upload and the late-adding one
  s.Replace(rebuild, totals);
  auto m = s.Of(1);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["jpg"].Count, 3);
  EXPECT_EQ((*m)["jpg"].Size, 22);
  // After the replacement an add of an old epoch is dropped, a new one counts.
  s.Add(1, "jpg", 1, 100, early);
  s.Add(1, "png", 1, 3, s.Epoch());
  m = s.Of(1);
  EXPECT_EQ((*m)["jpg"].Count, 3);
  EXPECT_EQ((*m)["png"].Count, 1);
  EXPECT_FALSE(s.Of(2));
}

TEST(AssetSummaries, ARetriedRebuildKeepsOnlyAddsOfItsOwnEpoch) {
  AssetSummaries s;
  const uint64_t first = s.BeginRebuild();  // a run that failed
  s.Add(1, "jpg", 1, 1, s.Epoch());         // committed between the two runs
  const uint64_t second = s.BeginRebuild();
  EXPECT_GT(second, first);
  std::map<int64_t, AssetSummaries::Map> totals;
  totals[1]["jpg"] = types::AssetSummary{1, 1};  // the second run saw that upload
  s.Replace(second, totals);
  EXPECT_EQ((*s.Of(1))["jpg"].Count, 1);
}

// ---- debug collection ---------------------------------------------------------------------------

namespace {

class FakeLister : public handler::InterfaceLister {
 public:
  std::vector<handler::NetInterface> list;
  common::Result<std::vector<handler::NetInterface>> Interfaces() override { return list; }
};

}  // namespace

TEST(DebugCollection, DeviceSelection) {
  FakeLister l;
  l.list = {
      {"lo", {"127.0.0.1/8", "::1/128"}, {}},          {"br-1234", {"192.168.5.1/24"}, {}},
      {"eth0", {"fe80::1/64", "192.168.1.20/24"}, {}}, {"wlan0", {}, {}},
      {"eth1", {}, common::Error::New("boom")},        {"tun0", {"10.8.0.2"}, {}},
  };
  std::vector<std::string> info;
  auto log = [&](const std::string& line) { info.push_back(line); };
  auto d = handler::getPcapDevices(l, {"192.168.1.20", "192.168.5.1"}, log);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::map<std::string, std::string>{{"eth0", "192.168.1.20"}}));
  EXPECT_EQ(info, (std::vector<std::string>{"skip docker bridge device: br-1234",
                                            "device wlan0 no address",
                                            "failed to get device eth1 address: boom"}));
  // Without LAN addresses: the first bare address of a device.
  d = handler::getPcapDevices(l, {}, log);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::map<std::string, std::string>{{"tun0", "10.8.0.2"}}));
}

TEST(DebugCollection, GatewayAndFileNames) {
  testutil::TempDir proc;
  std::filesystem::create_directory(proc / "net");
  proc.Write("net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
             "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
             "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n");
  auto gw = handler::DiscoverGateway(proc.path());
  ASSERT_TRUE(gw) << gw.error().Text();
  EXPECT_EQ(*gw, "192.168.2.1");
  proc.Write("net/route",
             "Iface\tDestination\tGateway \tFlags\n"
             "eth0\t0002A8C0\t00000000\t0001\n");
  EXPECT_FALSE(handler::DiscoverGateway(proc.path()));
  EXPECT_EQ(handler::getPingFilename("/log", "en0", "192.168.1.1"),
            "/log/dirod_debug_ping_en0_192.168.1.1.csv");
}
