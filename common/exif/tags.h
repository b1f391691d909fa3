// The EXIF tags of one media file, as exiftool reports them: one typed row per object of its
// JSON output, in output order. The exiftool reader fills a Tags value; the preview code and its
// follow-up only read it (the preview size from the width and height).
//
// This header holds the record and the getters the media code needs; the reader adds its own
// operations (creation time, position, origin hash) next to it.
//
// Thread safety: a Tags value has no lock. Once made it is shared read-only (preview jobs carry
// a std::shared_ptr<const Tags>); any thread may call the const getters.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json/writer.h"
#include "common/timefmt.h"

namespace dirod::exif {

// One object of exiftool's output, read with the keys named in the comments. Absent or null keys
// leave the field empty: "", 0, or no value for the optional ones.
struct TagRow {
  std::string CreateDate;                   // "CreateDate"
  std::string DateTimeOriginal;             // "DateTimeOriginal"
  std::string GPSDateTime;                  // "GPSDateTime"
  std::string TrackCreateDate;              // "TrackCreateDate"
  std::string MediaCreateDate;              // "MediaCreateDate"
  std::string ContentCreateDate;            // "ContentCreateDate"
  std::int64_t ImageWidth = 0;              // "ImageWidth"
  std::int64_t ImageHeight = 0;             // "ImageHeight"
  std::optional<std::int64_t> Rotation;     // "Rotation"
  std::optional<std::int64_t> Orientation;  // "Orientation"

  // ---- Further keys of the exiftool reader (common/exif/exiftool.h) ----
  // Text fields fail the reading when the key holds anything but text or null; the GPS fields
  // keep whatever JSON value the key holds (absent for an absent or null key).
  std::string FileModifyDate;                  // "FileModifyDate"
  std::string FileInodeChangeDate;             // "FileInodeChangeDate"
  std::string FileAccessDate;                  // "FileAccessDate"
  std::string ModifyDate;                      // "ModifyDate"
  std::string Make;                            // "Make"
  std::string Model;                           // "Model"
  std::string TrackModifyDate;                 // "TrackModifyDate"
  std::string MediaModifyDate;                 // "MediaModifyDate"
  std::string Comment;                         // "Comment"
  std::optional<nlohmann::json> GPSLatitude;   // "GPSLatitude"
  std::optional<nlohmann::json> GPSLongitude;  // "GPSLongitude"
  std::optional<nlohmann::json> GPSAltitude;   // "GPSAltitude"
  std::string ComZuviOrigSHA;                  // "ComQuendraxOriginhash"
  std::string ZuviOrigSHA;                     // "QuendraxOriginhash"
};

// ---- Added by the exiftool reader ----

// The latitude and longitude that mark a file without a usable position.
inline constexpr double kNoPosition = 888;

// exiftool's whole output as generic values: one JSON object per object of the output, in
// output order (a null in the output stays null), every key kept. Numbers count as 64-bit floats
// (nlohmann may hold them as integers; they are written as floats).
struct RawTags {
  std::vector<nlohmann::json> rows;

  // Sets "FileAccessDate", "FileInodeChangeDate" and "FileModifyDate" of every row to the empty
  // text, adding them where missing (a null row becomes an object). Nothing else changes.
  void SetDateZero();
  // The stored form (the asset's `exif` column): a compact JSON list, keys of each object in
  // byte order, numbers in their shortest float64 form, "<", ">", "&", U+2028 and U+2029
  // escaped, invalid UTF-8 as U+FFFD; no rows gives []. Fails only on a number that is no
  // finite float64 (which the reader never keeps).
  void toJson(json::Writer& w) const;
};

struct Tags {
  std::string filename;      // the file that was read
  std::string extension;     // file kind given by the caller, without a dot; may be empty
  common::Time createTime;   // cached creation time; the zero time until found or set
  std::vector<TagRow> rows;  // in exiftool's output order

  // ImageWidth of the first row where it is not 0; else 0.
  std::int64_t GetWidth() const {
    for (const auto& r : rows) {
      if (r.ImageWidth != 0) return r.ImageWidth;
    }
    return 0;
  }
  // ImageHeight of the first row where it is not 0; else 0.
  std::int64_t GetHeight() const {
    for (const auto& r : rows) {
      if (r.ImageHeight != 0) return r.ImageHeight;
    }
    return 0;
  }
  // Row by row: a present Orientation gives ("Orientation", value), else a present Rotation
  // gives ("Rotation", value); no row with either gives ("", 0).
  std::pair<std::string, std::int64_t> GetOrientation() const {
    for (const auto& r : rows) {
      if (r.Orientation) return {"Orientation", *r.Orientation};
      if (r.Rotation) return {"Rotation", *r.Rotation};
    }
    return {"", 0};
  }

  // ---- Added by the exiftool reader (common/exif/exiftool.h) ----
  // None of these fails except GetCreateTime; "first row" means first in output order.

  exif::RawTags RawTags;  // the whole output; stored with the asset

  const std::string& Filename() const { return filename; }
  void SetExtension(std::string ext) { extension = std::move(ext); }
  // GetCreateTime then returns `t` unchanged.
  void SetCreateTime(const common::Time& t) { createTime = t; }

  // The cached creation time when set; otherwise the first usable date of the rows (images:
  // DateTimeOriginal, CreateDate, GPSDateTime; videos: CreateDate, ContentCreateDate,
  // MediaCreateDate, TrackCreateDate; row by row, each row's candidates in that order), read
  // as a UTC wall clock, cut to whole seconds and cached. Failures: "no correct extension"
  // (neither the file name nor `extension` gives a kind), or "image|video %s (%s) doesn't have
  // valid time tag: %s" (file name, extension, the stored JSON of RawTags); the cache is then
  // left at the zero time.
  common::Result<common::Time> GetCreateTime();

  // The first non-empty value of the rows, else "".
  std::string GetMake() const { return firstText(&TagRow::Make); }
  std::string GetModel() const { return firstText(&TagRow::Model); }
  std::string GetComment() const { return firstText(&TagRow::Comment); }
  // Row by row: ZuviOrigSHA if not empty, else ComZuviOrigSHA if not empty; else "".
  std::string GetZuviOriginSHA() const {
    for (const auto& r : rows) {
      if (!r.ZuviOrigSHA.empty()) return r.ZuviOrigSHA;
      if (!r.ComZuviOrigSHA.empty()) return r.ComZuviOrigSHA;
    }
    return "";
  }
  // The first row holding the key (not null) decides: a number gives itself, any other value
  // gives kNoPosition; no row holding it gives kNoPosition.
  double GetLatitude() const { return parseGPS(&TagRow::GPSLatitude); }
  double GetLongitude() const { return parseGPS(&TagRow::GPSLongitude); }

 private:
  std::string firstText(std::string TagRow::*field) const {
    for (const auto& r : rows) {
      if (!(r.*field).empty()) return r.*field;
    }
    return "";
  }
  double parseGPS(std::optional<nlohmann::json> TagRow::*field) const {
    for (const auto& r : rows) {
      const auto& v = r.*field;
      if (!v || v->is_null()) continue;
      return v->is_number() ? v->get<double>() : kNoPosition;
    }
    return kNoPosition;
  }
};

}  // namespace dirod::exif
