/*
 * Builds and checks signed tokens, and keeps the signing key in the settings table. Outgoing
 * claims are gathered in a Claims map, serialized to JSON, encoded as base64url behind a fixed
 * header and signed over exactly that text. Incoming text is split at its dots, its middle part is
 * decoded back to a DOM, and only then are the signature, "exp" and "nbf" checked. DecodeJWTClaim
 * runs those checks before reading the same payload a second time into the typed record, because
 * DecodeWithBody verifies nothing itself.
 */
#include "common/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/conf/conf.h"
#include "common/errors.h"
#include "common/random.h"

namespace dirod::jwt {

using common::Error;
using common::Result;

const Error ErrMalformedToken = Error::New("malformed token");
const Error ErrInvalidSignature = Error::New("invalid signature");
const Error ErrTokenExpired = Error::New("token has expired");
const Error ErrTokenNotYetValid = Error::New("token isn't valid yet");
const Error ErrClaimNotFloat = Error::New("claim isn't a valid float");

namespace {

// The index of a character is its 6-bit value. urlValue is the inverse of this table, so the two
// must change together.
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view kAsciiLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Returns 0 to 63, or -1 for a byte outside the alphabet, which includes "=", "+" and "/".
int urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Splits a token text at every "."; exactly three parts or ErrMalformedToken.
Result<std::array<std::string_view, 3>> splitToken(std::string_view token) {
  std::array<std::string_view, 3> parts;
  size_t n = 0;
  size_t start = 0;
  while (true) {
    // For "a.b.c" the dots are found at 1 and 3, and the third search finds none and ends the
    // loop. An empty part is accepted here, so "a..c" also splits into three.
    size_t dot = token.find('.', start);
    // Tested before the store, so a fourth part as in "a.b.c.d" fails instead of writing past the
    // end of the array.
    if (n == 3) return ErrMalformedToken;
    parts[n++] = token.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return ErrMalformedToken;
  return parts;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Exact length without padding, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4, and a
  // 32-byte MAC gives 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes, highest first: "Man"
    // is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu". Going through unsigned char keeps bytes
    // above 0x7F from being sign-extended.
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += kURLAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One byte left over fills 8 of the 12 bits in two characters, and the low 4 are zero: "f"
  // (0x66) gives 25 and 32, so "Zg".
  if (rest == 1) {
    uint32_t v = uint32_t{s[i]} << 16;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;
  size_t lastPos = 0;  // position of the last character taken
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    // Skipped characters still advance pos, so the position in an error counts them.
    if (c == '\r' || c == '\n') continue;
    const int v = urlValue(c);
    if (v < 0)
      return common::Errorf("illegal base64 data at input byte %d", static_cast<long long>(pos));
    // At most four characters are collected before the reset below, so acc stays within 24 bits.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    lastPos = pos;
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  // A single leftover character carries 6 bits, too few for a byte. The error names that character
  // rather than the end of the text, which may be followed by line breaks.
  if (have == 1) {
    return common::Errorf("illegal base64 data at input byte %d", static_cast<long long>(lastPos));
  }
  // Two characters hold 12 bits, of which the upper 8 are the byte: "Zg" is 25 * 64 + 32 = 1632,
  // and 1632 >> 4 is 102, "f". Three characters hold 18 bits, giving two bytes with 2 bits
  // dropped.
  if (have == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (have == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

// ---- Header and Claims ------------------------------------------------------------------------

void Header::toJson(json::Writer& w) const {
  w.BeginObject();
  // The order of these two fields fixes the bytes of the first token part, which the signature
  // covers.
  w.Field("typ", Typ);
  w.Field("alg", Alg);
  w.EndObject();
}

void Claims::Set(std::string name, nlohmann::json value) {
  // Setting a name again replaces its earlier value.
  claimsMap_[std::move(name)] = std::move(value);
}

void Claims::SetTime(std::string name, const common::Time& t) { Set(std::move(name), t.Unix()); }

Result<nlohmann::json> Claims::Get(std::string_view name) const {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  auto it = claimsMap_.find(name);
  if (it == claimsMap_.end()) return common::Errorf("claim (%s) doesn't exist", name);
  return it->second;
}

Result<common::Time> Claims::GetTime(std::string_view name) const {
  auto v = Get(name);
  if (!v) return common::Wrapf(v.error(), "claim (%s) doesn't exist", name);
  const nlohmann::json& j = *v;
  if (j.is_number_integer()) return common::Time::FromUnix(j.get<int64_t>());
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    return common::Time::FromUnix(u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                      ? std::numeric_limits<int64_t>::max()
                                      : static_cast<int64_t>(u));
  }
  if (j.is_number_float()) {
    const double d = std::trunc(j.get<double>());
    // Far outside any real time: clamp instead of an undefined conversion.
    constexpr double kLimit = 9.2e18;
    // kLimit lies just under the int64_t maximum of about 9.223e18, so the cast below stays in
    // range; a claim of 1e30 becomes 9.2e18.
    const double c = d > kLimit ? kLimit : (d < -kLimit ? -kLimit : d);
    return common::Time::FromUnix(static_cast<int64_t>(c));
  }
  // Strings reach this point even when they hold digits, and so does a claim that is present but
  // null.
  return ErrClaimNotFloat;
}

bool Claims::HasClaim(std::string_view name) const { return claimsMap_.contains(name); }

void Claims::toJson(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [k, v] : claimsMap_) {
    w.Key(k);
    json::WriteDOM(w, v);
  }
  w.EndObject();
}

Result<Claims> Claims::FromDOM(const nlohmann::json& j) {
  Claims c;
  // A null payload counts as an empty set of claims, while an array, string or number is an error.
  if (j.is_null()) return c;
  if (!j.is_object()) {
    return common::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                          json::KindName(j));
  }
  for (const auto& [k, v] : j.items()) c.claimsMap_[k] = v;
  return c;
}

Claims NewClaim() {
  Claims c;
  c.SetTime("iat", common::Time::Now());
  return c;
}

// ---- Algorithm ---------------------------------------------------------------------------------

Algorithm::Algorithm(std::string key, std::string name)
    : key_(std::move(key)), name_(std::move(name)) {}

Result<std::array<uint8_t, 32>> Algorithm::Sign(std::string_view text) const {
  std::array<uint8_t, 32> mac{};
  unsigned int len = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &len);
  // HMAC reports failure with a null pointer. The length test also ensures that the whole 32-byte
  // array was filled.
  if (ok == nullptr || len != mac.size()) {
    return common::Wrap(Error::New("HMAC-SHA256 failed"), "Unable to write to HMAC-SHA256");
  }
  return mac;
}

Result<std::string> Algorithm::Encode(const Claims& claims) const {
  auto header = json::Marshal(NewHeader());
  if (!header) return common::Wrap(header.error(), "unable to marshal header");
  auto payload = json::Marshal(claims);
  if (!payload) return common::Wrap(payload.error(), "unable to marshal payload");
  std::string token = Base64URLEncode(*header);
  token += '.';
  token += Base64URLEncode(*payload);
  // Must run before the second dot is appended: at this point token holds exactly
  // "header.payload", the text that DecodeAndValidate signs again.
  auto sig = Sign(token);
  if (!sig) return common::Wrap(sig.error(), "unable to sign token");
  token += '.';
  token +=
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  return token;
}

Result<nlohmann::json> Algorithm::payloadDOM(std::string_view token) const {
  auto parts = splitToken(token);
  if (!parts) return parts.error();
  // Only the middle part is decoded. The views in parts point into token's buffer, so they are
  // used while the caller's text is alive.
  auto payload = Base64URLDecode((*parts)[1]);
  if (!payload) return common::Wrap(payload.error(), "unable to decode base64 payload");
  return json::Parse(*payload);
}

Result<Claims> Algorithm::Decode(std::string_view token) const {
  auto dom = payloadDOM(token);
  if (!dom) return common::Wrap(dom.error(), "unable to decode base64 payload");
  auto claims = Claims::FromDOM(*dom);
  if (!claims) return common::Wrap(claims.error(), "unable to decode base64 payload");
  return claims;
}

Error Algorithm::DecodeAndValidate(std::string_view token, Claims* out) const {
  auto claims = Decode(token);
  if (!claims) return claims.error();
  // Copied rather than moved, since the time checks below still read claims. The caller must look
  // at the returned error before relying on *out.
  if (out != nullptr) *out = *claims;

  // 1. The signature over "part1.part2", compared as base64url text in constant time.
  const size_t lastDot = token.rfind('.');
  const std::string_view signedText = token.substr(0, lastDot);
  const std::string_view given = token.substr(lastDot + 1);
  auto sig = Sign(signedText);
  if (!sig) {
    return common::Wrap(common::Wrap(sig.error(), "unable to sign token for validation"),
                        "failed to validate signature");
  }
  const std::string want =
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  // The length is compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (given.size() != want.size() || CRYPTO_memcmp(given.data(), want.data(), want.size()) != 0) {
    return common::Wrap(ErrInvalidSignature, "failed to validate signature");
  }

  // The clock is read once so that both time checks judge the token at the same moment.
  const common::Time now = common::Time::Now();
  // 2. "exp": a time strictly before now has expired.
  if (claims->HasClaim("exp")) {
    // An absent claim skips its check, but one that is present and not a number fails the token.
    auto exp = claims->GetTime("exp");
    if (!exp) return common::Wrap(exp.error(), "failed to validate exp");
    if (exp->Before(now)) return common::Wrap(ErrTokenExpired, "failed to validate exp");
  }
  // 3. "nbf": a time strictly after now is not valid yet.
  if (claims->HasClaim("nbf")) {
    auto nbf = claims->GetTime("nbf");
    if (!nbf) return common::Wrap(nbf.error(), "failed to validate nbf");
    if (nbf->After(now)) return common::Wrap(ErrTokenNotYetValid, "failed to validate nbf");
  }
  return {};
}

// ---- The daemon's claims ------------------------------------------------------------------------

Result<JWTClaim> JWTClaim::fromJson(const nlohmann::json& j) {
  JWTClaim c;
  json::Binder b(j, "JWTClaim");
  // These keys match the ones EncodeJWTClaim sets; renaming one means changing both places.
  b.Bind("confidence", c.Confidence)
      .Bind("exp", c.Exp)
      .Bind("iat", c.IssueAt)
      .Bind("jti", c.Token)
      .Bind("token_type", c.TokenType)
      .Bind("user_id", c.UserID)
      .Bind("first_name", c.FirstName)
      .Bind("last_name", c.LastName)
      .Bind("name", c.Name)
      .Bind("is_admin", c.IsAdmin)
      .Bind("nextcloud_server_address", c.NextcloudServerAddress)
      .Bind("nextcloud_username", c.NextcloudUsername)
      .Bind("scan_directory", c.ScanDir)
      .Bind("semantic_search_topk", c.SearchTopk);
  return b.Done(std::move(c));
}

Result<std::string> EncodeJWTClaim(std::string_view key, int64_t userID, std::string_view userName,
                                   std::string_view token, std::string_view tokenType,
                                   common::Duration lifetime) {
  const Algorithm alg = Algorithm::HmacSha256(std::string(key));
  Claims c = NewClaim();
  c.Set("token_type", std::string(tokenType));
  // This is a second clock reading, after the one for "iat", so "exp" minus "iat" can exceed the
  // lifetime by a second when a second boundary falls between them.
  c.SetTime("exp", common::Time::Now().Add(lifetime));
  c.Set("jti", std::string(token));
  c.Set("user_id", userID);
  c.Set("name", std::string(userName));
  c.Set("confidence", 0.1);
  c.Set("first_name", "");
  c.Set("is_admin", false);
  c.Set("last_name", "");
  // Stored as JSON null, unlike the empty strings around it; both are read back as an empty field.
  c.Set("nextcloud_server_address", nullptr);
  c.Set("nextcloud_username", nullptr);
  c.Set("scan_directory", "");
  c.Set("semantic_search_topk", 0);
  return alg.Encode(c);
}

// Only spaces are stripped, not tabs. A space left in front would become part of the signed text
// and make the signature differ.
Result<JWTClaim> DecodeJWTClaim(std::string_view key, std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const Algorithm alg = Algorithm::HmacSha256(std::string(key));
  // This has to come first, since the read that follows would accept a payload with a bad
  // signature or a past "exp".
  if (Error e = alg.DecodeAndValidate(text); e.Failed()) return e;
  JWTClaim claim;
  if (Error e = alg.DecodeWithBody(text, claim); e.Failed()) return e;
  return claim;
}

Result<std::string> LoadOrCreateJWTKey(dbx::Tx& tx) {
  auto stored = conf::GetConfValue(tx, kKeyJWTSigningKey);
  if (stored && !stored->empty()) return stored;
  // Only a missing row may lead to a new key. Any other read failure is returned, because
  // replacing an existing key would make the tokens already signed with it fail.
  if (!stored && !common::IsErrNoRows(stored.error())) return stored.error();
  std::string key = common::RandomStringWithCharset(kJWTKeyLength, kAsciiLetters);
  if (Error e = conf::SetConfValue(tx, kKeyJWTSigningKey, key); e.Failed()) return e;
  return key;
}

}  // namespace dirod::jwt
