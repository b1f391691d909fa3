/*
 * Draws random texts by rejection sampling: a random number is reduced modulo the charset's size
 * only if it lies below a multiple of that size. Charsets of up to 256 bytes use buffers of
 * single-byte draws, longer ones a four-byte number per character.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "common/logger/logger.h"

namespace dirod::common {

namespace {

void FillRandom(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    logger::Std().Fatalf("random source failed");
    std::abort();
  }
}

}  // namespace

std::string RandomStringWithCharset(size_t length, std::string_view charset) {
  std::string out;
  if (charset.empty()) return out;
  out.reserve(length);
  const uint64_t n = charset.size();
  if (n <= 256) {
    // One byte per draw; bytes at or above `limit` would favour the first characters.
    const unsigned limit = 256 - 256 % n;
    // With 36 characters `limit` is 256 - 4 = 252, so bytes 252 to 255 are skipped and each
    // character owns 7 values. With 256 characters nothing is skipped.
    std::array<unsigned char, 64> buf;
    while (out.size() < length) {
      FillRandom(buf.data(), buf.size());
      for (unsigned char b : buf) {
        if (b >= limit) continue;
        out.push_back(charset[b % n]);
        if (out.size() == length) break;
      }
    }
    return out;
  }
  // Longer charsets: 32 bits per draw.
  const uint64_t span = uint64_t{1} << 32;
  const uint64_t limit = span - span % n;
  while (out.size() < length) {
    std::array<unsigned char, 4> b;
    FillRandom(b.data(), b.size());
    uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (v >= limit) continue;
    out.push_back(charset[v % n]);
  }
  return out;
}

}  // namespace dirod::common
