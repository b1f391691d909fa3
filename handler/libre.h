// The reply records of the LibrePhotos web client's API and the helpers its handlers share.
//
// Every record writes its keys in the order the client reads them. The client checks each reply
// against its own schemas and refuses null where it reads a list, so the lists it reads are
// written as [] when empty; values that are no lists (coordinates, dates) may stay null.
//
// Thread safety: plain values and functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/writer.h"
#include "common/types/asset.h"

namespace dirod::handler {

// The owner block of every album and photo.
struct libreAlbumOwner {
  int64_t ID = 0;
  std::string Username;
  void toJson(json::Writer& w) const;
};

// One cover picture of an album in a list.
struct libreAlbumCover {
  std::string ImageHash;
  void toJson(json::Writer& w) const;
};

// One album in a list reply. SharedTo null writes null (thing and place lists), else [].
struct libreAlbumBrief {
  int64_t ID = 0;
  std::string Title;
  std::string CreateTime;
  std::vector<libreAlbumCover> CoverPhotos;
  bool SharedToNull = false;
  libreAlbumOwner Owner;
  int64_t PhotoCount = 0;
  int GeoLevel = 0;
  void toJson(json::Writer& w) const;
};

// The list reply: `count` and `results` ([] when there is no entry).
struct libreAlbums {
  int64_t Count = 0;
  std::vector<libreAlbumBrief> Results;
  void toJson(json::Writer& w) const;
};

struct libreAlbumPhoto {
  std::string ID;
  std::string URL;
  std::string Date;
  float AspectRatio = 0;
  std::string Type;
  libreAlbumOwner Owner;
  void toJson(json::Writer& w) const;
};

struct libreAlbumPhotoGroup {
  std::string Date;
  std::string Location;
  std::vector<libreAlbumPhoto> Items;
  void toJson(json::Writer& w) const;
};

// One album opened; `grouped_photos` is [] when there is no group.
struct libreAlbumDetail {
  std::string ID;
  std::string Title;
  std::string CreateTime;
  libreAlbumOwner Owner;
  std::vector<libreAlbumPhotoGroup> GroupedPhotos;
  void toJson(json::Writer& w) const;
};

// A thing or place opened: {"results": detail}.
struct libreAlbumDetails {
  libreAlbumDetail Results;
  void toJson(json::Writer& w) const;
};

// The body of album create and edit. Absent keys leave empty lists.
struct libreAlbumEditRequest {
  std::string Title;
  std::optional<std::vector<std::string>> AddPhotos;
  std::optional<std::vector<std::string>> RemovePhotos;
  static common::Result<libreAlbumEditRequest> fromJson(const nlohmann::json& j);
};

// The reply of create and edit; `photos` is null when the request had none.
struct libreAlbumEditReply {
  int64_t ID = 0;
  std::string Title;
  std::string CreateTime;  // RFC 3339 with the fraction, the server's zone
  std::optional<std::vector<std::string>> Photos;
  void toJson(json::Writer& w) const;
};

// The day list and the status lists: {"count":0,"next":"","previous":"","results":[...]}.
struct dayPhoto {
  std::vector<types::AssetsByDay> Results;
  void toJson(json::Writer& w) const;
};

// The detail of one photo of the index, with its position from the database.
struct assetDetail {
  types::Asset A;  // Name, Hash, Status and Date of the index entry
  double Lat = 0;
  double Lon = 0;
  void toJson(json::Writer& w) const;
};

// The reply of the three status edits.
struct assetUpdateReply {
  std::vector<assetDetail> Results;
  void toJson(json::Writer& w) const;
};

// A JSON text written as it is (the fixed replies).
struct rawJSON {
  std::string_view Text;
  void toJson(json::Writer& w) const { w.Raw(Text); }
};

// True for the video extensions of the media routes, compared exactly (lower case only).
bool isLibreVideoExt(std::string_view ext);

// The day groups of the caller's visible assets among `names` (the index under its lock) as the
// client's photo groups; none when the daemon runs without the index.
std::vector<libreAlbumPhotoGroup> groupPhotosByDay(const std::vector<types::AssetHashGroup>& groups,
                                                   const libreAlbumOwner& owner);

}  // namespace dirod::handler
