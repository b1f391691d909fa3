#include "common/scene/store.h"

#include <string>

#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/scene/scene.h"
#include "common/timefmt.h"

namespace dirod::scene {

namespace {

constexpr std::string_view kAssociateSQL =
    "insert OR IGNORE into asset_album_label (asset_id, label_id, confidence, create_time) "
    "values (?,?,?,?)";

constexpr std::string_view kListAssetNamesSQL =
    "\nselect a.id, a.ext_id from asset_album_label as aasl"
    "\n  inner join label as sl on sl.id=aasl.label_id"
    "\n  inner join asset as a on a.id=aasl.asset_id"
    "\n  inner join user as u on u.id=a.user_id"
    "\n  where u.id=? and sl.id=? order by asset_id DESC limit ? offset ?\n";

constexpr std::string_view kScenesByUserSQL =
    "\nselect sl.id, sl.label, count(aasl.asset_id) from asset_album_label as aasl"
    "\n  inner join label as sl on sl.id=aasl.label_id"
    "\n  inner join asset as a on a.id=aasl.asset_id"
    "\n  inner join user as u on u.id=a.user_id"
    "\n  where u.id=? group by sl.label order by sl.id\n";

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

common::Error AssociateAssetWithSceneLabel(const common::Context&, dbx::Tx& tx,
                                           std::int64_t assetID, std::string_view className,
                                           float probability) {
  const LabelRule* rule = FindLabelRule(className);
  if (rule == nullptr) {
    logger::Std().Debugf("unable to find label for asset %d, %s", assetID, className);
    return common::Error();
  }
  if (rule->Label.empty()) return common::Error();
  if (probability < rule->Threshold) {
    logger::Std().Debugf("asset %d %s's probability %f is lower than %s", assetID, className,
                         probability, FormatLabelRule(*rule));
    return common::Error();
  }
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

common::Result<std::vector<std::string>> ListAssetNames(const common::Context&, dbx::Tx& tx,
                                                        std::int64_t userID, std::int64_t labelID,
                                                        std::int64_t page, std::int64_t limit) {
  auto rows = tx.Query(kListAssetNamesSQL, userID, labelID, limit, page * limit);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::int64_t id = 0;
    int extID = 0;
    if (auto e = rows->Scan(id, extID)) return e;
    auto extText = ext::GetExtString(extID);
    if (!extText) {
      logger::Std().Warnf("asst %d has invalid extension: %d", id, extID);
      continue;
    }
    out.push_back(std::to_string(id) + "." + *extText);
  }
  if (auto e = rows->Err()) return e;
  return out;
}

common::Result<std::vector<Summary>> GetScenesByUser(const common::Context&, dbx::Tx& tx,
                                                     std::int64_t userID) {
  auto rows = tx.Query(kScenesByUserSQL, userID);
  if (!rows) return rows.error();
  std::vector<Summary> out;
  while (rows->Next()) {
    Summary s;
    if (auto e = rows->Scan(s.ID, s.Label, s.AssetCount)) return e;
    out.push_back(std::move(s));
  }
  if (auto e = rows->Err()) return e;
  return out;
}

common::Result<std::vector<std::string>> GetAssetsInScene(const common::Context&, dbx::Tx& tx,
                                                          std::int64_t userID, std::int64_t labelID,
                                                          std::int64_t count) {
  std::string sql(kAssetsInSceneSQL);
  if (count != 0) sql += " order by aasl.asset_id DESC limit " + std::to_string(count);
  auto rows = tx.Query(sql, userID, labelID, kJPEG, kJPG, kWebP);
  if (!rows) return rows.error();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::int64_t id = 0;
    int extID = 0;
    if (auto e = rows->Scan(id, extID)) return e;
    auto name = ext::MkAssetNameByID(id, extID);
    if (!name) return name.error();
    out.push_back(std::move(*name));
  }
  if (auto e = rows->Err()) return e;
  return out;
}

}  // namespace dirod::scene
