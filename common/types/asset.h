// The plain value records every subsystem passes around and sends as JSON: the asset record,
// asset names and status bits, resumable-upload state, preview sizes and jobs with the preview
// runner's interface, the date-tree nodes, the compatibility API's timeline items and the label
// records; and the small parsers that belong to them.
//
// Each record writes and reads itself (toJson / fromJson, see common/json/json.h); fields are
// written in the order they are declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"
#include "common/types/metadata.h"
#include "common/types/zuvitime.h"

namespace dirod::avutil {
struct MediaStream;  // the probed video stream of a media file
}  // namespace dirod::avutil
namespace dirod::exif {
struct Tags;  // the EXIF tags read from one file
}  // namespace dirod::exif

namespace dirod::types {

// Bit numbers of Asset::Status; the stored value is the sum of 1 << bit of the set bits.
enum AssetStatusBit : int {
  AssetStatusExternal = 0,  // the master stays where an import found it
  AssetStatusHidden = 1,
  AssetStatusPublic = 2,
  AssetStatusFavorite = 3,
};
constexpr int AssetStatusValue(int bit) { return 1 << bit; }
constexpr bool HasAssetStatus(int status, int bit) { return (status & (1 << bit)) != 0; }

// How an asset reference names the asset: by its name (12.jpg) or by its SHA-1.
using AssetIDType = int;
inline constexpr AssetIDType AssetIDTypeName = 0;
inline constexpr AssetIDType AssetIDTypeHash = 1;

struct Asset {
  std::string Name;  // asset id, ".", extension
  std::string Hash;  // SHA-1, 40 lower-case hex digits
  std::string Device;
  int Status = 0;
  double Longitude = 0;
  double Latitude = 0;
  ZuviTime Date;
  std::vector<Metadata> Metadatas;  // left out of the JSON when empty

  void toJson(json::Writer& w) const;
  static common::Result<Asset> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "types.Asset";
};

struct AssetName {
  std::string Name;
  std::string Hash;

  void toJson(json::Writer& w) const;
  static common::Result<AssetName> fromJson(const nlohmann::json& j);
};

// The state of a resumable upload.
struct LastSavedAsset {
  std::string FinalSHA;
  std::string CurrSHA;
  std::int64_t CurrSize = 0;

  // FinalSHA has 40 characters, and either nothing is stored (CurrSize 0, CurrSHA empty) or
  // CurrSHA has 40 characters. Only lengths are checked.
  bool Valid() const;

  void toJson(json::Writer& w) const;
  static common::Result<LastSavedAsset> fromJson(const nlohmann::json& j);
};

// One preview size in pixels; 0 on a side means it follows from the other and the aspect.
struct Dimension {
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;

  friend bool operator==(const Dimension&, const Dimension&) = default;
  void toJson(json::Writer& w) const;
  static common::Result<Dimension> fromJson(const nlohmann::json& j);
};

// Reads a size list "75x0;320x0;640x0"; "0" alone gives none. Fails with
// "invalid dimension: %s" or "while processing dimension: %s: <number error>".
common::Result<std::vector<Dimension>> NewDimensions(std::string_view text);

// One preview job. Stream and MasterTags belong to the media tools; this package only carries
// them.
struct PreviewRequest {
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  std::string MasterPath;
  std::string PreviewPath;    // folder that receives the preview
  std::string PreviewPrefix;  // empty: the master's file name without its extension
  bool GenVideo = false;
  bool IsWebp = false;
  std::shared_ptr<const avutil::MediaStream> Stream;  // set for videos
  std::shared_ptr<const exif::Tags> MasterTags;

  // MkPreviewFileName of this request's fields: (preview file path, master extension).
  std::pair<std::string, std::string> MkPreviewFileName() const;
};

// Which preview file of a master is meant.
struct PreviewKind {
  bool video = false;  // a video's clip (mp4) rather than a still
  bool webp = false;   // a still in webp rather than jpg (or png)
};

// The preview file of a master: (path in previewDir, lower-case extension of the master without
// its dot). The base name is `prefix`, or the master's file name without its extension; an
// extension without a preview kind gives the folder itself as the path.
std::pair<std::string, std::string> MkPreviewFileName(std::string_view masterPath,
                                                      std::string_view previewDir,
                                                      std::string_view prefix, std::uint64_t width,
                                                      std::uint64_t height, PreviewKind kind);

// The preview file name of base name `name` for the master extension `ext` (lower case, no dot):
// "<name>_<w>_<h>.jpg|.webp|.png|.mp4", or "" when that kind of file has no preview.
std::string MkPreviewAssetName(std::string_view name, std::string_view ext, std::uint64_t width,
                               std::uint64_t height, PreviewKind kind);

// How PreviewRunner::Generate makes a master's previews.
struct GenerateOptions {
  bool wait = false;  // made now on the caller's thread (failures logged) rather than queued
  bool webp = false;  // stills in webp rather than jpg
};

// The preview runner as the asset store and the handlers see it; the media package implements
// it. Folder permissions are mode bits (0750).
class PreviewRunner {
 public:
  virtual ~PreviewRunner() = default;
  // Copies the existing previews of every configured size of a master from one folder and
  // prefix to another.
  virtual common::Error Copy(const std::string& masterPath, const std::string& srcPreviewDir,
                             const std::string& srcPrefix, const std::string& dstPreviewDir,
                             const std::string& dstPrefix, const std::string& ext, bool isWebp,
                             std::uint32_t dirPerm) = 0;
  // Makes the previews of every configured size: at once when `wait`, else queued.
  virtual void Generate(const std::string& masterPath, const std::string& previewDir,
                        const std::string& prefix, const std::string& ext,
                        types::GenerateOptions opts) = 0;
  // Makes one preview now; the path of the written preview.
  virtual common::Result<std::string> GeneratePreviewByPath(const common::Context& ctx,
                                                            std::uint32_t dirPerm,
                                                            const PreviewRequest& req) = 0;
  // The jobs of one master.
  virtual std::vector<PreviewRequest> MkPreviewRequest(const std::string& masterPath,
                                                       const std::string& previewDir,
                                                       const std::string& ext, bool isWebp,
                                                       std::shared_ptr<const exif::Tags> masterTags,
                                                       const std::vector<Dimension>& imageDims,
                                                       const std::vector<Dimension>& videoDims) = 0;
  virtual void Pause() = 0;
  virtual int PendingJobCount() = 0;
  virtual void Resume() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// ---- Date tree (every Hash is SHA-1 hex, empty for an empty node; lists are never null) ----

struct Day {
  int Day = 0;
  std::string Hash;
  std::vector<Asset> Assets;
  void toJson(json::Writer& w) const;
  static common::Result<struct Day> fromJson(const nlohmann::json& j);
};

struct Month {
  int Month = 0;
  std::string Hash;
  std::vector<struct Day> Days;
  void toJson(json::Writer& w) const;
  static common::Result<struct Month> fromJson(const nlohmann::json& j);
};

struct Year {
  std::int64_t Year = 0;
  std::string Hash;
  std::vector<struct Month> Months;
  void toJson(json::Writer& w) const;
  static common::Result<struct Year> fromJson(const nlohmann::json& j);
};

struct Years {
  std::string Hash;
  std::vector<struct Year> Years;
  void toJson(json::Writer& w) const;
  static common::Result<struct Years> fromJson(const nlohmann::json& j);
};

// ---- Timeline items of the compatibility API ----

struct AssetHash {
  std::string ID;         // "id"
  std::string Type;       // "type": "image" or "video"
  std::string Hash;       // "image_hash"
  std::string URL;        // "url"
  float AspectRatio = 0;  // "aspectRatio"
  void toJson(json::Writer& w) const;
  static common::Result<AssetHash> fromJson(const nlohmann::json& j);
};

struct AssetsByDay {
  std::string ID;                   // "id"
  std::string Date;                 // "date"
  std::string Location;             // "location"
  bool Incomplete = false;          // "incomplete"
  int NumberOfItems = 0;            // "numberOfItems"
  json::NilList<AssetHash> Assets;  // "items"; null when no item list was made
  void toJson(json::Writer& w) const;
  static common::Result<AssetsByDay> fromJson(const nlohmann::json& j);
};

struct AssetHashGroup {
  std::string CreateDate;         // "date"
  std::string Location;           // "location"
  std::vector<AssetHash> Assets;  // "items"
  void toJson(json::Writer& w) const;
  static common::Result<AssetHashGroup> fromJson(const nlohmann::json& j);
};

// ---- Labels ----

struct AssetLabel {
  std::int64_t ID = 0;
  std::string Label;
  std::string LabelCN;
  std::int64_t AssetsCount = 0;
  void toJson(json::Writer& w) const;
  static common::Result<AssetLabel> fromJson(const nlohmann::json& j);
};

struct AssetLabelConfidence {
  std::int64_t ID = 0;
  float Confidence = 0;
  void toJson(json::Writer& w) const;
  static common::Result<AssetLabelConfidence> fromJson(const nlohmann::json& j);
};

struct AssetNameConfidence {
  std::string Name;
  std::string Hash;
  float Confidence = 0;
  void toJson(json::Writer& w) const;
  static common::Result<AssetNameConfidence> fromJson(const nlohmann::json& j);
};

// ---- Parsers ----

// A database time text by the layouts common::TimeFormatDBs, in UTC; none reads it:
// "unable to parse time %s".
common::Result<common::Time> ParseDBTime(std::string_view text);

struct YearMonthDay {
  int Year = 0, Month = 0, Day = 0;
};
// "2006-01-02" (two-digit month and day, the day must exist) -> its numbers, or the time
// parser's error.
common::Result<YearMonthDay> ParseAlbumDateID(std::string_view text);

}  // namespace dirod::types
