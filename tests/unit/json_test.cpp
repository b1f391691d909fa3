/*
 * Pins down the exact text that Marshal writes and the values and error messages that Unmarshal
 * gives, both following the conventions of Go's encoding/json. The tests lead from strings and
 * numbers through lists and maps to Rec, a record that writes itself through a Writer and reads
 * itself back through a Binder. Many of them run a table of inputs against expected texts, with
 * Must turning an encoding error into a test failure. Decoding errors are mostly compared word for
 * word, so a change of wording there breaks tests. The rest covers the nesting limit, number
 * ranges, base64 bytes and appending to a buffer.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dirod::json {
namespace {

// Unwraps an encoding result. On an error it records a failure with the message and returns an
// empty string, so the caller's comparison goes on instead of reading a missing value. The error
// is evaluated just when the check fails.
std::string Must(const common::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : std::string();
}

TEST(JsonString, EscapesAsGoDoes) {
  struct Case {
    std::string in, want, why;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")", "nothing to escape"},
      {"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
      {"\n\r\t", R"("\n\r\t")", "the three short escapes"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")",
       "other control bytes as \\u00XX, lower-case hex, no \\b \\f"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")", "HTML characters"},
      {"\x7f", "\"\x7f\"", "DEL stays"},
      {"\u2028\u2029", R"("\u2028\u2029")", "line and paragraph separators"},
      {"\u2027\u202a", "\"\u2027\u202a\"", "their neighbours stay"},
      {"h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5 \xf0\x9f\x98\x80\"", "valid multi-byte UTF-8 stays"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "a real U+FFFD stays raw"},
      {"a\xffz", R"("a\ufffdz")", "invalid byte"},
      {"\xe2\x82", R"("\ufffd\ufffd")", "truncated sequence: one per byte"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "overlong form"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "surrogate"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "above U+10FFFF"},
      {"\x80", R"("\ufffd")", "lone continuation byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(Marshal(c.in)), c.want) << c.why;
  }
}

// Escape::kMinimal differs from the default in leaving HTML characters and the two separators
// alone; quotes, backslashes, control bytes and invalid UTF-8 are treated alike in both forms.
TEST(JsonString, MinimalEscapesLeaveHTMLAndSeparators) {
  struct Case {
    std::string in, want, why;
  };
  const std::vector<Case> cases = {
      {"<a href='x'>&</a>", R"("<a href='x'>&</a>")", "HTML characters stay"},
      {"\u2028\u2029", "\"\u2028\u2029\"", "line and paragraph separators stay"},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u0001")", "what JSON requires is still escaped"},
      {"a\xffz\xed\xa0\x80", R"("a\ufffdz\ufffd\ufffd\ufffd")", "invalid UTF-8 as in Go's form"},
  };
  for (const auto& c : cases) {
    // Starts with content, to show that AppendString adds to the string and does not replace it.
    std::string out = "x";
    AppendString(out, c.in, Escape::kMinimal);
    EXPECT_EQ(out, "x" + c.want) << c.why;
  }
}

TEST(JsonNumber, FloatsInGoShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The values sit on both sides of the switch to exponent form: 1e-6 and 1e20 are still written
  // out, 9.99e-7 and 1e21 are not. The digits are the fewest that read back as the same double, so
  // 123456789012345678901 becomes 12345678901234568 filled up with zeros. A negative exponent has
  // no leading zero, a positive one has a plus sign, and negative zero keeps its sign.
  const std::vector<Case> f64 = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {77.5946, "77.5946"},
      {12.9716, "12.9716"},
      {0.30000000000000004, "0.30000000000000004"},
      {100, "100"},
  };
  for (const auto& c : f64) EXPECT_EQ(Must(Marshal(c.in)), c.want) << c.want;

  struct Case32 {
    float in;
    std::string want;
  };
  // A float needs its own shortest form: 0.1f widened to double would print as
  // 0.10000000149011612. 16777217 is 2^24 + 1, which a float cannot hold, so it is already
  // 16777216 when it is written. 123456789 is stored as 123456792, and the shortest digits that
  // find it again give 123456790.
  const std::vector<Case32> f32 = {
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {123456789.0f, "123456790"},
      {1e-6f, "0.000001"},
      {9e-7f, "9e-7"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {16777217.0f, "16777216"},
      {-0.0f, "-0"},
      {1.3333334f, "1.3333334"},
  };
  for (const auto& c : f32) EXPECT_EQ(Must(Marshal(c.in)), c.want) << c.want;
}

TEST(JsonNumber, NaNAndInfinityFail) {
  // JSON has no text for these values, so encoding fails and the message names the value,
  // infinities with their sign.
  EXPECT_EQ(Marshal(std::nan("")).error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(std::numeric_limits<double>::infinity()).error().Text(),
            "json: unsupported value: +Inf");
  EXPECT_EQ(Marshal(-std::numeric_limits<float>::infinity()).error().Text(),
            "json: unsupported value: -Inf");
  // Inside a list, the whole value fails.
  EXPECT_FALSE(Marshal(std::vector<double>{1, std::nan("")}).has_value());
}

TEST(JsonNumber, Integers) {
  EXPECT_EQ(Must(Marshal(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // The largest 64-bit values must not pass through a double, which would round this one to
  // 18446744073709551616.
  EXPECT_EQ(Must(Marshal(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(Must(Marshal(true)), "true");
}

TEST(JsonList, NullVersusEmpty) {
  // A NilList tells "no list" from "empty list": built by default it is null, built from an empty
  // vector it is []. A plain vector has no null state.
  EXPECT_EQ(Must(Marshal(NilList<int>())), "null");
  EXPECT_EQ(Must(Marshal(NilList<int>(std::vector<int>{}))), "[]");
  EXPECT_EQ(Must(Marshal(std::vector<int>{})), "[]");
  EXPECT_EQ(Must(Marshal(std::vector<std::string>{"a", "b"})), R"(["a","b"])");
  EXPECT_EQ(Must(Marshal(std::vector<std::vector<int>>{{}, {1, 2}})), "[[],[1,2]]");
  // A vector of bytes is written as base64 text and not as a list of numbers: four bytes give
  // eight characters, two of them padding.
  EXPECT_EQ(Must(Marshal(std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc, 0x01})), R"("qrvMAQ==")");
  EXPECT_EQ(Must(Marshal(NilMap<std::string, int>())), "null");
}

TEST(JsonMap, KeysSortedByBytes) {
  // Keys are turned into text first and then sorted by bytes, so "10" comes before "9" and "-1"
  // before both, unlike the map's own order of -1, 9, 10.
  EXPECT_EQ(Must(Marshal(std::map<int, int>{{9, 1}, {10, 2}, {-1, 3}})),
            R"({"-1":3,"10":2,"9":1})");
  std::unordered_map<std::string, int> u{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}};
  // The unordered map gives no order of its own. By byte value B (0x42) precedes a (0x61), and the
  // first byte of é (0xc3) comes last.
  EXPECT_EQ(Must(Marshal(u)), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
  EXPECT_EQ(Must(Marshal(std::map<std::string, std::vector<int>>{})), "{}");
  EXPECT_EQ(Must(Marshal(std::map<std::string, std::string>{{"<k>", "v"}})),
            R"({"\u003ck\u003e":"v"})");
}

// A record in the shape every package writes.
struct Rec {
  std::string Name;
  int Count = 0;
  float Ratio = 0;
  std::optional<int> Kind;  // omitted when absent
  std::vector<int> Tags;    // omitempty
  NilList<std::string> Items;
  std::optional<double> Ptr;  // written as null when absent

  // The order of these calls is the order of the fields in the output. FieldOmitEmpty drops an
  // absent optional or an empty list, while Field writes an absent one as null.
  void toJson(Writer& w) const {
    w.BeginObject();
    w.Field("Name", Name);
    w.Field("Count", Count);
    w.Field("aspectRatio", Ratio);
    w.FieldOmitEmpty("Kind", Kind);
    w.FieldOmitEmpty("Tags", Tags);
    w.Field("Items", Items);
    w.Field("Ptr", Ptr);
    w.EndObject();
  }
  // Starts from a zero record, so a key missing from j leaves its field as it was. The name given
  // to the Binder appears in error messages as "Rec.Name"; a failed Bind comes out through Done,
  // which otherwise hands the record back.
  static common::Result<Rec> fromJson(const nlohmann::json& j) {
    Rec r;
    Binder b(j, "Rec");
    b.Bind("Name", r.Name)
        .Bind("Count", r.Count)
        .Bind("aspectRatio", r.Ratio)
        .Bind("Kind", r.Kind)
        .Bind("Tags", r.Tags)
        .Bind("Items", r.Items)
        .Bind("Ptr", r.Ptr);
    return b.Done(std::move(r));
  }
};

TEST(JsonRecord, FieldOrderAndOmission) {
  Rec r;
  EXPECT_EQ(Must(Marshal(r)), R"({"Name":"","Count":0,"aspectRatio":0,"Items":null,"Ptr":null})");
  r.Name = "x";
  r.Kind = 0;  // present, even though zero
  r.Tags = {1};
  // Makes the list present but empty, which changes its output from null to [].
  r.Items.emplace();
  r.Ratio = 1.5f;
  EXPECT_EQ(
      Must(Marshal(r)),
      R"({"Name":"x","Count":0,"aspectRatio":1.5,"Kind":0,"Tags":[1],"Items":[],"Ptr":null})");
  // Two equal records in a list add three characters: two brackets and a comma.
  EXPECT_EQ(Must(Marshal(std::vector<Rec>{Rec{}, Rec{}})).size(),
            2 * Must(Marshal(Rec{})).size() + 3);
}

TEST(JsonRecord, DecodingRules) {
  // Case-insensitive keys, unknown keys ignored, missing keys leave zero values.
  auto r = Unmarshal<Rec>(R"({"name":"a","COUNT":3,"Other":[1,{}],"kind":2,"items":null})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Count, 3);
  EXPECT_EQ(r->Kind, 2);
  EXPECT_FALSE(r->Items.has_value());
  EXPECT_EQ(r->Ratio, 0);

  // An exact match wins over a case-insensitive one.
  r = Unmarshal<Rec>(R"({"NAME":"upper","Name":"exact"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Name, "exact");

  // null leaves a plain field unchanged; optionals become empty.
  r = Unmarshal<Rec>(R"({"Name":null,"Count":null,"Ptr":null,"Items":[]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Name, "");
  ASSERT_TRUE(r->Items.has_value());
  EXPECT_TRUE(r->Items->empty());

  // A null body is no error and gives the zero record.
  EXPECT_TRUE(Unmarshal<Rec>("null").has_value());
}

TEST(JsonRecord, WrongTypeFailsTheWholeBody) {
  struct Case {
    std::string body, want;
  };
  // A value of the wrong JSON type is named by type alone, while a number that does not fit is
  // shown with its value. 4294967296 is 2^32 and too large for int, 1e39 is beyond the range of
  // float. For a bad list element the message names the element type, for a bad list the list
  // type. Input that breaks off gives the text for an unexpected end.
  const std::vector<Case> cases = {
      {R"({"Name":5})",
       "json: cannot unmarshal number into Go struct field Rec.Name of type string"},
      {R"({"Count":"5"})",
       "json: cannot unmarshal string into Go struct field Rec.Count of type int"},
      {R"({"Count":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Rec.Count of type int"},
      {R"({"Count":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Rec.Count of type int"},
      {R"({"Tags":[1,"x"]})",
       "json: cannot unmarshal string into Go struct field Rec.Tags of type int"},
      {R"({"Items":{}})",
       "json: cannot unmarshal object into Go struct field Rec.Items of type []string"},
      {R"({"aspectRatio":1e39})",
       "json: cannot unmarshal number 1e+39 into Go struct field Rec.aspectRatio of type float32"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec"},
      {"", "unexpected end of JSON input"},
      {R"({"Name":"a")", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Rec>(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Text(), c.want) << c.body;
  }
  // Anything but white space after the value fails too, even when the value itself is complete.
  EXPECT_FALSE(Unmarshal<Rec>(R"({"Name":"a"} x)").has_value());
}

// A hostile nesting depth is refused before any DOM is built (the DOM copies recursively);
// brackets inside strings do not count, and a depth at the limit still parses.
TEST(JsonDecode, NestingDepthIsBounded) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(Parse(nested(kMaxDepth, '[', ']')).has_value());
  std::string objects;
  // Each round opens one object as the value of the one before; the innermost holds 1.
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(Parse(objects).has_value());
  EXPECT_TRUE(Parse(R"([")" + std::string(100000, '[') + R"("])").has_value());

  struct Case {
    std::string body, want;
  };
  // The second and third inputs are never closed, and "{{" is not valid JSON either, yet the
  // expected error is the depth: brackets are counted ahead of the syntax check. One level above
  // the limit is enough to fail.
  const std::vector<Case> cases = {
      {nested(kMaxDepth + 1, '[', ']'), "invalid character '[' exceeded max depth"},
      {std::string(300000, '['), "invalid character '[' exceeded max depth"},
      {R"({"Metadatas":)" + std::string(200000, '{'), "invalid character '{' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Rec>(c.body);
    // Prints just the start of inputs that may be hundreds of thousands of characters long.
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 40);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(JsonDecode, ScalarsMapsAndBytes) {
  EXPECT_EQ(*Unmarshal<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  // Range and sign are checked against the target type: -1 has no unsigned form and 128 is one
  // above the largest int8_t.
  EXPECT_FALSE(Unmarshal<std::uint32_t>("-1").has_value());
  EXPECT_FALSE(Unmarshal<std::int8_t>("128").has_value());
  EXPECT_EQ(*Unmarshal<double>("1e3"), 1000);
  // The same text is read as 1000 for a double; an integer target refuses the exponent form.
  EXPECT_FALSE(Unmarshal<int>("1e3").has_value());
  EXPECT_FALSE(Unmarshal<bool>("1").has_value());

  // Object keys are always text in JSON, so a map with integer keys has to parse them, and a key
  // such as "x" fails the decoding.
  auto m = Unmarshal<std::map<int, std::string>>(R"({"10":"a","-2":"b"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at(10), "a");
  EXPECT_EQ(m->at(-2), "b");
  EXPECT_FALSE((Unmarshal<std::map<int, int>>(R"({"x":1})").has_value()));

  auto b = Unmarshal<std::vector<std::uint8_t>>(R"("qrvMAQ==")");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc, 0x01}));
  // Seven characters with one padding sign: the second is missing at offset 7, the end of the
  // input.
  EXPECT_EQ(Unmarshal<std::vector<std::uint8_t>>(R"("qrvMAQ=")").error().Text(),
            "illegal base64 data at input byte 7");
  EXPECT_FALSE(Unmarshal<std::vector<std::uint8_t>>(R"("q!")").has_value());

  // Invalid UTF-8 inside a string is read as U+FFFD, as Go's decoder does.
  auto s = Unmarshal<std::string>("\"a\xff\"");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(*s, "a\xef\xbf\xbd");
}

TEST(JsonWriter, AppendsToAnExistingBuffer) {
  std::string out = "prefix ";
  ASSERT_TRUE(MarshalTo(&out, std::vector<int>{1, 2}).IsNone());
  EXPECT_EQ(out, "prefix [1,2]");
}

}  // namespace
}  // namespace dirod::json
