#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/un.h>
#endif

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/socket.h"
// windows.h (through Winsock) would rename LockdownConn::StartService
// below to StartServiceA; the library itself never sees that macro.
#ifdef StartService
#undef StartService
#endif
#include "base/strings.h"
#ifdef _WIN32
#include "base/win/wide.h"
#endif
#include "fakes/fake_muxd.h"
#include "json/record.h"
#include "testutil/posix_only.h"
#include "testutil/env.h"
#include "testutil/temp_dir.h"
#include "usb/usb.h"

namespace vellumar::usb {
namespace {

using namespace std::chrono_literals;

// The canonical form: eight digits, a dash, sixteen more, letters in upper case. Several tests
// pass in a lower-case or dashless spelling and expect this one back.
constexpr const char* kUDID = "00008030-001A2B3C4D5E6F70";

namespace sock = base::sock;

// The stand-in tools below are shell scripts.
#define SKIP_WITHOUT_SHELL_STUBS() SKIP_ON_WINDOWS("the stand-in tools are POSIX shell scripts")

#ifdef _WIN32
// A listening loopback TCP socket (Windows has no unix socket pairs); its
// port goes to *port.
int loopbackListener(int* port) {
  // The zeroed address asks for port 0, which lets the system pick a free one; getsockname then
  // writes the chosen port back into the same structure.
  int l = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || sock::Bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || sock::Listen(l) != 0 ||
      ::getsockname(sock::Handle(l), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The condition above may have failed at the socket itself, and then there is nothing to
    // close.
    if (l >= 0) sock::Close(l);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return l;
}
// A blocking accept, as the unix one is.
int acceptBlocking(int l) {
  SOCKET h = ::accept(sock::Handle(l), nullptr, nullptr);
  // Failure becomes -1, so callers can test for a negative number as they do with a Unix
  // descriptor.
  return h == INVALID_SOCKET ? -1 : static_cast<int>(h);
}
#endif

// A connected pair of blocking stream sockets: a unix pair, or on Windows
// a loopback TCP connection.
bool streamPair(int sv[2]) {
#ifdef _WIN32
  int port = 0;
  int l = loopbackListener(&port);
  if (l < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int c = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
  // One thread can connect first and accept afterwards because the listener's queue completes the
  // connection. Swapping the two would block in accept for good.
  int s = c >= 0 && sock::Connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? acceptBlocking(l) : -1;
  // The listener has done its work; the accepted connection does not depend on it.
  sock::Close(l);
  if (s < 0) {
    if (c >= 0) sock::Close(c);
    return false;
  }
  sv[0] = s;
  sv[1] = c;
  return true;
#else
  // Close-on-exec keeps both ends out of any child process; an inherited copy would hold the
  // stream open after the test closed its own.
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
#endif
}

// The returned Conn owns the first end. The second is a bare descriptor which the test closes
// itself or hands to a peer thread that wraps it.
std::pair<ConnPtr, int> socketPair() {
  int sv[2] = {-1, -1};
  EXPECT_TRUE(streamPair(sv));
  return {Conn::FromFD(sv[0]), sv[1]};
}

// Blocks until n bytes have come or the stream ends. On an early end or an error it returns the
// shorter text, so the comparison in the test fails instead of the helper.
std::string readAll(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    long r = sock::Recv(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Expects one send to take everything, which suits the few dozen bytes the tests pass. A failed
// assertion here leaves this helper, not the calling test.
void writeRaw(int fd, std::string_view d) { ASSERT_EQ(sock::Send(fd, d.data(), d.size()), static_cast<long>(d.size())); }

std::string writeTemp(const std::string& dir, const std::string& name, const std::string& data, bool exec = false) {
  std::string p = dir + "/" + name;
  // The unnamed stream is closed at the end of the statement, so the file is complete before it is
  // made executable or run. Binary mode keeps line ends as written.
  std::ofstream(p, std::ios::binary) << data;
  if (exec) ::chmod(p.c_str(), 0755);
  return p;
}

Client clientFor(const fakes::FakeMuxd& mux) {
  Client c;
  c.Addr = mux.Address();
  // Sets the platform by hand, so hint texts come out the same whatever machine runs the tests.
  c.OS = "linux";
  c.ProbeTimeout = 3s;
  // Keeps tools installed on the machine out of the test: a native failure then stays the final
  // result instead of starting a fallback.
  c.LookPath = [](const std::string& t) -> base::Result<std::string> { return base::Errorf("{} not found", t); };
  // Pairing records on the machine's own disk stay out as well; tests that need a record put one
  // into the fake.
  c.ReadPairRecordFile = [](const std::string&) -> base::Result<std::string> { return base::ErrNotExist; };
  return c;
}

// ---- multiplexer framing ----

TEST(UsbMux, HeaderBytesAreLittleEndian) {
  auto [c, peer] = socketPair();
  plist::Dict d{{"MessageType", "ListDevices"}};
  // Four different bytes in the tag make a wrong byte order visible: 0x01020304 has to go out as
  // 4, 3, 2, 1.
  ASSERT_FALSE(writeMuxPlist(*c, 0x01020304, d));
  auto body = encodeXMLPlist(d);
  ASSERT_TRUE(body.ok());
  std::string got = readAll(peer, 16 + body->size());
  // The length counts the 16 header bytes as well as the body. The body is far below 64 KiB, so
  // two length bytes can differ from zero in the expected header.
  uint32_t len = static_cast<uint32_t>(16 + body->size());
  std::string want{static_cast<char>(len & 0xff), static_cast<char>(len >> 8), 0, 0, 1, 0, 0, 0, 8, 0, 0, 0,
                   4, 3, 2, 1};
  EXPECT_EQ(got.substr(0, 16), want);
  EXPECT_EQ(got.substr(16), *body);
  sock::Close(peer);
}

TEST(UsbMux, ReadRefusesBadLengthsBeforeThePayload) {
  // One value on each side of the allowed range: 15 is a byte short of the header itself, and
  // 16777217 is one more than 16 MiB. No payload is ever written, so a reader that accepted the
  // length would wait here for good.
  struct Case {
    uint32_t len;
    std::string want;
  } cases[] = {{15, "invalid usbmux packet length: 15"}, {16777217, "invalid usbmux packet length: 16777217"}};
  for (const auto& tc : cases) {
    auto [c, peer] = socketPair();
    std::string hdr = {static_cast<char>(tc.len), static_cast<char>(tc.len >> 8), static_cast<char>(tc.len >> 16),
                       static_cast<char>(tc.len >> 24), 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0};
    writeRaw(peer, hdr);
    auto r = readMuxPlist(*c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
    sock::Close(peer);
  }
  // A bare header is an empty dictionary.
  auto [c, peer] = socketPair();
  // Length 16 leaves no room for a payload. The 9 in the last four bytes must still come back as
  // the tag.
  writeRaw(peer, std::string{16, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0});
  auto r = readMuxPlist(*c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->dict.empty());
  EXPECT_EQ(r->tag, 9u);
  sock::Close(peer);
}

TEST(UsbMux, ListDevicesFilter) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  // The id goes into Properties. Several entries give 0 there and the real number at the top
  // level, which shows that the entry's own DeviceID is preferred.
  auto props = [](std::string serial, std::string ct, int64_t id) {
    plist::Dict p{{"SerialNumber", serial}, {"DeviceID", id}, {"ProductID", int64_t{4776}}, {"LocationID", int64_t{9}}};
    // An empty type leaves the key out altogether, as for A7, which must be listed all the same.
    if (!ct.empty()) p["ConnectionType"] = ct;
    return p;
  };
  mux.deviceList = {
      plist::Dict{{"MessageType", "Attached"}, {"DeviceID", int64_t{1}}, {"Properties", props("A1", "USB", 0)}},
      plist::Dict{{"MessageType", "Detached"}, {"DeviceID", int64_t{2}}, {"Properties", props("A2", "USB", 0)}},
      plist::Dict{{"MessageType", "Attached"}, {"DeviceID", int64_t{3}}, {"Properties", props("A3", "Network", 0)}},
      plist::Dict{{"MessageType", "Attached"}, {"DeviceID", int64_t{4}}, {"Properties", plist::Dict{{"DeviceID", int64_t{4}}}}},
      // No MessageType, no Properties: the entry's own keys count.
      plist::Dict{{"SerialNumber", "A5"}, {"DeviceID", int64_t{5}}},
      // Own DeviceID negative: the one in Properties is taken.
      plist::Dict{{"MessageType", "attached"}, {"DeviceID", int64_t{-1}}, {"Properties", props("A6", "usb", 66)}},
      plist::Dict{{"MessageType", "Attached"}, {"Properties", props("A7", "", 77)}},
      plist::Value("not a dictionary"),
  };
  mux.binaryReplies = true;
  auto c = clientFor(mux);
  auto list = c.ListMuxDevices(base::Context::Background());
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const auto& d : *list) got.emplace_back(d.SerialNumber, d.DeviceID);
  // Dropped are A2 (detached), A3 (on the network), the entry without a serial number and the one
  // that is no dictionary. A6 stays although its "attached" and "usb" are in lower case, and the
  // order of the reply is kept.
  std::vector<std::pair<std::string, uint32_t>> want{{"A1", 1}, {"A5", 5}, {"A6", 66}, {"A7", 77}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*list)[0].ProductID, 4776);
  EXPECT_EQ((*list)[0].ConnectionType, "USB");
  // Every request carries the client keys.
  EXPECT_EQ(mux.Requests(), std::vector<std::string>{"ListDevices"});
}

// Busy hosts list thousands of devices: more than the general property
// list cap of objects, still read; a list past the multiplexer's own cap
// is reported as such, with the service counted as ready.
TEST(UsbMux, LargeDeviceListsAreReadAndTooLargeOnesSaySo) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  // The padded number gives each entry its own serial, so the 7000 expected below cannot shrink
  // because two entries look alike.
  for (int i = 0; i < 7000; ++i) {
    plist::Dict props{{"SerialNumber", fmt::format("00008030-{:016X}", i)}, {"DeviceID", int64_t{i + 1}},
                      {"ProductID", int64_t{4776}}, {"LocationID", int64_t{9}}, {"ConnectionType", "USB"}};
    mux.deviceList.push_back(
        plist::Dict{{"MessageType", "Attached"}, {"DeviceID", int64_t{i + 1}}, {"Properties", props}});
  }
  mux.binaryReplies = true;
  auto c = clientFor(mux);
  c.ProbeTimeout = 60s;  // what is shown is the reading, not its speed under the sanitizers
  auto list = c.ListMuxDevices(base::Context::Background());
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->size(), 7000u);

  // A reply of more than a million objects in a few MiB.
  std::string body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceList</key><array>";
  // With "<=" the loop writes one element more than kMuxMaxObjects, so the array's contents alone
  // pass the cap, whatever the objects around them add.
  for (uint64_t i = 0; i <= kMuxMaxObjects; ++i) body += "<true/>";
  body += "</array></dict></plist>";
  // The packet is built by hand: 16 header bytes of which the tag stays zero, then the body. The
  // length is copied in this machine's byte order, which matches the wire on little-endian hosts.
  std::string pkt(16, '\0');
  uint32_t len = static_cast<uint32_t>(16 + body.size());
  std::memcpy(pkt.data(), &len, 4);
  pkt[4] = 1;
  pkt[8] = 8;
  pkt += body;
  std::string dir = testutil::NewTestDir("bigmux");
#ifdef _WIN32
  int bigPort = 0;
  int lfd = loopbackListener(&bigPort);
  ASSERT_GE(lfd, 0);
  std::string bigAddr = "127.0.0.1:" + std::to_string(bigPort);
#else
  std::string path = dir + "/mux.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero is not copied; it is there because the structure was zeroed. The path has
  // to be shorter than sun_path, so the test folder's name is kept short.
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::string bigAddr = "unix://" + path;
#endif
  // Serves a single connection. The lambda refers to pkt and lfd, so both must outlive the thread.
  std::jthread server([&] {
#ifdef _WIN32
    int fd = acceptBlocking(lfd);
#else
    int fd = ::accept(lfd, nullptr, nullptr);
#endif
    if (fd < 0) return;
    // What was asked does not matter: one receive takes the request in, and the same oversized
    // answer follows.
    char req[4096];
    (void)sock::Recv(fd, req, sizeof req);
    // A send may accept part of a packet of several MiB, so the rest is offered again until all is
    // out or the client has gone.
    for (size_t off = 0; off < pkt.size();) {
      long n = sock::Send(fd, pkt.data() + off, pkt.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    sock::Close(fd);
  });
  // Set up by hand because clientFor needs a FakeMuxd, while this answer comes from the thread
  // above.
  Client big;
  big.Addr = bigAddr;
  big.OS = "linux";
  big.ProbeTimeout = 60s;
  big.LookPath = [](const std::string& t) -> base::Result<std::string> { return base::Errorf("{} not found", t); };
  ProbeResult res = big.Probe(base::Context::Background());
  // Joined before the listener is closed, since the thread still uses that descriptor.
  server.join();
  sock::Close(lfd);
  EXPECT_TRUE(res.USBReady);
  EXPECT_EQ(res.Transport, "native_usbmux");
  EXPECT_EQ(res.Count, 0);
  EXPECT_NE(res.Hint.find("设备列表过大"), std::string::npos) << res.Hint;
  // The error text is quoted in the hint, so it must not carry the socket's folder to the user.
  EXPECT_EQ(res.Hint.find(dir), std::string::npos);
}

TEST(UsbMux, FailuresCarryThePartsText) {
  auto pairing = fakes::MakePairing();
  {
    fakes::FakeMuxd mux(kUDID, pairing);
    // The connection ends before an answer, and the message must name the request that was waiting
    // for it.
    mux.closeEarly = true;
    auto r = clientFor(mux).ListMuxDevices(base::Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "read usbmuxd ListDevices: EOF");
  }
  {
    fakes::FakeMuxd mux(kUDID, pairing);
    mux.listNumber = 5;
    auto r = clientFor(mux).ListMuxDevices(base::Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "usbmuxd ListDevices failed with code 5");
  }
  {
    fakes::FakeMuxd mux(kUDID, pairing);
    // Device 7 is the fake's own, but port 1234 is none that it serves, so the refusal comes from
    // the connect step.
    auto r = clientFor(mux).ConnectDevicePort(base::Context::Background(), 7, 1234);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "usbmuxd Connect(device=7, port=1234) refused with code 3");
  }
  Client none;
  none.Addr = "unix://" + testutil::NewTestDir("nomux") + "/absent.sock";
  auto r = none.ListMuxDevices(base::Context::Background());
  ASSERT_FALSE(r.ok());
  // The rest of the text comes from the operating system, so the prefix alone is compared.
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "connect usbmuxd: ")) << r.error().message();
}

TEST(UsbMux, SilentMultiplexerEndsAtTheDeadline) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  mux.silent = true;
  auto c = clientFor(mux);
  c.ProbeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  ProbeResult res = c.Probe(base::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  // Far above the 300 ms set here, to allow for a slow machine, yet below the 3 s clientFor sets:
  // a client that kept the old timeout would fail.
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE(res.USBReady);
  EXPECT_EQ(res.Transport, "unavailable");
  EXPECT_EQ(res.Hint, OSHint("linux", false));
}

TEST(UsbMux, CancelEndsABlockedRead) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  mux.silent = true;
  auto c = clientFor(mux);
  // Keeps the probe timeout far out of the way; the cancel is meant to be what ends the read.
  c.ProbeTimeout = 60s;
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancel once the request is in; the fake records it first.
    for (int i = 0; i < 2000 && mux.Requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  auto r = c.ListMuxDevices(ctx);
  canceller.join();
  ASSERT_FALSE(r.ok());
  // A cancelled read reports the connection's ErrClosed, not the context's own error; callers that
  // look for a cancel on a Conn must know this.
  EXPECT_TRUE(base::Is(r.error(), ErrClosed)) << r.error().message();
}

TEST(UsbMux, AddressForms) {
  testutil::EnvGuard env;
  // Both variables are cleared first, or a setting of the machine that runs the test would hide
  // the platform defaults.
  env.Unset("VELLUMAR_USBMUXD_ADDR");
  env.Unset("USBMUXD_SOCKET_ADDRESS");
  EXPECT_EQ(DefaultAddress("windows"), "127.0.0.1:27015");
  EXPECT_EQ(DefaultAddress("darwin"), "/var/run/usbmuxd");
  EXPECT_EQ(DefaultAddress("linux"), "/var/run/usbmuxd");
  // Blanks around the value go, the prefix stays as written, and the variable beats even the
  // Windows default.
  env.Set("USBMUXD_SOCKET_ADDRESS", "  UNIX:/tmp/x.sock ");
  EXPECT_EQ(DefaultAddress("windows"), "UNIX:/tmp/x.sock");
  // Both variables are set at this point, so the result shows that this one is looked at first.
  env.Set("VELLUMAR_USBMUXD_ADDR", " tcp://127.0.0.1:1 ");
  EXPECT_EQ(DefaultAddress(""), "tcp://127.0.0.1:1");

  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
#ifndef _WIN32  // the fake listens on a unix socket on Linux only
  // The three spellings reach the same socket: padded with blanks, a bare path, and an upper-case
  // prefix without the two slashes.
  for (std::string addr : {"  unix://" + mux.Path() + "  ", mux.Path(), "UNIX:" + mux.Path()}) {
    Client c;
    c.Addr = addr;
    auto r = c.ListMuxDevices(base::Context::Background());
    EXPECT_TRUE(r.ok()) << addr << ": " << r.error().message();
  }
#endif
  // "C:\mux.sock" has a colon: TCP, and refused as an address.
  auto r = DialAddress(base::Context::Background(), "C:\\mux.sock");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "dial tcp")) << r.error().message();
  // No colon this time but backslashes, so the address is taken for a socket path and not for a
  // host and port.
  auto pipe = DialAddress(base::Context::Background(), "\\\\.\\pipe\\mux");
  ASSERT_FALSE(pipe.ok());
  EXPECT_TRUE(base::HasPrefix(pipe.error().message(), "dial unix")) << pipe.error().message();
}

// ---- pairing records ----

TEST(UsbPairRecord, CandidatesAndCanonicalForms) {
  // The order matters, since lookups go through it from the front: the id as given without its
  // blanks, then in upper case, then upper case without the dash, then as given without the dash.
  std::vector<std::string> want{"00008030-001a2b3c4d5e6f70", "00008030-001A2B3C4D5E6F70", "00008030001A2B3C4D5E6F70",
                                "00008030001a2b3c4d5e6f70"};
  EXPECT_EQ(udidCandidates("  00008030-001a2b3c4d5e6f70 "), want);
  EXPECT_TRUE(SameUDID("00008030001a2b3c4d5e6f70", kUDID));
  // Two empty ids are not the same device; otherwise an empty request would match a device that
  // reports no serial number.
  EXPECT_FALSE(SameUDID("", ""));
  EXPECT_EQ(lockdownPaths("linux", "X"), std::vector<std::string>{"/var/lib/lockdown/X.plist"});
  EXPECT_EQ(lockdownPaths("darwin", "X"), std::vector<std::string>{"/var/db/lockdown/X.plist"});
}

TEST(UsbPairRecord, FromTheMultiplexerThenFromDisk) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  // The multiplexer knows the record under the upper-case dashless form.
  mux.pairRecords["00008030001A2B3C4D5E6F70"] = pairing.RecordPlist(true);
  auto c = clientFor(mux);
  auto rec = c.ReadPairRecord(base::Context::Background(), "00008030-001a2b3c4d5e6f70");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->HostID, pairing.hostID);
  EXPECT_EQ(rec->HostCertificate, pairing.tls.clientCertPEM);
  // Three of the four spellings were asked for: the search ends at the first one that brings a
  // record.
  EXPECT_EQ(mux.PairRecordIDs(),
            (std::vector<std::string>{"00008030-001a2b3c4d5e6f70", "00008030-001A2B3C4D5E6F70", "00008030001A2B3C4D5E6F70"}));

  // Not in the multiplexer: the disk, where a record without HostID is passed over.
  mux.pairRecords.clear();
  std::vector<std::string> asked;
  // Two spellings bring a record: the second lacks a HostID, the fourth is complete. Every request
  // is noted so the test can tell how far the search went.
  c.ReadPairRecordFile = [&](const std::string& id) -> base::Result<std::string> {
    asked.push_back(id);
    if (id == "00008030-001A2B3C4D5E6F70") {
      fakes::Pairing empty = pairing;
      empty.hostID = "";
      return empty.RecordPlist();
    }
    if (id == "00008030001a2b3c4d5e6f70") return pairing.RecordPlist();
    return base::ErrNotExist;
  };
  rec = c.ReadPairRecord(base::Context::Background(), "00008030-001a2b3c4d5e6f70");
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->SystemBUID, pairing.systemBUID);
  // Four requests mean that the record without a HostID at the second spelling did not end the
  // search.
  EXPECT_EQ(asked.size(), 4u);

  c.ReadPairRecordFile = nullptr;
  auto none = c.ReadPairRecord(base::Context::Background(), "FFFF");
  // With neither source holding the id, the error names it as the caller gave it.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "pairing record not found for FFFF");
}

TEST(UsbPairRecord, IdsThatWouldLeaveTheFolderAreRefused) {
  Client c;
  bool called = false;
  // The hook would succeed for any id, so a refusal has to come from the check made before it.
  c.ReadPairRecordFile = [&](const std::string&) -> base::Result<std::string> {
    called = true;
    return std::string("x");
  };
  for (std::string id : {"../../etc/passwd", "a/b", "a\\b", "..", ""}) {
    auto r = c.readPairRecordDisk(id);
    EXPECT_FALSE(r.ok()) << id;
  }
  // Tested before the last call, which has a proper id and does reach the hook.
  EXPECT_FALSE(called);
  EXPECT_TRUE(c.readPairRecordDisk("00008030001A2B3C4D5E6F70").ok());
}

// ---- lockdown ----

// A scripted lockdown peer on the other end of a socket pair: answers each
// frame with the next reply.
std::thread scriptedPeer(int fd, std::vector<plist::Dict> replies) {
  // The thread owns the descriptor through its Conn and closes it when the script runs out, so a
  // client asking once too often sees the end of the stream. The caller has to join the thread.
  return std::thread([fd, replies = std::move(replies)] {
    auto c = Conn::FromFD(fd);
    for (const auto& r : replies) {
      // The client hung up before the script was through; the remaining replies have no reader.
      if (!readLengthPlist(*c).ok()) return;
      if (writeLengthPlist(*c, r)) return;
    }
  });
}

TEST(UsbLockdown, FrameLengthsAreChecked) {
  auto [c, peer] = socketPair();
  // Four zero bytes are a frame that announces no content, which is refused because even an empty
  // property list takes some bytes.
  writeRaw(peer, std::string(4, '\0'));
  auto r = readLengthPlist(*c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid plist frame length: 0");
  sock::Close(peer);
}

TEST(UsbLockdown, StartServicePorts) {
  // A port must be a number from 1 to 65535: 0, 65536 and -3 fall outside, the text "80" is
  // refused for its type, and a missing key prints as <nil>. An Error key counts before the port,
  // even when a valid port stands next to it.
  struct Case {
    plist::Dict reply;
    std::string err;
    uint16_t port;
    bool tls;
  } cases[] = {
      {{{"Port", int64_t{49152}}}, "", 49152, false},
      {{{"Port", int64_t{49152}}, {"EnableServiceSSL", true}}, "", 49152, true},
      {{{"Port", int64_t{0}}}, "lockdownd StartService(svc) returned invalid port 0", 0, false},
      {{{"Port", int64_t{65536}}}, "lockdownd StartService(svc) returned invalid port 65536", 0, false},
      {{{"Port", int64_t{-3}}}, "lockdownd StartService(svc) returned invalid port -3", 0, false},
      {{{"Port", "80"}}, "lockdownd StartService(svc) returned invalid port 80", 0, false},
      {{}, "lockdownd StartService(svc) returned invalid port <nil>", 0, false},
      {{{"Error", "InvalidService"}, {"Port", int64_t{5}}}, "lockdownd error: InvalidService", 0, false},
  };
  for (const auto& tc : cases) {
    auto [c, peer] = socketPair();
    auto t = scriptedPeer(peer, {tc.reply});
    LockdownConn ld(std::move(c));
    auto r = ld.StartService(base::Context::Background(), "svc");
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the whole program.
    t.join();
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->port, tc.port);
      EXPECT_EQ(r->tls, tc.tls);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

TEST(UsbLockdown, ValuesAndSessions) {
  {
    auto [c, peer] = socketPair();
    // The first reply has text where a dictionary is expected, which GetAllValues turns into an
    // empty one without an error. The second has both an error and a value, and the error wins.
    auto t = scriptedPeer(peer, {{{"Value", "text"}}, {{"Error", "E"}, {"Value", "v"}}});
    LockdownConn ld(std::move(c));
    auto all = ld.GetAllValues(base::Context::Background());
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->empty());
    auto one = ld.GetValue(base::Context::Background(), "DeviceName");
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(), "lockdownd error: E");
    t.join();
  }
  auto [c, peer] = socketPair();
  LockdownConn ld(std::move(c));
  std::string sid;
  // No thread answers on the other end, so the null record must be refused before a reply is
  // waited for.
  auto err = ld.StartSession(base::Context::Background(), nullptr, sid);
  EXPECT_EQ(err.message(), "missing lockdown pairing record");
  sock::Close(peer);

  Device d;
  d.UDID = "OLD";
  d.Name = "Kept";
  // Three rules in one call: the UDID is replaced and made canonical, a name already present is
  // kept, and the empty product type is filled in.
  applyLockdownValues(d, {{"UniqueDeviceID", "00008030001a2b3c4d5e6f70"}, {"DeviceName", "New"}, {"ProductType", "iPad8,1"}});
  EXPECT_EQ(d.UDID, kUDID);
  EXPECT_EQ(d.Name, "Kept");
  EXPECT_EQ(d.ProductType, "iPad8,1");
}

TEST(UsbLockdown, ProbeWithAllFactsNeedsNoSession) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  auto c = clientFor(mux);
  ProbeResult res = c.Probe(base::Context::Background());
  ASSERT_EQ(res.Count, 1);
  EXPECT_EQ(res.Transport, "native_usbmux");
  const Device& d = res.Devices[0];
  EXPECT_EQ(d.UDID, kUDID);
  EXPECT_EQ(d.Name, "Test iPhone");
  EXPECT_EQ(d.IOSVersion, "17.4");
  EXPECT_EQ(d.DeviceID, 7u);
  // One unencrypted GetValue brought all the facts, so there was no StartSession, and the next
  // line shows that no pairing record was asked for either.
  EXPECT_EQ(mux.LockdownRequests(), std::vector<std::string>{"GetValue"});
  EXPECT_TRUE(mux.PairRecordIDs().empty());
  auto text = json::Marshal(res);
  ASSERT_TRUE(text.ok());
  // An empty hint is left out of the JSON text instead of appearing as an empty string.
  EXPECT_EQ(text->find("\"hint\""), std::string::npos);
}

TEST(UsbLockdown, PinnedTLSSessionAndAMismatch) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  mux.pairRecords[kUDID] = pairing.RecordPlist();
  auto c = clientFor(mux);
  auto rec = c.ReadPairRecord(base::Context::Background(), kUDID);
  ASSERT_TRUE(rec.ok());
  {
    // The block ends the first connection before the fake is told to present another certificate.
    auto t = c.ConnectDevicePort(base::Context::Background(), 7, kLockdownPort);
    ASSERT_TRUE(t.ok()) << t.error().message();
    LockdownConn ld(std::move(*t));
    std::string sid;
    auto err = ld.StartSession(base::Context::Background(), &*rec, sid);
    ASSERT_FALSE(err) << err.message();
    // This is the id the caller has to hand back to StopSession.
    EXPECT_EQ(sid, "SESSION-1");
    ASSERT_TRUE(ld.conn()->IsTLS());
    // Requests now travel inside TLS.
    auto v = ld.GetValue(base::Context::Background(), "DeviceName");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v->asString(), "Test iPhone");
    ld.StopSession(base::Context::Background(), sid);
    // The device side saw the certificate of the pairing record, so the check ran in both
    // directions.
    EXPECT_TRUE(mux.ClientCertMatched());
  }
  // A device whose certificate carries another key than the pairing record's.
  mux.presentWrongCert = true;
  auto t = c.ConnectDevicePort(base::Context::Background(), 7, kLockdownPort);
  ASSERT_TRUE(t.ok());
  LockdownConn ld(std::move(*t));
  std::string sid;
  auto err = ld.StartSession(base::Context::Background(), &*rec, sid);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "lockdownd TLS handshake: ")) << err.message();
  // The id is filled in although the handshake failed: the device opened the session before the
  // switch to TLS.
  EXPECT_EQ(sid, "SESSION-1");
  // A record without a device certificate pins nothing and trusts nobody.
  mux.presentWrongCert = false;
  // Works on a copy, which leaves the record read above as it was.
  PairRecord noDevice = *rec;
  noDevice.DeviceCertificate.clear();
  // A stream whose handshake failed is of no further use, so each attempt gets a tunnel of its
  // own.
  auto t2 = c.ConnectDevicePort(base::Context::Background(), 7, kLockdownPort);
  ASSERT_TRUE(t2.ok());
  LockdownConn ld2(std::move(*t2));
  err = ld2.StartSession(base::Context::Background(), &noDevice, sid);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.message(), "lockdownd TLS handshake: ")) << err.message();
}

TEST(UsbLockdown, TLSConfigNeedsTheHostPair) {
  PairRecord r;
  auto c = tlsConfigOf(r);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "pair record is missing host certificate or private key");
  // Text that is not empty passes the check for missing parts and fails one step later, in the
  // parser, with a message of its own.
  r.HostCertificate = "junk";
  r.HostPrivateKey = "junk";
  c = tlsConfigOf(r);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::HasPrefix(c.error().message(), "parse pairing keypair: "));
}

// ---- AFC and the installation proxy ----

TEST(UsbAFC, ChunkingAndStatuses) {
  auto pairing = fakes::MakePairing();
  std::string dir = testutil::NewTestDir("afc");
  // One byte more than 262144, the size of a full chunk, so the upload needs a second write that
  // carries a single byte.
  std::string data(262145, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, so a dropped or shifted
  // byte shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string local = writeTemp(dir, "a.ipa", data);
  std::string empty = writeTemp(dir, "empty.ipa", "");

  // In the lists of operations 9 makes the folder, 13 opens the file, 16 writes and 20 closes.
  // Status 7 for the folder is tolerated and 8 is not; an empty file is opened and closed without
  // a write; an open that returns handle 0 counts as failed and nothing is closed after it.
  struct Case {
    std::string file;
    uint64_t makeDir;
    int64_t open;
    std::vector<uint64_t> ops;
    std::vector<size_t> writes;
    std::string err;
  } cases[] = {
      {local, 0, -1, {9, 13, 16, 16, 20}, {262144, 1}, ""},
      {empty, 7, -1, {9, 13, 20}, {}, ""},
      {local, 8, -1, {9}, {}, "AFC MakeDir(/PublicStaging) failed with status 8"},
      {local, 0, 0, {9, 13}, {}, "AFC OpenWrite(/PublicStaging/a.ipa) failed with status 0"},
  };
  for (const auto& tc : cases) {
    fakes::FakeMuxd mux(kUDID, pairing);
    mux.makeDirStatus = tc.makeDir;
    mux.openStatus = tc.open;
    auto c = clientFor(mux);
    auto t = c.ConnectDevicePort(base::Context::Background(), 7, fakes::kAFCPort);
    ASSERT_TRUE(t.ok());
    AFCConn afc(std::move(*t));
    auto err = afc.UploadFile(base::Context::Background(), tc.file, "/PublicStaging", "/PublicStaging/a.ipa");
    EXPECT_EQ(err.message(), tc.err);
    afc.Close();
    std::vector<uint64_t> ops;
    std::vector<size_t> writes;
    // The fake notes operations on its own thread, so the list may lag behind the client. The wait
    // ends as soon as enough are there, after about a second at the latest.
    for (int i = 0; i < 200; ++i) {
      auto seen = mux.AFCOps();
      if (seen.size() >= tc.ops.size()) break;
      std::this_thread::sleep_for(5ms);
    }
    for (const auto& op : mux.AFCOps()) {
      ops.push_back(op.op);
      if (op.op == 16) writes.push_back(op.bytes);
    }
    EXPECT_EQ(ops, tc.ops) << tc.err;
    EXPECT_EQ(writes, tc.writes);
    // The failing cases leave no file behind to compare, and the empty one has no content.
    if (tc.err.empty() && tc.file == local) EXPECT_EQ(mux.Files()["/PublicStaging/a.ipa"], data);
  }
}

TEST(UsbAFC, MalformedPackets) {
  struct Case {
    std::string packet;
    std::string want;
  };
  // Writes a number as eight bytes, lowest first, the order of the AFC header fields.
  auto le = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  // Each packet is the 8-byte magic and four 8-byte fields, 40 bytes in all. The magic is read as
  // one little-endian number, so "CFA6LPAB" appears in the error back to front. A length of 44
  // leaves 4 bytes of payload where a status needs 8, and 39 is less than the header itself.
  std::vector<Case> cases{
      {"CFA6LPAB" + le(40) + le(40) + le(1) + le(1), "invalid AFC magic: 0x4241504c36414643"},
      {"CFA6LPAA" + le(44) + le(44) + le(1) + le(1) + std::string(4, '\0'), "short AFC status payload"},
      {"CFA6LPAA" + le(48) + le(48) + le(1) + le(14) + le(0), "unexpected AFC response opcode: 0xe"},
      {"CFA6LPAA" + le(40) + le(39) + le(1) + le(1), "invalid AFC packet lengths: entire=40 this=39"},
      {"CFA6LPAA" + le(16777217) + le(40) + le(1) + le(1), "invalid AFC packet lengths: entire=16777217 this=40"},
  };
  for (const auto& tc : cases) {
    auto [c, peer] = socketPair();
    writeRaw(peer, tc.packet);
    AFCConn afc(std::move(c));
    auto r = afc.readStatus();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), tc.want);
    sock::Close(peer);
  }
}

TEST(UsbInstProxy, ProgressTable) {
  // Progress is the status texts joined by line breaks, with the percentage in brackets when there
  // is one; a message with a percentage alone adds nothing. "complete" ends the install in any
  // letter case. A stream that ends after "Install Complete" is a success, while one that ends
  // after "Copying" is an error. An error from the device also becomes the last progress line.
  struct Case {
    std::vector<plist::Dict> msgs;
    bool closeAfter;
    std::string progress;
    std::string err;
  } cases[] = {
      {{{{"Status", "S"}, {"PercentComplete", int64_t{5}}}, {{"PercentComplete", int64_t{9}}}, {{"Status", "complete"}}},
       false, "S (5%)\ncomplete", ""},
      {{{{"Status", "Install Complete"}, {"PercentComplete", int64_t{100}}}}, true, "Install Complete (100%)", ""},
      {{{{"Status", "Copying"}}}, true, "Copying", "read installation_proxy status: EOF"},
      {{}, true, "", "read installation_proxy status: EOF"},
      {{{{"Status", "A"}}, {{"Error", "E"}, {"ErrorDescription", "D"}}}, false, "A\nError: E: D", "installation_proxy: E: D"},
      {{{{"Error", "E"}}}, false, "Error: E", "installation_proxy: E"},
  };
  for (const auto& tc : cases) {
    auto [c, peer] = socketPair();
    // peer comes from a structured binding, so it is captured as a copy under its own name. The
    // thread's Conn closes the descriptor when the lambda returns.
    std::thread dev([peer = peer, &tc] {
      auto pc = Conn::FromFD(peer);
      auto req = readLengthPlist(*pc);
      ASSERT_TRUE(req.ok());
      EXPECT_EQ(*req->at("Command").asString(), "Install");
      EXPECT_EQ(*req->at("PackagePath").asString(), "/PublicStaging/x.ipa");
      EXPECT_EQ(*req->at("ClientOptions").find("PackageType")->asString(), "Customer");
      for (const auto& m : tc.msgs) ASSERT_FALSE(writeLengthPlist(*pc, m));
      // Waits until the client hangs up. In these cases the result must come from the messages,
      // and an early close could be mistaken for the reason.
      if (!tc.closeAfter) (void)readAll(peer, 1);
    });
    std::string progress;
    auto err = InstallPackage(base::Context::Background(), *c, "/PublicStaging/x.ipa", progress);
    // Must come before the join: the thread may be waiting in readAll for exactly this close, and
    // the two would otherwise wait for each other.
    c->Close();
    dev.join();
    EXPECT_EQ(err.message(), tc.err);
    EXPECT_EQ(progress, tc.progress);
  }
}

// ---- probe and install ----

TEST(UsbInstall, FullInstallOverTheFakes) {
  auto pairing = fakes::MakePairing();
  std::string dir = testutil::NewTestDir("usbinst");
  // Takes three writes with chunks of 262144 bytes: two full ones and a last one of 175712.
  std::string pkg(700000, '\0');
  for (size_t i = 0; i < pkg.size(); ++i) pkg[i] = static_cast<char>((i * 31) ^ (i >> 9));
  std::string local = writeTemp(dir, "MyApp.ipa", pkg);
  // The second round has the device ask for TLS on the service connections as well, which goes
  // through the handshake in connectService.
  for (bool serviceTLS : {false, true}) {
    fakes::FakeMuxd mux(kUDID, pairing);
    mux.serviceSSL = serviceTLS;
    mux.pairRecords[kUDID] = pairing.RecordPlist();
    auto c = clientFor(mux);
    // Passed in lower case; the result below must carry the canonical spelling.
    InstallResult res = c.InstallIPA(base::Context::Background(), "00008030-001a2b3c4d5e6f70", local);
    EXPECT_TRUE(res.OK) << res.Error;
    EXPECT_EQ(res.UDID, kUDID);
    EXPECT_EQ(res.Transport, "native_usbmux");
    EXPECT_EQ(res.Output, "CreatingStagingDirectory (5%)\nInstallingApplication (60%)\nComplete");
    EXPECT_EQ(mux.Files()["/PublicStaging/MyApp.ipa"], pkg);
    EXPECT_EQ(mux.LastInstallPath(), "/PublicStaging/MyApp.ipa");
    // The session was stopped before the tunnels closed.
    EXPECT_EQ(mux.StopSessions(), 1);
  }
  // Everything closes behind an install, also one the device refuses.
  fakes::FakeMuxd mux(kUDID, pairing);
  mux.pairRecords[kUDID] = pairing.RecordPlist();
  // The script replaces the normal progress with a refusal, so the upload succeeds and the install
  // itself fails.
  mux.progress = {{{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad signature"}}};
  auto c = clientFor(mux);
  InstallResult res = c.InstallIPA(base::Context::Background(), kUDID, local);
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Error, "installation_proxy: ApplicationVerificationFailed: bad signature");
  // Any text with "signature" in it leads to the same sentence, so the short error stands in for
  // the long one.
  EXPECT_EQ(res.Hint, InstallErrorHint("linux", base::Error::New("signature")));
  EXPECT_EQ(mux.StopSessions(), 1);
  // The fake learns of a closed connection a little later, so the count is polled for up to two
  // seconds before it is compared.
  for (int i = 0; i < 400 && mux.OpenConnections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mux.OpenConnections(), 0);
}

// A client that gives up mid-transfer still leaves the device tidy: the
// staged file is closed and the lockdown session stopped, in step with the
// device (the answer to the chunk in flight is read first).
TEST(UsbInstall, CancelMidTransferClosesFileAndSession) {
  auto pairing = fakes::MakePairing();
  std::string dir = testutil::NewTestDir("usbcancel");
  // 4 MiB make sixteen chunks. With 100 ms for each write the transfer takes about 1.6 s, which
  // leaves time to cancel in the middle.
  std::string local = writeTemp(dir, "MyApp.ipa", std::string(4u << 20, 'x'));
  for (bool serviceTLS : {false, true}) {
    SCOPED_TRACE(serviceTLS ? "file service over TLS" : "plain file service");
    fakes::FakeMuxd mux(kUDID, pairing);
    mux.serviceSSL = serviceTLS;
    mux.writeDelayMillis = 100;
    mux.pairRecords[kUDID] = pairing.RecordPlist();
    auto c = clientFor(mux);
    auto ctx = base::Context::Background().WithCancel();
    std::jthread canceller([ctx, &mux] {
      // The cancel waits for 512 KiB, that is two chunks, so it falls within the upload. The time
      // limit keeps the thread from waiting for good if the upload never gets that far.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (mux.BytesWritten() < (512u << 10) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    InstallResult res = c.InstallIPA(ctx, kUDID, local);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(res.OK);
    EXPECT_TRUE(base::HasPrefix(res.Error, "AFC upload IPA: ")) << res.Error;
    // Fewer bytes than the file holds prove that the upload was cut short and did not finish
    // before the cancel.
    EXPECT_LT(mux.BytesWritten(), 4u << 20);
    // The closing steps may still be on their way on the device side, so the fake's records are
    // read after its connections have ended.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (mux.OpenConnections() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    auto ops = mux.AFCOps();
    ASSERT_FALSE(ops.empty());
    // 20 is the close of the staged file, and it has to be the last thing the file service saw.
    EXPECT_EQ(ops.back().op, 20u) << "the staged file was not closed";
    EXPECT_EQ(mux.StopSessions(), 1);
    auto lockdown = mux.LockdownRequests();
    ASSERT_FALSE(lockdown.empty());
    EXPECT_EQ(lockdown.back(), "StopSession");
  }
}

// A stored package gone from the disk: the error names the package, not
// the folder this machine keeps it in.
TEST(UsbInstall, MissingPackageErrorNamesNoLocalFolder) {
  auto pairing = fakes::MakePairing();
  std::string dir = testutil::NewTestDir("usbmissing");
  fakes::FakeMuxd mux(kUDID, pairing);
  mux.pairRecords[kUDID] = pairing.RecordPlist();
  auto c = clientFor(mux);
  // The file is opened on this machine during the upload, after the lockdown session has begun, so
  // the session must be stopped on this way out too.
  InstallResult res = c.InstallIPA(base::Context::Background(), kUDID, dir + "/Missing.ipa");
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Error, "AFC upload IPA: open Missing.ipa: No such file or directory");
  EXPECT_EQ(mux.StopSessions(), 1);
}

TEST(UsbInstall, NativeFailures) {
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  auto c = clientFor(mux);
  // The id is well formed but not attached, so the attempt ends right after the device list and
  // before a pairing record is needed.
  InstallResult res = c.InstallIPA(base::Context::Background(), "00008030-00000000000000FF", "/nonexistent.ipa");
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Error, "device 00008030-00000000000000FF not found on USB usbmuxd");
  EXPECT_EQ(res.Hint, "未找到目标 UDID 设备：请确认数据线已连接、设备已解锁，点击「检测设备」刷新后再试。");
  // No pairing record, no ideviceinstaller: row 1, since "pair" comes first.
  res = c.InstallIPA(base::Context::Background(), kUDID, "/nonexistent.ipa");
  EXPECT_EQ(res.Error, std::string("pairing record not found for ") + kUDID);
  EXPECT_EQ(res.Transport, "native_usbmux");
  // No tool was found, so none may be named; the transport stays that of the native attempt.
  EXPECT_EQ(res.Tool, "");
  EXPECT_TRUE(base::HasPrefix(res.Hint, "设备尚未完成配对信任"));
}

TEST(UsbInstall, HintRowsPerPlatform) {
  // The second case contains "usbmuxd" as well and depends on the order of the rows. "Boom" keeps
  // its capital in the last sentence, although the matching works on lower-case text, and
  // "freebsd" falls through to the macOS wording.
  struct Case {
    std::string os, err, prefix;
  } cases[] = {
      {"linux", "lockdownd error: InvalidHostID", "设备尚未完成配对信任"},
      {"windows", "device X not found on USB usbmuxd", "未找到目标 UDID 设备"},
      {"linux", "connect usbmuxd: connection refused", "无法连接 usbmuxd (/var/run/usbmuxd)"},
      {"windows", "connect usbmuxd: connection refused", "无法连接 Windows USB 服务"},
      {"darwin", "connect usbmuxd: no such file", "无法连接 macOS usbmuxd"},
      {"linux", "installation_proxy: ApplicationVerificationFailed", "设备拒绝安装签名包"},
      {"linux", "boom", "Linux USB 安装失败（boom）"},
      {"windows", "Boom", "Windows USB 安装失败（Boom）"},
      {"freebsd", "Boom", "macOS USB 安装失败（Boom）"},
  };
  for (const auto& tc : cases)
    EXPECT_TRUE(base::HasPrefix(InstallErrorHint(tc.os, base::Error::New(tc.err)), tc.prefix)) << tc.os << " " << tc.err;
  EXPECT_EQ(InstallErrorHint("linux", base::Error()), "");
  for (std::string os : {"linux", "windows", "darwin"}) {
    // The two states must not share a text on any platform, or the user could not tell a missing
    // service from a missing device.
    EXPECT_NE(OSHint(os, true), OSHint(os, false));
  }
  EXPECT_TRUE(base::HasPrefix(OSHint("windows", false), "未检测到 Apple Mobile Device Service"));
  EXPECT_TRUE(base::HasPrefix(OSHint("linux", true), "usbmuxd 已就绪"));
  EXPECT_TRUE(base::HasPrefix(OSHint("darwin", false), "未检测到本地 usbmuxd"));
  EXPECT_EQ(stagedName("/a/b/MyApp.ipa"), "MyApp.ipa");
  // The trailing slash is dropped before the last part is taken, so the name is "b" and not empty.
  EXPECT_EQ(stagedName("/a/b/"), "b");
  EXPECT_EQ(stagedName(""), "app.ipa");
  EXPECT_EQ(stagedName("/"), "app.ipa");
}

// A cancel that fires while its connection is being closed (or destroyed)
// must never reach the descriptor number the next socket gets.
TEST(UsbConnCancel, CancelRacingCloseLeavesTheNextSocketAlone) {
  // The clash needs close timing, so one round proves little; many rounds give it a chance to
  // show.
  for (int i = 0; i < 300; ++i) {
    auto [conn, peer] = socketPair();
    auto ctx = base::Context::Background().WithCancel();
    conn->Watch(ctx);
    std::atomic<bool> go{false};
    std::thread canceller([&, c = ctx] {
      // Spins instead of sleeping, so that the cancel and the close below start as nearly together
      // as possible.
      while (!go.load()) {
      }
      c.Cancel();
    });
    go = true;
    // Odd rounds close the connection, even ones destroy it; both ways must end the watch on the
    // context.
    if (i % 2) conn->Close();
    else conn.reset();
    // Very likely the number the closed connection had.
    int sv[2];
    ASSERT_TRUE(streamPair(sv));
    // After the join the cancel has done whatever it does, so any effect on the new pair is in
    // place before it is used.
    canceller.join();
    // If the cancel had reached the reused number, this send or the read after it would fail.
    ASSERT_EQ(sock::Send(sv[0], "ping", 4), 4);
    EXPECT_EQ(readAll(sv[1], 4), "ping") << "round " << i;
    sock::Close(sv[0]);
    sock::Close(sv[1]);
    sock::Close(peer);
  }
}

// A cancel stops new I/O but leaves the stream whole: after Resume the
// connection carries the next frame in step.
TEST(UsbConnCancel, ResumeAfterCancelKeepsTheStreamInStep) {
  auto [conn, peer] = socketPair();
  auto ctx = base::Context::Background().WithCancel();
  // Ties the connection to ctx and gives it a time limit; the cancel that follows takes effect
  // through this link.
  setConnDeadline(*conn, ctx, 5s);
  ctx.Cancel();
  EXPECT_TRUE(base::Is(conn->Write("lost"), ErrClosed));
  char buf[4];
  // The read is refused as well and must consume nothing, because the same buffer receives the
  // next frame further down.
  EXPECT_TRUE(base::Is(conn->ReadFull(buf, 4), ErrClosed));
  ASSERT_TRUE(conn->Resume());
  // A plain time limit replaces the one made from ctx, which has been cancelled.
  conn->SetDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(conn->Write("next"));
  EXPECT_EQ(readAll(peer, 4), "next") << "nothing of the refused write went out";
  writeRaw(peer, "back");
  ASSERT_FALSE(conn->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "back");
  sock::Close(peer);
}

// Shell-script stand-ins for the external tools on a temporary PATH, run
// through the real search and child-process code.
class ToolStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testutil::NewTestDir("tools");
    // PATH holds this folder and nothing else, so tools installed on the machine are not found.
    // The stubs therefore have to call programs such as /bin/sleep by their full path.
    env.Set("PATH", dir);
  }
  // Writing a name again replaces the earlier script, which lets one test go through several
  // behaviours of a tool.
  void stub(const std::string& name, const std::string& body) { writeTemp(dir, name, "#!/bin/sh\n" + body, true); }
  testutil::EnvGuard env;
  std::string dir;
};

TEST_F(ToolStubs, ProbeFallsBackToIdeviceID) {
  SKIP_WITHOUT_SHELL_STUBS();
  // Fails unless called with "-l", and prints one device twice, in another letter case and with
  // blanks around it; one device must come out.
  stub("idevice_id", "[ \"$1\" = \"-l\" ] || exit 3\necho 00008030-001a2b3c4d5e6f70\necho ' 00008030-001A2B3C4D5E6F70 '\n");
  // The output covers the parser's cases: a value with a colon in it, a line without any, a key
  // that is not used, and a key with an empty value.
  stub("ideviceinfo",
       "[ \"$1\" = \"-u\" ] || exit 3\necho \"DeviceName: Bob: the phone\"\necho ProductVersion: 16.1\necho 'nocolon'\n"
       "echo \"UniqueDeviceID: $2\"\necho DeviceClass:\n");
  Client c;
  // No socket exists at this path, so the native attempt fails at once.
  c.Addr = "unix://" + dir + "/absent.sock";
  c.OS = "windows";
  ProbeResult res = c.Probe(base::Context::Background());
  EXPECT_TRUE(res.Libimobiledevice);
  EXPECT_TRUE(res.USBReady);
  EXPECT_EQ(res.Transport, "libimobiledevice");
  ASSERT_EQ(res.Count, 1);
  EXPECT_EQ(res.Devices[0].UDID, kUDID);
  EXPECT_EQ(res.Devices[0].Name, "Bob: the phone");
  EXPECT_EQ(res.Devices[0].IOSVersion, "16.1");
  EXPECT_EQ(res.Devices[0].Transport, "libimobiledevice");
  EXPECT_EQ(res.Hint, "");

  // A multiplexer that answers with no devices keeps its transport.
  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux(kUDID, pairing);
  // The service answers with an empty list, unlike the absent socket before, and the tool still
  // gets its turn.
  mux.noDevices = true;
  c.Addr = mux.Address();
  res = c.Probe(base::Context::Background());
  EXPECT_EQ(res.Transport, "native_usbmux");
  ASSERT_EQ(res.Count, 1);
  EXPECT_EQ(res.Devices[0].Transport, "libimobiledevice");
}

#ifdef _WIN32
// The fallback tools as Windows finds them: PATH split on ";" (a quoted
// folder may hold one), empty entries and missing folders passed over, and
// only the extensions of PATHEXT that start a program themselves: a batch
// file, or a folder named like the program, earlier on PATH is not it.
TEST_F(ToolStubs, WindowsFindsTheToolsAlongPathWithTheirExtension) {
  // The name of the second folder holds a semicolon, which PATH can express only with quotes.
  std::string early = dir + "\\early", tools = dir + "\\tools; v2";
  // Everything in the early folder is a decoy: a folder named like the program, then batch files
  // under the names of both tools.
  ASSERT_FALSE(base::MkdirAll(early + "\\idevice_id.exe", 0700));
  ASSERT_FALSE(base::WriteFile(early + "\\idevice_id.bat", "@echo 00008030-00000000000000FF\r\n", 0600));
  ASSERT_FALSE(base::WriteFile(early + "\\ideviceinfo.cmd", "@echo DeviceName: wrong\r\n", 0600));
  ASSERT_FALSE(base::MkdirAll(tools, 0700));
  // One name is in upper case, as file names on Windows are matched without regard to letter case.
  for (const char* name : {"idevice_id.exe", "IDEVICEINFO.EXE"})
    ASSERT_TRUE(CopyFileW(base::win::Widen(VELLUMAR_TOOL_STUB).c_str(), base::win::Widen(tools + "\\" + name).c_str(),
                          FALSE));
  // Blank entries, the decoys and a missing folder come before the quoted one, so a search that
  // stopped at any of them would give another result.
  std::string path = " ; ;" + early + ";C:\\no\\such\\folder;\"" + tools + "\";";
  env.Set("PATH", path.c_str());
  // Batch extensions stand first in the list, and must not be tried even so.
  env.Set("PATHEXT", ".BAT;.CMD;.EXE;.COM");

  auto found = searchPath("idevice_id");
  ASSERT_TRUE(found.ok()) << found.error().message();
  // The extension is appended in lower case from PATHEXT and may differ from the name on disk, so
  // letter case is left out of the comparison.
  EXPECT_EQ(base::ToLower(*found), base::ToLower(tools + "\\idevice_id.exe"));
  Client c;
  c.Addr = "unix://" + dir + "/absent.sock";
  c.OS = "windows";
  ProbeResult res = c.Probe(base::Context::Background());
  EXPECT_TRUE(res.Libimobiledevice);
  EXPECT_EQ(res.Transport, "libimobiledevice");
  ASSERT_EQ(res.Count, 1);
  EXPECT_EQ(res.Devices[0].UDID, kUDID);
  EXPECT_EQ(res.Devices[0].Name, "Bob: the phone");
  EXPECT_EQ(res.Devices[0].IOSVersion, "16.1");

  // Without the quotes the folder is two entries, neither of them it.
  env.Set("PATH", (early + ";" + tools).c_str());
  // The folder now splits at its semicolon into one ending in "tools" and a relative "v2", and
  // neither exists with the tool in it.
  auto missing = searchPath("idevice_id");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"idevice_id\": executable file not found in %PATH%");
}
#endif

TEST_F(ToolStubs, NoServiceNoToolsTellsWhatIsMissing) {
  Client c;
  c.Addr = "unix://" + dir + "/absent.sock";
  for (std::string os : {"linux", "windows", "darwin"}) {
    c.OS = os;
    ProbeResult res = c.Probe(base::Context::Background());
    EXPECT_FALSE(res.USBReady);
    EXPECT_FALSE(res.Libimobiledevice);
    EXPECT_EQ(res.Transport, "unavailable");
    EXPECT_EQ(res.Count, 0);
    EXPECT_EQ(res.Hint, OSHint(os, false));
    auto text = json::Marshal(res);
    ASSERT_TRUE(text.ok());
    // Readers of the JSON get an empty list when there are no devices, not a null or a missing
    // key.
    EXPECT_NE(text->find("\"devices\":[]"), std::string::npos) << *text;
  }
}

TEST_F(ToolStubs, InstallFallsBackToIdeviceinstaller) {
  SKIP_WITHOUT_SHELL_STUBS();
  // The path holds characters a shell would act on; no shell sees them.
  std::string pkgDir = dir + "/a b;$(touch pwned)";
  ::mkdir(pkgDir.c_str(), 0755);
  std::string pkg = writeTemp(pkgDir, "x.ipa", "pk");
  // The stub prints its arguments between bars, so a path split at its blank would show up as
  // extra parts.
  stub("ideviceinstaller", "echo \"args:$1|$2|$3|$4\"\n");
  Client c;
  c.Addr = "unix://" + dir + "/absent.sock";
  c.OS = "windows";
  InstallResult res = c.InstallIPA(base::Context::Background(), "00008030001a2b3c4d5e6f70", pkg);
  EXPECT_TRUE(res.OK) << res.Error;
  EXPECT_EQ(res.Transport, "libimobiledevice");
  EXPECT_EQ(res.Tool, dir + "/ideviceinstaller");
  // The id was given without a dash and in lower case; the tool receives the canonical form.
  EXPECT_EQ(res.Output, std::string("args:-u|") + kUDID + "|-i|" + pkg);
  struct stat st{};
  EXPECT_NE(::stat((dir + "/pwned").c_str(), &st), 0);

  stub("ideviceinstaller", "echo ERROR: nope\nexit 2\n");
  res = c.InstallIPA(base::Context::Background(), kUDID, pkg);
  EXPECT_FALSE(res.OK);
  // The tool's output survives its failure: it travels as the error's payload and is trimmed here.
  EXPECT_EQ(res.Output, "ERROR: nope");
  EXPECT_TRUE(base::HasPrefix(res.Error, "exit status 2 (native: connect usbmuxd: ")) << res.Error;
  // The tool's own message says nothing the rows know. The hint comes from "usbmuxd" in the native
  // part of the combined text.
  EXPECT_TRUE(base::HasPrefix(res.Hint, "无法连接 Windows USB 服务")) << res.Hint;
}

// True while the process runs (a zombie waiting for its parent counts as gone).
bool processAlive(const std::string& pid) {
  auto stat = base::ReadFile("/proc/" + pid + "/stat");
  if (!stat.ok()) return false;
  // In /proc/<pid>/stat the state letter follows the program's name in brackets. The name may hold
  // a bracket itself, so the last one is taken: "12 (a) b) S 1" gives S, two places further on.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Every pid a stub wrote down has ended within a moment of the call.
void expectNoSurvivors(const std::string& pidFile) {
  auto text = base::ReadFile(pidFile);
  // No file means that no stub got as far as starting a helper, so there is nothing to look for.
  if (!text.ok()) return;
  for (const std::string& raw : base::Split(*text, "\n")) {
    std::string pid = base::TrimSpaceCopy(raw);
    if (pid.empty()) continue;
    // A killed process may take a moment to disappear, so it gets up to two seconds before the
    // check counts.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (processAlive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processAlive(pid)) << "tool process " << pid << " survived";
  }
}

// Tools that hang, leave a helper holding their output, or list more
// devices than the bound has time for: the probe keeps its bound and
// nothing it started outlives it.
TEST_F(ToolStubs, ProbeKeepsItsBoundWithHostileTools) {
  SKIP_WITHOUT_SHELL_STUBS();
  std::string pids = dir + "/pids";
  // Appended after a command started in the background: "$!" is its process number, which
  // expectNoSurvivors reads later.
  std::string note = "echo $! >> '" + pids + "'\n";
  std::string many;
  for (int i = 0; i < 2000; ++i) many += fmt::format("00008030-{:016X}\n", i);
  writeTemp(dir, "many.txt", many);
  struct Case {
    const char* name;
    std::string ideviceID, ideviceInfo;
    // The number of devices a cut-off probe must still report. A listing that hangs gives 0,
    // whereas a hanging ideviceinfo costs the details and not the device. All 2000 are kept even
    // though time runs out before each one could be asked.
    size_t devices;
  } cases[] = {
      {"idevice_id hangs", "/bin/sleep 20 &\n" + note + "wait\n", "echo DeviceName: X\n", 0},
      {"ideviceinfo hangs", std::string("echo ") + kUDID + "\n", "/bin/sleep 20 &\n" + note + "wait\n", 1},
      {"idevice_id leaves a helper on its output", "/bin/sleep 20 &\n" + note + "echo " + kUDID + "\n", "echo DeviceName: X\n", 1},
      {"ideviceinfo leaves a helper on its output", std::string("echo ") + kUDID + "\n",
       "/bin/sleep 20 &\n" + note + "echo DeviceName: X\n", 1},
      {"2,000 devices", "/bin/cat '" + dir + "/many.txt'\n", "echo DeviceName: X\n", 2000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unlink(pids.c_str());
    stub("idevice_id", tc.ideviceID);
    stub("ideviceinfo", tc.ideviceInfo);
    Client c;
    c.Addr = "unix://" + dir + "/absent.sock";
    c.OS = "linux";
    c.ProbeTimeout = 3s;
    auto start = std::chrono::steady_clock::now();
    ProbeResult res = c.Probe(base::Context::Background());
    auto took = std::chrono::steady_clock::now() - start;
    // The 3 s bound and the end of the tools' groups, with room for a loaded
    // machine (3.9 s seen at a load of 20 on 8 cores); a tool that outlived
    // it would hold the probe for its 20 s.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(res.Devices.size(), tc.devices);
    expectNoSurvivors(pids);
    // A caller's tighter bound holds as well.
    start = std::chrono::steady_clock::now();
    // The context's limit of 1.5 s is shorter than the client's 3 s, and the shorter one has to
    // count.
    res = c.Probe(base::Context::Background().WithTimeout(1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // short of the client's own 3 s
    expectNoSurvivors(pids);
  }
}

TEST_F(ToolStubs, RunProcessEndsTheWholeGroupAtTheDeadline) {
  SKIP_WITHOUT_SHELL_STUBS();
  std::string pids = dir + "/pids";
  // Starts two helpers, one of them a shell with a command of its own, and notes both. Ending the
  // tool alone would leave them running for their 20 s.
  stub("tool", "/bin/sleep 20 &\necho $! >> '" + pids + "'\n/bin/sh -c '/bin/sleep 20' &\necho $! >> '" + pids + "'\necho started\nwait\n");
  auto start = std::chrono::steady_clock::now();
  auto out = runProgram(base::Context::Background().WithTimeout(300ms), dir + "/tool", {}, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_FALSE(out.ok());
  // A time limit and a cancel give different errors; the second run below expects ErrCanceled.
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded)) << out.error().message();
  expectNoSurvivors(pids);
  // A cancel from another thread ends it too.
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  out = runProgram(ctx, dir + "/tool", {}, true);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled)) << out.error().message();
  expectNoSurvivors(pids);
  // Exit status and output of an ordinary run.
  stub("tool", "echo out; echo err >&2; exit 4\n");
  // Standard error is not asked for, so "err" must be absent from the output kept with the error.
  out = runProgram(base::Context::Background(), dir + "/tool", {}, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "exit status 4");
  ASSERT_NE(out.error().Payload<std::string>(), nullptr);
  EXPECT_EQ(*out.error().Payload<std::string>(), "out\n");
  // Nothing starts once the context has ended.
  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  stub("tool", "echo ran > '" + dir + "/ran'\n");
  // The stub would leave a file behind if it ran. Its absence shows that the program was not
  // started at all, rather than started and then stopped.
  EXPECT_FALSE(runProgram(done, dir + "/tool", {}, false).ok());
  EXPECT_FALSE(base::ReadFile(dir + "/ran").ok());
}

TEST_F(ToolStubs, CancelledToolInstallLeavesNoToolRunning) {
  SKIP_WITHOUT_SHELL_STUBS();
  std::string pids = dir + "/pids";
  std::string pkg = writeTemp(dir, "x.ipa", "pk");
  stub("ideviceinstaller", "/bin/sleep 20 &\necho $! >> '" + pids + "'\necho Uploading\nwait\n");
  Client c;
  c.Addr = "unix://" + dir + "/absent.sock";
  c.OS = "linux";
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([ctx] {
    // Long enough, as a rule, for the native attempt to fail on the absent socket and for the stub
    // to be under way when the cancel comes.
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  InstallResult res = c.InstallIPA(ctx, kUDID, pkg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(res.OK);
  // The first part is the tool's error and the bracket holds the native one, so the text shows
  // that the fallback had been reached.
  EXPECT_TRUE(base::HasPrefix(res.Error, "context canceled (native: ")) << res.Error;
  expectNoSurvivors(pids);
}

// Debian's idevice_id, an independent multiplexer client, lists the fake's device.
TEST(UsbMuxIndependent, IdeviceIDListsTheFakeDevice) {
#ifdef _WIN32
  GTEST_SKIP() << "runs Debian's idevice_id against the fake's unix socket";
#endif
  if (::access("/usr/bin/idevice_id", X_OK) != 0) GTEST_SKIP() << "idevice_id is not installed";
  auto pairing = fakes::MakePairing();
  // The serial is given without its dash here, unlike in the other tests, because the tool adds
  // the dash when it prints.
  fakes::FakeMuxd mux("00008030001A2B3C4D5E6F70", pairing);
  testutil::EnvGuard env;
  // The tool takes the address from its environment, which points it at the fake instead of the
  // machine's own service.
  env.Set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + mux.Path());
  auto out = runProgram(base::Context::Background().WithTimeout(20s), "/usr/bin/idevice_id", {"-l"}, false);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The tool prints a 24-digit UDID with its dash after the eighth digit.
  EXPECT_NE(out->find(kUDID), std::string::npos) << *out;
  auto reqs = mux.Requests();
  // Shows that the answer came through the fake, and that the tool's first request was understood.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0], "ListDevices");
}

}  // namespace
}  // namespace vellumar::usb
