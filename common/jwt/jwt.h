// JSON Web Tokens signed with HMAC-SHA256 ("HS256"), as the LibrePhotos web client uses them.
//
// A token text is three parts joined by ".", each base64url without padding: the header JSON
// ({"typ":"JWT","alg":"HS256"}), the claims JSON (keys in byte order, written by our JSON
// writer) and the 32-byte HMAC-SHA256 of "part1.part2" under the signing key. The header's
// "alg" is never read back: verification always uses HMAC-SHA256 under the one key, so a token
// cannot choose its own algorithm.
//
// The daemon's JWTs carry an ordinary login token in the claim "jti" (JWTClaim::Token), so a JWT
// grants nothing of its own: the token inside still has to resolve (user::ValidateTokenAll).
//
// The signing key is a setting: LoadOrCreateJWTKey makes it once from the secure random source
// (19 ASCII letters) and keeps it in the settings table. It is never logged or shown.
//
// Failures are values; their texts are the messages below, wrapped as "outer: inner". Nothing
// here logs.
//
// Thread safety: an Algorithm holds only its key and name and signs with a one-shot HMAC, so
// one instance may be used from several threads; Claims is a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/dbx/dbx.h"
#include "common/error.h"
#include "common/json/json.h"
#include "common/timefmt.h"

namespace dirod::jwt {

// The sentinel failures of decoding and validation (compare with Error::Is).
extern const common::Error ErrMalformedToken;    // "malformed token"
extern const common::Error ErrInvalidSignature;  // "invalid signature"
extern const common::Error ErrTokenExpired;      // "token has expired"
extern const common::Error ErrTokenNotYetValid;  // "token isn't valid yet"
extern const common::Error ErrClaimNotFloat;     // "claim isn't a valid float"

inline constexpr std::string_view kHS256 = "HS256";

// The settings-table key of the signing key.
inline constexpr const char* kKeyJWTSigningKey = "jwt_key";
// Length of a signing key made by LoadOrCreateJWTKey.
inline constexpr std::size_t kJWTKeyLength = 19;

// base64url (RFC 4648 URL-safe alphabet) without "=" padding.
std::string Base64URLEncode(std::string_view bytes);
// The inverse; "=" or any byte outside the alphabet fails with
// "illegal base64 data at input byte N" (CR and LF are skipped, as Go's decoder does).
common::Result<std::string> Base64URLDecode(std::string_view text);

struct Header {
  std::string Typ = "JWT";
  std::string Alg;

  void toJson(json::Writer& w) const;
};

// The claims of one token: claim name to any JSON value.
class Claims {
 public:
  void Set(std::string name, nlohmann::json value);
  // Stores the time as whole Unix seconds.
  void SetTime(std::string name, const common::Time& t);
  // The stored value; absent: the error "claim (<name>) doesn't exist".
  common::Result<nlohmann::json> Get(std::string_view name) const;
  // A JSON number as the Unix second of its integer part (fraction cut toward zero). Absent:
  // Get's error wrapped once more with "claim (<name>) doesn't exist"; any other value:
  // ErrClaimNotFloat.
  common::Result<common::Time> GetTime(std::string_view name) const;
  bool HasClaim(std::string_view name) const;
  const std::map<std::string, nlohmann::json, std::less<>>& All() const { return claimsMap_; }

  // The claims object, keys in byte order, values as Go writes them.
  void toJson(json::Writer& w) const;
  // Claims from a decoded JSON value: an object, or null (no claims).
  static common::Result<Claims> FromDOM(const nlohmann::json& j);

 private:
  std::map<std::string, nlohmann::json, std::less<>> claimsMap_;
};

// A new set of claims holding "iat" = the clock in whole Unix seconds.
Claims NewClaim();

class Algorithm {
 public:
  // An HMAC-SHA256 signer under `key` (its bytes are the HMAC key), named `name` in headers.
  Algorithm(std::string key, std::string name);
  static Algorithm HmacSha256(std::string key) { return Algorithm(std::move(key), "HS256"); }

  Header NewHeader() const { return Header{"JWT", name_}; }

  // HMAC-SHA256 of `text` under the key. A failure of the HMAC is wrapped
  // "Unable to write to HMAC-SHA256".
  common::Result<std::array<uint8_t, 32>> Sign(std::string_view text) const;

  // The token text of `claims`. Failures wrapped "unable to marshal header",
  // "unable to marshal payload" or "unable to sign token".
  common::Result<std::string> Encode(const Claims& claims) const;

  // Reads the claims part of `token` into `target` (a record with fromJson) without verifying
  // anything. Not three parts: ErrMalformedToken; payload not base64url: wrapped
  // "unable to decode base64 payload"; JSON failures unchanged.
  template <class T>
  common::Error DecodeWithBody(std::string_view token, T& target) const {
    auto dom = payloadDOM(token);
    if (!dom) return dom.error();
    return json::ReadValue(*dom, target);
  }

  // DecodeWithBody into Claims; any failure wrapped once more "unable to decode base64 payload".
  common::Result<Claims> Decode(std::string_view token) const;

  // Decode, then the signature (constant-time compare), "exp" and "nbf" checks, each ending
  // the call: "failed to validate signature: invalid signature", "failed to validate exp:
  // token has expired", "failed to validate nbf: token isn't valid yet". The decoded claims are
  // stored in *out (when given) as soon as decoding succeeds, also when a check fails.
  common::Error DecodeAndValidate(std::string_view token, Claims* out = nullptr) const;
  common::Error Validate(std::string_view token) const { return DecodeAndValidate(token); }

 private:
  common::Result<nlohmann::json> payloadDOM(std::string_view token) const;

  std::string key_;
  std::string name_;
};

// The record the claims of the daemon's JWTs are read into. Absent keys and JSON null leave a
// field empty; other keys are ignored; a value of the wrong JSON type fails the decoding.
struct JWTClaim {
  float Confidence = 0;                // "confidence"
  int64_t Exp = 0;                     // "exp"
  int64_t IssueAt = 0;                 // "iat"
  std::string Token;                   // "jti": the login token
  std::string TokenType;               // "token_type": "access" or "refresh"
  int UserID = 0;                      // "user_id"
  std::string FirstName;               // "first_name"
  std::string LastName;                // "last_name"
  std::string Name;                    // "name"
  bool IsAdmin = false;                // "is_admin"
  std::string NextcloudServerAddress;  // "nextcloud_server_address"
  std::string NextcloudUsername;       // "nextcloud_username"
  std::string ScanDir;                 // "scan_directory"
  int SearchTopk = 0;                  // "semantic_search_topk"

  static common::Result<JWTClaim> fromJson(const nlohmann::json& j);
};

// A JWT of the daemon for a login: "iat" and "exp" (now + lifetime) in whole Unix seconds, "jti"
// the login token, "token_type" as given ("access" or "refresh"), "user_id", "name", and the
// fixed claims the web client expects.
common::Result<std::string> EncodeJWTClaim(std::string_view key, int64_t userID,
                                           std::string_view userName, std::string_view token,
                                           std::string_view tokenType, common::Duration lifetime);

// Blanks in front of `text` are dropped (the middleware passes what follows "Bearer"), then the
// token is verified (DecodeAndValidate under `key`) and read into a JWTClaim.
common::Result<JWTClaim> DecodeJWTClaim(std::string_view key, std::string_view text);

// The signing key kept under kKeyJWTSigningKey in the settings table. Missing (or empty): a new
// key of 19 ASCII letters from the secure random source is stored and returned. Read and write
// failures are returned; run it inside a database step at start-up.
common::Result<std::string> LoadOrCreateJWTKey(dbx::Tx& tx);

}  // namespace dirod::jwt
