/*
 * Turns the value records into JSON and back, names preview files, and reads size lists, database
 * times and album dates. Each toJson writes its keys in a fixed order, and each fromJson binds the
 * same keys to a fresh record that it hands over through Done. For previews, MkPreviewFileName
 * splits the master's path and leaves the choice of name and extension to MkPreviewAssetName. Text
 * the parsers cannot read comes back as an error in the result.
 */
#include "common/types/asset.h"

#include <charconv>
#include <limits>

#include "common/dirs.h"
#include "common/strings.h"

namespace dirod::types {

// ---- JSON of the records ----

void Metadata::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Category", Category);
  w.Field("SourceDevice", SourceDevice);
  w.Field("AssetID", AssetID);
  w.Field("Name", Name);
  w.Field("Value", Value);
  w.Field("Model", Model);
  w.Field("Version", Version);
  w.Field("CreateTime", CreateTime);
  w.Field("LastModifiedTime", LastModifiedTime);
  w.EndObject();
}

// The chained calls bind members of m, so m has to outlive them, and Done comes last because m is
// moved into it. The keys must match those of toJson exactly for a record to survive a round trip.
common::Result<Metadata> Metadata::fromJson(const nlohmann::json& j) {
  Metadata m;
  json::Binder b(j, "Metadata");
  b.Bind("Category", m.Category)
      .Bind("SourceDevice", m.SourceDevice)
      .Bind("AssetID", m.AssetID)
      .Bind("Name", m.Name)
      .Bind("Value", m.Value)
      .Bind("Model", m.Model)
      .Bind("Version", m.Version)
      .Bind("CreateTime", m.CreateTime)
      .Bind("LastModifiedTime", m.LastModifiedTime);
  return b.Done(std::move(m));
}

void Asset::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Name", Name);
  w.Field("Hash", Hash);
  w.Field("Device", Device);
  w.Field("Status", Status);
  w.Field("Longitude", Longitude);
  w.Field("Latitude", Latitude);
  w.Field("Date", Date);
  w.FieldOmitEmpty("Metadatas", Metadatas);
  w.EndObject();
}

common::Result<Asset> Asset::fromJson(const nlohmann::json& j) {
  Asset a;
  json::Binder b(j, "Asset");
  b.Bind("Name", a.Name)
      .Bind("Hash", a.Hash)
      .Bind("Device", a.Device)
      .Bind("Status", a.Status)
      .Bind("Longitude", a.Longitude)
      .Bind("Latitude", a.Latitude)
      .Bind("Date", a.Date)
      .Bind("Metadatas", a.Metadatas);
  return b.Done(std::move(a));
}

void AssetName::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Name", Name);
  w.Field("Hash", Hash);
  w.EndObject();
}

common::Result<AssetName> AssetName::fromJson(const nlohmann::json& j) {
  AssetName a;
  json::Binder b(j, "AssetName");
  b.Bind("Name", a.Name).Bind("Hash", a.Hash);
  return b.Done(std::move(a));
}

// CurrSize decides which rule CurrSHA must meet. With a 40-character FinalSHA, size 0 and an empty
// CurrSHA pass, while size 0 with a 40-character CurrSHA or size 5 with an empty one fails.
bool LastSavedAsset::Valid() const {
  if (FinalSHA.size() != 40) return false;
  if (CurrSize == 0) return CurrSHA.empty();
  return CurrSHA.size() == 40;
}

void LastSavedAsset::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("FinalSHA", FinalSHA);
  w.Field("CurrSHA", CurrSHA);
  w.Field("CurrSize", CurrSize);
  w.EndObject();
}

common::Result<LastSavedAsset> LastSavedAsset::fromJson(const nlohmann::json& j) {
  LastSavedAsset a;
  json::Binder b(j, "LastSavedAsset");
  b.Bind("FinalSHA", a.FinalSHA).Bind("CurrSHA", a.CurrSHA).Bind("CurrSize", a.CurrSize);
  return b.Done(std::move(a));
}

void Dimension::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Width", Width);
  w.Field("Height", Height);
  w.EndObject();
}

common::Result<Dimension> Dimension::fromJson(const nlohmann::json& j) {
  Dimension d;
  json::Binder b(j, "Dimension");
  b.Bind("Width", d.Width).Bind("Height", d.Height);
  return b.Done(std::move(d));
}

void Day::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Day", Day);
  w.Field("Hash", Hash);
  w.Field("Assets", Assets);
  w.EndObject();
}

common::Result<Day> Day::fromJson(const nlohmann::json& j) {
  // The member Day hides the type's name in this scope, so the type has to be spelled struct Day;
  // plain Day would name the int. Month, Year and Years need the same.
  struct Day d;
  json::Binder b(j, "Day");
  b.Bind("Day", d.Day).Bind("Hash", d.Hash).Bind("Assets", d.Assets);
  return b.Done(std::move(d));
}

void Month::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Month", Month);
  w.Field("Hash", Hash);
  w.Field("Days", Days);
  w.EndObject();
}

common::Result<Month> Month::fromJson(const nlohmann::json& j) {
  struct Month m;
  json::Binder b(j, "Month");
  b.Bind("Month", m.Month).Bind("Hash", m.Hash).Bind("Days", m.Days);
  return b.Done(std::move(m));
}

void Year::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Year", Year);
  w.Field("Hash", Hash);
  w.Field("Months", Months);
  w.EndObject();
}

common::Result<Year> Year::fromJson(const nlohmann::json& j) {
  struct Year y;
  json::Binder b(j, "Year");
  b.Bind("Year", y.Year).Bind("Hash", y.Hash).Bind("Months", y.Months);
  return b.Done(std::move(y));
}

void Years::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Hash", Hash);
  w.Field("Years", Years);
  w.EndObject();
}

common::Result<Years> Years::fromJson(const nlohmann::json& j) {
  struct Years y;
  json::Binder b(j, "Years");
  b.Bind("Hash", y.Hash).Bind("Years", y.Years);
  return b.Done(std::move(y));
}

// The keys differ from the member names, Hash going out as image_hash for example, so a changed
// key has to be changed in fromJson too.
void AssetHash::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("type", Type);
  w.Field("image_hash", Hash);
  w.Field("url", URL);
  w.Field("aspectRatio", AspectRatio);
  w.EndObject();
}

common::Result<AssetHash> AssetHash::fromJson(const nlohmann::json& j) {
  AssetHash a;
  json::Binder b(j, "AssetHash");
  b.Bind("id", a.ID)
      .Bind("type", a.Type)
      .Bind("image_hash", a.Hash)
      .Bind("url", a.URL)
      .Bind("aspectRatio", a.AspectRatio);
  return b.Done(std::move(a));
}

void AssetsByDay::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("date", Date);
  w.Field("location", Location);
  w.Field("incomplete", Incomplete);
  // Written as stored, not counted from Assets; whoever fills the record has to keep the two in
  // step.
  w.Field("numberOfItems", NumberOfItems);
  w.Field("items", Assets);
  w.EndObject();
}

common::Result<AssetsByDay> AssetsByDay::fromJson(const nlohmann::json& j) {
  AssetsByDay a;
  json::Binder b(j, "AssetsByDay");
  b.Bind("id", a.ID)
      .Bind("date", a.Date)
      .Bind("location", a.Location)
      .Bind("incomplete", a.Incomplete)
      .Bind("numberOfItems", a.NumberOfItems)
      .Bind("items", a.Assets);
  return b.Done(std::move(a));
}

void AssetHashGroup::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("date", CreateDate);
  w.Field("location", Location);
  w.Field("items", Assets);
  w.EndObject();
}

common::Result<AssetHashGroup> AssetHashGroup::fromJson(const nlohmann::json& j) {
  AssetHashGroup a;
  json::Binder b(j, "AssetHashGroup");
  b.Bind("date", a.CreateDate).Bind("location", a.Location).Bind("items", a.Assets);
  return b.Done(std::move(a));
}

void AssetLabel::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Label", Label);
  w.Field("LabelCN", LabelCN);
  w.Field("AssetsCount", AssetsCount);
  w.EndObject();
}

common::Result<AssetLabel> AssetLabel::fromJson(const nlohmann::json& j) {
  AssetLabel a;
  json::Binder b(j, "AssetLabel");
  b.Bind("ID", a.ID)
      .Bind("Label", a.Label)
      .Bind("LabelCN", a.LabelCN)
      .Bind("AssetsCount", a.AssetsCount);
  return b.Done(std::move(a));
}

void AssetLabelConfidence::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("ID", ID);
  w.Field("Confidence", Confidence);
  w.EndObject();
}

common::Result<AssetLabelConfidence> AssetLabelConfidence::fromJson(const nlohmann::json& j) {
  AssetLabelConfidence a;
  json::Binder b(j, "AssetLabelConfidence");
  b.Bind("ID", a.ID).Bind("Confidence", a.Confidence);
  return b.Done(std::move(a));
}

void AssetNameConfidence::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("Name", Name);
  w.Field("Hash", Hash);
  w.Field("Confidence", Confidence);
  w.EndObject();
}

common::Result<AssetNameConfidence> AssetNameConfidence::fromJson(const nlohmann::json& j) {
  AssetNameConfidence a;
  json::Binder b(j, "AssetNameConfidence");
  b.Bind("Name", a.Name).Bind("Hash", a.Hash).Bind("Confidence", a.Confidence);
  return b.Done(std::move(a));
}

// ---- Preview sizes and names ----

common::Result<std::vector<Dimension>> NewDimensions(std::string_view text) {
  std::vector<Dimension> dims;
  // This holds for the whole text alone: in "0;75x0" the piece "0" has one part and fails as an
  // invalid dimension.
  if (text == "0") return dims;
  for (std::string_view piece : common::Split(text, ';')) {
    auto parts = common::Split(piece, 'x');
    // Exactly one x is needed: "320" gives one part and "1x2x3" three. Either fails the whole
    // call, and the sizes already read are dropped.
    if (parts.size() != 2) return common::Errorf("invalid dimension: %s", std::string(piece));
    std::uint64_t v[2];
    for (int i = 0; i < 2; ++i) {
      auto n = common::Atoi(parts[i]);
      if (!n) return common::Wrapf(n.error(), "while processing dimension: %s", std::string(piece));
      // A negative number becomes 0, because a plain cast would wrap -1 to 18446744073709551615.
      // So "-5x100" gives width 0 and height 100.
      v[i] = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    }
    dims.push_back(Dimension{v[0], v[1]});
  }
  return dims;
}

std::string MkPreviewAssetName(std::string_view name, std::string_view ext, std::uint64_t width,
                               std::uint64_t height, PreviewKind kind) {
  auto in = [&](std::initializer_list<std::string_view> set) {
    for (auto e : set) {
      if (e == ext) return true;
    }
    return false;
  };
  const bool image =
      in({"jpg", "jpeg", "heic", "heif", "tif", "tiff", "webp", "gif", "bmp", "dng", "arw", "zip"});
  const bool movie = in({"3gp", "avi", "mkv", "mov", "mp4", "mpg", "mpeg", "webm"});
  // png is kept out of the image set so that its still stays png rather than jpg when webp is not
  // asked for. It also returns before the suffix is cut: "12_image" gives "12_image_320_0.png".
  if (ext == "png") {
    return fmt::format("{}_{}_{}.{}", name, width, height, kind.webp ? "webp" : "png");
  }
  if (movie && kind.video) return fmt::format("{}_{}_{}.mp4", name, width, height);
  if (!image && !movie) return "";
  // A live photo's still ("<base>_image") shares the preview of its asset.
  std::string_view base = name;
  constexpr std::string_view kImageSuffix = "_image";
  // The length test must come first: for a shorter name the subtraction would wrap and substr
  // would throw. "12_image" at 320x0 becomes "12_320_0.jpg"; a movie's still is cut the same way.
  if (base.size() >= kImageSuffix.size() &&
      base.substr(base.size() - kImageSuffix.size()) == kImageSuffix) {
    base.remove_suffix(kImageSuffix.size());
  }
  return fmt::format("{}_{}_{}.{}", base, width, height, kind.webp ? "webp" : "jpg");
}

std::pair<std::string, std::string> MkPreviewFileName(std::string_view masterPath,
                                                      std::string_view previewDir,
                                                      std::string_view prefix, std::uint64_t width,
                                                      std::uint64_t height, PreviewKind kind) {
  std::string_view last = masterPath;
  // The folder is cut off before the dot is sought, so a dot in a folder name is not taken for an
  // extension: "/a.b/file" has none.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string_view ext;
  // The last dot counts and stays in ext, so the length of ext is exactly what base loses:
  // "trip.1.JPG" leaves "trip.1".
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) ext = last.substr(dot);
  std::string_view base = prefix.empty() ? last.substr(0, last.size() - ext.size()) : prefix;
  // substr(1) on an empty view would throw, hence the test for a name without a dot.
  // MkPreviewAssetName needs the lower-case form for its comparisons.
  const std::string lowerExt = common::AsciiLower(ext.empty() ? ext : ext.substr(1));
  std::string name = MkPreviewAssetName(base, lowerExt, width, height, kind);
  return {common::PathJoin(previewDir, name), lowerExt};
}

std::pair<std::string, std::string> PreviewRequest::MkPreviewFileName() const {
  // The types:: is needed because this member hides the free function of the same name.
  return types::MkPreviewFileName(MasterPath, PreviewPath, PreviewPrefix, Width, Height,
                                  {.video = GenVideo, .webp = IsWebp});
}

// ---- Parsers ----

common::Result<common::Time> ParseDBTime(std::string_view text) {
  for (std::string_view layout : common::TimeFormatDBs) {
    auto t = common::ParseLayout(layout, text);
    // ParseLayout returns the time in the zone it read; UTC() keeps the instant but can change the
    // date: "2024-03-05 01:30:00+02:00" becomes 2024-03-04 23:30:00. A layout's own error is
    // dropped, since a later one may still read the text.
    if (t) return t->UTC();
  }
  return common::Errorf("unable to parse time %s", std::string(text));
}

common::Result<YearMonthDay> ParseAlbumDateID(std::string_view text) {
  auto t = common::ParseLayout(common::kLayoutDate, text);
  if (!t) return t.error();
  // The layout has no zone, so the fields come back as written, with no shift to another day:
  // "2024-03-05" gives 2024, 3 and 5.
  return YearMonthDay{t->Year(), t->Month(), t->Day()};
}

}  // namespace dirod::types
