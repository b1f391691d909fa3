#include "common/strings.h"

#include <locale.h>

#include <array>
#include <clocale>
#include <cwctype>
#include <utility>

namespace dirod::common {

namespace {

// Decodes one rune at the front of `s` the way Go's utf8.DecodeRuneInString does: overlong
// forms, surrogates and values above U+10FFFF are invalid. Returns the rune and its width, or
// -1 and width 1 for an invalid byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  constexpr std::pair<char32_t, size_t> kBad{static_cast<char32_t>(-1), 1};
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    if (c0 == 0xE0 && b(1) < 0xA0) return kBad;  // overlong
    if (c0 == 0xED && b(1) > 0x9F) return kBad;  // surrogate
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    if (c0 == 0xF0 && b(1) < 0x90) return kBad;  // overlong
    if (c0 == 0xF4 && b(1) > 0x8F) return kBad;  // above U+10FFFF
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return kBad;
}

// Runes that the C library counts as printable but Go does not: spaces other than U+0020,
// line and paragraph separators, format characters and private use (Unicode 15).
// clang-format off
constexpr std::array<std::pair<char32_t, char32_t>, 33> kNotPrintable = {{
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
    // C1 controls and some noncharacters: the C library already refuses them; listed so
    // that the fallback without its tables does too.
    {0x0080, 0x009F}, {0xFFFE, 0xFFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
    {0xFDD0, 0xFDEF}, {0x10FFFE, 0x10FFFF},
}};
// clang-format on

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const auto& [lo, hi] : kNotPrintable) {
    if (r >= lo && r <= hi) return false;
  }
  // Assigned graphic characters: the C library's UTF-8 tables know which code points are
  // assigned. Without the C.UTF-8 locale every remaining rune counts as printable.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view part : Split(list, ',')) {
    if (EqualFold(TrimBlanks(part), token)) return true;
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = DecodeRune(text);
    if (r == static_cast<char32_t>(-1)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

Result<std::int64_t> Atoi(std::string_view text, int bitSize) {
  auto fail = [&](const char* why) {
    return Errorf("strconv.Atoi: parsing %s: %s", Quote(text), why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  if (bitSize < 1 || bitSize > 64) bitSize = 64;
  // The magnitude of the most negative value: 2^(bitSize-1); the largest positive is one less.
  const std::uint64_t cutoff = std::uint64_t{1} << (bitSize - 1);
  const std::uint64_t limit = negative ? cutoff : cutoff - 1;
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (overflow || v > (limit - d) / 10) {
      overflow = true;  // keep reading: a later non-digit is a syntax failure first
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

}  // namespace dirod::common
