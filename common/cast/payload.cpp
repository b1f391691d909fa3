/*
 * Converts cast records to JSON text and parsed JSON back to records. For output, Marshal passes
 * one json::Writer to the record's virtual toJson, which hands the same writer on to nested
 * records, so keys appear in the order of the calls. For input, fromJson functions reject a value
 * of the wrong kind, bind keys to fields through a json::Binder and return either the record or an
 * error. RedactTokens and DescribeReceiverStatus make text for logs.
 */
#include "common/cast/payload.h"

#include <fmt/format.h>

namespace dirod::cast {

// These globals hold a std::string and are initialised at run time. A request record copies one in
// its constructor, so it must not be built during the static initialisation of another source
// file.
const PayloadHeader ConnectHeader("CONNECT");
const PayloadHeader GetStatusHeader("GET_STATUS");
const PayloadHeader LaunchHeader("LAUNCH");
const PayloadHeader PongHeader("PONG");
const PayloadHeader QueueInsertHeader("QUEUE_INSERT");
const PayloadHeader QueueLoadHeader("QUEUE_LOAD");
const PayloadHeader QueueUpdateHeader("QUEUE_UPDATE");

namespace {

// A record read from something that is not an object fails like encoding/json does.
common::Error NotObject(const nlohmann::json& j, const char* type) {
  // Null is let through to the Binder just as an object is; an array, string, number or boolean
  // becomes a type error naming the record.
  if (j.is_object() || j.is_null()) return {};
  return json::TypeError(json::KindName(j), "", type);
}

void WriteItems(json::Writer& w, const std::vector<QueueLoadItem>& items) {
  w.Key("items");
  w.BeginArray();
  for (const auto& i : items) i.toJson(w);
  w.EndArray();
}

}  // namespace

common::Result<PayloadHeader> PayloadHeader::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.PayloadHeader"); e.Failed()) return e;
  PayloadHeader h;
  json::Binder b(j, "PayloadHeader");
  b.Bind("type", h.Type).Bind("requestId", h.RequestId);
  return b.Done(std::move(h));
}

void Image::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("url", URL);
  w.Field("height", Height);
  w.Field("width", Width);
  w.EndObject();
}

common::Result<Image> Image::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.Image"); e.Failed()) return e;
  Image v;
  json::Binder b(j, "Image");
  b.Bind("url", v.URL).Bind("height", v.Height).Bind("width", v.Width);
  return b.Done(std::move(v));
}

void MediaMetadata::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("metadataType", MetadataType);
  w.Field("artist", Artist);
  w.Field("title", Title);
  w.Field("subtitle", Subtitle);
  w.Field("images", Images);
  w.Field("releaseDate", ReleaseDate);
  w.EndObject();
}

common::Result<MediaMetadata> MediaMetadata::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.MediaMetadata"); e.Failed()) return e;
  MediaMetadata v;
  json::Binder b(j, "MediaMetadata");
  b.Bind("metadataType", v.MetadataType)
      .Bind("artist", v.Artist)
      .Bind("title", v.Title)
      .Bind("subtitle", v.Subtitle)
      .Bind("images", v.Images)
      .Bind("releaseDate", v.ReleaseDate);
  return b.Done(std::move(v));
}

void MediaItem::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("contentId", ContentId);
  w.Field("contentType", ContentType);
  w.Field("streamType", StreamType);
  w.Field("autoplay", Autoplay);
  // Duration goes through Float32 because it is a 32-bit value: widened to double, 0.1f would be
  // 0.10000000149011612.
  w.Key("duration");
  w.Float32(Duration);
  w.Field("metadata", Metadata);
  w.EndObject();
}

common::Result<MediaItem> MediaItem::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.MediaItem"); e.Failed()) return e;
  MediaItem v;
  json::Binder b(j, "MediaItem");
  b.Bind("contentId", v.ContentId)
      .Bind("contentType", v.ContentType)
      .Bind("streamType", v.StreamType)
      .Bind("autoplay", v.Autoplay)
      .Bind("duration", v.Duration)
      .Bind("metadata", v.Metadata);
  return b.Done(std::move(v));
}

void QueueLoadItem::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("itemID", ItemID);
  w.Field("preloadTime", PreloadTime);
  w.Field("media", Media);
  w.Field("autoplay", Autoplay);
  w.Field("playbackDuration", PlaybackDuration);
  w.EndObject();
}

common::Result<QueueLoadItem> QueueLoadItem::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.QueueLoadItem"); e.Failed()) return e;
  QueueLoadItem v;
  json::Binder b(j, "QueueLoadItem");
  b.Bind("itemID", v.ItemID)
      .Bind("preloadTime", v.PreloadTime)
      .Bind("media", v.Media)
      .Bind("autoplay", v.Autoplay)
      .Bind("playbackDuration", v.PlaybackDuration);
  return b.Done(std::move(v));
}

void LaunchRequest::toJson(json::Writer& w) const {
  w.BeginObject();
  // writeHeader neither opens nor closes the object, so it has to run inside it and before the
  // record's own keys. PayloadHeader::toJson would begin a second object here.
  writeHeader(w);
  w.Field("appId", AppId);
  w.EndObject();
}

void QueueLoad::toJson(json::Writer& w) const {
  w.BeginObject();
  writeHeader(w);
  // A session id of 0 means there is none to name and leaves the key out, while currentTime and
  // startIndex are written even at 0.
  if (MediaSessionId != 0) w.Field("mediaSessionId", MediaSessionId);
  w.Key("currentTime");
  w.Float32(CurrentTime);
  w.Field("startIndex", StartIndex);
  w.Field("repeatMode", RepeatMode);
  WriteItems(w, Items);
  w.EndObject();
}

void QueueInsert::toJson(json::Writer& w) const {
  w.BeginObject();
  writeHeader(w);
  if (MediaSessionId != 0) w.Field("mediaSessionId", MediaSessionId);
  if (InsertBefore != 0) w.Field("insertBefore", InsertBefore);
  WriteItems(w, Items);
  w.EndObject();
}

void QueueUpdate::toJson(json::Writer& w) const {
  w.BeginObject();
  writeHeader(w);
  if (MediaSessionId != 0) w.Field("mediaSessionId", MediaSessionId);
  // Only 0 is left out, so a negative jump is written too. RequestId 3, MediaSessionId 7 and Jump
  // 1 give type, requestId 3, mediaSessionId 7 and jump 1, in that order.
  if (Jump != 0) w.Field("jump", Jump);
  w.EndObject();
}

void Volume::toJson(json::Writer& w) const {
  w.BeginObject();
  // A silent, unmuted volume becomes {"muted":false}. A reader that leaves absent keys at their
  // defaults gets Level 0 back, so nothing is lost.
  if (Level != 0) {
    w.Key("level");
    w.Float32(Level);
  }
  w.Field("muted", Muted);
  w.EndObject();
}

common::Result<Volume> Volume::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.Volume"); e.Failed()) return e;
  Volume v;
  json::Binder b(j, "Volume");
  b.Bind("level", v.Level).Bind("muted", v.Muted);
  return b.Done(std::move(v));
}

void Application::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("appId", AppId);
  w.Field("displayName", DisplayName);
  w.Field("isIdleScreen", IsIdleScreen);
  w.Field("sessionId", SessionId);
  w.Field("statusText", StatusText);
  w.Field("transportId", TransportId);
  w.EndObject();
}

common::Result<Application> Application::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.Application"); e.Failed()) return e;
  Application v;
  json::Binder b(j, "Application");
  b.Bind("appId", v.AppId)
      .Bind("displayName", v.DisplayName)
      .Bind("isIdleScreen", v.IsIdleScreen)
      .Bind("sessionId", v.SessionId)
      .Bind("statusText", v.StatusText)
      .Bind("transportId", v.TransportId);
  return b.Done(std::move(v));
}

common::Result<ReceiverStatus> ReceiverStatus::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.ReceiverStatus"); e.Failed()) return e;
  ReceiverStatus v;
  json::Binder b(j, "ReceiverStatus");
  b.Bind("applications", v.Applications).Bind("volume", v.Volume);
  return b.Done(std::move(v));
}

common::Result<ReceiverStatusResponse> ReceiverStatusResponse::fromJson(const nlohmann::json& j) {
  // The header reader takes its two fields from the same object and also rejects a non-object; the
  // Binder below then has only status to bind.
  auto h = PayloadHeader::fromJson(j);
  if (!h) return h.error();
  ReceiverStatusResponse v;
  v.Type = h->Type;
  v.RequestId = h->RequestId;
  json::Binder b(j, "ReceiverStatusResponse");
  b.Bind("status", v.Status);
  return b.Done(std::move(v));
}

common::Result<Media> Media::fromJson(const nlohmann::json& j) {
  if (auto e = NotObject(j, "cast.Media"); e.Failed()) return e;
  Media v;
  json::Binder b(j, "Media");
  // The key media fills Item and items fills Items. Cast::recvMessages relies on an absent
  // loadingItemId staying 0 and an absent idleReason staying empty.
  b.Bind("mediaSessionId", v.MediaSessionId)
      .Bind("playerState", v.PlayerState)
      .Bind("currentTime", v.CurrentTime)
      .Bind("idleReason", v.IdleReason)
      .Bind("volume", v.Volume)
      .Bind("currentItemId", v.CurrentItemId)
      .Bind("loadingItemId", v.LoadingItemId)
      .Bind("media", v.Item)
      .Bind("items", v.Items);
  return b.Done(std::move(v));
}

common::Result<MediaStatusResponse> MediaStatusResponse::fromJson(const nlohmann::json& j) {
  auto h = PayloadHeader::fromJson(j);
  if (!h) return h.error();
  MediaStatusResponse v;
  v.Type = h->Type;
  v.RequestId = h->RequestId;
  json::Binder b(j, "MediaStatusResponse");
  b.Bind("status", v.Status);
  return b.Done(std::move(v));
}

common::Result<std::string> Marshal(const Payload& p) {
  json::Writer w;
  p.toJson(w);
  // toJson returns nothing, so a failure while writing is kept in the writer and must be checked
  // before the text is taken.
  if (!w.Ok()) return w.Err();
  return w.Take();
}

// Copies the text up to and including each "token=", then skips the value. For a?token=xyz&b=1, at
// is 2, the copy takes 8 characters, end moves from 8 to 11, and the result is a?token=***&b=1.
// The match is a plain substring, so a longer name ending in token= is masked too.
std::string RedactTokens(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("token=", i);
    if (at == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, at + 6 - i);
    size_t end = at + 6;
    // A backslash ends the value as well, because inside a JSON string a quote is written with one
    // before it. The stop character is not consumed; the next round copies it.
    while (end < text.size() && text[end] != '&' && text[end] != '"' && text[end] != '\\' &&
           text[end] != ' ')
      ++end;
    if (end > at + 6) out += "***";
    i = end;
  }
  return out;
}

std::string DescribeReceiverStatus(const ReceiverStatusResponse& r) {
  // fmt prints a doubled brace as one, so for id 3 this gives {{RECEIVER_STATUS 3} {[ and leaves
  // two braces open. The last format call closes these two after the volume's own.
  std::string out = fmt::format("{{{{{} {}}} {{[", r.Type, r.RequestId);
  for (size_t i = 0; i < r.Status.Applications.size(); ++i) {
    const auto& a = r.Status.Applications[i];
    if (i > 0) out += " ";
    out += fmt::format("{{{} {} {} {} {} {}}}", a.AppId, a.DisplayName, a.IsIdleScreen, a.SessionId,
                       a.StatusText, a.TransportId);
  }
  std::string level;
  json::AppendFloat32(level, r.Status.Volume.Level);
  out += fmt::format("] {{{} {}}}}}}}", level, r.Status.Volume.Muted);
  return out;
}

}  // namespace dirod::cast
