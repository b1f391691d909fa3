// The JSON payloads carried in `payload_utf8` of CastV2 messages.
//
// Every payload is one JSON object that begins with the header ("type", then "requestId",
// left out when 0). Records written by the daemon put their own keys after the header in the
// order the receiver expects; integers are 64-bit, floats 32-bit, and the keys marked below as
// omitted are left out when 0. Records read from a receiver match keys without regard to case,
// ignore keys they lack and leave absent keys at zero.
//
// A request is built as a fresh record that starts from one of the fixed headers below (copied,
// never changed), so the request id of one request never shows in another.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json/binder.h"
#include "common/json/writer.h"

namespace dirod::cast {

// What every payload record offers: its request id can be set, and it writes itself as JSON.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual void SetRequestId(int64_t id) = 0;
  virtual void toJson(json::Writer& w) const = 0;
};

struct PayloadHeader : Payload {
  std::string Type;
  int64_t RequestId = 0;

  PayloadHeader() = default;
  explicit PayloadHeader(std::string type) : Type(std::move(type)) {}
  void SetRequestId(int64_t id) override { RequestId = id; }
  void toJson(json::Writer& w) const override {
    w.BeginObject();
    writeHeader(w);
    w.EndObject();
  }
  void writeHeader(json::Writer& w) const {
    w.Field("type", Type);
    if (RequestId != 0) w.Field("requestId", RequestId);
  }
  static common::Result<PayloadHeader> fromJson(const nlohmann::json& j);
};

// The fixed headers, one per request kind.
extern const PayloadHeader ConnectHeader;
extern const PayloadHeader GetStatusHeader;
extern const PayloadHeader LaunchHeader;
extern const PayloadHeader PongHeader;
extern const PayloadHeader QueueInsertHeader;
extern const PayloadHeader QueueLoadHeader;
extern const PayloadHeader QueueUpdateHeader;

struct Image {
  std::string URL;
  int64_t Height = 0;
  int64_t Width = 0;
  void toJson(json::Writer& w) const;
  static common::Result<Image> fromJson(const nlohmann::json& j);
};

struct MediaMetadata {
  int64_t MetadataType = 0;
  std::string Artist;
  std::string Title;
  std::string Subtitle;
  json::NilList<Image> Images;  // null when there are none
  std::string ReleaseDate;
  void toJson(json::Writer& w) const;
  static common::Result<MediaMetadata> fromJson(const nlohmann::json& j);
};

struct MediaItem {
  std::string ContentId;
  std::string ContentType;
  std::string StreamType;
  bool Autoplay = false;
  float Duration = 0;
  MediaMetadata Metadata;
  void toJson(json::Writer& w) const;
  static common::Result<MediaItem> fromJson(const nlohmann::json& j);
};

struct QueueLoadItem {
  int64_t ItemID = 0;  // written as "itemID"
  int64_t PreloadTime = 0;
  MediaItem Media;
  bool Autoplay = false;
  int64_t PlaybackDuration = 0;
  void toJson(json::Writer& w) const;
  static common::Result<QueueLoadItem> fromJson(const nlohmann::json& j);
};

struct LaunchRequest : PayloadHeader {
  std::string AppId;
  LaunchRequest() : PayloadHeader(LaunchHeader) {}
  void toJson(json::Writer& w) const override;
};

struct QueueLoad : PayloadHeader {
  int64_t MediaSessionId = 0;  // omitted when 0
  float CurrentTime = 0;
  int64_t StartIndex = 0;
  std::string RepeatMode;
  std::vector<QueueLoadItem> Items;
  QueueLoad() : PayloadHeader(QueueLoadHeader) {}
  void toJson(json::Writer& w) const override;
};

struct QueueInsert : PayloadHeader {
  int64_t MediaSessionId = 0;  // omitted when 0
  int64_t InsertBefore = 0;    // omitted when 0
  std::vector<QueueLoadItem> Items;
  QueueInsert() : PayloadHeader(QueueInsertHeader) {}
  void toJson(json::Writer& w) const override;
};

struct QueueUpdate : PayloadHeader {
  int64_t MediaSessionId = 0;  // omitted when 0
  int64_t Jump = 0;            // omitted when 0
  QueueUpdate() : PayloadHeader(QueueUpdateHeader) {}
  void toJson(json::Writer& w) const override;
};

struct Volume {
  float Level = 0;  // omitted when 0
  bool Muted = false;
  void toJson(json::Writer& w) const;
  static common::Result<Volume> fromJson(const nlohmann::json& j);
};

struct Application {
  std::string AppId;
  std::string DisplayName;
  bool IsIdleScreen = false;
  std::string SessionId;
  std::string StatusText;
  std::string TransportId;
  void toJson(json::Writer& w) const;
  static common::Result<Application> fromJson(const nlohmann::json& j);
};

struct ReceiverStatus {
  std::vector<Application> Applications;
  cast::Volume Volume;
  static common::Result<ReceiverStatus> fromJson(const nlohmann::json& j);
};

struct ReceiverStatusResponse : PayloadHeader {
  ReceiverStatus Status;
  static common::Result<ReceiverStatusResponse> fromJson(const nlohmann::json& j);
};

struct Media {
  int64_t MediaSessionId = 0;
  std::string PlayerState;
  float CurrentTime = 0;
  std::string IdleReason;
  cast::Volume Volume;
  int64_t CurrentItemId = 0;
  int64_t LoadingItemId = 0;
  MediaItem Item;  // "media"

  std::vector<QueueLoadItem> Items;
  static common::Result<cast::Media> fromJson(const nlohmann::json& j);
};

struct MediaStatusResponse : PayloadHeader {
  std::vector<Media> Status;
  static common::Result<MediaStatusResponse> fromJson(const nlohmann::json& j);
};

// The JSON text of a payload record.
common::Result<std::string> Marshal(const Payload& p);
// Parses `text` as one JSON object and reads it into T (T::fromJson).
template <class T>
common::Result<T> Unmarshal(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return common::Error::New("invalid character in JSON payload");
  if (!j.is_object()) {
    return json::TypeError(json::KindName(j), "", json::detail::TypeName<T>());
  }
  return T::fromJson(j);
}

// `text` with the value of every "token=" shown as "***": logs never hold a receiver's token.
std::string RedactTokens(const std::string& text);

// A readable text of a receiver status (each application with its field names), for logs.
std::string DescribeReceiverStatus(const ReceiverStatusResponse& r);

}  // namespace dirod::cast
