// The content test: file kinds by their magic numbers in the first 8192 bytes.
//
// Each kind is a name and a test over the whole (zero-padded) head buffer. The table is tried
// in order, category by category, and the first kind that accepts the bytes wins, so the order
// of the rows is part of the behaviour: a zip-based document is "zip", an ISO media file with an
// MP4 brand is "mp4" before any image test sees it, a TIFF-structured raw file is "tif".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ext/ext.h"
#include "common/files.h"

namespace dirod::ext {

namespace {

// The head buffer: exactly kHeadSize bytes, zeros after the end of the file.
class Head {
 public:
  explicit Head(std::string_view bytes) : buf_(kHeadSize, '\0') {
    std::copy_n(bytes.data(), std::min(bytes.size(), kHeadSize), buf_.begin());
  }
  unsigned char operator[](size_t i) const { return static_cast<unsigned char>(buf_[i]); }
  // True when the bytes at `at` are `text`.
  bool At(size_t at, std::string_view text) const {
    return at + text.size() <= buf_.size() &&
           std::string_view(buf_).substr(at, text.size()) == text;
  }
  bool Bytes(size_t at, std::initializer_list<unsigned char> bytes) const {
    size_t i = at;
    for (unsigned char b : bytes) {
      if (i >= buf_.size() || (*this)[i] != b) return false;
      ++i;
    }
    return true;
  }
  std::string_view View() const { return buf_; }

 private:
  std::string buf_;
};

// An ISO base media file ("ftyp" box at 0): its major brand, else "".
std::string_view majorBrand(const Head& h) {
  if (!h.At(4, "ftyp")) return {};
  return h.View().substr(8, 4);
}

// The compatible brands of the "ftyp" box at 0 contain `brand`.
bool hasCompatibleBrand(const Head& h, std::string_view brand) {
  if (!h.At(4, "ftyp")) return false;
  const uint32_t size =
      (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  const size_t end = std::min<size_t>(size, kHeadSize);
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (h.At(at, brand)) return true;
  }
  return false;
}

// Matroska and WebM: an EBML header whose DocType element (id 0x4282, one size byte) names the
// kind within the first 4096 bytes.
bool ebmlDocType(const Head& h, std::string_view docType) {
  if (!h.Bytes(0, {0x1A, 0x45, 0xDF, 0xA3})) return false;
  const std::string_view window = h.View().substr(0, 4096);
  const size_t at = window.find(docType);
  if (at == std::string_view::npos || at < 3) return false;
  return h[at - 3] == 0x42 && h[at - 2] == 0x82;
}

bool riff(const Head& h, std::string_view form) { return h.At(0, "RIFF") && h.At(8, form); }

// ---- archives ----
bool isZip(const Head& h) {
  return h[0] == 'P' && h[1] == 'K' &&
         ((h[2] == 3 && h[3] == 4) || (h[2] == 5 && h[3] == 6) || (h[2] == 7 && h[3] == 8));
}
bool isTar(const Head& h) { return h.At(257, "ustar"); }
bool isRar(const Head& h) { return h.At(0, "Rar!\x1A\x07"); }
bool isGz(const Head& h) { return h.Bytes(0, {0x1F, 0x8B, 0x08}); }
bool isBz2(const Head& h) { return h.At(0, "BZh"); }
bool is7z(const Head& h) { return h.Bytes(0, {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}); }
bool isXz(const Head& h) { return h.Bytes(0, {0xFD, '7', 'z', 'X', 'Z', 0x00}); }
bool isZstd(const Head& h) { return h.Bytes(0, {0x28, 0xB5, 0x2F, 0xFD}); }
bool isSqlite(const Head& h) { return h.At(0, std::string_view("SQLite format 3\0", 16)); }
bool isExe(const Head& h) { return h[0] == 'M' && h[1] == 'Z'; }
bool isElf(const Head& h) { return h.Bytes(0, {0x7F, 'E', 'L', 'F'}); }
bool isAr(const Head& h) { return h.At(0, "!<arch>\n"); }
bool isCab(const Head& h) { return h.At(0, "MSCF"); }

// ---- documents ----
bool isPdf(const Head& h) { return h.At(0, "%PDF"); }
bool isRtf(const Head& h) { return h.At(0, "{\\rtf"); }
bool isOle(const Head& h) { return h.Bytes(0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}); }
bool isPs(const Head& h) { return h.At(0, "%!"); }

// ---- fonts ----
bool isWoff(const Head& h) { return h.At(0, "wOFF"); }
bool isWoff2(const Head& h) { return h.At(0, "wOF2"); }
bool isTtf(const Head& h) { return h.Bytes(0, {0x00, 0x01, 0x00, 0x00, 0x00}); }
bool isOtf(const Head& h) { return h.At(0, "OTTO"); }

// ---- audio ----
bool isMidi(const Head& h) { return h.At(0, "MThd"); }
bool isMp3(const Head& h) {
  return h.At(0, "ID3") || (h[0] == 0xFF && (h[1] == 0xFB || h[1] == 0xF3 || h[1] == 0xF2));
}
bool isM4a(const Head& h) { return majorBrand(h).substr(0, 3) == "M4A" || h.At(0, "M4A "); }
bool isOgg(const Head& h) { return h.At(0, "OggS"); }
bool isFlac(const Head& h) { return h.At(0, "fLaC"); }
bool isWav(const Head& h) { return riff(h, "WAVE"); }
bool isAmr(const Head& h) { return h.At(0, "#!AMR"); }
bool isAac(const Head& h) { return h[0] == 0xFF && (h[1] == 0xF1 || h[1] == 0xF9); }
bool isAiff(const Head& h) { return h.At(0, "FORM") && h.At(8, "AIFF"); }

// ---- video ----
// The registered brands of MPEG-4 files (ISO/IEC 14496-12/14 and the common vendor brands).
bool isMp4(const Head& h) {
  static constexpr std::string_view kBrands[] = {
      "avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4",
      "mp41", "mp42", "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NDSH", "NDSM",
      "NDSP", "NDSS", "NDXC", "NDXH", "NDXM", "NDXP", "NDXS", "F4V ", "F4P "};
  const std::string_view brand = majorBrand(h);
  if (brand.empty()) return false;
  return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
}
bool isM4v(const Head& h) { return majorBrand(h).substr(0, 3) == "M4V"; }
bool isMkv(const Head& h) { return ebmlDocType(h, "matroska"); }
bool isWebm(const Head& h) { return ebmlDocType(h, "webm"); }
bool isMov(const Head& h) { return IsQuickTime(h.View()); }
bool isAvi(const Head& h) { return riff(h, "AVI "); }
bool isWmv(const Head& h) { return h.Bytes(0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}); }
// MPEG program or elementary stream: a pack header or another start code 0x000001Bx.
bool isMpg(const Head& h) { return h.Bytes(0, {0x00, 0x00, 0x01}) && (h[3] & 0xF0) == 0xB0; }
bool isFlv(const Head& h) { return h.Bytes(0, {'F', 'L', 'V', 0x01}); }
bool is3gp(const Head& h) { return majorBrand(h).substr(0, 3) == "3gp"; }

// ---- images ----
bool isJpg(const Head& h) { return h.Bytes(0, {0xFF, 0xD8, 0xFF}); }
bool isJp2(const Head& h) {
  return h.Bytes(0, {0x00, 0x00, 0x00, 0x0C, 'j', 'P', 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A});
}
bool isPng(const Head& h) { return h.Bytes(0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}); }
bool isGif(const Head& h) { return h.At(0, "GIF87a") || h.At(0, "GIF89a"); }
bool isWebp(const Head& h) { return riff(h, "WEBP"); }
// Canon's raw files are TIFF with "CR" and version 2 at offset 8.
bool isCr2(const Head& h) {
  return (h.Bytes(0, {'I', 'I', 0x2A, 0x00}) || h.Bytes(0, {'M', 'M', 0x00, 0x2A})) &&
         h.Bytes(8, {'C', 'R', 0x02});
}
bool isTif(const Head& h) {
  return h.Bytes(0, {'I', 'I', 0x2A, 0x00}) || h.Bytes(0, {'M', 'M', 0x00, 0x2A});
}
bool isBmp(const Head& h) { return h[0] == 'B' && h[1] == 'M'; }
bool isJxr(const Head& h) { return h.Bytes(0, {'I', 'I', 0xBC}); }
bool isPsd(const Head& h) { return h.At(0, "8BPS"); }
bool isIco(const Head& h) { return h.Bytes(0, {0x00, 0x00, 0x01, 0x00}); }
// HEIF and HEIC: major brand heic (or heix), or mif1/msf1 with heic among the compatible brands.
bool isHeif(const Head& h) {
  const std::string_view brand = majorBrand(h);
  if (brand == "heic" || brand == "heix") return true;
  if (brand == "mif1" || brand == "msf1") return hasCompatibleBrand(h, "heic");
  return false;
}
bool isAvif(const Head& h) {
  const std::string_view brand = majorBrand(h);
  return brand == "avif" || brand == "avis";
}

// ---- other applications ----
bool isWasm(const Head& h) { return h.Bytes(0, {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00}); }
bool isDex(const Head& h) { return h.At(0, "dex\n"); }

struct Kind {
  std::string_view name;
  bool (*test)(const Head&);
};

// Category by category: archives, documents, fonts, audio, video, images, other applications.
constexpr Kind kKinds[] = {
    {"zip", isZip},   {"tar", isTar},   {"rar", isRar},   {"gz", isGz},         {"bz2", isBz2},
    {"7z", is7z},     {"xz", isXz},     {"zst", isZstd},  {"sqlite", isSqlite}, {"exe", isExe},
    {"elf", isElf},   {"ar", isAr},     {"cab", isCab},   {"pdf", isPdf},       {"rtf", isRtf},
    {"doc", isOle},   {"ps", isPs},     {"woff", isWoff}, {"woff2", isWoff2},   {"ttf", isTtf},
    {"otf", isOtf},   {"mid", isMidi},  {"mp3", isMp3},   {"m4a", isM4a},       {"ogg", isOgg},
    {"flac", isFlac}, {"wav", isWav},   {"amr", isAmr},   {"aac", isAac},       {"aiff", isAiff},
    {"mp4", isMp4},   {"m4v", isM4v},   {"mkv", isMkv},   {"webm", isWebm},     {"mov", isMov},
    {"avi", isAvi},   {"wmv", isWmv},   {"mpg", isMpg},   {"flv", isFlv},       {"3gp", is3gp},
    {"jpg", isJpg},   {"jp2", isJp2},   {"png", isPng},   {"gif", isGif},       {"webp", isWebp},
    {"cr2", isCr2},   {"tif", isTif},   {"bmp", isBmp},   {"jxr", isJxr},       {"psd", isPsd},
    {"ico", isIco},   {"heif", isHeif}, {"avif", isAvif}, {"wasm", isWasm},     {"dex", isDex},
};

}  // namespace

bool IsQuickTime(std::string_view head) {
  if (head.size() < 16) return false;
  auto at = [&](size_t i, std::string_view text) { return head.substr(i, text.size()) == text; };
  const auto b = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  if (b(0) == 0 && b(1) == 0 && b(2) == 0 && (b(3) == 0x14 || b(3) == 0x20) && at(4, "ftyp") &&
      at(8, "qt")) {
    return true;
  }
  return at(4, "moov") || at(4, "mdat") || at(12, "mdat");
}

std::string DetectKind(std::string_view head) {
  const Head h(head);
  for (const auto& k : kKinds) {
    if (k.test(h)) return std::string(k.name);
  }
  return "unknown";
}

common::Result<std::string> DetectFileKind(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::SysError("open", path, errno);
  common::File f(fd, path);
  std::string buf(kHeadSize, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto n = f.Read(buf.data() + got, buf.size() - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  return DetectKind(buf);
}

}  // namespace dirod::ext
