/*
 * Drives remoteVersionBatch, and the batchless upsertLocalizationRemote, against a fake App Store
 * Connect, and checks both the answers and the requests and records left there. The fixture's
 * constructor fills the fake; a test then adds the records a batch should find at its start, makes
 * the batch and works on it, from one thread or several. The helper batch() empties the request
 * log once the prefetch is over, so later counts and request lists cover just the test's own
 * calls. Records and faults meant for the prefetch have to be in place before the batch is made.
 */
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;
using fakes::FakeReply;
using fakes::RecordedRequest;
using fakes::ResourceJSON;

// The id must stay in step with the fixture: its app infos are linked to apps/100, and tests match
// paths such as /v1/apps/100/appInfos.
model::App app100() {
  model::App a;
  a.ID = "100";
  a.BundleID = "com.example.batch";
  a.Platform = "IOS";
  return a;
}

// The same value seeds the fake (as record asv1) and is passed to the code under test, so the
// remote lookup finds it as long as its version string is left at 1.2.
model::Version ver12() { return liveAppVersion("ver_12ab34cd", "1.2"); }

// All texts stay empty, so a test sets just those it expects to be sent. The locale is kept as
// given, blanks and letter case included, because several tests rely on odd spellings reaching the
// lookup.
model::Localization loc(std::string locale) {
  model::Localization l;
  l.ID = "loc_x";
  l.Locale = std::move(locale);
  return l;
}

// A body that does not parse becomes a null value, so the failed parse is never dereferenced.
json::Value bodyOf(const RecordedRequest& r) {
  auto v = json::Parse(r.body);
  return v.ok() ? *v : json::Value();
}

// Waits for cond with a deadline (no fixed sleeps).
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock is read, so one that already holds succeeds whatever
  // the limit. It runs again and again on the calling thread while others work, so it must be
  // cheap and fit for concurrent use.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// An API-key account against the fake, which holds app 100 with version
// 1.2, one app-info record (live one first, editable one second) and, on
// request, an existing en-US localization.
class VersionBatch : public ::testing::Test {
 protected:
  VersionBatch() : ts(initial()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    putLiveApp(asc, {.name = "Batch", .bundleID = "com.example.batch", .versions = {ver12()}}, "asv1");
    asc.EnableAssetUploads("appScreenshots", 1 << 20);
    asc.Put("appInfos", "ai-live", {{"appStoreState", "READY_FOR_SALE"}}, {{"app", FakeASC::To("apps", "100")}});
    // The editable record keeps its state under another attribute than the live one, padded and in
    // lower case. Picking ai-edit therefore cannot rest on list order or on the exact spelling of
    // the state.
    asc.Put("appInfos", "ai-edit", {{"state", " prepare_for_submission "}}, {{"app", FakeASC::To("apps", "100")}});
    // Both app infos have an en-US localization, so a write that went to the live app info would
    // show up as a request for ail-live-en instead of ail-en.
    asc.Put("appInfoLocalizations", "ail-live-en", {{"locale", "en-US"}}, {{"appInfo", FakeASC::To("appInfos", "ai-live")}});
    asc.Put("appInfoLocalizations", "ail-en", {{"locale", "en-US"}, {"name", "Old"}},
            {{"appInfo", FakeASC::To("appInfos", "ai-edit")}});
  }
  // Static because it runs in the constructor's initializer list, before the fixture's members are
  // all built.
  static store::State initial() {
    store::State st;
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    return st;
  }
  // Call it before batch() when the batch should know en-US from its prefetch; a localization
  // added later is not in the batch's maps.
  void existingEnglish() {
    asc.Put("appStoreVersionLocalizations", "asvl-en", {{"locale", "en-US"}, {"description", "old"}},
            {{"appStoreVersion", FakeASC::To("appStoreVersions", "asv1")}});
  }
  std::unique_ptr<remoteVersionBatch> batch() {
    // A failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
    // value. The null returned then is why callers check the pointer before using it.
    auto b = newRemoteVersionBatch(*h.eng, ctx, app100(), ver12());
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    asc.ClearRequests();
    return b.ok() ? std::move(*b) : nullptr;
  }
  std::vector<FakeASC::Resource> linkedTo(std::string_view type, std::string_view rel, std::string_view id) {
    std::vector<FakeASC::Resource> out;
    for (auto& r : asc.All(type)) {
      auto it = r.relationships.find(std::string(rel));
      // Looks for the id in the relationship's JSON text, so the helper need not know how the
      // relationship is nested.
      if (it != r.relationships.end() && base::Contains(json::Marshal(it->second).value_or(""), std::string(id)))
        out.push_back(r);
    }
    return out;
  }
  base::Context ctx = base::Context::Background();
  // Declaration order matters: h is given ts.get() in the constructor, so ts must be built before
  // h, and it is destroyed after it. The fake comes before both and so outlives them.
  FakeASC asc;
  TestStore ts;
  Harness h;
};

// Covers two races in a row: all workers need the locale's localization first and then, with its
// id, the one screenshot set. The spellings " DE-de " and "de-DE" both become the key "de-de", so
// they must meet in the same flight.
TEST_F(VersionBatch, EightWorkersOnOneNewLocaleCreateOneLocalizationAndOneSet) {
  auto b = batch();
  ASSERT_TRUE(b);
  // A second creation of either would reach the gate while the first is
  // held there and let both through; a single one waits out the deadline.
  asc.GateAPI("POST", "/v1/appStoreVersionLocalizations", 2, std::chrono::milliseconds(400));
  // The set gets its own gate because its creation starts only after the localization's id is
  // known; the first gate says nothing about this second race.
  asc.GateAPI("POST", "/v1/appScreenshotSets", 2, std::chrono::milliseconds(400));
  constexpr int kWorkers = 8;
  std::atomic<int> ready{0};
  // Seeded with an error so that a slot no worker filled fails the check below. Each worker writes
  // its own element and the vector never changes size, so no lock is needed.
  std::vector<base::Result<std::string>> got(kWorkers, base::Errorf("not run"));
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&, i] {
      // A starting line: no worker goes on until all eight have arrived, which makes their calls
      // overlap instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kWorkers) std::this_thread::yield();
      // Local and App Store Connect names of the type, and locales that
      // differ only by case and blanks, are the same set and localization.
      model::Localization l = loc(i % 2 ? "de-DE" : " DE-de ");
      l.Description = "Beschreibung";
      // The images differ in length, from 100 to 107 bytes, so none can be adopted as a copy of
      // another: eight uploads must leave eight screenshots in the set.
      got[i] = b->uploadScreenshot(ctx, i % 2 ? "IPHONE_6_7" : "APP_IPHONE_67", fmt::format("s{}.png", i), l,
                                   std::string(100 + i, 'p'));
    });
  // Joining first makes the workers' results visible here and ends all requests before they are
  // counted.
  for (auto& t : workers) t.join();
  for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshotSets"), 1u);
  EXPECT_EQ(asc.MaxInFlight("POST", "/v1/appStoreVersionLocalizations"), 1);
  auto sets = asc.All("appScreenshotSets");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].attributes["screenshotDisplayType"].stringOr(""), "APP_IPHONE_67");
  EXPECT_EQ(linkedTo("appScreenshots", "appScreenshotSet", sets[0].id).size(), size_t(kWorkers));
  // Listed once for the batch, and once more where the set is made (another
  // request may have made it meanwhile).
  EXPECT_EQ(asc.Count("GET", "/v1/appStoreVersionLocalizations/*"), 2u);
  auto post = asc.Requests("POST", "/v1/appStoreVersionLocalizations");
  auto attrs = bodyOf(post[0])["data"]["attributes"];
  // All workers carry the same description, so this holds whichever of them made the localization.
  EXPECT_EQ(attrs["description"].stringOr(""), "Beschreibung");
}

TEST_F(VersionBatch, PrefetchedLocalizationAndSetsAreReused) {
  existingEnglish();
  // The stored type is padded and in lower case, yet the request for APP_IPHONE_67 below must find
  // this set and not make a second one.
  asc.Put("appScreenshotSets", "set-en-67", {{"screenshotDisplayType", " app_iphone_67 "}},
          {{"appStoreVersionLocalization", FakeASC::To("appStoreVersionLocalizations", "asvl-en")}});
  auto b = batch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->remoteVersionID(), "asv1");
  EXPECT_EQ(b->appInfoRecordID(), "ai-edit") << "the editable app info is picked";
  // The stored locale is en-US; both sides are keyed as "en-us", so the prefetched record answers
  // without a creation.
  auto id = b->ensureVersionLocID(ctx, loc("en-us"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "asvl-en");
  auto set = b->ensureSetID(ctx, "asvl-en", "APP_IPHONE_67");
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(*set, "set-en-67");
  // A type the set listing lacks. The batch already holds that listing from the call above, so the
  // one further GET comes from the check made just before the creation.
  auto other = b->ensureSetID(ctx, "asvl-en", "APP_IPAD_PRO_3GEN_129");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 0u);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshotSets"), 1u);
  EXPECT_EQ(asc.Count("GET", "/v1/appStoreVersionLocalizations/asvl-en/appScreenshotSets"), 2u)
      << "once for the batch, once before the new set is made";
}

// Three callers ask for one locale: the owner, whose POST is held at the fake, a waiter that is
// cancelled and a waiter that times out. Neither waiter may disturb the owner or start a creation
// of its own.
TEST_F(VersionBatch, WaiterLeavesOnItsOwnCancellationWhileTheCreationGoesOn) {
  auto b = batch();
  ASSERT_TRUE(b);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  asc.On("POST", "/v1/appStoreVersionLocalizations", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    // The hold is bounded so that a failing test ends. It is longer than the 10 seconds
    // eventually() allows, so a waiter that stayed until the owner finished would miss that limit
    // and be caught.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return FakeReply::JSON(201, fakes::SingleReply(ResourceJSON("appStoreVersionLocalizations", "asvl-fr",
                                                                R"({"locale":"fr-FR"})")));
  });
  base::Result<std::string> owner = base::Errorf("not run");
  std::thread first([&] { owner = b->ensureVersionLocID(ctx, loc("fr-FR")); });
  // The owner's POST must have arrived before the second caller starts; otherwise that caller
  // could become the owner itself.
  ASSERT_TRUE(eventually([&] { return asc.Count("POST", "/v1/appStoreVersionLocalizations") == 1; }));

  base::Context mine = ctx.WithCancel();
  std::atomic<bool> left{false};
  base::Result<std::string> waiter = base::Errorf("not run");
  std::thread second([&] {
    waiter = b->ensureVersionLocID(mine, loc("fr-fr"));
    left = true;
  });
  // The cancellation may land before the second thread has begun to wait or while it waits; both
  // must end in ErrCanceled.
  mine.Cancel();
  ASSERT_TRUE(eventually([&] { return left.load(); })) << "the waiter must not wait for the owner";
  second.join();
  ASSERT_FALSE(waiter.ok());
  EXPECT_TRUE(base::Is(waiter.error(), base::ErrCanceled)) << waiter.error().message();

  // A deadline ends a wait the same way.
  auto late = b->ensureVersionLocID(ctx.WithTimeout(std::chrono::milliseconds(50)), loc("FR-FR"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().message();

  {
    // The flag changes under the mutex the handler waits with, so the change cannot slip in
    // between its check and its sleep and leave the wake-up unnoticed.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, "asvl-fr");
  // Asked after the owner finished: the id now comes from the batch's memory, which the count of
  // one POST below confirms.
  auto again = b->ensureVersionLocID(ctx, loc("fr-FR"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "asvl-fr");
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 1u) << "the creation was remembered";
}

// Each attempt gets one step further: the first fails on the localization (500), the second makes
// it but fails on the set (409), the third makes the set and uploads. A remembered failure would
// make a later attempt fail with the old error.
TEST_F(VersionBatch, FailuresAreHandedToWaitersAndNotRemembered) {
  auto b = batch();
  ASSERT_TRUE(b);
  asc.Fail("POST", "/v1/appStoreVersionLocalizations", 500, FakeASC::ErrorBody(500, "UNEXPECTED_ERROR", "boom"), 1);
  asc.Fail("POST", "/v1/appScreenshotSets", 409, FakeASC::ErrorBody(409, "ENTITY_ERROR", "no set"), 1);
  model::Localization ja = loc("ja");
  auto first = b->uploadScreenshot(ctx, "IPHONE_6_5", "a.png", ja, "png-bytes");
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(base::Contains(first.error().message(), "HTTP 500")) << first.error().message();
  auto second = b->uploadScreenshot(ctx, "IPHONE_6_5", "a.png", ja, "png-bytes");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Contains(second.error().message(), "HTTP 409")) << second.error().message();
  auto third = b->uploadScreenshot(ctx, "IPHONE_6_5", "a.png", ja, "png-bytes");
  ASSERT_TRUE(third.ok()) << third.error().message();
  // Two POSTs, not three: one failed and one succeeded, and the third attempt reused the
  // localization the second had made. The sets count to two in the same way, with their success on
  // the third attempt.
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 2u);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshotSets"), 2u);
  EXPECT_EQ(asc.All("appStoreVersionLocalizations").size(), 1u);
  EXPECT_EQ(asc.All("appScreenshotSets").size(), 1u);
}

// A fault at each step of one screenshot's upload (reservation, bytes,
// commit), then the same upload again: the set ends with the image once,
// complete, and the retry answers its id; nothing waits for bytes.
TEST_F(VersionBatch, ARetriedUploadEndsWithTheImageOnce) {
  model::Localization en = loc("en-US");
  const struct {
    const char *method, *path;
    FakeASC::Fault fault;
  } cases[] = {
      {"POST", "/v1/appScreenshots", FakeASC::Fault::Answer(500)},
      {"POST", "/v1/appScreenshots", FakeASC::Fault::Reset()},
      {"POST", "/v1/appScreenshots", FakeASC::Fault::Lost()},
      {"PUT", "/upload/*", FakeASC::Fault::Answer(409)},
      {"PATCH", "/v1/appScreenshots/*", FakeASC::Fault::Answer(500)},
      {"PATCH", "/v1/appScreenshots/*", FakeASC::Fault::Lost()},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.method) + "/" + c.fault.Name();
    const std::string method = c.method, path = c.path;
    const auto& fault = c.fault;
    asc.ClearFaults();
    // Screenshots are removed so each case starts with no image to adopt. The localization and set
    // made in the first case stay, and the new batch of each later case finds them.
    for (const auto& r : asc.All("appScreenshots")) asc.Remove("appScreenshots", r.id);
    auto b = batch();
    ASSERT_TRUE(b);
    // Set after batch(), so the fault is there for the upload. That upload's result is not
    // checked, because the rule under test concerns what stands after the retry.
    asc.InjectFault(method, path, 1, fault);
    (void)b->uploadScreenshot(ctx, "IPHONE_6_7", "a.png", en, "the image bytes");
    asc.ClearFaults();
    auto again = b->uploadScreenshot(ctx, "IPHONE_6_7", "a.png", en, "the image bytes");
    ASSERT_TRUE(again.ok()) << name << ": " << again.error().message();
    auto shots = asc.All("appScreenshots");
    ASSERT_EQ(shots.size(), 1u) << name;
    // Holds both when the retry adopts the first attempt's screenshot and when it replaces it; an
    // answer naming a screenshot that is gone would fail.
    EXPECT_EQ(shots[0].id, *again) << name;
    EXPECT_EQ(shots[0].attributes["assetDeliveryState"]["state"].stringOr(""), "COMPLETE") << name;
  }
}

TEST_F(VersionBatch, UpsertWritesEachTextToItsRecord) {
  existingEnglish();
  auto b = batch();
  ASSERT_TRUE(b);
  // The padded, lower-case locale must match the prefetched en-US records, so both writes are
  // updates and need no listing first.
  model::Localization en = loc(" en-us ");
  en.Keywords = " spaced ";
  en.Name = "  New Name ";
  // A base::Error tests true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(b->upsertLocalization(ctx, en));
  model::Localization it = loc("it");
  it.WhatsNew = "Novità";
  it.Subtitle = " Sottotitolo ";
  ASSERT_FALSE(b->upsertLocalization(ctx, it));
  // A name of blanks trims to nothing and no version text is set, so this call must send no
  // request at all: the list below has no entry for es-ES, not even an empty localization.
  model::Localization nothing = loc("es-ES");
  nothing.Name = "   ";
  ASSERT_FALSE(b->upsertLocalization(ctx, nothing));

  std::vector<std::string> seen;
  for (const auto& r : asc.Requests()) seen.push_back(r.method + " " + r.path);
  // A creation lists again first: another request may have made it since
  // the batch's listing.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PATCH /v1/appStoreVersionLocalizations/asvl-en",
                      "PATCH /v1/appInfoLocalizations/ail-en",
                      "GET /v1/appStoreVersions/asv1/appStoreVersionLocalizations",
                      "POST /v1/appStoreVersionLocalizations",
                      "GET /v1/apps/100/appInfos",
                      "POST /v1/appInfoLocalizations",
                  }));
  // The indexes follow the order checked above: 0 and 1 are the two English updates, 5 is the
  // creation of the Italian app-info localization.
  auto reqs = asc.Requests();
  auto patch = bodyOf(reqs[0])["data"]["attributes"];
  EXPECT_EQ(patch["keywords"].stringOr(""), " spaced ") << "version texts go untrimmed";
  EXPECT_EQ(patch.find("description"), nullptr) << "an empty text is never sent";
  EXPECT_EQ(bodyOf(reqs[1])["data"]["attributes"]["name"].stringOr(""), "New Name");
  auto made = bodyOf(reqs[5])["data"];
  EXPECT_EQ(made["attributes"]["subtitle"].stringOr(""), "Sottotitolo");
  EXPECT_EQ(made["attributes"]["locale"].stringOr(""), "it");
  EXPECT_EQ(made["relationships"]["appInfo"]["data"]["id"].stringOr(""), "ai-edit");
  // The created localization is remembered: a screenshot for it creates none.
  asc.ClearRequests();
  ASSERT_TRUE(b->uploadScreenshot(ctx, "IPHONE_6_7", "x.png", it, "bytes").ok());
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 0u);
}

// The app-info listing is optional for a batch: its failure leaves the record id empty. With no
// app info to take the name and no version text to send, the upsert succeeds without a request.
TEST_F(VersionBatch, NameOnlySkipsQuietlyWhenAppInfosCannotBeListed) {
  asc.Fail("GET", "/v1/apps/100/appInfos", 500, "", 1);
  auto b = batch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->appInfoRecordID(), "");
  model::Localization en = loc("en-US");
  en.Name = "Only a name";
  EXPECT_FALSE(b->upsertLocalization(ctx, en));
  EXPECT_TRUE(asc.Requests().empty());
}

// Unlike the app-info listing, this one is required: a batch unaware of existing localizations
// would take them for missing. The factory is called directly because batch() would record the
// expected failure as a test failure.
TEST_F(VersionBatch, FailedLocalizationListingMakesNoBatch) {
  asc.Fail("GET", "/v1/appStoreVersions/asv1/appStoreVersionLocalizations", 503, "", 1);
  auto b = newRemoteVersionBatch(*h.eng, ctx, app100(), ver12());
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(base::Contains(b.error().message(), "HTTP 503")) << b.error().message();
}

TEST_F(VersionBatch, MissingRemoteVersionIsNeverMade) {
  // Only an explicit create makes a version: a batch for one App Store
  // Connect lacks (deleted on the website, or never sent) is refused.
  model::Version v = ver12();
  // The fake holds just 1.2 for this app, so the lookup of 2.0 comes back empty.
  v.VersionString = "2.0";
  v.ReleaseType = "AFTER_APPROVAL";
  auto b = newRemoteVersionBatch(*h.eng, ctx, app100(), v);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(base::Is(b.error(), errRemoteVersionMissing)) << b.error().message();
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersions"), 0u);
}

TEST_F(VersionBatch, OneLocaleWriteWithoutBatch) {
  // Only a subtitle, for a locale App Store Connect lacks: an empty
  // version localization first, then the app-info localization.
  model::Localization ko = loc("ko");
  ko.Subtitle = " 부제 ";
  ASSERT_FALSE(upsertLocalizationRemote(*h.eng, ctx, app100(), ver12(), ko));
  auto vl = asc.Requests("POST", "/v1/appStoreVersionLocalizations");
  ASSERT_EQ(vl.size(), 1u);
  // Copied out of the temporary parsed body, which is gone after this statement.
  auto attrs = *bodyOf(vl[0])["data"]["attributes"].asObject();
  EXPECT_EQ(attrs.size(), 1u) << "only the locale";
  auto ai = asc.Requests("POST", "/v1/appInfoLocalizations");
  ASSERT_EQ(ai.size(), 1u);
  EXPECT_EQ(bodyOf(ai[0])["data"]["attributes"]["subtitle"].stringOr(""), "부제");
  EXPECT_EQ(bodyOf(ai[0])["data"]["relationships"]["appInfo"]["data"]["id"].stringOr(""), "ai-edit");

  // An existing locale (any case) is updated, with the app-info name.
  existingEnglish();
  // Drops the Korean creations from the log, so that the zero POSTs expected below speak for the
  // English write alone.
  asc.ClearRequests();
  model::Localization en = loc("EN-us");
  en.PromotionalText = "Promo";
  en.Name = " Renamed ";
  ASSERT_FALSE(upsertLocalizationRemote(*h.eng, ctx, app100(), ver12(), en));
  EXPECT_EQ(asc.Count("PATCH", "/v1/appStoreVersionLocalizations/asvl-en"), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/appInfoLocalizations/ail-en"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 0u);

  // Nothing to write: not even the version lookup.
  asc.ClearRequests();
  // Name and subtitle are blanks and a tab, which trim to empty, and the version texts are unset.
  // The call must see this before it looks up the version, hence the empty request log.
  model::Localization blank = loc("en-US");
  blank.Name = "  ";
  blank.Subtitle = "\t";
  ASSERT_FALSE(upsertLocalizationRemote(*h.eng, ctx, app100(), ver12(), blank));
  EXPECT_TRUE(asc.Requests().empty());
}

}  // namespace
}  // namespace vellumar::engine
