// A fake USB multiplexer on a unix socket (on Windows, a loopback TCP port,
// as Apple's service there listens) with one fake device behind it.
// The multiplexer frames are packed here by hand, apart from the engine's
// own encoder, so a wrong byte order or length on either side shows. The
// device answers lockdown on 62078 (FakeLockdown: sessions switch to TLS
// with test-made device and host certificates), the file service on
// kAFCPort (FakeAFC) and the installation proxy on kInstPort
// (FakeInstProxy). Faults are scripted through the public members, set
// before the first connection; what the device saw is read back through
// the accessors (guarded by one lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/keys.h"
#include "plist/property_list.h"

namespace vellumar::fakes {

inline constexpr uint16_t kAFCPort = 49152;
inline constexpr uint16_t kInstPort = 49153;

// Certificates of one pairing: the device's (served by the fake in TLS)
// and the host's (the client certificate).
struct Pairing {
  TLSMaterial tls;  // serverCert = device, clientCert = host
  std::string hostID = "HOST-0001-TEST";
  std::string systemBUID = "BUID-0001-TEST";
  // The pairing record as a property list; deviceCertPEM replaces the
  // device certificate it names (a wrong key).
  std::string RecordPlist(bool binary = false, const std::string& deviceCertPEM = "") const;
};
Pairing MakePairing();

struct AFCOp {
  uint64_t op = 0;
  std::string path;
  size_t bytes = 0;
};

class FakeMuxd {
 public:
  FakeMuxd(std::string udid, const Pairing& pairing);
  ~FakeMuxd();
  FakeMuxd(const FakeMuxd&) = delete;
  FakeMuxd& operator=(const FakeMuxd&) = delete;

  // The unix socket's path (Linux only).
  const std::string& Path() const { return path_; }
  // What a client dials: unix://<path>, or 127.0.0.1:<port> on Windows.
  const std::string& Address() const { return addr_; }

  // ---- multiplexer script ----
  uint32_t deviceID = 7;
  // Raw "DeviceList" entries; empty means the one fake device.
  plist::Array deviceList;
  bool noDevices = false;
  bool binaryReplies = false;
  bool silent = false;       // accepts and never answers
  bool closeEarly = false;   // closes after reading the request
  int64_t listNumber = 0;    // "Number" of the ListDevices reply
  // Pairing records the multiplexer hands out by id (plist bytes).
  std::map<std::string, std::string> pairRecords;

  // ---- device script ----
  plist::Dict values;                 // lockdown GetValue answers
  bool sessionSSL = true;
  bool serviceSSL = false;
  bool presentWrongCert = false;      // TLS with a certificate not paired
  uint64_t makeDirStatus = 0;
  int64_t openStatus = -1;            // >= 0: answer the open with this status
  uint64_t writeStatus = 0;
  int writeDelayMillis = 0;           // a slow device: each write answered this late
  bool keepFiles = true;              // false: count bytes only (benchmarks)
  std::vector<plist::Dict> progress;  // installation messages; empty: a default run
  bool closeAfterProgress = false;    // end the stream after the messages

  // ---- what happened ----
  std::vector<std::string> Requests();         // multiplexer MessageTypes in order
  std::vector<std::string> PairRecordIDs();
  std::vector<std::string> LockdownRequests();
  std::vector<AFCOp> AFCOps();
  std::map<std::string, std::string> Files();
  uint64_t BytesWritten() const { return bytes_.load(); }
  int StopSessions();
  std::string LastInstallPath();
  bool ClientCertMatched();
  int OpenConnections() const { return open_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  void serveLockdown(int fd);
  void serveAFC(int fd, bool tls);
  void serveInst(int fd, bool tls);

  std::string udid_;
  Pairing pairing_;
  std::string dir_, path_, addr_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;   // guarded by mu_
  std::vector<int> fds_;               // guarded by mu_
  std::vector<std::string> requests_, pairIDs_, lockdown_;
  std::vector<AFCOp> afc_;
  std::map<std::string, std::string> files_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int> open_{0};
  int stopSessions_ = 0;
  std::string lastInstall_;
  bool clientMatched_ = false;
};

}  // namespace vellumar::fakes
