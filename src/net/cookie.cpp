/*
 * Cuts a Set-Cookie value at semicolons, reads the first piece as name and value, and the others
 * as attributes. A first piece that validName or parseValue refuses ends the parse with nullopt,
 * while an unknown attribute or unreadable Max-Age is passed over and the cookie kept. Attributes
 * are applied in order, so a repeated one overwrites the earlier.
 */
#include "net/cookie.h"

#include <charconv>

#include "base/strings.h"

namespace vellumar::net {

namespace {

bool tokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!tokenByte(c)) return false;
  return true;
}

std::optional<std::string> parseValue(std::string_view v) {
  // The size test keeps a lone quote from counting as both ends, which would make size() - 2 wrap
  // round; the loop then refuses it.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<SetCookie> ParseSetCookie(std::string_view header) {
  // Quotes do not shield a semicolon: a="x;y" leaves "x as the value, refused for its stray quote.
  auto parts = base::Split(base::TrimSpace(header), ";");
  std::string_view first = base::TrimSpace(parts[0]);
  // Only the first equals sign divides, so a=b=c gives name a and value b=c.
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  std::string_view name = base::TrimSpace(first.substr(0, eq));
  if (!validName(name)) return std::nullopt;
  auto value = parseValue(base::TrimSpace(first.substr(eq + 1)));
  if (!value) return std::nullopt;
  c.Name = std::string(name);
  c.Value = std::move(*value);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = base::TrimSpace(parts[i]);
    if (attr.empty()) continue;
    std::string_view val;
    if (auto p = attr.find('='); p != std::string_view::npos) {
      val = base::TrimSpace(attr.substr(p + 1));
      attr = base::TrimSpace(attr.substr(0, p));
    }
    std::string key = base::ToLower(attr);
    if (key == "max-age") {
      int64_t secs = 0;
      // Empty or overflowing text sets ec, and trailing characters leave end short, so MaxAge
      // keeps what it had.
      auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      // "05" or "1x" are no Max-Age at all, as browsers read it.
      if (ec != std::errc() || end != val.data() + val.size() || (secs != 0 && val[0] == '0')) continue;
      c.MaxAge = secs;
    } else if (key == "path") {
      c.Path = std::string(val);
    } else if (key == "domain") {
      c.Domain = std::string(val);
    } else if (key == "expires") {
      c.Expires = std::string(val);
    } else if (key == "secure") {
      c.Secure = true;
    } else if (key == "httponly") {
      c.HttpOnly = true;
    }
  }
  return c;
}

}  // namespace vellumar::net
