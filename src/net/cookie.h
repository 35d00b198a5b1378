// Set-Cookie reply headers read by the usual cookie syntax (RFC 6265 with the
// leniency browsers show): the first name=value pair, then attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumar::net {

struct SetCookie {
  std::string Name;
  std::string Value;  // surrounding double quotes removed
  // Max-Age as given; a value of zero or below asks for deletion.
  std::optional<int64_t> MaxAge;
  std::string Path, Domain, Expires;
  bool Secure = false;
  bool HttpOnly = false;

  bool Deletes() const { return MaxAge && *MaxAge <= 0; }
};

// nullopt for a header that is no cookie (no "=", a name that is not a
// token, a value with bytes a cookie cannot carry).
std::optional<SetCookie> ParseSetCookie(std::string_view header);

}  // namespace vellumar::net
