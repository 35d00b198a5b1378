// The device's lockdown service (port 62078) through a multiplexer tunnel:
// 4-byte big-endian frames of property lists, sessions with the host's
// pairing record (switching the same stream to TLS when the device asks)
// and the start of device services. A LockdownConn belongs to the one
// operation that opened it.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"
#include "usb/usbmux.h"

namespace vellumar::usb {

inline constexpr uint16_t kLockdownPort = 62078;
inline constexpr uint32_t kMaxFrame = 16u << 20;

base::Error writeLengthPlist(Conn& w, const plist::Dict& d);
base::Result<plist::Dict> readLengthPlist(Conn& r);

base::Result<TLSConfig> tlsConfigOf(const PairRecord& rec);

class LockdownConn {
 public:
  explicit LockdownConn(ConnPtr c) : c_(std::move(c)) {}
  ~LockdownConn() { Close(); }

  // The reply comes back with a "lockdownd error" too; on a transport
  // failure only the error.
  struct Reply {
    plist::Dict dict;
    base::Error err;
  };
  Reply Exchange(const base::Context& ctx, const plist::Dict& req);
  base::Result<plist::Dict> GetAllValues(const base::Context& ctx);
  base::Result<plist::Value> GetValue(const base::Context& ctx, const std::string& key);
  // The session id, also beside a failed handshake.
  base::Error StartSession(const base::Context& ctx, const PairRecord* rec, std::string& sessionID);
  void StopSession(const base::Context& ctx, const std::string& id);
  struct Service {
    uint16_t port = 0;
    bool tls = false;
  };
  base::Result<Service> StartService(const base::Context& ctx, const std::string& name);
  void Close() { c_.reset(); }
  Conn* conn() { return c_.get(); }

 private:
  ConnPtr c_;
  int owed_ = 0;  // replies to sent requests not read yet
};

struct Device {
  std::string UDID;
  std::string Name;
  std::string ProductType;
  std::string IOSVersion;
  std::string BuildVersion;
  std::string DeviceClass;
  std::string Transport;
  std::string ConnectionType;
  uint32_t DeviceID = 0;
  bool operator==(const Device&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("udid", &Device::UDID),
                      Field("name", &Device::Name, OmitEmpty),
                      Field("product_type", &Device::ProductType, OmitEmpty),
                      Field("ios_version", &Device::IOSVersion, OmitEmpty),
                      Field("build_version", &Device::BuildVersion, OmitEmpty),
                      Field("device_class", &Device::DeviceClass, OmitEmpty),
                      Field("transport", &Device::Transport),
                      Field("connection_type", &Device::ConnectionType, OmitEmpty),
                      Field("device_id", &Device::DeviceID, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(Device);

void applyLockdownValues(Device& d, const plist::Dict& values);

}  // namespace vellumar::usb
