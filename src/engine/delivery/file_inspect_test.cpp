/*
 * Exercises the file routes end to end through an in-process engine, and installWarnings as a
 * plain function. The fixture builds a temporary store and a demo-mode harness, and a test uploads
 * bytes with put, then uses the returned id in the info, export-key, install and install-options
 * requests. The .p12 and .ipa samples are made on the spot with openssl and Python, so those tests
 * skip where no POSIX shell exists. Expected messages are compared as exact text, so a changed
 * wording in the engine has to be changed here as well.
 */
#include "engine/delivery/delivery_services.h"
#include "engine/engine_testutil.h"
#include "install/install_testutil.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using install::testing::run;
using install::testing::shellQuote;

// Goes into both the Content-Type header and the body, which have to agree. It must not occur in
// the uploaded bytes, or the part would end early.
const char kBoundary[] = "B0undary";

class FileInspect : public ::testing::Test {
 protected:
  // Members are built in declaration order: env sets the LAN host before the engine exists, and ts
  // has to live before h borrows its store. Demo mode keeps package uploads away from App Store
  // Connect.
  FileInspect() : env({{"VELLUMAR_LAN_HOST", "192.168.1.20"}}), h({.store = ts.get(), .demo = true}) {}
  // Stores bytes under name through the upload route; the new id.
  std::string put(const std::string& name, const std::string& bytes) {
    // The name goes in unescaped, so callers must not pass quotes or line breaks in it.
    std::string body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       name + "\"\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
    auto rep = h.call("POST", "/api/files", {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                      body);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form. After a failed upload the test goes on with whatever id it got, possibly an empty one.
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.data()["file"]["id"].stringOr("");
  }
  // A PKCS#12 file written by openssl with the given password.
  std::string opensslP12(const std::string& password) {
    // Each call overwrites the same k.pem, c.pem and x.p12, which is fine because the bytes are
    // read back before the next call.
    std::string d = ts.dir();
    auto r = run("cd " + shellQuote(d) +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj "
                 "'/CN=Dev Name/OU=ABCDE12345' && openssl pkcs12 -export -inkey k.pem -in c.pem -out x.p12 -passout " +
                 shellQuote("pass:" + password));
    EXPECT_EQ(r.code, 0) << r.out;
    auto bytes = base::ReadFile(d + "/x.p12");
    return bytes.ok() ? *bytes : "";
  }
  EnvGuard env;
  TestStore ts;
  Harness h;
};

TEST_F(FileInspect, LockedP12AndKeyExportWithTheShippedPasswords) {
  SKIP_WITHOUT_POSIX_SHELL();
  std::string locked = put("locked.p12", opensslP12("s3cret"));
  auto info = h.get("/api/files/" + locked + "/info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(*info.data()["locked"].asBool(), true);
  EXPECT_EQ(info.data()["message"].stringOr(""), "该 p12 文件受密码保护，请输入证书密码后重新解析。");
  // A missing password is an ordinary answer (200 with locked set), while a wrong one is a failed
  // request.
  EXPECT_EQ(h.get("/api/files/" + locked + "/info?password=wrong").status, 400);
  auto opened = h.get("/api/files/" + locked + "/info?password=s3cret");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.data().find("install_options"), nullptr);
  // rfind with position 0 tests for a prefix, leaving the decoder's own wording after it open.
  EXPECT_EQ(h.send("POST", "/api/files/" + locked + "/export-key", "{}").message().rfind("导出失败：decode p12: ", 0), 0u);

  // This file opens for a public export although the request names no password, unlike the first
  // one. The padded, capitalised kind also has to come back as "public".
  std::string shipped = put("shipped.p12", opensslP12("quorbend"));
  auto pub = h.send("POST", "/api/files/" + shipped + "/export-key", R"({"kind":" Public "})");
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(pub.data()["kind"].stringOr(""), "public");
  // The file name comes from the certificate's CN, "Dev Name", with the space turned into an
  // underscore.
  EXPECT_EQ(pub.data()["filename"].stringOr(""), "Dev_Name.public.pem");
  EXPECT_NE(pub.data()["pem"].stringOr("").find("BEGIN PUBLIC KEY"), std::string::npos);
  // The private key needs a password stated in the request, even though the same file has just
  // opened without one.
  EXPECT_EQ(h.send("POST", "/api/files/" + shipped + "/export-key", R"({"kind":"private"})").message(),
            "导出私钥需要提供证书密码（无密码请传入空字符串）");
  auto priv = h.send("POST", "/api/files/" + shipped + "/export-key", R"({"kind":"private","password":"quorbend"})");
  EXPECT_NE(priv.data()["pem"].stringOr("").find("BEGIN PRIVATE KEY"), std::string::npos);
  auto cert = h.send("POST", "/api/files/" + shipped + "/export-key", R"({"kind":"cert","password":"quorbend"})");
  EXPECT_EQ(cert.message(), "导出失败：unsupported key kind \"cert\", expected public or private");
  EXPECT_EQ(h.send("POST", "/api/files/" + shipped + "/export-key", "").status, 400);

  std::string cer = put("c.pem", "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(h.send("POST", "/api/files/" + cer + "/export-key", "{}").message(), "PEM export requires a .p12 file");
}

TEST_F(FileInspect, InstallOptionsOfAnIPAAndTheCache) {
  SKIP_WITHOUT_POSIX_SHELL();
  std::string path = ts.dir() + "/demo.ipa";
  install::testing::writePythonIPA(path, "com.example.demo", "42", "Demo");
  auto bytes = base::ReadFile(path);
  std::string id = put("demo.ipa", *bytes);
  // The request arrives under a loopback host, which a phone could not reach, so the links have to
  // use the LAN host from the environment and the install port instead of 8480.
  auto opts = h.call("GET", "/api/files/" + id + "/install-options", {{"Host", "127.0.0.1:8480"}});
  ASSERT_EQ(opts.status, 200) << opts.body;
  auto d = opts.data();
  std::string manifest = "http://192.168.1.20:" + std::to_string(h.eng->installPort()) + "/" + id + ".plist";
  EXPECT_EQ(d["manifest_url"].stringOr(""), manifest);
  EXPECT_EQ(d["http_manifest_url"].stringOr(""), manifest);
  EXPECT_EQ(*d["https_enabled"].asBool(), false);
  EXPECT_EQ(d.find("https_manifest_url"), nullptr);
  // The manifest address is a query value inside the itms-services link, so its ":" and "/" have
  // to appear as %3A and %2F.
  EXPECT_NE(d["itms_services"].stringOr("").find("url=http%3A%2F%2F192.168.1.20%3A"), std::string::npos);
  EXPECT_EQ(d["bundle_id"].stringOr(""), "com.example.demo");
  bool noProfile = false;
  // Looks for one warning among possibly several, because the sample package may earn others too.
  for (const auto& w : *d["warnings"].asArray())
    if (w.stringOr("") == "IPA 未内嵌描述文件（embedded.mobileprovision），真机可能无法安装。") noProfile = true;
  EXPECT_TRUE(noProfile) << opts.body;
  // Taken after the upload and the install-options request, so an info request that used a
  // different cache key would raise the count.
  size_t cached = h.eng->inspections.size();
  (void)h.get("/api/files/" + id + "/info");
  EXPECT_EQ(h.eng->inspections.size(), cached) << "the second reading comes from the cache";

  // A LAN host in the request stays; IPv6 gets brackets.
  auto lan = h.call("GET", "/api/files/" + id + "/install", {{"Host", "[fe80::1]:8480"}});
  EXPECT_EQ(lan.data()["manifest_url"].stringOr("").substr(0, 17), "http://[fe80::1]:");

  // The upload accepts a package that cannot be parsed. The plain install route still answers for
  // it, whereas install-options needs the parsed contents and refuses.
  std::string junk = put("broken.ipa", "not a zip");
  EXPECT_EQ(h.get("/api/files/" + junk + "/install").status, 200);
  EXPECT_EQ(h.get("/api/files/" + junk + "/install-options").status, 400);
  std::string other = put("a.plist", "<plist/>");
  EXPECT_EQ(h.get("/api/files/" + other + "/install").message(), "OTA installation requires an .ipa file");
}

TEST(InstallWarnings, ProfileAndBinaryFacts) {
  // Runs installWarnings on a result that holds nothing but the given Info entries, so each case
  // shows the effect of those entries alone.
  auto with = [](json::Object info) {
    inspect::Result r;
    r.Info = std::move(info);
    return installWarnings(&r);
  };
  auto profile = [](json::Object p) { return json::Value(std::move(p)); };
  // The limit is inclusive: 7 days left warns and 8 does not.
  EXPECT_EQ(with({{"mobileprovision", profile({{"days_left", json::Value(7)}})}}),
            std::vector<std::string>{"描述文件即将过期，请及时续期。"});
  EXPECT_TRUE(with({{"mobileprovision", profile({{"days_left", json::Value(8)}})}}).empty());
  // An expired profile with 0 days left gives the expiry warning alone, not the "expires soon" one
  // as well.
  EXPECT_EQ(with({{"mobileprovision", profile({{"expired", json::Value(true)}, {"days_left", json::Value(0)}})}}),
            std::vector<std::string>{"描述文件已过期，请重新生成并重新签名。"});
  // The whole list is compared, so order counts: the signature warning comes before the
  // architecture one, although Info names them the other way round.
  auto arch = with({{"mobileprovision", profile({})},
                    {"architectures", json::Value(json::Array{json::Value("x86_64")})},
                    {"code_signature", profile({{"codesign_dir", json::Value(false)}})}});
  EXPECT_EQ(arch, (std::vector<std::string>{"IPA 缺少 _CodeSignature，可能未签名或签名不完整。",
                                            "IPA 不含 arm64/arm 架构，可能是模拟器构建。"}));
  // An empty architecture list says nothing about the binary and must not be read as a simulator
  // build.
  EXPECT_TRUE(with({{"mobileprovision", profile({})}, {"architectures", json::Value(json::Array{})}}).empty());
  EXPECT_TRUE(installWarnings(nullptr).empty());
}

}  // namespace
}  // namespace vellumar::engine
