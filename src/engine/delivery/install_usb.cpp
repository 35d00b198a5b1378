// The install preflight (check by check, whether a stored .ipa can be
// installed on one device) and the installation over USB, whose outcome is
// answered in the reply rather than as an HTTP error.
#include "engine/delivery/install_usb.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/delivery/delivery_services.h"
#include "inspect/inspect.h"
#include "profile/service.h"
#include "store/store.h"
#include "usb/usb.h"

namespace vellumar::engine {

namespace {

using namespace std::chrono_literals;

// The request body of both POST handlers. The preflight passes Password to the inspection; the USB
// installation reads only UDID.
struct udidBody {
  std::string UDID, Password;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("udid", &udidBody::UDID), Field("password", &udidBody::Password)};
  }
};
VELLUMAR_JSON_DECLARE(udidBody);
VELLUMAR_JSON_DEFINE(udidBody);

// One entry of the preflight's checks list. The handler later reads ok back from these entries to
// work out the overall result, so each entry must carry it.
json::Value check(std::string_view key, bool ok, std::string detail) {
  json::Object o;
  o["key"] = json::Value(std::string(key));
  o["ok"] = json::Value(ok);
  o["detail"] = json::Value(std::move(detail));
  return json::Value(std::move(o));
}

// A null object, a missing key and a value that is not a boolean all read as false, so callers can
// pass the result of a failed lookup directly.
bool isTrue(const json::Object* o, std::string_view key) {
  if (!o) return false;
  auto it = o->find(std::string(key));
  return it != o->end() && it->second.boolOr(false);
}

std::string textOf(const json::Object* o, std::string_view key) {
  if (!o) return {};
  auto it = o->find(std::string(key));
  return it == o->end() ? std::string() : it->second.stringOr("");
}

// Entries that are not strings are skipped, and a missing key or a value that is not an array
// gives an empty list. An empty result therefore does not tell which of these occurred.
std::vector<std::string> textList(const json::Object* o, std::string_view key) {
  std::vector<std::string> out;
  if (!o) return out;
  auto it = o->find(std::string(key));
  if (it == o->end() || !it->second.asArray()) return out;
  for (const auto& v : *it->second.asArray())
    if (v.asString()) out.push_back(*v.asString());
  return out;
}

// The checks that read the embedded profile.
void profileChecks(json::Array& checks, const json::Object& prof, const std::string& udid) {
  // Only an expired flag that is true fails the check; a profile without that flag passes.
  checks.push_back(isTrue(&prof, "expired") ? check("profile_valid", false, "描述文件已过期，请重新申请并重新签名")
                                            : check("profile_valid", true, "描述文件在有效期内"));
  std::string type = textOf(&prof, "type");
  checks.push_back(type == "App Store"
                       ? check("profile_type", false, "App Store 描述文件无法真机安装，请改用 Ad Hoc / Development / Enterprise")
                       : check("profile_type", true, "描述文件类型：" + type));
  // An Enterprise profile is not bound to listed devices, so device_udid passes here and the
  // function returns before an empty device list could fail it.
  if (type == "Enterprise") {
    checks.push_back(check("device_udid", true, "企业级描述文件不限制设备 UDID"));
    return;
  }
  // Past this point device_udid is added exactly once, by the empty-list return or by the
  // comparison at the end.
  std::vector<std::string> devices = textList(&prof, "provisioned_devices");
  if (devices.empty()) {
    checks.push_back(check("device_udid", false, "描述文件未包含任何设备，App Store 包无法用于 OTA 安装"));
    return;
  }
  bool listed = false;
  // Profile entries are trimmed and compared without regard to case, so " abc1" matches "ABC1". An
  // empty udid matches nothing, which makes the check fail when no device was given.
  for (const auto& d : devices)
    if (!udid.empty() && base::EqualFold(base::TrimSpace(d), udid)) listed = true;
  checks.push_back(listed ? check("device_udid", true, "目标设备已包含在描述文件中")
                          : check("device_udid", false, "目标设备 UDID 不在描述文件中，请先添加设备并重新生成描述文件"));
}

}  // namespace

void InstallUSBHandlers::registerRoutes(RouteTable& t) {
  t.route("POST /api/files/{id}/install-preflight", this, &InstallUSBHandlers::handleInstallPreflight);
  t.route("POST /api/files/{id}/install-usb", this, &InstallUSBHandlers::handleInstallUSB);
}

// Collects every check instead of stopping at the first failure, and answers 200 even when some
// fail. Error statuses are kept for an unknown file, a file that is not an .ipa, an unreadable
// body and a failed inspection.
void InstallUSBHandlers::handleInstallPreflight(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  if (f->Kind != "ipa") return writeErr(w, 400, "preflight requires an .ipa file");
  udidBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  auto res = inspectRecord(eng_, *f, body.Password);
  if (!res.ok()) return writeErr(w, 400, res.error().message());
  const json::Object& info = (*res)->Info;
  // Trimmed and upper-cased once here; the format check, the profile comparison, the device lookup
  // and the reply all use this form.
  std::string udid = base::ToUpper(base::TrimSpace(body.UDID));

  json::Array checks;
  // Empty input is told apart from malformed input only by its message. NormalizeUDID serves
  // purely as a test here: its result is not kept, and the later checks run even if this one
  // fails.
  if (udid.empty()) checks.push_back(check("udid_format", false, "请输入或从已连接设备中选择 UDID"));
  else if (profile::NormalizeUDID(udid).empty()) checks.push_back(check("udid_format", false, "UDID 格式不正确"));
  else checks.push_back(check("udid_format", true, "UDID 格式正确"));

  auto profIt = info.find("mobileprovision");
  // prof is also null when the value exists but is not an object, and the file is then treated as
  // having no embedded profile. In that case the validity, type and device checks are not added at
  // all.
  const json::Object* prof = profIt == info.end() ? nullptr : profIt->second.asObject();
  if (prof) {
    checks.push_back(check("embedded_profile", true, "已找到内嵌描述文件"));
    profileChecks(checks, *prof, udid);
  } else {
    checks.push_back(check("embedded_profile", false, "IPA 未内嵌描述文件，无法进行 OTA 安装"));
  }
  checks.push_back(isTrue(&info, "fairplay_encrypted") ? check("fairplay", false, "IPA 已启用 FairPlay 加密，无法直接安装")
                                                       : check("fairplay", true, "IPA 未加密"));
  std::vector<std::string> archs = textList(&info, "architectures");
  // Starting from true for an empty list means unknown architectures do not fail the check; the
  // message then asks to confirm that the file is complete. ["x86_64"] fails, ["armv7", "arm64"]
  // passes.
  bool device = archs.empty();
  for (const auto& a : archs)
    if (a == "arm64" || a == "arm") device = true;
  if (archs.empty()) checks.push_back(check("architecture", true, "未能读取主程序架构，请确认 IPA 完整"));
  else if (device) checks.push_back(check("architecture", true, "支持架构：" + base::Join(archs, ", ")));
  else checks.push_back(check("architecture", false, "IPA 不含 arm64/arm 架构，可能是模拟器构建"));

  // Holds a copy of the stored name, since the state is only looked at inside the View callback.
  // An optional keeps a known device with an empty name distinct from an unknown one.
  std::optional<std::string> known;
  (void)eng_.Store->View([&](const store::State& st) -> base::Error {
    for (const auto& d : st.Devices)
      if (!udid.empty() && base::EqualFold(d.UDID, udid)) {
        known = d.Name;
        break;
      }
    return {};
  });
  // This check counts like the others, so a device missing from the local list makes the overall
  // ok false even if the profile lists it.
  checks.push_back(known ? check("device_known", true, "设备已在本地设备列表中：" + *known)
                         : check("device_known", false, "设备尚未加入本地设备列表，安装后请确认已在 Apple 后台注册"));

  bool ok = true;
  // One failed check makes ok false. This must run before checks is moved into the reply below.
  for (const auto& c : checks) ok = ok && c.find("ok")->boolOr(false);
  json::Array warnings;
  // The warnings come from the same inspection but do not affect ok; a profile with 5 days left
  // adds a warning while profile_valid still passes.
  for (auto& s : installWarnings(res->get())) warnings.emplace_back(std::move(s));
  json::Object o;
  o["ok"] = json::Value(ok);
  o["udid"] = json::Value(udid);
  // The profile is copied because prof points into the inspection result; without one the key is
  // written as null.
  o["profile"] = prof ? json::Value(*prof) : json::Value();
  o["checks"] = json::Value(std::move(checks));
  o["warnings"] = json::Value(std::move(warnings));
  o["file"] = valueOf(*f);
  writeData(w, 200, json::Value(std::move(o)));
}

namespace {

// A fresh client per call: nothing about attached devices is kept.
usb::Client hostUSBClient() {
  usb::Client c;
  // The address and OS both come from hostOS, so they describe the same platform.
  c.Addr = usb::DefaultAddress(usb::hostOS());
  c.OS = usb::hostOS();
  c.ProbeTimeout = 3s;
  // An installation gets 300 seconds against 3 for a probe, as it has a whole application to
  // transfer and install.
  c.InstallTimeout = 300s;
  return c;
}

}  // namespace

// The caller's context comes on top of the client's own probe timeout; usbInstallMeta passes one
// of 1.5 seconds, shorter than the 3 set here.
usb::ProbeResult probeUSB(const base::Context& ctx) { return hostUSBClient().Probe(ctx); }

usb::InstallResult InstallUSBHandlers::runUSBInstall(const base::Context& ctx, const std::string& udid, const std::string& path) {
  return hostUSBClient().InstallIPA(ctx, udid, path);
}

// Checks the record, body, UDID and payload before contacting a device. It does not run the
// preflight checks, so a file that failed them can still be sent.
void InstallUSBHandlers::handleInstallUSB(net::ResponseWriter& w, net::Request& r) {
  auto f = fileByID(eng_, r.PathValue("id"));
  if (!f) return writeErr(w, 404, "file not found");
  if (f->Kind != "ipa") return writeErr(w, 400, "USB installation requires an .ipa file");
  udidBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string udid = base::ToUpper(base::TrimSpace(body.UDID));
  if (profile::NormalizeUDID(udid).empty()) return writeErr(w, 400, "invalid UDID");
  struct stat st{};
  // A record can outlive its file, so the path is tested on disk first. An empty path counts as
  // missing and is never passed to StatPath.
  if (f->Path.empty() || base::StatPath(f->Path, st) != 0) return writeErr(w, 404, "ipa payload is missing on disk");
  // The reply is written only after this returns, so the request stays open for the whole
  // installation.
  usb::InstallResult res = runUSBInstall(r.Ctx, udid, f->Path);
  json::Object o;
  o["file_id"] = json::Value(f->ID);
  // The UDID, transport and tool are those the installation reported, not values taken from the
  // request.
  o["udid"] = json::Value(res.UDID);
  o["transport"] = json::Value(res.Transport);
  o["binary"] = json::Value(res.Tool);
  o["output"] = json::Value(res.Output);
  // A failed installation still answers 200, so clients must read ok instead of the status.
  o["ok"] = json::Value(res.OK);
  // error and hint are left out when empty, so a client must not expect either key to be present.
  if (!res.Error.empty()) o["error"] = json::Value(res.Error);
  if (!res.Hint.empty()) o["hint"] = json::Value(res.Hint);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
