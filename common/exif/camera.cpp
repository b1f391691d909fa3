// The EXIF and camera rows (see camera.h), and the file-date blanking of RawTags.
#include "common/exif/camera.h"

#include "common/errors.h"
#include "common/json/json.h"
#include "common/timefmt.h"

namespace dirod::exif {

namespace {

using common::Error;
using common::Result;

constexpr std::string_view kSetAssetExifSQL = "UPDATE asset SET exif = ? WHERE id = ?";
constexpr std::string_view kSelectCameraMakeIDSQL =
    "SELECT id FROM camera_make WHERE make = ? AND model = ?";
constexpr std::string_view kInsertCameraMakeSQL =
    "INSERT INTO camera_make (make, model, create_time) VALUES (?, ?, ?)";
constexpr std::string_view kInsertCameraLinkSQL =
    "INSERT INTO asset_album_camera_make (make_id, asset_id, create_time) VALUES (?, ?, ?)";
constexpr std::string_view kDeleteCameraLinksSQL =
    "DELETE FROM asset_album_camera_make WHERE asset_id = ?";

// The file dates that SetDateZero blanks.
constexpr const char* kFileDateKeys[] = {"FileAccessDate", "FileInodeChangeDate", "FileModifyDate"};

// The current time in UTC as the database stores times.
std::string nowUTC() { return common::FormatDBTime(common::Time::Now().UTC()); }

}  // namespace

void RawTags::SetDateZero() {
  for (auto& row : rows) {
    // A null row becomes an object here, and so ends up holding just the three blank dates.
    if (!row.is_object()) row = nlohmann::json::object();
    // Indexing adds a key that is absent, so each row leaves with all three present.
    for (const char* key : kFileDateKeys) row[key] = "";
  }
}

Error InsertAssetEXIF(dbx::Tx& tx, int64_t assetID, const RawTags& raw) {
  // Encoded before the statement runs. The stored form writes numbers as 64-bit floats, so an
  // integer above 2^53 may be rounded.
  auto text = json::Marshal(raw);
  if (!text) return text.error();
  return tx.Exec(kSetAssetExifSQL, *text, assetID).error();
}

Result<int64_t> InsertOrGetCameraMakeID(dbx::Tx& tx, const std::string& make,
                                        const std::string& model) {
  int64_t id = 0;
  Error err = tx.QueryRow(kSelectCameraMakeIDSQL, make, model).Scan(id);
  if (err.IsNone()) return id;
  // Only a look-up that matched no row leads to an insert; other failures go back to the caller
  // unchanged.
  if (common::IsErrNoRows(err)) return AddCameraMake(tx, make, model);
  return err;
}

Result<int64_t> AddCameraMake(dbx::Tx& tx, const std::string& make, const std::string& model) {
  auto res = tx.Exec(kInsertCameraMakeSQL, make, model, nowUTC());
  // `res` holds no value after a failure, and reading lastInsertId through it would throw.
  if (!res) return res.error();
  return res->lastInsertId;
}

Error AssociateAssetWithCameraMake(dbx::Tx& tx, int64_t assetID, int64_t makeID) {
  // The statement takes the make before the asset, the reverse of this function's parameters. Both
  // are int64_t, so the compiler would not notice a swap.
  return tx.Exec(kInsertCameraLinkSQL, makeID, assetID, nowUTC()).error();
}

// To link an asset again to a camera it already has, call this before
// AssociateAssetWithCameraMake, which fails on an existing pair. An asset without links is no
// error.
Error DeAssociateAsset(dbx::Tx& tx, int64_t assetID) {
  return tx.Exec(kDeleteCameraLinksSQL, assetID).error();
}

}  // namespace dirod::exif
