// Reading request bodies into records.
//
// Bodies are parsed by nlohmann-json into a DOM; a record then takes its fields out of it with a
// Binder, following the rules the clients rely on (those of Go's encoding/json):
//   - a key matches a field by its exact name, else without regard to (ASCII) case;
//   - keys that match no field are ignored, a missing key leaves the field as it was;
//   - a value of the wrong JSON type fails the whole decoding;
//   - JSON null leaves a plain field as it was, empties an optional, vector or map, and is handed
//     to records that declare `static constexpr bool kReadsJsonNull = true` (so they may refuse
//     it).
//
// A record reads itself with a static member next to its toJson:
//     static common::Result<Asset> fromJson(const nlohmann::json& j) {
//       Asset a;
//       json::Binder b(j, "Asset");
//       b.Bind("Name", a.Name).Bind("Hash", a.Hash).Bind("Date", a.Date);
//       return b.Done(std::move(a));
//     }
//
// Supported field types: bool, integers and enums (range checked, no fractions), float and
// double, std::string, records with fromJson, std::optional<T>, std::vector<T>,
// std::vector<std::uint8_t> (base64 text, as Go's []byte), maps with string or integer keys.
//
// Error texts follow Go's: "json: cannot unmarshal string into Go struct field Asset.Status of
// type int".
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json/writer.h"

namespace dirod::json {

namespace detail {

template <class T>
concept HasFromJson = requires(const nlohmann::json& j) {
  {T::fromJson(j)};
};
template <class T>
concept ReadsNull = requires {
  T::kReadsJsonNull;
}
&&T::kReadsJsonNull;

// Go's name of a C++ field type, for error texts.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (MapLike<T>) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (requires { T::kJsonTypeName; }) {
    return std::string(T::kJsonTypeName);
  } else {
    return "struct";
  }
}

}  // namespace detail

// Pieces of the binder for readers that walk a DOM by hand (exiftool's rows, a record with its
// own Go type name): the same kinds, texts and key matching as the binder's.

// "string", "number", "bool", "array", "object" or "null", as Go names JSON values.
const char* KindName(const nlohmann::json& j);

// The failure of a value of the wrong kind, in encoding/json's words: "json: cannot unmarshal
// VALUE into Go value of type TYPE", or "... into Go struct field WHERE of type TYPE" when
// `where` ("Record.Key") is given.
common::Error TypeError(std::string_view value, std::string_view where, const std::string& type);

// Decodes a base64 text (standard alphabet, padding required, CR and LF ignored) as Go does.
common::Error DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

// Case-insensitive search of `key` among the object's keys, exact match first; nullptr when
// none matches.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

// Reads `j` into `out` (see the rules above). `where` names the field for error texts.
template <class T>
common::Error ReadValue(const nlohmann::json& j, T& out, std::string_view where = {});

class Binder {
 public:
  // `obj` must be an object (or null, which binds nothing); `typeName` names the record in error
  // texts. Reads nothing until Bind is called.
  Binder(const nlohmann::json& obj, std::string_view typeName);

  // Reads the member named `key` into `field`, unless an earlier Bind failed.
  template <class T>
  Binder& Bind(std::string_view key, T& field) {
    if (err_.Failed() || obj_ == nullptr) return *this;
    const nlohmann::json* v = FindKey(*obj_, key);
    if (v == nullptr) return *this;
    std::string where;
    where.reserve(typeName_.size() + 1 + key.size());
    where.append(typeName_).append(".").append(key);
    err_ = ReadValue(*v, field, where);
    return *this;
  }

  // The first failure, or no error.
  const common::Error& Err() const { return err_; }

  // `value` when every Bind succeeded, else the first failure.
  template <class T>
  common::Result<std::decay_t<T>> Done(T&& value) {
    if (err_.Failed()) return err_;
    return common::Result<std::decay_t<T>>(std::forward<T>(value));
  }

 private:
  const nlohmann::json* obj_ = nullptr;  // null: nothing to bind
  std::string_view typeName_;
  common::Error err_;
};

template <class T>
common::Error ReadValue(const nlohmann::json& j, T& out, std::string_view where) {
  using detail::TypeName;
  using json::TypeError;
  if constexpr (detail::HasFromJson<T>) {
    if (j.is_null() && !detail::ReadsNull<T>) return {};
    auto r = T::fromJson(j);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto e = ReadValue(j, v, where); e.Failed()) return e;
    out = std::move(v);
    return {};
  } else {
    if (j.is_null()) {
      if constexpr (detail::IsVector<T>::value || detail::MapLike<T>) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError(KindName(j), where, TypeName<T>());
      out = j.get<bool>();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> v{};
      if (auto e = ReadValue(j, v, where)) return e;
      out = static_cast<T>(v);
    } else if constexpr (std::is_integral_v<T>) {
      if (!j.is_number()) return TypeError(KindName(j), where, TypeName<T>());
      bool fits = false;
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (fits) out = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        auto s = j.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
          fits = s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
        } else {
          fits = s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
        }
        if (fits) out = static_cast<T>(s);
      }
      if (!fits) return TypeError("number " + j.dump(), where, TypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeError(KindName(j), where, TypeName<T>());
      double d = j.get<double>();
      if constexpr (std::is_same_v<T, float>) {
        if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) {
          return TypeError("number " + j.dump(), where, TypeName<T>());
        }
      }
      out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError(KindName(j), where, TypeName<T>());
      out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (j.is_string()) return DecodeBase64(j.get_ref<const std::string&>(), out);
      if (!j.is_array()) return TypeError(KindName(j), where, TypeName<T>());
      out.clear();
      for (const auto& e : j) {
        std::uint8_t b = 0;
        if (auto err = ReadValue(e, b, where); err.Failed()) return err;
        out.push_back(b);
      }
    } else if constexpr (detail::IsVector<T>::value) {
      if (!j.is_array()) return TypeError(KindName(j), where, TypeName<T>());
      out.clear();
      out.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type v{};
        if (auto err = ReadValue(e, v, where); err.Failed()) return err;
        out.push_back(std::move(v));
      }
    } else if constexpr (detail::MapLike<T>) {
      using K = typename T::key_type;
      if (!j.is_object()) return TypeError(KindName(j), where, TypeName<T>());
      for (const auto& [ks, jv] : j.items()) {
        K key{};
        if constexpr (std::is_same_v<K, std::string>) {
          key = ks;
        } else {
          static_assert(std::is_integral_v<K>, "map keys must be strings or integers");
          nlohmann::json kj;
          try {
            kj = nlohmann::json::parse(ks);
          } catch (const nlohmann::json::exception&) {
            return TypeError("number " + ks, where, TypeName<K>());
          }
          if (!kj.is_number_integer() || ReadValue(kj, key, where).Failed()) {
            return TypeError("number " + ks, where, TypeName<K>());
          }
        }
        typename T::mapped_type v{};
        if (auto err = ReadValue(jv, v, where); err.Failed()) return err;
        out[std::move(key)] = std::move(v);
      }
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON reader: give it a static fromJson");
    }
    return {};
  }
}

}  // namespace dirod::json
