// Failure texts of file calls in the platform's shape: "open /var/log/dirod.log: permission
// denied". Private to the logger package.
#pragma once

#include <string>

#include "common/error.h"

namespace dirod::logger::internal {

inline common::Error PathError(const char* op, const std::string& path, int err) {
  return common::Errorf("%s %s: %s", op, path, common::ErrnoText(err));
}

}  // namespace dirod::logger::internal
