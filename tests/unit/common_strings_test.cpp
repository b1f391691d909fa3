// The shared text helpers, the strict decimal parser, the errno text and the scope guard.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/scope.h"
#include "common/strings.h"

namespace dirod::common {
namespace {

TEST(Strings, TrimLowerFold) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rab c \r\n"), "ab c");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // not ASCII space: kept
  // Only blanks and tabs go here, unlike TrimSpace: the line break in front of x on the next line
  // must survive.
  EXPECT_EQ(TrimBlanks(" \tgzip\t "), "gzip");
  EXPECT_EQ(TrimBlanks("\r\nx"), "\r\nx");
  // Bytes above 0x7f pass through as they are. The pair c3 89 is a capital letter in UTF-8 and
  // would end in a9 if it were lowered.
  EXPECT_EQ(AsciiLower("AbC-Z\xc3\x89"), "abc-z\xc3\x89");
  EXPECT_TRUE(EqualFold("Chunked", "cHUNKED"));
  EXPECT_FALSE(EqualFold("chunked", "chunke"));
  EXPECT_FALSE(EqualFold("[", "{"));  // '[' + 32 is '{': only A-Z fold
}

TEST(Strings, SplitAsGo) {
  using V = std::vector<std::string_view>;
  // An empty text still gives one empty element, not an empty list. The result has one part more
  // than there are separators, so the two commas of "a,,b" give three parts.
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(Split(",a,", ','), (V{"", "a", ""}));
  EXPECT_EQ(Split("abc", ','), V{"abc"});
}

TEST(Strings, HasToken) {
  struct Case {
    std::string_view list, token;
    bool want;
  };
  // Whole elements between commas are compared, without their blanks and without regard to case.
  // So "closed" and "x-close" do not hold "close", while the gap in "a,,b" does match an empty
  // token.
  const Case cases[] = {
      {"keep-alive, Upgrade", "upgrade", true},
      {"close", "close", true},
      {" \tclose\t ", "CLOSE", true},
      {"closed", "close", false},
      {"a,,b", "", true},
      {"", "close", false},
      {"x-close", "close", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.list, c.token), c.want) << c.list;
}

TEST(Strings, QuoteAsGo) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\x01\x7f"), R"("\n\x01\x7f")");
  // A byte that is no valid UTF-8 is written as a hex escape, while the valid two-byte letter
  // after it stays readable.
  EXPECT_EQ(Quote("\xff"
                  "é"),
            "\"\\xffé\"");
  // U+202E is valid but not printable (it reverses the text direction), so it is escaped by code
  // point.
  EXPECT_EQ(Quote("\u202e"), R"("\u202e")");
}

TEST(Strings, AtoiAsGo) {
  struct Case {
    std::string_view text;
    int bits;
    std::int64_t want;  // when err is empty
    std::string err;
  };
  // The bit count sets the range: 2147483648 fits 64 bits and fails at 32. Syntax goes before
  // range, so twenty nines followed by "x" are a syntax failure although the digits alone would
  // overflow.
  const Case cases[] = {
      {"12", 64, 12, ""},
      {"+7", 64, 7, ""},
      {"-0", 64, 0, ""},
      {"007", 64, 7, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, 0,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, 0,
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"2147483648", 32, 0, R"(strconv.Atoi: parsing "2147483648": value out of range)"},
      {"", 64, 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", 64, 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"+-5", 64, 0, R"(strconv.Atoi: parsing "+-5": invalid syntax)"},
      {" 5", 64, 0, R"(strconv.Atoi: parsing " 5": invalid syntax)"},
      {"0x10", 64, 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"1_000", 64, 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"99999999999999999999x", 64, 0,
       R"(strconv.Atoi: parsing "99999999999999999999x": invalid syntax)"},
      {"a\"b", 64, 0, R"(strconv.Atoi: parsing "a\"b": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto got = Atoi(c.text, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The message holds the input in quoted form, so a quote inside it appears with a backslash,
      // as in the last case.
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Errno, TextInGoForm) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  // This text keeps its capitals, so lowering a whole system message would not give the expected
  // form.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  // The error can be matched by kind as well as read: ENOMEM has to answer to ErrNoMemory besides
  // carrying the text given.
  EXPECT_TRUE(ErrorFromErrno(ENOMEM, "open x: " + ErrnoText(ENOMEM)).Is(ErrNoMemory));
}

TEST(Scope, RunsOnceUnlessReleased) {
  int runs = 0;
  {
    // The inner braces end the guard's life before the count is read.
    ScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    // A released guard does nothing at the closing brace, so the count stays at the 1 left by the
    // first block.
    guard.Release();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace dirod::common
