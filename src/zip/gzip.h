// gzip members (RFC 1952), for replies sent with Content-Encoding: gzip.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::zip {

// data deflated into one gzip member at level (1 fastest … 9 smallest).
base::Result<std::string> GzipMember(std::string_view data, int level = 6);

}  // namespace vellumar::zip
