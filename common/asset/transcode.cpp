// Same-size transcoding of image masters with libvips.
#include "common/asset/transcode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vips/vips8>

#include "common/asset/paths.h"
#include "common/dirs.h"
#include "common/ext/ext.h"
#include "common/files.h"
#include "common/logger/logger.h"

namespace dirod::asset {

namespace {

// The metadata a transcode drops.
constexpr const char* kDroppedFields[] = {"jpeg-thumbnail-data", "exif-data", "xmp-data",
                                          "iptc-data", "icc-profile-data"};

// libvips' failure text without its trailing newline; the thread's error buffer is cleared.
common::Error vipsError(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return common::Error::New(text.empty() ? "libvips failure" : text);
}

// A new temporary file beside `path`, created exclusively (so never through a link).
common::Result<std::pair<common::File, std::string>> createTemp(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1));
    auto f = OpenNoFollow(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (f) return std::make_pair(std::move(*f), std::move(tmp));
    if (errno != EEXIST || attempt >= 8) return f.error();
  }
}

// Loads the master, drops its metadata and writes it into `out` as JPEG or WebP.
common::Error encode(const std::string& masterPath, bool jpeg, int fd) {
  try {
    vips::VImage img = vips::VImage::new_from_file(masterPath.c_str());
    img = img.copy();  // a private header to drop fields from
    for (const char* field : kDroppedFields) img.remove(field);
    // The savers rebuild an EXIF block from the parsed "exif-ifdN-..." fields, so without this
    // the camera, GPS position and the rest would come back; only what libvips writes of its own
    // (orientation, resolution, size) stays.
    gchar** fields = vips_image_get_fields(img.get_image());
    for (gchar** f = fields; f != nullptr && *f != nullptr; ++f) {
      if (std::string_view(*f).starts_with("exif-")) img.remove(*f);
    }
    g_strfreev(fields);
    vips::VTarget target = vips::VTarget::new_to_descriptor(fd);
    if (jpeg) {
      img.jpegsave_target(target);
    } else {
      img.webpsave_target(target);
    }
    return {};
  } catch (const vips::VError& e) {
    return vipsError(e);
  }
}

}  // namespace

common::Error XcodeImage(const common::Context& ctx, const std::string& masterPath,
                         const std::string& previewPath, uint32_t dirPerm) {
  auto& log = logger::Std();
  // 1.-2. Both must be images by their extension.
  if (!ext::IsImageFile(masterPath))
    return common::Errorf("master asset %s is not image", masterPath);
  if (!ext::IsImageFile(previewPath)) {
    return common::Errorf("preview asset %s is not image", previewPath);
  }
  log.Debugf("start transcode %s -> %s", masterPath, previewPath);

  // 4. A preview that is there is kept; an empty one is what a broken-off run left.
  struct stat st {};
  if (::stat(previewPath.c_str(), &st) == 0) {
    if (st.st_size > 0) return {};
    if (::unlink(previewPath.c_str()) != 0) {
      log.Warnf("remove truncated preview file %s: %s", previewPath,
                common::SysError("remove", previewPath, errno).Text());
    }
  } else if (errno != ENOENT) {
    return {};
  }

  // 5. The preview folder.
  const std::string dir = common::PathClean(previewPath + "/..");
  if (auto e = common::MkdirAll(dir, dirPerm); e.Failed()) return e;

  // 6.-8. Decode once, encode once, into a private file that replaces the preview whole.
  // Exactly "jpg" is JPEG; any other extension (".JPG", ".jpeg", ".png" ...) gets WebP.
  const bool jpeg = std::string_view(previewPath).substr(previewPath.rfind('.') + 1) == "jpg";
  auto tmp = createTemp(previewPath);
  if (!tmp) return tmp.error();
  auto& [file, tmpPath] = *tmp;
  common::Error err = encode(masterPath, jpeg, file.Fd());
  if (err.IsNone()) err = file.Sync();
  if (auto e = file.Close(); e.Failed() && err.IsNone()) err = e;
  if (err.IsNone() && ::rename(tmpPath.c_str(), previewPath.c_str()) != 0) {
    err = common::SysError("rename", tmpPath, errno);
  }
  if (err.Failed()) {
    ::unlink(tmpPath.c_str());
    log.Debugf("error transcode %s -> %s: %s", masterPath, previewPath, err.Text());
    return err;
  }
  log.Debugf("finish transcode %s -> %s", masterPath, previewPath);
  return {};
}

}  // namespace dirod::asset
