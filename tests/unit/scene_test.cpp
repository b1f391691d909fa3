// The scene-label rule table and its label numbering.
#include "common/scene/scene.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/scene/rules.h"
#include "migrations/schema.h"

namespace dirod::scene {
namespace {

using detail::rules;

// Pins down the scene rule table and the label ids derived from it. Counts and sample entries
// guard the table's content, lookups guard exact matching of class names, and the label tests
// check that BuildLabelMaps turns the rules into two inverse maps. Ids are not written in the
// rules: they follow from the byte order of the label texts, so adding or removing a text shifts
// every id after it. Since asset links store these ids, the numbering is also compared with the
// rows of the schema.
TEST(SceneRules, ShapeOfTheTable) {
  const LabelRules& table = rules();
  EXPECT_EQ(table.size(), 1075u);

  std::size_t labelled = 0, ownName = 0, emptyAtOne = 0;
  std::set<std::string> labels;
  std::map<float, int> thresholds;
  std::map<std::size_t, int> categoryCounts;
  std::map<int, int> priorities;
  for (const auto& [cls, rule] : table) {
    if (!rule.Label.empty()) {
      ++labelled;
      labels.insert(rule.Label);
    }
    // Classes that are their own label, such as "dog" with the label "dog".
    if (cls == rule.Label) ++ownName;
    // Rules like that of "abacus": no label and a threshold of 1. They must also have priority -2
    // and no categories. An empty label alone doesn't imply this: "radio telescope" has threshold
    // 0.97 and a category.
    if (rule.Label.empty() && rule.Threshold == 1.0f) {
      ++emptyAtOne;
      EXPECT_EQ(rule.Priority, -2) << cls;
      EXPECT_TRUE(rule.Categories.empty()) << cls;
    }
    ++thresholds[rule.Threshold];
    ++categoryCounts[rule.Categories.size()];
    ++priorities[rule.Priority];
    EXPECT_GE(rule.Threshold, 0.0f) << cls;
    EXPECT_LE(rule.Threshold, 1.0f) << cls;
  }
  EXPECT_EQ(labelled, 839u);
  EXPECT_EQ(labels.size(), 167u);
  EXPECT_EQ(ownName, 75u);
  // 1075 - 839 = 236 rules without a label; 147 of them have threshold 1, the other 89 a lower
  // one.
  EXPECT_EQ(table.size() - labelled, 236u);
  EXPECT_EQ(emptyAtOne, 147u);

  const std::map<float, int> someThresholds{{1.0f, 177}, {0.5f, 144}, {0.2f, 111},
                                            {0.3f, 77},  {0.4f, 67},  {0.6f, 47},
                                            {0.35f, 31}, {0.9f, 28},  {0.0f, 20}};
  // Only frequent thresholds are listed; they cover 702 of the 1075 rules. Float keys work here
  // because equal decimals give the same nearest float, and a threshold absent from the table
  // would read as 0 and fail.
  for (const auto& [t, n] : someThresholds) EXPECT_EQ(thresholds[t], n) << "threshold " << t;
  // The category counts add up to 1075, as do the priorities below, so a rule with an unlisted
  // value can't slip through.
  EXPECT_EQ(categoryCounts, (std::map<std::size_t, int>{{0, 491}, {1, 426}, {2, 137}, {3, 21}}));
  EXPECT_EQ(priorities,
            (std::map<int, int>{
                {-3, 3}, {-2, 171}, {-1, 22}, {0, 702}, {1, 9}, {2, 29}, {4, 1}, {5, 138}}));
}

TEST(SceneRules, SampleEntries) {
  struct Case {
    const char* cls;
    const char* text;  // FormatLabelRule of the rule
    float threshold;
  };
  // The text reads label, threshold, categories, priority. An empty label leaves just the blank
  // after the brace, as in "{ 1 [] -2}".
  const Case cases[] = {
      {"abacus", "{ 1 [] -2}", 1.0f},             // first in byte order
      {"zucchini", "{vegetables 0 [] 0}", 0.0f},  // last
      {"dog", "{dog 0.2 [animal] 5}", 0.2f},
      {"shark", "{shark 0.6 [water fish animal] 0}", 0.6f},  // three categories
      {"great white shark", "{shark 0.6 [water fish animal] 0}", 0.6f},
      {"goldfish", "{fish 0.76 [water animal] 0}", 0.76f},
      {"admiral", "{butterfly 0.4 [animal insect] 0}", 0.4f},
      {"container ship", "{ship 0.84 [water vehicle] 0}", 0.84f},
      {"lizard", "{lizard 0.3 [reptile animal] 1}", 0.3f},
      {"frilled lizard", "{lizard 0.48 [reptile animal] 0}", 0.48f},
      {"granny smith", "{fruit 0.2 [food] 0}", 0.2f},
      {"beach", "{ 0 [beach sand] 1}", 0.0f},
      {"sandbar", "{beach 0.39 [beach sand] 0}", 0.39f},
      {"stupa", "{architecture 0.5 [architecture] 2}", 0.5f},
      {"cougar", "{puma 0.81 [wild cat animal wildlife] 4}", 0.81f},
      {"wild cat", "{ 0.6 [wild cat animal wildlife] 5}", 0.6f},
      {"potter's wheel", "{ 1 [] -2}", 1.0f},
      {"violin", "{instrument 1 [] -2}", 1.0f},
      {"worm fence", "{outdoor 0.2 [] -1}", 0.2f},
      {"nematode", "{worm 1 [] -3}", 1.0f},
      {"lakeside", "{lakeside 0.35 [water landscape] 0}", 0.35f},
      {"jack-o'-lantern", "{pumpkin 0.2 [vegetables] 0}", 0.2f},
      {"yellow lady's slipper", "{flower 0.2 [plant nature] 0}", 0.2f},
      {"bicycle-built-for-two", "{bike 0.6 [] 0}", 0.6f},
      {"radio telescope", "{ 0.97 [tower] 0}", 0.97f},
  };
  for (const Case& c : cases) {
    const LabelRule* rule = FindLabelRule(c.cls);
    ASSERT_NE(rule, nullptr) << c.cls;
    EXPECT_EQ(FormatLabelRule(*rule), c.text) << c.cls;
    EXPECT_EQ(rule->Threshold, c.threshold) << c.cls;  // the float nearest to the decimal
  }
  // The table is a hash map, so begin() is an arbitrary entry and the smallest and largest names
  // need a full scan. The check for an empty table must come first, because begin() is
  // dereferenced next.
  ASSERT_FALSE(rules().empty());
  std::string first = rules().begin()->first, last = first;
  for (const auto& [cls, rule] : rules()) {
    if (cls < first) first = cls;
    if (cls > last) last = cls;
  }
  EXPECT_EQ(first, "abacus");
  EXPECT_EQ(last, "zucchini");
}

TEST(SceneRules, ClassNamesMatchExactly) {
  // No lookup folds case, trims or squeezes blanks, or forgives a missing apostrophe; callers have
  // to pass the name as the table spells it.
  for (const char* cls : {"Dog", "dog ", " dog", "DOG", "dogs", "", "potter wheel", "potters wheel",
                          "fire  screen", "fire_screen", "Potter's Wheel"}) {
    EXPECT_EQ(FindLabelRule(cls), nullptr) << '"' << cls << '"';
  }
  // These differ in one character and are separate classes, with separate label ids 141 and 142.
  ASSERT_NE(FindLabelRule("fire screen"), nullptr);
  ASSERT_NE(FindLabelRule("fire-screen"), nullptr);
  // A lookup key with an embedded NUL is not the class before it.
  EXPECT_EQ(FindLabelRule(std::string_view("dog\0x", 5)), nullptr);
}

TEST(SceneLabels, SampleIDs) {
  const std::pair<std::int64_t, const char*> ids[] = {
      {1, "abacus"},        {2, "acorn"},
      {3, "aircraft"},      {4, "alligator"},
      {5, "alpine"},        {6, "altar"},
      {7, "animal"},        {8, "animal fur"},
      {35, "beach"},        {50, "bobsled"},
      {100, "coral reef"},  {112, "cup"},
      {121, "dog"},         {141, "fire screen"},
      {142, "fire-screen"}, {150, "fox"},
      {164, "hand blower"}, {165, "handkerchief"},
      {178, "ignore"},      {183, "instrument"},
      {197, "leopard"},     {200, "lion"},
      {203, "lizard"},      {250, "petri dish"},
      {267, "portrait"},    {268, "potter's wheel"},
      {269, "prayer rug"},  {298, "screen"},
      {300, "sea anemone"}, {304, "sea urchin"},
      {305, "seashore"},    {350, "throne"},
      {389, "wild cat"},    {390, "wildlife"},
      {398, "worm"},        {399, "zebra"},
  };
  for (const auto& [id, text] : ids) {
    EXPECT_EQ(FindLabelID(text), id) << text;
    EXPECT_EQ(FindLabelByID(id), std::optional<std::string_view>(text)) << id;
  }
  EXPECT_EQ(GetLabelMaps().size(), 399u);
  EXPECT_EQ(GetLabelIDMaps().size(), 399u);
  // With equal sizes and every text found again under its id, no two texts can share an id, so the
  // maps are exact inverses.
  for (const auto& [text, id] : GetLabelMaps()) {
    auto back = GetLabelIDMaps().find(id);
    ASSERT_NE(back, GetLabelIDMaps().end()) << text;
    EXPECT_EQ(back->second, text);
  }
}

TEST(SceneLabels, UnknownIDsAndTexts) {
  // 0 and 400 lie just outside the valid ids 1 to 399, and -268 would be found if the sign were
  // dropped.
  for (std::int64_t id :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-268}, std::int64_t{400},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(FindLabelByID(id), std::nullopt) << id;
  }
  // "sandbar" is a class but has no id, because its rule carries the label "beach"; only label
  // texts are numbered.
  for (const char* text : {"", "Dog", "dog ", "potter wheel", "sandbar", "zebras"}) {
    EXPECT_EQ(FindLabelID(text), std::nullopt) << '"' << text << '"';
  }
}

// Every label a rule leads to has an id; an empty-label class is numbered under its own name
// unless that name is another rule's label (beach, cup, leopard, screen).
TEST(SceneLabels, EveryRuleTextHasAnID) {
  for (const auto& [cls, rule] : rules()) {
    const std::string& text = rule.Label.empty() ? cls : rule.Label;
    EXPECT_TRUE(FindLabelID(text).has_value()) << cls;
  }
  // The class "beach" and the label of "sandbar" are the same text and so share the one id 35.
  EXPECT_EQ(FindLabelID("beach"), 35);
  EXPECT_EQ(FindLabelRule("beach")->Label, "");
  EXPECT_EQ(FindLabelRule("sandbar")->Label, "beach");
  for (const char* cls : {"beaker", "measuring cup"}) EXPECT_EQ(FindLabelRule(cls)->Label, "cup");
  EXPECT_EQ(FindLabelRule("snow leopard")->Label, "leopard");
  for (const char* cls : {"entertainment center", "home theater", "television"}) {
    EXPECT_EQ(FindLabelRule(cls)->Label, "screen");
  }
}

// The numbering lines up with the built-in rows of the `label` table, id by id; the one known
// difference is row 268.
TEST(SceneLabels, LineUpWithTheSchemaRows) {
  const std::string& sql = migrations::SchemaStatements().at(15);
  // A row starts on a new line as (id,'text', and a doubled quote is matched as a unit, so an
  // apostrophe inside a text doesn't end it.
  const std::regex row(R"(\n\(([0-9]+),'((?:''|[^'])*)',)");
  std::map<std::int64_t, std::string> rows;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), row); it != std::sregex_iterator();
       ++it) {
    std::string text = (*it)[2];
    // Undoes SQL quote doubling. The search goes on behind the quote that was kept; starting at p
    // again would pair it with the next one, and four quotes would shrink to one instead of two.
    for (std::size_t p = text.find("''"); p != std::string::npos; p = text.find("''", p + 1)) {
      text.erase(p, 1);
    }
    rows.emplace(std::stoll((*it)[1]), text);
  }
  // Without this count a pattern that matches nothing would leave the loop below empty and hide
  // the mismatch.
  ASSERT_EQ(rows.size(), 399u);
  // Collecting all differing ids shows whether a single text changed or the numbering shifted from
  // some id on.
  std::vector<std::int64_t> differing;
  for (const auto& [id, text] : rows) {
    auto mine = FindLabelByID(id);
    ASSERT_TRUE(mine.has_value()) << id;
    if (*mine != text) differing.push_back(id);
  }
  EXPECT_EQ(differing, std::vector<std::int64_t>{268});
  EXPECT_EQ(rows[268], "potter wheel");
  EXPECT_EQ(FindLabelByID(268), "potter's wheel");
}

TEST(SceneLabels, BuildLabelMapsNumbersByByteOrder) {
  // Twelve rules give ten texts: "cup" is both a class and the label of "beaker" and counts once,
  // and the empty class is skipped.
  LabelRules small;
  small.emplace("wildlife", LabelRule{"", 0.3f, {}, 0});
  small.emplace("wild cat", LabelRule{"", 0.6f, {}, 5});
  small.emplace("fire-screen", LabelRule{"", 1.0f, {}, -2});
  small.emplace("fire screen", LabelRule{"", 1.0f, {}, -2});
  small.emplace("potter's wheel", LabelRule{"", 1.0f, {}, -2});
  small.emplace("potter-wheel", LabelRule{"", 1.0f, {}, -2});
  small.emplace("potter wheel", LabelRule{"", 1.0f, {}, -2});
  small.emplace("pottery", LabelRule{"", 1.0f, {}, -2});
  small.emplace("beaker", LabelRule{"cup", 0.3f, {}, 0});
  small.emplace("cup", LabelRule{"", 0.3f, {}, 0});    // the same text as beaker's label
  small.emplace("Zebra", LabelRule{"", 0.4f, {}, 0});  // upper case sorts before lower
  small.emplace("", LabelRule{"", 0.4f, {}, 0});       // no text at all: skipped
  auto [ids, texts] = BuildLabelMaps(small);
  // Byte order puts the blank before the apostrophe, the apostrophe before the hyphen and the
  // hyphen before letters, hence the order of the four "potter" texts.
  const std::vector<std::string> want{
      "Zebra",          "cup",          "fire screen", "fire-screen", "potter wheel",
      "potter's wheel", "potter-wheel", "pottery",     "wild cat",    "wildlife"};
  ASSERT_EQ(texts.size(), want.size());
  ASSERT_EQ(ids.size(), want.size());
  // Ids start at 1, so the text at index 0, "Zebra", has id 1.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(texts.at(static_cast<std::int64_t>(i + 1)), want[i]);
    EXPECT_EQ(ids.at(want[i]), static_cast<std::int64_t>(i + 1));
  }

  // The same rules inserted in another order, and the real table built twice: the same ids.
  LabelRules reversed;
  // Another bucket count changes the iteration order of the hash map, which must not affect the
  // ids.
  reversed.rehash(97);
  for (auto it = want.rbegin(); it != want.rend(); ++it) {
    reversed.emplace(*it, LabelRule{"", 1.0f, {}, 0});
  }
  EXPECT_EQ(BuildLabelMaps(reversed).second, texts);
  EXPECT_EQ(BuildLabelMaps(rules()).second, GetLabelIDMaps());
  EXPECT_EQ(BuildLabelMaps(rules()).first, GetLabelMaps());
}

TEST(SceneRules, FormatLabelRule) {
  // Thresholds print as short decimals: 0.35f gives "0.35" and 1.0f gives "1". The 48 shows that
  // the formatter doesn't limit the value to the range 0 to 1.
  const std::pair<LabelRule, const char*> cases[] = {
      {{"dog", 0.2f, {"animal"}, 5}, "{dog 0.2 [animal] 5}"},
      {{"", 1.0f, {}, -2}, "{ 1 [] -2}"},
      {{"shark", 0.6f, {"water", "fish", "animal"}, 5}, "{shark 0.6 [water fish animal] 5}"},
      {{"x", 0.35f, {"wild cat"}, -3}, "{x 0.35 [wild cat] -3}"},
      {{"x", 0.0f, {}, 0}, "{x 0 [] 0}"},
      {{"x", 48.0f, {}, 0}, "{x 48 [] 0}"},
      {{"x", 0.97f, {}, 0}, "{x 0.97 [] 0}"},
  };
  for (const auto& [rule, text] : cases) EXPECT_EQ(FormatLabelRule(rule), text);
}

}  // namespace
}  // namespace dirod::scene
