/*
 * Writes the enrolment profile a device installs and reads the attributes it sends back.
 * ServiceXML joins fixed text with escaped values and one fresh UUID. For the reply,
 * ParseDevicePost cuts the property list out of the surrounding bytes, finds key and value pairs
 * with a regular expression and decodes each kept value through UnescapeEntities. It leaves the
 * UDID as the device wrote it, so a caller that needs the canonical form has to pass it to
 * NormalizeUDID afterwards.
 */
#include "profile/service.h"

#include "profile/html_entities.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/env.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace vellumar::profile {

std::string IdentifierPrefix() {
  // The setting is looked up on each call, so a change applies to the next profile; an empty value
  // counts as unset.
  std::string v = base::getenvCompat("ENROLMENT_PREFIX");
  return v.empty() ? std::string(kShippedIdentifierPrefix) : v;
}

std::string DefaultIdentifier() { return IdentifierPrefix() + ".udid"; }

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each input character is looked at once, so an ampersand written here is not escaped again,
    // while text that is already escaped gains a level: "&amp;" becomes "&amp;amp;". The bytes of
    // multi-byte UTF-8 characters never equal these five and pass through.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string NewUUIDFrom(const std::function<bool(unsigned char*, size_t)>& random) {
  std::array<unsigned char, 16> b{};
  // A missing source counts as a failed one. The fixed result has valid version and variant digits
  // but is not unique.
  if (!random || !random(b.data(), b.size())) return "00000000-0000-4000-8000-000000000000";
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8.
  // With 0xFF in both they become 0x4F and 0xBF, so the third group starts with 4 and the fourth
  // with 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = base::HexEncodeUpper(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string NewUUID() {
  return NewUUIDFrom([](unsigned char* p, size_t n) {
    auto r = crypto::RandomBytes(n);
    // A short result is treated as failure, since copying it would leave the remaining bytes zero.
    if (!r.ok() || r->size() != n) return false;
    std::copy(r->begin(), r->end(), p);
    return true;
  });
}

std::string ServiceXML(std::string_view identifier, std::string_view displayName,
                       std::string_view callbackURL) {
  // Generated once because Challenge and PayloadUUID must carry the same value. It goes in
  // unescaped, being only hex digits and hyphens.
  std::string uuid = NewUUID();
  std::string id = base::IsBlank(identifier) ? DefaultIdentifier() : std::string(identifier);
  std::string name = base::IsBlank(displayName) ? std::string(kDefaultDisplayName) : std::string(displayName);
  std::string out(kPlistPrologue);
  out +=
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>PayloadContent</key>\n"
      "\t<dict>\n"
      "\t\t<key>DeviceAttributes</key>\n"
      "\t\t<array>\n"
      "\t\t\t<string>UDID</string>\n"
      "\t\t\t<string>PRODUCT</string>\n"
      "\t\t\t<string>VERSION</string>\n"
      "\t\t\t<string>SERIAL</string>\n"
      "\t\t\t<string>DEVICE_NAME</string>\n"
      "\t\t</array>\n"
      "\t\t<key>Challenge</key>\n"
      "\t\t<string>";
  out += uuid;
  out +=
      "</string>\n"
      "\t\t<key>URL</key>\n"
      "\t\t<string>";
  // A URL with several query parameters contains "&", which would make the document malformed if
  // inserted raw.
  out += EscapeXML(callbackURL);
  out +=
      "</string>\n"
      "\t</dict>\n"
      "\t<key>PayloadOrganization</key>\n"
      "\t<string>Vellumar</string>\n"
      "\t<key>PayloadDisplayName</key>\n"
      "\t<string>";
  out += EscapeXML(name);
  out +=
      "</string>\n"
      "\t<key>PayloadVersion</key>\n"
      "\t<integer>1</integer>\n"
      "\t<key>PayloadUUID</key>\n"
      "\t<string>";
  out += uuid;
  out +=
      "</string>\n"
      "\t<key>PayloadIdentifier</key>\n"
      "\t<string>";
  out += EscapeXML(id);
  out +=
      "</string>\n"
      "\t<key>PayloadType</key>\n"
      "\t<string>Profile Service</string>\n"
      "</dict>\n"
      "</plist>";
  return out;
}

// --- device reply -------------------------------------------------------------------

namespace {

const RE2& attributePattern() {
  // Compiled on first use and deliberately never freed, so no destructor runs at exit while
  // another thread may still be matching.
  static const RE2* re = [] {
    RE2::Options opt;
    opt.set_log_errors(false);
    // Byte semantics: the text around the property list is binary.
    opt.set_encoding(RE2::Options::EncodingLatin1);
    // The dot also matches line feeds, and the value ends at the first closing tag of any of the
    // four kinds, whether or not it pairs with the opening one. A key followed by something else,
    // such as <true/>, does not match and the search moves on.
    return new RE2(
        R"((?s)<key>\s*([A-Za-z0-9_]+)\s*</key>\s*<(?:string|data|integer|real)>\s*(.*?)\s*</(?:string|data|integer|real)>)",
        opt);
  }();
  return *re;
}

// Compares exactly, so the caller upper-cases the key first.
bool keptKey(std::string_view k) {
  static constexpr std::array<std::string_view, 7> kKeys{"UDID",   "IMEI",    "ICCID",      "SERIAL",
                                                         "PRODUCT", "VERSION", "DEVICE_NAME"};
  for (auto key : kKeys)
    if (key == k) return true;
  return false;
}

// Replacements for the C1 range in numeric references, as browsers and the
// usual HTML readers apply them.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes one reference starting at s[i] == '&'; returns the bytes
// consumed (0 when it is not a reference) and appends its text.
size_t decodeReference(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    uint32_t value = 0;
    bool overflow = false;
    while (j < s.size()) {
      char c = s[j];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      // Stops accumulating once the value is past the last code point, so it cannot wrap: the
      // largest step is 0x10FFFF * 16 + 15, which fits in 32 bits. Later digits are still consumed
      // as part of the reference.
      if (value > 0x10FFFF) overflow = true;
      else value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(d);
      ++j;
    }
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    char32_t r = static_cast<char32_t>(value);
    // Maps 0x80 to 0x9F through the table, so "&#128;" gives the euro sign. Zero, surrogates and
    // values past 0x10FFFF become U+FFFD.
    if (!overflow && r >= 0x80 && r <= 0x9F) r = kC1Replacements[r - 0x80];
    else if (overflow || r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    base::AppendRune(out, r);
    return j - i;
  }
  // The name is a run of at most 32 letters and digits, which bounds the lookups below for long
  // text after an ampersand.
  size_t start = j;
  while (j < s.size() && isAlnum(s[j]) && j - start < 32) ++j;
  if (j == start) return 0;
  std::string_view name = s.substr(start, j - start);
  if (j < s.size() && s[j] == ';') {
    if (const HtmlEntity* e = FindHtmlEntity(name)) {
      out += e->text;
      return j + 1 - i;
    }
  }
  // HTML also reads its oldest entities without the semicolon, taking the
  // longest such name at the start of the run ("&ampx" is "&x").
  for (size_t len = name.size(); len >= 2; --len) {
    // Tries ever shorter prefixes: for "&notit" it looks up "notit" and "noti" before "not"
    // matches, and "it" remains as plain text. An unknown name closed by ";" ends up here too.
    const HtmlEntity* e = FindHtmlEntity(name.substr(0, len));
    if (!e || !e->legacy) continue;
    out += e->text;
    return 1 + len;
  }
  return 0;
}

}  // namespace

std::string UnescapeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      size_t used = decodeReference(text, i, out);
      if (used > 0) {
        // Skips the whole reference without rescanning what it produced, so "&amp;lt;" gives
        // "&lt;" and not "<". When nothing was consumed, the ampersand is copied as it is.
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::map<std::string, std::string> ParseDevicePost(std::string_view body) {
  std::map<std::string, std::string> out;
  // Everything before the declaration is dropped, such as the envelope of a signed message;
  // without a declaration the result is empty.
  size_t start = body.find("<?xml");
  if (start == std::string_view::npos) return out;
  std::string_view doc = body.substr(start);
  constexpr std::string_view kEnd = "</plist>";
  size_t end = doc.find(kEnd);
  if (end != std::string_view::npos) doc = doc.substr(0, end + kEnd.size());

  const RE2& re = attributePattern();
  if (!re.ok()) return out;
  re2::StringPiece input(doc.data(), doc.size());
  re2::StringPiece key, value;
  // Each match moves input past itself, so the loop ends. Key and value are views into body and
  // are copied only when stored.
  while (RE2::FindAndConsume(&input, re, &key, &value)) {
    std::string k = base::ToUpper(std::string_view(key.data(), key.size()));
    if (!keptKey(k)) continue;
    // Trimming comes before decoding, so a blank written as a reference, such as "&#32;", survives
    // at either end.
    std::string_view v = base::TrimSpace(std::string_view(value.data(), value.size()));
    // A repeated key keeps its last value.
    out.insert_or_assign(std::move(k), UnescapeEntities(v));
  }
  return out;
}

std::string NormalizeUDID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string s;
  s.reserve(t.size());
  for (char c : t) {
    // Separators are dropped wherever they stand, so the grouping of the input does not matter;
    // the length check below counts only what remains.
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    s += c;
  }
  if (s.empty()) return {};
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  // 24 digits get their hyphen back after the eighth. Any other length except 40 gives an empty
  // result.
  if (s.size() == 24) return s.substr(0, 8) + "-" + s.substr(8);
  if (s.size() == 40) return s;
  return {};
}

}  // namespace vellumar::profile
