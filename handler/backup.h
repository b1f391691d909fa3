// Helpers of the backup step of a maintenance pass that need no handler state.
#pragma once

#include <string>

#include "common/error.h"
#include "common/logger/logger.h"

namespace dirod::handler {

// Composes one more failure of a backup pass: the text "while backup TARGET to USER, got NEXT"
// is logged as a warning in the main log and in `backupLog` (when given), and the result is
// `sofar` with that text and ": " in front of it, or the text alone when there is no failure
// yet; so the newest failure stands first.
common::Error wrapErr(const std::string& userName, const std::string& target,
                      const common::Error& sofar, const common::Error& next,
                      logger::Logger* backupLog);

}  // namespace dirod::handler
