// ZuviTime: the time of every record of the native API.
//
// It is a common::Time (every comparison, calendar field and arithmetic is Time's) whose JSON
// form is the UTC time to the second, fraction cut off: "2021-03-04T05:06:07Z" with its quotes.
// Decoding (UnmarshalJSON) accepts an optional fraction and requires the trailing "Z"; an empty
// text or "" leaves the value as it was, and JSON null fails.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"
#include "common/timefmt.h"

namespace dirod::types {

class ZuviTime : public common::Time {
 public:
  ZuviTime() = default;
  ZuviTime(const common::Time& t) : common::Time(t) {}  // NOLINT(google-explicit-constructor)

  // "2006-01-02T15:04:05Z" of the time in UTC.
  std::string String() const { return common::FormatZuvi(*this); }
  // String() in double quotes; never fails.
  std::string MarshalJSON() const { return "\"" + String() + "\""; }
  // Reads the JSON text `text` (with its quotes) into this value; on failure the value is left
  // unchanged and the time parser's error comes back.
  common::Error UnmarshalJSON(std::string_view text);

  void toJson(json::Writer& w) const {
    char buf[24];
    w.Raw(std::string_view(buf, common::FormatZuviQuoted(buf, *this)));
  }
  static common::Result<ZuviTime> fromJson(const nlohmann::json& j);
  static constexpr bool kReadsJsonNull = true;  // null is refused, not skipped
  static constexpr std::string_view kJsonTypeName = "types.ZuviTime";
};

}  // namespace dirod::types
