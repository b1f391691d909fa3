/*
 * Produces the text of JSON strings, numbers and base64 for the Writer. The number methods call
 * sep() before they append, because sep() decides on a comma from the last byte in the buffer.
 * Float64 and Float32 share one template that works at the precision of each type. AppendString
 * copies plain runs whole and stops only at bytes marked in a table, checking multi-byte sequences
 * with ValidRuneLen.
 */
#include "common/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace dirod::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need a look: everything but printable ASCII (and DEL) minus the quote, the
// backslash and (when HTML-safe) the three HTML characters; all bytes from 0x80 (UTF-8 to
// validate).
struct WorkTable {
  bool work[256];
  constexpr explicit WorkTable(bool html) : work() {
    for (int c = 0; c < 256; ++c) work[c] = c < 0x20 || c >= 0x80;
    work[static_cast<int>('"')] = true;
    work[static_cast<int>('\\')] = true;
    work[static_cast<int>('<')] = html;
    work[static_cast<int>('>')] = html;
    work[static_cast<int>('&')] = html;
  }
};
constexpr WorkTable kWorkHTML(true);
constexpr WorkTable kWorkMinimal(false);

}  // namespace

// The lead byte fixes the length, and a narrower range for the second byte shuts out malformed
// sequences that have the right shape. 80 to C1 and F5 to FF never start a sequence.
std::size_t detail::ValidRuneLen(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The bound is tested before the read, so a sequence cut off by the end of the text gives 0.
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 the surrogate U+D800.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 8F BF BF would be U+FFFF in one byte too many, and F4 90 80 80 would be U+110000.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

namespace {

// Shortest digits and decimal exponent of a finite, non-zero value, from to_chars' scientific
// form "d.ddde±XX": digits "dddd", exponent XX (the position of the first digit).
template <class F>
int shortestDigits(F v, char* digits, int* ndigits) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. 1250 comes
  // out as 1.25e+03, so digits are 125 and the exponent is 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* p = buf;
  if (*p == '-') ++p;
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  *ndigits = n;
  int exp = 0;
  // from_chars accepts a minus but no plus, so the plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  return exp;
}

// Go's encoding/json float text: strconv 'f' format for 1e-6 <= |v| < 1e21, else 'e' format
// with a two-digit negative exponent shortened (e-07 becomes e-7).
template <class F>
void appendGoFloat(std::string& out, F v) {
  if (v == 0) {
    if (std::signbit(v)) out.push_back('-');
    out.push_back('0');
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  F a = std::fabs(v);
  char digits[32];
  int n = 0;
  int exp = shortestDigits(a, digits, &n);
  bool eform = a < F(1e-6) || a >= F(1e21);
  if (eform) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int e = exp < 0 ? -exp : exp;
    if (e < 10) {
      if (exp >= 0) out.push_back('0');  // Go keeps e+0X, shortens only e-0X
      out.push_back(static_cast<char>('0' + e));
    } else {
      char eb[8];
      auto r = std::to_chars(eb, eb + sizeof eb, e);
      out.append(eb, r.ptr);
    }
    return;
  }
  if (exp >= 0) {
    // 1250 has digits 125 and exponent 3: four integer digits, so one zero is added. 12.5 has the
    // same digits and exponent 1, so the point goes after two.
    int intDigits = exp + 1;
    if (n <= intDigits) {
      out.append(digits, n);
      out.append(static_cast<std::size_t>(intDigits - n), '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, n - intDigits);
    }
  } else {
    // 0.00125 has exponent -3, hence two zeros between the point and 125.
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
}

common::Error unsupported(double v) {
  if (std::isnan(v)) return common::Error::New("json: unsupported value: NaN");
  return common::Error::New(v > 0 ? "json: unsupported value: +Inf"
                                  : "json: unsupported value: -Inf");
}

}  // namespace

void AppendString(std::string& out, std::string_view str, Escape mode) {
  const bool html = mode == Escape::kHTMLSafe;
  const bool* work = html ? kWorkHTML.work : kWorkMinimal.work;
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const std::size_t n = str.size();
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  for (;;) {
    while (i < n && !work[s[i]]) ++i;
    if (i == n) break;
    unsigned char b = s[i];
    if (b < 0x80) {
      out.append(str.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    std::size_t len = detail::ValidRuneLen(s + i, n - i);
    if (len == 0) {
      out.append(str.data() + start, i - start);
      out.append("\\ufffd", 6);
      // Moves on by one byte only, so a broken sequence gives one escape per byte: a trailing E2
      // 82 yields two.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (html && len == 3 && b == 0xE2 && s[i + 1] == 0x80 &&
        (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(str.data() + start, i - start);
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence that needs no escape stays in the pending run, as start does not move.
    i += len;
  }
  out.append(str.data() + start, n - start);
  out.push_back('"');
}

void AppendFloat64(std::string& out, double v) { appendGoFloat(out, v); }
// Stays in float all the way: widened to double first, 0.1f would print as 0.10000000149011612.
void AppendFloat32(std::string& out, float v) { appendGoFloat(out, v); }

void AppendBase64(std::string& out, const std::uint8_t* d, std::size_t n) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], kAlpha[v & 63]};
    out.append(q, 4);
  }
  if (n - i == 1) {
    // The byte 4D has 19 as its top six bits; its last two, filled up with zeros, make 16, giving
    // TQ==.
    std::uint32_t v = d[i] << 16;
    char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], '=', '='};
    out.append(q, 4);
  } else if (n - i == 2) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], '='};
    out.append(q, 4);
  }
}

void Writer::Int(std::int64_t v) {
  sep();
  // Twenty characters hold any 64-bit value with its sign, so to_chars cannot run out of room and
  // its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Float64(double v) {
  // Tested before sep(), so a refused value leaves the buffer as it was; after a key the output
  // then lacks a value, which is why it must be dropped.
  if (!std::isfinite(v)) {
    Fail(unsupported(v));
    return;
  }
  sep();
  appendGoFloat(*out_, v);
}

void Writer::Float32(float v) {
  if (!std::isfinite(v)) {
    Fail(unsupported(v));
    return;
  }
  sep();
  appendGoFloat(*out_, v);
}

}  // namespace dirod::json
