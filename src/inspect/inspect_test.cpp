/*
 * Drives InspectFile and Inspect from the outside, by display name and bytes, and checks the
 * returned Kind, Size and Info members or the exact error text. The fixture gives a test a scratch
 * directory: write() puts bytes there and returns the path that InspectFile then opens, while
 * Inspect takes the same bytes straight from memory. Inputs are built on the spot from generated
 * certificates, PKCS#12 files, property lists and archives, so no sample files are needed. Error
 * texts are compared literally in many places, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "certutil/certutil.h"
#include "inspect/inspect.h"
#include "inspect/internal.h"
#include "inspect/test_fixtures.h"
#include "json/record.h"

namespace vellumar::inspect {
namespace {

// Owns a scratch directory for the length of one test. SetUp creates it before the body runs and
// TearDown deletes it with everything inside, so a test need not remove its own files.
class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("VELLUMAR_TEST_TMP");
    // The process id keeps test processes that run side by side out of each other's directory. An
    // empty variable counts as unset and falls back to /tmp.
    dir_ = std::string(t && *t ? t : "/tmp") + "/inspect-entry-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_;
};

// Wraps bytes in PEM armour with 64 characters per line. Neither the type nor the content is
// checked, which lets a test build a block that holds no real certificate.
std::string pem(const std::string& type, const std::string& der) {
  std::string b64 = base::Base64Encode(der), out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

TEST_F(EntryPoints, Certificates) {
  auto c = fixtures::MakeCert("Cert Name", false, nullptr, "TEAMTEAM12", 0xAB);
  std::string der = fixtures::DER(c.cert.get());
  // The same certificate goes in as DER, as PEM after a line of junk, and as PEM under an ending
  // usual for DER, and must give identical facts each time.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a.crt", der}, {"a.pem", "junk before\n" + pem("CERTIFICATE", der)}, {"a.cer", pem("CERTIFICATE", der)}}) {
    auto r = InspectFile(name, write(name, bytes), "");
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    EXPECT_EQ(r->Kind, "cer");
    EXPECT_EQ(r->Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(r->Info.at("common_name"), json::Value("Cert Name"));
    EXPECT_EQ(r->Info.at("team_id"), json::Value("TEAMTEAM12"));
    EXPECT_EQ(r->Info.at("serial_no"), json::Value("AB"));
    EXPECT_EQ(r->Info.at("has_private_key"), json::Value(false));
    // Without a private key there is nothing to match, so the member is absent rather than false.
    EXPECT_EQ(r->Info.count("key_matched"), 0u);
    EXPECT_EQ(r->Info.at("sha256"), json::Value(fixtures::SHA256Hex(der)));
    EXPECT_TRUE(r->SigningCertificates.empty());
  }
  auto key = Inspect("key.pem", pem("RSA PRIVATE KEY", "xyz"), "");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "unsupported PEM block \"RSA PRIVATE KEY\" (expected CERTIFICATE)");
  auto bad = Inspect("x.der", "not a certificate", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("parse certificate: ")) << bad.error().message();
  // The prefix must appear once; wrapping an error that already carries it would double it.
  EXPECT_FALSE(bad.error().message().starts_with("parse certificate: parse certificate"));
}

TEST_F(EntryPoints, PKCS12) {
  auto g = certutil::GenerateP12("P12 Name", "Org", "pw", 1);
  ASSERT_TRUE(g.ok()) << g.error().message();
  auto r = InspectFile("id.p12", write("id.p12", g->P12), "pw");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Kind, "p12");
  EXPECT_EQ(r->Info.at("common_name"), json::Value("P12 Name"));
  EXPECT_EQ(r->Info.at("has_private_key"), json::Value(true));
  EXPECT_EQ(r->Info.at("key_matched"), json::Value(true));
  EXPECT_EQ(r->Info.count("private_key_pem"), 0u);
  // Looks through every string member, so that key text cannot slip out under another member name
  // either.
  for (const auto& [k, v] : r->Info)
    if (v.isString()) { EXPECT_EQ(v.asString()->find("PRIVATE KEY"), std::string::npos) << k; }
  auto wrong = Inspect("id.pfx", g->P12, "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), certutil::ErrIncorrectPassword)) << wrong.error().message();
}

TEST_F(EntryPoints, PlistUnknownAndZip) {
  // The root is an array, not a dictionary. The date must come out as RFC 3339 text and the two
  // data bytes "ab" as their Base64 form, "YWI=".
  auto arr = *plist::ToBinary(plist::Value(plist::Array{
      plist::Value(plist::Date{base::Time::Date(2024, 1, 1, 0, 0, 0)}), plist::Value(plist::Data{"ab"})}));
  auto r = Inspect("x.plist", arr, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Kind, "plist");
  EXPECT_EQ(r->Info.at("plist"),
            json::Value(json::Array{json::Value("2024-01-01T00:00:00Z"), json::Value("YWI=")}));
  EXPECT_FALSE(Inspect("x.plist", "<plist><dict>", "").ok());

  // A PEM certificate under a .txt name and a bare ZIP signature both end with the note alone, and
  // both entry points must agree on that.
  auto c = fixtures::MakeCert("Hidden", false);
  json::Object note{{"note", json::Value("unsupported file type")}};
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", pem("CERTIFICATE", fixtures::DER(c.cert.get()))},
           {"app.zip", std::string("PK\x03\x04\x14\x00", 6)}}) {
    auto f = InspectFile(name, write(name, bytes), "");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Info, note) << name;
    auto m = Inspect(name, bytes, "");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Info, note);
  }
  // The file on disk is called "n", so the kind and the name in the result can only come from the
  // display name. The JSON text also shows that an empty certificate list is left out.
  auto f = InspectFile("notes.txt", write("n", "x"), "");
  EXPECT_EQ(f->Kind, "unknown");
  auto text = json::Marshal(*f);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"kind\":\"unknown\",\"name\":\"notes.txt\",\"size\":1,\"info\":{\"note\":\"unsupported file type\"}}");
}

TEST_F(EntryPoints, LimitsAndMissingFiles) {
  // One MiB above the 16 MiB limit for kinds that are read whole.
  std::string big(17u << 20, 'x');
  for (const char* name : {"a.mobileprovision", "a.p12", "a.cer", "a.plist"}) {
    auto r = InspectFile(name, write("big", big), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), DetectKind(name, "") + " file exceeds inspect limit (16 MB)");
  }
  auto missing = InspectFile("a.ipa", dir_ + "/none.ipa", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
  auto notZip = InspectFile("a.ipa", write("a.ipa", std::string(100, 'q')), "");
  ASSERT_FALSE(notZip.ok());
  EXPECT_TRUE(notZip.error().message().starts_with("read ipa: ")) << notZip.error().message();
  auto smallPkg = InspectFile("a.pkg", write("a.pkg", "xar!"), "");
  ASSERT_FALSE(smallPkg.ok());
  EXPECT_EQ(smallPkg.error().message(), "pkg: file too small");
}

TEST_F(EntryPoints, PackagesFromDisk) {
  std::string pkgBytes = fixtures::Xar({.tocXML = "<xar><toc><file><name>x</name></file></toc></xar>"});
  auto p = InspectFile("Tool.pkg", write("t.pkg", pkgBytes), "");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Kind, "pkg");
  EXPECT_EQ(p->Info.at("file_count"), json::Value(1));

  std::string path = dir_ + "/app.ipa";
  {
    auto w = zip::Writer::Create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(w->Add("Payload/A.app/Info.plist",
                        *plist::ToBinary(plist::Value(plist::Dict{{"CFBundleIdentifier", plist::Value("com.a")},
                                                                  {"CFBundleVersion", plist::Value("7")}}))));
    ASSERT_FALSE(w->Close());
  }
  // Only the last ending counts, and in either case of letters: "upload.bin.IPA" is an ipa
  // although the file on disk has another name.
  auto r = InspectFile("upload.bin.IPA", path, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Kind, "ipa");
  EXPECT_EQ(r->Name, "upload.bin.IPA");
  EXPECT_EQ(r->Size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(r->Info.at("bundle_id"), json::Value("com.a"));
  EXPECT_EQ(r->Info.at("build"), json::Value("7"));
  // The archive holds nothing but Info.plist, so there is no executable to scan; that is reported
  // as a member and does not fail the inspection.
  EXPECT_EQ(r->Info.at("macho_error"), json::Value("未找到主程序可执行文件"));
}

}  // namespace
}  // namespace vellumar::inspect
