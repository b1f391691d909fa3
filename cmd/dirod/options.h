// The daemon's command line.
//
// 37 options of its own plus help/h and version/v, written the way Go's flag package reads them:
// one or two leading dashes, the value after a blank or "=" (`-base x`, `--base=x`, `-b x`); a
// switch takes no value or a truth value after "=" (`-debug=false`); the options end at "--" or
// at the first argument that is no option (the rest is unused). Numbers are unsigned decimals,
// durations Go's duration texts (5m, 90s, 1h30m). The help text lists the visible options
// sorted by name; hidden ones are accepted but not listed.
//
// One pass reads the arguments, checks each value against its option's type and stores it; the
// first argument it cannot read ends the pass with Go's error text for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dirod::daemon {

// The values of the command line; the initialisers are the defaults but for `base` (the working
// directory) and `mdnsName` (the host name up to its first dot), which main fills in.
struct Options {
  std::string base;
  std::string mountDir = "/media";
  std::string exeDir;
  std::string logDir;
  uint64_t port = 8000;
  uint64_t portHttps = 8443;
  uint64_t portWebdev = 8004;
  uint64_t maxUpload = 3;
  uint64_t maxFetchPreview = 5;
  uint64_t maxFileSize = 50;
  std::chrono::nanoseconds maxCaptureDuration{std::chrono::minutes(5)};
  bool debug = false;
  bool useJpg = false;
  bool dbClean = false;
  bool noMemdb = false;
  std::string previewSize = "75x0;320x0;640x0";
  std::string previewSizeVideo = "480x0";
  std::string backupTime = "02:00:00";
  uint64_t checkInterval = 7;
  bool noMdns = false;
  std::string mdnsDomain = "local.";
  std::string mdnsService = "_dirod._tcp";
  std::string mdnsName;
  bool noStdout = false;
  std::string rizudevuz;
  bool letsStaging = false;
  std::string adminToken;
  std::string sambaConf;
  std::chrono::nanoseconds chromecastPollDuration{std::chrono::minutes(10)};
  std::chrono::nanoseconds replicaDuration{0};
  std::string filePerm = "644";
  std::string dirPerm = "750";
  std::string remotePing = "8.8.8.8";
  bool withMountMon = false;
  std::string timings;  // hidden: "name=duration;..." over the loops' default waits
  std::string networkScript = "/sbin/wifi_switch.sh";  // hidden: the network switch program
  std::string acmeDirectory;  // hidden: another ACME directory than Let's Encrypt's (tests)
  std::string acmeCA;         // hidden: that directory's trust anchors, a PEM file (tests)

  // The process arguments after the program name, the admin token's value shown as "***".
  std::vector<std::string> maskedArgs;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kVersion, kError } kind = kRun;
  Options options;
  std::string error;  // kError: the message (the fatal line's text)
  std::string usage;  // kHelp and kError: the help text
};

// Reads `args` (without the program name) over `defaults`. `program` is the name shown in the
// help text.
ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                              const Options& defaults);

}  // namespace dirod::daemon
