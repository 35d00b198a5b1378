#include "install/local_ca.h"

#include <sys/stat.h>

#include "install/install_testutil.h"
#include "testutil/shell.h"

namespace vellumar::install {
namespace {

using testing::run;
using testing::shellQuote;

int modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : "";
}

class LocalCATest : public ::testing::Test {
 protected:
  LocalCATest() : dir(testutil::NewTestDir("lan-ca")) {}
  ~LocalCATest() override { (void)base::RemoveAll(dir); }
  std::string file(const char* name) const { return base::JoinPath(dir, name); }
  std::string dir;
};

TEST_F(LocalCATest, FirstStartWritesFourFilesWithModesAndTheyVerifyWithOpenSSL) {
  SKIP_WITHOUT_POSIX_SHELL();  // openssl verifies; and Windows files have no Unix modes
  auto ca = LoadOrCreateCA(dir);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  auto leaf = LeafCertificate(*ca);
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();
  EXPECT_EQ(modeOf(file(kCACertFile)), 0644);
  EXPECT_EQ(modeOf(file(kCAKeyFile)), 0600);
  EXPECT_EQ(modeOf(file(kLeafCertFile)), 0644);
  EXPECT_EQ(modeOf(file(kLeafKeyFile)), 0600);
  std::string chain = readText(file(kLeafCertFile));
  size_t blocks = 0;
  for (size_t p = 0; (p = chain.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; p++) blocks++;
  EXPECT_EQ(blocks, 2u);

  auto v = run("openssl verify -CAfile " + shellQuote(file(kCACertFile)) + " " + shellQuote(file(kLeafCertFile)));
  EXPECT_EQ(v.code, 0) << v.out;

  auto root = run("openssl x509 -noout -text -in " + shellQuote(file(kCACertFile)));
  ASSERT_EQ(root.code, 0) << root.out;
  EXPECT_NE(root.out.find("Subject: O = Vellumar, CN = Vellumar LAN Root CA"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("CA:TRUE, pathlen:0"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(root.out.find("Public-Key: (2048 bit)"), std::string::npos);

  auto srv = run("openssl x509 -noout -text -in " + shellQuote(file(kLeafCertFile)));
  ASSERT_EQ(srv.code, 0) << srv.out;
  EXPECT_NE(srv.out.find("Subject: O = Vellumar, CN = Vellumar LAN OTA"), std::string::npos) << srv.out;
  EXPECT_NE(srv.out.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(srv.out.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(srv.out.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(srv.out.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(srv.out.find("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << srv.out;

  // The serial is never 0 and fits 128 bits.
  auto serial = run("openssl x509 -noout -serial -in " + shellQuote(file(kCACertFile)));
  EXPECT_EQ(serial.out.find("serial=00\n"), std::string::npos);
}

TEST_F(LocalCATest, SecondStartReusesBothCertificatesByteForByte) {
  auto ca = LoadOrCreateCA(dir);
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(LeafCertificate(*ca).ok());
  std::string files[4];
  const char* names[4] = {kCACertFile, kCAKeyFile, kLeafCertFile, kLeafKeyFile};
  for (int i = 0; i < 4; i++) files[i] = readText(file(names[i]));
  auto again = LoadOrCreateCA(dir);
  ASSERT_TRUE(again.ok());
  auto leaf = LeafCertificate(*again);
  ASSERT_TRUE(leaf.ok());
  for (int i = 0; i < 4; i++) EXPECT_EQ(readText(file(names[i])), files[i]) << names[i];
  EXPECT_EQ(leaf->chainPEM, files[2]);
}

TEST_F(LocalCATest, LosingTheRootKeyMakesANewRootAndReplacesTheLeaf) {
  auto ca = LoadOrCreateCA(dir);
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(LeafCertificate(*ca).ok());
  std::string oldRoot = readText(file(kCACertFile)), oldLeaf = readText(file(kLeafCertFile));
  ASSERT_EQ(::unlink(file(kCAKeyFile).c_str()), 0);
  auto fresh = LoadOrCreateCA(dir);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(readText(file(kCACertFile)), oldRoot);
  ASSERT_TRUE(LeafCertificate(*fresh).ok());
  EXPECT_NE(readText(file(kLeafCertFile)), oldLeaf);
  SKIP_WITHOUT_POSIX_SHELL();  // openssl verifies the new chain
  auto v = run("openssl verify -CAfile " + shellQuote(file(kCACertFile)) + " " + shellQuote(file(kLeafCertFile)));
  EXPECT_EQ(v.code, 0) << v.out;
}

TEST_F(LocalCATest, RootKeyInPKCS1FormLoadsAndAForeignLeafIsReplaced) {
  SKIP_WITHOUT_POSIX_SHELL();  // openssl rewrites the key and verifies; cp copies
  auto ca = LoadOrCreateCA(dir);
  ASSERT_TRUE(ca.ok());
  // openssl writes the traditional RSA form; the block type is not examined.
  auto conv = run("openssl rsa -traditional -in " + shellQuote(file(kCAKeyFile)) + " -out " +
                  shellQuote(file(kCAKeyFile) + ".rsa") + " && mv " + shellQuote(file(kCAKeyFile) + ".rsa") + " " +
                  shellQuote(file(kCAKeyFile)));
  ASSERT_EQ(conv.code, 0) << conv.out;
  ASSERT_NE(readText(file(kCAKeyFile)).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  std::string root = readText(file(kCACertFile));
  auto again = LoadOrCreateCA(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(readText(file(kCACertFile)), root) << "a PKCS#1 key keeps the root";

  // A leaf signed by another root is not reused.
  std::string other = testutil::NewTestDir("lan-ca-other");
  auto foreign = LoadOrCreateCA(other);
  ASSERT_TRUE(foreign.ok());
  ASSERT_TRUE(LeafCertificate(*foreign).ok());
  ASSERT_EQ(run("cp " + shellQuote(base::JoinPath(other, kLeafCertFile)) + " " + shellQuote(file(kLeafCertFile)) +
                " && cp " + shellQuote(base::JoinPath(other, kLeafKeyFile)) + " " + shellQuote(file(kLeafKeyFile)))
                .code,
            0);
  ASSERT_TRUE(LeafCertificate(*again).ok());
  auto v = run("openssl verify -CAfile " + shellQuote(file(kCACertFile)) + " " + shellQuote(file(kLeafCertFile)));
  EXPECT_EQ(v.code, 0) << v.out;
  (void)base::RemoveAll(other);
}

TEST_F(LocalCATest, DamagedRootFilesAreMadeAgain) {
  ASSERT_FALSE(base::WriteFile(file(kCACertFile), "not a pem", 0644));
  ASSERT_FALSE(base::WriteFile(file(kCAKeyFile), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0644));
  auto ca = LoadOrCreateCA(dir);
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  EXPECT_NE(readText(file(kCACertFile)).find("BEGIN CERTIFICATE"), std::string::npos);
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no Unix modes to check";
#endif
  EXPECT_EQ(modeOf(file(kCAKeyFile)), 0600) << "an older key file gets the private mode";
}

TEST(SameIPs, OrderAndMappedForms) {
  std::string v4("\x7f\0\0\x01", 4), mapped = std::string(10, '\0') + "\xff\xff" + v4, six = std::string(15, '\0') + "\x01";
  struct Case {
    std::vector<std::string> a, b;
    bool want;
  } cases[] = {
      {{v4, six}, {v4, six}, true},
      {{v4, six}, {mapped, six}, true},
      {{v4, six}, {six, v4}, false},
      {{v4}, {v4, six}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameIPs(c.a, c.b), c.want);
}

TEST(LocalIPAddresses, LoopbackFirst) {
  auto ips = LocalIPAddresses();
  ASSERT_GE(ips.size(), 2u);
  EXPECT_EQ(ips[0], std::string("\x7f\0\0\x01", 4));
  EXPECT_EQ(ips[1], std::string(15, '\0') + "\x01");
}

}  // namespace
}  // namespace vellumar::install
