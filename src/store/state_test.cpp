// The state document: side maps, reading rules, refusal of bad documents and
// byte-stable writing; and the copies of states and records.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/record.h"
#include "store/state.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;


// Saves the state as it stands and returns the document.
std::string saveAndRead(Store& s, const TempDir& dir) {
  EXPECT_FALSE(s.Mutate([](State&) { return base::Error(); }));
  return ReadText(dir / "state.json");
}

TEST(StateDocument, WithoutSecretsHasNoSideMapsAndIsCompact) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, "{}");
  ASSERT_TRUE(s);
  std::string doc = saveAndRead(*s, dir);
  for (auto key : {"cert_secrets", "profile_content", "file_paths", "account_secrets", "push_secrets"})
    EXPECT_EQ(doc.find(key), std::string::npos) << key;
  EXPECT_EQ(doc.find('\n'), std::string::npos);
  EXPECT_EQ(doc.find(": "), std::string::npos);
  EXPECT_EQ(doc.rfind("{\"accounts\":", 0), 0u) << doc;
  // The State members sit at the top level in table order, settings last.
  EXPECT_LT(doc.find("\"udid_sessions\""), doc.find("\"files\""));
  EXPECT_LT(doc.find("\"files\""), doc.find("\"settings\""));
  EXPECT_EQ(doc.back(), '}');
}

TEST(StateDocument, SideMapsCarrySecretsAndComeBack) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, testing::kSmallDoc);
  ASSERT_TRUE(s);
  State st = s->Snapshot();
  ASSERT_EQ(st.Certificates.size(), 1u);
  EXPECT_EQ(st.Certificates[0].P12Base64, "UDEy");
  EXPECT_EQ(st.Certificates[0].Password, "pw");
  EXPECT_EQ(st.Certificates[0].CerBase64, "");
  EXPECT_FALSE(st.Certificates[0].HasCer);  // no cer in the entry: as stored
  EXPECT_EQ(st.Profiles[0].ContentBase64, "UFJPRklMRQ==");
  EXPECT_EQ(s->AccountSecret("acct_1").P8PEM, "KEY");
  EXPECT_EQ(s->AccountSecret("acct_1").PortalCookies, "c=1");
  EXPECT_EQ(s->PushSecret("push_channel_x"), "PUSHKEY");

  std::string doc = saveAndRead(*s, dir);
  // The entry has exactly the three keys, empty ones included.
  EXPECT_NE(doc.find(R"("cert_secrets":{"cert_a":{"cer":"","p12":"UDEy","password":"pw"}})"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("profile_content":{"profile_a":"UFJPRklMRQ=="})"), std::string::npos);
  EXPECT_NE(doc.find(R"("account_secrets":{"acct_1":{"p8":"KEY","portal_cookies":"c=1"}})"), std::string::npos);
  EXPECT_NE(doc.find(R"("push_secrets":{"push_channel_x":"PUSHKEY"})"), std::string::npos);
  // The file's path, defaulted on reading, is now stored.
  EXPECT_NE(doc.find("\"file_paths\":{\"file_ab12cd34\":\"" + dir.path() + "/files/file_ab12cd34_App.ipa\"}"),
            std::string::npos)
      << doc;
  // Secrets never leak into the records' own JSON.
  auto certJSON = json::Marshal(st.Certificates[0]);
  ASSERT_TRUE(certJSON.ok());
  EXPECT_EQ(certJSON->find("UDEy"), std::string::npos);
}

TEST(StateDocument, ReadingFillsSecretsAndDefaults) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, R"({
    "certificates":[{"id":"c1","has_cer":false},{"id":"c2","has_cer":false}],
    "files":[{"id":"file_ab12cd34","name":"App.ipa"},{"id":"file_2","name":"x.pkg"}],
    "cert_secrets":{"c1":{"cer":"Q0VS"},"c2":{"password":"only"}},
    "file_paths":{"file_2":"/elsewhere/x.pkg"}})");
  ASSERT_TRUE(s);
  State st = s->Snapshot();
  EXPECT_TRUE(st.Certificates[0].HasCer);  // a stored cer wins over has_cer false
  EXPECT_EQ(st.Certificates[0].CerBase64, "Q0VS");
  EXPECT_EQ(st.Certificates[0].P12Base64, "");  // missing key reads as empty
  EXPECT_FALSE(st.Certificates[1].HasCer);
  EXPECT_EQ(st.Certificates[1].Password, "only");
  EXPECT_EQ(st.Files[0].Path, dir.path() + "/files/file_ab12cd34_App.ipa");
  EXPECT_EQ(st.Files[1].Path, "/elsewhere/x.pkg");
  // No settings key: defaults applied.
  EXPECT_EQ(st.Settings.UploadMaxMB, 1024);
  EXPECT_TRUE(st.Settings.Advanced.empty());
  EXPECT_TRUE(st.Settings.Network.empty());
  EXPECT_FALSE(st.Settings.DemoMode.has_value());
}

TEST(StateDocument, UnknownKeysAreDroppedAtTheNextSave) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, R"({"mystery":{"a":1},"Active_Account_ID":"acct_x"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Snapshot().ActiveAccountID, "acct_x");  // case-insensitive match
  std::string doc = saveAndRead(*s, dir);
  EXPECT_EQ(doc.find("mystery"), std::string::npos);
}

TEST(StateDocument, BadDocumentsFailOpenAndStayOnDisk) {
  struct Case {
    const char* name;
    const char* doc;
  } cases[] = {
      {"not json", "{\"accounts\": ["},
      {"empty file", ""},
      {"trailing garbage", "{} x"},
      {"accounts is an object", R"({"accounts":{"id":"a"}})"},
      {"deep wrong type", R"({"apps":[{"id":"a","versions":[{"id":"v","localizations":"no"}]}]})"},
      {"time not RFC 3339", R"({"accounts":[{"id":"a","last_used_at":"yesterday"}]})"},
      {"number as text", R"({"settings":{"upload_max_mb":"10"}})"},
      {"secret map wrong type", R"({"push_secrets":["k"]})"},
      {"top level array", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir / "state.json", c.doc);
    auto s = Open(dir.path());
    if (std::string_view(c.name) == "trailing garbage") {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().message().find(" at line 1, column 4 (byte 3)"), std::string::npos) << s.error().what();
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("read state: " + (dir / "state.json") + " is not a valid state document: ", 0),
              0u)
        << s.error().what();
    EXPECT_NE(s.error().message().find("move it aside"), std::string::npos) << s.error().what();
    EXPECT_FALSE(s.error().Unwrap().ok()) << "the decoder's error is kept as the cause";
    EXPECT_EQ(ReadText(dir / "state.json"), c.doc);
    EXPECT_FALSE(testing::Exists(dir / "state.json.tmp"));
    // The failed open holds no lock: fixing the file lets the next open in.
    WriteText(dir / "state.json", "{}");
    EXPECT_TRUE(Open(dir.path()).ok());
  }
}

TEST(StateDocument, SameStateWritesIdenticalBytes) {
  TempDir dir;
  std::string first, second, afterReopen;
  {
    auto s = testing::OpenDoc(dir, testing::kSmallDoc);
    ASSERT_TRUE(s);
    first = saveAndRead(*s, dir);
    second = saveAndRead(*s, dir);
  }
  auto s = Open(dir.path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadText(dir / "state.json"), first) << "opening does not write";
  afterReopen = saveAndRead(**s, dir);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, afterReopen);
  // A time keeps its offset through a round trip.
  EXPECT_NE(first.find("\"last_used_at\":\"2025-01-02T03:04:05+08:00\""), std::string::npos);
}

TEST(StateDocument, DuplicateCertificateIdsLaterSecretsWin) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, "{}");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Mutate([](State& st) {
    model::Certificate a, b, c;
    a.ID = b.ID = "dup";
    a.Password = "first";
    b.Password = "second";
    c.ID = "plain";
    st.Certificates = {a, b, c};
    return base::Error();
  }));
  std::string doc = ReadText(dir / "state.json");
  EXPECT_NE(doc.find(R"("cert_secrets":{"dup":{"cer":"","p12":"","password":"second"}})"), std::string::npos)
      << doc;
}

TEST(StateDocument, NonFiniteNumberFailsTheSaveAndKeepsTheState) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, "{}");
  ASSERT_TRUE(s);
  std::string before = ReadText(dir / "state.json");
  auto err = s->Mutate([](State& st) {
    model::AppPrice p;
    p.AppID = "app_x";
    p.CustomerPrice = std::numeric_limits<double>::infinity();
    st.AppPrices.push_back(p);
    return base::Error();
  });
  EXPECT_TRUE(err);
  EXPECT_TRUE(s->Snapshot().AppPrices.empty());
  EXPECT_EQ(ReadText(dir / "state.json"), before);
}

// --- copies -------------------------------------------------------------------

State richState() {
  auto doc = json::Unmarshal<persisted>(testing::kSmallDoc);
  EXPECT_TRUE(doc.ok()) << doc.error().what();
  return doc.ok() ? static_cast<State>(*doc) : State{};
}

TEST(CloneState, CopySharesNothingWithTheSource) {
  State src = richState();
  ASSERT_EQ(src.Apps.size(), 1u);
  State copy = cloneState(src);
  ASSERT_EQ(copy, src);

  // Change the copy at several depths; the source keeps its values.
  copy.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots[0].FileName = "changed.png";
  copy.Builds[0].BetaNotes["en-US"] = "changed";
  copy.BetaGroups[0].Testers[0].Email = "changed@example.com";
  copy.CustomerReviews[0].Response->ResponseBody = "changed";
  copy.Apps[0].Versions[0].ReviewInfo->Attachments[0].FileName = "changed.pdf";
  (*copy.Settings.Advanced["nested"].asObject())["k"] = json::Value("changed");
  copy.Teams[0].Roles.push_back("MEMBER");

  EXPECT_EQ(src.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots[0].FileName, "one.png");
  EXPECT_EQ(src.Builds[0].BetaNotes.at("en-US"), "try it");
  EXPECT_EQ(src.BetaGroups[0].Testers[0].Email, "t@example.com");
  EXPECT_EQ(src.CustomerReviews[0].Response->ResponseBody, "thanks");
  EXPECT_EQ(src.Apps[0].Versions[0].ReviewInfo->Attachments[0].FileName, "a.pdf");
  const auto* nested = src.Settings.Advanced.at("nested").asObject();
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->at("k").isArray());
  EXPECT_EQ(src.Teams[0].Roles.size(), 1u);

  // And the other way round.
  State copy2 = cloneState(src);
  src.Builds[0].BetaNotes["en-US"] = "later";
  EXPECT_EQ(copy2.Builds[0].BetaNotes.at("en-US"), "try it");
}

TEST(CloneState, CopyWritesTheSameJSON) {
  State src = richState();
  src.Teams.clear();
  auto a = json::Marshal(src);
  auto b = json::Marshal(cloneState(src));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->find("\"teams\":[]"), std::string::npos);
  EXPECT_EQ(a->find("\"experiments\""), std::string::npos);
}

TEST(CloneAnyMap, NestedValuesAreIndependent) {
  json::Object src{{"obj", json::Object{{"a", json::Value(1)}}},
                   {"arr", json::Array{json::Object{{"b", json::Value("x")}}}}};
  json::Object copy = cloneAnyMap(src);
  (*copy["obj"].asObject())["a"] = json::Value(2);
  (*(*copy["arr"].asArray())[0].asObject())["b"] = json::Value("y");
  EXPECT_EQ(src.at("obj").asObject()->at("a"), json::Value(1));
  EXPECT_EQ(src.at("arr").asArray()->at(0).asObject()->at("b"), json::Value("x"));
  EXPECT_EQ(cloneAnyValue(json::Value(nullptr)), json::Value(nullptr));
}

TEST(Clone, VersionRoundTripsThroughJSON) {
  State src = richState();
  model::Version v = src.Apps[0].Versions[0];
  v.Localizations.push_back(v.Localizations[0]);
  v.Localizations[1].ID = "loc_b";
  model::Version c = Clone(v);
  EXPECT_EQ(json::Marshal(c).value(), json::Marshal(v).value());
  c.Localizations[0].ScreenshotSets[0].Screenshots[0].FileName = "x";
  EXPECT_EQ(v.Localizations[0].ScreenshotSets[0].Screenshots[0].FileName, "one.png");
}

TEST(Clone, UnwritableRecordIsReturnedUnchanged) {
  model::AppPrice p;
  p.AppID = "app_x";
  p.CustomerPrice = std::nan("");
  p.ManualPrices["USA"] = 1.5;
  model::AppPrice c = Clone(p);
  EXPECT_EQ(c.AppID, "app_x");
  EXPECT_TRUE(std::isnan(c.CustomerPrice));
  EXPECT_EQ(c.ManualPrices.at("USA"), 1.5);
}

TEST(Clone, SecretMembersAreNotCopied) {
  model::Profile p;
  p.ID = "profile_x";
  p.ContentBase64 = "secret";
  EXPECT_EQ(Clone(p).ContentBase64, "");
  EXPECT_EQ(Clone(p).ID, "profile_x");
}

}  // namespace
}  // namespace vellumar::store

namespace vellumar::store {
namespace {

TEST(ClearRemoteCaches, EmptiesTheFifteenAccountListsOnly) {
  const std::vector<std::string> cleared = {"teams",      "certificates",   "profiles",    "devices",
                                            "bundles",    "apps",           "builds",      "app_infos",
                                            "app_prices", "availabilities", "beta_groups", "custom_pages",
                                            "experiments", "game_centers",  "iaps"};
  const std::vector<std::string> kept = {"accounts",      "app_privacies",  "app_assets",       "push_channels",
                                         "push_records",  "subscription_groups", "customer_reviews",
                                         "udid_sessions", "files"};
  json::Object doc;
  for (const auto& k : cleared) doc[k] = json::Array{json::Object{}};
  for (const auto& k : kept) doc[k] = json::Array{json::Object{}};
  doc["active_account_id"] = "acct_1";
  doc["settings"] = json::Object{{"proxy", "http://p:1"}};
  auto text = json::Write(json::Value(doc));
  ASSERT_TRUE(text.ok());
  auto st = json::Unmarshal<State>(*text);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ClearRemoteCaches(*st);
  auto after = json::ToValue(*st);
  ASSERT_TRUE(after.ok());
  for (const auto& k : cleared) {
    const json::Value* v = after->find(k);
    EXPECT_TRUE(!v || v->isNull() || (v->asArray() && v->asArray()->empty())) << k;
  }
  for (const auto& k : kept) {
    const json::Value* v = after->find(k);
    ASSERT_TRUE(v && v->asArray()) << k;
    EXPECT_EQ(v->asArray()->size(), 1u) << k;
  }
  EXPECT_EQ(st->ActiveAccountID, "acct_1");
  EXPECT_EQ(st->Settings.Proxy, "http://p:1");
}

TEST(ClearRemoteCaches, KeepsEveryPrivateKeyInTheArchiveAcrossSaveAndLoad) {
  TempDir dir;
  {
    auto s = testing::OpenDoc(dir, testing::kSmallDoc);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Mutate([](State& st) {
      model::Certificate pending;
      pending.ID = "R2";
      pending.SerialNo = "0abc";
      pending.PendingKeyPEM = "-----BEGIN PRIVATE KEY-----\nk\n-----END PRIVATE KEY-----\n";
      pending.Password = "pw2";
      model::Certificate bare;
      bare.ID = "R3";
      bare.CerBase64 = "Q0VS";
      st.Certificates.push_back(pending);
      st.Certificates.push_back(bare);
      // An entry for the same certificate is replaced, not doubled.
      st.KeyArchive.push_back({.CertID = "cert_a", .P12Base64 = "b2xk"});
      ClearRemoteCaches(st);
      return base::Error();
    }));
    State st = s->Snapshot();
    EXPECT_TRUE(st.Certificates.empty());
    ASSERT_EQ(st.KeyArchive.size(), 2u) << "a certificate without a key leaves nothing";
    EXPECT_EQ(st.KeyArchive[0].CertID, "cert_a");
    EXPECT_EQ(st.KeyArchive[0].P12Base64, "UDEy");
    EXPECT_EQ(st.KeyArchive[0].Password, "pw");
    EXPECT_EQ(st.KeyArchive[1].SerialNo, "0ABC");
    EXPECT_FALSE(st.KeyArchive[1].PendingKeyPEM.empty());
  }
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  State st = (*again)->Snapshot();
  ASSERT_EQ(st.KeyArchive.size(), 2u);
  EXPECT_EQ(st.KeyArchive[0].P12Base64, "UDEy");
  EXPECT_EQ(st.KeyArchive[0].Password, "pw");
  EXPECT_EQ(st.KeyArchive[1].Password, "pw2");
  EXPECT_EQ(st.KeyArchive[1].PendingKeyPEM, "-----BEGIN PRIVATE KEY-----\nk\n-----END PRIVATE KEY-----\n");
}

}  // namespace
}  // namespace vellumar::store
