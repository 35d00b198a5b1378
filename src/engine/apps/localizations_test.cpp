/*
 * Drives the list and upsert routes of a version's localizations, then checks three places: the
 * reply, the stored state and, for the live tests, what a fake App Store Connect received and
 * holds. The Localizations tests run in demo mode, where an upsert changes the store alone. The
 * LiveListing tests seed the fake with resources, delays or failures before sending requests, so
 * they also cover merging, creation races and failed writes. Several tests build on their own
 * earlier requests, for example a first upsert that makes the remote localization a second one
 * then tries to patch, so the steps inside a test cannot be reordered freely.
 */
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/apps/listing_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Demo-mode fixture: the handlers skip every App Store Connect step, so replies depend only on the
// state built by initial().
class Localizations : public ::testing::Test {
 protected:
  // initial() is static because it runs while the members are still being constructed.
  Localizations() : ts(initial()), h({.store = ts.get(), .demo = true}) {}
  static store::State initial() {
    store::State st;
    addListingApp(st);
    // A non-empty starting value, so that a later upsert with empty keywords shows a real clearing
    // and not a field that was empty all along.
    st.Apps[0].Versions[0].Localizations[0].Keywords = "old";
    // Leaves the second version without records, which the list answers as null and not as an
    // empty array.
    st.Apps[0].Versions[1].Localizations.clear();
    return st;
  }
  Reply upsert(const std::string& body, const std::string& ver = "ver_1") {
    return h.send("POST", "/api/account/versions/" + ver + "/localizations", body);
  }
  // Must stay declared before h: members are built in declaration order, and h is given the
  // pointer from ts.get().
  TestStore ts;
  Harness h;
};

// Both versions get the same locales and display types, though one has a record and the other
// none, because those tables do not come from the version.
TEST_F(Localizations, ListAnswersTheFixedTablesForEveryVersion) {
  for (std::string ver : {"ver_1", "ver_2"}) {
    auto rep = h.get("/api/account/versions/" + ver + "/localizations");
    ASSERT_EQ(rep.status, 200);
    auto d = rep.data();
    ASSERT_EQ(d["locales"].asArray()->size(), 25u);
    EXPECT_EQ((*d["locales"].asArray())[0].stringOr(""), "en-US");
    EXPECT_EQ((*d["locales"].asArray())[24].stringOr(""), "ms");
    ASSERT_EQ(d["display_types"].asArray()->size(), 8u);
    EXPECT_EQ((*d["display_types"].asArray())[0]["title"].stringOr(""), "iPhone 6.7\"/6.9\"");
    // The cache header is set only on the live path, after a sync, so a demo reply carries none.
    EXPECT_TRUE(rep.header.Get("X-Cache").empty());
    if (ver == "ver_2") EXPECT_TRUE(d["localizations"].isNull());
  }
  EXPECT_EQ(h.get("/api/account/versions/nope/localizations").message(), "version not found");
}

TEST_F(Localizations, UpsertPatchesOnlyWhatIsSent) {
  EXPECT_EQ(upsert(R"({"name":"x"})").message(), "locale is required");
  EXPECT_EQ(upsert("{").status, 400);
  // The locale is valid here, so the request passes all the body checks and fails only when the
  // store change looks for the version.
  EXPECT_EQ(upsert(R"({"locale":"de-DE"})", "nope").message(), "version not found");

  // Three cases in one body: an empty string is present and replaces "old", two spaces are present
  // and stored untrimmed in demo mode, and null counts as absent, so the subtitle is left as it
  // was.
  auto same = upsert(R"({"locale":"en-US","keywords":"","name":"  ","subtitle":null})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.data()["id"].stringOr(""), "loc_1");
  EXPECT_EQ(same.data()["keywords"].stringOr("?"), "");
  EXPECT_EQ(same.data()["name"].stringOr(""), "  ");

  // The locale check accepts any letter case, but without a remote id the record lookup compares
  // exactly. "en-us" therefore misses the "en-US" record and a second one is added under a new
  // local id.
  auto created = upsert(R"({"locale":"en-us"})");
  ASSERT_EQ(created.status, 200);
  std::string id = created.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "loc_") && id != "loc_1") << "locales match exactly when stored";
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps[0].Versions[0].Localizations.size(), 2u);
  EXPECT_EQ(st.Apps[0].Versions[0].Localizations[1].Locale, "en-us");
}

TEST_F(LiveListing, UpsertSendsTheMergedTextsButNoEmptyOnes) {
  // Name and subtitle are written through the app's app info. Without one the handler keeps them
  // in the store only, and the appInfoLocalizations checks below would find nothing.
  asc.Put("appInfos", "ai1", {{"appStoreState", "PREPARE_FOR_SUBMISSION"}}, {{"app", fakes::FakeASC::To("apps", "100")}});
  // Mutate returns an error that tests true on failure, hence ASSERT_FALSE for a change that must
  // succeed.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    auto& l = st.Apps[0].Versions[0].Localizations[0];
    l.Description = "stored description";
    return base::Error();
  }));
  // App Store Connect has no en-US localization yet, so this request takes the create path: stored
  // texts first, the request's laid over them.
  auto rep = h.send("POST", "/api/account/versions/ver_1/localizations",
                    R"({"locale":"en-US","keywords":"a,b","promotional_text":"","name":" Alpha Pro "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto locs = asc.All("appStoreVersionLocalizations");
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].attributes["description"].stringOr(""), "stored description") << "made with the stored texts";
  EXPECT_EQ(locs[0].attributes["keywords"].stringOr(""), "a,b");
  EXPECT_TRUE(locs[0].attributes.find("promotionalText") == locs[0].attributes.end());
  auto infoLocs = asc.All("appInfoLocalizations");
  ASSERT_EQ(infoLocs.size(), 1u);
  // The name was sent as " Alpha Pro " and is trimmed before it goes to App Store Connect.
  EXPECT_EQ(infoLocs[0].attributes["name"].stringOr(""), "Alpha Pro");
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[0].Keywords, "a,b");

  // The localization exists by now, so the next upsert patches it instead of creating it, and "c"
  // differs from the held "a,b", so a PATCH really is sent.
  asc.Fail("PATCH", "/v1/appStoreVersionLocalizations/*", 500);
  auto failed = h.send("POST", "/api/account/versions/ver_1/localizations", R"({"locale":"en-US","keywords":"c"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 保存本地化失败：")) << failed.message();
  // A failed update stores the remote copy only when the store lacks the locale. Here en-US is
  // already stored, so the record stays untouched.
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[0].Keywords, "a,b") << "nothing stored";
}

TEST_F(LiveListing, ListMergesRemoteLocalizationsKeepingLocalOnes) {
  // Stored order is en-US, de-DE, fr-FR. Only the first and last get a remote counterpart below,
  // and both carry the same local screenshot set, so a replaced set can be told from a kept one.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    auto& locs = st.Apps[0].Versions[0].Localizations;
    locs[0].Name = "Stored Name";
    locs[0].Description = "stored";
    model::ScreenshotSet set;
    set.ID = "set_local";
    set.DisplayType = "IPHONE_6_7";
    set.Screenshots.push_back({});
    set.Screenshots.back().ID = "sc1";
    set.Screenshots.back().URL = "/api/account/screenshots/sc1/file";
    locs[0].ScreenshotSets = {set};
    locs.push_back(storedLocalization("loc_de", "de-DE"));
    locs.back().Keywords = "kept";
    locs.push_back(storedLocalization("loc_fr", "fr-FR"));
    locs.back().ScreenshotSets = {set};
    return base::Error();
  }));
  // The locale's letter case differs from the stored "en-US" on purpose: a refresh must still
  // match the two, and then take the remote spelling.
  asc.Put("appStoreVersionLocalizations", "rl-en", {{"locale", "EN-us"}, {"description", ""}},
          {{"appStoreVersion", fakes::FakeASC::To("appStoreVersions", "asv1")}});
  asc.Put("appStoreVersionLocalizations", "rl-fr", {{"locale", "fr-FR"}, {"keywords", "fr"}},
          {{"appStoreVersion", fakes::FakeASC::To("appStoreVersions", "asv1")}});
  // The fractional size checks the conversion to a whole number: 12.7 is stored as 12.
  asc.Put("appScreenshots", "sc1", {{"fileName", "home.png"}, {"fileSize", 12.7}});
  // The set also refers to an item "missing" that is never put into the fake, so only sc1 can end
  // up in the stored set.
  asc.Put("appScreenshotSets", "rs1", {{"screenshotDisplayType", "APP_IPHONE_67"}},
          {{"appStoreVersionLocalization", fakes::FakeASC::To("appStoreVersionLocalizations", "rl-en")},
           {"appScreenshots", fakes::FakeASC::ToMany("appScreenshots", {"sc1", "missing"})}});
  // Only the French set listing fails. The refresh as a whole must still succeed and must not take
  // the failure for an empty list of sets.
  asc.Fail("GET", "/v1/appStoreVersionLocalizations/rl-fr/appScreenshotSets", 500, "", -1);

  auto rep = h.get("/api/account/versions/ver_1/localizations?refresh=1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("X-Cache"), "BYPASS");
  auto locs = ts.snapshot().Apps[0].Versions[0].Localizations;
  // Records that exist remotely come first, in remote order, and local-only ones follow, so de-DE
  // moves from second place to third.
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(locs[0].ID, "loc_1") << "the local id survives";
  EXPECT_EQ(locs[0].Locale, "EN-us");
  EXPECT_EQ(locs[0].Description, "") << "remote texts win, also empty ones";
  EXPECT_EQ(locs[0].Name, "Stored Name") << "no app-info name: the stored one";
  ASSERT_EQ(locs[0].ScreenshotSets.size(), 1u);
  EXPECT_EQ(locs[0].ScreenshotSets[0].ID, "rs1");
  EXPECT_EQ(locs[0].ScreenshotSets[0].DisplayType, "IPHONE_6_7");
  ASSERT_EQ(locs[0].ScreenshotSets[0].Screenshots.size(), 1u);
  EXPECT_EQ(locs[0].ScreenshotSets[0].Screenshots[0].Size, 12);
  EXPECT_EQ(locs[0].ScreenshotSets[0].Screenshots[0].URL, "/api/account/screenshots/sc1/file");
  EXPECT_EQ(locs[1].ID, "loc_fr");
  EXPECT_EQ(locs[1].Keywords, "fr");
  EXPECT_EQ(locs[1].Name, "Alpha") << "a new name comes from the app";
  EXPECT_EQ(locs[1].ScreenshotSets[0].ID, "set_local") << "a failed set listing keeps the stored sets";
  EXPECT_EQ(locs[2].ID, "loc_de");
  EXPECT_EQ(locs[2].Keywords, "kept");
  // The forced refresh above also filled the cache, so a plain read within the 30-second freshness
  // window is answered from it.
  EXPECT_EQ(h.get("/api/account/versions/ver_1/localizations").header.Get("X-Cache"), "HIT");
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

// Texts over their caps are refused, naming the field, before anything is
// sent or stored; a text at its cap passes.
TEST_F(LiveListing, UpsertRefusesTextsOverTheirCaps) {
  // The whole state file is compared before and after, so a stray change to any record would show,
  // not just one to the locale under test.
  std::string before = stateFile(ts);
  struct {
    std::string body, message;
  } cases[] = {
      {R"({"locale":")" + std::string(257, 'l') + R"("})", "locale is too long: 257 characters, at most 256"},
      {R"({"locale":"fr-FR","name":")" + std::string(200000, 'n') + R"("})",
       "name is too long: 200000 characters, at most 256"},
      {R"({"locale":"fr-FR","subtitle":")" + std::string(300, 's') + R"("})",
       "subtitle is too long: 300 characters, at most 256"},
      {R"({"locale":"fr-FR","description":")" + std::string(65537, 'd') + R"("})",
       "description is too long: 65537 bytes, at most 65536"},
      // 21,846 three-byte characters are 65,538 bytes.
      {R"({"locale":"fr-FR","whats_new":")" + [] {
         std::string s;
         for (int i = 0; i < 21846; ++i) s += "\xe6\x96\xb0";
         return s;
       }() + R"("})",
       "whats_new is too long: 65538 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/versions/ver_1/localizations", c.body);
    EXPECT_EQ(rep.status, 400) << c.message;
    EXPECT_EQ(rep.message(), c.message);
  }
  // The length checks come before the handler contacts App Store Connect, so a refused body causes
  // no request at all, not even a read.
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_EQ(stateFile(ts), before);

  // Names of 256 characters (not bytes) and a description of 65,536 bytes fit.
  std::string name;
  // Each appended character takes two bytes, so the name is 512 bytes long: a cap counted in bytes
  // would refuse it.
  for (int i = 0; i < 256; ++i) name += "\xc3\xa9";
  auto ok = h.send("POST", "/api/account/versions/ver_1/localizations",
                   R"({"locale":"fr-FR","name":")" + name + R"(","description":")" + std::string(65536, 'd') + R"("})");
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 300);
  EXPECT_EQ(asc.All("appStoreVersionLocalizations").at(0).attributes["description"].stringOr("").size(), 65536u);
}

// A locale names the stored record, the remote resource and the folder of
// the next export: one that App Store Connect does not know is refused
// before anything is sent or stored; the store's own locales pass, in any
// letter case.
TEST_F(LiveListing, UpsertRefusesLocalesThatAreNoStoreLocale) {
  std::string before = stateFile(ts);
  struct {
    std::string locale, shown;
  } cases[] = {
      {"xx-NOPE", R"("xx-NOPE")"},
      {R"(\u0001\u0002)", R"("\x01\x02")"},
      {" en-US", R"(" en-US")"},
      {R"(fr-FR\n)", R"("fr-FR\n")"},
      {"en_US", R"("en_US")"},
      {"../../state.json", R"("../../state.json")"},
      {"zh-Hans-CN", R"("zh-Hans-CN")"},
  };
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/versions/ver_1/localizations",
                      R"({"locale":")" + c.locale + R"(","name":"N"})");
    EXPECT_EQ(rep.status, 400) << c.locale;
    EXPECT_EQ(rep.message(), "unsupported locale " + c.shown);
  }
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_EQ(stateFile(ts), before);

  // en-GB and pt-pt are not among the 25 locales the list offers, yet they are accepted: the
  // upsert checks against the wider set of store locales, not the console's table.
  for (std::string locale : {"en-GB", "pt-pt", "ZH-HANT"}) {
    auto ok = h.send("POST", "/api/account/versions/ver_1/localizations", R"({"locale":")" + locale + R"(","name":"N"})");
    EXPECT_EQ(ok.status, 200) << locale << ": " << ok.body;
  }
}

// Sixteen first upserts of a new locale at once, App Store Connect answering
// after random delays: one version localization and one app-info
// localization are made there, one record is stored, and a refresh stores
// each remote localization once, under one id each.
TEST_F(LiveListing, ParallelUpsertsOfANewLocaleMakeItOnce) {
  asc.Put("appInfos", "ai1", {{"appStoreState", "PREPARE_FOR_SUBMISSION"}}, {{"app", fakes::FakeASC::To("apps", "100")}});
  // The delays widen the gap between looking a localization up and creating it, where two
  // unserialized requests would both find nothing and both create.
  asc.Delay("POST", "/v1/*", std::chrono::milliseconds(1), std::chrono::milliseconds(20), 17);
  asc.Delay("GET", "/v1/*", std::chrono::milliseconds(0), std::chrono::milliseconds(5), 19);
  // One slot per thread, so the parallel writes touch separate elements and need no lock.
  std::vector<int> status(16);
  together(16, [&](int i) {
    // Doubled braces are literal ones to fmt. Each request sends its own keywords, k0 to k15, so
    // the final value shows which request came last.
    status[i] = h.send("POST", "/api/account/versions/ver_1/localizations",
                       fmt::format(R"({{"locale":"fr-FR","keywords":"k{}","name":"Alpha FR"}})", i))
                    .status;
  });
  for (int s : status) ASSERT_EQ(s, 200);
  // Upserts of one locale take turns, so the first creates it and the other fifteen find it and
  // patch.
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/appInfoLocalizations"), 1u);
  auto remote = asc.All("appStoreVersionLocalizations");
  ASSERT_EQ(remote.size(), 1u);
  auto locs = ts.snapshot().Apps[0].Versions[0].Localizations;
  ASSERT_EQ(locs.size(), 2u);
  EXPECT_EQ(locs[1].Locale, "fr-FR");
  // Which request wins is not fixed, so the test compares the two sides with each other. They
  // agree because a request keeps its turn until its texts are stored.
  EXPECT_EQ(locs[1].Keywords, remote[0].attributes["keywords"].stringOr("")) << "the last change stored is the last sent";

  ASSERT_EQ(h.get("/api/account/versions/ver_1/localizations?refresh=1").status, 200);
  locs = ts.snapshot().Apps[0].Versions[0].Localizations;
  std::set<std::string> ids;
  // insert reports false in second when the id is already in the set, which is how a duplicate is
  // caught.
  for (const auto& l : locs) EXPECT_TRUE(ids.insert(l.ID).second) << "two records share " << l.ID;
  ASSERT_EQ(locs.size(), 2u);
  // Before the refresh fr-FR stood second. It now leads because remote records are placed ahead of
  // local-only ones.
  EXPECT_EQ(locs[0].Locale, "fr-FR");
  EXPECT_EQ(locs[0].Keywords, remote[0].attributes["keywords"].stringOr(""));
  EXPECT_EQ(locs[1].ID, "loc_1") << "en-US is not on App Store Connect: kept behind";
}

// Two remote localizations of one locale (made elsewhere) and one stored
// record of it: the stored record's local id goes to one of them only.
TEST_F(LiveListing, RefreshNeverGivesTwoRecordsOneID) {
  // Each localization carries its own id as keywords, so a stored record can be traced to the
  // remote one it came from.
  for (const char* id : {"rl-a", "rl-b"})
    asc.Put("appStoreVersionLocalizations", id, {{"locale", "en-US"}, {"keywords", id}},
            {{"appStoreVersion", fakes::FakeASC::To("appStoreVersions", "asv1")}});
  ASSERT_EQ(h.get("/api/account/versions/ver_1/localizations?refresh=1").status, 200);
  auto locs = ts.snapshot().Apps[0].Versions[0].Localizations;
  ASSERT_EQ(locs.size(), 2u);
  EXPECT_EQ(locs[0].ID, "loc_1");
  EXPECT_EQ(locs[0].Keywords, "rl-a");
  // The local id is already used up by the first match, so the second record is stored under its
  // remote id.
  EXPECT_EQ(locs[1].ID, "rl-b");
  EXPECT_EQ(locs[1].Keywords, "rl-b");
}

}  // namespace
}  // namespace vellumar::engine
