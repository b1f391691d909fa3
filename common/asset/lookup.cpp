/*
 * Resolves asset references given as text to rows of the asset table and turns such rows back into
 * named assets. Single look-ups run one statement and translate a missing row into the caller's
 * error, and NormalizeAssetID picks between them by reference type. The list checks share one
 * pattern: remove repeats, query in chunks, strike each returned row from a set of pending texts,
 * and report what is left in that set as missing. Full assets are read through getAsset, which
 * derives the name from id and extension id and may add metadata.
 */
#include "common/asset/lookup.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "common/asset/metadata.h"
#include "common/asset/paths.h"
#include "common/dbx/lists.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/logger/logger.h"

namespace dirod::asset {

namespace {

// Each look-up has a variant without the user condition for user 0. Both variants select the same
// columns in the same order, so one pair of Scan targets fits either.
constexpr std::string_view kHashByIDSQL =
    "SELECT hash, ext_id FROM asset WHERE user_id = ? AND id = ?";
constexpr std::string_view kHashByIDAnySQL = "SELECT hash, ext_id FROM asset WHERE id = ?";
constexpr std::string_view kIDByHashSQL =
    "SELECT id, ext_id FROM asset WHERE user_id = ? AND hash = ?";
constexpr std::string_view kIDByHashAnySQL = "SELECT id, ext_id FROM asset WHERE hash = ?";
// This and the by-hash statement differ only in the last condition. Their column order has to
// match the Scan list in getAsset.
constexpr std::string_view kGetAssetByIDSQL =
    "SELECT asset.id, asset.hash, asset.latitude, asset.longitude, asset.ext_id, "
    "device.device_name, asset.create_time FROM asset "
    "INNER JOIN device ON asset.device_id = device.id WHERE asset.user_id = ? AND asset.id = ?";
constexpr std::string_view kGetAssetByHashSQL =
    "SELECT asset.id, asset.hash, asset.latitude, asset.longitude, asset.ext_id, "
    "device.device_name, asset.create_time FROM asset "
    "INNER JOIN device ON asset.device_id = device.id WHERE asset.user_id = ? AND asset.hash = ?";

// Values per statement of the list checks, well below SQLite's limit of bound parameters.
constexpr size_t kChunk = 400;

// `items` in first-seen order without repeats.
std::vector<std::string> uniqueInOrder(std::vector<std::string> items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto& s : items) {
    // insert copies the text into the set, so moving the original into the result afterwards is
    // fine.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Only the length decides. A 40-byte text that is not hexadecimal is also treated as a hash and
// simply matches no row unless that very text is stored.
bool IsHash(std::string_view text) { return text.size() == 40; }

common::Result<HashExt> GetAssetHashByID(dbx::Tx& tx, std::int64_t user, std::int64_t assetID) {
  HashExt out;
  common::Error e = user != 0 ? tx.QueryRow(kHashByIDSQL, user, assetID).Scan(out.Hash, out.ExtID)
                              : tx.QueryRow(kHashByIDAnySQL, assetID).Scan(out.Hash, out.ExtID);
  // Only the no-rows case is translated, so callers can tell an unknown asset from a failing
  // database.
  if (e.Failed()) return common::IsErrNoRows(e) ? common::ErrAssetNotExistForUser : e;
  return out;
}

common::Result<IDExt> GetAssetIDByHash(dbx::Tx& tx, std::int64_t user, std::string_view hash) {
  IDExt out;
  common::Error e = user != 0 ? tx.QueryRow(kIDByHashSQL, user, hash).Scan(out.ID, out.ExtID)
                              : tx.QueryRow(kIDByHashAnySQL, hash).Scan(out.ID, out.ExtID);
  if (e.Failed()) return common::IsErrNoRows(e) ? common::ErrAssetNotExistForUser : e;
  return out;
}

common::Result<IDExt> NormalizeAssetID(dbx::Tx& tx, std::int64_t user, std::string_view reference,
                                       types::AssetIDType type) {
  if (type == types::AssetIDTypeHash) return GetAssetIDByHash(tx, user, reference);
  auto id = ParseAssetID(reference);
  if (!id) return id.error();
  auto he = GetAssetHashByID(tx, user, *id);
  if (!he) return he.error();
  // The returned id is the parsed one, for example 12 for "12.png"; the query adds the stored
  // extension id and the proof that the row exists.
  return IDExt{*id, he->ExtID};
}

common::Result<ValidatedIDs> ValidateAssetIDs(dbx::Tx& tx, std::int64_t user,
                                              const std::vector<std::string>& references) {
  ValidatedIDs out;
  std::vector<std::string> ids, hashes;
  for (const std::string& r : references) {
    if (IsHash(r)) {
      hashes.push_back(r);
    } else {
      ids.emplace_back(ext::SplitAssetName(r).ID);
    }
  }
  // Repeats go first, so that no value is bound twice and a missing reference is listed once.
  ids = uniqueInOrder(std::move(ids));
  hashes = uniqueInOrder(std::move(hashes));
  std::unordered_set<std::string> pendingIDs(ids.begin(), ids.end());
  std::unordered_set<std::string> pendingHashes(hashes.begin(), hashes.end());
  std::unordered_set<std::int64_t> found;
  // Both lists advance by the same offset until the longer one is done. With 500 ids and 900
  // hashes the statements carry 400+400, 100+400 and 0+100 values. The largest statement binds 801
  // parameters, the user included.
  for (size_t at = 0; at < ids.size() || at < hashes.size(); at += kChunk) {
    // The test on `at` comes first because the sizes are unsigned: subtracting past the end of the
    // shorter list would wrap to a huge number.
    const size_t nIDs = at < ids.size() ? std::min(kChunk, ids.size() - at) : 0;
    const size_t nHashes = at < hashes.size() ? std::min(kChunk, hashes.size() - at) : 0;
    std::string sql = "SELECT id, hash FROM asset WHERE user_id = ? AND ";
    if (nIDs > 0 && nHashes > 0) {
      // The parentheses matter: AND binds tighter than OR, so without them the hash half would
      // match assets of other users.
      sql += "(id IN (" + dbx::Placeholders(nIDs) + ") OR hash IN (" + dbx::Placeholders(nHashes) +
             "))";
    } else if (nIDs > 0) {
      sql += "id IN (" + dbx::Placeholders(nIDs) + ")";
    } else {
      // The loop condition guarantees that one of the two counts is above zero, so this list is
      // never empty.
      sql += "hash IN (" + dbx::Placeholders(nHashes) + ")";
    }
    // Values go in the order of the placeholders: user, ids, hashes.
    std::vector<dbx::Value> args{user};
    for (size_t i = 0; i < nIDs; ++i) args.emplace_back(ids[at + i]);
    for (size_t i = 0; i < nHashes; ++i) args.emplace_back(hashes[at + i]);
    logger::Std().Debugf("%s", sql);
    auto rows = tx.QueryValues(sql, args);
    if (!rows) return rows.error();
    while (rows->Next()) {
      std::int64_t id = 0;
      std::string hash;
      if (auto e = rows->Scan(id, hash); e.Failed()) return e;
      // The same row can come back from two statements, once by id and once by hash, so ids
      // already seen are skipped.
      if (found.insert(id).second) out.Found.push_back(id);
      // Strikes out the canonical decimal text. Should the database match "007" to row 7, then 7
      // is in Found while "007" stays pending and ends up in NotFound.
      pendingIDs.erase(std::to_string(id));
      pendingHashes.erase(hash);
    }
    // Next also returns false when reading breaks off, and only this check tells that from the
    // normal end.
    if (auto e = rows->Err(); e.Failed()) return e;
  }
  // Walks the list and not the set, so the missing texts keep the order in which they were first
  // given.
  for (const auto& s : ids) {
    if (pendingIDs.count(s) != 0) out.NotFound.push_back(s);
  }
  for (const auto& s : hashes) {
    if (pendingHashes.count(s) != 0) out.NotFound.push_back(s);
  }
  return out;
}

common::Result<SplitIDs> SplitAssetIDs(dbx::Tx& tx, std::int64_t albumID,
                                       const std::vector<std::string>& names) {
  SplitIDs out;
  std::vector<std::string> ids;
  for (const auto& n : names) ids.emplace_back(ext::SplitAssetName(n).ID);
  ids = uniqueInOrder(std::move(ids));
  std::unordered_set<std::string> pending(ids.begin(), ids.end());
  // The album id takes one parameter in addition to the chunk. An error from the callback is
  // handed back through err and ends the split without a result.
  common::Error err = dbx::ForEachChunk(ids.size(), kChunk, [&](size_t at, size_t n) {
    const std::string sql =
        "SELECT asset_id FROM asset_album WHERE album_id = ? AND asset_id IN (" +
        dbx::Placeholders(n) + ")";
    std::vector<dbx::Value> args{albumID};
    for (size_t i = 0; i < n; ++i) args.emplace_back(ids[at + i]);
    return dbx::EachRow<std::int64_t>(tx.QueryValues(sql, args), [&](std::int64_t id) {
      out.InAlbum.push_back(id);
      pending.erase(std::to_string(id));
      return common::Error();
    });
  });
  if (err.Failed()) return err;
  // As above, the ordered list is walked and the set only answers whether a text is still pending.
  for (const auto& s : ids) {
    if (pending.count(s) != 0) out.NotInAlbum.push_back(s);
  }
  return out;
}

common::Result<types::Asset> getAsset(dbx::Tx& tx, bool withMetadata, std::int64_t user,
                                      AssetCondition cond, const dbx::Value& arg) {
  std::int64_t id = 0;
  int extID = 0;
  std::string deviceName, created;
  types::Asset a;
  if (auto e =
          tx.QueryRow(cond == AssetCondition::ID ? kGetAssetByIDSQL : kGetAssetByHashSQL, user, arg)
              .Scan(id, a.Hash, a.Latitude, a.Longitude, extID, deviceName, created);
      e.Failed()) {
    return e;
  }
  a.Device = std::move(deviceName);
  // The name is not a column: it is put together from the id and extension id, which can fail for
  // an extension id that has no name.
  auto name = ext::MkAssetNameByID(id, extID);
  if (!name) return name.error();
  a.Name = std::move(*name);
  auto t = types::ParseDBTime(created);
  if (!t) return t.error();
  a.Date = *t;
  if (withMetadata) {
    auto m = GetMetadatas(tx, id);
    if (!m) return m.error();
    a.Metadatas = std::move(*m);
  }
  return a;
}

common::Result<types::Asset> GetAssetByID(dbx::Tx& tx, std::int64_t user, std::int64_t assetID) {
  // The kind of value has to fit the condition: an integer for the id column here, a text for the
  // hash column in GetAssetByHash.
  return getAsset(tx, true, user, AssetCondition::ID, dbx::Value(assetID));
}

common::Result<types::Asset> GetAssetByHash(dbx::Tx& tx, std::int64_t user, std::string_view hash) {
  return getAsset(tx, true, user, AssetCondition::Hash, dbx::Value(std::string(hash)));
}

}  // namespace dirod::asset
