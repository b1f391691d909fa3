// Text helpers shared by every package: ASCII trimming, case and splitting, comma-separated
// token lists, Go's quoting, and the one strict decimal parser with Go's failure texts.
//
// Every function is pure and works on ASCII only: bytes >= 0x80 are never changed or counted as
// space. The views returned point into the argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dirod::common {

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r"), as Go's strings.TrimSpace
// for ASCII text.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// True when `a` and `b` are equal ignoring the case of A-Z.
bool EqualFold(std::string_view a, std::string_view b);

// The parts of `s` between every `sep`, as Go's strings.Split: "" gives one empty part,
// "a,,b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view s, char sep);

// True when the comma-separated list `list` (an HTTP header value such as "keep-alive, Upgrade")
// holds `token`, compared ignoring case after trimming blanks and tabs around each element.
bool HasToken(std::string_view list, std::string_view token);

// `text` in double quotes with Go's strconv.Quote escapes: \" and \\; \a \b \f \n \r \t \v;
// other bytes below 0x20 and 0x7f as \xNN; bytes that are not valid UTF-8 as \xNN; runes that
// are not printable (controls, format characters such as U+202E or U+FEFF, line and paragraph
// separators, spaces other than U+0020, private-use and unassigned code points) as \uNNNN or
// \UNNNNNNNN; every other rune as it is.
std::string Quote(std::string_view text);

// Go's strconv.Atoi: an optional "+" or "-" and one or more decimal digits, nothing else (no
// blanks, no base prefix). The value must fit a signed integer of `bitSize` bits (64 as Go's
// int; 32 where the caller keeps an int). Failures read, with `text` quoted as Quote does:
//   strconv.Atoi: parsing "TEXT": invalid syntax
//   strconv.Atoi: parsing "TEXT": value out of range
Result<std::int64_t> Atoi(std::string_view text, int bitSize = 64);

}  // namespace dirod::common
