// The machine's interface addresses, as the system lists them: getifaddrs
// on Linux, GetAdaptersAddresses on Windows. Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace vellumar::base {

struct InterfaceAddress {
  std::string name;     // the interface's name (its friendly name on Windows)
  unsigned index = 0;   // the system's index, which orders the interfaces
  bool up = false;
  bool loopback = false;
  bool hasNetmask = false;
  bool v6 = false;
  std::string addr;     // 4 bytes (IPv4) or 16 (IPv6), network order
};

// Every IPv4 and IPv6 address in the system's order; empty when it cannot
// list them.
std::vector<InterfaceAddress> InterfaceAddresses();

// The address's IPv4 bytes (an IPv4-mapped IPv6 address counts), or "".
std::string IPv4Of(const InterfaceAddress& a);

}  // namespace vellumar::base
