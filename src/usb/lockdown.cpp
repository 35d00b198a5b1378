/*
 * Talks to the device's lockdown service: each request and reply is a property list behind a
 * four-byte length. Exchange sends one request and reads one reply, and the value, session and
 * service calls are built on it. StartSession may switch the same connection to TLS with the
 * pairing record's keys, so it must come before calls that need a session, and StopSession ends
 * it. The count of unread replies lets StopSession get back in step after a cancel.
 * probeDeviceInfo runs this sequence to fill in a Device as far as the answers allow.
 */
#include "usb/lockdown.h"

#include "base/strings.h"

namespace vellumar::usb {

namespace {

using namespace std::chrono_literals;

// A missing key, a value that is not text and an empty text all give an empty string, so callers
// test for one case only.
std::string nonEmptyText(const plist::Dict& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return {};
  if (auto s = it->second.asString()) return *s;
  return {};
}

bool isTrue(const plist::Dict& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.asBool() && *it->second.asBool();
}

}  // namespace

base::Error writeLengthPlist(Conn& w, const plist::Dict& d) {
  auto body = encodeXMLPlist(d);
  if (!body.ok()) return base::Wrapf("encode plist: {}", body.error());
  uint32_t n = static_cast<uint32_t>(body->size());
  // The length goes out with its highest byte first: a body of 300 bytes is announced as 00 00 01
  // 2C.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += *body;
  // Header and body go in a single Write, so a cancel cannot fall between them and leave the
  // device waiting for a body.
  return w.Write(frame);
}

base::Result<plist::Dict> readLengthPlist(Conn& r) {
  unsigned char hdr[4];
  TRY(r.ReadFull(reinterpret_cast<char*>(hdr), 4));
  uint32_t n = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
  // The length comes from the peer, so it is bounded before that much memory is allocated.
  if (n == 0 || n > kMaxFrame) return base::Errorf("invalid plist frame length: {}", n);
  std::string body(n, '\0');
  // The header has been consumed, so the body counts as a begun frame and a cancel lets it finish
  // within the grace.
  TRY(r.ReadFull(body.data(), n, true));
  return decodePlistDict(body);
}

base::Result<TLSConfig> tlsConfigOf(const PairRecord& rec) {
  if (rec.HostCertificate.empty() || rec.HostPrivateKey.empty())
    return base::Error::New("pair record is missing host certificate or private key");
  auto cert = crypto::Certificate::Parse(rec.HostCertificate);
  if (!cert.ok()) return base::Wrapf("parse pairing keypair: {}", cert.error());
  auto key = crypto::Key::ParsePrivate(rec.HostPrivateKey);
  if (!key.ok()) return base::Wrapf("parse pairing keypair: {}", key.error());
  // A key that does not belong to the certificate is reported here by name, before any handshake
  // is tried.
  if (!cert->PublicKey().SamePublic(*key))
    return base::Error::New("parse pairing keypair: private key does not match certificate");
  TLSConfig cfg;
  cfg.Cert = *cert;
  cfg.PrivateKey = *key;
  // Without a readable device certificate nothing is pinned, and the
  // handshake fails rather than trusting any peer.
  if (auto dev = crypto::Certificate::Parse(rec.DeviceCertificate); dev.ok()) cfg.DevicePublic = dev->PublicKey();
  return cfg;
}

// An error reported by the device comes back in err with the reply still in dict; a transport
// failure leaves dict empty.
LockdownConn::Reply LockdownConn::Exchange(const base::Context& ctx, const plist::Dict& req) {
  Reply out;
  if (!c_) {
    out.err = ErrClosed;
    return out;
  }
  setConnDeadline(*c_, ctx, 5s);
  if (auto err = writeLengthPlist(*c_, req)) {
    out.err = err;
    return out;
  }
  // Counted as soon as the request is out. If a cancel ends the wait before the reply arrives, the
  // count stays at 1 and StopSession knows to read that reply first.
  ++owed_;
  auto reply = readLengthPlist(*c_);
  if (!reply.ok()) {
    out.err = reply.error();
    return out;
  }
  --owed_;
  out.dict = std::move(*reply);
  if (std::string e = nonEmptyText(out.dict, "Error"); !e.empty()) out.err = base::Errorf("lockdownd error: {}", e);
  return out;
}

base::Result<plist::Dict> LockdownConn::GetAllValues(const base::Context& ctx) {
  // Leaving out "Key" asks for all values at once. A reply without a dictionary under "Value"
  // gives an empty one, not an error.
  auto r = Exchange(ctx, {{"Request", "GetValue"}});
  if (r.err) return r.err;
  auto it = r.dict.find("Value");
  if (it != r.dict.end() && it->second.asDict()) return *it->second.asDict();
  return plist::Dict{};
}

base::Result<plist::Value> LockdownConn::GetValue(const base::Context& ctx, const std::string& key) {
  auto r = Exchange(ctx, {{"Request", "GetValue"}, {"Key", key}});
  if (r.err) return r.err;
  auto it = r.dict.find("Value");
  // A reply without "Value" is no error; the caller gets a default value and has to check its
  // type.
  return it == r.dict.end() ? plist::Value() : it->second;
}

base::Error LockdownConn::StartSession(const base::Context& ctx, const PairRecord* rec, std::string& sessionID) {
  sessionID.clear();
  if (!rec || rec->HostID.empty()) return base::Error::New("missing lockdown pairing record");
  auto r = Exchange(ctx, {{"Request", "StartSession"}, {"HostID", rec->HostID}, {"SystemBUID", rec->SystemBUID}});
  if (r.err) return r.err;
  // The id is handed out before TLS is attempted, so it can be set even when this call returns an
  // error.
  sessionID = nonEmptyText(r.dict, "SessionID");
  if (!isTrue(r.dict, "EnableSessionSSL")) return {};
  auto cfg = TRY(tlsConfigOf(*rec));
  // The handshake gets a bound of its own, not what the request above left of its 5 s, unless the
  // context has a deadline.
  setConnDeadline(*c_, ctx, 5s);
  if (auto err = c_->StartTLS(ctx, cfg)) {
    // The stream is unusable after a failed handshake; no StopSession can
    // be sent over it.
    c_.reset();
    return base::Wrapf("lockdownd TLS handshake: {}", err);
  }
  return {};
}

void LockdownConn::StopSession(const base::Context& ctx, const std::string& id) {
  if (!c_ || id.empty()) return;
  plist::Dict req{{"Request", "StopSession"}, {"SessionID", id}};
  // A caller who gave up still leaves the device without a dangling
  // session: the stop goes out on a bound of its own. A deadline that ran
  // out is the caller's bound, and is kept.
  if (base::Is(ctx.Err(), base::ErrCanceled)) {
    auto readOne = [this] { return readLengthPlist(*c_).error(); };
    // Reads the replies still owed before the stop is sent; readOne leaves the counting to
    // resumeForClosing. If the stream was cut mid-frame, the stop is given up.
    if (!resumeForClosing(*c_, 5s, owed_, readOne)) return;
    (void)Exchange(base::Context::Background(), req).err;
    return;
  }
  (void)Exchange(ctx, req).err;
}

base::Result<LockdownConn::Service> LockdownConn::StartService(const base::Context& ctx, const std::string& name) {
  auto r = Exchange(ctx, {{"Request", "StartService"}, {"Service", name}});
  if (r.err) return r.err;
  auto it = r.dict.find("Port");
  const plist::Value* port = it == r.dict.end() ? nullptr : &it->second;
  bool isInt = port && (port->asInt() || port->asUint());
  int64_t p = asInt(port);
  // Checked while still unsigned, so that a value too large for a signed 64-bit integer cannot
  // pass as a port after conversion.
  if (port && port->asUint() && *port->asUint() > 65535) isInt = false;
  if (!isInt || p < 1 || p > 65535) {
    // The message shows what the device sent: 70000 appears as "70000", and a missing port as
    // "<nil>".
    std::string shown = "<nil>";
    if (port) {
      if (auto i = port->asInt()) shown = std::to_string(*i);
      else if (auto u = port->asUint()) shown = std::to_string(*u);
      else if (auto s = port->asString()) shown = *s;
      else if (auto b = port->asBool()) shown = *b ? "true" : "false";
      else shown = "?";
    }
    return base::Errorf("lockdownd StartService({}) returned invalid port {}", name, shown);
  }
  // The flag only tells the caller that the service port expects TLS; no connection to that port
  // is opened here.
  return Service{static_cast<uint16_t>(p), isTrue(r.dict, "EnableServiceSSL")};
}

void applyLockdownValues(Device& d, const plist::Dict& values) {
  if (values.empty()) return;
  // The device's own identifier replaces the one already set, while the fields below are filled
  // only when empty. A second call can therefore add values but not change a name or version found
  // earlier.
  if (std::string u = nonEmptyText(values, "UniqueDeviceID"); !u.empty()) d.UDID = CanonicalUDID(u);
  auto take = [&](const char* key, std::string& field) {
    if (!field.empty()) return;
    field = nonEmptyText(values, key);
  };
  take("DeviceName", d.Name);
  take("ProductType", d.ProductType);
  take("ProductVersion", d.IOSVersion);
  take("BuildVersion", d.BuildVersion);
  take("DeviceClass", d.DeviceClass);
}

Device Client::probeDeviceInfo(const base::Context& ctx, const MuxDevice& md) const {
  Device d;
  d.UDID = CanonicalUDID(md.SerialNumber);
  d.Transport = "native_usbmux";
  d.ConnectionType = md.ConnectionType;
  d.DeviceID = md.DeviceID;
  auto tunnel = ConnectDevicePort(ctx, md.DeviceID, kLockdownPort);
  // The probe has no error to return: without a tunnel the caller still gets what the multiplexer
  // reported.
  if (!tunnel.ok()) return d;
  LockdownConn ld(std::move(*tunnel));
  if (auto all = ld.GetAllValues(ctx); all.ok()) applyLockdownValues(d, *all);
  // Name, product type and version are enough to skip the session; a missing build version or
  // device class alone does not start one.
  if (!d.Name.empty() && !d.ProductType.empty() && !d.IOSVersion.empty()) return d;
  std::string session;
  if (auto rec = ReadPairRecord(ctx, md.SerialNumber); rec.ok()) {
    // Within a session the device is asked for all values again, to fill what the first answer
    // lacked.
    if (!ld.StartSession(ctx, &*rec, session)) {
      if (auto all = ld.GetAllValues(ctx); all.ok()) applyLockdownValues(d, *all);
    } else {
      session.clear();
    }
  }
  auto ask = [&](const char* key, std::string& field, bool canonical = false) {
    // Asks only for what is still empty, and not at all once a failed handshake has dropped the
    // connection.
    if (!field.empty() || !ld.conn()) return;
    auto v = ld.GetValue(ctx, key);
    if (!v.ok() || !v->asString() || v->asString()->empty()) return;
    field = canonical ? CanonicalUDID(*v->asString()) : *v->asString();
  };
  ask("DeviceName", d.Name);
  ask("ProductType", d.ProductType);
  ask("ProductVersion", d.IOSVersion);
  ask("BuildVersion", d.BuildVersion);
  ask("DeviceClass", d.DeviceClass);
  ask("UniqueDeviceID", d.UDID, true);
  // Does nothing when no session was opened, as the id is empty then.
  ld.StopSession(ctx, session);
  return d;
}

}  // namespace vellumar::usb
