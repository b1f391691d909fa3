#include "common/httpd/header.h"

#include <algorithm>
#include <cctype>

namespace dirod::httpd {

namespace {
bool IsTokenByte(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!std::all_of(out.begin(), out.end(), [](unsigned char c) { return IsTokenByte(c); })) {
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void HeaderMap::Set(std::string_view key, std::string value) {
  std::string k = CanonicalHeaderKey(key);
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return f.first == k; });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(k), std::move(value));
    return;
  }
  it->second = std::move(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](auto& f) { return f.first == k; }),
                fields_.end());
}

void HeaderMap::Add(std::string_view key, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::move(value));
}

std::string HeaderMap::Get(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  for (const auto& [fk, fv] : fields_) {
    if (fk == k) return fv;
  }
  return "";
}

std::vector<std::string> HeaderMap::Values(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  std::vector<std::string> out;
  for (const auto& [fk, fv] : fields_) {
    if (fk == k) out.push_back(fv);
  }
  return out;
}

bool HeaderMap::Has(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return f.first == k; });
}

void HeaderMap::Del(std::string_view key) {
  std::string k = CanonicalHeaderKey(key);
  std::erase_if(fields_, [&](auto& f) { return f.first == k; });
}

}  // namespace dirod::httpd
