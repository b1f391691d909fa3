/*
 * Turns a text such as "mount-retry=5s; reset-exit=1s" into fields of a Timings. A table pairs
 * each accepted name with a pointer to the member it sets, so a new setting needs only a new row
 * there. Parsing works on a copy, and the caller's record changes only once the whole text has
 * been accepted.
 */
#include <utility>

#include "common/strings.h"
#include "common/timefmt.h"
#include "handler/config.h"

namespace dirod::handler {

namespace {

// clang-format off
const std::pair<std::string_view, std::chrono::nanoseconds Timings::*> kTimingNames[] = {
    {"preview-poll", &Timings::PreviewPoll},
    {"ccheck-delay", &Timings::CcheckDelay},
    {"mount-retry", &Timings::MountRetry},
    {"replica-retry", &Timings::ReplicaRetry},
    {"replica-stop", &Timings::ReplicaStop},
    {"media-write-idle", &Timings::MediaWriteIdle},
    {"migrate-retry", &Timings::MigrateRetry},
    {"reset-exit", &Timings::ResetExit},
    {"poweroff-delay", &Timings::PoweroffDelay},
    {"ip-change-delay", &Timings::IPChangeDelay},
    {"mdns-retry", &Timings::MdnsRetry},
    {"cloud-refresh", &Timings::CloudRefresh},
    {"nat-refresh", &Timings::NatRefresh},
    {"acme-retry", &Timings::AcmeRetry},
    {"chromecast-browse", &Timings::CastBrowse},
};
// clang-format on

}  // namespace

common::Result<void> ParseTimings(std::string_view text, Timings& t) {
  Timings next = t;
  // Empty parts are skipped, so a trailing ';' is allowed and an empty text succeeds without
  // changing anything.
  for (const auto& raw : common::Split(text, ';')) {
    const std::string_view part = common::TrimSpace(raw);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      return common::Errorf("timings: %s is not name=duration", common::Quote(part));
    }
    const std::string_view name = common::TrimSpace(part.substr(0, eq));
    const std::string_view value = common::TrimSpace(part.substr(eq + 1));
    std::chrono::nanoseconds Timings::*field = nullptr;
    for (const auto& [known, member] : kTimingNames) {
      if (known == name) field = member;
    }
    if (field == nullptr) return common::Errorf("timings: unknown name %s", common::Quote(name));
    auto d = common::ParseDuration(value);
    // Zero is accepted; only a negative or unreadable duration fails.
    if (!d || d->count() < 0) {
      return common::Errorf("timings: bad duration %s for %s", common::Quote(value),
                            std::string(name));
    }
    // A name given twice keeps its last value, since each part overwrites the field in the copy.
    next.*field = *d;
  }
  t = next;
  return {};
}

}  // namespace dirod::handler
