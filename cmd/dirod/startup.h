// Start-up steps of the daemon before the Handler exists: the Config from options and
// environment, the base directory's folders and files, and the small conversions of bootService.
//
// Everything here runs once in the main flow; logging goes to standard error (logger::Std()).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/dirod/options.h"
#include "common/error.h"
#include "handler/config.h"

namespace dirod::daemon {

inline constexpr const char* kLetsEncryptProduction =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kLetsEncryptStaging =
    "https://acme-staging-v02.api.letsencrypt.org/directory";

// The folders etc, etc/cert, var and var/log always get this mode, whatever dir-perm says.
inline constexpr uint32_t kStartupFolderPerm = 0750;
// admin.json holds a secret: owner only.
inline constexpr uint32_t kAdminTokenFilePerm = 0600;

// A new Config from the options, then the environment overrides (DIROD_BASE_DIR,
// DIROD_MOUNT_DIR, DIROD_PORT_HTTP, DIROD_PORT_HTTPS, REZID_FOOT_HTML,
// DIROD_DISABLE_MOUNT_MONITOR), each only when set to a non-empty text.
std::shared_ptr<handler::Config> initConfig(const Options& opts);

// Fills FilePerm, FolderPerm, CertDir, SambaConf, LogDir, DbFilename and AdminToken, creating
// the folders and files they name. Any failure ends start-up.
common::Error initDirs(const Options& opts, handler::Config& cfg);

// "02:00:00" -> {2, 0, 0}: every piece between ":" as a decimal integer (any number of pieces).
common::Result<std::vector<int64_t>> splitBackupTime(const std::string& text);

// The address `host` resolves to, as numeric text (a literal is taken as it is; a host name is
// looked up, IPv4 preferred). An empty text gives an empty address.
common::Result<std::string> resolveIPAddr(const std::string& host);

// Go's symbolic form of permission bits: 0644 -> "-rw-r--r--".
std::string modeString(uint32_t perm);

}  // namespace dirod::daemon
