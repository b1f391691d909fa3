// Live-photo bundles: a zip archive (extension id 0) holding a still image and a short video.
//
// The identity of a live photo is one SHA-1, the total hash: the SHA-1 of the 80-character text
// of the image entries' SHA-1 followed by the video entries' SHA-1 (each 40 lower-case hex
// digits). The client may put the three hashes into the archive's comment as a JSON object
// {"image_sha1", "video_sha1", "total_sha1"}; otherwise they are computed from the entries.
//
// Entry kinds by the extension of the entry name (from its last "." on, in any case):
//   .jpg .jpeg .heic .heif   image        .mov .mp4   video        anything else: ignored
// Folder entries are ignored. Entries are read in the order of the central directory; several
// image entries feed the one image hash one after the other as if they were one file, and the
// same holds for videos.
//
// Archives are opened without following a symbolic link as the last path element; every file
// and entry opened here is closed on every way out. Failures of the archive reader read
// "zip: not a valid zip file" (no end-of-central-directory record, a truncated archive),
// "zip: checksum error" (an entry whose CRC does not match) or "zip: ..." for other reader
// failures; failures to open the file read "open PATH: reason".
//
// Thread safety: no shared state; call from any thread. A Sha1 or Writer is used by one thread
// at a time.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/writer.h"

namespace dirod::asset {

// A sink of bytes. Close is called once after the last Write by whoever was handed the writer
// to fill; a writer without anything to close keeps the default.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual common::Error Write(std::string_view data) = 0;
  virtual common::Error Close() { return {}; }
};

// A running SHA-1 computation (OpenSSL underneath). Writing never fails.
class Sha1 final : public Writer {
 public:
  Sha1();
  ~Sha1() override;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  common::Error Write(std::string_view data) override;
  void Update(std::string_view data);
  // The digest of everything written so far as 40 lower-case hex digits; the computation goes
  // on unchanged (more writes extend it).
  std::string HexDigest() const;
  // Forgets everything written.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// (The SHA-1 of a text in one call is Sha1Hex of datetree.h.)

// A writer that passes every piece on to `target` (not owned; it must outlive the writer) and
// closes nothing.
std::unique_ptr<Writer> ForwardTo(Writer& target);

// The three hashes of one archive; each is 40 lower-case hex digits when computed here, any
// text when read from a comment.
struct LivePhotoHash {
  std::string ImageSHA1;  // "image_sha1"
  std::string VideoSHA1;  // "video_sha1"
  std::string TotalSHA1;  // "total_sha1"

  friend bool operator==(const LivePhotoHash&, const LivePhotoHash&) = default;
  void toJson(json::Writer& w) const;
  static common::Result<LivePhotoHash> fromJson(const nlohmann::json& j);
};

// The total hash of an image and a video hash: Sha1Hex(image + video).
std::string LivePhotoTotalSHA1(std::string_view imageSHA1, std::string_view videoSHA1);

// The hashes from the archive comment alone, decoded as JSON with the binder rules (keys
// without regard to case; missing keys and JSON null leave empty texts). The texts are not
// tested. A failure to open or read the archive, or the decoding failure ("unexpected end of
// JSON input" for an empty or cut-off comment, the syntax or type error otherwise), is returned.
common::Result<LivePhotoHash> GetLivePhotoFileSHAByComments(const std::string& archivePath);

// Called once for each image entry with its name and the running image hash; returns the
// writer that the entry's bytes go to, which must pass them on to the image hash (and may
// write them elsewhere too). Its Close is called after the entry has been copied.
using ImageHandler = std::function<common::Result<std::unique_ptr<Writer>>(
    std::string_view entryName, Sha1& imageHash)>;

// The hashes computed from the entries, in central-directory order. An error of the handler, of
// opening or reading an entry or of closing the entry or the handler's writer ends the whole
// operation with that error; when two of them fail for one entry the later one is returned
// with "has previous err: <earlier>" in front of its text.
common::Result<LivePhotoHash> GetLivePhotoFileSHAByContent(const std::string& archivePath,
                                                           const ImageHandler& onImage);

// The hashes by comment; when the comment holds no complete JSON value (empty, white space, cut
// off) a warning "%s doesn't use comment to specify hash" is logged and the hashes by content
// are returned. Any other failure (unreadable archive, a comment that is not JSON or is JSON of
// another shape) is returned.
common::Result<LivePhotoHash> GetLivePhotoFileSHA(const std::string& archivePath);

// What ExtractLivePhotoImage leaves.
struct LivePhotoStill {
  // ARCHIVE_image.jpg (first image entry .jpg/.jpeg) or ARCHIVE_image.heic (.heic/.heif); just
  // ARCHIVE_image when the archive has no image entry (then no still file is written).
  std::string StillPath;
  LivePhotoHash Hash;  // computed from the entries
};

// The last step of a live-photo upload: reads the archive at `archivePath` by content, writes
// the FIRST image entry (only that one) into the still file beside the archive (opened
// write-only without following links, created with `filePerm`, truncated, forced to disk and
// closed), and compares the computed total hash with `finalSHA`. A mismatch logs at info level
// "import expect %s, got %s(image: %s,video: %s)" and fails with common::ErrAssetDiffHash; the
// archive and the still then stay where they are. Reader and file failures are returned.
common::Result<LivePhotoStill> ExtractLivePhotoImage(const std::string& archivePath,
                                                     std::string_view finalSHA, uint32_t filePerm);

}  // namespace dirod::asset
