// Read replies written straight from the live state: the same bytes as the
// replies built through free-form values before, and copies of an app that
// leave out only its versions.
#include <gtest/gtest.h>

#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "engine/core/sorted_json.h"
#include "engine/core/state_reply.h"
#include "engine/engine_testutil.h"
#include "store/store.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using testing::Harness;
using testing::TestStore;

// A state with every member of the records these replies carry filled,
// with texts that the writer escapes, a version without localizations and
// a localization without sets.
const char* kState = R"({
  "apps": [
    {"id": "app_1", "name": "Demo <One> & Co", "bundle_id": "com.example.one", "sku": "SKU1",
     "primary_locale": "en-US", "platform": "IOS", "status": "READY", "icon_url": "/icons/app_1.png",
     "icon_checked_at": "2026-03-01T10:00:00+02:00", "created_at": "2026-01-02T03:04:05Z",
     "versions": [
       {"id": "ver_1", "app_id": "app_1", "version_string": "1.2", "build_number": "42", "platform": "IOS",
        "state": "PREPARE_FOR_SUBMISSION", "release_type": "MANUAL", "copyright": "2026 Example",
        "created_at": "2026-01-03T00:00:00Z", "build_id": "build_1", "phased_release": "ACTIVE",
        "review_detail": "Use the demo account.",
        "review_info": {"id": "rd_1", "contact_first_name": "Ana", "contact_last_name": "Lee",
                        "contact_phone": "+1 555 0100", "contact_email": "ana@example.com",
                        "demo_account_name": "demo", "demo_account_required": true, "notes": "Line one\nline two",
                        "attachments": [{"id": "att_1", "file_name": "flow.pdf", "size": 1234, "state": "COMPLETE",
                                         "created_at": "2026-01-04T00:00:00Z"}]},
        "localizations": [
          {"id": "loc_1", "locale": "en-US", "name": "One", "subtitle": "Sub \u2028 line", "description": "Über \"fast\"",
           "keywords": "a,b", "promotional_text": "<b>new</b>", "whats_new": "Fixes", "support_url": "https://example.com/s",
           "screenshot_sets": [
             {"id": "set_1", "display_type": "IPHONE_6_7",
              "screenshots": [{"id": "shot_1", "file_name": "a.png", "size": 2048, "state": "COMPLETE",
                               "url": "/api/account/screenshots/shot_1/file", "width": 1290, "height": 2796,
                               "created_at": "2026-01-05T00:00:00.123456789Z"},
                              {"id": "shot_2", "file_name": "b.png", "state": "COMPLETE",
                               "created_at": "2026-01-05T00:00:01Z"}]},
             {"id": "set_2", "display_type": "IPAD_PRO_3GEN_129", "screenshots": []}],
           "preview_sets": [
             {"id": "pset_1", "display_type": "IPHONE_6_7",
              "previews": [{"id": "prev_1", "file_name": "p.mp4", "size": 99, "state": "COMPLETE",
                            "created_at": "2026-01-06T00:00:00Z"}]}]},
          {"id": "loc_2", "locale": "de-DE", "name": "Eins"}]},
       {"id": "ver_2", "app_id": "app_1", "version_string": "2.0", "created_at": "2026-02-01T00:00:00Z"}]},
    {"id": "app_2", "name": "Bare", "bundle_id": "com.example.bare", "sku": "SKU2", "created_at": "2026-01-01T00:00:00Z"}],
  "push_channels": [{"id": "push_channel_1", "name": "Demo", "auth_mode": "token", "env": "production",
                     "bundle_id": "com.example.one", "created_at": "2026-01-01T00:00:00Z"}],
  "push_records": [
    {"id": "push_1", "channel_id": "push_channel_1", "device_id": "push_dev_1", "token": "abc", "title": "Hi & <bye>",
     "body": "Body", "env": "production", "status": "FAILED", "error": "apns: HTTP 400: BadDeviceToken",
     "created_at": "2026-01-07T00:00:00Z"},
    {"id": "push_2", "channel_id": "push_channel_2", "device_id": "push_dev_9", "token": "def", "title": "Other",
     "env": "sandbox", "status": "DELIVERED", "created_at": "2026-01-07T00:00:01Z"},
    {"id": "push_3", "channel_id": "push_channel_1", "device_id": "push_dev_1", "token": "abc", "body": "Only body",
     "env": "production", "status": "DELIVERED", "created_at": "2026-01-08T00:00:00Z"}]
})";

// Parses the fixture afresh for each caller. A parse failure is reported with EXPECT, since ASSERT
// cannot be used in a function that returns a value, and an empty state comes back; callers that
// index into Apps should check its size first.
store::State richState() {
  auto st = json::Unmarshal<store::State>(kState);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return st.ok() ? *st : store::State{};
}

// The reference encoding: a record turned into a free-form value by valueOf and then written. A
// value that cannot be written gives a marker that is not JSON, so it cannot pass for a real
// reply.
std::string oldText(const json::Value& v) { return json::Write(v).value_or("<unwritable>"); }

// Holds sortedText to the bytes of the valueOf route over lists, single records, empty lists, an
// absent optional and a plain map, so that either way of encoding can stand in for the other in a
// reply.
TEST(SortedJSON, WritesWhatFreeFormValuesWrote) {
  const store::State st = richState();
  // Stops here if the fixture did not parse, before Apps[0] is indexed.
  ASSERT_EQ(st.Apps.size(), 2u);
  const model::Version& ver = st.Apps[0].Versions[0];
  ASSERT_EQ(ver.Localizations.size(), 2u);
  // The ASSERT inside leaves only this lambda, so one failing value does not keep the later ones
  // from being compared; the trace text tells which call failed.
  auto same = [](const auto& v, const char* what) {
    SCOPED_TRACE(what);
    auto text = sortedText(v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, oldText(valueOf(v)));
  };
  same(st.Apps, "apps with versions");
  same(ver, "a version with review information");
  same(ver.Localizations, "localizations with sets");
  same(ver.Localizations[0].ScreenshotSets, "screenshot sets");
  // loc_2 has no preview_sets in the fixture, so this is the empty list case.
  same(ver.Localizations[1].PreviewSets, "no preview sets");
  same(st.PushRecords, "push records");
  same(displayTypeChoices, "display types");
  same(std::optional<model::Version>{}, "no version");
  // Given out of order on purpose: std::map iterates the keys as B, a, b, because capitals come
  // before small letters in byte order, and the text must agree with the reference on that order.
  same(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}}, "a map");
  // The ready-made text of the display types has to equal an encoding of the table itself, or
  // replies that use one and replies that use the other would differ.
  EXPECT_EQ(displayTypeChoicesJSON(), oldText(valueOf(displayTypeChoices)));

  // Records picked where they are stored write as the records themselves.
  std::vector<const model::PushRecord*> picked{&st.PushRecords[0], &st.PushRecords[2]};
  // The same two records by value. Index 1 is left out, so the pointers do not simply cover the
  // whole stored list.
  std::vector<model::PushRecord> copied{st.PushRecords[0], st.PushRecords[2]};
  EXPECT_EQ(sortedText(picked).value_or(""), oldText(valueOf(copied)));
}

// JSON has no notation for infinity, so the writer has to report an error. The number sits in a
// map inside the record, which also checks that a failure deep in a value reaches the caller.
TEST(SortedJSON, NonFiniteNumberFails) {
  model::AppPrice p;
  p.AppID = "app_1";
  p.ManualPrices["USA"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(sortedText(p).ok());
}

// Every member of App but its versions: an App member added later and left
// out of the copy shows here.
TEST(AppWithoutVersions, KeepsEveryOtherMember) {
  store::State st = richState();
  // A copy, because its versions are cleared below while st must keep them: st later fills the
  // store, where appRecordInState has to do the leaving out itself.
  model::App app = st.Apps[0];
  // Without versions in the fixture, the emptiness check on the copy would pass even if nothing
  // had been left out.
  ASSERT_FALSE(app.Versions.empty());
  model::App copy = appWithoutVersions(app);
  EXPECT_TRUE(copy.Versions.empty());
  // With the versions gone from the original too, plain equality compares all the remaining
  // members at once.
  app.Versions.clear();
  EXPECT_EQ(copy, app);
  // Each member of the fixture's app is set, so equality covers them all.
  auto text = json::Marshal(app);
  ASSERT_TRUE(text.ok());
  for (const char* key : {"\"id\"", "\"name\"", "\"bundle_id\"", "\"sku\"", "\"primary_locale\"", "\"platform\"",
                          "\"status\"", "\"icon_url\"", "\"icon_checked_at\"", "\"created_at\""})
    EXPECT_NE(text->find(key), std::string::npos) << key;

  // The same copy taken through a store, under its read lock.
  TestStore ts(st);
  auto got = appRecordInState(ts.get(), "app_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, copy);
  // Ids match exactly, so a difference in case alone finds nothing; the next line covers a null
  // store, which also gives no record.
  EXPECT_FALSE(appRecordInState(ts.get(), "APP_1"));
  EXPECT_FALSE(appRecordInState(nullptr, "app_1"));
}

// The exact body of a successful reply, closing newline included. For data "[]" that is 12 bytes,
// a count the Content-Length checks below depend on.
std::string envelope(const std::string& data) { return "{\"data\":" + data + "}\n"; }

// Expected text for routes that answer records as json::Marshal writes them, as opposed to
// oldText, which goes through free-form values first.
template <class T>
std::string marshalled(const T& v) {
  return json::Marshal(v).value_or("<unwritable>");
}

// The reads answer the bytes they answered when their replies were built
// as free-form values (or marshalled from copies), in demo mode.
TEST(ReadReplies, SameBytesAsBefore) {
  const store::State st = richState();
  const model::App& app = st.Apps[0];
  const model::Version& ver = app.Versions[0];
  // Spelled out here instead of being taken from the engine, so a locale added, dropped or moved
  // there changes the reply and fails the comparison.
  const std::vector<std::string> locales = {"en-US", "zh-Hans", "zh-Hant", "ja", "ko", "fr-FR", "de-DE",
                                            "es-ES", "pt-BR", "ru", "it", "nl-NL", "sv", "da", "fi", "no",
                                            "pl", "tr", "ar-SA", "he", "hi", "th", "vi", "id", "ms"};
  // Builds the expected localizations reply. An empty list is given as a default json::Value, not
  // as an empty array; ver_2, which has no localizations, takes that branch.
  auto localizationList = [&](const model::Version& v) {
    json::Object o;
    o["localizations"] = v.Localizations.empty() ? json::Value() : valueOf(v.Localizations);
    o["locales"] = valueOf(locales);
    o["display_types"] = valueOf(displayTypeChoices);
    return oldText(json::Value(std::move(o)));
  };
  // Follows the same rule for an empty list as the localizations reply; loc_2 has no screenshot
  // sets and covers it.
  auto screenshotSets = [&](const model::Localization& l) {
    json::Object o;
    o["screenshot_sets"] = l.ScreenshotSets.empty() ? json::Value() : valueOf(l.ScreenshotSets);
    o["display_types"] = valueOf(displayTypeChoices);
    return oldText(json::Value(std::move(o)));
  };
  // Unlike the two above, an empty list goes through valueOf as it is. The replies differ in this
  // detail, so the three helpers cannot be merged without changing expected bytes.
  auto previewSets = [&](const model::Localization& l) {
    json::Object o;
    o["preview_sets"] = valueOf(l.PreviewSets);
    o["display_types"] = valueOf(displayTypeChoices);
    return oldText(json::Value(std::move(o)));
  };
  // Filters by channel in stored order: push_channel_1 yields push_1 and push_3, skipping push_2
  // of another channel. push_channel_9 has no records and yields an empty array, which the route
  // must still answer with 200.
  auto history = [&](const std::string& channel) {
    json::Array out;
    for (const auto& rec : st.PushRecords)
      if (rec.ChannelID == channel) out.push_back(valueOf(rec));
    return oldText(json::Value(std::move(out)));
  };
  // The expected texts are all computed from st before any request is sent, and the store below is
  // filled from the same st, so both sides describe one state as long as the loop only reads.
  struct Case {
    std::string route, want;
  } cases[] = {
      {"/api/account/versions/ver_1/localizations", localizationList(ver)},
      {"/api/account/versions/ver_2/localizations", localizationList(app.Versions[1])},
      {"/api/account/version-localizations/loc_1/screenshot-sets", screenshotSets(ver.Localizations[0])},
      {"/api/account/version-localizations/loc_2/screenshot-sets", screenshotSets(ver.Localizations[1])},
      {"/api/account/version-localizations/loc_1/preview-sets", previewSets(ver.Localizations[0])},
      {"/api/account/version-localizations/loc_2/preview-sets", previewSets(ver.Localizations[1])},
      {"/api/account/push/channels/push_channel_1/history", history("push_channel_1")},
      {"/api/account/push/channels/push_channel_9/history", history("push_channel_9")},
      {"/api/account/apps/app_1/versions", marshalled(app.Versions)},
      {"/api/account/apps/app_2/versions", marshalled(st.Apps[1].Versions)},
      {"/api/account/versions/ver_1", marshalled(ver)},
      {"/api/account/apps/app_1", marshalled(app)},
      {"/api/account/push/channels", marshalled(st.PushChannels)},
  };
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  // Twice: a reply kept from the first read is the same the second time.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.route);
      auto rep = h.get(c.route);
      EXPECT_EQ(rep.status, 200);
      EXPECT_EQ(rep.body, envelope(c.want));
    }
  }
}

// Replies of an app, its versions and one version come from the text the
// store keeps; read by curl over a real connection they are the records'
// own JSON with a length that says so, before and after edits, also when
// they run to many pieces and well past the connection's buffer.
TEST(ReadReplies, KeptTextFollowsEditsOverTheWire) {
  // The test drives a real client from a shell, so it is skipped where either the shell or curl is
  // missing.
  SKIP_WITHOUT_POSIX_SHELL();
  if (testutil::RunShell("command -v curl").out.empty()) GTEST_SKIP() << "no curl";
  store::State st = richState();
  // Sixty descriptions of over 2000 bytes each add more than 120000 bytes to ver_2, enough for the
  // size check further down. The fill letter changes with i, so pieces sent in the wrong order
  // would show, and the ending adds markup characters and a non-ASCII letter.
  for (int i = 0; i < 60; i++) {
    model::Localization l;
    l.ID = "loc_many_" + std::to_string(i);
    // Entry 7 alone has this locale, so the later POST for fr-FR has exactly one localization to
    // hit.
    l.Locale = i == 7 ? "fr-FR" : "en-US";
    l.Description = std::string(2000, 'a' + static_cast<char>(i % 26)) + " <&> \u00e9";
    st.Apps[0].Versions[1].Localizations.push_back(l);
  }
  TestStore ts(st);
  Harness h({.socket = true, .store = ts.get(), .demo = true});
  h.start();
  // Returns headers and body apart. "-D -" prints the headers ahead of the body in one output,
  // "-I" sends a HEAD request instead, and "--noproxy" keeps a proxy set in the environment from
  // getting between curl and the harness.
  auto curl = [&](const std::string& route, bool head = false) {
    auto out = testutil::RunShell("curl -s --noproxy '*' " + std::string(head ? "-I " : "-D - ") + "http://" +
                                  h.hostport() + route);
    // Splits at the first blank line. The header block loses its final line break this way, so a
    // search for a header with "\r\n" after it finds that header only when another one follows.
    size_t at = out.out.find("\r\n\r\n");
    std::string headers = at == std::string::npos ? out.out : out.out.substr(0, at);
    std::string body = at == std::string::npos ? std::string() : out.out.substr(at + 4);
    return std::pair{headers, body};
  };
  // Works out every expected text from the state it is given, so the same checks serve before the
  // edits, with st, and after them, with a snapshot.
  auto expectReplies = [&](const store::State& want) {
    const model::App& app = want.Apps[0];
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/account/apps/app_1", marshalled(app)},
        {"/api/account/apps/app_1/versions", marshalled(app.Versions)},
        {"/api/account/versions/ver_1", marshalled(app.Versions[0])},
        {"/api/account/versions/ver_2", marshalled(app.Versions[1])},
        {"/api/account/apps/app_2", marshalled(want.Apps[1])},
        {"/api/account/apps/app_2/versions", marshalled(want.Apps[1].Versions)},
    };
    for (const auto& [route, data] : cases) {
      SCOPED_TRACE(route);
      auto [headers, body] = curl(route);
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two bodies of over
      // 100000 bytes.
      EXPECT_TRUE(body == envelope(data)) << body.size() << " bytes, want " << envelope(data).size();
      // The length must be that of the whole envelope, and no Transfer-Encoding may appear: the
      // reply is announced in full and not sent in chunks.
      const std::string length = "Content-Length: " + std::to_string(envelope(data).size()) + "\r\n";
      EXPECT_NE(headers.find(length), std::string::npos) << headers;
      EXPECT_EQ(headers.find("Transfer-Encoding"), std::string::npos) << headers;
      // HEAD has to promise the same length as GET while sending no body.
      auto [headHeaders, headBody] = curl(route, true);
      EXPECT_NE(headHeaders.find(length), std::string::npos) << headHeaders;
      EXPECT_TRUE(headBody.empty());
    }
  };
  expectReplies(st);
  // Guards the premise of the test: if the fixture shrank, the checks above would still pass
  // without covering a large reply.
  ASSERT_GT(marshalled(st.Apps[0]).size(), size_t{100000});

  const std::string locales = "/api/account/versions/ver_2/localizations";
  // This read comes before the edits so that a text of the old list exists; otherwise the read
  // after them could not tell a dropped text from one that was never kept.
  const std::string listed = curl(locales).second;
  EXPECT_EQ(listed.find("Edited"), std::string::npos);
  EXPECT_EQ(curl(locales).second, listed);

  auto rep = h.send("PATCH", "/api/account/apps/app_1", R"({"name": "Renamed <app>"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // ver_2 already has an fr-FR localization, so this changes entry 7 and adds none; the last
  // checks of the test depend on that.
  rep = h.send("POST", "/api/account/versions/ver_2/localizations", R"({"locale": "fr-FR", "whats_new": "Edited"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // Expected texts now come from the store itself, since the edits went through routes and st no
  // longer matches.
  expectReplies(ts.get()->Snapshot());
  // The list kept before the edit is gone with it.
  const std::string relisted = curl(locales).second;
  EXPECT_NE(relisted.find("\"whats_new\":\"Edited\""), std::string::npos);
  // The list grows by exactly the 6 bytes of "Edited": the member was already written with an
  // empty text, and no localization was added or otherwise changed.
  EXPECT_EQ(relisted.size(), listed.size() + std::string("Edited").size());
  EXPECT_EQ(ts.get()->Snapshot().Apps[0].Name, "Renamed <app>");
  EXPECT_EQ(ts.get()->Snapshot().Apps[0].Versions[1].Localizations[7].WhatsNew, "Edited");
}

// Every list route answers from a kept text: the bytes it answered when
// it encoded the list on each read, the same from the kept text, a query
// kept apart from the bare route, and each kept text gone with the change
// that touches its list.
TEST(ReadReplies, ListRepliesAreKeptAndFollowEveryChange) {
  store::State st = richState();
  // Replaces the lists behind the routes with records that carry tag, so the states for "a" and
  // "b" differ in each of them and a text kept from the first cannot pass for the second. It needs
  // a state that already has a push channel.
  auto fill = [](store::State& s, const std::string& tag) {
    s.Devices.clear();
    for (int i = 0; i < 3; i++) {
      model::Device d;
      d.ID = "dev_" + tag + std::to_string(i);
      d.Name = "Ana's <iPhone> " + tag;
      d.UDID = "00008030-00000000000000" + std::to_string(i) + tag;
      d.Platform = "IOS";
      // The middle device is disabled, so both values of the flag are encoded.
      d.Enabled = i != 1;
      s.Devices.push_back(d);
    }
    s.Certificates.clear();
    // One push certificate and one of another type, so the type filter and the eligible list each
    // have something to leave out.
    for (const char* type : {"IOS_DISTRIBUTION", "APNS_PUSH"}) {
      model::Certificate c;
      c.ID = std::string("cert_") + type + tag;
      c.Name = std::string("Cert \"") + type + "\" " + tag;
      c.Type = type;
      c.Platform = "IOS";
      c.HasP12 = true;
      c.P12Base64 = "MIIB" + tag;
      s.Certificates.push_back(c);
    }
    model::Bundle b;
    b.ID = "bundle_" + tag;
    b.Identifier = "com.example." + tag;
    b.Capabilities = {"PUSH_NOTIFICATIONS"};
    s.Bundles = {b};
    model::Profile pr;
    pr.ID = "prof_" + tag;
    pr.Name = "Profile & " + tag;
    pr.BundleID = b.Identifier;
    s.Profiles = {pr};
    s.IAPs = {model::IAP{.ID = "iap_" + tag, .AppID = "app_1", .ProductID = "com.example.one.coins" + tag,
                         .ReferenceName = "Coins " + tag}};
    s.SubscriptionGroups = {model::SubscriptionGroup{.ID = "grp_" + tag, .AppID = "app_1", .ReferenceName = "Premium " + tag}};
    s.CustomPages = {model::CustomProductPage{.ID = "page_" + tag, .AppID = "app_1", .Name = "Spring " + tag}};
    s.Experiments = {model::AppExperiment{.ID = "exp_" + tag, .AppID = "app_1"}};
    // Only the devices of the fixture's channel are replaced; the channel keeps its id, which the
    // devices route names.
    s.PushChannels[0].Devices = {model::PushDevice{.ID = "push_dev_" + tag, .Token = "abcdef0123" + tag, .Name = "Test <device>"}};
    s.Builds = {model::Build{.ID = "build_" + tag, .AppID = "app_1", .Version = "1.2", .BuildNumber = "4" + tag}};
    s.BetaGroups = {model::BetaGroup{.ID = "beta_" + tag, .AppID = "app_1", .Name = "Friends & family " + tag}};
    s.Files = {model::FileRecord{.ID = "file_" + tag, .Name = "Build \"" + tag + "\".ipa", .Kind = "ipa", .Size = 1234}};
    s.AppAssets = {model::AppAsset{.ID = "asset_" + tag, .AppID = "app_1", .Name = "Hero <" + tag + ">.png", .Kind = "image"}};
    // The record has no text for the tag here, so the flag tells the states apart: false for "a",
    // true for "b".
    s.GameCenters = {model::GameCenterConfig{.AppID = "app_1", .Enabled = tag == "b"}};
  };
  fill(st, "a");
  // An empty type selects every certificate, as the bare route does; "APNS_PUSH" leaves one of the
  // two.
  auto certs = [](const store::State& s, const std::string& type) {
    json::Array out;
    for (const auto& c : s.Certificates)
      if (type.empty() || c.Type == type) out.push_back(valueOf(c));
    return oldText(json::Value(std::move(out)));
  };
  // Matches "PUSH" anywhere in the type, so APNS_PUSH is in and IOS_DISTRIBUTION is out.
  auto eligible = [](const store::State& s) {
    json::Array out;
    for (const auto& c : s.Certificates)
      if (base::Contains(c.Type, "PUSH")) out.push_back(valueOf(c));
    return oldText(json::Value(std::move(out)));
  };
  auto identifiers = [](const store::State& s) {
    json::Object o;
    o["identifiers"] = valueOf(s.Bundles);
    o["teams"] = valueOf(s.Teams);
    return oldText(json::Value(std::move(o)));
  };
  // Whole lists serve as the answers for app_1 only because fill gives each of those records that
  // AppID; app_2 must then get an empty list. The bare certs route is read just before the one
  // with a query, so a text kept by path alone would be answered to the wrong request.
  auto cases = [&](const store::State& s) {
    return std::vector<std::pair<std::string, std::string>>{
        {"/api/account/devices", marshalled(s.Devices)},
        {"/api/account/bundles", marshalled(s.Bundles)},
        {"/api/account/profiles", marshalled(s.Profiles)},
        {"/api/account/certs", certs(s, "")},
        {"/api/account/certs?type=APNS_PUSH", certs(s, "APNS_PUSH")},
        {"/api/account/cert-identifiers", identifiers(s)},
        {"/api/account/push/eligible-certs", eligible(s)},
        {"/api/account/push/channels", marshalled(s.PushChannels)},
        {"/api/account/push/channels/push_channel_1/devices", marshalled(s.PushChannels[0].Devices)},
        {"/api/account/apps/app_1/iaps", marshalled(s.IAPs)},
        {"/api/account/apps/app_2/iaps", "[]"},
        {"/api/account/apps/app_1/subscription-groups", marshalled(s.SubscriptionGroups)},
        {"/api/account/apps/app_1/custom-pages", marshalled(s.CustomPages)},
        {"/api/account/apps/app_1/experiments", marshalled(s.Experiments)},
        {"/api/account/apps/app_1/builds", marshalled(s.Builds)},
        {"/api/account/apps/app_1/beta-groups", marshalled(s.BetaGroups)},
        {"/api/files", marshalled(s.Files)},
        {"/api/account/apps/app_1/assets", marshalled(s.AppAssets)},
        {"/api/account/apps/app_2/assets", "[]"},
        {"/api/account/apps/app_1/game-center", marshalled(s.GameCenters[0])},
    };
  };
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  auto expectAll = [&](const store::State& want) {
    // The first round may have to encode a list; the second can answer from the text kept by the
    // first, and both must give the same bytes.
    for (int round = 0; round < 2; round++)
      for (const auto& [route, data] : cases(want)) {
        SCOPED_TRACE(route);
        auto rep = h.get(route);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, envelope(data));
      }
  };
  expectAll(ts.get()->Snapshot());
  // Changes the state directly in the store, without a route, so dropping kept texts cannot be
  // left to the handlers. An empty error means success, hence ASSERT_FALSE.
  ASSERT_FALSE(ts.get()->Mutate([&](store::State& s) {
    fill(s, "b");
    return base::Error();
  }));
  expectAll(ts.get()->Snapshot());
  // Names a record of the second fill outright, because the comparison above takes both sides from
  // the store and would also pass if the change had not taken effect.
  EXPECT_NE(h.get("/api/account/devices").body.find("dev_b0"), std::string::npos);
  // A change through a route drops the kept list as well.
  auto made = h.send("POST", "/api/account/devices", R"({"udid": "00008030-001A2B3C4D5E6F70", "name": "New one"})");
  ASSERT_EQ(made.status, 200) << made.body;
  expectAll(ts.get()->Snapshot());
  EXPECT_NE(h.get("/api/account/devices").body.find("New one"), std::string::npos);
}

// A list under a parent that does not exist is a 404 naming the missing parent, not an empty list.
// Push history differs: an unknown channel there answers 200 with an empty array, as the test of
// the read replies expects.
TEST(ReadReplies, MissingRecordsAreNotFound) {
  TestStore ts(richState());
  Harness h({.store = ts.get(), .demo = true});
  struct Case {
    const char* route;
    const char* message;
  } cases[] = {
      {"/api/account/versions/ver_9/localizations", "version not found"},
      {"/api/account/version-localizations/loc_9/screenshot-sets", "localization not found"},
      {"/api/account/version-localizations/loc_9/preview-sets", "localization not found"},
      {"/api/account/apps/app_9/versions", "app not found"},
      {"/api/account/versions/ver_9", "version not found"},
      {"/api/account/apps/app_9", "app not found"},
      {"/api/account/apps/app_9/builds", "app not found"},
      {"/api/account/apps/app_9/info", "app not found"},
      {"/api/account/apps/app_9/beta-groups", "app not found"},
      {"/api/account/apps/app_9/game-center", "app not found"},
      {"/api/account/apps/app_9/custom-pages", "app not found"},
      {"/api/account/apps/app_9/experiments", "app not found"},
      {"/api/account/apps/app_9/reviews", "app not found"},
      {"/api/account/apps/app_9/price", "app not found"},
      {"/api/account/apps/app_9/availability", "app not found"},
      {"/api/account/apps/app_9/subscription-groups", "app not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto rep = h.get(c.route);
    EXPECT_EQ(rep.status, 404) << rep.body;
    EXPECT_EQ(rep.message(), c.message);
  }
}

// A failed save is the engine's failure, and no error reply of the route
// table names the data folder, whoever wrote its text: a handler's own
// text, the refusal of credentials that could not be recorded, a sign-in
// whose account could not be saved (which answered success before).
TEST(FailedSaves, AnswerAsTheEnginesFailureAndNoErrorReplyNamesTheDataFolder) {
  TestStore st;
  Harness h({.store = st.get()});
  // The handlers below capture this by reference and run during the later send calls, so it has to
  // stay alive until those are done.
  const std::string dir = st.dir();
  // Registered on the engine's own route table, so the reply passes through the same handling as
  // that of a built-in route.
  h.eng->route("GET /api/test/named", [&](net::ResponseWriter& w, net::Request&) {
    writeErr(w, 400, "open " + dir + "/files/file_1_App.ipa: permission denied");
  });
  // The error wraps ErrSaveFailed, and that has to turn the answer into a 500 where credentials
  // are otherwise what is being refused.
  h.eng->route("GET /api/test/credentials", [&](net::ResponseWriter& w, net::Request&) {
    writeAuthErr(w, base::Error::Wrap("write " + dir + "/state.json.tmp: no space left on device",
                                      store::ErrSaveFailed));
  });
  // Taken before saves are broken, to show at the end that the failed sign-in left the state file
  // as it was.
  const std::string before = testing::stateFile(st);
  st.breakSaves(true);
  // The folder is cut together with the slash after it: "open <dir>/files/file_1_App.ipa" becomes
  // "open files/file_1_App.ipa", and the status chosen by the handler stays. The sign-in answers
  // with a fixed text saying that the account could not be saved.
  const struct {
    const char *method, *target, *body;
    int status;
    const char* message;
  } cases[] = {
      {"GET", "/api/test/named", "", 400, "open files/file_1_App.ipa: permission denied"},
      {"GET", "/api/test/credentials", "", 500, "write state.json.tmp: no space left on device"},
      {"POST", "/api/login", R"({"mode":"app","apple_id":"new@example.com"})", 500, "保存账号失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rep = h.send(c.method, c.target, c.body);
    EXPECT_EQ(rep.status, c.status) << rep.body;
    EXPECT_EQ(rep.message(), c.message);
    // Searches the whole body, so the folder may not turn up outside the message either.
    EXPECT_EQ(rep.body.find(dir), std::string::npos) << rep.body;
  }
  st.breakSaves(false);
  EXPECT_EQ(testing::stateFile(st), before);
  // Outside the route table a text is left as it is.
  net::ResponseRecorder rec;
  // Written to a bare recorder, which shows that writeErr itself does not shorten the text and
  // that the results above come from the route table.
  writeErr(rec, 500, "write " + dir + "/state.json.tmp");
  EXPECT_NE(rec.BodyText().find(dir), std::string::npos);
}

}  // namespace
}  // namespace vellumar::engine
