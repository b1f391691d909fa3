// Failure texts of file calls in the platform's shape: "open /var/log/dirod.log: permission
// denied". Private to the logger package.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

#include "common/error.h"

namespace dirod::logger::internal {

inline common::Error PathError(const char* op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return common::Errorf("%s %s: %s", op, path, text);
}

}  // namespace dirod::logger::internal
