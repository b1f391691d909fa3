/*
 * Reads and writes labels and their links to assets with SQL on the caller's transaction. The
 * listings share one pattern: run the query, scan it row by row into a vector, then ask the cursor
 * whether the loop ended on a failure. The functions that change links build one statement per
 * chunk of ids, whose placeholders and bound values must line up. Nothing commits here, so undoing
 * the chunks before a failed one is left to the caller's step.
 */
#include "common/asset/labels.h"

#include <algorithm>

#include "common/dbx/lists.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"
#include "common/timefmt.h"

namespace dirod::asset {

namespace {

// The left join keeps labels without links, and counting the link's label_id gives them 0, since
// COUNT skips the NULL the join fills in; COUNT(*) would give 1.
constexpr std::string_view kListLabelsSQL =
    "SELECT label.id, label.label, label.label_cn, COUNT(asset_album_label.label_id) FROM label "
    "LEFT JOIN asset_album_label ON asset_album_label.label_id = label.id "
    "GROUP BY label.id ORDER BY label.id ASC";
constexpr std::string_view kCreateLabelSQL =
    "INSERT INTO label (label, label_cn, create_time) VALUES (?, ?, ?)";
// These statements store no owner with a link, so the join to asset is what limits a shared label
// to one user's pictures.
constexpr std::string_view kAssetsInLabelSQL =
    "SELECT asset.id, asset.ext_id, asset.hash, asset_album_label.confidence "
    "FROM asset_album_label INNER JOIN asset ON asset_album_label.asset_id = asset.id "
    "WHERE asset_album_label.label_id = ? AND asset.user_id = ? "
    "ORDER BY asset_album_label.asset_id DESC";
constexpr std::string_view kLabelsForAssetSQL =
    "SELECT label_id, confidence FROM asset_album_label WHERE asset_id = ? "
    "ORDER BY label_id DESC";

// Asset ids per statement (three values each for the insert).
constexpr size_t kChunk = 300;

}  // namespace

common::Result<std::vector<types::AssetLabel>> ListLabels(dbx::Tx& tx) {
  auto rows = tx.Query(kListLabelsSQL);
  if (!rows) return rows.error();
  std::vector<types::AssetLabel> out;
  while (rows->Next()) {
    types::AssetLabel l;
    if (auto e = rows->Scan(l.ID, l.Label, l.LabelCN, l.AssetsCount); e.Failed()) return e;
    out.push_back(std::move(l));
  }
  // Next returning false can mean the end or a failure; without this test a broken read would pass
  // for a complete, shorter list.
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

common::Result<std::int64_t> CreateLabel(dbx::Tx& tx, const types::AssetLabel& label) {
  auto r = tx.Exec(kCreateLabelSQL, label.Label, label.LabelCN,
                   common::FormatDBTime(common::Time::Now().UTC()));
  if (!r) return r.error();
  return r->lastInsertId;
}

common::Result<std::vector<types::AssetNameConfidence>> ListAssetsInLabel(dbx::Tx& tx,
                                                                          std::int64_t user,
                                                                          std::int64_t labelID) {
  auto rows = tx.Query(kAssetsInLabelSQL, labelID, user);
  if (!rows) return rows.error();
  std::vector<types::AssetNameConfidence> out;
  while (rows->Next()) {
    std::int64_t id = 0;
    int extID = 0;
    types::AssetNameConfidence a;
    if (auto e = rows->Scan(id, extID, a.Hash, a.Confidence); e.Failed()) return e;
    auto name = ext::MkAssetNameByID(id, extID);
    if (!name) {
      // A bad extension id costs only its own row, whereas a failed scan above ends the whole
      // listing.
      logger::Std().Warnf("asset %d has invalid extension ID %d", id, extID);
      continue;
    }
    a.Name = std::move(*name);
    out.push_back(std::move(a));
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

common::Error AddAssetsInLabel(dbx::Tx& tx, std::int64_t labelID,
                               const std::vector<std::int64_t>& assetIDs) {
  // With 650 ids the chunks start at 0, 300 and 600 and hold 300, 300 and 50 ids; a full chunk
  // binds 900 values, in the column order of the INSERT.
  return dbx::ForEachChunk(assetIDs.size(), kChunk, [&](size_t at, size_t n) {
    const std::string sql =
        "INSERT INTO asset_album_label (asset_id, label_id, confidence) VALUES " +
        dbx::Placeholders(n, "(?, ?, ?)");
    std::vector<dbx::Value> args;
    args.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) {
      args.emplace_back(assetIDs[at + i]);
      args.emplace_back(labelID);
      args.emplace_back(100.0);
    }
    return tx.ExecValues(sql, args).error();
  });
}

common::Error RemoveLabelForAssets(dbx::Tx& tx, std::int64_t labelID,
                                   const std::vector<std::int64_t>& assetIDs) {
  return dbx::ForEachChunk(assetIDs.size(), kChunk, [&](size_t at, size_t n) {
    std::string sql =
        "DELETE FROM asset_album_label WHERE asset_id IN (" + dbx::Placeholders(n) + ")";
    std::vector<dbx::Value> args(assetIDs.begin() + at, assetIDs.begin() + at + n);
    // The label id is bound after the chunk's asset ids because its placeholder comes last in the
    // text; with -1 both the condition and the value are left out.
    if (labelID != -1) {
      sql += " AND label_id = ?";
      args.emplace_back(labelID);
    }
    return tx.ExecValues(sql, args).error();
  });
}

common::Result<std::vector<types::AssetLabelConfidence>> ListLabelsForAsset(dbx::Tx& tx,
                                                                            std::int64_t assetID) {
  auto rows = tx.Query(kLabelsForAssetSQL, assetID);
  if (!rows) return rows.error();
  std::vector<types::AssetLabelConfidence> out;
  while (rows->Next()) {
    types::AssetLabelConfidence l;
    if (auto e = rows->Scan(l.ID, l.Confidence); e.Failed()) return e;
    out.push_back(l);
  }
  if (auto e = rows->Err(); e.Failed()) return e;
  return out;
}

}  // namespace dirod::asset
