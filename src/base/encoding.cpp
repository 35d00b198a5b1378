/*
 * Converts bytes to base64 or hex text and back, with the public functions choosing alphabet,
 * padding and newline handling for shared helpers. Base64 moves three bytes at a time through a
 * 24-bit group of four 6-bit values, and the short last group is handled after the loop. Decoding
 * is strict: malformed input gives an error and no partial output.
 */
#include "base/encoding.h"

#include <array>

namespace vellumar::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and comes out as "TWFu".
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second with four zero bits at its end: "M" gives 19 and
    // 16, so "TQ", then "==" when padded.
    uint32_t v = b(i) << 16;
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Inverts an alphabet: the entry for a byte is its 6-bit value, or -1 when the byte is not in the
// alphabet.
std::array<int8_t, 256> table(const char* alpha) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

Result<std::string> decode(std::string_view text, const char* alpha, bool padded, bool skipNewlines) {
  static const auto stdT = table(kStd);
  static const auto urlT = table(kURL);
  // Compares the pointers, not the text, so callers must pass kStd itself; any other pointer
  // selects the URL table.
  const auto& t = alpha == kStd ? stdT : urlT;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;        // sextets in acc
  int padSeen = 0;  // '=' seen
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (skipNewlines && (c == '\r' || c == '\n')) continue;
    if (c == '=' && padded) {
      // Padding needs at least two values before it, since one holds just 6 bits. In "TQ==" the
      // count ends at 2 + 2 = 4; a third '=' would make 5 and fail.
      if (n < 2) return Errorf("illegal base64 data at input byte {}", i);
      ++padSeen;
      if (n + padSeen > 4) return Errorf("illegal base64 data at input byte {}", i);
      continue;
    }
    // Once padding has begun, data may not resume, so two padded texts joined together are
    // refused.
    if (padSeen) return Errorf("illegal base64 data at input byte {}", i);
    int8_t v = t[c];
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  if (padded) {
    if (n == 0 && padSeen == 0) return out;
    if (n + padSeen != 4) return Errorf("illegal base64 data at input byte {}", text.size());
  } else if (n == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return Errorf("illegal base64 data at input byte {}", text.size());
  }
  if (n == 2) {
    // Two values hold 12 bits, 4 of them spare, and these must be zero so that one byte has one
    // spelling: "TQ==" decodes to "M", while "TR==" is refused.
    if (acc & 0xF) return Errorf("illegal base64 data at input byte {}", text.size());
    out.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    // Three values hold 18 bits: two bytes and 2 spare bits, which must be zero as well.
    if (acc & 0x3) return Errorf("illegal base64 data at input byte {}", text.size());
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

std::string hex(std::string_view data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more could be negative as a plain char and index
  // before the digits.
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false, false); }

std::string HexEncode(std::string_view data) { return hex(data, "0123456789abcdef"); }
std::string HexEncodeUpper(std::string_view data) { return hex(data, "0123456789ABCDEF"); }

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // This check also keeps text[i + 1] in range in the loop below.
  if (text.size() % 2) return Errorf("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int a = val(text[i]), b = val(text[i + 1]);
    // Names the first bad character of the pair.
    if (a < 0 || b < 0) return Errorf("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned char>(a < 0 ? text[i] : text[i + 1]));
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

}  // namespace vellumar::base
