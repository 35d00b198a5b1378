#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "testutil/temp_dir.h"

namespace vellumar::crypto {
namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    Hash h;
    std::string in, hex;
  } cases[] = {
      {Hash::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Hash::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Hash::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Hash::SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(Digest(c.h, c.in)), c.hex);
  // RFC 4231 test case 2.
  EXPECT_EQ(base::HexEncode(HMAC(Hash::SHA256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, StreamingMatchesOneShotAndOpenSSLTool) {
  std::string data;
  for (uint32_t i = 0; i < 300000; ++i) data += static_cast<char>((i * 7919u) % 251u);
  for (Hash h : {Hash::MD5, Hash::SHA1, Hash::SHA256}) {
    Hasher hasher(h);
    // Uneven pieces, including empty ones, must not change the result.
    size_t pos = 0, step = 1;
    while (pos < data.size()) {
      size_t n = std::min(step, data.size() - pos);
      hasher.Update(std::string_view(data).substr(pos, n));
      hasher.Update({});
      pos += n;
      step = step * 3 + 1;
    }
    std::string got = hasher.Final();
    EXPECT_EQ(got, Digest(h, data));
    EXPECT_EQ(hasher.Final(), "") << "a spent hasher gives nothing";
  }

  std::string path = testutil::NewTestDir("digest") + "/blob";
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto md5 = DigestFile(Hash::MD5, fd, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(md5.ok()) << md5.error().message();
  EXPECT_EQ(*md5, Digest(Hash::MD5, data));
#ifndef _WIN32  // no POSIX shell for the openssl tool under wine
  // An independent tool over the same bytes.
  std::string cmd = "openssl dgst -md5 -r '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_EQ(base::HexEncode(*md5), std::string(line).substr(0, 32));
#endif

  auto shortRead = DigestFile(Hash::MD5, fd, static_cast<int64_t>(data.size()) + 10);
  EXPECT_FALSE(shortRead.ok());
  EXPECT_NE(shortRead.error().message().find("shrank"), std::string::npos);
  ::close(fd);
}

TEST(Random, SizesAndFreshness) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST(PEM, EncodeWrapsAt64AndDecodesBack) {
  std::string der(100, '\x01');
  std::string pem = PEMEncode("TEST BLOCK", der);
  auto lines = base::Split(pem, "\n");
  // 136 base64 characters: begin, 64, 64, 8, end, "" after the final break.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-----BEGIN TEST BLOCK-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[4], "-----END TEST BLOCK-----");
  EXPECT_EQ(lines[5], "");
  auto back = PEMDecode("junk before\r\n" + pem, "TEST BLOCK");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Bytes, der);
  EXPECT_FALSE(PEMDecode(pem, "OTHER").ok());
  EXPECT_FALSE(PEMDecode("-----BEGIN X-----\n@@@\n-----END X-----\n").ok());
  EXPECT_FALSE(PEMDecode("-----BEGIN X-----\nAAAA\n").ok());
}

TEST(Keys, GenerateEncodeParse) {
  auto rsa = Key::GenerateRSA(2048);
  ASSERT_TRUE(rsa.ok());
  EXPECT_EQ(rsa->type(), KeyType::RSA);
  EXPECT_TRUE(rsa->hasPrivate());
  auto der = rsa->PrivateDER();
  ASSERT_TRUE(der.ok());
  auto again = Key::ParsePrivate(*der);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->SamePublic(*rsa));
  auto pem = Key::ParsePrivate(PEMEncode("PRIVATE KEY", *der));
  ASSERT_TRUE(pem.ok());
  auto pub = Key::ParsePublic(rsa->PublicDER().value());
  ASSERT_TRUE(pub.ok());
  EXPECT_FALSE(pub->hasPrivate());
  EXPECT_TRUE(pub->SamePublic(*rsa));
  EXPECT_FALSE(pub->PrivateDER().ok());

  auto ec = Key::GenerateEC("P-256");
  ASSERT_TRUE(ec.ok());
  EXPECT_EQ(ec->type(), KeyType::EC);
  EXPECT_FALSE(ec->SamePublic(*rsa));
  EXPECT_FALSE(Key::GenerateEC("no-such-curve").ok());
  EXPECT_EQ(Key::GenerateEd25519()->type(), KeyType::Ed25519);
}

TEST(Keys, BadInputGivesErrors) {
  for (std::string bad : {std::string(), std::string("\x30\x82\xff\xff", 4), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    EXPECT_FALSE(Key::ParsePrivate(bad).ok());
    EXPECT_FALSE(Key::ParsePublic(bad).ok());
  }
  Key none;
  EXPECT_EQ(none.type(), KeyType::None);
  EXPECT_FALSE(none.PublicDER().ok());
  EXPECT_FALSE(none.SamePublic(none));
}

TEST(Keys, EncryptedPEMFailsWithoutAsking) {
  auto rsa = Key::GenerateRSA(2048).value();
  BIO* bio = BIO_new(BIO_s_mem());
  const char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, rsa.native(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  ASSERT_NE(pem.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  auto r = Key::ParsePrivate(pem);
  EXPECT_FALSE(r.ok());
}

TEST(Certificates, BadInputGivesErrors) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"garbage", "not a certificate"},
      {"bad length", std::string("\x30\x84\x7f\xff\xff\xff", 6)},
      {"pem without body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    auto r = Certificate::Parse(c.data);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  Certificate none;
  EXPECT_FALSE(none.PublicKey().valid());
  EXPECT_TRUE(none.DER().empty());
}

}  // namespace
}  // namespace vellumar::crypto
