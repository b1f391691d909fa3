#include "common/types/zuvitime.h"

namespace dirod::types {

common::Error ZuviTime::UnmarshalJSON(std::string_view text) {
  if (text.empty() || text == "\"\"") return {};
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  auto t = common::ParseLayout(common::kLayoutZuvi, text);
  if (!t) return t.error();
  *this = ZuviTime(*t);
  return {};
}

common::Result<ZuviTime> ZuviTime::fromJson(const nlohmann::json& j) {
  ZuviTime z;
  // The decoder sees the value's JSON text: a string with its quotes, anything else as written.
  std::string text = j.is_string() ? "\"" + j.get<std::string>() + "\"" : j.dump();
  if (auto e = z.UnmarshalJSON(text); e.Failed()) return e;
  return z;
}

}  // namespace dirod::types
