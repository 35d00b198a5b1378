// Base64 and hex.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::base {

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Standard alphabet, padding required; CR and LF anywhere are skipped (as
// in PEM bodies and wrapped MIME text); every other stray byte is an error.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (tokens).
std::string Base64URLEncode(std::string_view data);
// URL-safe alphabet; padding not allowed.
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view data);       // lower case
std::string HexEncodeUpper(std::string_view data);  // upper case
Result<std::string> HexDecode(std::string_view text);  // either case, even length

}  // namespace vellumar::base
