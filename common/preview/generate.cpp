// Making one preview file (GeneratePreviewByPath) and copying previews (Copy): libvips for
// images, exiv2 for the embedded EXIF thumbnail, the avutil Engine for videos. Every file is
// written under a private temporary name and renamed into place (writeThroughTemp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/mux.h>

#include <cerrno>
#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <initializer_list>
#include <mutex>
#include <vips/vips8>

#include "common/dirs.h"
#include "common/files.h"
#include "common/logger/logger.h"
#include "common/preview/internal.h"
#include "common/preview/preview.h"
#include "common/random.h"

namespace dirod::preview {
namespace {

// Removes what a failed attempt may have left. The result is ignored because the file may never
// have been created.
void removeQuiet(const std::string& path) { ::unlink(path.c_str()); }

// The text of a libvips failure; the shared error buffer is cleared for the next one.
common::Error vipsError(const vips::VError& e) {
  // Copied before the buffer is cleared. libvips ends its messages with a newline, which would
  // break up the wrapped error text.
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  if (text.empty()) text = "libvips failure";
  return common::Error::New(text);
}

enum class Saver { kJPEG, kPNG, kWebp };

// How one output format is made by libvips.
struct VipsFormat {
  // The list does not own its elements. It stays valid in the constants below because they are
  // static and initialised directly from braces; a VipsFormat filled by assigning a temporary list
  // would point at dead storage.
  std::initializer_list<const char*> removedFields;
  Saver saver;
  // This text and the next wrap the cause in vipsPreview, and so tell which of its two stages
  // failed.
  const char* thumbnailText;
  const char* saveText;
};

const VipsFormat kJPG = {
    {"jpeg-thumbnail-data", "exif-data", "xmp-data", "iptc-data", "icc-profile-data"},
    Saver::kJPEG,
    "while generating jpg thumbnail",
    "while saving jpg preview"};
const VipsFormat kWebp = {
    {"jpeg-thumbnail-data", "exif-data", "xmp-data", "iptc-data", "icc-profile-data"},
    Saver::kWebp,
    "while generating jpg thumbnail",
    "while saving webp preview"};
// "exif-data" is not named here but goes all the same, because it begins with "exif-" and the loop
// in removeMetadata matches it.
const VipsFormat kPNG = {{"xmp-data", "iptc-data", "icc-profile-data"},
                         Saver::kPNG,
                         "while generating png thumbnail",
                         "while saving png preview"};

// Removes the format's metadata fields and also every parsed EXIF entry ("exif-ifd0-Make",
// "exif-ifd3-GPSLatitude" ...): libvips' savers build a new EXIF block from those, so removing
// the blobs alone would carry the camera and the position into the preview.
void removeMetadata(vips::VImage& img, const VipsFormat& f) {
  for (const char* field : f.removedFields) img.remove(field);
  // The names are copies made before the loop, so removing fields while walking the array does not
  // disturb it. The array must be released with g_strfreev.
  gchar** names = vips_image_get_fields(img.get_image());
  for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
    if (std::string_view(names[i]).starts_with("exif-")) img.remove(names[i]);
  }
  g_strfreev(names);
}

// WebP: libvips 8.14's webpsave writes a fresh EXIF chunk even when asked to strip, so the
// image is encoded in memory and the container's metadata chunks are dropped with libwebpmux.
common::Error saveWebp(const vips::VImage& img, const std::string& out) {
  // Throws on an encoding failure, at a point where nothing here needs freeing; vipsPreview
  // catches it. The blob returned belongs to this function until the unref at the end.
  VipsBlob* blob = img.webpsave_buffer();
  std::size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  WebPData in{static_cast<const std::uint8_t*>(data), len};
  WebPData assembled{};
  WebPDataInit(&assembled);
  // Without a copy the mux reads straight from the blob's memory, so the blob must outlive the
  // mux. The assembled output has memory of its own.
  WebPMux* mux = WebPMuxCreate(&in, /*copy_data=*/0);
  common::Error err;
  if (mux == nullptr) {
    err = common::Error::New("unable to read the encoded webp");
  } else {
    // Chunk names are four characters long, so the blank in "XMP " is part of the name. A chunk
    // that is absent makes the delete report a failure, which does not matter here.
    for (const char* chunk : {"EXIF", "XMP ", "ICCP"}) WebPMuxDeleteChunk(mux, chunk);
    if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) {
      err = common::Error::New("unable to assemble the webp");
    }
    WebPMuxDelete(mux);
  }
  if (err.IsNone()) {
    // O_EXCL refuses a name that already exists, so `out` must be a fresh temporary name.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = common::SysError("open", out, errno);
    } else {
      common::File f(fd, out);
      err =
          f.Write(std::string_view(reinterpret_cast<const char*>(assembled.bytes), assembled.size));
      // The result of Close counts too, because a write error can show up only when the file is
      // closed.
      if (err.IsNone()) err = f.Close();
    }
  }
  WebPDataClear(&assembled);
  vips_area_unref(VIPS_AREA(blob));
  return err;
}

// Scales `master` with libvips' thumbnail: `width` as given (libvips refuses 0), and for a
// height above 0 exactly width x height ("force"). The loader applies the EXIF orientation of a
// JPEG; for HEIC libheif has already applied the file's rotation and the HEIF loader drops the
// orientation, so nothing is turned twice. Then the metadata goes and the image is saved to
// `out` with libvips' default quality and compression.
common::Error vipsPreview(const VipsFormat& f, const std::string& master, const std::string& out,
                          std::uint64_t width, std::uint64_t height) {
  vips::VImage img;
  try {
    vips::VOption* options = nullptr;
    // Without a height libvips fits the image into a square of side `width`: at 400, a 4000x3000
    // image becomes 400x300 and a 3000x4000 one 300x400. With 400 and 200 both become 400x200,
    // even if that distorts them.
    if (height > 0) {
      options = vips::VImage::option()
                    ->set("height", static_cast<int>(height))
                    ->set("size", VIPS_SIZE_FORCE);
    }
    // libvips computes pixels on demand, so a damaged master can pass here and fail only while the
    // preview is being saved, under the other error text.
    img = vips::VImage::thumbnail(master.c_str(), static_cast<int>(width), options);
  } catch (const vips::VError& e) {
    return common::Wrap(vipsError(e), f.thumbnailText);
  }
  common::Error err;
  try {
    // A private copy: an image out of libvips' operation cache may be shared with another
    // thread, and removing fields changes it.
    img = img.copy();
    removeMetadata(img, f);
    switch (f.saver) {
      case Saver::kJPEG:
        img.jpegsave(out.c_str(), vips::VImage::option()->set("strip", true));
        break;
      case Saver::kPNG:
        img.pngsave(out.c_str(), vips::VImage::option()->set("strip", true));
        break;
      case Saver::kWebp:
        // Reports its container and file failures as a value, while the encoder's own failures
        // still arrive as exceptions in the handler below.
        err = saveWebp(img, out);
        break;
    }
  } catch (const vips::VError& e) {
    err = vipsError(e);
  }
  // Also reached after success, so it relies on Wrap leaving an empty error empty.
  return common::Wrap(err, f.saveText);
}

common::Error generatePreviewJPGByResize(const std::string& master, const std::string& preview,
                                         std::uint64_t width, std::uint64_t height) {
  return writeThroughTemp(preview, [&](const std::string& tmp) {
    return vipsPreview(kJPG, master, tmp, width, height);
  });
}

common::Error generatePreviewWebp(const std::string& master, const std::string& preview,
                                  std::uint64_t width, std::uint64_t height) {
  return writeThroughTemp(preview, [&](const std::string& tmp) {
    return vipsPreview(kWebp, master, tmp, width, height);
  });
}

common::Error generatePreviewPNG(const std::string& master, const std::string& preview,
                                 std::uint64_t width, std::uint64_t height) {
  return writeThroughTemp(preview, [&](const std::string& tmp) {
    return vipsPreview(kPNG, master, tmp, width, height);
  });
}

void initExiv2() {
  static std::once_flag once;
  // Concurrent first callers wait here until the set-up has finished, so none of them opens an
  // image before it.
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();  // not thread-safe on first use: done once, here
    Exiv2::enableBMFF(true);         // HEIC and other ISO media files
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

// The master's embedded EXIF thumbnail, written unchanged (mode 0644).
common::Error generateDefaultPreviewJPG(const std::string& master, const std::string& preview) {
  initExiv2();
  // Either stage's failure text; the master is closed when `image` goes.
  common::Error decodeErr, thumbErr;
  // Declared outside the try block because the bytes are written after `image` is gone; copy()
  // gives the buffer memory of its own.
  Exiv2::DataBuf thumb;
  try {
    auto image = Exiv2::ImageFactory::open(master);
    // The inner handlers separate a failed metadata read from a failed thumbnail read, since the
    // two are logged differently below.
    try {
      image->readMetadata();
    } catch (const std::exception& e) {
      decodeErr = common::Error::New(e.what());
    }
    if (decodeErr.IsNone() && image->exifData().empty())
      decodeErr = common::Error::New("no EXIF data");
    if (decodeErr.IsNone()) {
      try {
        Exiv2::ExifThumbC reader(image->exifData());
        thumb = reader.copy();
      } catch (const std::exception& e) {
        thumbErr = common::Error::New(e.what());
      }
    }
  } catch (const std::exception& e) {
    decodeErr = common::Error::New(e.what());  // the file could not be opened
  }
  if (decodeErr.Failed()) {
    logger::Std().Warnf("decode EXIF from %s: %s", master, decodeErr.Text());
    return decodeErr;
  }
  // A picture with EXIF data but no thumbnail raises no exception and just yields an empty buffer,
  // so this is tested separately.
  if (thumbErr.IsNone() && (thumb.pData_ == nullptr || thumb.size_ <= 0)) {
    thumbErr = common::Error::New("no EXIF thumbnail");
  }
  if (thumbErr.Failed()) {
    logger::Std().Warnf("extract EXIF thumbnail from %s: %s", master, thumbErr.Text());
    return thumbErr;
  }
  return writeThroughTemp(preview, [&](const std::string& tmp) -> common::Error {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return common::SysError("open", tmp, errno);
    common::File f(fd, tmp);
    if (common::Error e = f.Write(std::string_view(reinterpret_cast<const char*>(thumb.pData_),
                                                   static_cast<std::size_t>(thumb.size_)));
        e.Failed()) {
      return e;
    }
    return f.Close();
  });
}

// A width of 0 asks for the thumbnail embedded in the master, and `height` is then ignored. When
// none can be extracted the picture is scaled instead, so a JPEG without EXIF data still gets a
// preview.
common::Error generatePreviewJPG(const std::string& master, const std::string& preview,
                                 std::uint64_t width, std::uint64_t height) {
  if (width != 0) return generatePreviewJPGByResize(master, preview, width, height);
  common::Error err = generateDefaultPreviewJPG(master, preview);
  if (err.IsNone()) {
    logger::Std().Debugf("Success extract EXIF thumbnail from %s, and create %s", master, preview);
    return {};
  }
  logger::Std().Warnf("extract EXIF thumbnail from %s: %s", master, err.Text());
  // libvips refuses a width of 0, so the fallback needs a size of its own: at most 200 pixels on
  // either side.
  return generatePreviewJPGByResize(master, preview, 200, 0);
}

// Looks for the dot only after the last slash: "/a.b/photo" gives "", "x.tar.gz" gives "gz" and
// ".hidden" gives "hidden". The result points into `path` and must not outlive it.
std::string_view extensionOf(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Copies `src` to `dst` through a temporary file in the destination's folder (mode 0666 less
// the creation mask).
common::Error copyPreview(const std::string& srcDir, const std::string& src,
                          const std::string& dstDir, const std::string& dst,
                          std::uint32_t folderPerm) {
  // The destination is looked at first: when a non-empty file is already there, the copy counts as
  // done and the source is not examined. This call also creates the destination folder, which the
  // temporary file needs.
  auto dstExists = checkFile(dstDir, dst, folderPerm);
  if (!dstExists) return dstExists.error();
  if (*dstExists) return {};
  // The source goes through the same check with the same side effects: an empty source file is
  // deleted and then reported as not existing, and for a missing one `srcDir` is created.
  auto srcExists = checkFile(srcDir, src, folderPerm);
  if (!srcExists) return srcExists.error();
  if (!*srcExists) return common::Errorf("source file %s is not exist", src);
  return writeThroughTemp(dst, [&](const std::string& tmp) -> common::Error {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return common::SysError("open", src, errno);
    common::File from(in, src);
    int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return common::SysError("open", tmp, errno);
    common::File to(out, tmp);
    char buf[64 * 1024];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n) return n.error();
      // A read of zero bytes is the end of the file.
      if (*n == 0) break;
      if (common::Error e = to.Write(std::string_view(buf, *n)); e.Failed()) return e;
    }
    return to.Close();
  });
}

}  // namespace

// ---- shared steps ----

common::Result<bool> checkFile(const std::string& folder, const std::string& file,
                               std::uint32_t folderPerm) {
  // True means that a non-empty file is in place. False means that the name is free to be written,
  // with the folder created if the file was missing.
  struct stat st {};
  // A failure of stat for whatever reason is treated as a missing file; if the folder cannot be
  // reached or made, MkdirAll reports it.
  if (::stat(file.c_str(), &st) != 0) {
    if (common::Error e = common::MkdirAll(folder, folderPerm); e.Failed()) return e;
    return false;
  }
  // A zero-length file is taken for the remains of a broken write and removed, so that the preview
  // is made again.
  if (st.st_size != 0) return true;
  if (::unlink(file.c_str()) != 0) {
    common::Error e = common::SysError("remove", file, errno);
    logger::Std().Warnf("remove truncated file %s: %s", file, e.Text());
    return e;
  }
  return false;
}

// "/p/cat.jpg" becomes "/p/.cat.tmp-" plus 12 random characters plus ".jpg". Staying in the same
// folder keeps the later rename within one file system, where it is atomic, and the random part
// keeps parallel writers of the same preview apart.
std::string tempNameFor(const std::string& finalPath) {
  std::string_view p = finalPath;
  auto slash = p.rfind('/');
  // For "/cat.jpg" the slash is at 0 and the part before it is empty, which would read as the
  // current folder, so the root is named explicitly.
  std::string dir = slash == std::string_view::npos ? std::string()
                    : slash == 0                    ? std::string("/")
                                                    : std::string(p.substr(0, slash));
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string_view ext = extensionOf(name);
  // The extra 1 takes off the dot: "cat.jpg" has 7 characters, and 7 - 3 - 1 leaves the 3 of
  // "cat".
  std::string_view stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
  std::string tmp =
      fmt::format(".{}.tmp-{}", stem, common::RandomStringWithCharset(12, common::kTokenCharset));
  if (!ext.empty()) tmp += fmt::format(".{}", ext);
  return dir.empty() ? tmp : common::PathJoin(dir, tmp);
}

// `make` must create the file at the name it is given and close it. This function then checks the
// file, syncs it and renames it, and removes it on failure, so a reader of finalPath does not meet
// a half-written preview.
common::Error writeThroughTemp(const std::string& finalPath,
                               const std::function<common::Error(const std::string& tmp)>& make) {
  const std::string tmp = tempNameFor(finalPath);
  common::Error err;
  // Exceptions become errors here so that a throwing `make` also reaches the removal below.
  try {
    err = make(tmp);
  } catch (const std::exception& e) {
    err = common::Error::New(e.what());
  }
  if (err.Failed()) {
    removeQuiet(tmp);
    return err;
  }
  // Only a complete, non-empty file that is on the disk takes the final name.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  // Also catches a `make` that reported success without creating a file.
  if (fd < 0) return common::SysError("open", tmp, errno);
  common::File f(fd, tmp);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = common::SysError("stat", tmp, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    err = common::Errorf("preview %s is empty", finalPath);
  } else {
    // The sync must come before the rename: otherwise a crash could leave the final name on a file
    // whose contents never reached the disk.
    err = f.Sync();
  }
  (void)f.Close();
  // The rename replaces an existing file in one step, so of two parallel writers the later one
  // wins and both files were complete.
  if (err.IsNone() && std::rename(tmp.c_str(), finalPath.c_str()) != 0) {
    err = common::SysError("rename", tmp + " " + finalPath, errno);
  }
  if (err.Failed()) removeQuiet(tmp);
  return err;
}

// Prints the fields in order inside one pair of braces; the doubled braces in the format stand for
// literal ones. The two pointers appear as addresses, so requests with equal contents but separate
// Stream or MasterTags objects give different texts.
std::string describeRequest(const types::PreviewRequest& r) {
  auto ptr = [](const void* p) {
    return p == nullptr ? std::string("<nil>") : fmt::format("{}", p);
  };
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", r.Width, r.Height, r.MasterPath,
                     r.PreviewPath, r.PreviewPrefix, r.GenVideo, r.IsWebp, ptr(r.Stream.get()),
                     ptr(r.MasterTags.get()));
}

// ---- Runner: one preview, copies ----

namespace {

// The master's extension decides between video and image, and for images the preview's extension
// picks the format. An extension other than jpg or png is written as WebP.
common::Error generatePreview(avutil::Engine& engine, const common::Context& ctx,
                              const std::string& master, const std::string& preview,
                              std::string_view masterExt, std::uint64_t width, std::uint64_t height,
                              bool clip, const avutil::MediaStream* stream) {
  logger::Std().Infof("generate %s's preview file %s", master, preview);
  struct stat st {};
  if (::stat(master.c_str(), &st) != 0) return common::SysError("stat", master, errno);
  // An empty master is refused here, before a decoder is started or a temporary name is made.
  if (st.st_size == 0) return common::Errorf("%s size 0", master);
  if (IsVideoKind(masterExt)) {
    return writeThroughTemp(preview, [&](const std::string& tmp) {
      // Only the clip is given `ctx`; making a still image from a video does not receive it and so
      // cannot be cancelled through it.
      return clip ? engine.XcodeVideoToVideo(ctx, master, tmp, width, height, stream)
                  : engine.XcodeVideoToImage(master, tmp, width, height, stream);
    });
  }
  std::string_view ext = extensionOf(preview);
  if (ext == "jpg") return generatePreviewJPG(master, preview, width, height);
  if (ext == "png") return generatePreviewPNG(master, preview, width, height);
  return generatePreviewWebp(master, preview, width, height);
}

}  // namespace

// Returns the preview's path, making the file only when no non-empty one is there. Because
// checkFile also creates the folder, it must run before generatePreview, whose temporary file goes
// into that folder.
common::Result<std::string> Runner::GeneratePreviewByPath(const common::Context& ctx,
                                                          std::uint32_t dirPerm,
                                                          const types::PreviewRequest& req) {
  auto [file, masterExt] = req.MkPreviewFileName();
  auto exists = checkFile(req.PreviewPath, file, dirPerm);
  if (!exists) return exists.error();
  if (*exists) return file;
  if (common::Error e = generatePreview(*avengine_, ctx, req.MasterPath, file, masterExt, req.Width,
                                        req.Height, req.GenVideo, req.Stream.get());
      e.Failed()) {
    return e;
  }
  // Reached only for a newly made file, since an existing one returned above. The rename has been
  // done by now, so whoever takes the announcement finds a complete file. Only WebP previews of
  // the configured width are announced.
  if (notify_ && notify_->Chan && req.IsWebp && req.Width == notify_->ImageWidth) {
    notify_->Chan->Push(Announcement{req, file});
  }
  return file;
}

// Copies the previews of one master, size by size, to another folder and prefix. A failure does
// not stop the rest: the remaining sizes are still tried, and the failures are gathered into one
// error.
common::Error Runner::Copy(const std::string& masterPath, const std::string& srcPreviewDir,
                           const std::string& srcPrefix, const std::string& dstPreviewDir,
                           const std::string& dstPrefix, const std::string& ext, bool isWebp,
                           std::uint32_t dirPerm) {
  struct Entry {
    types::Dimension dim;
    bool clip;
  };
  std::vector<Entry> entries;
  for (const auto& d : ImageDims) entries.push_back({d, false});
  // A video has still images as well as clips, so its clip sizes are added to the image sizes and
  // do not replace them.
  if (IsVideoKind(ext)) {
    for (const auto& d : VideoDims) entries.push_back({d, true});
  }
  common::Error chain;
  for (const auto& e : entries) {
    // Both names come from the same master path, size and flags and differ only in folder and
    // prefix, so each source is paired with its own counterpart.
    auto [dst, _d] = types::MkPreviewFileName(masterPath, dstPreviewDir, dstPrefix, e.dim.Width,
                                              e.dim.Height, {.video = e.clip, .webp = isWebp});
    auto [src, _s] = types::MkPreviewFileName(masterPath, srcPreviewDir, srcPrefix, e.dim.Width,
                                              e.dim.Height, {.video = e.clip, .webp = isWebp});
    common::Error err = copyPreview(srcPreviewDir, src, dstPreviewDir, dst, dirPerm);
    if (err.IsNone()) continue;
    // The first failure is wrapped with both paths and its size. A later one wraps the chain so
    // far with its own size and text, so after two failures the result carries both.
    if (chain.IsNone()) {
      chain = common::Wrapf(err, "%s -> %s [%d,%d]", src, dst, e.dim.Width, e.dim.Height);
    } else {
      chain = common::Wrapf(chain, "[%d,%d]: %s", e.dim.Width, e.dim.Height, err.Text());
    }
  }
  return chain;
}

}  // namespace dirod::preview
