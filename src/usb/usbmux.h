// The host's USB multiplexer (a local socket, or TCP 127.0.0.1:27015 on
// Windows): attached devices, tunnels to device ports and pairing records.
// Every call opens its own connection and closes it before it returns,
// except ConnectDevicePort, whose connection becomes the caller's tunnel.
// A Client holds no connection and no mutable state: one may serve many
// threads at once. Pairing-record keys never leave this library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "plist/property_list.h"
#include "usb/conn.h"

namespace vellumar::usb {

using ConnPtr = std::unique_ptr<Conn>;

struct MuxDevice {
  uint32_t DeviceID = 0;
  int64_t ProductID = 0;
  std::string SerialNumber;
  std::string ConnectionType;
  int64_t LocationID = 0;
};

struct PairRecord {
  std::string HostID;
  std::string SystemBUID;
  std::string HostCertificate;  // PEM
  std::string HostPrivateKey;   // PEM
  std::string DeviceCertificate;
  std::string RootCertificate;
  std::string RootPrivateKey;
  std::string EscrowBag;
  std::string WiFiMACAddress;
};

struct Device;
struct ProbeResult;
struct InstallResult;

struct Client {
  std::string Addr;
  std::string OS;
  base::Duration ProbeTimeout{0};
  base::Duration InstallTimeout{0};
  std::function<base::Result<ConnPtr>(const base::Context&)> Dial;
  std::function<base::Result<std::string>(const std::string& udid)> ReadPairRecordFile;
  std::function<base::Result<std::string>(const std::string& tool)> LookPath;
  std::function<base::Result<std::string>(const base::Context&, const std::string& path,
                                          const std::vector<std::string>& args)>
      RunCommand;

  base::Duration probeTimeout() const;
  base::Duration installTimeout() const;
  std::string effectiveOS() const;

  base::Result<ConnPtr> dialMux(const base::Context& ctx) const;
  base::Result<std::vector<MuxDevice>> ListMuxDevices(const base::Context& ctx) const;
  // On success a stream to that device port with no deadline set.
  base::Result<ConnPtr> ConnectDevicePort(const base::Context& ctx, uint32_t device, uint16_t port) const;
  base::Result<PairRecord> ReadPairRecord(const base::Context& ctx, const std::string& udid) const;
  base::Result<PairRecord> readPairRecordMux(const base::Context& ctx, const std::string& id) const;
  base::Result<std::string> readPairRecordDisk(const std::string& id) const;

  // usb.cpp: probe and install.
  ProbeResult Probe(const base::Context& ctx) const;
  InstallResult InstallIPA(const base::Context& ctx, const std::string& udid, const std::string& path) const;
  base::Result<std::string> InstallNative(const base::Context& ctx, const std::string& udid,
                                          const std::string& path, std::string* progress) const;
  base::Result<ConnPtr> connectService(const base::Context& ctx, uint32_t device, uint16_t port, bool tls,
                                       const PairRecord& rec) const;
  std::vector<Device> probeWithIdeviceID(const base::Context& ctx, const std::string& path) const;
  void enrichFromIdeviceInfo(const base::Context& ctx, const std::string& path, const std::string& udid,
                             Device& d) const;
  base::Result<std::string> lookPath(const std::string& tool) const;
  base::Result<std::string> runCommand(const base::Context& ctx, const std::string& path,
                                       const std::vector<std::string>& args) const;

  // lockdown.cpp
  Device probeDeviceInfo(const base::Context& ctx, const MuxDevice& md) const;
};

// "windows" or "linux" on those platforms, else "darwin".
std::string hostOS();
Client NewClient();

std::string DefaultAddress(std::string_view platform);
base::Result<ConnPtr> DialAddress(const base::Context& ctx, std::string_view address);

base::Result<std::string> encodeXMLPlist(const plist::Dict& d);
base::Result<plist::Dict> decodePlistDict(std::string_view bytes, uint64_t maxObjects = plist::kMaxObjects);

inline constexpr uint32_t kMuxMaxPacket = 16u << 20;
// A device list carries about a dozen objects per device; the general cap
// would stop at some 5,000 devices. This many still bounds what a 16 MiB
// reply may make us build.
inline constexpr uint64_t kMuxMaxObjects = 1u << 20;
uint32_t nextMuxTag();
base::Error writeMuxPlist(Conn& w, uint32_t tag, const plist::Dict& d);
struct MuxPacket {
  uint32_t tag = 0;
  uint32_t message = 0;
  plist::Dict dict;
};
base::Result<MuxPacket> readMuxPlist(Conn& r);

// An integer of any width, else 0; the unsigned view keeps the low 32 bits
// and takes negatives as 0.
int64_t asInt(const plist::Value* v);
uint32_t asUint32(const plist::Value* v);
// A text member, else empty.
std::string asText(const plist::Value* v);

base::Result<PairRecord> decodePairRecord(std::string_view bytes);
std::vector<std::string> lockdownPaths(std::string_view platform, std::string_view id);
std::vector<std::string> udidCandidates(std::string_view udid);
// Whether an id can safely name a pairing-record file (no separators, no
// parent steps): only such ids are looked up.
bool safePairRecordID(std::string_view id);

std::string CanonicalUDID(std::string_view text);
bool SameUDID(std::string_view a, std::string_view b);

}  // namespace vellumar::usb
