// `signing` and the release's signing steps against a fake engine that
// serves a PKCS#12 made by openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"
#include "cli/store_util.h"
#include "cli/signing_prep.h"
#include "testutil/shell.h"
#ifdef _WIN32
#include "certutil/certutil.h"
#endif

namespace vellumar::cli {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// Runs the signing command and the release's signing step against a fake engine whose certificate
// and profile routes are scripted in the fixture. The fixture makes one real PKCS#12, serves its
// bytes as a certificate download and keeps them for comparison. The tests then look at the
// requests that reached the fake, the files written under relative paths, and the output or error
// of the run.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A path that cannot be read gives 0, so a manifest that was not written fails the 0600 checks
// instead of passing unnoticed.
unsigned modeOf(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0;
}

class SigningCommand : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    // A distribution identity as a real keychain export would hold it
    // (under wine, where openssl cannot run, one of our own writer's: the
    // command only passes it on).
#ifdef _WIN32
    auto made = certutil::GenerateP12("iPhone Distribution: Example", "Example", "s3cr%t", 1);
    ASSERT_TRUE(made.ok());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // slurp reads them back.
    std::ofstream("id.p12", std::ios::binary) << made->P12;
#else
    // The && makes the result 0 only when both openssl calls succeed. A fatal failure here keeps
    // the test body from running with an empty identity.
    ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 30 "
                          "-subj '/CN=iPhone Distribution: Example/O=Example' >/dev/null 2>&1 && "
                          "openssl pkcs12 -export -inkey key.pem -in cert.pem -out id.p12 -passout pass:s3cr%t "
                          ">/dev/null 2>&1"),
              0);
#endif
    p12 = slurp("id.p12");
    // C0 has no P12 and C2 is revoked. C1 has a lower-case platform and no expiry and is expected
    // to be passed over, while C3 is expected to win despite another app's bundle_id and an expiry
    // that is no date. C4 would do as well, so choosing C3 shows that list order decides.
    fake.reply("GET /api/account/certs", 200,
               R"({"data":[
                 {"id":"C0","type":"IOS_DISTRIBUTION","platform":"IOS","status":"ACTIVE","has_p12":false},
                 {"id":"C1","type":"IOS_DISTRIBUTION","platform":"ios","status":"ACTIVE","has_p12":true},
                 {"id":"C2","type":"IOS_DISTRIBUTION","platform":"IOS","status":"revoked","has_p12":true},
                 {"id":"C3","type":"IOS_DISTRIBUTION","platform":"UNIVERSAL","status":"ACTIVE","has_p12":true,
                  "bundle_id":"com.other","expires_at":"soon"},
                 {"id":"C4","type":"IOS_DISTRIBUTION","platform":"IOS","status":"ACTIVE","has_p12":true,
                  "expires_at":"2999-01-01T00:00:00Z"}]})");
    // The password travels in a response header beside the raw bytes. Its percent sign makes the
    // later equality checks notice any escaping on the way.
    fake.on("GET /api/account/certs/C3/download", [this](const httplib::Request&) {
      return Reply{200, p12, {{"X-P12-Password", "s3cr%t"}}};
    });
    // The profile ID returned here, P1, is the one the download route below answers for.
    fake.reply("POST /api/account/profiles/ensure", 200,
               R"({"data":{"profile":{"id":"P1","uuid":"U-1","expires_at":"2999-01-01T00:00:00Z"},"created":false}})");
    fake.reply("GET /api/account/profiles/P1/download", 200, "<plist>profile</plist>");
  }
  std::string p12;
};

TEST_F(SigningCommand, ReusesTheFirstUsableCertificateAndWritesAPrivateManifest) {
  SKIP_WITHOUT_POSIX_SHELL();
  // Something another tool put into the manifest must survive.
  fs::create_directories("out");
  // The old certificate ID must be replaced while ci_job stays. The file starts as 0644, so the
  // later 0600 check covers tightening an existing file, not just creating one.
  std::ofstream("out/manifest.json") << R"({"ci_job":"nightly","certificate":{"id":"old"}})";
  ::chmod("out/manifest.json", 0644);
  auto r = run({"--json", "signing", "--bundle", "com.example.shop", "--out", "out"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(count("POST /api/account/certs"), 0);
  // The query filters by type alone, so platform, status and has_p12 have to be judged from the
  // reply.
  EXPECT_EQ(fake.requests().front().target, "/api/account/certs?type=IOS_DISTRIBUTION");
  auto ensure = bodyOf("POST /api/account/profiles/ensure");
  // Comparing the whole text also catches an extra field. Neither platform nor type was passed, so
  // IOS and IOS_APP_STORE are defaults.
  EXPECT_EQ(*json::Write(ensure),
            R"({"bundle_id":"com.example.shop","certificate_ids":["C3"],"name":"com.example.shop IOS APP STORE","platform":"IOS","type":"IOS_APP_STORE"})");

  EXPECT_EQ(modeOf("out/manifest.json"), 0600u);
  auto m = json::Parse(slurp("out/manifest.json"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(textOf(*m, "ci_job"), "nightly");
  const json::Value* cert = m->find("certificate");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(textOf(*cert, "id"), "C3");
  EXPECT_EQ(textOf(*cert, "path"), "out/distribution.p12");
  // Taken from the manifest, so the openssl call below proves that the written file and the
  // written password belong together.
  std::string password = textOf(*cert, "password");
  EXPECT_EQ(password, "s3cr%t");
  EXPECT_EQ(textOf(*m->find("profile"), "uuid"), "U-1");
  EXPECT_EQ(slurp("out/com.example.shop.mobileprovision"), "<plist>profile</plist>");
  // The downloaded identity opens with the manifest's password.
  EXPECT_EQ(std::system(("openssl pkcs12 -in out/distribution.p12 -nokeys -passin 'pass:" + password +
                         "' >/dev/null 2>&1").c_str()),
            0);
  EXPECT_NE(r.out.find("\"ci_job\": \"nightly\""), std::string::npos);
}

TEST_F(SigningCommand, ErrorsWithTheirExitCodes) {
  struct Case {
    const char* name;
    Args argv;
    int exit;
    std::string message;
  };
  // P0 matches in bundle, type and status; only its expiry in year 1 rules it out, which leads to
  // exit 3 in the last case.
  fake.reply("GET /api/account/profiles", 200,
             R"({"data":[{"id":"P0","bundle_id":"com.example.shop","type":"IOS_APP_STORE","status":"ACTIVE",
                          "expires_at":"0001-01-01T00:00:00Z"}]})");
  // The second case asks for a type and platform that no scripted certificate has. Only the third
  // gets past the certificate choice and so downloads one.
  const std::vector<Case> cases = {
      {"no bundle", {"signing"}, 2, "signing 需要 --bundle 或在 vellumar.yaml 配置 bundle_id"},
      {"no usable cert", {"signing", "--bundle", "b", "--cert-type", "IOS_DEVELOPMENT", "--platform", "MAC_OS", "--create=false"}, 2,
       "没有可用的 IOS_DEVELOPMENT 证书，可加 --create 自动创建"},
      {"no usable profile", {"signing", "--bundle", "com.example.shop", "--create=false"}, 3,
       "未找到 com.example.shop (IOS_APP_STORE) 的有效描述文件，且传入了 --create=false"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.exit, c.exit) << c.name;
    EXPECT_EQ(r.err.message(), c.message) << c.name;
  }
  // The certificate half stays when the profile half fails.
  EXPECT_EQ(slurp("signing/distribution.p12"), p12);
}

TEST_F(SigningCommand, ReleaseStepKeepsThePasswordOutOfTheEventStream) {
  std::ofstream("vellumar.yaml") << "project: Shop\nbundle_id: com.example.shop\nrelease:\n  steps: [signing]\n";
  auto r = run({"--json", "release"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out.find("s3cr%t"), std::string::npos);
  // With --json each non-empty line must start an object; the empty piece after the last newline
  // is skipped.
  for (const auto& line : base::Split(r.out, "\n")) {
    if (!line.empty()) EXPECT_EQ(line[0], '{') << line;
  }
  // Shows that the step really ran, so the missing password above is not just the result of empty
  // output.
  EXPECT_NE(r.out.find("signing bundle prepared"), std::string::npos);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  EXPECT_EQ(modeOf(".vellumar/signing/manifest.json"), 0600u);
#endif
  // The password is withheld from the output only; the manifest still has to carry it, or the P12
  // could not be opened.
  EXPECT_NE(slurp(".vellumar/signing/manifest.json").find("s3cr%t"), std::string::npos);
}

}  // namespace
}  // namespace vellumar::cli
