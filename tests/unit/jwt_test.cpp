/*
 * Exercises the making and checking of HS256 tokens, from the raw Algorithm up to the claim record
 * that EncodeJWTClaim and DecodeJWTClaim exchange, and the storage of the signing key in a
 * database. Good tokens come from the library itself or from a known example; odd ones are put
 * together by makeToken, which signs any header and payload it is given. Tests then change, cut or
 * misdeclare tokens and compare the error texts. The outcome hangs on the key, the signature, the
 * payload and its times, while the header's content is not consulted.
 */
#include "common/jwt/jwt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/dbx/dbx.h"

using namespace dirod;
using common::Error;
namespace fs = std::filesystem;

namespace {

// The HS256 example token of jwt.io, signed by another implementation under this key.
constexpr const char* kExampleKey = "your-256-bit-secret";
constexpr const char* kExampleToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

constexpr const char* kKey = "abcdefghijKLMNOPQRS";

std::string b64(std::string_view s) { return jwt::Base64URLEncode(s); }

// A token with the given header and payload JSON texts, signed with HMAC-SHA256 under `key`.
std::string makeToken(const std::string& key, const std::string& header,
                      const std::string& payload) {
  // The signature covers the two encoded parts with the dot between them. The header goes in
  // unchecked, so a test can name one algorithm and sign with another.
  std::string text = b64(header) + "." + b64(payload);
  auto sig = jwt::Algorithm::HmacSha256(key).Sign(text);
  EXPECT_TRUE(sig);
  // The signature is raw bytes and may contain zeros, so its length is passed along.
  return text + "." +
         b64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

// Cuts the token at its two dots and decodes one part: index 0 is the header, 1 the payload, any
// other value the signature. In "aa.bbb.c" the dots are at 2 and 6, so the payload is the 6 - 2 -
// 1 = 3 characters from position 3.
std::string decodedPart(const std::string& token, int index) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  std::string_view part = index == 0   ? std::string_view(token).substr(0, a)
                          : index == 1 ? std::string_view(token).substr(a + 1, b - a - 1)
                                       : std::string_view(token).substr(b + 1);
  auto d = jwt::Base64URLDecode(part);
  EXPECT_TRUE(d) << d.error().Text();
  return d ? *d : std::string();
}

// Gives success a text of its own, so a comparison that expected an error prints something
// readable.
std::string errText(const Error& e) { return e.Failed() ? e.Text() : std::string("(no error)"); }

}  // namespace

TEST(JWTTest, VerifiesATokenOfAnotherImplementation) {
  EXPECT_TRUE(jwt::Algorithm::HmacSha256(kExampleKey).Validate(kExampleToken).IsNone());
  EXPECT_EQ(errText(jwt::Algorithm::HmacSha256("other key").Validate(kExampleToken)),
            "failed to validate signature: invalid signature");
}

TEST(JWTTest, EncodeDecodeRoundTrip) {
  // 30 days, checked below as 2592000 seconds between IssueAt and Exp.
  const auto lifetime = std::chrono::hours(24 * 30);
  auto token = jwt::EncodeJWTClaim(kKey, 7, "alice<&>", "0123456789abcdef0123456789abcdef",
                                   "access", lifetime);
  ASSERT_TRUE(token) << token.error().Text();

  EXPECT_EQ(decodedPart(*token, 0), R"({"typ":"JWT","alg":"HS256"})");
  // The claims in byte order of their keys, HTML characters escaped.
  auto claim = jwt::DecodeJWTClaim(kKey, *token);
  ASSERT_TRUE(claim) << claim.error().Text();
  // The two times depend on when the test runs, so they are taken from the decoded claim; their
  // values are checked separately further down. The float confidence must appear as 0.1, not with
  // the extra digits of a widened double. Absent texts are null, while empty ones stay "".
  const std::string want =
      R"({"confidence":0.1,"exp":)" + std::to_string(claim->Exp) + R"(,"first_name":"","iat":)" +
      std::to_string(claim->IssueAt) +
      R"(,"is_admin":false,"jti":"0123456789abcdef0123456789abcdef","last_name":"",)"
      R"("name":"alice\u003c\u0026\u003e","nextcloud_server_address":null,)"
      R"("nextcloud_username":null,"scan_directory":"","semantic_search_topk":0,)"
      R"("token_type":"access","user_id":7})";
  EXPECT_EQ(decodedPart(*token, 1), want);

  // The identifier handed to EncodeJWTClaim travels as "jti" and comes back in Token.
  EXPECT_EQ(claim->Token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(claim->UserID, 7);
  EXPECT_EQ(claim->Name, "alice<&>");
  EXPECT_EQ(claim->TokenType, "access");
  EXPECT_FLOAT_EQ(claim->Confidence, 0.1f);
  // One second of slack for the rounding of the two times to whole seconds.
  EXPECT_NEAR(claim->Exp - claim->IssueAt, 30 * 24 * 3600, 1);
  EXPECT_NEAR(claim->IssueAt, common::Time::Now().Unix(), 2);

  // What the middleware passes after "Bearer": with or without the blank.
  auto spaced = jwt::DecodeJWTClaim(kKey, " " + *token);
  ASSERT_TRUE(spaced) << spaced.error().Text();
  EXPECT_EQ(spaced->Token, claim->Token);
}

TEST(JWTTest, TamperedTokensFailVerification) {
  auto token = jwt::EncodeJWTClaim(kKey, 1, "bob", "tok", "refresh", std::chrono::hours(1));
  ASSERT_TRUE(token);
  const std::string t = *token;
  const size_t dot1 = t.find('.');
  const size_t dot2 = t.find('.', dot1 + 1);
  // Puts in a different character in each case: A becomes B, and anything else becomes A. Both are
  // valid base64url, so the text still has legal characters.
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* why;
    std::string token;
    bool payloadReads;  // the payload still decodes: the signature check must catch it
  };
  // The payload begins with {"c, encoded as eyJj. Changing the J to A makes it decode to "{ #",
  // which is not JSON, so that case may fail before the signature is compared and its message is
  // left open. The other cases keep the payload intact. A signature of 32 bytes takes 43
  // characters, of which the shortened one keeps 42.
  const Case cases[] = {
      {"one character of the header changed (the header is never decoded)", flip(t, 3), true},
      {"one character of the payload changed", flip(t, dot1 + 3), false},
      {"one character of the signature changed", flip(t, dot2 + 3), true},
      {"signature cut short", t.substr(0, t.size() - 1), true},
      {"signature empty", t.substr(0, dot2 + 1), true},
  };
  for (const Case& c : cases) {
    auto r = jwt::DecodeJWTClaim(kKey, c.token);
    ASSERT_FALSE(r) << c.why;
    if (c.payloadReads) {
      EXPECT_EQ(r.error().Text(), "failed to validate signature: invalid signature") << c.why;
      // The sentinel must still be found under the added message, since callers can test for it
      // with Is.
      EXPECT_TRUE(r.error().Is(jwt::ErrInvalidSignature)) << c.why;
    }
  }
  // A key that differs just in the case of its letters must fail as well.
  auto other = jwt::DecodeJWTClaim("ABCDEFGHIJklmnopqrs", t);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "failed to validate signature: invalid signature");
}

TEST(JWTTest, HeaderAlgorithmIsNeverTrusted) {
  const std::string payload = R"({"jti":"tok","user_id":3})";
  // "none" with an empty signature: refused.
  const std::string none = b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(payload) + ".";
  EXPECT_EQ(errText(jwt::Algorithm::HmacSha256(kKey).Validate(none)),
            "failed to validate signature: invalid signature");
  // Another name in "alg" but an HMAC-SHA256 signature under the key: verified as HS256.
  const std::string hs512 = makeToken(kKey, R"({"typ":"JWT","alg":"HS512"})", payload);
  auto claim = jwt::DecodeJWTClaim(kKey, hs512);
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_EQ(claim->UserID, 3);
}

TEST(JWTTest, MalformedTexts) {
  const jwt::Algorithm alg = jwt::Algorithm::HmacSha256(kKey);
  const std::string header = b64(R"({"typ":"JWT","alg":"HS256"})");
  struct Case {
    const char* why;
    std::string token;
    std::string decodeError;  // of Decode
  };
  // The part count comes first: the two-part and four-part tokens carry a payload that would
  // decode to {}. The reported offsets count within the payload, so the first = of "eyJhIjoxfQ=="
  // is at 10 and the + of "+/8" at 0. An empty decodeError means that the call must fail but its
  // text is not compared.
  const Case cases[] = {
      {"empty text", "", "unable to decode base64 payload: malformed token"},
      {"two parts", header + ".e30", "unable to decode base64 payload: malformed token"},
      {"four parts", header + ".e30.x.y", "unable to decode base64 payload: malformed token"},
      {"padded payload", header + ".eyJhIjoxfQ==.x",
       "unable to decode base64 payload: unable to decode base64 payload: "
       "illegal base64 data at input byte 10"},
      {"payload in the standard alphabet", header + ".+/8.x",
       "unable to decode base64 payload: unable to decode base64 payload: "
       "illegal base64 data at input byte 0"},
      {"payload not JSON", header + "." + b64("not json") + ".x", ""},
      {"payload a JSON array", header + "." + b64("[1]") + ".x",
       "unable to decode base64 payload: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
  };
  for (const Case& c : cases) {
    auto r = alg.Decode(c.token);
    ASSERT_FALSE(r) << c.why;
    if (!c.decodeError.empty()) {
      EXPECT_EQ(r.error().Text(), c.decodeError) << c.why;
    }
    EXPECT_FALSE(jwt::DecodeJWTClaim(kKey, c.token)) << c.why;
  }
}

TEST(JWTTest, TimeClaims) {
  const jwt::Algorithm alg = jwt::Algorithm::HmacSha256(kKey);
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  // Read once, so that the table's times share one base. The 60 seconds leave time for a slow run,
  // while one second in the past is already expired.
  const int64_t now = common::Time::Now().Unix();
  struct Case {
    const char* why;
    std::string payload;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"no exp never expires", R"({"jti":"t"})", ""},
      {"exp one minute ahead", R"({"exp":)" + std::to_string(now + 60) + "}", ""},
      {"exp one second in the past", R"({"exp":)" + std::to_string(now - 1) + "}",
       "failed to validate exp: token has expired"},
      {"exp a text", R"({"exp":"soon"})", "failed to validate exp: claim isn't a valid float"},
      {"nbf in the future", R"({"nbf":)" + std::to_string(now + 60) + "}",
       "failed to validate nbf: token isn't valid yet"},
      {"nbf in the past", R"({"nbf":)" + std::to_string(now - 60) + "}", ""},
  };
  for (const Case& c : cases) {
    // Filled even when validation fails, as the check below requires, so a caller has to look at
    // the error before using the claims.
    jwt::Claims got;
    Error e = alg.DecodeAndValidate(makeToken(kKey, header, c.payload), &got);
    EXPECT_EQ(e.Failed() ? e.Text() : "", c.error) << c.why;
    EXPECT_FALSE(got.All().empty()) << c.why << ": claims come back also on failure";
  }
  // A wrong JSON type for a field of the claim record fails the decoding.
  auto bad = jwt::DecodeJWTClaim(kKey, makeToken(kKey, header, R"({"user_id":"seven"})"));
  EXPECT_FALSE(bad);
  // The time lies far in the future, so expiry is not the cause: validation reads exp as a float,
  // but the field of the claim record takes whole numbers.
  auto fraction = jwt::DecodeJWTClaim(kKey, makeToken(kKey, header, R"({"exp":9999999999.5})"));
  EXPECT_FALSE(fraction) << "a fraction for exp";

  jwt::Claims c;
  // Fractions are cut towards zero: 1.9 becomes 1 and -1.9 becomes -1, where rounding down would
  // give -2.
  c.Set("t", 1.9);
  c.Set("neg", -1.9);
  EXPECT_EQ(c.GetTime("t")->Unix(), 1);
  EXPECT_EQ(c.GetTime("neg")->Unix(), -1);
  auto absent = c.GetTime("x");
  ASSERT_FALSE(absent);
  // GetTime puts its own message before the one from Get, and the two are the same text.
  EXPECT_EQ(absent.error().Text(), "claim (x) doesn't exist: claim (x) doesn't exist");
  EXPECT_EQ(c.Get("x").error().Text(), "claim (x) doesn't exist");
}

TEST(JWTTest, Base64URL) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The lengths cover each remainder: one byte gives two characters, two give three, three give
  // four, with no padding. The bytes fb ff split into the six-bit values 62, 63 and 60, which are
  // - _ 8 in this alphabet.
  const Case cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                        {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"foob", "Zm9vYg"}};
  for (const Case& c : cases) {
    EXPECT_EQ(jwt::Base64URLEncode(c.bytes), c.text);
    auto d = jwt::Base64URLDecode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.bytes);
  }
  EXPECT_FALSE(jwt::Base64URLDecode("Z"));     // one character cannot hold a byte
  EXPECT_FALSE(jwt::Base64URLDecode("Zg=="));  // padding
  EXPECT_FALSE(jwt::Base64URLDecode("Z+8"));   // standard alphabet
}

TEST(JWTTest, SigningKeyIsMadeOnceAndKept) {
  // The process number keeps runs at the same time apart, and clearing the directory first removes
  // what an earlier run with that number may have left.
  const fs::path dir = fs::temp_directory_path() / ("jwt_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto db = dbx::OpenDB((dir / "t.db").string(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    Error e = (*db)->InQuery([](const common::Context&, dbx::Tx& tx) {
      return tx.Exec("CREATE TABLE conf (key TEXT NOT NULL, value TEXT NOT NULL)").error();
    });
    ASSERT_TRUE(e.IsNone()) << e.Text();
    std::string first;
    std::string second;
    // Two separate InQuery calls: the first finds an empty table and makes the key, the second
    // must find the stored one.
    for (std::string* out : {&first, &second}) {
      e = (*db)->InQuery([&](const common::Context& ctx, dbx::Tx& tx) {
        auto k = jwt::LoadOrCreateJWTKey(tx);
        if (!k) return k.error();
        *out = *k;
        return Error();
      });
      ASSERT_TRUE(e.IsNone()) << e.Text();
    }
    // The key has a fixed length and consists of ASCII letters alone.
    ASSERT_EQ(first.size(), jwt::kJWTKeyLength);
    for (char ch : first) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
    EXPECT_EQ(first, second);
    int64_t rows = 0;
    e = (*db)->InQuery([&](const common::Context&, dbx::Tx& tx) {
      return tx.QueryRow("SELECT COUNT(*) FROM conf WHERE key = ?", jwt::kKeyJWTSigningKey)
          .Scan(rows);
    });
    ASSERT_TRUE(e.IsNone());
    // Equal keys could still hide a second insert; the count shows that the second call wrote no
    // further row.
    EXPECT_EQ(rows, 1);
  }
  fs::remove_all(dir);
}
