/*
 * Talks to the USB multiplexer in packets made of a 16-byte header and an XML property list. A
 * call gets a connection from dialMux, puts a deadline on it, sends a dictionary started by
 * muxRequest and reads one reply, whose "Number" is the result code, 0 for success. Pairing
 * records are asked of the multiplexer under several spellings of the device id, then looked for
 * on disk. The state shared between calls is the atomic tag counter.
 */
#include "usb/usbmux.h"

#include <atomic>
#include <cstring>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "profile/service.h"

namespace vellumar::usb {

namespace {

using namespace std::chrono_literals;

// Shifts rather than copies, so the bytes come out the same on any host: 316 (0x13c) is written as
// 3c 01 00 00. p needs room for four bytes but no alignment.
void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  // Without the unsigned cast a byte such as 0x80 could be sign-extended and its ones would
  // overwrite the higher bytes already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

plist::Dict muxRequest(std::string_view type) {
  plist::Dict d;
  d["MessageType"] = std::string(type);
  d["ClientVersionString"] = "vellumar-usb-1.0";
  d["ProgName"] = "vellumar";
  d["kLibUSBMuxVersion"] = 3;
  return d;
}

// One request and its reply on an open multiplexer connection.
base::Result<plist::Dict> muxExchange(Conn& c, const plist::Dict& req) {
  // The next packet on the connection is taken as the answer, so no other request may be
  // outstanding on it.
  TRY(writeMuxPlist(c, nextMuxTag(), req));
  auto pkt = TRY(readMuxPlist(c));
  return std::move(pkt.dict);
}

// A missing member and one of another type both give an empty string, so callers cannot tell them
// from an empty value.
std::string dataOrText(const plist::Value* v) {
  if (!v) return {};
  if (auto d = v->asData()) return d->bytes;
  if (auto s = v->asString()) return *s;
  return {};
}

// Atomic because calls on several threads draw tags from this one counter.
std::atomic<uint32_t> muxTag{0};

}  // namespace

std::string hostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "darwin";
#endif
}

Client NewClient() {
  Client c;
  c.Addr = DefaultAddress(hostOS());
  c.OS = hostOS();
  c.ProbeTimeout = 3s;
  c.InstallTimeout = 300s;
  return c;
}

// Zero and negative values mean "not set", so a Client built without NewClient still gets a time
// limit.
base::Duration Client::probeTimeout() const { return ProbeTimeout > base::Duration::zero() ? ProbeTimeout : 3s; }
base::Duration Client::installTimeout() const {
  return InstallTimeout > base::Duration::zero() ? InstallTimeout : 300s;
}
std::string Client::effectiveOS() const { return OS.empty() ? hostOS() : OS; }

std::string DefaultAddress(std::string_view platform) {
  // The environment wins over the platform argument, in this order; a variable holding only blanks
  // counts as unset.
  for (const char* name : {"VELLUMAR_USBMUXD_ADDR", "USBMUXD_SOCKET_ADDRESS"}) {
    if (auto v = base::Getenv(name)) {
      auto t = base::TrimSpace(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  if ((platform.empty() && hostOS() == "windows") || platform == "windows") return "127.0.0.1:27015";
  return "/var/run/usbmuxd";
}

base::Result<ConnPtr> DialAddress(const base::Context& ctx, std::string_view address) {
  std::string addr(base::TrimSpace(address));
  // Done before the prefix tests, since an address from the environment may carry a prefix too. It
  // also ensures that addr[0] below exists.
  if (addr.empty()) addr = DefaultAddress("");
  bool local;
  std::string target;
  if (base::HasPrefix(addr, "unix://")) {
    local = true;
    target = addr.substr(7);
  } else if (base::HasPrefix(addr, "tcp://")) {
    local = false;
    target = addr.substr(6);
  } else if (base::HasPrefix(addr, "UNIX:")) {
    // The form the multiplexer's own clients read from the environment.
    local = true;
    target = addr.substr(5);
  } else {
    local = addr[0] == '/' || (base::Contains(addr, "\\") && !base::Contains(addr, ":"));
    target = addr;
  }
  if (local) return Conn::DialUnix(ctx, target, 2s);
  return Conn::DialTCP(ctx, target, 2s);
}

base::Result<ConnPtr> Client::dialMux(const base::Context& ctx) const {
  // A Dial hook replaces address handling altogether: neither Addr nor the environment is
  // consulted.
  if (Dial) return Dial(ctx);
  return DialAddress(ctx, Addr);
}

base::Result<std::string> encodeXMLPlist(const plist::Dict& d) { return plist::ToXML(plist::Value(d)); }

base::Result<plist::Dict> decodePlistDict(std::string_view bytes, uint64_t maxObjects) {
  auto v = TRY(plist::Parse(bytes, maxObjects));
  if (auto d = v.asDict()) return std::move(*d);
  return base::Error::New("property list is not a dictionary");
}

// fetch_add returns the old value, hence the + 1: the first tag is 1, and 0 comes up only when the
// counter wraps.
uint32_t nextMuxTag() { return muxTag.fetch_add(1) + 1; }

base::Error writeMuxPlist(Conn& w, uint32_t tag, const plist::Dict& d) {
  auto body = encodeXMLPlist(d);
  if (!body.ok()) return base::Wrapf("encode usbmux plist: {}", body.error());
  std::string pkt(16, '\0');
  // The length counts the header as well: a 300-byte body gives 316. readMuxPlist relies on the
  // same layout, with the message at offset 8 and the tag at 12.
  putLE32(&pkt[0], static_cast<uint32_t>(16 + body->size()));
  putLE32(&pkt[4], 1);
  putLE32(&pkt[8], 8);
  putLE32(&pkt[12], tag);
  pkt += *body;
  return w.Write(pkt);
}

base::Result<MuxPacket> readMuxPlist(Conn& r) {
  char hdr[16];
  TRY(r.ReadFull(hdr, sizeof hdr));
  uint32_t length = getLE32(hdr);
  // Must come before the subtraction and the allocation below: a length under 16 would wrap to a
  // huge body size, and the upper bound limits what a peer can make us allocate.
  if (length < 16 || length > kMuxMaxPacket) return base::Errorf("invalid usbmux packet length: {}", length);
  MuxPacket pkt;
  pkt.message = getLE32(hdr + 8);
  pkt.tag = getLE32(hdr + 12);
  // A bare header is a valid packet with an empty dictionary; there is no body to hand to the
  // parser.
  if (length == 16) return pkt;
  std::string body(length - 16, '\0');
  TRY(r.ReadFull(body.data(), body.size()));
  auto d = decodePlistDict(body, kMuxMaxObjects);
  if (!d.ok()) return base::Wrapf("decode usbmux plist: {}", d.error());
  pkt.dict = std::move(*d);
  return pkt;
}

int64_t asInt(const plist::Value* v) {
  if (!v) return 0;
  if (auto i = v->asInt()) return *i;
  if (auto u = v->asUint()) return static_cast<int64_t>(*u);
  return 0;
}

uint32_t asUint32(const plist::Value* v) {
  if (!v) return 0;
  if (auto u = v->asUint()) return static_cast<uint32_t>(*u);
  // The sign is tested before the casts, which would turn -1 into 4294967295.
  if (auto i = v->asInt()) return *i < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(*i));
  return 0;
}

std::string asText(const plist::Value* v) {
  if (!v) return {};
  if (auto s = v->asString()) return *s;
  return {};
}

base::Result<std::vector<MuxDevice>> Client::ListMuxDevices(const base::Context& ctx) const {
  auto c = dialMux(ctx);
  if (!c.ok()) return base::Wrapf("connect usbmuxd: {}", c.error());
  Conn& conn = **c;
  // Set before the write, so that the request and the reply share one time limit.
  setConnDeadline(conn, ctx, probeTimeout());
  if (auto err = writeMuxPlist(conn, nextMuxTag(), muxRequest("ListDevices")))
    return base::Wrapf("send usbmuxd ListDevices: {}", err);
  auto pkt = readMuxPlist(conn);
  if (!pkt.ok()) return base::Wrapf("read usbmuxd ListDevices: {}", pkt.error());
  const plist::Dict& reply = pkt->dict;
  // A reply that carries the list need not have a "Number"; only an integer other than 0 is a
  // failure.
  if (auto n = reply.find("Number"); n != reply.end() && (n->second.asInt() || n->second.asUint())) {
    if (int64_t code = asInt(&n->second); code != 0) return base::Errorf("usbmuxd ListDevices failed with code {}", code);
  }
  std::vector<MuxDevice> out;
  auto list = reply.find("DeviceList");
  // No list means no devices, not an error.
  if (list == reply.end() || !list->second.asArray()) return out;
  for (const plist::Value& entry : *list->second.asArray()) {
    const plist::Dict* e = entry.asDict();
    if (!e) continue;
    std::string mt = asText(entry.find("MessageType"));
    if (!mt.empty() && !base::EqualFold(mt, "Attached")) continue;
    const plist::Value* propsV = entry.find("Properties");
    // Accepts entries with a nested "Properties" dictionary and flat ones that hold the same
    // members themselves. The reference points into the reply, which outlives the loop.
    const plist::Value& props = propsV && propsV->asDict() ? *propsV : entry;
    std::string ct = asText(props.find("ConnectionType"));
    // An entry that names no connection type is kept; one that names anything but USB is left out.
    if (!ct.empty() && !base::EqualFold(ct, "USB")) continue;
    std::string serial = asText(props.find("SerialNumber"));
    if (serial.empty()) continue;
    MuxDevice d;
    d.DeviceID = asUint32(entry.find("DeviceID"));
    // 0 stands for "missing" here, so the id is then sought among the properties; it stays 0 if
    // neither place has it.
    if (d.DeviceID == 0) d.DeviceID = asUint32(props.find("DeviceID"));
    d.ProductID = asInt(props.find("ProductID"));
    d.LocationID = asInt(props.find("LocationID"));
    d.SerialNumber = serial;
    d.ConnectionType = ct;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<ConnPtr> Client::ConnectDevicePort(const base::Context& ctx, uint32_t device, uint16_t port) const {
  auto c = dialMux(ctx);
  if (!c.ok()) return base::Wrapf("connect usbmuxd: {}", c.error());
  // Owned here until success, so each error return below destroys the connection.
  ConnPtr conn = std::move(*c);
  setConnDeadline(*conn, ctx, probeTimeout());
  plist::Dict req = muxRequest("Connect");
  req["DeviceID"] = static_cast<int64_t>(device);
  // The multiplexer wants the port in network byte order inside an ordinary integer, so the two
  // bytes are swapped: 62078 (0xf27e) is sent as 32498 (0x7ef2). The inner cast drops the bits
  // that the left shift pushes above 16, as the shift is done in int.
  req["PortNumber"] = static_cast<int64_t>(static_cast<uint16_t>((port >> 8) | (port << 8)));
  if (auto err = writeMuxPlist(*conn, nextMuxTag(), req)) return base::Wrapf("send usbmuxd Connect: {}", err);
  auto pkt = readMuxPlist(*conn);
  if (!pkt.ok()) return base::Wrapf("read usbmuxd Connect response: {}", pkt.error());
  int64_t code = asInt(pkt->dict.count("Number") ? &pkt->dict.at("Number") : nullptr);
  if (code != 0) return base::Errorf("usbmuxd Connect(device={}, port={}) refused with code {}", device, port, code);
  // The limit was for the handshake; left in place, it would cut off the caller's tunnel once it
  // expired.
  conn->SetDeadline(std::nullopt);
  return conn;
}

// Fails only when the bytes are not a property list dictionary. Absent members are left empty, so
// a caller that depends on one must check it.
base::Result<PairRecord> decodePairRecord(std::string_view bytes) {
  auto d = TRY(decodePlistDict(bytes));
  plist::Value v(std::move(d));
  PairRecord r;
  r.HostID = asText(v.find("HostID"));
  r.SystemBUID = asText(v.find("SystemBUID"));
  r.HostCertificate = dataOrText(v.find("HostCertificate"));
  r.HostPrivateKey = dataOrText(v.find("HostPrivateKey"));
  r.DeviceCertificate = dataOrText(v.find("DeviceCertificate"));
  r.RootCertificate = dataOrText(v.find("RootCertificate"));
  r.RootPrivateKey = dataOrText(v.find("RootPrivateKey"));
  r.EscrowBag = dataOrText(v.find("EscrowBag"));
  r.WiFiMACAddress = asText(v.find("WiFiMACAddress"));
  return r;
}

base::Result<PairRecord> Client::readPairRecordMux(const base::Context& ctx, const std::string& id) const {
  auto conn = TRY(dialMux(ctx));
  setConnDeadline(*conn, ctx, probeTimeout());
  plist::Dict req = muxRequest("ReadPairRecord");
  req["PairRecordID"] = id;
  auto reply = TRY(muxExchange(*conn, req));
  int64_t code = asInt(reply.count("Number") ? &reply.at("Number") : nullptr);
  if (code != 0) return base::Errorf("ReadPairRecord error code {}", code);
  auto it = reply.find("PairRecordData");
  const plist::Data* data = it == reply.end() ? nullptr : it->second.asData();
  if (!data || data->bytes.empty()) return base::Error::New("empty PairRecordData");
  // The record is a property list of its own, carried as data inside the reply, hence the second
  // decoding.
  auto rec = decodePairRecord(data->bytes);
  if (!rec.ok()) return base::Wrapf("decode PairRecordData: {}", rec.error());
  return rec;
}

bool safePairRecordID(std::string_view id) {
  return !id.empty() && !base::Contains(id, "/") && !base::Contains(id, "\\") && !base::Contains(id, "..");
}

base::Result<std::string> Client::readPairRecordDisk(const std::string& id) const {
  // Checked ahead of the hook as well as the paths, because the id becomes part of a file name.
  if (!safePairRecordID(id)) return base::Errorf("invalid pairing record id {}", base::Quote(id));
  if (ReadPairRecordFile) return ReadPairRecordFile(id);
  for (const std::string& p : lockdownPaths(hostOS(), id)) {
    auto data = base::ReadFile(p, 1 << 20);
    if (data.ok() && !data->empty()) return data;
  }
  return base::ErrNotExist;
}

// Tries every spelling at the multiplexer before any file. Failures of single attempts are
// dropped, so the final error says only that nothing was found. Each multiplexer attempt opens a
// connection with its own deadline, so with up to four spellings the wait can be several times
// probeTimeout.
base::Result<PairRecord> Client::ReadPairRecord(const base::Context& ctx, const std::string& udid) const {
  auto cands = udidCandidates(udid);
  for (const auto& c : cands) {
    auto rec = readPairRecordMux(ctx, c);
    if (rec.ok()) return rec;
  }
  for (const auto& c : cands) {
    auto data = readPairRecordDisk(c);
    if (!data.ok() || data->empty()) continue;
    auto rec = decodePairRecord(*data);
    // A file that decodes but has no HostID is passed over for the next spelling.
    if (rec.ok() && !rec->HostID.empty()) return rec;
  }
  return base::Errorf("pairing record not found for {}", udid);
}

std::vector<std::string> lockdownPaths(std::string_view platform, std::string_view id) {
  std::string name = std::string(id) + ".plist";
  if (platform == "linux") return {"/var/lib/lockdown/" + name};
  if (platform == "windows") {
    std::string root = base::TrimSpaceCopy(base::Getenv("ProgramData").value_or(""));
    if (root.empty()) root = "C:\\ProgramData";
    return {root + "\\Apple\\Lockdown\\" + name};
  }
  // Any platform name other than the two above ends up here.
  return {"/var/db/lockdown/" + name};
}

// Gives the spellings to try, in order and without blanks or repeats. "ab-12" yields itself, its
// canonical form, "AB12" and "ab12". The comparison is exact, so spellings that differ only in
// case are both kept, as file names may be case-sensitive.
std::vector<std::string> udidCandidates(std::string_view udid) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    s = base::TrimSpaceCopy(s);
    if (s.empty()) return;
    for (const auto& o : out)
      if (o == s) return;
    out.push_back(std::move(s));
  };
  add(std::string(udid));
  add(CanonicalUDID(udid));
  add(base::ReplaceAll(base::ToUpper(udid), "-", ""));
  add(base::ReplaceAll(base::ToLower(udid), "-", ""));
  return out;
}

std::string CanonicalUDID(std::string_view text) {
  std::string t = base::TrimSpaceCopy(text);
  std::string n = profile::NormalizeUDID(t);
  // Text that NormalizeUDID gives nothing for is kept, trimmed, so such ids can still be looked up
  // and compared.
  return n.empty() ? t : n;
}

bool SameUDID(std::string_view a, std::string_view b) {
  std::string x = CanonicalUDID(a), y = CanonicalUDID(b);
  // Two blank ids are not the same device. Testing x is enough: an empty y cannot equal a
  // non-empty x.
  return !x.empty() && base::EqualFold(x, y);
}

}  // namespace vellumar::usb
