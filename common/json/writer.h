// The JSON writer behind every reply body.
//
// It writes the exact bytes the clients of this daemon expect (they were written against Go's
// encoding/json): fields in the order the record writes them, `<` `>` `&` U+2028 U+2029 escaped
// as \u003c \u003e \u0026 \u2028 \u2029, other control characters as \n \r \t or \u00XX, every
// byte that is not valid UTF-8 as \ufffd, numbers in Go's shortest form (float fields at 32-bit
// precision), map keys sorted by their bytes, and NaN or an infinity refused.
//
// A record writes itself with a member
//     void toJson(json::Writer& w) const {
//       w.BeginObject();
//       w.Field("Name", Name);               // always written
//       w.FieldOmitEmpty("Metadatas", Metadatas);  // Go's omitempty
//       w.EndObject();
//     }
// Values of any supported type go through Writer::Value (see the table above Value).
//
// Nullable values: std::optional<T> writes null when empty (a Go pointer or nil slice/map);
// NilList<T> / NilMap<K, V> name the common cases. A plain std::vector always writes [...] (an
// empty one writes []), a plain map always writes {...}.
//
// Failures are sticky: the first unsupported value (NaN, an infinity, a value a record refuses)
// is kept in Err() and the output must then be thrown away; writing goes on harmlessly.
//
// A Writer is a plain value used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace dirod::json {

class Writer;

// A list that may be nil: nullopt writes null, a (possibly empty) vector writes [...].
template <class T>
using NilList = std::optional<std::vector<T>>;
// A map that may be nil: nullopt writes null, a (possibly empty) map writes {...}.
template <class K, class V>
using NilMap = std::optional<std::map<K, V>>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept HasToJson = requires(const T& v, Writer& w) {
  v.toJson(w);
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

namespace detail {
// Length of the valid UTF-8 sequence at s (1 to 4, by Go's utf8.DecodeRune rules: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when it does not start one. n >= 1.
std::size_t ValidRuneLen(const unsigned char* s, std::size_t n);
}  // namespace detail

// Appends the Go form of a float64 / float32 to `out` (no NaN or infinity check).
void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);
// Which characters a JSON string escapes beyond the quote, the backslash and the control
// characters (always \n \r \t or \u00XX), with every byte that is not valid UTF-8 as \ufffd.
enum class Escape {
  // Go's encoding/json: also `<` `>` `&` as \u003c \u003e \u0026 and U+2028 U+2029 as
  // \u2028 \u2029 (every reply body and file this daemon writes as JSON).
  kHTMLSafe,
  // Only what JSON requires: `<` `>` `&` U+2028 U+2029 stay as they are (the error reply text,
  // so that a text with nothing to escape reads byte for byte as it was logged).
  kMinimal,
};

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s, Escape mode = Escape::kHTMLSafe);
// Appends the standard base64 text (with padding) of `data`.
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t n);

class Writer {
 public:
  // Writes into a buffer of its own (see Out / Take).
  Writer() : out_(&own_) {}
  // Appends to *out, which must outlive the writer.
  explicit Writer(std::string* out) : out_(out), start_(out->size()) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::string& Out() { return *out_; }
  std::string Take() { return std::move(*out_); }

  // The first failure, or no error.
  const common::Error& Err() const { return err_; }
  bool Ok() const { return err_.IsNone(); }
  // Records a failure (the first one is kept).
  void Fail(common::Error err) {
    if (err_.IsNone()) err_ = std::move(err);
  }

  void BeginObject() {
    sep();
    out_->push_back('{');
  }
  void EndObject() { out_->push_back('}'); }
  void BeginArray() {
    sep();
    out_->push_back('[');
  }
  void EndArray() { out_->push_back(']'); }
  // The key of the next object member.
  void Key(std::string_view key) {
    sep();
    AppendString(*out_, key);
    out_->push_back(':');
  }

  void Null() {
    sep();
    out_->append("null", 4);
  }
  void Bool(bool v) {
    sep();
    if (v) {
      out_->append("true", 4);
    } else {
      out_->append("false", 5);
    }
  }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float64(double v);  // fails on NaN / ±Inf
  void Float32(float v);   // fails on NaN / ±Inf
  void String(std::string_view v) {
    sep();
    AppendString(*out_, v);
  }
  // Standard base64 text of the bytes, quoted (Go's []byte).
  void Bytes(const std::uint8_t* data, std::size_t n) {
    sep();
    out_->push_back('"');
    AppendBase64(*out_, data, n);
    out_->push_back('"');
  }
  // A complete JSON value written as is.
  void Raw(std::string_view json) {
    sep();
    out_->append(json);
  }

  // Writes any supported value:
  //   bool                                    true / false
  //   signed / unsigned integers, enums       decimal
  //   float / double                          Go shortest form at that precision
  //   std::string, string_view, const char*   escaped string
  //   records with toJson(Writer&) const      whatever the record writes
  //   std::optional<T>                        null or T
  //   std::vector<std::uint8_t>               base64 string (Go's []byte)
  //   std::vector<T>                          [ ... ]
  //   maps with string, integer or enum keys  { ... } with keys sorted by their text's bytes
  template <class T>
  void Value(const T& v);

  // Key and value.
  template <class T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Value(v);
  }
  // Key and value unless the value is empty in Go's omitempty sense: false, 0, an empty string,
  // vector or map, or an empty optional (an optional that holds a value is always written).
  template <class T>
  void FieldOmitEmpty(std::string_view key, const T& v) {
    if (!IsEmpty(v)) Field(key, v);
  }

  template <class T>
  static bool IsEmpty(const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      return !v.has_value();
    } else if constexpr (std::is_arithmetic_v<T>) {
      return v == T{};
    } else if constexpr (std::is_enum_v<T>) {
      return v == T{};
    } else if constexpr (requires { v.empty(); }) {
      return v.empty();
    } else {
      return false;  // records are never empty
    }
  }

 private:
  // Writes the comma that separates this value or key from the one before.
  void sep() {
    if (out_->size() > start_) {
      char c = out_->back();
      if (c != '{' && c != '[' && c != ':') out_->push_back(',');
    }
  }
  template <class M>
  void mapValue(const M& m);

  std::string own_;
  std::string* out_;
  std::size_t start_ = 0;
  common::Error err_;
};

namespace detail {
template <class K>
std::string KeyText(const K& k) {
  if constexpr (StringLike<K>) {
    return std::string(std::string_view(k));
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(k));
  } else {
    static_assert(std::is_integral_v<K>, "map keys must be strings, integers or enums");
    return std::to_string(k);
  }
}
}  // namespace detail

template <class M>
void Writer::mapValue(const M& m) {
  using K = typename M::key_type;
  BeginObject();
  if constexpr (std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
    // std::map<std::string, ...> is already in byte order.
    for (const auto& [k, v] : m) Field(k, v);
  } else {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) items.emplace_back(detail::KeyText<K>(k), &v);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : items) Field(k, *v);
  }
  EndObject();
}

template <class T>
void Writer::Value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Value(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    Float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    Float64(v);
  } else if constexpr (detail::HasToJson<T>) {
    v.toJson(*this);
  } else if constexpr (detail::StringLike<T>) {
    String(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Value(*v);
    } else {
      Null();
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    Bytes(v.data(), v.size());
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Value(e);
    EndArray();
  } else if constexpr (detail::MapLike<T>) {
    mapValue(v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it toJson(json::Writer&) const");
  }
}

}  // namespace dirod::json
