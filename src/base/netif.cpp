/*
 * Lists the IPv4 and IPv6 addresses of the machine, one entry per address, so an interface with
 * several appears several times. Each platform walks the system's linked list, skips other address
 * families and copies what it needs into owned strings, so nothing returned points into system
 * memory. IPv4Of then works on those raw bytes alone.
 */
#include "base/netif.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "base/win/wide.h"
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace vellumar::base {

#ifdef _WIN32

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in size, and the next pass grows the buffer to it.
  // The list can grow between calls, hence several tries, but no more than four.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The records and the strings they point to lie inside buf, which must stay untouched during the
  // walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      InterfaceAddress ia;
      ia.name = a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
      // IfIndex is 0 when the interface has no IPv4, so the IPv6 index stands in.
      ia.index = a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
      ia.up = a->OperStatus == IfOperStatusUp;
      ia.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      ia.hasNetmask = true;  // every unicast address carries its prefix length
      ia.v6 = sa->sa_family == AF_INET6;
      if (ia.v6)
        ia.addr.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16);
      else
        ia.addr.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4);
      out.push_back(std::move(ia));
    }
  }
  return out;
}

#else

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so null is tested before the family.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    InterfaceAddress ia;
    ia.name = a->ifa_name ? a->ifa_name : "";
    // if_nametoindex also gives 0 on failure, so 0 means the index is unknown.
    ia.index = a->ifa_name ? ::if_nametoindex(a->ifa_name) : 0;
    ia.up = a->ifa_flags & IFF_UP;
    ia.loopback = a->ifa_flags & IFF_LOOPBACK;
    ia.hasNetmask = a->ifa_netmask != nullptr && a->ifa_name != nullptr;
    ia.v6 = a->ifa_addr->sa_family == AF_INET6;
    if (ia.v6)
      ia.addr.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr), 16);
    else
      ia.addr.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr), 4);
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

#endif

std::string IPv4Of(const InterfaceAddress& a) {
  if (!a.v6) return a.addr;
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  // Ten zero bytes, ff ff, then 10 0 0 5 gives the four bytes 10 0 0 5. The view needs its length
  // of 12 because the prefix begins with zeros.
  if (a.addr.size() == 16 && a.addr.compare(0, 12, std::string_view(kMapped, 12)) == 0) return a.addr.substr(12);
  return {};
}

}  // namespace vellumar::base
