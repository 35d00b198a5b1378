#include "profile/service.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/encoding.h"
#include "base/env.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace vellumar::profile {

std::string IdentifierPrefix() {
  std::string v = base::getenvCompat("ENROLMENT_PREFIX");
  return v.empty() ? std::string(kShippedIdentifierPrefix) : v;
}

std::string DefaultIdentifier() { return IdentifierPrefix() + ".udid"; }

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
  if (!random || !random(b.data(), b.size())) return "00000000-0000-4000-8000-000000000000";
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = base::HexEncodeUpper(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string NewUUID() {
  return NewUUIDFrom([](unsigned char* p, size_t n) {
    auto r = crypto::RandomBytes(n);
    if (!r.ok() || r->size() != n) return false;
    std::copy(r->begin(), r->end(), p);
    return true;
  });
}

std::string ServiceXML(std::string_view identifier, std::string_view displayName,
                       std::string_view callbackURL) {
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
  static const RE2* re = [] {
    RE2::Options opt;
    opt.set_log_errors(false);
    // Byte semantics: the text around the property list is binary.
    opt.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        R"((?s)<key>\s*([A-Za-z0-9_]+)\s*</key>\s*<(?:string|data|integer|real)>\s*(.*?)\s*</(?:string|data|integer|real)>)",
        opt);
  }();
  return *re;
}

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

const std::unordered_map<std::string_view, std::string_view>& namedEntities() {
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      {"amp", "&"},       {"lt", "<"},         {"gt", ">"},        {"quot", "\""},
      {"apos", "'"},      {"nbsp", "\u00A0"},  {"copy", "\u00A9"}, {"reg", "\u00AE"},
      {"trade", "\u2122"}, {"hellip", "\u2026"}, {"mdash", "\u2014"}, {"ndash", "\u2013"},
      {"lsquo", "\u2018"}, {"rsquo", "\u2019"}, {"ldquo", "\u201C"}, {"rdquo", "\u201D"},
      {"laquo", "\u00AB"}, {"raquo", "\u00BB"}, {"euro", "\u20AC"}, {"pound", "\u00A3"},
      {"yen", "\u00A5"},  {"cent", "\u00A2"},  {"sect", "\u00A7"}, {"deg", "\u00B0"},
      {"plusmn", "\u00B1"}, {"times", "\u00D7"}, {"divide", "\u00F7"}, {"middot", "\u00B7"},
      {"para", "\u00B6"}, {"bull", "\u2022"},  {"iexcl", "\u00A1"}, {"iquest", "\u00BF"},
      {"shy", "\u00AD"},  {"ensp", "\u2002"},  {"emsp", "\u2003"}, {"thinsp", "\u2009"},
      {"zwnj", "\u200C"}, {"zwj", "\u200D"},   {"lrm", "\u200E"},  {"rlm", "\u200F"},
      {"prime", "\u2032"}, {"Prime", "\u2033"}, {"larr", "\u2190"}, {"rarr", "\u2192"},
      {"uarr", "\u2191"}, {"darr", "\u2193"},  {"harr", "\u2194"}, {"micro", "\u00B5"},
      {"frac12", "\u00BD"}, {"frac14", "\u00BC"}, {"frac34", "\u00BE"}, {"sup1", "\u00B9"},
      {"sup2", "\u00B2"}, {"sup3", "\u00B3"},  {"ordf", "\u00AA"}, {"ordm", "\u00BA"},
      {"not", "\u00AC"},  {"macr", "\u00AF"},  {"acute", "\u00B4"}, {"cedil", "\u00B8"},
      {"uml", "\u00A8"},  {"curren", "\u00A4"}, {"brvbar", "\u00A6"}, {"szlig", "\u00DF"},
      {"agrave", "\u00E0"}, {"aacute", "\u00E1"}, {"acirc", "\u00E2"}, {"atilde", "\u00E3"},
      {"auml", "\u00E4"}, {"aring", "\u00E5"}, {"aelig", "\u00E6"}, {"ccedil", "\u00E7"},
      {"egrave", "\u00E8"}, {"eacute", "\u00E9"}, {"ecirc", "\u00EA"}, {"euml", "\u00EB"},
      {"igrave", "\u00EC"}, {"iacute", "\u00ED"}, {"icirc", "\u00EE"}, {"iuml", "\u00EF"},
      {"ntilde", "\u00F1"}, {"ograve", "\u00F2"}, {"oacute", "\u00F3"}, {"ocirc", "\u00F4"},
      {"otilde", "\u00F5"}, {"ouml", "\u00F6"}, {"oslash", "\u00F8"}, {"ugrave", "\u00F9"},
      {"uacute", "\u00FA"}, {"ucirc", "\u00FB"}, {"uuml", "\u00FC"}, {"yacute", "\u00FD"},
      {"yuml", "\u00FF"}, {"Agrave", "\u00C0"}, {"Aacute", "\u00C1"}, {"Acirc", "\u00C2"},
      {"Atilde", "\u00C3"}, {"Auml", "\u00C4"}, {"Aring", "\u00C5"}, {"AElig", "\u00C6"},
      {"Ccedil", "\u00C7"}, {"Egrave", "\u00C8"}, {"Eacute", "\u00C9"}, {"Ecirc", "\u00CA"},
      {"Euml", "\u00CB"}, {"Igrave", "\u00CC"}, {"Iacute", "\u00CD"}, {"Icirc", "\u00CE"},
      {"Iuml", "\u00CF"}, {"Ntilde", "\u00D1"}, {"Ograve", "\u00D2"}, {"Oacute", "\u00D3"},
      {"Ocirc", "\u00D4"}, {"Otilde", "\u00D5"}, {"Ouml", "\u00D6"}, {"Oslash", "\u00D8"},
      {"Ugrave", "\u00D9"}, {"Uacute", "\u00DA"}, {"Ucirc", "\u00DB"}, {"Uuml", "\u00DC"},
      {"Yacute", "\u00DD"}, {"AMP", "&"}, {"LT", "<"}, {"GT", ">"}, {"QUOT", "\""},
      {"COPY", "\u00A9"}, {"REG", "\u00AE"}, {"ETH", "\u00D0"}, {"eth", "\u00F0"},
      {"THORN", "\u00DE"}, {"thorn", "\u00FE"}, {"notin", "\u2209"}, {"ne", "\u2260"},
      {"le", "\u2264"}, {"ge", "\u2265"}, {"minus", "\u2212"}, {"infin", "\u221E"},
  };
  return *table;
}

// Entities that HTML accepts without a closing semicolon.
bool legacyEntity(std::string_view name) {
  static constexpr std::string_view kLegacy[] = {
      "AElig", "AMP", "Aacute", "Acirc", "Agrave", "Aring", "Atilde", "Auml", "COPY", "Ccedil",
      "ETH", "Eacute", "Ecirc", "Egrave", "Euml", "GT", "Iacute", "Icirc", "Igrave", "Iuml", "LT",
      "Ntilde", "Oacute", "Ocirc", "Ograve", "Oslash", "Otilde", "Ouml", "QUOT", "REG", "THORN",
      "Uacute", "Ucirc", "Ugrave", "Uuml", "Yacute", "aacute", "acirc", "acute", "aelig", "agrave",
      "amp", "aring", "atilde", "auml", "brvbar", "ccedil", "cedil", "cent", "copy", "curren", "deg",
      "divide", "eacute", "ecirc", "egrave", "eth", "euml", "frac12", "frac14", "frac34", "gt",
      "iacute", "icirc", "iexcl", "igrave", "iquest", "iuml", "laquo", "lt", "macr", "micro",
      "middot", "nbsp", "not", "ntilde", "oacute", "ocirc", "ograve", "ordf", "ordm", "oslash",
      "otilde", "ouml", "para", "plusmn", "pound", "quot", "raquo", "reg", "sect", "shy", "sup1",
      "sup2", "sup3", "szlig", "thorn", "times", "uacute", "ucirc", "ugrave", "uml", "uuml",
      "yacute", "yen", "yuml"};
  for (auto n : kLegacy)
    if (n == name) return true;
  return false;
}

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
      if (value > 0x10FFFF) overflow = true;
      else value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(d);
      ++j;
    }
    if (j == start) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    char32_t r = static_cast<char32_t>(value);
    if (!overflow && r >= 0x80 && r <= 0x9F) r = kC1Replacements[r - 0x80];
    else if (overflow || r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    base::AppendRune(out, r);
    return j - i;
  }
  size_t start = j;
  while (j < s.size() && isAlnum(s[j]) && j - start < 32) ++j;
  if (j == start) return 0;
  std::string_view name = s.substr(start, j - start);
  if (j < s.size() && s[j] == ';') {
    auto it = namedEntities().find(name);
    if (it != namedEntities().end()) {
      out += it->second;
      return j + 1 - i;
    }
  }
  // HTML also reads its oldest entities without the semicolon, taking the
  // longest such name at the start of the run ("&ampx" is "&x").
  for (size_t len = name.size(); len >= 2; --len) {
    std::string_view prefix = name.substr(0, len);
    if (!legacyEntity(prefix)) continue;
    auto it = namedEntities().find(prefix);
    if (it == namedEntities().end()) continue;
    out += it->second;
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
  while (RE2::FindAndConsume(&input, re, &key, &value)) {
    std::string k = base::ToUpper(std::string_view(key.data(), key.size()));
    if (!keptKey(k)) continue;
    std::string_view v = base::TrimSpace(std::string_view(value.data(), value.size()));
    out.insert_or_assign(std::move(k), UnescapeEntities(v));
  }
  return out;
}

std::string NormalizeUDID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string s;
  s.reserve(t.size());
  for (char c : t) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    s += c;
  }
  if (s.empty()) return {};
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  if (s.size() == 24) return s.substr(0, 8) + "-" + s.substr(8);
  if (s.size() == 40) return s;
  return {};
}

}  // namespace vellumar::profile
