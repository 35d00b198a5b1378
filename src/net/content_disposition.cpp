/*
 * Each byte of the name feeds two spellings at once, a quoted ASCII one and a percent-encoded one,
 * since only the end of the pass shows whether the second is needed. Control bytes are skipped
 * before either is touched, so both drop the same ones. isAttrChar picks the bytes that the
 * encoded spelling carries bare.
 */
#include "net/content_disposition.h"

namespace vellumar::net {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 5987's attr-char: what an ext-value carries without escaping.
bool isAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string AttachmentDisposition(std::string_view fileName) {
  std::string quoted, encoded;
  bool ascii = true;
  constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < fileName.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative, miss the 0x80 test and index
    // kHex wrongly.
    const auto c = static_cast<unsigned char>(fileName[i]);
    if (isControl(c)) continue;
    if (c >= 0x80) {
      ascii = false;
      // One "_" per character: the continuation bytes add none.
      if ((c & 0xC0) != 0x80) quoted.push_back('_');
    } else {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(static_cast<char>(c));
    }
    if (isAttrChar(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      // High nibble first: 0xC3 gives kHex[12] and kHex[3], so "%C3".
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  std::string out = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + encoded;
  return out;
}

}  // namespace vellumar::net
