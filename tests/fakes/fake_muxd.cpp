/*
 * Plays the usbmuxd daemon and one device behind it, on a Unix socket or, on Windows, a loopback
 * TCP port. An acceptor thread gives each connection its own worker, which reads a single mux
 * request and answers it; a successful Connect turns that same socket into a lockdown, file or
 * install stream. TLS, when enabled, starts on the already open socket. The logs that tests read
 * are guarded by mu_, while settings such as values and progress are read without it and so belong
 * before the first client. The destructor wakes blocked threads and joins them.
 */
#include "fakes/fake_muxd.h"

#ifndef _WIN32
#include <sys/un.h>
#endif

#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/socket.h"
#include "fakes/fake_asc.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal for a hung-up peer
#endif

namespace vellumar::fakes {

namespace {

// Little-endian and big-endian packing, written out byte by byte.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// The top byte is widened before the shift because 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t rdLE32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
// Starts at the last byte, the most significant one, and shifts it up as lower bytes follow.
uint64_t rdLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Returns null when the PEM does not parse; otherwise the caller frees the result. The BIO only
// reads the string's memory and makes no copy of it.
X509* parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}
EVP_PKEY* parseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

// The descriptor travels in the BIO's data pointer. The result of send is passed on unchanged, so
// OpenSSL sees 0 or -1 as a failed write.
int bioWrite(BIO* b, const char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  return static_cast<int>(::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL));
}
int bioRead(BIO* b, char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  return static_cast<int>(::recv(fd, data, static_cast<size_t>(n), 0));
}
// OpenSSL flushes the BIO during the handshake and treats anything but success as an error, so
// flush must return 1. Other commands report 0, meaning unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}
// Blocking socket BIO that never raises SIGPIPE when the client hangs up.
BIO* socketBIO(int fd) {
  // Built once and shared by the worker threads; C++ makes the initialisation of a local static
  // thread-safe. It stays allocated for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fake socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  BIO* b = BIO_new(m);
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// One blocking stream of the fake, plain or TLS (server side).
struct Stream {
  // Borrowed: the destructor frees only the TLS objects, and the socket BIO has no destroy
  // callback, so the worker that accepted the descriptor still has to close it.
  int fd;
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  ~Stream() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
  // Loops because a single read may return fewer bytes than asked for. On false the buffer may be
  // partly filled; a count of zero succeeds without touching the socket.
  bool readFull(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      int got = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(::recv(fd, p, n, 0));
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool writeAll(std::string_view d) {
    while (!d.empty()) {
      int n = ssl ? SSL_write(ssl, d.data(), static_cast<int>(d.size()))
                  : static_cast<int>(::send(fd, d.data(), d.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Server handshake with the device certificate; the peer must send a
  // client certificate, compared with the host certificate afterwards.
  bool accept(const std::string& certPEM, const std::string& keyPEM, const std::string& hostCertPEM, bool& matched) {
    ctx = SSL_CTX_new(TLS_server_method());
    // Level 0 lifts OpenSSL's minimum demands on key sizes and digests, so they cannot end the
    // handshake.
    SSL_CTX_set_security_level(ctx, 0);
    X509* cert = parseCert(certPEM);
    EVP_PKEY* key = parseKey(keyPEM);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // The callback accepts any chain, so an unexpected client certificate does not end the
    // handshake. Sending none at all still does.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    ssl = SSL_new(ctx);
    BIO* b = socketBIO(fd);
    // One BIO serves both directions, and the SSL object takes over the reference; SSL_free
    // releases it.
    SSL_set_bio(ssl, b, b);
    if (SSL_accept(ssl) != 1) return false;
    X509* peer = SSL_get1_peer_certificate(ssl);
    X509* host = parseCert(hostCertPEM);
    // A mismatch is only reported through matched; the function still returns true because the
    // handshake itself succeeded.
    matched = peer && host && X509_cmp(peer, host) == 0;
    if (peer) X509_free(peer);
    if (host) X509_free(host);
    return true;
  }
};

// Reads a 4-byte big-endian length and then that many bytes of plist: 00 00 01 2C announces 300
// bytes. A length of zero or above 16 MiB, a short read or a body that is not a dictionary gives
// false and leaves out untouched.
bool readFrame(Stream& s, plist::Dict& out) {
  unsigned char h[4];
  if (!s.readFull(h, 4)) return false;
  uint32_t n = (uint32_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
  if (n == 0 || n > (16u << 20)) return false;
  std::string body(n, '\0');
  if (!s.readFull(body.data(), n)) return false;
  auto v = plist::Parse(body);
  if (!v.ok() || !v->asDict()) return false;
  out = *v->asDict();
  return true;
}

bool writeFrame(Stream& s, const plist::Dict& d, bool binary) {
  auto body = binary ? plist::ToBinary(plist::Value(d)) : plist::ToXML(plist::Value(d));
  if (!body.ok()) return false;
  uint32_t n = static_cast<uint32_t>(body->size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return s.writeAll(f + *body);
}

// A missing key and a value that is not a string both read as "", so callers cannot tell them
// apart from an empty string.
std::string text(const plist::Dict& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.asString() ? *it->second.asString() : std::string();
}

// Tries the signed and then the unsigned form of the number; -1 stands for a missing key or
// another type.
int64_t integer(const plist::Dict& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return -1;
  if (auto i = it->second.asInt()) return *i;
  if (auto u = it->second.asUint()) return static_cast<int64_t>(*u);
  return -1;
}

}  // namespace

// Maps the TLS material to the record's names: the client pair becomes the host's identity and the
// server certificate the device's. Passing another deviceCertPEM yields a record that disagrees
// with what the fake presents. A failed serialisation gives "", which serve() treats as no record.
std::string Pairing::RecordPlist(bool binary, const std::string& deviceCertPEM) const {
  plist::Dict d;
  d["HostID"] = hostID;
  d["SystemBUID"] = systemBUID;
  d["HostCertificate"] = plist::Data{tls.clientCertPEM};
  d["HostPrivateKey"] = plist::Data{tls.clientKeyPEM};
  d["DeviceCertificate"] = plist::Data{deviceCertPEM.empty() ? tls.serverCertPEM : deviceCertPEM};
  d["RootCertificate"] = plist::Data{tls.caPEM};
  d["RootPrivateKey"] = plist::Data{"unused"};
  d["EscrowBag"] = plist::Data{"bag"};
  d["WiFiMACAddress"] = "00:11:22:33:44:55";
  auto out = binary ? plist::ToBinary(plist::Value(d)) : plist::ToXML(plist::Value(d));
  return out.ok() ? *out : std::string();
}

Pairing MakePairing() {
  Pairing p;
  p.tls = GenerateTLSMaterial();
  return p;
}

// If the socket cannot be set up, listen_ stays -1 and no thread starts; the destructor copes with
// that state.
FakeMuxd::FakeMuxd(std::string udid, const Pairing& pairing) : udid_(std::move(udid)), pairing_(pairing) {
  dir_ = TestTempDir("muxd");
  path_ = dir_ + "/usbmuxd.sock";
  values = {{"UniqueDeviceID", udid_}, {"DeviceName", "Test iPhone"}, {"ProductType", "iPhone14,2"},
            {"ProductVersion", "17.4"}, {"BuildVersion", "21E219"}, {"DeviceClass", "iPhone"}};
  namespace sock = base::sock;
#ifdef _WIN32
  listen_ = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
  sockaddr_in sa{};
  // The port stays zero, so the system picks a free one; getsockname below reads it back for
  // addr_.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listen_ < 0 || sock::Bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      sock::Listen(listen_) != 0 || ::getsockname(sock::Handle(listen_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listen_ >= 0) sock::Close(listen_);
    listen_ = -1;
    return;
  }
  addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
#else
  addr_ = "unix://" + path_;
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zero from the initialiser ends the
  // string.
  std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
  ::unlink(path_.c_str());
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_, 64) != 0) {
    ::close(listen_);
    listen_ = -1;
    return;
  }
#endif
  // Started last, because the thread uses the listening socket and its workers read values.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMuxd::~FakeMuxd() {
  namespace sock = base::sock;
  // Set before anything is woken, so that threads leaving a blocking call see it and finish.
  stop_ = true;
#ifdef _WIN32
  // Winsock's shutdown does not end a blocked accept: a last client does.
  if (listen_ >= 0) {
    int poke = sock::Socket(AF_INET, SOCK_STREAM, 0, false);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1))));
    if (poke >= 0) {
      (void)sock::Connect(poke, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      sock::Close(poke);
    }
  }
#else
  if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
#endif
  // Once the acceptor has ended, no worker or descriptor can be added, so the lists below are
  // final apart from workers removing their own descriptors.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    // Shutdown ends a worker's blocked read but leaves the descriptor open; the worker closes it
    // itself.
    for (int fd : fds_) sock::Shutdown(fd, SHUT_RDWR);
    ws.swap(workers_);
  }
  // Joined without the lock, since each worker takes mu_ to remove its descriptor before it ends.
  for (auto& t : ws) t.join();
  if (listen_ >= 0) sock::Close(listen_);
#ifndef _WIN32
  ::unlink(path_.c_str());
#endif
}

void FakeMuxd::acceptLoop() {
  for (;;) {
#ifdef _WIN32
    SOCKET h = ::accept(base::sock::Handle(listen_), nullptr, nullptr);
    int fd = h == INVALID_SOCKET ? -1 : static_cast<int>(h);
#else
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    // A connection accepted after stop_ is set, such as the destructor's own on Windows, is closed
    // unserved. A failed accept ends the loop as well.
    if (fd < 0 || stop_) {
      if (fd >= 0) base::sock::Close(fd);
      return;
    }
    // Held until the thread is listed, so the descriptor is in fds_ before its worker can try to
    // remove it. Finished threads stay in workers_ until the destructor joins them.
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      ++open_;
      serve(fd);
      {
        std::lock_guard lk2(mu_);
        // Must precede the close: the system may give the same number to the next connection, and
        // a late erase would remove that one's entry.
        std::erase(fds_, fd);
      }
      base::sock::Close(fd);
      --open_;
    });
  }
}

std::vector<std::string> FakeMuxd::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<std::string> FakeMuxd::PairRecordIDs() {
  std::lock_guard lk(mu_);
  return pairIDs_;
}
std::vector<std::string> FakeMuxd::LockdownRequests() {
  std::lock_guard lk(mu_);
  return lockdown_;
}
std::vector<AFCOp> FakeMuxd::AFCOps() {
  std::lock_guard lk(mu_);
  return afc_;
}
std::map<std::string, std::string> FakeMuxd::Files() {
  std::lock_guard lk(mu_);
  return files_;
}
int FakeMuxd::StopSessions() {
  std::lock_guard lk(mu_);
  return stopSessions_;
}
std::string FakeMuxd::LastInstallPath() {
  std::lock_guard lk(mu_);
  return lastInstall_;
}
bool FakeMuxd::ClientCertMatched() {
  std::lock_guard lk(mu_);
  return clientMatched_;
}

// Handles one request per connection. The 16-byte header is little-endian; its first word is the
// length of the whole packet and its last the tag that the reply repeats. A length of 416 thus
// means a 400-byte plist.
void FakeMuxd::serve(int fd) {
  Stream s{fd};
  unsigned char hdr[16];
  if (!s.readFull(hdr, 16)) return;
  uint32_t len = rdLE32(hdr), tag = rdLE32(hdr + 12);
  // A length under 16 would wrap around in the subtraction below; the upper bound limits what is
  // allocated.
  if (len < 16 || len > (16u << 20)) return;
  std::string body(len - 16, '\0');
  if (!s.readFull(body.data(), body.size())) return;
  auto v = plist::Parse(body);
  if (!v.ok() || !v->asDict()) return;
  const plist::Dict& req = *v->asDict();
  std::string type = text(req, "MessageType");
  {
    std::lock_guard lk(mu_);
    requests_.push_back(type);
  }
  // Comes after the request is logged, so tests still see what was asked.
  if (closeEarly) return;
  if (silent) {
    char c;
    // Discards input and sends nothing until the client hangs up or the destructor shuts the
    // socket down.
    while (!stop_ && ::recv(fd, &c, 1, 0) > 0) {
    }
    return;
  }
  auto reply = [&](const plist::Dict& d) {
    auto out = binaryReplies ? plist::ToBinary(plist::Value(d)) : plist::ToXML(plist::Value(d));
    if (!out.ok()) return false;
    // The length field counts the header: a 300-byte plist is announced as 316.
    std::string pkt = le32(static_cast<uint32_t>(16 + out->size())) + le32(1) + le32(8) + le32(tag) + *out;
    return s.writeAll(pkt);
  };
  if (type == "ListDevices") {
    plist::Array list = deviceList;
    // The built-in device appears only when no list was set, and noDevices suppresses it. A list
    // set by the test is sent as it stands.
    if (list.empty() && !noDevices) {
      plist::Dict props{{"ConnectionType", "USB"}, {"DeviceID", static_cast<int64_t>(deviceID)},
                        {"LocationID", int64_t{0x14100000}}, {"ProductID", int64_t{0x12a8}},
                        {"SerialNumber", udid_}, {"ConnectionSpeed", int64_t{480000000}}};
      list.push_back(plist::Dict{{"DeviceID", static_cast<int64_t>(deviceID)}, {"MessageType", "Attached"},
                                 {"Properties", props}});
    }
    plist::Dict d{{"DeviceList", list}};
    if (listNumber != 0) d["Number"] = listNumber;
    reply(d);
    return;
  }
  if (type == "ReadPairRecord") {
    std::string id = text(req, "PairRecordID");
    std::string rec;
    {
      std::lock_guard lk(mu_);
      pairIDs_.push_back(id);
      if (auto it = pairRecords.find(id); it != pairRecords.end()) rec = it->second;
    }
    // An empty record stored for the id is answered like an unknown id.
    if (rec.empty()) reply({{"Number", int64_t{2}}});
    else reply({{"PairRecordData", plist::Data{rec}}});
    return;
  }
  if (type == "Connect") {
    int64_t id = integer(req, "DeviceID"), swapped = integer(req, "PortNumber");
    // The client sends the port with its two bytes swapped. Port 62078 is 0xF27E and arrives as
    // 32498, 0x7EF2; exchanging the bytes restores it.
    uint16_t port = static_cast<uint16_t>(((swapped & 0xff) << 8) | ((swapped >> 8) & 0xff));
    bool known = id == deviceID && (port == 62078 || port == kAFCPort || port == kInstPort);
    if (!known) {
      reply({{"MessageType", "Result"}, {"Number", int64_t{3}}});
      return;
    }
    // This is the last mux packet on the socket. After it, the bytes belong to the chosen
    // service's own protocol.
    if (!reply({{"MessageType", "Result"}, {"Number", int64_t{0}}})) return;
    if (port == 62078) serveLockdown(fd);
    else if (port == kAFCPort) serveAFC(fd, serviceSSL);
    else serveInst(fd, serviceSSL);
    return;
  }
  reply({{"MessageType", "Result"}, {"Number", int64_t{1}}});
}

// Answers framed requests in a loop until the client leaves. The session flag belongs to this
// connection, so StartService works only after a StartSession on the same one.
void FakeMuxd::serveLockdown(int fd) {
  Stream s{fd};
  plist::Dict req;
  bool inSession = false;
  while (!stop_ && readFrame(s, req)) {
    std::string r = text(req, "Request");
    {
      std::lock_guard lk(mu_);
      // Logs the key along with the request, as in GetValue:ProductVersion.
      lockdown_.push_back(r + (req.count("Key") ? ":" + text(req, "Key") : ""));
    }
    plist::Dict out{{"Request", r}};
    if (r == "GetValue") {
      if (req.count("Key")) {
        auto it = values.find(text(req, "Key"));
        if (it == values.end()) out["Error"] = "MissingValue";
        else out["Value"] = it->second;
      } else {
        out["Value"] = values;
      }
    } else if (r == "StartSession") {
      // Only the HostID is compared; the certificate is looked at later, in the handshake.
      if (text(req, "HostID") != pairing_.hostID) {
        out["Error"] = "InvalidHostID";
      } else {
        out["SessionID"] = "SESSION-1";
        out["EnableSessionSSL"] = sessionSSL;
        inSession = true;
      }
    } else if (r == "StopSession") {
      std::lock_guard lk(mu_);
      ++stopSessions_;
    } else if (r == "StartService") {
      std::string name = text(req, "Service");
      if (!inSession) out["Error"] = "InvalidService";
      else if (name == "com.apple.afc") out["Port"] = int64_t{kAFCPort};
      else if (name == "com.apple.mobile.installation_proxy") out["Port"] = int64_t{kInstPort};
      else out["Error"] = "InvalidService";
      if (out.count("Port") && serviceSSL) out["EnableServiceSSL"] = true;
    } else {
      out["Error"] = "UnknownRequest";
    }
    // The reply to StartSession has to leave in plain text, since the client learns from it
    // whether to begin TLS.
    if (!writeFrame(s, out, binaryReplies)) return;
    // Checking s.ssl keeps a repeated StartSession from starting a second handshake inside the
    // first.
    if (r == "StartSession" && inSession && sessionSSL && !s.ssl) {
      bool matched = false;
      TLSMaterial other;
      if (presentWrongCert) other = GenerateTLSMaterial();
      // With presentWrongCert the client meets a newly generated certificate that its pairing
      // record does not hold. Its own certificate is still compared with the paired one.
      const TLSMaterial& m = presentWrongCert ? other : pairing_.tls;
      if (!s.accept(m.serverCertPEM, m.serverKeyPEM, pairing_.tls.clientCertPEM, matched)) return;
      std::lock_guard lk(mu_);
      clientMatched_ = matched;
    }
  }
}

// Serves file operations until the client leaves. A packet has a 40-byte header with its total
// length and the length of header plus arguments; the remainder is payload. Writing 1000 bytes to
// an 8-byte handle gives 48 and 1048.
void FakeMuxd::serveAFC(int fd, bool tls) {
  Stream s{fd};
  bool matched = false;
  if (tls && !s.accept(pairing_.tls.serverCertPEM, pairing_.tls.serverKeyPEM, pairing_.tls.clientCertPEM, matched))
    return;
  std::map<uint64_t, std::string> open;  // handle -> path
  uint64_t nextHandle = 1;
  std::string payload;
  auto status = [&](uint64_t num, uint64_t st) {
    std::string data = le64(st);
    std::string pkt = std::string("CFA6LPAA") + le64(40 + data.size()) + le64(40 + data.size()) + le64(num) +
                      le64(1) + data;
    return s.writeAll(pkt);
  };
  while (!stop_) {
    unsigned char h[40];
    if (!s.readFull(h, 40)) return;
    if (std::memcmp(h, "CFA6LPAA", 8) != 0) return;
    uint64_t entire = rdLE64(h + 8), self = rdLE64(h + 16), num = rdLE64(h + 24), op = rdLE64(h + 32);
    // These bounds keep both subtractions below from wrapping and cap a packet at 32 MiB.
    if (self < 40 || self > entire || entire > (32u << 20)) return;
    std::string data(self - 40, '\0');
    if (!data.empty() && !s.readFull(data.data(), data.size())) return;
    payload.resize(entire - self);
    if (!payload.empty() && !s.readFull(payload.data(), payload.size())) return;
    AFCOp rec{op, "", payload.size()};
    bool ok = true;
    if (op == 9) {
      rec.path = data.substr(0, data.find('\0'));
      ok = status(num, makeDirStatus);
    } else if (op == 13) {
      // The path follows 8 leading bytes and ends at a NUL. For those 8 bytes plus "/a" and its
      // NUL, the search finds 10, and 10 - 8 gives the length 2. Without a NUL the rest is taken.
      rec.path = data.size() > 8 ? data.substr(8, data.find('\0', 8) - 8) : "";
      if (openStatus >= 0) {
        ok = status(num, static_cast<uint64_t>(openStatus));
      } else {
        // Handles start at 1, so the 0 used below for arguments that are too short matches no open
        // file.
        uint64_t hnd = nextHandle++;
        open[hnd] = rec.path;
        if (keepFiles) {
          std::lock_guard lk(mu_);
          // Creates the entry, or empties it when the path is opened again, so contents do not
          // pile up over repeated uploads.
          files_[rec.path].clear();
        }
        std::string d = le64(hnd);
        ok = s.writeAll(std::string("CFA6LPAA") + le64(48) + le64(48) + le64(num) + le64(14) + d);
      }
    } else if (op == 16) {
      uint64_t hnd = data.size() >= 8 ? rdLE64(reinterpret_cast<const unsigned char*>(data.data())) : 0;
      // Counted even when the handle is unknown or contents are not kept.
      bytes_ += payload.size();
      if (keepFiles && open.count(hnd)) {
        std::lock_guard lk(mu_);
        files_[open[hnd]] += payload;
      }
      // Delays the acknowledgement, so a client that waits for it is slowed down on each write.
      if (writeDelayMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(writeDelayMillis));
      ok = status(num, open.count(hnd) ? writeStatus : 9);
    } else if (op == 20) {
      uint64_t hnd = data.size() >= 8 ? rdLE64(reinterpret_cast<const unsigned char*>(data.data())) : 0;
      // erase returns 0 for a handle that is not open, so closing the same one twice answers 9 the
      // second time.
      ok = status(num, open.erase(hnd) ? 0 : 9);
    } else {
      ok = status(num, 8);
    }
    // Without keepFiles, writes are left out of the log, which then does not grow with the size of
    // an upload.
    if (keepFiles || op != 16) {
      std::lock_guard lk(mu_);
      afc_.push_back(std::move(rec));
    }
    // Tested after logging, so the operation is recorded even if its reply could not be sent.
    if (!ok) return;
  }
}

void FakeMuxd::serveInst(int fd, bool tls) {
  Stream s{fd};
  bool matched = false;
  if (tls && !s.accept(pairing_.tls.serverCertPEM, pairing_.tls.serverKeyPEM, pairing_.tls.clientCertPEM, matched))
    return;
  plist::Dict req;
  if (!readFrame(s, req)) return;
  std::string path = text(req, "PackagePath");
  bool present;
  {
    std::lock_guard lk(mu_);
    lastInstall_ = path;
    // When contents are not kept there is nothing to look up, so any path counts as present.
    present = !keepFiles || files_.count(path);
  }
  std::vector<plist::Dict> msgs = progress;
  // Messages set by the test replace the built-in sequence, even for a package that was not
  // uploaded.
  if (msgs.empty()) {
    if (!present) {
      msgs.push_back({{"Error", "PackageNotFound"}, {"ErrorDescription", "no package at " + path}});
    } else {
      msgs.push_back({{"Status", "CreatingStagingDirectory"}, {"PercentComplete", int64_t{5}}});
      msgs.push_back({{"Status", "InstallingApplication"}, {"PercentComplete", int64_t{60}}});
      msgs.push_back({{"Status", "Complete"}});
    }
  }
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (!writeFrame(s, msgs[i], binaryReplies)) return;
  }
  if (closeAfterProgress) return;
  // Wait for the client to hang up.
  char c;
  // Input is read and dropped, through TLS if it is active. The destructor's shutdown ends a
  // blocked read here.
  while (!stop_ && (s.ssl ? SSL_read(s.ssl, &c, 1) : ::recv(fd, &c, 1, 0)) > 0) {
  }
}

}  // namespace vellumar::fakes
