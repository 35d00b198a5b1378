// Helpers of the settings family that the device-delivery routes share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vellumar::engine {

// One IPv4 address of a LAN interface.
struct LANAddress {
  std::string Interface;
  std::string Address;  // dotted decimal
  std::string URL;      // "http://" + Address, no port
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("interface", &LANAddress::Interface), json::Field("address", &LANAddress::Address),
                      json::Field("url", &LANAddress::URL)};
  }
};
VELLUMAR_JSON_DECLARE(LANAddress);

// The IPv4 addresses (neither loopback nor link-local) of the interfaces
// that are up and not loopbacks, in the system's interface order; empty
// when the interfaces cannot be listed.
std::vector<LANAddress> lanAddresses();

// The port of "host:port" ("[v6]:port"), 0 when there is no valid port.
int portOf(std::string_view hostport);

}  // namespace vellumar::engine
