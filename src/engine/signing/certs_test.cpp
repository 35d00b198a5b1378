#include "engine/signing/certs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "certutil/certutil_testutil.h"
#include "certutil/describe.h"
#include "engine/engine_testutil.h"
#include "engine/accounts/account_services.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_portal.h"
#include "apple/portal.h"
#include "fakes/keys.h"
#include "fakes/test_ca.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using model::Certificate;

// ---- fixtures ----

// A self-signed certificate packed with the given password by our writer.
struct madeP12 {
  std::string p12, der, serial;
};
madeP12 makeP12(std::string_view cn, std::string_view password) {
  auto g = certutil::GenerateP12(cn, "Test", password, 1);
  EXPECT_TRUE(g.ok());
  return {g->P12, g->Cert.DER(), base::ToUpper(certutil::SerialHex(g->Cert))};
}

// The same made by the openssl tool, with the given export password.
madeP12 opensslP12(const std::string& dir, std::string_view password) {
  auto run = certutil::testing::RunCommand(
      "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj '/CN=Tool' "
      "-days 2 && openssl pkcs12 -export -inkey k.pem -in c.pem -passout pass:" + std::string(password) +
      " -out t.p12 && openssl x509 -in c.pem -outform DER -out c.der");
  EXPECT_EQ(run.status, 0) << run.output;
  auto read = [&](const char* name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  auto cert = crypto::Certificate::ParseDER(read("c.der"));
  EXPECT_TRUE(cert.ok());
  return {read("t.p12"), read("c.der"), base::ToUpper(certutil::SerialHex(*cert))};
}

Certificate stored(std::string id, std::string serial) {
  Certificate c;
  c.ID = std::move(id);
  c.Name = "local";
  c.SerialNo = std::move(serial);
  return c;
}

Certificate listed(std::string id, std::string serial, std::string type = "IOS_DISTRIBUTION") {
  Certificate c;
  c.ID = std::move(id);
  c.Name = "Apple name";
  c.DisplayName = "Apple name";
  c.Type = std::move(type);
  c.Status = "ISSUED";
  c.SerialNo = std::move(serial);
  return c;
}

// ---- rules ----

TEST(CertRules, PlatformForTypeAndRecord) {
  struct Case {
    const char* type;
    const char* want;
  } types[] = {{" mac_app_store ", "MAC_OS"}, {"DEVELOPER_ID_INSTALLER", "UNIVERSAL"}, {"DISTRIBUTION", "UNIVERSAL"},
               {"development", "UNIVERSAL"}, {"IOS_PUSH", "IOS"}, {"APNS_PRODUCTION", "IOS"}, {"", "IOS"}};
  for (const auto& c : types) EXPECT_EQ(certPlatformForType(c.type), c.want) << c.type;
  struct Rec {
    const char* platform;
    const char* type;
    const char* want;
  } recs[] = {{"IOS", "MAC_APP_DISTRIBUTION", "MAC_OS"},   {"MAC_OS", "MAC_APP_DISTRIBUTION", "MAC_OS"},
              {"ios", "MAC_APP_DISTRIBUTION", "ios"},      {"", "DEVELOPER_ID_APPLICATION", "UNIVERSAL"},
              {"UNIVERSAL", "MAC_APP_DISTRIBUTION", "UNIVERSAL"}, {" IOS ", "DISTRIBUTION", "UNIVERSAL"},
              {"IOS", "IOS_DISTRIBUTION", "IOS"}};
  for (const auto& c : recs) EXPECT_EQ(certRecordPlatform(c.platform, c.type), c.want) << c.platform << " " << c.type;
  EXPECT_TRUE(isFreeDevelopmentCertType(" ios_development "));
  EXPECT_TRUE(isFreeDevelopmentCertType(""));
  EXPECT_FALSE(isFreeDevelopmentCertType("IOS_DISTRIBUTION"));
  EXPECT_TRUE(isPortalOnlyCertType("apns_sandbox_production"));
  EXPECT_FALSE(isPortalOnlyCertType("DEVELOPER_ID_APPLICATION"));
}

TEST(CertRules, CatalogueRoute) {
  Harness h;
  auto rep = h.get("/api/account/cert-types");
  ASSERT_EQ(rep.status, 200);
  auto rows = *rep.data().asArray();
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rep.body.substr(0, 111),
            R"({"data":[{"name":"DEVELOPMENT","title":"Apple Development","group":"Development","platform":"UNIVERSAL","needsO)");
  int owners = 0;
  for (auto r : rows)
    if (r["needsOwner"].boolOr(false)) {
      owners++;
      EXPECT_EQ(r["group"].stringOr(""), "Services");
    }
  EXPECT_EQ(owners, 5);
  EXPECT_EQ(rows[4]["title"], rows[5]["title"]) << "IOS_PUSH and IOS_PUSH_SANDBOX share a title";
  EXPECT_EQ(rows[13]["name"].stringOr(""), "DEVELOPER_ID_INSTALLER");
}

// ---- merge ----

TEST(CertMerge, MatchesByIDThenSerialAndKeepsLocalMembers) {
  SKIP_WITHOUT_POSIX_SHELL();
  std::string dir = testutil::NewTestDir("certmerge");
  auto own = makeP12("own", "pw");
  auto byDefault = makeP12("default", certutil::DefaultP12Password());
  auto legacyTool = opensslP12(dir, certutil::LegacyP12Password());

  base::Time created = base::Time::Date(2026, 1, 2, 3, 4, 5);
  base::Time expiry = base::Time::Date(2027, 1, 1, 0, 0, 0);
  std::vector<Certificate> st;
  // 0: made here, listed by Apple under the same id.
  Certificate a = stored("A1", "");
  a.HasP12 = true;
  a.P12Base64 = base::Base64Encode(own.p12);
  a.Password = "pw";
  a.CloudBackedUp = true;
  a.BundleID = "com.example.a";
  a.CreatedAt = created;
  a.ExpiresAt = expiry;
  st.push_back(a);
  // 1: a local id, listed by Apple with the same serial in another case.
  Certificate b = stored("cert_1234abcd", "abc123");
  b.HasP12 = true;
  b.P12Base64 = base::Base64Encode(byDefault.p12);
  b.CreatedAt = created;
  st.push_back(b);
  // 2: a P12 made by openssl with the legacy password and no stored password.
  Certificate l = stored("L1", "");
  l.HasP12 = true;
  l.P12Base64 = base::Base64Encode(legacyTool.p12);
  st.push_back(l);
  // 3: a P12 with a wrong stored password: the legacy one is not tried.
  Certificate wrong = stored("W1", "");
  wrong.HasP12 = true;
  wrong.P12Base64 = base::Base64Encode(makeP12("w", certutil::LegacyP12Password()).p12);
  wrong.Password = "not-it";
  st.push_back(wrong);
  // 4: a cer known only here.
  Certificate cer = stored("K1", "");
  cer.HasCer = true;
  cer.CerBase64 = base::Base64Encode(own.der);
  st.push_back(cer);
  // 5: no longer listed by Apple: dropped with its key.
  Certificate gone = stored("G1", "");
  gone.HasP12 = true;
  gone.P12Base64 = a.P12Base64;
  gone.CreatedAt = created;
  st.push_back(gone);

  std::vector<Certificate> remote = {listed("A1", "", "IOS_DEVELOPMENT"), listed("B1", "ABC123"), listed("L1", ""),
                                     listed("W1", ""), listed("K1", ""), listed("N1", "FF")};
  auto merged = mergeCerts(st, remote, base::Time::Date(2026, 6, 1, 0, 0, 0));
  ASSERT_EQ(merged.size(), 6u);
  const auto& m0 = merged[0];
  EXPECT_EQ(m0.ID, "A1");
  EXPECT_EQ(m0.Name, "Apple name") << "Apple's name wins";
  EXPECT_EQ(m0.Type, "IOS_DEVELOPMENT");
  EXPECT_TRUE(m0.HasP12);
  EXPECT_EQ(m0.Password, "pw");
  EXPECT_TRUE(m0.CloudBackedUp);
  EXPECT_EQ(m0.BundleID, "com.example.a");
  EXPECT_EQ(m0.CreatedAt, created);
  EXPECT_EQ(m0.ExpiresAt, expiry) << "a zero remote expiry keeps the stored one";
  EXPECT_TRUE(m0.HasCer) << "the cer comes from the P12 and its stored password";
  EXPECT_EQ(m0.CerBase64, base::Base64Encode(own.der));

  EXPECT_EQ(merged[1].ID, "B1");
  EXPECT_TRUE(merged[1].HasP12) << "matched by serial, any case";
  EXPECT_EQ(merged[1].CerBase64, base::Base64Encode(byDefault.der)) << "opened with the default password";
  EXPECT_EQ(merged[2].CerBase64, base::Base64Encode(legacyTool.der)) << "opened with the legacy password";
  EXPECT_TRUE(merged[2].HasCer);
  EXPECT_FALSE(merged[3].HasCer) << "a stored password is not replaced by the legacy one";
  EXPECT_TRUE(merged[3].HasP12);
  EXPECT_TRUE(merged[4].HasCer);
  EXPECT_EQ(merged[4].CerBase64, cer.CerBase64);
  EXPECT_EQ(merged[5].ID, "N1");
  EXPECT_FALSE(merged[5].HasP12);
  EXPECT_TRUE(merged[5].CreatedAt.IsZero());

  EXPECT_TRUE(mergeCerts(st, {}, base::Time::Date(2026, 6, 1, 0, 0, 0)).empty())
      << "an empty remote list empties the stored one";
  (void)base::RemoveAll(dir);
}

TEST(CertMerge, KeepsKeysCreatedSinceTheRefreshStarted) {
  base::Time start = base::Time::Date(2026, 5, 1, 12, 0, 0);
  Certificate before = stored("cert_old00000", "");
  before.HasP12 = true;
  before.P12Base64 = "UDEy";
  before.CreatedAt = start.Add(-1s);
  Certificate atStart = stored("cert_same0000", "");
  atStart.HasP12 = true;
  atStart.P12Base64 = "UDEy";
  atStart.CreatedAt = start;
  Certificate noKey = stored("R2", "");
  noKey.CreatedAt = start.Add(5s);
  Certificate pending = stored("P1", "");
  pending.PendingKeyPEM = "key";
  pending.CreatedAt = start.Add(2s);
  auto merged = mergeCerts({before, atStart, noKey, pending}, {listed("X", "")}, start);
  std::vector<std::string> ids;
  for (const auto& c : merged) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"X", "cert_same0000", "P1"}));
  EXPECT_EQ(merged[1].P12Base64, "UDEy");
}

TEST(CertMerge, PairsAWaitingKeyWithItsCertificate) {
  fakes::TestCA ca;
  auto csr = certutil::GenerateCSR("Waiting", "Vellumar");
  ASSERT_TRUE(csr.ok());
  std::string der = ca.SignCSR(csr->PEM, 77);
  ASSERT_FALSE(der.empty());
  Certificate pending = stored("cert_wait0000", "");
  pending.PendingKeyPEM = certutil::PrivateKeyPEMAny(csr->Key);
  pending.Password = "secret";
  pending.CloudBackedUp = true;
  pending.CreatedAt = base::Time::Date(2026, 1, 1, 0, 0, 0);
  Certificate other = listed("R0", "01");
  other.CerBase64 = base::Base64Encode(ca.IssueForStrangerKey(1));
  Certificate mine = listed("R1", "4D");
  mine.CerBase64 = base::Base64Encode(der);
  mine.HasCer = true;
  auto merged = mergeCerts({pending}, {other, mine}, base::Time::Date(2026, 6, 1, 0, 0, 0));
  ASSERT_EQ(merged.size(), 2u) << "the waiting record is replaced by the listed one";
  EXPECT_FALSE(merged[0].HasP12) << "another key's certificate is left alone";
  const auto& got = merged[1];
  EXPECT_TRUE(got.HasP12);
  EXPECT_TRUE(got.PendingKeyPEM.empty());
  EXPECT_EQ(got.Password, "secret");
  EXPECT_TRUE(got.CloudBackedUp);
  EXPECT_EQ(got.CreatedAt, pending.CreatedAt);
  auto p12 = base::Base64Decode(got.P12Base64);
  ASSERT_TRUE(p12.ok());
  auto opened = certutil::decodeP12(*p12, "secret");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->Cert.DER(), der);
  EXPECT_TRUE(opened->Key.SamePublic(csr->Key));
}

TEST(CertDownload, AStoredNameCannotBreakTheHeader) {
  auto made = makeP12("n", "pw");
  store::State st;
  Certificate c = stored("cert_name0000", made.serial);
  c.Name = "My \"Dev\" \\ 证书\r\nX-Injected: 1";
  c.HasP12 = true;
  c.P12Base64 = base::Base64Encode(made.p12);
  c.Password = "pw";
  st.Certificates = {c};
  TestStore ts(st);
  Harness h({.socket = true, .store = ts.get(), .demo = true});
  h.start();
  auto dl = h.get("/api/account/certs/cert_name0000/download");
  ASSERT_EQ(dl.status, 200) << dl.body;
  EXPECT_FALSE(dl.header.Has("X-Injected"));
  EXPECT_EQ(dl.header.Get("Content-Disposition"),
            "attachment; filename=\"My_\\\"Dev\\\"_\\\\___X-Injected:_1.p12\"; "
            "filename*=UTF-8''My_%22Dev%22_%5C_%E8%AF%81%E4%B9%A6X-Injected%3A_1.p12");
}

TEST(CertCreate, OutOfRangeInputsAre400) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  struct Case {
    std::string body, message;
  };
  const std::vector<Case> cases = {
      {R"({"years":100000})", "years must be at most 100"},
      {R"({"common_name":")" + std::string(60000, 'c') + R"("})", "common_name is too long: 60000 characters, at most 64"},
      // More than the route's body may hold is refused before it is decoded.
      {R"({"common_name":")" + std::string(1 << 20, 'c') + R"("})",
       "http: request body too large"},
      {R"({"name":")" + std::string(65, 'n') + R"("})", "name is too long: 65 characters, at most 64 (it is the common name)"},
      {R"({"common_name":"ok","name":")" + std::string(300, 'n') + R"("})", "name is too long: 300 characters, at most 256"},
      {R"({"password":")" + std::string(257, 'p') + R"("})", "password is too long: 257 characters, at most 256"},
  };
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/certs", c.body);
    EXPECT_EQ(rep.status, 400) << c.message;
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_TRUE(ts.snapshot().Certificates.empty());
  // At the bounds a certificate is made; 64 characters of a common name
  // count characters, not bytes.
  std::string cn;
  for (int i = 0; i < 64; i++) cn += "é";
  auto made = h.send("POST", "/api/account/certs", R"({"years":100,"common_name":")" + cn + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.data()["display_name"].stringOr(""), cn);
}

// ---- demo mode ----

store::State demoState() {
  store::State st;
  model::Bundle b;
  b.ID = "B9";
  b.Identifier = "com.example.App";
  st.Bundles = {b};
  return st;
}

TEST(CertsDemo, CreateDownloadCloudAndRevoke) {
  SKIP_WITHOUT_POSIX_SHELL();
  TestStore ts(demoState());
  Harness h({.store = ts.get(), .demo = true});
  std::string dir = testutil::NewTestDir("certsdemo");

  auto made = h.send("POST", "/api/account/certs", "{}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(made.header.Has("X-Cache"));
  auto rec = made.data();
  std::string id = rec["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "cert_")) << id;
  EXPECT_EQ(id.size(), 13u);
  EXPECT_EQ(rec["type"].stringOr(""), "IOS_DISTRIBUTION");
  EXPECT_EQ(rec["name"].stringOr(""), "ios_distribution");
  EXPECT_EQ(rec["display_name"].stringOr(""), "Apple Distribution: Vellumar User");
  EXPECT_EQ(rec["platform"].stringOr(""), "IOS");
  EXPECT_EQ(rec["status"].stringOr(""), "ISSUED");
  EXPECT_TRUE(rec["has_p12"].boolOr(false));
  EXPECT_TRUE(rec["has_cer"].boolOr(false));
  EXPECT_FALSE(rec["cloud_backed_up"].boolOr(true));
  EXPECT_EQ(rec.find("bundle_id"), nullptr);
  EXPECT_EQ(made.body.find("password"), std::string::npos) << "no secret in the reply";
  EXPECT_EQ(made.body.find("MII"), std::string::npos) << "no DER or PKCS#12 in the reply";
  std::string serial = rec["serial_no"].stringOr("");
  EXPECT_FALSE(serial.empty());
  EXPECT_LE(serial.size(), 32u);
  EXPECT_EQ(serial, base::ToUpper(serial));
  auto expires = base::Time::Parse(rec["expires_at"].stringOr(""));
  ASSERT_TRUE(expires.ok());
  auto left = expires->Sub(base::Time::Now());
  EXPECT_GT(left, 364 * 24h);
  EXPECT_LT(left, 367 * 24h);

  // The PKCS#12 opens with the default password in the openssl tool.
  auto p12 = h.get("/api/account/certs/" + id + "/download");
  ASSERT_EQ(p12.status, 200);
  EXPECT_EQ(p12.header.Get("Content-Type"), "application/x-pkcs12");
  EXPECT_EQ(p12.header.Get("Content-Disposition"), "attachment; filename=\"ios_distribution.p12\"");
  EXPECT_EQ(p12.header.Get("X-P12-Password"), certutil::DefaultP12Password());
  writeFile(dir + "/d.p12", p12.body);
  auto tool = certutil::testing::RunCommand("openssl pkcs12 -in '" + dir + "/d.p12' -passin pass:" +
                                            certutil::DefaultP12Password() + " -nodes -nokeys");
  EXPECT_EQ(tool.status, 0) << tool.output;
  EXPECT_NE(tool.output.find("BEGIN CERTIFICATE"), std::string::npos);

  // The .cer parses in openssl x509 and carries the listed serial.
  auto cer = h.get("/api/account/certs/" + id + "/download?format=CER%20");
  ASSERT_EQ(cer.status, 200);
  EXPECT_EQ(cer.header.Get("Content-Type"), "application/pkix-cert");
  EXPECT_EQ(cer.header.Get("Content-Disposition"), "attachment; filename=\"ios_distribution.cer\"");
  writeFile(dir + "/d.cer", cer.body);
  auto x509 = certutil::testing::RunCommand("openssl x509 -inform DER -in '" + dir + "/d.cer' -noout -serial -subject");
  EXPECT_EQ(x509.status, 0) << x509.output;
  EXPECT_NE(x509.output.find("serial=" + std::string(serial.size() % 2 ? "0" : "") + serial), std::string::npos)
      << x509.output;
  EXPECT_NE(x509.output.find("Apple Distribution: Vellumar User"), std::string::npos);

  // Cloud mark: set, then an empty body clears it.
  auto cloud = h.send("POST", "/api/account/certs/" + id + "/cloud", R"({"backup":true})");
  ASSERT_EQ(cloud.status, 200);
  EXPECT_TRUE(cloud.data()["cloud_backed_up"].boolOr(false));
  EXPECT_EQ(h.send("POST", "/api/account/certs/" + id + "/cloud", "").status, 200);
  EXPECT_FALSE(ts.snapshot().Certificates[0].CloudBackedUp);
  EXPECT_EQ(h.send("POST", "/api/account/certs/nope/cloud", "{}").status, 404);

  // Revoke lists the two profiles naming it, which keep the id.
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    model::Profile p1, p2, p3;
    p1.ID = "P1";
    p1.CertificateIDs = {"other", id};
    p2.ID = "P2";
    p3.ID = "P3";
    p3.CertificateIDs = {id, id};
    st.Profiles = {p1, p2, p3};
    return base::Error();
  }));
  auto revoked = h.call("DELETE", "/api/account/certs/" + id);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.body, "{\"data\":{\"affected_profiles\":[\"P1\",\"P3\"],\"revoked\":\"" + id + "\"}}\n");
  auto after = ts.snapshot();
  EXPECT_TRUE(after.Certificates.empty());
  EXPECT_EQ(after.Profiles[0].CertificateIDs, (std::vector<std::string>{"other", id}));
  EXPECT_EQ(h.call("DELETE", "/api/account/certs/" + id).message(), "certificate not found");
  (void)base::RemoveAll(dir);
}

TEST(CertsDemo, BodyDefaultsBundlesAndPlatforms) {
  TestStore ts(demoState());
  Harness h({.store = ts.get(), .demo = true});
  struct Case {
    const char* body;
    const char* platform;
    const char* bundle;
    int years;
  } cases[] = {
      {R"({"type":"MAC_APP_DISTRIBUTION","platform":"IOS","years":0})", "MAC_OS", "", 1},
      {R"({"type":"MAC_APP_DISTRIBUTION","platform":"UNIVERSAL","years":-3})", "UNIVERSAL", "", 1},
      {R"({"bundle_id":"COM.EXAMPLE.APP","years":2})", "IOS", "com.example.App", 2},
      {R"({"bundle_id_id":" B9 "})", "IOS", "com.example.App", 1},
      {R"({"bundle_id":"org.unknown"})", "IOS", "org.unknown", 1},
  };
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/certs", c.body);
    ASSERT_EQ(rep.status, 200) << c.body << rep.body;
    auto rec = rep.data();
    EXPECT_EQ(rec["platform"].stringOr(""), c.platform) << c.body;
    EXPECT_EQ(rec["bundle_id"].stringOr(""), c.bundle) << c.body;
    auto exp = base::Time::Parse(rec["expires_at"].stringOr(""));
    ASSERT_TRUE(exp.ok());
    auto days = exp->Sub(base::Time::Now()) / 24h;
    EXPECT_GE(days, 365 * c.years - 1) << c.body;
    EXPECT_LE(days, 366 * c.years) << c.body;
  }
  auto named = h.send("POST", "/api/account/certs", R"({"name":"Apple Development: A B","password":"pw"})");
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(named.data()["display_name"].stringOr(""), "Apple Development: A B") << "the name is the common name";
  auto dl = h.get("/api/account/certs/" + named.data()["id"].stringOr("") + "/download?format=p12");
  EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"Apple_Development:_A_B.p12\"");
  EXPECT_EQ(dl.header.Get("X-P12-Password"), "pw");
  EXPECT_TRUE(certutil::decodeP12(dl.body, "pw").ok());

  EXPECT_EQ(h.send("POST", "/api/account/certs", "{\"type\":").status, 400);
  EXPECT_EQ(h.send("POST", "/api/account/certs", R"({"years":"two"})").status, 400);
  EXPECT_EQ(ts.snapshot().Certificates.size(), 6u) << "refused bodies store nothing";
}

TEST(CertsDemo, ListFiltersAndDownloadsWithoutKey) {
  store::State st;
  Certificate remote = listed("R1", "0A1B", "IOS_DISTRIBUTION");
  remote.Platform = "IOS";
  remote.BundleID = "com.Example.app";
  Certificate mac = listed("R2", "", "MAC_APP_DISTRIBUTION");
  mac.Platform = "MAC_OS";
  Certificate bare = listed("R3", "", "DEVELOPMENT");
  bare.CerBase64 = "!!!";
  bare.HasCer = true;
  st.Certificates = {remote, mac, bare};
  auto der = makeP12("x", "pw").der;
  TestStore ts(st);
  // Secrets travel in the side map only, so they are set on the open store.
  ASSERT_FALSE(ts->Mutate([&](store::State& s) {
    s.Certificates[0].CerBase64 = base::Base64Encode(der);
    s.Certificates[0].HasCer = true;
    s.Certificates[2].CerBase64 = "!!!";
    return base::Error();
  }));
  Harness h({.store = ts.get(), .demo = true});
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    auto d = h.get("/api/account/certs" + q).data();
    for (auto c : *d.asArray()) out.push_back(c["id"].stringOr(""));
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"R1", "R2", "R3"}));
  EXPECT_TRUE(ids("?type=ios_distribution").empty()) << "type matches exactly";
  EXPECT_EQ(ids("?q=ios"), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(ids("?q=%20EXAMPLE%20"), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(ids("?q=0a1b"), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(ids("?platform=MAC_OS&type=MAC_APP_DISTRIBUTION"), (std::vector<std::string>{"R2"}));
  EXPECT_EQ(h.get("/api/account/certs?q=nothing").body, "{\"data\":[]}\n");

  auto p12 = h.get("/api/account/certs/R1/download");
  EXPECT_EQ(p12.status, 409);
  EXPECT_TRUE(base::HasPrefix(p12.message(), "该证书由 Apple Developer 远端签发且本机未保存私钥"));
  EXPECT_FALSE(p12.header.Has("X-P12-Password"));
  EXPECT_EQ(p12.body.find("BEGIN"), std::string::npos);
  auto cer = h.get("/api/account/certs/R1/download?format=cer");
  ASSERT_EQ(cer.status, 200);
  EXPECT_EQ(cer.body, der);
  EXPECT_EQ(h.get("/api/account/certs/R2/download?format=cer").message(), "certificate has no downloadable cer payload");
  EXPECT_EQ(h.get("/api/account/certs/R3/download?format=cer").status, 500);
  EXPECT_EQ(h.get("/api/account/certs/zz/download").message(), "certificate not found");

  auto ident = h.get("/api/account/cert-identifiers");
  ASSERT_EQ(ident.status, 200);
  EXPECT_TRUE(ident.data()["identifiers"].isArray());
  EXPECT_TRUE(ident.data()["teams"].isArray());
}

TEST(CertsDemo, PasswordsThatDoNotWork) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/certs", "{\"password\":\"\xF0\x9F\x98\x80\"}");
  EXPECT_EQ(rep.status, 500);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "generate certificate: ")) << rep.message();
  EXPECT_TRUE(ts.snapshot().Certificates.empty());

  // A stored PKCS#12 whose stored password is wrong yields no certificate file.
  auto other = makeP12("w", "right");
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    Certificate c = listed("W1", "");
    c.Name = "w";
    c.HasP12 = true;
    c.P12Base64 = base::Base64Encode(other.p12);
    c.Password = "wrong";
    st.Certificates = {c};
    return base::Error();
  }));
  EXPECT_EQ(h.get("/api/account/certs/W1/download?format=cer").message(),
            "certificate has no downloadable cer payload");
  auto p12 = h.get("/api/account/certs/W1/download");
  EXPECT_EQ(p12.status, 200) << "the file is handed out as stored";
  EXPECT_EQ(p12.header.Get("X-P12-Password"), "wrong");
}

TEST(CertsDemo, FailedSaveStoresNothing) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  ts.breakSaves(true);
  auto rep = h.send("POST", "/api/account/certs", "{}");
  EXPECT_EQ(rep.status, 500);
  ts.breakSaves(false);
  EXPECT_TRUE(ts.snapshot().Certificates.empty());
}

// ---- live mode against a fake App Store Connect ----

// The fake's certificates: listed, made from the posted CSR by a test CA,
// revoked. A list request can be held after it has read the list, as a slow
// reply would be.
class ascCerts {
 public:
  fakes::FakeASC fake;
  fakes::TestCA ca;
  std::atomic<bool> dropContentOnCreate{false};
  std::atomic<int> revokeStatus{204};

  ascCerts() {
    fake.On("GET", "/v1/certificates", [this](const fakes::RecordedRequest&) {
      std::vector<std::string> snapshot;
      {
        std::unique_lock l(mu_);
        snapshot = listed_;
        if (hold_) {
          held_ = true;
          cv_.notify_all();
          cv_.wait_for(l, 20s, [&] { return !hold_; });
        }
      }
      return fakes::FakeReply::JSON(200, fakes::ListReply(snapshot));
    });
    fake.On("POST", "/v1/certificates", [this](const fakes::RecordedRequest& r) {
      auto body = json::Parse(r.body);
      if (!body.ok()) return fakes::FakeReply::Status(400);
      auto attrs = (*body)["data"]["attributes"];
      std::lock_guard l(mu_);
      long serial = next_++;
      std::string der = ca.SignCSR(attrs["csrContent"].stringOr(""), serial);
      if (der.empty()) return fakes::FakeReply::JSON(409, R"({"errors":[{"detail":"bad csr"}]})");
      std::string id = "C" + std::to_string(serial);
      lastDER = der;
      std::string common = fmt::format(R"("certificateType":"{}","displayName":"Made {}","serialNumber":"{:x}",)"
                                       R"("expirationDate":"2027-05-06T07:08:09.000+0000")",
                                       attrs["certificateType"].stringOr(""), id, serial);
      std::string withContent = "{" + common + ",\"certificateContent\":\"" + base::Base64Encode(der) + "\"}";
      listed_.push_back(fakes::ResourceJSON("certificates", id, withContent));
      return fakes::FakeReply::JSON(
          201, fakes::SingleReply(fakes::ResourceJSON("certificates", id, dropContentOnCreate ? "{" + common + "}" : withContent)));
    });
    fake.On("DELETE", "/v1/certificates/*", [this](const fakes::RecordedRequest&) {
      int st = revokeStatus;
      return fakes::FakeReply::Status(st, st >= 400 ? R"({"errors":[{"detail":"no"}]})" : "");
    });
  }
  void list(std::vector<std::string> resources) {
    std::lock_guard l(mu_);
    listed_ = std::move(resources);
  }
  std::vector<std::string> listing() {
    std::lock_guard l(mu_);
    return listed_;
  }
  void hold() {
    std::lock_guard l(mu_);
    hold_ = true;
    held_ = false;
  }
  bool waitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::string lastDER;  // guarded by mu_ while requests run

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> listed_;
  bool hold_ = false, held_ = false;
  long next_ = 4096;
};

store::State keyState(std::string mode = "apikey") {
  store::State st;
  model::Account a;
  a.ID = "acct1";
  a.Mode = std::move(mode);
  a.KeyID = "K1";
  a.IssuerID = "I1";
  a.TeamID = "T1";
  st.Accounts = {a};
  st.ActiveAccountID = "acct1";
  return st;
}

class CertsLive : public ::testing::Test {
 protected:
  explicit CertsLive(store::State st = keyState()) : ts(st), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc.fake);
  }
  ascCerts asc;
  TestStore ts;
  Harness h;
};

TEST_F(CertsLive, RefreshReadsAppleAndCachesForAMinute) {
  std::string der = makeP12("filled", "x").der;
  auto derCert = crypto::Certificate::ParseDER(der);
  asc.list({fakes::ResourceJSON("certificates", "A1",
                                R"({"certificateType":"MAC_APP_DISTRIBUTION","displayName":"Mac Dist","platform":"IOS",)"
                                R"("serialNumber":" 0abc ","expirationDate":"2027-01-02T03:04:05.000+0100"})"),
            fakes::ResourceJSON("certificates", "A2",
                                R"({"name":"Plain","certificateContent":")" + base::Base64Encode(der) + R"("})"),
            fakes::ResourceJSON("certificates", "A3", R"({"certificateType":7,"platform":"MAC_OS"})")});
  auto first = h.get("/api/account/certs");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("X-Cache"), "MISS");
  auto list = *first.data().asArray();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"].stringOr(""), "Mac Dist");
  EXPECT_EQ(list[0]["platform"].stringOr(""), "MAC_OS") << "a remote IOS does not override the type's platform";
  EXPECT_EQ(list[0]["serial_no"].stringOr(""), "0ABC");
  EXPECT_EQ(list[0]["expires_at"].stringOr(""), "2027-01-02T02:04:05Z");
  EXPECT_FALSE(list[0]["has_cer"].boolOr(true));
  EXPECT_EQ(list[1]["type"].stringOr(""), "IOS_DISTRIBUTION");
  EXPECT_EQ(list[1]["display_name"].stringOr(""), "Plain");
  EXPECT_TRUE(list[1]["has_cer"].boolOr(false));
  EXPECT_EQ(list[1]["serial_no"].stringOr(""), base::ToUpper(certutil::SerialHex(*derCert))) << "from the X.509";
  EXPECT_EQ(list[1]["expires_at"].stringOr(""), certutil::SummarizeCert(*derCert).NotAfter.UTC().Format());
  EXPECT_EQ(list[2]["type"].stringOr(""), "IOS_DISTRIBUTION") << "a number is not a type";
  EXPECT_EQ(list[2]["name"].stringOr(""), "IOS_DISTRIBUTION");
  EXPECT_EQ(list[2]["platform"].stringOr(""), "MAC_OS");

  EXPECT_EQ(h.get("/api/account/certs").header.Get("X-Cache"), "HIT");
  EXPECT_EQ(h.get("/api/account/certs?refresh=1").header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(asc.fake.Count("GET", "/v1/certificates"), 2u);
  EXPECT_EQ(asc.fake.Requests("GET", "/v1/certificates")[0].query, "limit=200");
}

TEST_F(CertsLive, RefreshFailuresKeepTheStoredList) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Certificates = {listed("OLD", "")};
    return base::Error();
  }));
  asc.fake.On("GET", "/v1/certificates", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"down"}]})");
  });
  auto rep = h.get("/api/account/certs");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "Apple 证书列表同步失败：asc GET /v1/certificates")) << rep.message();
  EXPECT_FALSE(rep.header.Has("X-Cache"));
  ASSERT_EQ(ts.snapshot().Certificates.size(), 1u);

  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.ActiveAccountID.clear();
    return base::Error();
  }));
  EXPECT_EQ(h.get("/api/account/certs?refresh=1").status, 401);
  EXPECT_EQ(h.send("POST", "/api/account/certs", "{}").status, 401);
}

TEST_F(CertsLive, CreateIssuesFromTheCSRAndKeepsTheKeyAcrossRefreshes) {
  auto made = h.send("POST", "/api/account/certs", R"({"type":"ios_distribution","password":"s3cret","cloud_backup":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto rec = made.data();
  EXPECT_EQ(rec["id"].stringOr(""), "C4096");
  EXPECT_EQ(rec["type"].stringOr(""), "ios_distribution") << "the type as given";
  EXPECT_EQ(rec["serial_no"].stringOr(""), "1000");
  auto posts = asc.fake.Requests("POST", "/v1/certificates");
  ASSERT_EQ(posts.size(), 1u);
  auto sent = json::Parse(posts[0].body);
  EXPECT_EQ((*sent)["data"]["attributes"]["certificateType"].stringOr(""), "IOS_DISTRIBUTION");
  std::string csr = (*sent)["data"]["attributes"]["csrContent"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(csr, "-----BEGIN CERTIFICATE REQUEST-----"));

  auto check = [&](const char* when) {
    auto st = ts.snapshot();
    ASSERT_EQ(st.Certificates.size(), 1u) << when;
    const auto& c = st.Certificates[0];
    EXPECT_TRUE(c.HasP12) << when;
    EXPECT_TRUE(c.CloudBackedUp) << when;
    EXPECT_EQ(c.Password, "s3cret") << when;
    auto p12 = base::Base64Decode(c.P12Base64);
    ASSERT_TRUE(p12.ok()) << when;
    auto opened = certutil::decodeP12(*p12, "s3cret");
    ASSERT_TRUE(opened.ok()) << when;
    EXPECT_EQ(opened->Cert.DER(), asc.lastDER) << when;
    EXPECT_TRUE(certutil::keyMatchesCert(opened->Key, opened->Cert)) << when;
  };
  check("after create");
  auto listedNow = h.get("/api/account/certs");
  ASSERT_EQ(listedNow.status, 200);
  EXPECT_EQ(listedNow.header.Get("X-Cache"), "MISS") << "creating invalidates the list";
  EXPECT_EQ((*listedNow.data().asArray())[0]["name"].stringOr(""), "Made C4096") << "Apple's name after the refresh";
  check("after refresh");

  auto logs = h.get("/api/logs");
  EXPECT_EQ(logs.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(logs.body.find("PRIVATE KEY"), std::string::npos);
}

// Apple keeps no copy of a private key: neither an account switch nor a
// team whose list lacks the certificate may lose one.
TEST_F(CertsLive, KeysSurviveAnAccountSwitchAndATeamSwitchAndComeBack) {
  ASSERT_EQ(h.send("POST", "/api/account/certs", R"({"password":"pw1"})").status, 200);
  asc.dropContentOnCreate = true;
  ASSERT_EQ(h.send("POST", "/api/account/certs", R"({"password":"pw2"})").status, 502) << "issued, key waiting";
  const auto listing = asc.listing();
  ASSERT_EQ(listing.size(), 2u);
  auto keysBack = [&](const char* when) {
    auto list = h.get("/api/account/certs?refresh=1");
    ASSERT_EQ(list.status, 200) << when << list.body;
    EXPECT_EQ(list.body.find("UDEy"), std::string::npos);
    auto st = ts.snapshot();
    ASSERT_EQ(st.Certificates.size(), 2u) << when;
    EXPECT_TRUE(st.KeyArchive.empty()) << when;
    for (const auto& [id, pw] : {std::pair{"C4096", "pw1"}, std::pair{"C4097", "pw2"}}) {
      auto dl = h.get(std::string("/api/account/certs/") + id + "/download");
      ASSERT_EQ(dl.status, 200) << when << " " << id;
      EXPECT_EQ(dl.header.Get("X-P12-Password"), pw) << when;
      auto opened = certutil::decodeP12(dl.body, pw);
      ASSERT_TRUE(opened.ok()) << when << " " << id;
      EXPECT_TRUE(certutil::keyMatchesCert(opened->Key, opened->Cert)) << when;
    }
  };

  // Another account signs in: the list goes, the keys wait in the state file.
  loginRequest other;
  other.Mode = "app";
  other.AppleID = "other@example.com";
  ASSERT_NE(upsertAccount(*h.eng, other).ID, "acct1");
  auto st = ts.snapshot();
  EXPECT_TRUE(st.Certificates.empty());
  ASSERT_EQ(st.KeyArchive.size(), 2u);
  // Read whole and closed at once: on Windows a file held open cannot be
  // replaced, and the saves below replace it.
  std::string doc = base::ReadFile(ts.dir() + "/state.json").value_or("");
  EXPECT_NE(doc.find("\"key_archive\""), std::string::npos);
  EXPECT_NE(doc.find("PRIVATE KEY"), std::string::npos) << "the waiting key is kept";
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    s.ActiveAccountID = "acct1";
    return base::Error();
  }));
  keysBack("after the account switch");

  // The active team changes and Apple lists none of them: the keys wait
  // again, and return with the certificates.
  asc.list({});
  ASSERT_EQ(h.get("/api/account/certs?refresh=1").status, 200);
  st = ts.snapshot();
  EXPECT_TRUE(st.Certificates.empty());
  EXPECT_EQ(st.KeyArchive.size(), 2u);
  asc.list(listing);
  keysBack("after the team switch");
}

TEST_F(CertsLive, ARefreshRacingACreateKeepsTheNewKey) {
  asc.hold();
  std::thread refresher([&] {
    auto rep = h.get("/api/account/certs?refresh=1");
    EXPECT_EQ(rep.status, 200) << rep.body;
  });
  ASSERT_TRUE(asc.waitHeld()) << "the refresh read Apple's (empty) list";
  auto made = h.send("POST", "/api/account/certs", R"({"type":"IOS_DEVELOPMENT"})");
  ASSERT_EQ(made.status, 200) << made.body;
  asc.release();
  refresher.join();
  auto st = ts.snapshot();
  ASSERT_EQ(st.Certificates.size(), 1u) << "the refresh that started first keeps the new certificate";
  EXPECT_EQ(st.Certificates[0].ID, "C4096");
  EXPECT_TRUE(st.Certificates[0].HasP12);
  EXPECT_FALSE(st.Certificates[0].P12Base64.empty());
  // The next refresh, started after the create, finds it at Apple.
  ASSERT_EQ(h.get("/api/account/certs?refresh=1").status, 200);
  EXPECT_TRUE(ts.snapshot().Certificates[0].HasP12);
}

TEST_F(CertsLive, AnIssuedCertificateWithoutContentKeepsItsKeyForTheNextRefresh) {
  asc.dropContentOnCreate = true;
  auto made = h.send("POST", "/api/account/certs", R"({"password":"pw1"})");
  EXPECT_EQ(made.status, 502);
  EXPECT_EQ(made.message(), "asc: certificate response missing certificateContent");
  auto st = ts.snapshot();
  ASSERT_EQ(st.Certificates.size(), 1u);
  EXPECT_EQ(st.Certificates[0].ID, "C4096");
  EXPECT_FALSE(st.Certificates[0].HasP12);
  EXPECT_FALSE(st.Certificates[0].PendingKeyPEM.empty());
  // Read whole and closed at once: on Windows a file held open cannot be
  // replaced, and the saves below replace it.
  std::string doc = base::ReadFile(ts.dir() + "/state.json").value_or("");
  EXPECT_NE(doc.find("\"key\":\"-----BEGIN PRIVATE KEY"), std::string::npos) << "kept in the secret side map";
  EXPECT_GT(doc.find("PRIVATE KEY"), doc.find("\"cert_secrets\"")) << "and nowhere else";

  auto list = h.get("/api/account/certs");
  ASSERT_EQ(list.status, 200) << list.body;
  auto c = ts.snapshot().Certificates;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].HasP12) << "paired with the listed certificate";
  EXPECT_TRUE(c[0].PendingKeyPEM.empty());
  auto dl = h.get("/api/account/certs/C4096/download");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header.Get("X-P12-Password"), "pw1");
  auto opened = certutil::decodeP12(dl.body, "pw1");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->Cert.DER(), asc.lastDER);
  EXPECT_EQ(h.get("/api/logs").body.find("BEGIN"), std::string::npos);
}

TEST_F(CertsLive, RevokeAndTypeRules) {
  ASSERT_EQ(h.send("POST", "/api/account/certs", "{}").status, 200);
  asc.revokeStatus = 500;
  auto failed = h.call("DELETE", "/api/account/certs/C4096");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 吊销证书失败："));
  EXPECT_EQ(ts.snapshot().Certificates.size(), 1u);
  asc.revokeStatus = 204;
  auto ok = h.call("DELETE", "/api/account/certs/C4096");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"data\":{\"affected_profiles\":null,\"revoked\":\"C4096\"}}\n");
  EXPECT_EQ(asc.fake.Requests("DELETE", "/v1/certificates/C4096").size(), 2u);

  auto push = h.send("POST", "/api/account/certs", R"({"type":"IOS_PUSH"})");
  EXPECT_EQ(push.status, 400);
  EXPECT_EQ(push.message(),
            "unsupported certificate type for App Store Connect API Key: 证书类型 IOS_PUSH 需要 Apple ID / Developer Portal "
            "会话（不支持仅用 App Store Connect API Key 创建）");
  EXPECT_EQ(asc.fake.Count("POST", "/v1/certificates"), 1u) << "portal-only types never reach App Store Connect";
}

TEST_F(CertsLive, AnAppleRefusalStoresNothing) {
  asc.fake.On("POST", "/v1/certificates", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(409, R"({"errors":[{"detail":"too many certificates"}]})");
  });
  auto rep = h.send("POST", "/api/account/certs", "{}");
  EXPECT_EQ(rep.status, 502);
  EXPECT_NE(rep.message().find("too many certificates"), std::string::npos) << rep.message();
  EXPECT_TRUE(ts.snapshot().Certificates.empty()) << "no half-written record";
}

class CertsFree : public CertsLive {
 protected:
  CertsFree() : CertsLive(keyState("free")) {}
};

TEST_F(CertsFree, PaidTypesAndRevokeAreRefused) {
  auto dist = h.send("POST", "/api/account/certs", R"({"type":"IOS_DISTRIBUTION"})");
  EXPECT_EQ(dist.status, 403);
  EXPECT_TRUE(base::HasPrefix(dist.message(), "免费个人账号不支持此付费开发者功能")) << dist.message();
  EXPECT_TRUE(base::HasSuffix(dist.message(), "不支持 IOS_DISTRIBUTION"));
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Certificates = {listed("F1", "")};
    return base::Error();
  }));
  auto revoke = h.call("DELETE", "/api/account/certs/F1");
  EXPECT_EQ(revoke.status, 403);
  EXPECT_EQ(revoke.message(), "免费个人账号不支持远端吊销开发证书（7 天后自动过期）");
  EXPECT_EQ(ts.snapshot().Certificates.size(), 1u);
  EXPECT_EQ(asc.fake.Requests().size(), 0u);
}

// ---- live mode against the fake developer portal and free provisioning ----

store::State webState(std::string mode) {
  store::State st = keyState(std::move(mode));
  st.Accounts[0].KeyID.clear();
  st.Accounts[0].IssuerID.clear();
  return st;
}

class CertsPortal : public ::testing::Test {
 protected:
  CertsPortal() : ts(webState("web")), h({.store = ts.get(), .demo = false}) {
    ts.setSecret("acct1", "", portal.SessionCookie);
    h.eng->PortalBaseURL = portal.BaseURL();
  }
  // Answers the certificate list with the given entries.
  void listEntries(std::string entriesJSON) {
    portal.http().On("POST", std::string(fakes::FakePortal::kPath) + "/account/ios/certificate/listCertRequests.action",
                     [entriesJSON](const fakes::RecordedRequest&) {
                       return fakes::FakeReply::JSON(200, R"({"resultCode":0,"certRequests":)" + entriesJSON + "}");
                     });
  }
  fakes::FakePortal portal;
  TestStore ts;
  Harness h;
};

TEST_F(CertsPortal, RefreshReadsLooseEntries) {
  std::string der = makeP12("portal", "x").der;
  auto cert = crypto::Certificate::ParseDER(der);
  listEntries(R"([{"certificateId":"P1","certificateType":{"certificateTypeDisplayId":"IOS_DEVELOPMENT","name":"iOS Dev"},)"
              R"("name":"Dev","serialNumber":"ab","expirationDate":1767225600000},)"
              R"({"id":"P2","certificateType":{"name":"MAC_APP_DISTRIBUTION"},"expirationDate":1767225600},)"
              R"({"certificateId":"P3"},)"
              R"({"certificateId":"P4","certificateTypeDisplayId":"DISTRIBUTION","certificateType":"IGNORED",)"
              R"("platform":"IOS","expirationDateString":"Jan 5, 2027","statusString":"Revoked"},)"
              R"({"certificateId":"P5","types":"IOS_PUSH","encodedCertificate":")" + base::Base64Encode(der) + R"("}])");
  auto rep = h.get("/api/account/certs");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto st = ts.snapshot();
  ASSERT_EQ(st.Certificates.size(), 5u);
  const auto& c = st.Certificates;
  EXPECT_EQ(c[0].Type, "IOS_DEVELOPMENT");
  EXPECT_EQ(c[0].Platform, "IOS");
  EXPECT_EQ(c[0].SerialNo, "AB");
  EXPECT_EQ(c[0].ExpiresAt.Format(), "2026-01-01T00:00:00Z") << "milliseconds";
  EXPECT_EQ(c[1].ID, "P2");
  EXPECT_EQ(c[1].Type, "MAC_APP_DISTRIBUTION");
  EXPECT_EQ(c[1].Platform, "MAC_OS");
  EXPECT_EQ(c[1].ExpiresAt, c[0].ExpiresAt) << "seconds give the same instant";
  EXPECT_EQ(c[1].Name, "MAC_APP_DISTRIBUTION");
  EXPECT_EQ(c[2].Type, "IOS_DISTRIBUTION");
  EXPECT_EQ(c[2].Status, "ISSUED");
  EXPECT_EQ(c[3].Type, "DISTRIBUTION");
  EXPECT_EQ(c[3].Platform, "UNIVERSAL");
  EXPECT_EQ(c[3].Status, "Revoked");
  EXPECT_EQ(c[3].ExpiresAt.Format(), "2027-01-05T00:00:00Z");
  EXPECT_EQ(c[4].Type, "IOS_PUSH");
  EXPECT_TRUE(c[4].HasCer);
  EXPECT_EQ(c[4].SerialNo, base::ToUpper(certutil::SerialHex(*cert)));
  EXPECT_EQ(c[4].ExpiresAt, certutil::SummarizeCert(*cert).NotAfter.UTC());
}

TEST_F(CertsPortal, CreateRevokeAndInputErrors) {
  auto made = h.send("POST", "/api/account/certs", R"({"type":"IOS_DEVELOPMENT","common_name":"Dev Box","password":"pw"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "CERT")) << id;
  EXPECT_EQ(made.data()["display_name"].stringOr(""), "Dev Box");
  auto dl = h.get("/api/account/certs/" + id + "/download");
  ASSERT_EQ(dl.status, 200);
  auto opened = certutil::decodeP12(dl.body, "pw");
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(certutil::keyMatchesCert(opened->Key, opened->Cert));

  auto push = h.send("POST", "/api/account/certs", R"({"type":"IOS_PUSH"})");
  EXPECT_EQ(push.status, 400);
  EXPECT_EQ(push.message(), "portal input error: certificate type IOS_PUSH requires bundle_id");

  auto revoked = h.call("DELETE", "/api/account/certs/" + id);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  auto form = portal.LastForm("/account/ios/certificate/revokeCertificate.action");
  EXPECT_EQ(form["certificateId"], (std::vector<std::string>{id}));
  EXPECT_EQ(form["type"], (std::vector<std::string>{apple::portalCertTypeID("IOS_DEVELOPMENT")})) << "with its type";
}

TEST_F(CertsPortal, AFailedDownloadKeepsTheKeyUntilTheListBringsTheCertificate) {
  portal.IssueMode = fakes::FakePortal::Issue::DownloadFails;
  auto made = h.send("POST", "/api/account/certs", R"({"type":"IOS_DISTRIBUTION","password":"pw2"})");
  EXPECT_EQ(made.status, 502) << made.body;
  auto st = ts.snapshot();
  ASSERT_EQ(st.Certificates.size(), 1u);
  std::string id = st.Certificates[0].ID;
  EXPECT_TRUE(base::HasPrefix(id, "CERT")) << "the id of the submission's reply";
  EXPECT_FALSE(st.Certificates[0].PendingKeyPEM.empty());
  EXPECT_EQ(h.get("/api/account/certs/" + id + "/download").status, 409);

  ASSERT_EQ(h.get("/api/account/certs").status, 200);
  auto after = ts.snapshot().Certificates;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].HasP12);
  auto dl = h.get("/api/account/certs/" + id + "/download");
  ASSERT_EQ(dl.status, 200);
  EXPECT_TRUE(certutil::decodeP12(dl.body, "pw2").ok());
  auto logs = h.get("/api/logs").body;
  EXPECT_NE(logs.find(id), std::string::npos) << logs;
  EXPECT_EQ(logs.find("PRIVATE KEY"), std::string::npos);
}

class CertsFreeSign : public ::testing::Test {
 protected:
  CertsFreeSign() : ts(webState("free")), h({.store = ts.get(), .demo = false}) {
    ts.setSecret("acct1", "", free.SessionCookie);
    h.eng->FreesignBaseURL = free.BaseURL();
  }
  fakes::FakeFreeSign free;
  TestStore ts;
  Harness h;
};

TEST_F(CertsFreeSign, DevelopmentCertificatesOnly) {
  free.AddStrangerCert("OLD1");
  auto made = h.send("POST", "/api/account/certs", R"({"type":"ios_development"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "FREECERT")) << id;
  EXPECT_EQ(free.LastRequest("/ios/submitDevelopmentCSR.action").count("teamId"), 1u);
  auto list = h.get("/api/account/certs");
  ASSERT_EQ(list.status, 200) << list.body;
  auto st = ts.snapshot();
  ASSERT_EQ(st.Certificates.size(), 2u);
  for (const auto& c : st.Certificates) {
    EXPECT_EQ(c.Type, "DEVELOPMENT");
    EXPECT_EQ(c.Platform, "IOS");
    EXPECT_TRUE(c.HasCer);
  }
  auto mine = std::find_if(st.Certificates.begin(), st.Certificates.end(), [&](const Certificate& c) { return c.ID == id; });
  ASSERT_NE(mine, st.Certificates.end());
  EXPECT_TRUE(mine->HasP12) << "the key made here survives the refresh";
  EXPECT_EQ(mine->Name, "Apple Development: Dev");

  free.ListingFails = true;
  auto failed = h.get("/api/account/certs?refresh=1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "Apple 证书列表同步失败：")) << failed.message();
  EXPECT_EQ(ts.snapshot().Certificates.size(), 2u);
}

}  // namespace
}  // namespace vellumar::engine
