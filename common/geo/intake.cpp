// The place intake of the metadata route.
#include "common/geo/intake.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

#include "common/errors.h"
#include "common/geo/geo.h"
#include "common/logger/logger.h"

namespace dirod::geo {

using asset::GeoLocation;
using common::Error;
using common::Result;

namespace {

// Turns the geo records of one metadata request into place rows and links. Records are first split
// by asset; the parse step then builds a RequestPlace in memory, settles its country and state
// against the database and commits those two rows. The RequestPlace then goes to the write step,
// which stores foreign names, finds or makes the place rows and links the asset. That order
// matters, because the write step relies on the normalised country and state names the parse step
// has put into the place.
constexpr std::string_view kEnglish = "en_US";

std::string formatMetadata(const types::Metadata& m) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", m.Category, m.SourceDevice, m.AssetID,
                     m.Name, m.Value, m.Model, m.Version, m.CreateTime.String(),
                     m.LastModifiedTime.String());
}

// Steps 1-2 of the intake: the place and the names of the records, without the database.
Result<std::optional<RequestPlace>> readPlaceRecords(const std::vector<types::Metadata>& records) {
  std::optional<RequestPlace> out;
  for (const types::Metadata& m : records) {
    if (m.Category != "geo" || m.Value.empty()) continue;
    // Made by the first geo record with a value, so an empty optional tells the caller that the
    // request carries no place at all.
    if (!out) out.emplace();
    auto name = asset::ParseMetadataName(m.Name);
    if (!name) {
      return common::Errorf("parse %d's metadata %s: %s", m.AssetID, m.Name, name.error().Text());
    }
    // Records with the same key share one entry, whatever their order: city.en_US "Munich" and
    // city.de_DE "München" give one "city" entry with NameEn "Munich", Lang "de_DE" and Name
    // "München".
    asset::MetadataForeignLang& entry = out->Names[name->Key];
    if (name->Lang == kEnglish) {
      entry.NameEn = m.Value;
      // A value the place refuses is logged and the loop goes on; its name entry stays.
      if (Error e = out->Place.Set(name->Key, m.Value); e.Failed()) {
        logger::Std().Warnf("set asset %d's geo metadata %s: %s", m.AssetID, m.Name, e.Text());
      }
    } else {
      entry.Lang = name->Lang;
      entry.Name = m.Value;
    }
  }
  return out;
}

// A missing country or state from the asset's stored en_US record; `none` when it has none.
Error fillFromStored(const common::Context& ctx, dbx::DB& db, int64_t assetID, std::string& field,
                     bool country) {
  return db.InRead(ctx, [&](const common::Context& c, dbx::Tx& tx) {
    auto v = country ? FindCountryByAssetID(tx, assetID) : FindStateByAssetID(tx, assetID);
    if (!v) {
      if (common::IsErrNoRows(v.error())) {
        return country ? common::ErrGeoNoCountry : common::ErrGeoNoState;
      }
      return v.error();
    }
    // The field is written on success alone, so a failed lookup leaves it empty.
    field = std::move(*v);
    return Error();
  });
}

}  // namespace

std::string FormatMetadatas(const std::vector<types::Metadata>& records) {
  std::vector<std::string> parts;
  parts.reserve(records.size());
  for (const types::Metadata& m : records) parts.push_back(formatMetadata(m));
  return "[" + fmt::format("{}", fmt::join(parts, " ")) + "]";
}

std::vector<std::pair<int64_t, std::vector<types::Metadata>>> SplitMetadatasByAsset(
    const std::vector<types::Metadata>& records) {
  std::vector<std::pair<int64_t, std::vector<types::Metadata>>> out;
  std::unordered_map<int64_t, size_t> index;
  for (const types::Metadata& m : records) {
    // The map holds positions, since growing the vector moves its groups. out.size() is the place
    // the new group will take: assets 7, 9, 7 give 7 at 0 and 9 at 1, and the third record joins
    // group 0.
    auto [it, fresh] = index.try_emplace(m.AssetID, out.size());
    if (fresh) out.emplace_back(m.AssetID, std::vector<types::Metadata>{});
    out[it->second].second.push_back(m);
  }
  return out;
}

Result<std::optional<RequestPlace>> ParsePlaceFromMetadatas(
    const common::Context& ctx, dbx::DB& db, const std::vector<types::Metadata>& records) {
  auto parsed = readPlaceRecords(records);
  if (!parsed) return parsed.error();
  if (!*parsed) return std::optional<RequestPlace>();
  RequestPlace& rp = **parsed;
  // The list cannot be empty here, because a parsed place needs at least one record.
  const int64_t lookupAsset = records.front().AssetID;

  // The country and state stored for the asset stand in for missing ones.
  if (rp.Place.Country.empty()) {
    if (Error e = fillFromStored(ctx, db, lookupAsset, rp.Place.Country, true); e.Failed())
      return e;
  }
  if (rp.Place.State.empty()) {
    if (Error e = fillFromStored(ctx, db, lookupAsset, rp.Place.State, false); e.Failed()) return e;
  }

  // Normalisation against the built-in tables; a pair they do not know goes on as sent.
  CountryState cs{rp.Place.Country, rp.Place.State};
  Error e = db.InRead(
      ctx, [&](const common::Context& c, dbx::Tx& tx) { return NormalizeCountryState(tx, cs); });
  // No rows means a pair the tables do not know. The lambda works on cs by reference, so whatever
  // it filled in before the miss is kept for the insert below.
  if (e.Failed() && !common::IsErrNoRows(e)) {
    return common::Errorf("%s: %s", FormatMetadatas(records), e.Text());
  }

  // The country and state rows, committed here.
  e = db.InQuery(ctx, [&](const common::Context& c, dbx::Tx& tx) {
    return SelectOrInsertCountryState(tx, cs.Country, cs.State, cs.CountryLat, cs.CountryLon,
                                      cs.StateLat, cs.StateLon)
        .error();
  });
  if (e.Failed()) return e;

  // The write step searches by these names, so they must equal the ones just committed; otherwise
  // it would insert a second country or state row.
  rp.Place.Country = cs.Country;
  rp.Place.State = cs.State;
  // Filling a missing country above does not add a name entry, so a request without any country
  // record still ends here, after the two rows are committed.
  auto country = rp.Names.find(asset::MetadataGeoCountry);
  if (country == rp.Names.end()) {
    return common::Errorf("no country in metadata: %s", FormatMetadatas(records));
  }
  auto state = rp.Names.find(asset::MetadataGeoState);
  if (state == rp.Names.end()) {
    return common::Errorf("no state in metadata: %s", FormatMetadatas(records));
  }
  country->second.NameEn = cs.Country;
  state->second.NameEn = cs.State;
  return parsed;
}

Error ProcessMetadatasPlace(dbx::Tx& tx, int64_t assetID, const RequestPlace& place) {
  // 1. The foreign names, each with its English name.
  std::optional<std::vector<types::Metadata>> stored;
  for (const auto& [key, entry] : place.Names) {
    // A key sent in English alone has no foreign name to store.
    if (entry.Lang.empty()) continue;
    asset::MetadataForeignLang lang = entry;
    if (lang.NameEn.empty()) {
      // Read at the first key that needs it, then reused for the remaining keys.
      if (!stored) {
        auto s = asset::GetAssetMetadataByCategory(tx, assetID, "geo");
        if (!s) return s.error();
        stored = std::move(*s);
      }
      for (const types::Metadata& m : *stored) {
        if (m.Name.find(key) == std::string::npos) continue;
        auto name = asset::ParseMetadataName(m.Name);
        if (!name) {
          return common::Errorf("parse %d's metadata %s: %s", assetID, m.Name, name.error().Text());
        }
        if (name->Lang == kEnglish) {
          lang.NameEn = m.Value;
          break;
        }
      }
    }
    if (lang.NameEn.empty()) {
      return common::Errorf("metadata %s - %s has not english version yet", key, lang.Name);
    }
    if (Error e = InsertPlaceLangs(tx, lang); e.Failed()) return e;
  }

  // 2. The place rows of every non-empty level.
  auto ids = SelectOrInsertPlace(tx, place.Place);
  if (!ids) return ids.error();

  // 3. The links the asset has already.
  auto linked = GetPlacesByAssetID(tx, assetID);
  if (!linked) return linked.error();
  if (!linked->empty()) {
    logger::Std().Warnf("asset %d has associated with places: [%s]", assetID,
                        fmt::format("{}", fmt::join(*linked, " ")));
  }

  // 4. The new links.
  std::vector<int64_t> fresh;
  // With ids 3, 8, 0, 15 and links to 3 and 8, just 15 is new. Older links to other places are
  // left as they are.
  for (int64_t id : *ids) {
    if (id != 0 && std::find(linked->begin(), linked->end(), id) == linked->end()) {
      fresh.push_back(id);
    }
  }
  // This return is needed: AssociateAssetWithPlaces treats an empty list as an error.
  if (fresh.empty()) return Error();
  return AssociateAssetWithPlaces(tx, assetID, fresh);
}

}  // namespace dirod::geo
