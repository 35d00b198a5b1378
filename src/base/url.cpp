/*
 * Percent-encodes and decodes URL text, and reads and writes query strings on top of that. The
 * four public functions share one encoder and one decoder, and the query flag selects the rules
 * for spaces and reserved characters. Query::Parse splits the text before it decodes and Encode
 * escapes before it joins, so an "&" or "=" inside a value survives the round trip.
 */
#include "base/url.h"

#include "base/strings.h"

namespace vellumar::base {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works on bytes, not characters, so a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9". Path
// mode also keeps the eight reserved characters listed below.
std::string escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = unreserved(c);
    if (!query && !keep) {
      switch (c) {
        case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned, so both indexes stay within 0 to 15: "/" is 0x2F and gives "2" and "F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two more characters must follow the "%": in "%4" i is 0 and the size 2, so the escape is
      // refused. substr stops at the end of s.
      if (i + 2 >= s.size() || hexval(s[i + 1]) < 0 || hexval(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Errorf("invalid URL escape {}", Quote(bad));
      }
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else if (query && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, false); }
std::string QueryEscape(std::string_view s) { return escape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string Query::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>* Query::Values(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() ? nullptr : &it->second;
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      // Serves as the test for the first pair, because even an empty key and value write "=".
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Query> Query::Parse(std::string_view raw) {
  Query q;
  for (const auto& part : Split(raw, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c", and "a" alone gives "a" with an
    // empty value.
    std::string_view k = std::string_view(part).substr(0, eq);
    std::string_view v = eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    auto key = TRY(QueryUnescape(k));
    auto val = TRY(QueryUnescape(v));
    q.Add(key, val);
  }
  return q;
}

}  // namespace vellumar::base
