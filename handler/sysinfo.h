// The probes beneath the system information: uptime, memory, file-system statistics, the local
// time zone, the relay-cloud address and the per-user disk state. Plain functions of their
// inputs (the procfs root, the clock, the paths), so that tests can give their own.
//
// Thread safety: no state; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "common/types/records.h"
#include "handler/state.h"

namespace dirod::handler {

// The operating-system and processor names of the build target, as the system information
// reports them: "linux"; "amd64" on x86-64, "arm64" on AArch64, "386", "arm", else "unknown".
std::string_view BuildOS();
std::string_view BuildArch();

// The uptime text: a span of at least one day is the whole days, "d", then the rest in Go's
// duration form (1d0s, 3d4h5m6.25s); a shorter one the duration form alone (23h59m0s).
std::string FormatUptime(common::Duration up);

// The boot time from PROCROOT/stat (its "btime" line, Unix seconds).
common::Result<common::Time> ReadBootTime(const std::string& procRoot);

// The memory figures of a meminfo text, each in whole MiB (kB >> 10):
//   TotalInMB  = MemTotal
//   FreeInMB   = MemFree
//   CachedInMB = Cached + SReclaimable (the page cache and the slab memory it can give back)
//   UsedInMB   = MemTotal - MemFree - Buffers - Cached - SReclaimable (0 if that goes below 0)
// as procps' free(1) counts them. A text without MemTotal or MemFree fails.
common::Result<types::Memory> ParseMeminfo(std::string_view text);
// ParseMeminfo of PROCROOT/meminfo; a failure gives a zero record and the failure.
common::Result<types::Memory> getMemory(const std::string& procRoot);

// The file-system statistics of one path.
struct Statfs {
  uint32_t Bsize = 0;   // block size in bytes
  uint64_t Blocks = 0;  // total blocks
  uint64_t Bfree = 0;   // free blocks
  uint64_t Bavail = 0;  // free blocks open to an unprivileged user
};
// statfs(2) of `dir`; the failure "statfs DIR: reason" with zero figures.
common::Result<Statfs> getStatfs(const std::string& dir);
// Bsize * Bfree >> 20 (free MiB, the blocks kept for the superuser included); 0 and the
// failure of getStatfs.
common::Result<uint64_t> getFreeDiskSize(const std::string& dir);

// The local zone at `now`: its abbreviation and its offset in hours (seconds / 3600, truncated
// toward zero: +05:30 gives 5, -03:30 gives -3).
types::TimeZone LocalTimeZone(std::time_t now);

// True when the hour of the day at `now` is the same in the local zone and in the zone named
// `zone` (the system's zone database); a zone that cannot be loaded fails.
common::Result<bool> SameHourOfDay(const std::string& zone, std::time_t now);

// The relay-cloud address list: none without a sub domain; "https://SUB" for port 443;
// "http://SUB:PORT" otherwise.
std::vector<std::string> PublicAddr(const std::string& subDomain, int publicPort);

// The disk state of one user from its mount record, as the system information reports it.
// `freeMiB` gives the free size of a directory. A recorded failure of a disk is its Status
// and ErrorCode (the error table's id, 0 outside it) with size 0; otherwise the free size of
// the mount's directory, or its failure text as Status (code 0, size 0) with the warning
// `homeWarn` / `backupWarn` logged by the caller's `warn`. BackupDisk only with a backup
// mount.
struct DiskLookups {
  std::function<common::Result<uint64_t>(const std::string& dir)> freeMiB;
  std::function<void(const std::string& what, const common::Error& err, bool backup)> warn;
};
types::UserStatus userStatusOf(const std::string& userName, const MountStatus::UserMount& m,
                               const DiskLookups& disks);

}  // namespace dirod::handler
