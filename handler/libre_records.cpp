// The reply records of the LibrePhotos web client's API (libre.h).
#include <cstdio>

#include "common/ext/ext.h"
#include "common/json/binder.h"
#include "handler/libre.h"

namespace dirod::handler {

namespace {

// The empty list of user ids the client expects in `shared_to`.
void emptyList(json::Writer& w) {
  // Writes only the value, so the caller must have written the key with w.Key just before.
  w.BeginArray();
  w.EndArray();
}

}  // namespace

void libreAlbumOwner::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("username", Username);
  w.Field("first_name", "");
  w.Field("last_name", "");
  w.EndObject();
}

void libreAlbumCover::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("image_hash", ImageHash);
  w.Field("video", false);
  w.EndObject();
}

void libreAlbumBrief::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("title", Title);
  w.Field("created_on", CreateTime);
  w.Field("favorited", false);
  w.Field("cover_photos", CoverPhotos);
  w.Key("shared_to");
  // An album can carry null or an empty list here; the other records in this file that have
  // `shared_to` always write the list.
  if (SharedToNull) {
    w.Null();
  } else {
    emptyList(w);
  }
  w.Field("owner", Owner);
  w.Field("photo_count", PhotoCount);
  w.Field("geolocation_level", GeoLevel);
  w.EndObject();
}

// Count goes out as it was stored and is not taken from the size of Results, so whoever fills the
// record must keep the two in step.
void libreAlbums::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("count", Count);
  w.Field("results", Results);
  w.EndObject();
}

// The single Date is sent as both `date` and `birthTime`. The colour, location and rating are
// constants that keep the keys present.
void libreAlbumPhoto::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("dominantColor", "");
  w.Field("url", URL);
  w.Field("location", "");
  w.Field("date", Date);
  w.Field("birthTime", Date);
  w.Key("aspectRatio");
  w.Float32(AspectRatio);
  w.Field("type", Type);
  w.Field("rating", 0);
  w.Key("shared_to");
  emptyList(w);
  w.Field("owner", Owner);
  w.EndObject();
}

void libreAlbumPhotoGroup::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("date", Date);
  w.Field("location", Location);
  w.Field("items", Items);
  w.EndObject();
}

void libreAlbumDetail::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("title", Title);
  w.Field("date", CreateTime);
  w.Key("shared_to");
  emptyList(w);
  w.Field("owner", Owner);
  w.Field("location", "");
  w.Field("grouped_photos", GroupedPhotos);
  w.EndObject();
}

void libreAlbumDetails::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("results", Results);
  w.EndObject();
}

// The key `photos` fills AddPhotos, while `removedPhotos` fills RemovePhotos. Every Bind has to
// come before Done, because Done takes the record by move and hands back either it or the error.
common::Result<libreAlbumEditRequest> libreAlbumEditRequest::fromJson(const nlohmann::json& j) {
  libreAlbumEditRequest r;
  json::Binder b(j, "handler.libreAlbumEditRequest");
  b.Bind("title", r.Title).Bind("photos", r.AddPhotos).Bind("removedPhotos", r.RemovePhotos);
  return b.Done(std::move(r));
}

void libreAlbumEditReply::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("title", Title);
  w.Field("created_on", CreateTime);
  w.Field("favorited", false);
  w.Field("photos", Photos);
  w.EndObject();
}

// `count` is 0 and both page links are empty however many days Results holds, so the length of the
// list is the only usable number.
void dayPhoto::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("count", 0);
  w.Field("next", "");
  w.Field("previous", "");
  w.Field("results", Results);
  w.EndObject();
}

// Expects the extension without its dot and compares case-sensitively: "mp4" matches, ".mp4" and
// "MP4" do not.
bool isLibreVideoExt(std::string_view ext) {
  static constexpr std::string_view kVideo[] = {"3gp", "avi", "mkv",  "mov",
                                                "mp4", "mpg", "mpeg", "webm"};
  for (std::string_view v : kVideo) {
    if (ext == v) return true;
  }
  return false;
}

void assetDetail::toJson(json::Writer& w) const {
  const auto parts = ext::SplitAssetName(A.Name);
  // Without a dot in the name the split-off extension is ignored: a name such as "12" gives
  // `video` false and an empty `image_ext`.
  const bool hasDot = A.Name.find('.') != std::string::npos;
  // "zip" is tested here because isLibreVideoExt does not list it, yet such an asset is shown as a
  // video too.
  const bool video = hasDot && (parts.Ext == "zip" || isLibreVideoExt(parts.Ext));
  // The path uses the UTC day, while `exif_timestamp` below prints the date unconverted, so the
  // two can differ: 23:30 on 5 March at -02:00 is 01:30 on 6 March in UTC.
  const common::Time utc = A.Date.UTC();
  char path[48];
  // %2d pads with a space, not a zero: 6 March 2024 becomes "2024/ 3/ 6". Three ints of at most 11
  // characters, two slashes and the terminator need 36 bytes, so the buffer suffices.
  std::snprintf(path, sizeof path, "%d/%2d/%2d", utc.Year(), utc.Month(), utc.Day());
  w.BeginObject();
  w.Field("hidden", types::HasAssetStatus(A.Status, types::AssetStatusHidden));
  w.Field("public", types::HasAssetStatus(A.Status, types::AssetStatusPublic));
  w.Field("video", video);
  // The favourite bit is the only source of the rating, which is therefore 1 or 0.
  w.Field("rating", types::HasAssetStatus(A.Status, types::AssetStatusFavorite) ? 1 : 0);
  w.Field("image_ext", hasDot ? parts.Ext : std::string_view());
  w.Field("image_hash", A.Name);
  w.Field("image_path", std::string_view(path));
  w.Key("exif_gps_lat");
  w.Float64(Lat);
  w.Key("exif_gps_lon");
  w.Float64(Lon);
  w.Field("image_url", "");
  w.Field("thumbnail_width", 0);
  w.Field("thumbnail_height", 0);
  w.Field("square_thumbnail", "");
  for (std::string_view k :
       {"thumbnail_url", "small_thumbnail_url", "big_thumbnail_url", "square_thumbnail_url",
        "tiny_square_thumbnail_url", "small_square_thumbnail_url", "big_square_thumbnail_url"}) {
    w.Field(k, "");
  }
  w.Key("people");
  emptyList(w);
  w.Key("captions_json");
  // Raw takes finished JSON, so this literal must stay valid by itself.
  w.Raw(R"({"im2txt":"","places365":{"attributes":[],"categories":[]}})");
  w.Key("similar_photos");
  emptyList(w);
  w.Key("shared_to");
  emptyList(w);
  w.Field("exif_timestamp", A.Date.String());
  w.Field("search_location", "");
  w.Field("search_captions", "");
  w.Key("XXXX");
  w.Raw(R"({"exif_timestamp":"","image_hash":"","search_location":"","search_captions":""})");
  w.EndObject();
}

// The same Results are written twice, as `results` and as `updated`. `status` can be constant
// because assetUpdateStatusLibre answers a failed edit with an error before it builds this record.
void assetUpdateReply::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("status", true);
  w.Field("results", Results);
  w.Field("updated", Results);
  w.Key("not_updated");
  emptyList(w);
  w.EndObject();
}

// Turns each input group into one output group in the same order. Nothing is merged or sorted: two
// groups with equal dates stay two, and a group without assets gives one with no items.
std::vector<libreAlbumPhotoGroup> groupPhotosByDay(const std::vector<types::AssetHashGroup>& groups,
                                                   const libreAlbumOwner& owner) {
  std::vector<libreAlbumPhotoGroup> out;
  out.reserve(groups.size());
  for (const types::AssetHashGroup& g : groups) {
    libreAlbumPhotoGroup pg{g.CreateDate, g.Location, {}};
    pg.Items.reserve(g.Assets.size());
    for (const types::AssetHash& a : g.Assets) {
      // The values are positional and must follow the member order of libreAlbumPhoto. Each photo
      // takes the date of its group and its own copy of the owner.
      pg.Items.push_back(libreAlbumPhoto{a.ID, a.URL, g.CreateDate, a.AspectRatio, a.Type, owner});
    }
    out.push_back(std::move(pg));
  }
  return out;
}

}  // namespace dirod::handler
