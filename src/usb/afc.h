// The device's file service (AFC) as far as staging a package needs it,
// and the installation proxy's install request with its progress stream.
// An AFCConn serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "usb/lockdown.h"

namespace vellumar::usb {

inline constexpr size_t kAFCChunk = 262144;
inline constexpr uint64_t kAFCMaxPacket = 16u << 20;

enum : uint64_t {
  kAFCOpStatus = 1,
  kAFCOpMakeDir = 9,
  kAFCOpFileOpen = 13,
  kAFCOpFileOpenResult = 14,
  kAFCOpWrite = 16,
  kAFCOpFileClose = 20,
};

class AFCConn {
 public:
  explicit AFCConn(ConnPtr c) : c_(std::move(c)) {}
  ~AFCConn() { Close(); }

  base::Error sendPacket(uint64_t op, std::string_view data, std::string_view payload);
  struct Packet {
    uint64_t op = 0;
    std::string data, payload;
  };
  base::Result<Packet> readPacket();
  base::Result<uint64_t> readStatus();

  base::Error MakeDir(const base::Context& ctx, const std::string& path);
  base::Result<uint64_t> OpenWrite(const base::Context& ctx, const std::string& path);
  base::Error WriteChunk(const base::Context& ctx, uint64_t handle, std::string_view bytes);
  base::Error CloseHandle(const base::Context& ctx, uint64_t handle);
  // Streams the local file through one 256 KiB buffer, creating the
  // folder first; every handle opened here is closed on every way out.
  base::Error UploadFile(const base::Context& ctx, const std::string& localPath, const std::string& deviceDir,
                         const std::string& devicePath);

  void Close() { c_.reset(); }

 private:
  // CloseHandle under its own bound, also after the caller's context
  // ended; the result is dropped.
  void closeAfterEnd(uint64_t handle);

  ConnPtr c_;
  uint64_t counter_ = 0;
  int owed_ = 0;  // replies to sent packets not read yet
};

// The progress text comes back beside an error too.
base::Error InstallPackage(const base::Context& ctx, Conn& c, const std::string& devicePath, std::string& progress);

}  // namespace vellumar::usb
