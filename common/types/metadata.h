// Metadata: one fact about an asset that a client computed (a place name, a scene label ...).
// The checks and readers that go with it (category and device ids, metadata names, places) live
// with the metadata package; this is the record and its JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"
#include "common/types/zuvitime.h"

namespace dirod::types {

// A category name: "geo", "scene", "face", "text", "human", "similarity", "tag", "encrypt",
// "recface".
using MetadataCategory = std::string;
// The kind of client that computed a row: "ios", "android", "mac", "windows", "web", "linux".
using SourceDevice = std::string;

struct Metadata {
  std::string Category;      // a MetadataCategory
  std::string SourceDevice;  // a SourceDevice
  std::int64_t AssetID = 0;
  std::string Name;
  std::string Value;
  std::string Model;
  int Version = 0;
  ZuviTime CreateTime;
  ZuviTime LastModifiedTime;

  void toJson(json::Writer& w) const;
  static common::Result<Metadata> fromJson(const nlohmann::json& j);
  static constexpr std::string_view kJsonTypeName = "types.Metadata";
};

}  // namespace dirod::types
