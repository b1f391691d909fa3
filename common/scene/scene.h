// Scene labels: from the class names of the client's image classifier to the daemon's own
// numbered scene labels.
//
// What it owns. A fixed rule table compiled into the program (generated from
// common/scene/rules.tsv): 1,075 classifier class names, each with the label it leads to, the
// lowest probability that links an asset to that label, up to three broader categories and a
// priority. And the numbering of the label texts: every rule's label, or its class name when
// the label is empty, each distinct text once, in ascending byte order, numbered from 1 (399
// texts, ids 1 to 399). The built-in rows of the `label` table carry the same ids with the same
// texts, but for id 268, which the table calls "potter wheel" (the numbering: "potter's wheel");
// ids, not texts, join the two. The build checks this agreement.
//
// What a caller may rely on. A class without a rule is not found; a found rule whose Label is
// empty leads to no label; any other rule's Label always has an id. Class names and label texts
// match exactly, byte for byte: nothing is trimmed or case-folded. Every start gives the same
// ids. The categories and the priority steer no decision; they appear in log lines only.
//
// Thread safety. The table and the numbering are built once, on first use (thread-safe static
// initialisation), and never change: any number of threads may look up at once without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dirod::scene {

// One rule of the table.
struct LabelRule {
  std::string Label;                    // the label the class leads to; empty: none
  float Threshold = 0;                  // a probability equal to it passes
  std::vector<std::string> Categories;  // zero to three broader words
  int Priority = 0;                     // -3 to 5
};

// Hashing for lookups by std::string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Class name -> rule.
using LabelRules = std::unordered_map<std::string, LabelRule, TextHash, std::equal_to<>>;
// Label text -> label id (1 to 399).
using LabelMaps = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;
// Label id -> label text: the exact inverse of LabelMaps.
using LabelIDMaps = std::unordered_map<std::int64_t, std::string>;

// The rule of a class, or nullptr when the table has none. The rule lives as long as the
// process.
const LabelRule* FindLabelRule(std::string_view className);
// The id of a label text, or nothing when the numbering has no such text.
std::optional<std::int64_t> FindLabelID(std::string_view label);
// The text of a label id, or nothing for an id the numbering does not give (0, negative, above
// 399; ids of labels made by users have no text here). The view lives as long as the process.
std::optional<std::string_view> FindLabelByID(std::int64_t id);

// The numbering of the whole table, built once.
const LabelMaps& GetLabelMaps();
const LabelIDMaps& GetLabelIDMaps();

// Numbers the label texts of `rules` (the rule's Label, or its class name when the Label is
// empty; a text that is still empty is skipped): distinct texts in ascending byte order get the
// ids 1, 2, ... The result does not depend on the order of the map.
std::pair<LabelMaps, LabelIDMaps> BuildLabelMaps(const LabelRules& rules);

// The text form of a rule in log lines: its four fields in order, separated by single spaces,
// inside braces; the categories in square brackets separated by single spaces; the threshold in
// its shortest decimal form. The rule of "dog": {dog 0.2 [animal] 5}.
std::string FormatLabelRule(const LabelRule& rule);

}  // namespace dirod::scene
