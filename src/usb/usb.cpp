/*
 * Finds attached devices and installs a package on one of them, turning failures into Chinese
 * hints for the user. A probe asks the multiplexer first and turns to idevice_id when that brings
 * no devices; an install runs the whole native sequence first and hands the package to
 * ideviceinstaller when that sequence fails. Each call puts one timeout over both attempts, so a
 * fallback gets the time the native attempt left. The LookPath and RunCommand hooks of Client,
 * when set, stand in for the PATH search and the child processes.
 */
#include "usb/usb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

namespace vellumar::usb {

VELLUMAR_JSON_DEFINE(Device);
VELLUMAR_JSON_DEFINE(ProbeResult);

namespace {

using namespace std::chrono_literals;

constexpr const char* kAFCService = "com.apple.afc";
constexpr const char* kInstallService = "com.apple.mobile.installation_proxy";
// The upload is told to use this folder and the installation proxy gets a path below it, so both
// must come from the same constant.
constexpr const char* kStaging = "/PublicStaging";

struct hintTexts {
  const char* ready;
  const char* missing;
};

// Platforms other than "linux" and "windows" get the macOS texts, so "freebsd" is answered as a
// Mac would be.
hintTexts hintsFor(std::string_view os) {
  if (os == "linux")
    return {"usbmuxd 已就绪，暂未发现设备。请确认手机已解锁并点击「信任此电脑」，必要时检查 udev 规则与数据线连接。",
            "未检测到 usbmuxd 服务 (/var/run/usbmuxd)。Linux 请安装并启动 usbmuxd（如 sudo apt install usbmuxd && sudo "
            "systemctl start usbmuxd），解锁手机并点击「信任此电脑」。"};
  if (os == "windows")
    return {"USB 通信服务已就绪，暂未发现设备。请解锁 iPhone/iPad、使用原装/MFi 数据线直连电脑，并在设备上点击「信任此电脑」。",
            "未检测到 Apple Mobile Device Service (usbmuxd 127.0.0.1:27015)。Windows 请安装 iTunes 或 Apple Devices "
            "驱动并确认 Apple Mobile Device Service 已启动，然后重新插拔数据线并点击「信任此电脑」。"};
  return {"USB 通信服务已就绪，暂未发现设备。请解锁 iPhone/iPad 并点击「信任此电脑」（若使用转接坞请尝试直连）。",
          "未检测到本地 usbmuxd (/var/run/usbmuxd) 或 libimobiledevice。macOS 请确认已通过数据线连接设备、已安装 Xcode 或 "
          "Apple Mobile Device 支持，并在手机上点击「信任此电脑」。"};
}

// The comparison is made on the text as given: the caller lower-cases it first, so the words must
// be written in lower case.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (base::Contains(s, w)) return true;
  return false;
}

}  // namespace

std::string OSHint(std::string_view platform, bool ready) {
  auto h = hintsFor(platform);
  return ready ? h.ready : h.missing;
}

// The rows are tried from the top and the first match wins, so their order is part of the result.
// "pairing record not found for X" holds "pair" and gets the trust hint, although "not found"
// occurs in it too. Text that matches no row ends in a platform sentence quoting the error.
std::string InstallErrorHint(std::string_view platform, const base::Error& err) {
  std::string os = platform.empty() ? hostOS() : std::string(platform);
  if (!err) return {};
  std::string low = base::ToLower(err.message());
  if (containsAny(low, {"pair", "trust", "invalidhostid", "prohibited"}))
    return "设备尚未完成配对信任：请解锁 iPhone/iPad，在弹窗中点击「信任此电脑」并输入锁屏密码后重试。";
  // Must stay ahead of the usbmuxd row: "device X not found on USB usbmuxd" matches both, and the
  // service is plainly running in that case.
  if (base::Contains(low, "not found") && base::Contains(low, "device"))
    return "未找到目标 UDID 设备：请确认数据线已连接、设备已解锁，点击「检测设备」刷新后再试。";
  if (containsAny(low, {"usbmuxd", "connection refused", "no such file"})) {
    if (os == "linux") return "无法连接 usbmuxd (/var/run/usbmuxd)。请执行 sudo systemctl start usbmuxd 并检查设备连接。";
    if (os == "windows")
      return "无法连接 Windows USB 服务 (127.0.0.1:27015)。请安装/启动 iTunes 或 Apple Devices，并确认 Apple Mobile Device "
             "Service 正在运行（或安装 libimobiledevice 备用）。";
    return "无法连接 macOS usbmuxd (/var/run/usbmuxd)。请确认设备已连接并信任本机，或安装 Xcode / ideviceinstaller 备用。";
  }
  if (containsAny(low, {"signature", "provisioning", "applicationverificationfailed"}))
    return "设备拒绝安装签名包：请先运行「安装前预检」确认设备 UDID 已包含在描述文件中、描述文件未过期且未使用 App Store 发行证书。";
  // The user is shown the message in its own case; the lower-cased copy serves the matching above.
  const std::string& text = err.message();
  if (os == "linux")
    return fmt::format("Linux USB 安装失败（{}）。请确认 usbmuxd 服务运行正常、设备已信任本机，且描述文件包含该设备 UDID。", text);
  if (os == "windows")
    return fmt::format(
        "Windows USB 安装失败（{}）。请确认已安装 iTunes/Apple Mobile Device 驱动、设备已点击「信任此电脑」，且描述文件已包含该设备 "
        "UDID。",
        text);
  return fmt::format(
      "macOS USB 安装失败（{}）。请确认设备已信任本机且描述文件包含该设备 UDID（也可安装 ideviceinstaller 作为备用通道）。", text);
}

std::string stagedName(std::string_view localPath) {
  // Trailing separators go first, so "/a/b/" gives "b". The size test leaves a lone "/" in place
  // for the root case below.
  std::string_view p = localPath;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  std::string name;
  if (p.empty()) {
    name = ".";
  } else if (p == "/" || p == "\\") {
    name = "/";
  } else {
    auto slash = p.find_last_of("/\\");
    name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  // An empty path, "." and a root hold no file name, so they share this one.
  if (name.empty() || name == "." || name == "/" || name == "\\") return "app.ipa";
  return name;
}

#ifdef _WIN32
namespace {
// A folder can be called idevice_id.exe as well, so existing is not enough.
bool regularFile(const std::string& path) { return base::FileExists(path) && !base::IsDir(path); }

// The names to try for tool: itself when it has an extension Windows
// starts, else tool with each such extension of PATHEXT, in its order.
std::vector<std::string> windowsCandidates(const std::string& tool) {
  // An unset or blank PATHEXT falls back to a default list, of which the filter below keeps .com
  // and .exe.
  std::string exts = base::Getenv("PATHEXT").value_or("");
  if (base::IsBlank(exts)) exts = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> startable;
  for (std::string e : base::Split(exts, ";")) {
    e = base::ToLower(base::TrimSpaceCopy(e));
    if (e == ".exe" || e == ".com") startable.push_back(e);
  }
  size_t slash = tool.find_last_of("/\\");
  size_t dot = tool.rfind('.');
  // A dot counts as the start of an extension when it comes after the last separator: in
  // "C:\v1.2\tool" it belongs to the folder and the name has no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = base::ToLower(tool.substr(dot));
    if (std::find(startable.begin(), startable.end(), ext) != startable.end()) return {tool};
  }
  // Also reached by a name with some other extension: "tool.v2" is tried as "tool.v2.exe", not as
  // it stands.
  std::vector<std::string> out;
  for (const auto& e : startable) out.push_back(tool + e);
  return out;
}
// PATH's folders: split on ";" outside quotes, the quotes dropped (a folder
// whose name holds ";" is written quoted), blanks around each trimmed.
std::vector<std::string> pathFolders(std::string_view path) {
  // Starts with one empty entry, so out.back() is valid from the first character on; an empty PATH
  // comes back as that one empty entry.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : path) {
    if (c == '"') quoted = !quoted;
    else if (c == ';' && !quoted) out.emplace_back();
    else out.back() += c;
  }
  for (auto& d : out) d = base::TrimSpaceCopy(d);
  return out;
}
}  // namespace

base::Result<std::string> searchPath(const std::string& tool) {
  // A separator or a drive colon makes the name a path: it is tried where it points and PATH is
  // not consulted.
  if (tool.find_first_of("/\\:") != std::string::npos) {
    for (const auto& cand : windowsCandidates(tool))
      if (regularFile(cand)) return cand;
    return base::Errorf("exec: {}: executable file not found", base::Quote(tool));
  }
  for (std::string dir : pathFolders(base::Getenv("PATH").value_or(""))) {
    // An empty entry is no folder on Windows (the working folder is never
    // searched: a package unpacked there could plant a tool).
    if (dir.empty()) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const auto& cand : windowsCandidates(dir + tool))
      if (regularFile(cand)) return cand;
  }
  return base::Errorf("exec: {}: executable file not found in %PATH%", base::Quote(tool));
}
#else
base::Result<std::string> searchPath(const std::string& tool) {
  // A name with a slash is a path of its own and skips PATH, as in a shell.
  if (tool.find('/') != std::string::npos) {
    if (base::CanRun(tool)) return tool;
    return base::Errorf("exec: {}: executable file not found", base::Quote(tool));
  }
  const char* path = ::getenv("PATH");
  for (const std::string& dir : base::Split(path ? path : "", ":")) {
    // An empty PATH entry stands for the working folder, the Unix reading; an unset PATH is split
    // as an empty string.
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + tool;
    if (base::CanRun(cand)) return cand;
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(tool));
}
#endif

base::Result<std::string> runProgram(const base::Context& ctx, const std::string& path,
                                     const std::vector<std::string>& args, bool withStderr) {
  return base::RunProcess(ctx, path, args, base::ProcessOptions{.withStderr = withStderr});
}

base::Result<std::string> Client::lookPath(const std::string& tool) const {
  if (LookPath) return LookPath(tool);
  return searchPath(tool);
}

// Without a hook both output streams are captured, so what a failing tool writes to standard error
// can reach the user.
base::Result<std::string> Client::runCommand(const base::Context& ctx, const std::string& path,
                                             const std::vector<std::string>& args) const {
  if (RunCommand) return RunCommand(ctx, path, args);
  return runProgram(ctx, path, args, true);
}

std::vector<Device> Client::probeWithIdeviceID(const base::Context& ctx, const std::string& path) const {
  std::vector<Device> out;
  // Standard error is left out here, unlike in runCommand: each output line is taken for a UDID,
  // and a warning would turn into a device.
  base::Result<std::string> listed = RunCommand ? RunCommand(ctx, path, {"-l"}) : runProgram(ctx, path, {"-l"}, false);
  if (!listed.ok()) return out;
  // Looked up once for the whole list. Without ideviceinfo the devices are still returned, with
  // their UDID and transport alone.
  auto info = lookPath("ideviceinfo");
  std::set<std::string> seen;
  for (const std::string& raw : base::Split(*listed, "\n")) {
    std::string line = base::TrimSpaceCopy(raw);
    if (line.empty()) continue;
    Device d;
    // The canonical form goes into the result, while ideviceinfo is later asked with the spelling
    // idevice_id printed.
    d.UDID = CanonicalUDID(line);
    d.Transport = "libimobiledevice";
    // Duplicates are dropped before the details are fetched, so a device listed twice, say in two
    // letter cases, costs one run of ideviceinfo.
    if (!seen.insert(base::ToUpper(d.UDID)).second) continue;
    // Past the bound the list is still worth answering; only the facts of
    // the devices not reached yet are missing.
    if (info.ok() && !ctx.Done()) enrichFromIdeviceInfo(ctx, *info, line, d);
    out.push_back(std::move(d));
  }
  return out;
}

void Client::enrichFromIdeviceInfo(const base::Context& ctx, const std::string& path, const std::string& udid,
                                   Device& d) const {
  // Limits the run for one device, so a hanging ideviceinfo costs about 1.5 s and leaves that
  // device without details instead of using up the whole probe.
  auto sub = ctx.WithTimeout(1500ms);
  auto outText = runCommand(sub, path, {"-u", udid});
  if (!outText.ok()) return;
  for (const std::string& line : base::Split(*outText, "\n")) {
    // Splits at the first colon, so "DeviceName: Bob: the phone" gives the name "Bob: the phone".
    // Lines without a colon are skipped.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = base::TrimSpaceCopy(std::string_view(line).substr(0, colon));
    std::string val = base::TrimSpaceCopy(std::string_view(line).substr(colon + 1));
    if (key == "DeviceName") d.Name = val;
    else if (key == "DeviceClass") d.DeviceClass = val;
    else if (key == "ProductType") d.ProductType = val;
    else if (key == "BuildVersion") d.BuildVersion = val;
    else if (key == "ProductVersion") d.IOSVersion = val;
  }
}

ProbeResult Client::Probe(const base::Context& ctx) const {
  ProbeResult res;
  auto sub = ctx.WithTimeout(probeTimeout());
  // Looked up even when the multiplexer will answer, because the result reports whether the tool
  // is installed.
  auto tool = lookPath("idevice_id");
  res.Libimobiledevice = tool.ok();
  auto listed = ListMuxDevices(sub);
  // The service answered, only with more than we will read: it is there,
  // and "usbmuxd missing" would send the user looking for the wrong thing.
  bool tooLarge = !listed.ok() && base::Is(listed.error(), plist::ErrTooLarge);
  if (listed.ok()) {
    res.USBReady = true;
    res.Transport = "native_usbmux";
    for (const MuxDevice& md : *listed) res.Devices.push_back(probeDeviceInfo(sub, md));
  } else if (tooLarge) {
    res.USBReady = true;
    res.Transport = "native_usbmux";
  }
  // Also taken when the multiplexer answered with an empty list. The result then keeps
  // "native_usbmux" as its transport while the devices found here carry "libimobiledevice".
  if (res.Devices.empty() && tool.ok()) {
    auto devs = probeWithIdeviceID(sub, *tool);
    if (!devs.empty()) {
      res.Devices = std::move(devs);
      res.USBReady = true;
      if (!listed.ok()) res.Transport = "libimobiledevice";
    }
  }
  // Counted after the fallback, which may have replaced the list.
  res.Count = static_cast<int64_t>(res.Devices.size());
  if (tooLarge && res.Devices.empty())
    res.Hint = fmt::format("USB 通信服务已应答，但设备列表过大，无法读取（{}）。请断开不需要的设备后重试。",
                           listed.error().message());
  // The ready text says the service answered; tools found on the search
  // path cannot stand in for it.
  else if (res.Devices.empty())
    res.Hint = OSHint(effectiveOS(), res.USBReady);
  return res;
}

base::Result<ConnPtr> Client::connectService(const base::Context& ctx, uint32_t device, uint16_t port, bool tls,
                                             const PairRecord& rec) const {
  auto tunnel = TRY(ConnectDevicePort(ctx, device, port));
  // Lockdown's answer to StartService decides this; a plain service needs no further setup.
  if (!tls) return tunnel;
  auto cfg = TRY(tlsConfigOf(rec));
  // The 10 s are meant for the handshake alone. The deadline is lifted afterwards, or a long
  // upload on this connection would run into it.
  setConnDeadline(*tunnel, ctx, 10s);
  if (auto err = tunnel->StartTLS(ctx, cfg)) return base::Wrapf("service TLS handshake: {}", err);
  tunnel->SetDeadline(std::nullopt);
  return tunnel;
}

base::Result<std::string> Client::InstallNative(const base::Context& ctx, const std::string& udid,
                                                const std::string& path, std::string* progressOut) const {
  auto devices = TRY(ListMuxDevices(ctx));
  // Points into devices, which therefore has to stay alive and unchanged until the function
  // returns.
  const MuxDevice* dev = nullptr;
  for (const auto& d : devices)
    if (SameUDID(d.SerialNumber, udid)) {
      dev = &d;
      break;
    }
  if (!dev) return base::Errorf("device {} not found on USB usbmuxd", udid);
  // Asked with the serial number as the multiplexer spells it, not with the caller's form of the
  // UDID.
  auto rec = TRY(ReadPairRecord(ctx, dev->SerialNumber));
  LockdownConn ld(TRY(ConnectDevicePort(ctx, dev->DeviceID, kLockdownPort)));
  std::string session;
  if (auto err = ld.StartSession(ctx, &rec, session)) return base::Wrapf("lockdownd StartSession: {}", err);
  // Every way out from here stops the session before the tunnel closes.
  struct sessionGuard {
    LockdownConn& ld;
    const base::Context& ctx;
    std::string& id;
    // guard is declared after ld and session, and locals are destroyed in reverse order, so both
    // still exist when this runs.
    ~sessionGuard() { ld.StopSession(ctx, id); }
  } guard{ld, ctx, session};

  auto afcSvc = ld.StartService(ctx, kAFCService);
  if (!afcSvc.ok()) return base::Wrapf("start {}: {}", kAFCService, afcSvc.error());
  auto afcConn = connectService(ctx, dev->DeviceID, afcSvc->port, afcSvc->tls, rec);
  if (!afcConn.ok()) return base::Wrapf("connect {}: {}", kAFCService, afcConn.error());
  std::string name = stagedName(path);
  std::string devicePath = std::string(kStaging) + "/" + name;
  {
    // afc takes the connection over and is destroyed at the closing brace, so the file service is
    // done with before the installation proxy is started.
    AFCConn afc(std::move(*afcConn));
    if (auto err = afc.UploadFile(ctx, path, kStaging, devicePath)) return base::Wrapf("AFC upload IPA: {}", err);
  }
  auto instSvc = ld.StartService(ctx, kInstallService);
  if (!instSvc.ok()) return base::Wrapf("start {}: {}", kInstallService, instSvc.error());
  auto inst = connectService(ctx, dev->DeviceID, instSvc->port, instSvc->tls, rec);
  if (!inst.ok()) return base::Wrapf("connect {}: {}", kInstallService, inst.error());
  std::string progress;
  base::Error err = InstallPackage(ctx, **inst, devicePath, progress);
  (*inst).reset();
  if (err) {
    // An error result has no room for the progress, so the lines received before the failure leave
    // through this pointer.
    if (progressOut) *progressOut = progress;
    return err;
  }
  // A success without any status line still gives the user a sentence to read.
  if (progress.empty()) progress = "Installed " + name + " via native usbmuxd/AFC";
  return progress;
}

InstallResult Client::InstallIPA(const base::Context& ctx, const std::string& udidIn, const std::string& path) const {
  InstallResult res;
  res.UDID = CanonicalUDID(udidIn);
  auto sub = ctx.WithTimeout(installTimeout());
  std::string os = effectiveOS();
  std::string nativeProgress;
  auto native = InstallNative(sub, res.UDID, path, &nativeProgress);
  if (native.ok()) {
    res.OK = true;
    res.Transport = "native_usbmux";
    res.Output = *native;
    return res;
  }
  base::Error nativeErr = native.error();
  auto tool = lookPath("ideviceinstaller");
  if (!tool.ok()) {
    // With no tool to try, the native attempt is the answer, along with whatever progress the
    // device had reported.
    res.Transport = "native_usbmux";
    res.Output = nativeProgress;
    res.Error = nativeErr.message();
    res.Hint = InstallErrorHint(os, nativeErr);
    return res;
  }
  res.Tool = *tool;
  res.Transport = "libimobiledevice";
  // The path travels as one argument, so blanks or "$(" in it reach the tool unchanged.
  auto out = runCommand(sub, *tool, {"-u", res.UDID, "-i", path});
  if (out.ok()) {
    res.Output = base::TrimSpaceCopy(*out);
    res.OK = true;
    return res;
  }
  // A failed run may carry the output it had produced as the error's payload.
  if (const std::string* partial = out.error().Payload<std::string>()) res.Output = base::TrimSpaceCopy(*partial);
  // Both causes go into the text the hint is chosen from: "exit status 2 (native: connect usbmuxd:
  // ...)" says nothing useful about the tool, yet still leads to the usbmuxd hint.
  base::Error combined = base::Errorf("{} (native: {})", out.error().message(), nativeErr.message());
  res.Error = combined.message();
  res.Hint = InstallErrorHint(os, combined);
  return res;
}

}  // namespace vellumar::usb
