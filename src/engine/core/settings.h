// Helpers of the settings family that other families share: the LAN
// addresses (device delivery) and the advanced map's entries (translation).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "model/account.h"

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

// An advanced-settings entry as text: the trimmed text when it holds one,
// else "".
std::string advString(const json::Object& advanced, std::string_view key);
// The advanced-settings entry where older state documents kept the
// translation key in the clear.
inline constexpr std::string_view kLegacyTranslateKeyKey = "translate_api_key";
// For an update of the whole advanced map: a clear-text translation key
// sent in it, or else the stored legacy entry, becomes the secret (an
// existing secret is kept unless a new key was sent); the caller drops the
// entry from the map.
void takeClearTextTranslateKey(model::Settings& s, const json::Object& incoming);

}  // namespace vellumar::engine
