/*
 * Stores and reads the links between assets and scene labels. On intake, parseSceneFromMetadatas
 * reduces an asset's records to a class list and one probability, and processMetadatasScene splits
 * that list and passes each class to AssociateAssetWithSceneLabel, which applies the rule table
 * and inserts the link. The three queries read those links back, each limited to one user through
 * the asset's owner. Nothing is kept between calls: all work goes through the caller's
 * transaction.
 */
#include "common/scene/store.h"

#include <charconv>
#include <string>
#include <system_error>

#include "common/asset/metadata.h"
#include "common/dbx/lists.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/scene/scene.h"
#include "common/timefmt.h"

namespace dirod::scene {

namespace {

// OR IGNORE turns a uniqueness conflict into a successful statement that writes nothing, so
// linking the same asset and label again is no error.
constexpr std::string_view kAssociateSQL =
    "insert OR IGNORE into asset_album_label (asset_id, label_id, confidence, create_time) "
    "values (?,?,?,?)";

constexpr std::string_view kListAssetNamesSQL =
    "\nselect a.id, a.ext_id from asset_album_label as aasl"
    "\n  inner join label as sl on sl.id=aasl.label_id"
    "\n  inner join asset as a on a.id=aasl.asset_id"
    "\n  inner join user as u on u.id=a.user_id"
    "\n  where u.id=? and sl.id=? order by asset_id DESC limit ? offset ?\n";

// The inner joins start from the links, so a label without an asset of this user yields no row and
// a count is at least 1.
constexpr std::string_view kScenesByUserSQL =
    "\nselect sl.id, sl.label, count(aasl.asset_id) from asset_album_label as aasl"
    "\n  inner join label as sl on sl.id=aasl.label_id"
    "\n  inner join asset as a on a.id=aasl.asset_id"
    "\n  inner join user as u on u.id=a.user_id"
    "\n  where u.id=? group by sl.label order by sl.id\n";

// Ends without an order or limit because GetAssetsInScene may append them. The three extension
// placeholders are bound to kJPEG, kJPG and kWebP.
constexpr std::string_view kAssetsInSceneSQL =
    "\nselect aasl.asset_id, a.ext_id from asset_album_label as aasl"
    "\n  inner join asset as a on a.id=aasl.asset_id"
    "\n  inner join user as u on u.id=a.user_id"
    "\n  where u.id=? and aasl.label_id=? and a.ext_id in (?,?,?)";

// The still-image kinds a scene cover may be: the two JPEG ids and WebP.
constexpr int kJPEG = 1;
constexpr int kJPG = 2;
constexpr int kWebP = 12;

}  // namespace

common::Error AssociateAssetWithSceneLabel(dbx::Tx& tx, std::int64_t assetID,
                                           std::string_view className, float probability) {
  const LabelRule* rule = FindLabelRule(className);
  if (rule == nullptr) {
    logger::Std().Debugf("unable to find label for asset %d, %s", assetID, className);
    return common::Error();
  }
  if (rule->Label.empty()) return common::Error();
  // Strictly lower, so a probability equal to the threshold passes: with the rule of "dog" at 0.2,
  // 0.2 is linked and 0.19 is only logged.
  if (probability < rule->Threshold) {
    logger::Std().Debugf("asset %d %s's probability %f is lower than %s", assetID, className,
                         probability, FormatLabelRule(*rule));
    return common::Error();
  }
  // The numbering is built from the same rule table and covers every non-empty label, so the
  // lookup is expected to succeed; the branch below keeps an empty optional from being
  // dereferenced.
  auto labelID = FindLabelID(rule->Label);
  if (!labelID) {
    logger::Std().Debugf("unable to find label map for asset %d, %s, %s", assetID, className,
                         FormatLabelRule(*rule));
    return common::Error();
  }
  return tx
      .Exec(kAssociateSQL, assetID, *labelID, static_cast<double>(probability),
            common::FormatDBTime(common::Time::Now().UTC()))
      .error();
}

common::Result<std::vector<std::string>> ListAssetNames(dbx::Tx& tx, std::int64_t userID,
                                                        std::int64_t labelID, std::int64_t page,
                                                        std::int64_t limit) {
  std::vector<std::string> out;
  // The limit and offset count rows before names are built. With limit 50, page 2 skips 100 rows.
  common::Error e = dbx::EachRow<std::int64_t, int>(
      tx.Query(kListAssetNamesSQL, userID, labelID, limit, dbx::PageOffset(page, limit)),
      [&](std::int64_t id, int extID) {
        auto extText = ext::GetExtString(extID);
        if (!extText) {
          logger::Std().Warnf("asst %d has invalid extension: %d", id, extID);
          // Returning success drops just this row and lets the page go on. A page can therefore
          // hold fewer names than `limit` without being the last one.
          return common::Error();
        }
        out.push_back(std::to_string(id) + "." + *extText);
        return common::Error();
      });
  if (e.Failed()) return e;
  return out;
}

common::Result<std::vector<Summary>> GetScenesByUser(dbx::Tx& tx, std::int64_t userID) {
  auto rows = tx.Query(kScenesByUserSQL, userID);
  if (!rows) return rows.error();
  std::vector<Summary> out;
  while (rows->Next()) {
    Summary s;
    // The targets must stand in the order of the columns selected by kScenesByUserSQL: id, label,
    // count.
    if (auto e = rows->Scan(s.ID, s.Label, s.AssetCount); e.Failed()) return e;
    out.push_back(std::move(s));
  }
  // The loop also ends when reading fails, so the error is checked before the list is returned as
  // complete.
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

common::Result<std::vector<std::string>> GetAssetsInScene(dbx::Tx& tx, std::int64_t userID,
                                                          std::int64_t labelID,
                                                          std::int64_t count) {
  std::string sql(kAssetsInSceneSQL);
  // Only an integer is written into the text, so no quoting is needed. A count of 3 appends "
  // order by aasl.asset_id DESC limit 3"; the leading space separates it from the closing
  // parenthesis.
  if (count != 0) sql += " order by aasl.asset_id DESC limit " + std::to_string(count);
  std::vector<std::string> out;
  common::Error e = dbx::EachRow<std::int64_t, int>(
      tx.Query(sql, userID, labelID, kJPEG, kJPG, kWebP), [&](std::int64_t id, int extID) {
        auto name = ext::MkAssetNameByID(id, extID);
        // Unlike in ListAssetNames, an extension without a name ends the call with that error, and
        // the names gathered so far are discarded.
        if (!name) return name.error();
        out.push_back(std::move(*name));
        return common::Error();
      });
  if (e.Failed()) return e;
  return out;
}

namespace {

// A 32-bit decimal float filling the whole text (an optional leading '+'), else 0.
float parseProbability(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is removed first: "+0.85" gives
  // 0.85.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Requiring the parse to stop at the end rejects trailing characters: "0.85x" gives 0. Empty
  // text and leading blanks fail in from_chars itself and give 0 too.
  if (ec != std::errc() || ptr != end) return 0;
  return v;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kBlanks);
  // Text of blanks alone must return here, since substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

}  // namespace

SceneClasses parseSceneFromMetadatas(const std::vector<types::Metadata>& records) {
  SceneClasses out;
  for (const types::Metadata& m : records) {
    // Records with an empty value are passed over, so they do not erase a value found earlier in
    // the list.
    if (m.Category != "scene" || m.Value.empty()) continue;
    if (m.Name.find(asset::MetadataSceneLabel) != std::string::npos) {
      out.Classes = m.Value;
    } else if (m.Name.find(asset::MetadataSceneProbability) != std::string::npos) {
      out.Probability = parseProbability(m.Value);
    }
  }
  return out;
}

common::Error processMetadatasScene(dbx::Tx& tx, std::int64_t assetID, std::string_view classes,
                                    float probability) {
  std::size_t start = 0;
  while (true) {
    // For "dog, cat" the first comma is at 3, giving "dog"; the search resumes at 4, finds no
    // comma and takes " cat", which is trimmed to "cat".
    const std::size_t comma = classes.find(',', start);
    const std::string_view piece = classes.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An empty piece, as in "dog,,cat", is looked up like any other class. On a failure, links
    // inserted for earlier classes remain in the transaction until the caller decides about
    // rollback.
    if (common::Error e = AssociateAssetWithSceneLabel(tx, assetID, trimSpace(piece), probability);
        e.Failed()) {
      return e;
    }
    if (comma == std::string_view::npos) return common::Error();
    // After a trailing comma this equals the length of the text, which substr still accepts: the
    // last piece is empty and the loop ends.
    start = comma + 1;
  }
}

}  // namespace dirod::scene
