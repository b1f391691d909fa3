/*
 * Guesses a MIME type from the leading bytes of some data by running signature tests in a fixed
 * order and returning at the first hit. DetectContentType cuts the data, makes a second view
 * without leading blanks, and hands one view or the other to small predicates for literal
 * prefixes, masked prefixes, HTML tags and MP4 boxes. When no signature fits, a scan for control
 * bytes decides between plain text and a generic binary type.
 */
#include "common/httpd/sniff.h"

#include <array>
#include <cstdint>

namespace dirod::httpd {

namespace {

constexpr std::size_t kSniffLen = 512;

// Vertical tab (0x0B) is left out, unlike in std::isspace; text() rejects that byte as binary.
bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// The data starts with `sig`.
bool exact(std::string_view data, std::string_view sig) {
  // substr clamps to the data's end, so data shorter than the signature compares unequal instead
  // of being read out of range.
  return data.substr(0, sig.size()) == sig;
}

// Every byte of data, masked, equals the pattern's (lengths of mask and pattern agree).
bool masked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag opening `tag` (upper case in the table, any case in the data) followed by a
// blank or '>'.
bool html(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read below: data that ends right after the tag name does not
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the table has a
    // letter, since it would also change a blank or the '1' of "<H1".
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  char tt = data[tag.size()];
  // The terminator keeps "<A" from matching "<abbr>", and lets "<B" stand before "<BODY" in the
  // table without hiding it.
  return tt == ' ' || tt == '>';
}

// Looks for a brand starting with "mp4" in a leading ftyp box: big-endian size, "ftyp", major
// brand, version, then compatible brands. A size of 24 checks offsets 8, 16 and 20.
bool mp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // Bounds the loop below: steps of 4 up to a multiple of 4 stay inside the data. The caller has
  // already cut the data, so a box larger than 512 bytes is refused.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool text(std::string_view data) {
  for (char ch : data) {
    auto b = static_cast<unsigned char>(ch);
    // Tab, LF, FF, CR and ESC pass, as do all bytes from 0x80 up, so UTF-8 counts as text. Empty
    // data passes too.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array kHTMLTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

struct Exact {
  std::string_view sig;
  const char* type;
};
// Where the mask is zero the pattern must be zero as well, because the masked data byte is
// compared with it.
struct Masked {
  std::string_view mask;
  std::string_view pat;
  const char* type;
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  // Only the HTML, XML and final text tests use this view; the other signatures must start at byte
  // 0 of the data.
  std::string_view trimmed = data.substr(firstNonWS);

  for (auto tag : kHTMLTags) {
    if (html(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (masked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";

  // In the order of Go's table; the first match wins.
  static constexpr Exact kDocs[] = {{"%PDF-"sv, "application/pdf"},
                                    {"%!PS-Adobe-"sv, "application/postscript"}};
  for (const auto& s : kDocs) {
    if (exact(data, s.sig)) return s.type;
  }
  // The zero mask bytes accept anything but still require four bytes of data. These tests must
  // precede text(), which would reject the zero bytes of UTF-16 encoded ASCII.
  static constexpr Masked kBOMs[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& s : kBOMs) {
    if (masked(data, s.mask, s.pat)) return s.type;
  }
  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& s : kImages) {
    if (exact(data, s.sig)) return s.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are masked out.
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (exact(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (exact(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Some literals are split after \x00 because a hex escape takes every hex digit that follows:
  // the 'A' of "AIFF" or "AVI " would become part of it.
  static constexpr Masked kAV[] = {
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "audio/wave"},
  };
  for (const auto& s : kAV) {
    if (masked(data, s.mask, s.pat)) return s.type;
  }
  if (mp4(data)) return "video/mp4";
  if (exact(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // 34 bytes of anything, then "LP".
  static constexpr std::string_view kEOTMask =
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
  static constexpr std::string_view kEOTPat =
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
  if (masked(data, kEOTMask, kEOTPat)) return "application/vnd.ms-fontobject";

  static constexpr Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& s : kRest) {
    if (exact(data, s.sig)) return s.type;
  }
  // Comes last because signatures such as "GIF89a" or "%PDF-" are printable and would pass as
  // text.
  if (text(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace dirod::httpd
