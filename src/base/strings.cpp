/*
 * Text helpers built on one UTF-8 decoder. DecodeRune reports a malformed byte as U+FFFD with a
 * length of 1, and the validating, whitespace and quoting functions walk a string by that length,
 * so bad input still moves them forward. Case changes, cut sets, separators and replacements work
 * on plain bytes instead. The trimming functions return views into their argument, which must
 * outlive them, while splitting, joining and quoting build new strings. ParseInt shares the
 * quoting to show the rejected text in its errors.
 */
#include "base/strings.h"


namespace vellumar::base {

// Needs i < s.size(), since the first byte is read unchecked. A real U+FFFD in the text comes back
// with len 3, so callers must test len == 1 as well to recognise a malformed byte. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC with len 3.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the malformed
  // result.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(i + 1)) return 0xFFFD;
    len = 2;
    return ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0xFFFD;
    char32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Refuses overlong forms and surrogates; len is still 1 here, so the caller resumes at the
    // very next byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0xFFFD;
    char32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    len = 4;
    return r;
  }
  return 0xFFFD;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// Inverse of DecodeRune for valid code points: U+00E9 becomes C0|3, 80|29 in hex, that is C3 A9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One forward pass: start stays at the first non-space rune and end moves past each later one, so
// inner spaces survive. Malformed bytes count as text and are kept.
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    bool space = IsSpaceRune(r) && !(r == 0xFFFD && len == 1);
    if (!space) {
      if (start == std::string_view::npos) start = i;
      end = i + len;
    }
    i += len;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding touches ASCII letters only and never changes a length, so different sizes cannot
  // match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// cut is a set of single bytes, not a prefix: cutting "/." from "./a" leaves "a".
std::string_view TrimLeft(std::string_view s, std::string_view cut) {
  size_t i = s.find_first_not_of(cut);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}
std::string_view TrimRight(std::string_view s, std::string_view cut) {
  size_t i = s.find_last_not_of(cut);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}
std::string_view Trim(std::string_view s, std::string_view cut) { return TrimRight(TrimLeft(s, cut), cut); }

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty s gives one empty string. Join
// with the same separator restores s.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at pos each time without advancing it, and the loop would
  // not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

// Unlike Split, runs of whitespace count as one break and no empty field comes out; start is npos
// while between fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (IsSpaceRune(r) && !(r == 0xFFFD && len == 1)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Scans left to right and does not look again at inserted text: "aaa" with "aa" replaced by "b"
// gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(from, pos);
    if (i == std::string_view::npos) break;
    out.append(s.substr(pos, i - pos));
    out.append(to);
    pos = i + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

namespace {
// Works by exclusion: a code point outside these ranges counts as printable, even an unassigned
// one.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;  // soft hyphen (format character)
  if (IsSpaceRune(r) && r != ' ') return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A malformed byte is written by its own value, such as \xff, which keeps it distinct from a
    // real U+FFFD.
    if (r == 0xFFFD && len == 1) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    // Advanced before the switch, whose continue statements go straight to the next rune.
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80 || (r < 0x100 && r < ' ')) {
      out += "\\x";
      out.push_back(hex[(r >> 4) & 15]);
      out.push_back(hex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

// The chosen value is copied as it stands, surrounding blanks included.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!IsBlank(v)) return std::string(v);
  }
  return "";
}

Result<int64_t> ParseInt(std::string_view s, int64_t min, int64_t max) {
  std::string_view digits = s;
  bool neg = false;
  // A sign is accepted only when the range reaches below zero, so "-5" with min 0 is a syntax
  // error, not a range error.
  if (min < 0 && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9')
    return Error::Wrap(fmt::format("invalid number {}", Quote(s)), ErrNumberSyntax);
  // Digits are read as the negative magnitude, whose range is one wider, so
  // INT64_MIN itself parses.
  int64_t v = 0;
  // Overflow is only noted, so that a stray character further on is still reported as bad syntax.
  bool over = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::Wrap(fmt::format("invalid number {}", Quote(s)), ErrNumberSyntax);
    int d = c - '0';
    // Tests v * 10 - d before computing it, as signed overflow is undefined. Division truncates
    // toward zero, giving the exact limit: at v = -922337203685477580 a digit 8 fits and a 9 does
    // not.
    if (v < (INT64_MIN + d) / 10) over = true;
    if (!over) v = v * 10 - d;
  }
  if (!over && !neg) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus is out of
    // range.
    if (v == INT64_MIN) over = true;
    else v = -v;
  }
  if (over || v < min || v > max) return Error::Wrap(fmt::format("number {} out of range", Quote(s)), ErrNumberRange);
  return v;
}

}  // namespace vellumar::base
