// The place intake: turning the geo records of a metadata request into an asset's place (place
// rows on nine levels, the foreign names, the links).
//
// Place records are metadata of the category "geo" named "<device>.geo.<key>.<lang>" (for
// example "ios.geo.city.en_US"): the key names the level ("country", "state", "district",
// "city", "locality", "neighborhood", "street", "substreet", "place"; "mail" and "zipcode" are
// read but never stored), the language "en_US" gives the English name and any other language a
// foreign one. A request that carries a place must hold a country and a state record, in any
// language; their English names come from its en_US records or from those stored earlier for
// the asset, and both are normalised against the built-in country and state tables (a state code
// becomes the state's name; a pair the tables do not know goes on as sent).
//
// Places are per asset. A request whose records name several assets is split by asset
// (SplitMetadatasByAsset) and each asset's records make that asset's place; one asset's records
// never give another asset a place.
//
// How the metadata route (POST /assets/metadata) uses it, once the records are validated:
//
//   auto groups = geo::SplitMetadatasByAsset(records);
//   std::vector<std::pair<int64_t, geo::RequestPlace>> places;
//   for (auto& [assetID, recs] : groups) {            // before the write step, no step open
//     auto p = geo::ParsePlaceFromMetadatas(ctx, *db, recs);
//     if (!p) return WriteError(w, p.error());        // nothing of the request is stored
//     if (*p) places.emplace_back(assetID, std::move(**p));
//   }
//   db->InQuery(ctx, [&](ctx, tx) {                   // the request's one write step
//     ... store every record (InsertOrUpdateMetadata) ...
//     for (auto& [assetID, place] : places)           // after all records are stored
//       if (Error e = geo::ProcessMetadatasPlace(tx, assetID, place)) return e;
//     ... scene labels ...
//   });
//
// ParsePlaceFromMetadatas runs its own short database steps (the lookups of the country and
// state stored for the asset, the normalisation, and the write of the country and state rows),
// so it must be called outside any step; the country and state rows it writes stay even when
// the request's write step fails later. ProcessMetadatasPlace runs inside the caller's write
// step and never begins or ends one; its failure must fail that step, which rolls back the
// records, the foreign names, the deeper place rows and the links of the whole request.
//
// Every failure here has no row in the error table: the route answers it with status 500, id 0
// and its text.
//
// Thread safety: no state; ParsePlaceFromMetadatas from any thread outside a step of `db`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/asset/metadata.h"
#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/types/metadata.h"

namespace dirod::geo {

// Place key -> its name in a foreign language (Lang, Name: the last foreign record of the key)
// with its English name (NameEn).
using PlaceNames = std::map<std::string, asset::MetadataForeignLang, std::less<>>;

// The place of one asset's records and the names per key.
struct RequestPlace {
  asset::GeoLocation Place;
  PlaceNames Names;
};

// The records grouped by AssetID, groups in the order of their asset's first record, the
// records of a group in list order.
std::vector<std::pair<int64_t, std::vector<types::Metadata>>> SplitMetadatasByAsset(
    const std::vector<types::Metadata>& records);

// Reads the place of `records` (the records of one asset; the asset is the AssetID of the first
// record): every "geo" record with a non-empty value, en_US values into the place, foreign ones
// into the names. No such record: nothing (no place, no error). Then, each in its own step of
// `db`: a missing country (state) is read from the asset's stored en_US record (none:
// ErrGeoNoCountry / ErrGeoNoState); the pair is normalised (a pair the tables do not know is
// kept as it is; another failure is returned after the record list's text); the country and
// state rows are selected or inserted with the built-in coordinates and committed. The result's
// Country and State are the normalised names, also as the English names of the "country" and
// "state" entries, which must exist ("no country in metadata: %v", "no state in metadata: %v").
// A geo name that does not parse fails with "parse %d's metadata %s: %v". Must be called
// outside any step of `db`.
common::Result<std::optional<RequestPlace>> ParsePlaceFromMetadatas(
    const common::Context& ctx, dbx::DB& db, const std::vector<types::Metadata>& records);

// Inside the request's write step, after the asset's records are stored: stores the foreign
// names (an entry without an English name takes the one of the asset's stored en_US geo record
// whose name contains the key; none fails with "metadata %s - %s has not english version yet"),
// selects or inserts the place's rows on every non-empty level and links the asset to those it
// is not linked to yet (an asset that has links already only warns "asset %d has associated
// with places: %v").
common::Error ProcessMetadatasPlace(dbx::Tx& tx, int64_t assetID, const RequestPlace& place);

// Go's %v of a record list, the text that the intake's failures carry.
std::string FormatMetadatas(const std::vector<types::Metadata>& records);

}  // namespace dirod::geo
