// Text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumar::base {

// True for the Unicode white-space code points (ASCII space, \t \n \v \f \r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool IsSpaceRune(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
inline std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }
// True when s is empty after TrimSpace.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
inline std::string_view TrimPrefix(std::string_view s, std::string_view p) {
  return HasPrefix(s, p) ? s.substr(p.size()) : s;
}
inline std::string_view TrimSuffix(std::string_view s, std::string_view p) {
  return HasSuffix(s, p) ? s.substr(0, s.size() - p.size()) : s;
}
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// Removes every leading/trailing byte contained in `cut`.
std::string_view Trim(std::string_view s, std::string_view cut);
std::string_view TrimRight(std::string_view s, std::string_view cut);
std::string_view TrimLeft(std::string_view s, std::string_view cut);

// Splits on every occurrence of sep (an empty s gives one empty element, as
// the usual split does); sep must not be empty.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// The double-quoted, backslash-escaped form of %q: printable UTF-8 kept,
// \a \b \f \n \r \t \v \\ \" escaped, other control and non-printing code
// points as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// The first value that is not blank after trimming, returned untrimmed; ""
// when all are blank.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// Wrapped by ParseInt's errors: the text is no number, or one outside the
// range asked for.
inline const Error ErrNumberSyntax = Error::Sentinel("invalid syntax");
inline const Error ErrNumberRange = Error::Sentinel("value out of range");

// A whole decimal integer within [min, max]: digits only, with one leading
// "+" or "-" only when the range admits negative numbers (so a count or a
// port takes bare digits); no blanks, no other base. Overflow is an error,
// never a wrapped or clamped value.
Result<int64_t> ParseInt(std::string_view s, int64_t min = INT64_MIN, int64_t max = INT64_MAX);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len
// (1 and U+FFFD for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
bool ValidUTF8(std::string_view s);
void AppendRune(std::string& out, char32_t r);

}  // namespace vellumar::base
