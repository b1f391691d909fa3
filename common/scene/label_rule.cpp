// The label numbering and the lookups over the rule table.
#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "common/scene/rules.h"
#include "common/scene/scene.h"

namespace dirod::scene {

namespace detail {

// The function-local static makes the first caller run fillRules while concurrent callers wait for
// it. Being const afterwards, its elements never move, which lets FindLabelRule hand out pointers
// into it.
const LabelRules& rules() {
  static const LabelRules table = fillRules();
  return table;
}

}  // namespace detail

namespace {

// Both directions come from one BuildLabelMaps call and are kept together, so an id and its text
// cannot disagree.
struct Numbering {
  LabelMaps ids;
  LabelIDMaps texts;
};

// Filled right after the table, on first use.
const Numbering& numbering() {
  static const Numbering n = [] {
    auto [ids, texts] = BuildLabelMaps(detail::rules());
    return Numbering{std::move(ids), std::move(texts)};
  }();
  return n;
}

}  // namespace

std::pair<LabelMaps, LabelIDMaps> BuildLabelMaps(const LabelRules& rules) {
  std::vector<std::string_view> texts;
  // The views point into the strings of `rules`, so the loop must bind its entries by reference
  // and the map must stay unchanged until the texts are copied below.
  texts.reserve(rules.size());
  for (const auto& [className, rule] : rules) {
    std::string_view text = rule.Label.empty() ? std::string_view(className) : rule.Label;
    if (!text.empty()) texts.push_back(text);
  }
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(texts.begin(), texts.end());
  // std::unique drops only neighbouring equals, hence the sort first. Labels dog, cat, dog sort to
  // cat, dog, dog and shrink to cat, dog, giving cat id 1 and dog id 2.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

  std::pair<LabelMaps, LabelIDMaps> maps;
  maps.first.reserve(texts.size());
  maps.second.reserve(texts.size());
  std::int64_t id = 0;
  for (std::string_view text : texts) {
    // Incremented before use, so ids start at 1 and 0 is never handed out.
    ++id;
    maps.first.emplace(std::string(text), id);
    maps.second.emplace(id, std::string(text));
  }
  return maps;
}

const LabelRule* FindLabelRule(std::string_view className) {
  const LabelRules& table = detail::rules();
  auto it = table.find(className);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> FindLabelID(std::string_view label) {
  const LabelMaps& ids = numbering().ids;
  auto it = ids.find(label);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> FindLabelByID(std::int64_t id) {
  const LabelIDMaps& texts = numbering().texts;
  auto it = texts.find(id);
  if (it == texts.end()) return std::nullopt;
  // The view refers to the string inside the static map, not to a copy.
  return std::string_view(it->second);
}

const LabelMaps& GetLabelMaps() { return numbering().ids; }

const LabelIDMaps& GetLabelIDMaps() { return numbering().texts; }

std::string FormatLabelRule(const LabelRule& rule) {
  // Shortest text that reads back as the same float (to_chars without a precision).
  char threshold[32];
  auto [end, ec] = std::to_chars(threshold, threshold + sizeof threshold, rule.Threshold);
  std::string out = "{" + rule.Label + " ";
  // to_chars writes no terminating zero, so the text is appended as a range; on an error the range
  // is empty and the threshold is left out.
  out.append(threshold, ec == std::errc() ? end : threshold);
  out += " [";
  for (std::size_t i = 0; i < rule.Categories.size(); ++i) {
    if (i > 0) out += ' ';
    out += rule.Categories[i];
  }
  out += "] " + std::to_string(rule.Priority) + "}";
  return out;
}

}  // namespace dirod::scene
