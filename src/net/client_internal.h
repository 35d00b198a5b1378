// What the client's two exchange engines (curl's own transfers and the
// HTTP/2 session) share; internal to net.
#pragma once

#include <string>

#include <curl/curl.h>

#include "net/client.h"

namespace vellumar::net {

void ensureCurl();
// The transport's connection, proxy and TLS settings on one easy handle.
void setTransportOptions(CURL* h, const TransportOptions& o, const std::string& proxy);

}  // namespace vellumar::net
