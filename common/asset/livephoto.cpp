// Live-photo bundles read with minizip.
#include "common/asset/livephoto.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/asset/paths.h"
#include "common/errors.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/strings.h"

namespace dirod::asset {

// ---- SHA-1 -----------------------------------------------------------------------------------

struct Sha1::Impl {
  // The context belongs to this struct and lives as long as the Sha1. Reset initialises the same
  // context again and does not allocate a new one.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// A fresh OpenSSL context has no digest algorithm yet, so the constructor has to run Reset before
// the first Update can count.
Sha1::Sha1() : impl_(std::make_unique<Impl>()) { Reset(); }
// Defaulted here and not in the header because unique_ptr can delete an Impl only where that type
// is complete.
Sha1::~Sha1() = default;

common::Error Sha1::Write(std::string_view data) {
  Update(data);
  return {};
}

void Sha1::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

// Finalising ends an OpenSSL context for further updates, so the digest is taken from a throw-away
// copy. That is why the method can be const and may be called in the middle of a computation.
std::string Sha1::HexDigest() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, impl_->ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0x3F gives "3f", and the 20 bytes of a SHA-1 give 40 digits.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

void Sha1::Reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr); }

namespace {

class Forwarder final : public Writer {
 public:
  // Gives callers an owned Writer for a target that lives elsewhere, such as a hash on the stack.
  // Destroying the Forwarder leaves the target as it is, so several entries can feed it in turn.
  explicit Forwarder(Writer& target) : target_(target) {}
  common::Error Write(std::string_view data) override { return target_.Write(data); }

 private:
  Writer& target_;
};

}  // namespace

std::unique_ptr<Writer> ForwardTo(Writer& target) { return std::make_unique<Forwarder>(target); }

// ---- The hash record ---------------------------------------------------------------------------

void LivePhotoHash::toJson(json::Writer& w) const {
  w.BeginObject();
  w.Field("image_sha1", ImageSHA1);
  w.Field("video_sha1", VideoSHA1);
  w.Field("total_sha1", TotalSHA1);
  w.EndObject();
}

common::Result<LivePhotoHash> LivePhotoHash::fromJson(const nlohmann::json& j) {
  LivePhotoHash h;
  json::Binder b(j, "asset.LivePhotoHash");
  // The binder is given h's own members, so h may be moved out only in Done, after the last Bind.
  b.Bind("image_sha1", h.ImageSHA1).Bind("video_sha1", h.VideoSHA1).Bind("total_sha1", h.TotalSHA1);
  return b.Done(std::move(h));
}

std::string LivePhotoTotalSHA1(std::string_view imageSHA1, std::string_view videoSHA1) {
  Sha1 h;
  // Hashes the hex texts, not the raw digest bytes. Two updates equal one update with the joined
  // text, so image must come before video: swapping them gives another total.
  h.Update(imageSHA1);
  h.Update(videoSHA1);
  return h.HexDigest();
}

// ---- The archive reader ------------------------------------------------------------------------

namespace {

// "zip: ..." for a minizip status.
common::Error zipError(int rc) {
  // For UNZ_ERRNO the reason is taken from errno, so this has to be called straight after the
  // failing minizip call, before anything else can overwrite it.
  switch (rc) {
    case UNZ_BADZIPFILE:
      return common::Error::New("zip: not a valid zip file");
    case UNZ_CRCERROR:
      return common::Error::New("zip: checksum error");
    case UNZ_ERRNO:
      return common::Errorf("zip: read error: %s", common::ErrnoText(errno));
    default:
      return common::Errorf("zip: error %d", rc);
  }
}

// The later of two failures of one entry, with the earlier one's text in front.
common::Error combine(const common::Error& earlier, const common::Error& later) {
  // With only one failure that one is returned untouched, and with none the result is "no error".
  // Callers can therefore chain steps without testing each of them first.
  if (earlier.IsNone()) return later;
  if (later.IsNone()) return earlier;
  return common::Wrap(later, "has previous err: " + earlier.Text());
}

// One open archive; closed (with any open entry) when it goes away.
class Archive {
 public:
  static common::Result<std::unique_ptr<Archive>> Open(const std::string& path) {
    // The object is created on the heap and handed out by pointer because minizip keeps its
    // address as the opaque value. It must not move while the archive is open.
    auto a = std::unique_ptr<Archive>(new Archive(path));
    fill_fopen64_filefunc(&a->funcs_);
    // Only the open function is replaced. Reading, seeking and closing stay with minizip's stdio
    // functions, so the replacement has to return a FILE*.
    a->funcs_.zopen64_file = &Archive::openNoFollow;
    a->funcs_.opaque = a.get();
    a->zip_ = unzOpen2_64(path.c_str(), &a->funcs_);
    if (a->zip_ == nullptr) {
      // minizip returns null both when the file cannot be opened and when its content is no zip. A
      // recorded errno means the first case, 0 the second.
      if (a->openErrno_ != 0) return common::SysError("open", path, a->openErrno_);
      return zipError(UNZ_BADZIPFILE);
    }
    return a;
  }
  ~Archive() {
    // The handle is null when Open failed, since the half-built object is destroyed on those early
    // returns too.
    if (zip_ != nullptr) unzClose(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  common::Result<std::string> Comment() {
    unz_global_info64 info{};
    if (int rc = unzGetGlobalInfo64(zip_, &info); rc != UNZ_OK) return zipError(rc);
    // One byte more than the comment leaves room for the terminator minizip adds. A 3-byte comment
    // gets a 4-byte buffer, n is 3, and the resize drops the extra byte.
    std::string text(info.size_comment + 1, '\0');
    const int n = unzGetGlobalComment(zip_, text.data(), static_cast<uLong>(text.size()));
    if (n < 0) return zipError(n);
    text.resize(static_cast<size_t>(n));
    return text;
  }

  // Calls `each(name)` for every entry in central-directory order; `each` may read the entry
  // with OpenEntry/ReadEntry/CloseEntry. The first failure ends the walk.
  template <class F>
  common::Error ForEach(F&& each) {
    // Running off the end of the list is the normal way out; a status other than that and UNZ_OK
    // is a failure.
    for (int rc = unzGoToFirstFile(zip_); rc != UNZ_END_OF_LIST_OF_FILE;
         rc = unzGoToNextFile(zip_)) {
      if (rc != UNZ_OK) return zipError(rc);
      unz_file_info64 info{};
      // The first call only fetches the name's length, the second fills a string of exactly that
      // size. With no spare byte in the buffer, minizip writes no terminator into the name.
      rc = unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0);
      if (rc != UNZ_OK) return zipError(rc);
      std::string name(info.size_filename, '\0');
      rc = unzGetCurrentFileInfo64(zip_, &info, name.data(), static_cast<uLong>(name.size()),
                                   nullptr, 0, nullptr, 0);
      if (rc != UNZ_OK) return zipError(rc);
      if (auto e = each(name); e.Failed()) return e;
    }
    return {};
  }

  common::Error OpenEntry() {
    // Opens whichever entry ForEach is standing on, so it makes sense only inside its callback.
    if (int rc = unzOpenCurrentFile(zip_); rc != UNZ_OK) return zipError(rc);
    return {};
  }
  // Copies the open entry into `dst`.
  common::Error CopyEntry(Writer& dst) {
    // A fixed 64 KiB piece keeps memory use independent of the entry's size. An entry of 150,000
    // bytes would arrive as 65,536, 65,536 and 18,928 bytes, then 0 for the end.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      const int n = unzReadCurrentFile(zip_, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) return zipError(n);
      if (n == 0) return {};
      if (auto e = dst.Write(std::string_view(buf.data(), static_cast<size_t>(n))); e.Failed())
        return e;
    }
  }
  // Closes the open entry; a fully read entry whose CRC does not match fails here.
  common::Error CloseEntry() {
    if (int rc = unzCloseCurrentFile(zip_); rc != UNZ_OK) return zipError(rc);
    return {};
  }

 private:
  explicit Archive(std::string path) : path_(std::move(path)) {}

  // minizip's open function: the stdio one, but never through a symbolic link.
  static voidpf openNoFollow(voidpf opaque, const void* filename, int mode) {
    auto* self = static_cast<Archive*>(opaque);
    // Refusing without setting openErrno_ makes Open report a bad zip file and not a system error.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    // For a symbolic link as the last path element open fails with ELOOP, which Open then reports
    // like any other open failure. O_CLOEXEC keeps the descriptor out of programs started with
    // exec.
    const int fd = ::open(static_cast<const char*>(filename), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      self->openErrno_ = errno;
      return nullptr;
    }
    // On success the FILE owns the descriptor and closing it closes both. On failure the
    // descriptor is still ours, and errno is saved before close can change it.
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
      self->openErrno_ = errno;
      ::close(fd);
    }
    return f;
  }

  std::string path_;
  zlib_filefunc64_def funcs_{};
  unzFile zip_ = nullptr;
  // Set only by openNoFollow and read only by Open; 0 means the system calls did not fail.
  int openErrno_ = 0;
};

enum class EntryKind { Ignored, Image, Video };

EntryKind entryKind(std::string_view name) {
  // Tested before the extension, so that a folder called "a.jpg/" is not looked at as an image.
  if (!name.empty() && name.back() == '/') return EntryKind::Ignored;  // a folder
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return EntryKind::Ignored;
  // The dot is part of the compared text: "IMG.1.JPG" gives ".jpg". For "a.mov/clip" the last dot
  // sits in the folder name, which gives ".mov/clip" and so Ignored.
  const std::string ext = common::AsciiLower(name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".heic" || ext == ".heif") return EntryKind::Image;
  if (ext == ".mov" || ext == ".mp4") return EntryKind::Video;
  return EntryKind::Ignored;
}

}  // namespace

common::Result<LivePhotoHash> GetLivePhotoFileSHAByComments(const std::string& archivePath) {
  auto archive = Archive::Open(archivePath);
  if (!archive) return archive.error();
  auto comment = (*archive)->Comment();
  if (!comment) return comment.error();
  // No entry is read here, so the result says what the comment claims, not what the content hashes
  // to.
  return json::Unmarshal<LivePhotoHash>(*comment);
}

common::Result<LivePhotoHash> GetLivePhotoFileSHAByContent(const std::string& archivePath,
                                                           const ImageHandler& onImage) {
  auto opened = Archive::Open(archivePath);
  if (!opened) return opened.error();
  Archive& archive = **opened;
  // Both hashes live outside the walk so that they carry on from one entry to the next.
  Sha1 imageHash;
  Sha1 videoHash;
  common::Error err = archive.ForEach([&](const std::string& name) -> common::Error {
    const EntryKind kind = entryKind(name);
    if (kind == EntryKind::Ignored) return {};
    std::unique_ptr<Writer> dst;
    if (kind == EntryKind::Image) {
      // The writer is obtained before the entry is opened, so a handler failure can return at once
      // with no open entry left behind.
      auto w = onImage(name, imageHash);
      if (!w) return w.error();
      dst = std::move(*w);
    } else {
      dst = ForwardTo(videoHash);
    }
    common::Error entryErr = archive.OpenEntry();
    if (entryErr.IsNone()) {
      common::Error copyErr = archive.CopyEntry(*dst);
      // The entry is closed even after a failed copy. The close result has to be kept because a
      // checksum mismatch shows up only there.
      entryErr = combine(copyErr, archive.CloseEntry());
    }
    // Reached also when the entry could not be opened, so a writer obtained from the handler is
    // closed in that case too.
    return combine(entryErr, dst->Close());
  });
  if (err.Failed()) return err;
  LivePhotoHash h;
  // A kind without entries still yields 40 digits, the SHA-1 of empty input. The total comes last
  // because it is built from these two texts.
  h.ImageSHA1 = imageHash.HexDigest();
  h.VideoSHA1 = videoHash.HexDigest();
  h.TotalSHA1 = LivePhotoTotalSHA1(h.ImageSHA1, h.VideoSHA1);
  return h;
}

common::Result<LivePhotoHash> GetLivePhotoFileSHA(const std::string& archivePath) {
  auto byComment = GetLivePhotoFileSHAByComments(archivePath);
  if (byComment) return byComment;
  // The fallback hangs on this exact message of the JSON decoder. If the wording changes there,
  // archives without a comment fail here and are no longer hashed by content.
  if (byComment.error().Text() != "unexpected end of JSON input") return byComment.error();
  logger::Std().Warnf("%s doesn't use comment to specify hash", archivePath);
  return GetLivePhotoFileSHAByContent(
      archivePath,
      [](std::string_view, Sha1& imageHash) -> common::Result<std::unique_ptr<Writer>> {
        return ForwardTo(imageHash);
      });
}

// ---- The still of an upload -------------------------------------------------------------------

namespace {

// Passes each piece to the image hash and to the still file; closing forces the file to disk.
class StillWriter final : public Writer {
 public:
  StillWriter(Sha1& hash, common::File file) : hash_(hash), file_(std::move(file)) {}
  common::Error Write(std::string_view data) override {
    // The hash is fed before the file. If the file write then fails, the error ends the walk and
    // the hash is never used.
    hash_.Update(data);
    return file_.Write(data);
  }
  common::Error Close() override {
    // Sync needs the file still open. Close runs even when Sync failed, and the first of the two
    // errors is the one reported.
    common::Error err = file_.Sync();
    if (auto e = file_.Close(); e.Failed() && err.IsNone()) err = e;
    return err;
  }

 private:
  Sha1& hash_;
  common::File file_;  // also closed by its destructor on every way out
};

}  // namespace

common::Result<LivePhotoStill> ExtractLivePhotoImage(const std::string& archivePath,
                                                     std::string_view finalSHA, uint32_t filePerm) {
  LivePhotoStill out;
  out.StillPath = archivePath + std::string(kLivePhotoImageSuffix);
  bool haveStill = false;
  auto onImage = [&](std::string_view name,
                     Sha1& imageHash) -> common::Result<std::unique_ptr<Writer>> {
    // Only the first image entry becomes the still; later ones only feed the hash.
    if (haveStill) return ForwardTo(imageHash);
    haveStill = true;
    const std::string e = ext::LowerExt(name);
    // Only the four image extensions get here, so the second branch covers heic and heif. For an
    // archive "x" the entry "IMG_1.JPG" leads to "x" + suffix + ".jpg".
    out.StillPath += (e == "jpg" || e == "jpeg") ? ".jpg" : ".heic";
    auto file = OpenNoFollow(out.StillPath, O_WRONLY | O_CREAT | O_TRUNC, filePerm);
    if (!file) return file.error();
    return std::unique_ptr<Writer>(std::make_unique<StillWriter>(imageHash, std::move(*file)));
  };
  // When this returns without error the still has already been synced and closed, so the
  // comparison below comes after the file is complete.
  auto hash = GetLivePhotoFileSHAByContent(archivePath, onImage);
  if (!hash) return hash.error();
  out.Hash = std::move(*hash);
  // A plain text comparison against lower-case hex digits: the same hash in upper case counts as
  // different.
  if (out.Hash.TotalSHA1 != finalSHA) {
    logger::Std().Infof("import expect %s, got %s(image: %s,video: %s)", std::string(finalSHA),
                        out.Hash.TotalSHA1, out.Hash.ImageSHA1, out.Hash.VideoSHA1);
    return common::ErrAssetDiffHash;
  }
  return out;
}

}  // namespace dirod::asset
