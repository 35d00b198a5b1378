// Install addresses and the install options of a stored .ipa: the manifest
// and itms-services links over HTTP and HTTPS, the root certificate link,
// the USB state, the embedded profile and the warnings that foretell a
// failed installation.
#include "engine/delivery/install_links.h"

#include "base/strings.h"
#include "engine/delivery/delivery_services.h"
#include "usb/usb.h"
#include "engine/core/envelope.h"
#include "install/install_server.h"
#include "store/state.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Returns null both when the key is missing and when its value is not an object, so one null check
// covers both cases. The pointer refers into o and lives no longer than it does.
const json::Object* objectMember(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->second.asObject();
}

// A missing key or a value that is not a boolean counts as false; the pointer check must come
// before the dereference.
bool isTrue(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->second.asBool() && *it->second.asBool();
}

// The host written into install links: the request's, unless it is a
// loopback name, then the LAN address.
std::string installHost(const net::Request& r) {
  // The port is removed first because the comparison below expects a bare name, and
  // installBaseForHost adds the install server's own port.
  std::string host = install::hostWithoutPort(r.Host);
  if (host.empty() || host == "localhost" || host == "127.0.0.1") {
    if (auto lan = install::FirstLANAddress(); !lan.empty()) host = lan;
  }
  return host.empty() ? "127.0.0.1" : host;
}

// Asking for https is only a preference: with a TLS port of 0 or less the result is the plain HTTP
// base. Callers that label an address as HTTPS must therefore check the port themselves, as
// buildInstallOptions does.
std::string installBaseForHost(const EngineContext& eng, const std::string& host, bool https) {
  int tls = eng.installHTTPSPort();
  if (https && tls > 0) return install::baseForHost("https", host, tls);
  return install::baseForHost("http", host, eng.installPort());
}

}  // namespace

// The {id} segment in each pattern is what the handlers read back with PathValue("id").
void InstallLinkHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/files/{id}/install", this, &InstallLinkHandlers::handleFileInstall);
  t.route("GET /api/files/{id}/install-options", this, &InstallLinkHandlers::handleFileInstallOptions);
}

// Picks HTTPS whenever a TLS port is set, the same choice buildInstallOptions makes for
// manifest_url. For a record with ID abc, the address is the chosen base followed by /abc.plist.
std::string installURL(const EngineContext& eng, const net::Request& r, const model::FileRecord& rec) {
  return installBaseForHost(eng, installHost(r), eng.installHTTPSPort() > 0) + "/" + rec.ID + ".plist";
}

// Each problem adds its own line, so one file can yield several. A null inspection yields an empty
// list, which means nothing was examined, not that nothing was found.
std::vector<std::string> installWarnings(const inspect::Result* inspection) {
  std::vector<std::string> out;
  if (!inspection) return out;
  const json::Object& info = inspection->Info;
  if (const json::Object* prof = objectMember(info, "mobileprovision")) {
    auto days = prof->find("days_left");
    std::optional<int64_t> left;
    // left stays unset when days_left is missing or not an integer, so an unknown lifetime gives
    // no expiry notice.
    if (days != prof->end() && days->second.isInteger()) left = days->second.asInt64();
    // An expired profile gets only the first message. Otherwise 0 to 7 days inclusive count as
    // expiring soon: 7 warns, 8 does not.
    if (isTrue(*prof, "expired")) out.emplace_back("描述文件已过期，请重新生成并重新签名。");
    else if (left && *left >= 0 && *left <= 7) out.emplace_back("描述文件即将过期，请及时续期。");
    auto type = prof->find("type");
    if (type != prof->end() && type->second.asString() && *type->second.asString() == "App Store")
      out.emplace_back("App Store 描述文件不能用于真机 OTA 安装，请使用 Ad Hoc、Development 或 Enterprise。");
  } else {
    out.emplace_back("IPA 未内嵌描述文件（embedded.mobileprovision），真机可能无法安装。");
  }
  if (isTrue(info, "fairplay_encrypted")) out.emplace_back("IPA 主程序启用了 FairPlay 加密（cryptid≠0），无法直接安装。");
  // The warning needs a code_signature object whose codesign_dir is not true; without that object
  // nothing is said about the signature.
  if (const json::Object* sig = objectMember(info, "code_signature"); sig && !isTrue(*sig, "codesign_dir"))
    out.emplace_back("IPA 缺少 _CodeSignature，可能未签名或签名不完整。");
  auto arch = info.find("architectures");
  if (arch != info.end() && arch->second.isArray()) {
    const auto& list = *arch->second.asArray();
    // The simulator warning requires a non-empty list made up only of strings, none of them arm64
    // or arm. ["x86_64"] warns, while ["x86_64", "arm64"], an empty list or a list holding a
    // non-string does not.
    bool allText = !list.empty();
    bool device = false;
    for (const auto& a : list) {
      if (!a.asString()) allText = false;
      else if (*a.asString() == "arm64" || *a.asString() == "arm") device = true;
    }
    if (allText && !device) out.emplace_back("IPA 不含 arm64/arm 架构，可能是模拟器构建。");
  }
  return out;
}

namespace {

json::Value usbInstallMeta(const base::Context& ctx, const std::vector<model::Device>& devices) {
  // The probe runs while the options request waits for its reply, so its context is limited to 1.5
  // seconds.
  usb::ProbeResult probe = probeUSB(ctx.WithTimeout(std::chrono::milliseconds(1500)));
  // The device list finds its tools the same way (folders split as the
  // system splits them, the extensions it starts).
  auto found = usb::searchPath("ideviceinstaller");
  // An empty path stands for a tool that was not found; supported and libimobiledevice below are
  // derived from that.
  std::string binary = found.ok() ? *found : "";
  json::Object o;
  // Either route is enough: a ready USB probe or an ideviceinstaller on the search path.
  o["supported"] = json::Value(probe.USBReady || !binary.empty());
  o["usb_ready"] = json::Value(probe.USBReady);
  o["transport"] = json::Value(probe.Transport);
  o["libimobiledevice"] = json::Value(!binary.empty());
  o["binary"] = json::Value(binary);
  o["hint"] = json::Value(probe.Hint);
  json::Array list;
  for (const auto& d : devices) {
    json::Object e;
    e["id"] = json::Value(d.ID);
    e["name"] = json::Value(d.Name);
    e["udid"] = json::Value(d.UDID);
    list.emplace_back(std::move(e));
  }
  // devices holds the stored records passed in by the caller, while connected_devices holds what
  // the probe just reported. A device can appear in one and not in the other.
  o["devices"] = json::Value(std::move(list));
  o["connected_devices"] = valueOf(probe.Devices);
  return json::Value(std::move(o));
}

}  // namespace

// Builds the reply shared by both handlers. With a null inspection the address, USB and warning
// keys are still written, but profile and the bundle fields are left out.
json::Value buildInstallOptions(EngineContext& eng, const net::Request& r, const inspect::Result* inspection,
                                const model::FileRecord& rec) {
  std::string host = installHost(r);
  int tls = eng.installHTTPSPort();
  bool https = tls > 0;
  std::string httpManifest = installBaseForHost(eng, host, false) + "/" + rec.ID + ".plist";
  // Without a TLS port this is the same HTTP address as httpManifest, so it is published under an
  // HTTPS key only inside the https branch below.
  std::string httpsManifest = installBaseForHost(eng, host, true) + "/" + rec.ID + ".plist";
  std::vector<model::Device> devices;
  (void)eng.Store->View([&](const store::State& st) {
    // Matching records are copied out, so the USB probe further down runs after View has returned
    // and not inside its callback.
    for (const auto& d : st.Devices)
      if (d.Platform == "IOS" && d.Enabled) devices.push_back(d);
    return base::Error();
  });
  json::Object o;
  o["file_id"] = json::Value(rec.ID);
  o["name"] = json::Value(rec.Name);
  std::string manifest = https ? httpsManifest : httpManifest;
  o["manifest_url"] = json::Value(manifest);
  o["http_manifest_url"] = json::Value(httpManifest);
  o["itms_services"] = json::Value(install::itmsServicesLink(manifest));
  // The certificate link stays on plain HTTP even when HTTPS is enabled, so a device can fetch the
  // root before it trusts it.
  o["ca_url"] = json::Value(installBaseForHost(eng, host, false) + "/ca.cer");
  o["https_enabled"] = json::Value(https);
  o["usb"] = usbInstallMeta(r.Ctx, devices);
  json::Array warnings;
  for (auto& s : installWarnings(inspection)) warnings.emplace_back(std::move(s));
  o["warnings"] = json::Value(std::move(warnings));
  if (https) {
    o["https_manifest_url"] = json::Value(httpsManifest);
    o["https_itms_services"] = json::Value(install::itmsServicesLink(httpsManifest));
  }
  if (inspection) {
    const json::Object& info = inspection->Info;
    // objectMember returning non-null proves the key exists, so the second find cannot return end.
    if (objectMember(info, "mobileprovision")) o["profile"] = info.find("mobileprovision")->second;
    for (const char* key : {"bundle_id", "version", "build", "architectures", "fairplay_encrypted"}) {
      auto it = info.find(key);
      // A field the inspection did not yield is written as null, so these five keys are present
      // whenever an inspection is.
      o[key] = it == info.end() ? json::Value() : it->second;
    }
  }
  return json::Value(std::move(o));
}

void InstallLinkHandlers::handleFileInstall(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  if (f->Kind != "ipa") return writeErr(w, 400, "OTA installation requires an .ipa file");
  // A failed inspection does not stop this reply: the links are still returned, with a null
  // inspection and so no warnings. res must outlive the call because only its raw pointer is
  // passed.
  auto res = inspectRecord(eng_, *f, r.QueryValue("password"));
  writeData(w, 200, buildInstallOptions(eng_, r, res.ok() ? res->get() : nullptr, *f));
}

void InstallLinkHandlers::handleFileInstallOptions(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  if (f->Kind != "ipa") return writeErr(w, 400, "install options require an .ipa file");
  auto res = inspectRecord(eng_, *f, r.QueryValue("password"));
  // Here, unlike in handleFileInstall, a failed inspection ends the request with its message.
  if (!res.ok()) return writeErr(w, 400, res.error().message());
  writeData(w, 200, buildInstallOptions(eng_, r, res->get(), *f));
}

}  // namespace vellumar::engine
