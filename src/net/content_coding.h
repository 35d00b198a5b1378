// What a client's Accept-Encoding allows a reply to be sent in.
#pragma once

#include <string_view>

#include "net/http.h"

namespace vellumar::net {

// Whether the request's Accept-Encoding admits coding (e.g. "gzip"): the
// coding is listed with a weight above zero, or it is not listed and "*" is,
// with a weight above zero. "x-gzip" stands for "gzip". No header admits no
// coding but identity.
bool AcceptsCoding(const HeaderMap& h, std::string_view coding);

}  // namespace vellumar::net
