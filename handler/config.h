// The settings of one run of the daemon.
//
// A Config is built once at start-up (initConfig from the options and the environment, then
// initDirs and bootService fill in the rest) and then shared by reference with the Handler and
// every subsystem, without a lock. After start-up every field is only read, but for
// CheckLeftDays (counted down by the maintenance run) and Debug (set by the log-level route);
// those two are atomic.
//
// Defaults below are the command line's defaults where one exists; a Config that did not come
// from start-up (tests) has empty directories.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dirod::handler {

// The waits of the background loops. They are no options: the defaults hold in every real run, and
// only the hidden `--timings "name=duration;..."` changes them, so tests can shorten a loop's wait
// without waiting minutes. A loop that needs a wait adds it here and to the names in timings.cpp.
struct Timings {
  std::chrono::nanoseconds PreviewPoll{std::chrono::seconds(300)};  // "preview-poll"
  std::chrono::nanoseconds CcheckDelay{std::chrono::seconds(1)};    // "ccheck-delay"
  std::chrono::nanoseconds MountRetry{std::chrono::seconds(30)};    // "mount-retry"
  std::chrono::nanoseconds ReplicaRetry{std::chrono::seconds(60)};  // "replica-retry"
  std::chrono::nanoseconds ReplicaStop{std::chrono::seconds(10)};   // "replica-stop"
  // The most one write of a media reply of the compatibility API may wait for its reader.
  std::chrono::nanoseconds MediaWriteIdle{std::chrono::seconds(10)};  // "media-write-idle"
  // The start-up data migration's wait before it tries a failed step again.
  std::chrono::nanoseconds MigrateRetry{std::chrono::seconds(60)};  // "migrate-retry"
  // From the Handler's close after a factory reset to the end of the process.
  std::chrono::nanoseconds ResetExit{std::chrono::seconds(5)};  // "reset-exit"
  // From a power-off request to the Handler's close.
  std::chrono::nanoseconds PoweroffDelay{std::chrono::seconds(1)};  // "poweroff-delay"
  std::chrono::nanoseconds IPChangeDelay{std::chrono::seconds(5)};  // "ip-change-delay"
  std::chrono::nanoseconds MdnsRetry{std::chrono::seconds(30)};     // "mdns-retry"
  std::chrono::nanoseconds CloudRefresh{std::chrono::minutes(5)};   // "cloud-refresh"
  std::chrono::nanoseconds NatRefresh{std::chrono::seconds(30)};    // "nat-refresh"
  // The ACME manager's first wait after a failed attempt (doubled after each further one).
  std::chrono::nanoseconds AcmeRetry{std::chrono::minutes(5)};  // "acme-retry"
  // How long one Chromecast discovery pass browses.
  std::chrono::nanoseconds CastBrowse{std::chrono::seconds(10)};  // "chromecast-browse"
};

// Applies "name=duration;name=duration" over `t` (Go duration texts, not negative; blanks around
// the parts and empty parts are allowed). An unknown name or a bad duration is an error naming it,
// and leaves `t` as it was.
common::Result<void> ParseTimings(std::string_view text, Timings& t);

struct Config {
  std::string BaseDir;     // etc, var, home and doc lie in it
  std::string CertDir;     // BASE/etc/cert: certificate cache of the HTTPS listener
  std::string MountDir;    // where mounted disks are looked for
  std::string ExeDir;      // folder of the external tools; empty: next to the executable, then PATH
  std::string LogDir;      // folder of the log files
  std::string DbFilename;  // BASE/var/assets.db

  std::string PreviewSizes;       // "75x0;320x0;640x0"
  std::string PreviewVideoSizes;  // "480x0"

  std::string MdnsName;
  std::string MdnsService;
  std::string MdnsDomain;

  std::string DirodCloudDomain;  // relay cloud host; empty: none
  std::string LetsEncryptAPI;    // ACME directory address
  // The ACME directory's trust anchors (a PEM file); empty: the system's store. Hidden option
  // acme-ca, for a test directory.
  std::string AcmeCAFile;
  std::string AdminToken;
  std::string SambaConf;    // the file-sharing configuration text (not its path)
  std::string WebFootHtml;  // footer HTML of the web pages

  int64_t ListenPort = 8000;
  int64_t ListenPortHTTPS = 8443;
  int64_t ListenPortWebdev = 8004;

  bool DisableMountMon = true;
  bool UseMdns = true;
  bool UseMemdb = true;
  bool HasStdout = true;
  std::atomic<bool> Debug{false};  // the main logger logs at trace level
  bool UseJpg = false;
  bool DbClean = false;

  uint64_t MaxUpload = 3;
  uint64_t MaxGetPreview = 5;
  // How long an upload waits for a slot before it is answered "try later"; 0: no limit. Not an
  // option: DIROD_UPLOAD_SLOT_WAIT (a duration text) shortens it for tests.
  std::chrono::nanoseconds UploadSlotWait{std::chrono::seconds(30)};
  // How long a request body may send nothing before its read fails; 0: the HTTP server's own
  // default. Not an option: DIROD_BODY_READ_TIMEOUT (a duration text) sets it for tests.
  std::chrono::nanoseconds BodyReadTimeout{0};

  std::vector<int64_t> BackupTime;  // hours, minutes, seconds (the maintenance needs 3 parts)
  int64_t CheckInterval = 7;        // days between two consistency checks
  std::atomic<int64_t> CheckLeftDays{7};

  std::chrono::nanoseconds MaxCaptureDuration{std::chrono::minutes(5)};
  std::chrono::nanoseconds CastPollDuration{std::chrono::minutes(10)};
  std::chrono::nanoseconds ReplicaDuration{0};  // 0: no replication

  mode_t FilePerm = 0644;    // files the daemon creates
  mode_t FolderPerm = 0750;  // folders the daemon creates (not the start-up folders)

  std::string RemotePing;  // numeric IP address text of the debug collector's ping target
  // The device's network switch program; the hidden --network-script names another (tests).
  std::string NetworkScript = "/sbin/wifi_switch.sh";
  std::string DirodVersion;  // the build's version text

  Timings Waits;
};

}  // namespace dirod::handler
