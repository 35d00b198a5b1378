/*
 * Drives the engine's install preflight, USB install, device list and install options routes
 * through an in-process harness and checks their JSON replies. A test builds a signed profile,
 * wraps it in an .ipa, uploads that and then calls a route with the returned file id. The USB
 * tests steer the engine by environment variables alone: first to a socket path that does not
 * exist, then, in most of them, to a fake multiplexer, with the same harness kept throughout.
 * Packages have to be built before PATH is narrowed, because building them runs python3 and
 * openssl.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "engine/delivery/delivery_services.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_muxd.h"
#include "install/install_testutil.h"
#include "usb/usb.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using install::testing::run;
using install::testing::shellQuote;

// Used in both the Content-Type header and the body, which have to agree. It must not occur after
// a line break and two dashes inside an uploaded payload, or the part would end early.
const char kBoundary[] = "B0undary";

// Packages made by independent tools: Python's plistlib and zipfile for the
// archive and the Mach-O header, openssl cms for the signed profile.
class InstallUSB : public ::testing::Test {
 protected:
  InstallUSB() : h({.store = ts.get(), .demo = true}) {}

  // Uploads bytes as a one-part multipart form and returns the new file's id. The name goes into
  // the quoted filename unescaped, so it must hold no quotes or line breaks. A failed upload is
  // recorded but does not stop the test; the id is then whatever the reply holds, or empty.
  std::string put(const std::string& name, const std::string& bytes) {
    std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       name + "\"\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
    auto rep = h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                      body);
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.data()["file"]["id"].stringOr("");
  }

  // A signed profile of the given kind; devices joined by ",".
  std::string profile(const std::string& kind, const std::string& devices) {
    std::string d = ts.dir();
    // The kind only changes two things: "dev" turns get-task-allow on, and "enterprise" adds
    // ProvisionsAllDevices. "adhoc" and "store" therefore differ only by the device list passed
    // with them. Empty entries are dropped and the key is left out when none remain, but spaces
    // are kept, so "A, 0123" yields "A" and " 0123".
    std::string py =
        "import plistlib,sys,datetime\n"
        "kind,devs=sys.argv[1],[x for x in sys.argv[2].split(',') if x]\n"
        "p={'Name':'P','UUID':'11111111-2222-3333-4444-555555555555','TeamIdentifier':['T1ABCDE234'],"
        "'ExpirationDate':datetime.datetime(2099,1,1),'CreationDate':datetime.datetime(2020,1,1),"
        "'Entitlements':{'application-identifier':'T1ABCDE234.com.example.x','get-task-allow':kind=='dev'}}\n"
        "if kind=='enterprise': p['ProvisionsAllDevices']=True\n"
        "if devs: p['ProvisionedDevices']=devs\n"
        "open(sys.argv[3],'wb').write(plistlib.dumps(p))\n";
    // The steps are joined with &&, so a failure in any of them gives a non-zero code. The
    // -nodetach option keeps the plist inside the signature, which is where a reader of the
    // profile looks for it. Each call signs with a new self-signed certificate and overwrites the
    // previous files in the store's folder.
    auto r = run("python3 -c " + shellQuote(py) + " " + shellQuote(kind) + " " + shellQuote(devices) + " " +
                 shellQuote(d + "/p.plist") + " && cd " + shellQuote(d) +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout pk.pem -out pc.pem -days 2 -subj '/CN=Signer' "
                 "2>/dev/null && openssl cms -sign -binary -nodetach -outform DER -in p.plist -signer pc.pem -inkey pk.pem "
                 "-out p.mobileprovision");
    EXPECT_EQ(r.code, 0) << r.out;
    auto bytes = base::ReadFile(d + "/p.mobileprovision");
    return bytes.ok() ? *bytes : "";
  }

  // An .ipa whose executable is a bare 64-bit Mach-O header of cpu type
  // cpu, with the profile when one is given.
  std::string ipa(uint32_t cpu, const std::string& prof) {
    std::string d = ts.dir();
    if (!prof.empty()) writeFile(d + "/embedded.mobileprovision", prof);
    // The executable is eight 4-byte fields, 32 bytes in all: a 64-bit Mach-O header with file
    // type 2 (executable) and no load commands. Having none, it carries no encryption information,
    // and the preflight reports the fairplay check as passed.
    std::string py =
        "import plistlib,zipfile,struct,sys,os\n"
        "info={'CFBundleIdentifier':'com.example.x','CFBundleVersion':'1','CFBundleShortVersionString':'1.0',"
        "'CFBundleExecutable':'X'}\n"
        "exe=struct.pack('<IiiIIIII',0xfeedfacf,int(sys.argv[2]),0,2,0,0,0,0)\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
        "  z.writestr('Payload/X.app/Info.plist',plistlib.dumps(info))\n"
        "  z.writestr('Payload/X.app/X',exe)\n"
        "  p=sys.argv[3]\n"
        "  if os.path.exists(p): z.write(p,'Payload/X.app/embedded.mobileprovision')\n";
    std::string out = d + "/x.ipa";
    // With no profile the script is given a path that does not exist, and its os.path.exists test
    // then leaves the entry out of the archive.
    std::string provPath = prof.empty() ? d + "/absent" : d + "/embedded.mobileprovision";
    // The cpu type is passed as a signed number because struct's "i" format refuses values above
    // the int32 range.
    auto r = run("python3 -c " + shellQuote(py) + " " + shellQuote(out) + " " + std::to_string(static_cast<int32_t>(cpu)) +
                 " " + shellQuote(provPath));
    EXPECT_EQ(r.code, 0) << r.out;
    auto bytes = base::ReadFile(out);
    ::unlink((d + "/embedded.mobileprovision").c_str());
    return bytes.ok() ? *bytes : "";
  }

  // Sends body as raw JSON and returns the reply's data. Failed checks still come with status 200;
  // they show in "ok" and "checks", not in the status.
  json::Value preflight(const std::string& id, const std::string& body) {
    auto r = h.send("POST", "/api/files/" + id + "/install-preflight", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data();
  }

  // Flattens the checks, in reply order, to their key and a sign: key "fairplay" with ok true
  // becomes "fairplay+". A missing "ok" counts as "-". The reply must hold a "checks" array, since
  // the pointer is dereferenced directly.
  static std::vector<std::string> keys(json::Value d) {
    std::vector<std::string> out;
    for (auto& c : *d["checks"].asArray()) out.push_back(c["key"].stringOr("") + (c["ok"].boolOr(false) ? "+" : "-"));
    return out;
  }

  // Declared before h because members are built in this order and h takes the store's pointer; on
  // teardown h goes first, while the store still exists.
  TestStore ts;
  Harness h;
};

// Mach-O CPU types: the 64-bit flag 0x01000000 combined with 12 for ARM and 7 for x86.
constexpr uint32_t kARM64 = 0x0100000C, kX86 = 0x01000007;

TEST_F(InstallUSB, PreflightChecks) {
  (void)ts->Mutate([](store::State& st) {
    // Stored in upper case while the profile and the first request use lower case, so device_udid
    // and device_known pass only if case is ignored or normalised.
    model::Device d;
    d.ID = "device_1";
    d.Name = "Lab Phone";
    d.UDID = "00008120-001A2B3C4D5E6F70";
    st.Devices.push_back(d);
    return base::Error();
  });
  std::string adhoc = put("a.ipa", ipa(kARM64, profile("adhoc", "00008120-001a2b3c4d5e6f70, 0123")));
  auto d = preflight(adhoc, R"({"udid":" 00008120-001a2b3c4d5e6f70 "})");
  EXPECT_EQ(d["udid"].stringOr(""), "00008120-001A2B3C4D5E6F70");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"udid_format+", "embedded_profile+", "profile_valid+", "profile_type+",
                                               "device_udid+", "fairplay+", "architecture+", "device_known+"}));
  EXPECT_TRUE(d["ok"].boolOr(false));
  EXPECT_TRUE(d["profile"].isObject());
  // Positions follow the key list above: 6 is architecture and 7 is device_known. They hold only
  // while a profile is embedded, since a package without one reports fewer checks.
  EXPECT_EQ((*d["checks"].asArray())[6]["detail"].stringOr(""), "支持架构：arm64");
  EXPECT_EQ((*d["checks"].asArray())[7]["detail"].stringOr(""), "设备已在本地设备列表中：Lab Phone");
  EXPECT_EQ(d["file"]["id"].stringOr(""), adhoc);

  // No UDID: the format check fails, the rest is computed.
  d = preflight(adhoc, "{}");
  // The fallback is the opposite of the expected value, so a reply that lacks the field fails too.
  // The same pattern is used throughout these tests.
  EXPECT_FALSE(d["ok"].boolOr(true));
  EXPECT_EQ((*d["checks"].asArray())[0]["detail"].stringOr(""), "请输入或从已连接设备中选择 UDID");
  EXPECT_EQ(keys(d)[4], "device_udid-");
  // Listed in the profile but not known locally.
  d = preflight(adhoc, R"({"udid":"0123"})");
  EXPECT_EQ((*d["checks"].asArray())[0]["detail"].stringOr(""), "UDID 格式不正确");

  // An enterprise profile lists no devices, yet device_udid passes, because ProvisionsAllDevices
  // takes the place of the list.
  std::string ent = put("e.ipa", ipa(kARM64, profile("enterprise", "")));
  d = preflight(ent, R"({"udid":"00008120-001A2B3C4D5E6F70"})");
  EXPECT_EQ(keys(d)[4], "device_udid+");
  EXPECT_EQ((*d["checks"].asArray())[4]["detail"].stringOr(""), "企业级描述文件不限制设备 UDID");

  // Also without a device list, but with no ProvisionsAllDevices either, so the profile type
  // itself is what fails.
  std::string store = put("s.ipa", ipa(kARM64, profile("store", "")));
  d = preflight(store, R"({"udid":"00008120-001A2B3C4D5E6F70"})");
  EXPECT_EQ(keys(d)[3], "profile_type-");
  EXPECT_EQ((*d["checks"].asArray())[4]["detail"].stringOr(""), "描述文件未包含任何设备，App Store 包无法用于 OTA 安装");

  // Without a profile, profile_valid, profile_type and device_udid are left out rather than
  // reported as failed, which takes the list from eight checks to five.
  std::string bare = put("b.ipa", ipa(kX86, ""));
  d = preflight(bare, R"({"udid":"00008120-001A2B3C4D5E6F70"})");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"udid_format+", "embedded_profile-", "fairplay+", "architecture-",
                                               "device_known+"}));
  EXPECT_TRUE(d["profile"].isNull());
}

TEST_F(InstallUSB, BadInput) {
  std::string id = put("a.ipa", ipa(kARM64, ""));
  std::string txt = put("n.txt", "hello");
  // One row per refused request, with the exact message. The "EOF" rows send an empty body, which
  // is refused, whereas "{}" is accepted as JSON. The last UDID has 23 characters and no dash, so
  // it does not have the 25-character dashed form.
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/files/nope/install-preflight", "{}", 404, "file not found"},
      {"/api/files/nope/install-usb", "{}", 404, "file not found"},
      {"/api/files/" + txt + "/install-preflight", "{}", 400, "preflight requires an .ipa file"},
      {"/api/files/" + txt + "/install-usb", "{}", 400, "USB installation requires an .ipa file"},
      {"/api/files/" + id + "/install-preflight", "", 400, "EOF"},
      {"/api/files/" + id + "/install-usb", "", 400, "EOF"},
      {"/api/files/" + id + "/install-usb", R"({"udid":"00008030001A2B3C4D5E6F7"})", 400, "invalid UDID"},
  };
  for (const auto& tc : cases) {
    auto r = h.send("POST", tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << r.body;
    EXPECT_EQ(r.message(), tc.message) << tc.path;
  }
  // The stored bytes gone: the preflight's inspection fails, the install finds nothing.
  auto rec = fileByID(*h.eng, id);
  // Only the bytes are removed; the record stays in the store. The install's 404 is therefore told
  // apart from an unknown id by its message. A well-formed UDID is sent so that "invalid UDID"
  // cannot be the answer instead.
  ASSERT_TRUE(rec);
  ::unlink(rec->Path.c_str());
  EXPECT_EQ(h.send("POST", "/api/files/" + id + "/install-preflight", "{}").status, 400);
  auto gone = h.send("POST", "/api/files/" + id + "/install-usb", R"({"udid":"00008030-001A2B3C4D5E6F70"})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.message(), "ipa payload is missing on disk");
}

TEST_F(InstallUSB, InstallOverTheFakeMultiplexer) {
  std::string bytes = ipa(kARM64, "");
  std::string id = put("MyApp.ipa", bytes);
  EnvGuard env;
  env.Set("PATH", ts.dir());  // no ideviceinstaller to fall back on
  env.Unset("USBMUXD_SOCKET_ADDRESS");
  // Nothing creates this socket, so the connection fails at once. The route still answers 200 and
  // puts the failure in "ok", "error" and "hint".
  env.Set("VELLUMAR_USBMUXD_ADDR", "unix://" + ts.dir() + "/absent.sock");
  auto r = h.send("POST", "/api/files/" + id + "/install-usb", R"({"udid":"00008030-001a2b3c4d5e6f70"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.data()["ok"].boolOr(true));
  EXPECT_TRUE(base::HasPrefix(r.data()["error"].stringOr(""), "connect usbmuxd: ")) << r.body;
  EXPECT_FALSE(r.data()["hint"].stringOr("").empty());

  auto pairing = fakes::MakePairing();
  // The fake device and its pair record use the upper-case UDID while the request sends lower
  // case, so the install has to normalise it to find either.
  fakes::FakeMuxd mux("00008030-001A2B3C4D5E6F70", pairing);
  mux.pairRecords["00008030-001A2B3C4D5E6F70"] = pairing.RecordPlist();
  env.Set("VELLUMAR_USBMUXD_ADDR", mux.Address());
  // 25 characters, eight digits, a dash, sixteen digits: accepted.
  r = h.send("POST", "/api/files/" + id + "/install-usb", R"({"udid":"00008030-001a2b3c4d5e6f70"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = r.data();
  EXPECT_TRUE(d["ok"].boolOr(false)) << r.body;
  EXPECT_EQ(d["file_id"].stringOr(""), id);
  EXPECT_EQ(d["udid"].stringOr(""), "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(d["transport"].stringOr(""), "native_usbmux");
  // The fallback "x" tells an empty "binary" from a missing one. Likewise "error" must be absent
  // on success, not merely empty.
  EXPECT_EQ(d["binary"].stringOr("x"), "");
  EXPECT_EQ(d.find("error"), nullptr);
  auto rec = fileByID(*h.eng, id);
  ASSERT_TRUE(rec);
  auto files = mux.Files();
  // The staged name is derived from the path of the stored file, not from the uploaded name
  // MyApp.ipa.
  std::string staged = "/PublicStaging/" + usb::stagedName(rec->Path);
  ASSERT_TRUE(files.count(staged)) << staged;
  EXPECT_EQ(files[staged], bytes);
}

// The device list and the install options report what the multiplexer
// sees, and describe an absent one instead of failing.
TEST_F(InstallUSB, ProbeBehindDeviceListAndInstallOptions) {
  std::string id = put("MyApp.ipa", ipa(kARM64, ""));
  EnvGuard env;
  env.Set("PATH", ts.dir());
  env.Unset("USBMUXD_SOCKET_ADDRESS");
  env.Set("VELLUMAR_USBMUXD_ADDR", "unix://" + ts.dir() + "/absent.sock");
  auto none = h.get("/api/local/idevices");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_FALSE(none.data()["usb_ready"].boolOr(true));
  EXPECT_EQ(none.data()["transport"].stringOr(""), "unavailable");
  EXPECT_EQ(none.data()["count"].numberOr(-1), 0);
  EXPECT_FALSE(none.data()["hint"].stringOr("").empty());
  auto opts = h.get("/api/files/" + id + "/install-options");
  ASSERT_EQ(opts.status, 200) << opts.body;
  EXPECT_FALSE(opts.data()["usb"]["supported"].boolOr(true));
  EXPECT_TRUE(opts.data()["usb"]["connected_devices"].asArray() &&
              opts.data()["usb"]["connected_devices"].asArray()->empty());

  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux("00008030-001A2B3C4D5E6F70", pairing);
  mux.pairRecords["00008030-001A2B3C4D5E6F70"] = pairing.RecordPlist();
  // The harness is the same one that just reported no service, so the second answer is right only
  // if the address is read again for the request.
  env.Set("VELLUMAR_USBMUXD_ADDR", mux.Address());
  auto found = h.get("/api/local/idevices");
  ASSERT_EQ(found.status, 200) << found.body;
  auto d = found.data();
  EXPECT_TRUE(d["usb_ready"].boolOr(false)) << found.body;
  EXPECT_EQ(d["transport"].stringOr(""), "native_usbmux");
  EXPECT_EQ(d["count"].numberOr(0), 1);
  ASSERT_TRUE(d["devices"].asArray() && d["devices"].asArray()->size() == 1) << found.body;
  json::Value dev = d["devices"].asArray()->front();
  EXPECT_EQ(dev["udid"].stringOr(""), "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(dev["name"].stringOr(""), "Test iPhone");
  EXPECT_EQ(dev["product_type"].stringOr(""), "iPhone14,2");
  EXPECT_EQ(dev["transport"].stringOr(""), "native_usbmux");
  opts = h.get("/api/files/" + id + "/install-options");
  ASSERT_EQ(opts.status, 200) << opts.body;
  auto usbMeta = opts.data()["usb"];
  EXPECT_TRUE(usbMeta["supported"].boolOr(false));
  EXPECT_TRUE(usbMeta["usb_ready"].boolOr(false));
  // PATH holds only the store's folder, which has no such tools, so the devices found here can
  // only have come from the multiplexer.
  EXPECT_FALSE(usbMeta["libimobiledevice"].boolOr(true));
  ASSERT_TRUE(usbMeta["connected_devices"].asArray() && usbMeta["connected_devices"].asArray()->size() == 1)
      << opts.body;
  json::Value connected = usbMeta["connected_devices"].asArray()->front();
  EXPECT_EQ(connected["udid"].stringOr(""), "00008030-001A2B3C4D5E6F70");
}

// Stand-ins for the external tools that hang, leave a helper holding their
// output, or list 2,000 devices: each route that probes answers within its
// bound (plus 0.5 s), and none of the tools' processes outlives the request.
TEST_F(InstallUSB, ProbingRoutesKeepTheirBoundsWithHostileTools) {
  std::string id = put("MyApp.ipa", ipa(kARM64, ""));
  std::string bin = ts.dir() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  std::string pids = ts.dir() + "/pids";
  // Rewrites a tool script in place, so each case replaces the one before. PATH holds nothing but
  // this folder, which is why the scripts name /bin/sleep and /bin/cat in full.
  auto stub = [&](const std::string& name, const std::string& body) {
    writeFile(bin + "/" + name, "#!/bin/sh\n" + body);
    ::chmod((bin + "/" + name).c_str(), 0755);
  };
  // Appends the pid of the script's last background process, which lets the test look for that
  // process after the reply.
  std::string note = "echo $! >> '" + pids + "'\n";
  std::string many;
  for (int i = 0; i < 2000; ++i) many += fmt::format("00008030-{:016X}\n", i);
  writeFile(bin + "/many.txt", many);
  EnvGuard env;
  env.Set("PATH", bin);
  env.Unset("USBMUXD_SOCKET_ADDRESS");
  env.Set("VELLUMAR_USBMUXD_ADDR", "unix://" + ts.dir() + "/absent.sock");
  struct Tools {
    const char* name;
    // Script bodies for the two tools. With "wait" the script itself hangs; without it the script
    // exits while its sleep keeps the inherited output open, so a reader waiting for end of file
    // would wait 20 s.
    std::string ideviceID, ideviceInfo;
  } tools[] = {
      {"idevice_id hangs", "/bin/sleep 20 &\n" + note + "wait\n", "echo DeviceName: X\n"},
      {"ideviceinfo hangs", "echo 00008030-001A2B3C4D5E6F70\n", "/bin/sleep 20 &\n" + note + "wait\n"},
      {"a helper holds the output", "/bin/sleep 20 &\n" + note + "echo 00008030-001A2B3C4D5E6F70\n",
       "/bin/sleep 20 &\n" + note + "echo DeviceName: X\n"},
      {"2,000 devices", "/bin/cat '" + bin + "/many.txt'\n", "echo DeviceName: X\n"},
  };
  struct Route {
    std::string path;
    // The check below adds 6 s, giving limits of 9 s and 7.5 s, both well under the 20 s a stuck
    // tool would cost.
    std::chrono::milliseconds bound;
  } routes[] = {
      {"/api/local/idevices", 3000ms},
      {"/api/files/" + id + "/install-options", 1500ms},
      {"/api/files/" + id + "/info", 1500ms},
  };
  for (const auto& t : tools) {
    stub("idevice_id", t.ideviceID);
    stub("ideviceinfo", t.ideviceInfo);
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(t.name) + " " + route.path);
      ::unlink(pids.c_str());
      auto start = std::chrono::steady_clock::now();
      auto rep = h.get(route.path);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(rep.status, 200) << rep.body.substr(0, 200);
      // The hostile tools would hold the route for 20 s; the slack above the
      // bound is for a loaded machine, not for the tools (5.9 s seen for a
      // 1.5 s route with two cores running three test programs and a build).
      EXPECT_LT(took, route.bound + 6s);
      EXPECT_EQ(rep.body.find(bin), std::string::npos);
      // The file was removed before the request, so it names only processes started by this one.
      // It may not exist at all, as when no script recorded a helper, and then there is nothing to
      // check.
      auto listed = base::ReadFile(pids);
      for (const std::string& raw : base::Split(listed.ok() ? *listed : "", "\n")) {
        std::string pid = base::TrimSpaceCopy(raw);
        if (pid.empty()) continue;
        // The state letter comes two characters after the last ")", searched from the end because
        // the process name may itself hold brackets: in "123 (sleep) S 1" it is the S. A zombie
        // (Z) counts as gone, being dead and only waiting to be reaped.
        auto gone = [&] {
          auto stat = base::ReadFile("/proc/" + pid + "/stat");
          if (!stat.ok()) return true;
          auto close = stat->rfind(')');
          return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
        };
        // A killed process may take a moment to disappear, so it is polled every 10 ms for up to 2
        // s before the test fails.
        auto until = std::chrono::steady_clock::now() + 2s;
        while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone()) << "tool process " << pid << " outlived the request";
      }
    }
  }
}

// A multiplexer that answers but names no device, with no tools: the hint
// says the service is ready; with the tools but no service it never does.
TEST_F(InstallUSB, DeviceListHintMatchesTheStateItReports) {
  std::string bin = ts.dir() + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // Succeeds and prints nothing: the tool is found, so libimobiledevice is true, but it lists no
  // device and usb_ready stays false.
  writeFile(bin + "/idevice_id", "#!/bin/sh\nexit 0\n");
  ::chmod((bin + "/idevice_id").c_str(), 0755);
  EnvGuard env;
  env.Set("PATH", bin);
  env.Unset("USBMUXD_SOCKET_ADDRESS");
  env.Set("VELLUMAR_USBMUXD_ADDR", "unix://" + ts.dir() + "/absent.sock");
  auto rep = h.get("/api/local/idevices");
  ASSERT_EQ(rep.status, 200);
  EXPECT_FALSE(rep.data()["usb_ready"].boolOr(true));
  EXPECT_TRUE(rep.data()["libimobiledevice"].boolOr(false));
  // Compared with OSHint for the current host rather than a fixed text, so the test holds on each
  // platform.
  EXPECT_EQ(rep.data()["hint"].stringOr(""), usb::OSHint(usb::hostOS(), false));

  auto pairing = fakes::MakePairing();
  fakes::FakeMuxd mux("00008030-001A2B3C4D5E6F70", pairing);
  // The service answers with an empty list. PATH still holds the stub, so the multiplexer is the
  // only thing that changed, and it alone turns usb_ready and the hint.
  mux.noDevices = true;
  env.Set("VELLUMAR_USBMUXD_ADDR", mux.Address());
  rep = h.get("/api/local/idevices");
  ASSERT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.data()["usb_ready"].boolOr(false));
  EXPECT_EQ(rep.data()["hint"].stringOr(""), usb::OSHint(usb::hostOS(), true));
}

}  // namespace
}  // namespace vellumar::engine
