// A plain TCP connection attempt, for reachability checks that speak no
// protocol over it (the proxy test of the settings).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vellumar::net {

// Connects to "host:port" (names resolved, every address tried in turn)
// within timeout and the context's deadline, then closes the connection.
// Errors read "dial tcp <address>: <reason>".
base::Error DialTCP(const base::Context& ctx, std::string_view address, base::Duration timeout);

}  // namespace vellumar::net
