/*
 * Keeps header fields in one flat list of key and value pairs, where every stored key has passed
 * through CanonicalHeaderKey. Set and Add do that conversion, and the look-ups rely on it: they
 * scan the list from the front and let SameKey match the caller's spelling against the stored
 * form. A key put into the list in another form could no longer be found.
 */
#include "common/httpd/header.h"

#include <algorithm>

namespace dirod::httpd {

namespace {

// ASCII only, whatever the process locale (a header name is ASCII).
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](unsigned char c) { return IsTokenByte(c); });
}

// Whether CanonicalHeaderKey(key) == canonical, without making the canonical form (each
// header lookup would allocate it otherwise).
bool SameKey(std::string_view canonical, std::string_view key) {
  if (canonical.size() != key.size()) return false;
  // CanonicalHeaderKey leaves a key with a non-token byte unchanged, so such a key matches only
  // byte for byte.
  if (!IsToken(key)) return canonical == key;
  // The same case rule as in CanonicalHeaderKey, so the two must change together: "content-TYPE"
  // is compared as "Content-Type", one byte at a time.
  bool upper = true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = upper ? asciiUpper(key[i]) : asciiLower(key[i]);
    if (c != canonical[i]) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!IsToken(out)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

void HeaderMap::Set(std::string_view key, std::string value) {
  auto same = [&](const auto& f) { return SameKey(f.first, key); };
  auto it = std::find_if(fields_.begin(), fields_.end(), same);
  if (it == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
    return;
  }
  // The first match keeps its place in the order and the later ones go, so one value remains; `it
  // + 1` is valid because `it` is not the end.
  it->second = std::move(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), same), fields_.end());
}

void HeaderMap::Add(std::string_view key, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

std::string HeaderMap::Get(std::string_view key) const {
  for (const auto& [fk, fv] : fields_) {
    if (SameKey(fk, key)) return fv;
  }
  return "";
}

std::vector<std::string> HeaderMap::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [fk, fv] : fields_) {
    if (SameKey(fk, key)) out.push_back(fv);
  }
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return SameKey(f.first, key); });
}

void HeaderMap::Del(std::string_view key) {
  std::erase_if(fields_, [&](const auto& f) { return SameKey(f.first, key); });
}

}  // namespace dirod::httpd
