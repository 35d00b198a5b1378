// The store's kept encoding: pieces that follow the records' nesting give
// back the very document a fresh encoding writes, whatever changed and at
// whatever depth, and readers keep the committed state while a change is
// on its way to the disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"
#include "store/durable.h"
#include "store/encoded.h"
#include "store/store.h"
#include "store/store_testutil.h"

namespace vellumar::store {
namespace encoded_test {

using testing::ReadText;
using testing::TempDir;

// The nested IDs derive from id, so records built from different ids differ at each level. The
// description carries quotes, which JSON must escape, so kept text and a fresh encoding have to
// agree on escaping as well.
model::Localization loc(const std::string& id, const std::string& locale) {
  model::Localization l;
  l.ID = id;
  l.Locale = locale;
  l.Name = "Name " + id;
  l.Description = "Description of " + id + " <with> & \"quotes\"";
  l.ScreenshotSets.push_back(model::ScreenshotSet{"set_" + id, "IPHONE_6_7", {}});
  l.ScreenshotSets[0].Screenshots.push_back(
      model::Screenshot{.ID = "shot_" + id, .FileName = id + ".png", .Size = 42, .State = "COMPLETE"});
  return l;
}

// The ID joins app and n, and the localizations extend it: version("app_1", 1, 3) is "ver_app_1_1"
// with localizations "ver_app_1_1_0" to "ver_app_1_1_2" in locales l0 to l2. With locales 0 the
// list stays empty.
model::Version version(const std::string& app, int n, int locales) {
  model::Version v;
  v.ID = "ver_" + app + "_" + std::to_string(n);
  v.AppID = app;
  v.VersionString = std::to_string(n) + ".0";
  v.Platform = "IOS";
  v.State = "PREPARE_FOR_SUBMISSION";
  v.ReleaseType = "MANUAL";
  for (int l = 0; l < locales; ++l) v.Localizations.push_back(loc(v.ID + "_" + std::to_string(l), "l" + std::to_string(l)));
  // Only a version numbered 1 gets review info, so a test that dereferences ReviewInfo on a record
  // built here must pick one made with n == 1.
  if (n == 1) {
    v.ReviewInfo.emplace();
    v.ReviewInfo->ContactEmail = "review@example.com";
    v.ReviewInfo->DemoAccountPassword = "secret-" + v.ID;
  }
  return v;
}

model::App app(int i, int versions = 2, int locales = 3) {
  model::App a;
  a.ID = "app_" + std::to_string(i);
  a.Name = "App " + std::to_string(i);
  a.BundleID = "com.example.app" + std::to_string(i);
  a.Platform = "IOS";
  for (int v = 1; v <= versions; ++v) a.Versions.push_back(version(a.ID, v, locales));
  return a;
}

// Replaces apps and devices and leaves the other members of st as they are. Clearing first lets
// the "refilled" step call it again on a state that still holds 300 devices without doubling them.
void fill(State& st) {
  st.Apps.clear();
  for (int i = 0; i < 6; ++i) st.Apps.push_back(app(i));
  st.Apps.push_back(app(6, 0, 0));  // an app without versions
  st.Devices.clear();
  for (int i = 0; i < 300; ++i)
    st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(i), .Name = "D" + std::to_string(i)});
}

// What the store keeps of every app, its versions list and each version is
// the record's own JSON, read inside View.
void expectKeptReplies(const Store& s) {
  (void)s.View([&](const State& st) -> base::Error {
    // By reference, because Encoded is asked by the record's address: a copied app would get no
    // text, as the test of copies below shows.
    for (const auto& a : st.Apps) {
      SCOPED_TRACE(a.ID);
      auto kept = s.Encoded(st, &a);
      // EXPECT and an if rather than ASSERT: the lambda returns a base::Error, and ASSERT's bare
      // return compiles only in a function returning void. The if keeps a missing text from being
      // dereferenced.
      EXPECT_TRUE(kept.has_value());
      if (kept) {
        EXPECT_EQ(kept->str(), json::Marshal(a).value());
      }
      // Asked for an app with no versions too, where the kept text must equal what Marshal writes
      // for an empty vector.
      auto versions = s.Encoded(st, &a.Versions);
      EXPECT_TRUE(versions.has_value());
      if (versions) {
        EXPECT_EQ(versions->str(), json::Marshal(a.Versions).value());
      }
      for (const auto& v : a.Versions) {
        auto one = s.Encoded(st, &v);
        EXPECT_TRUE(one.has_value());
        if (one) {
          EXPECT_EQ(one->str(), json::Marshal(v).value());
          // size() is a stored total, not counted from the text, so it is checked against the
          // length of the joined parts.
          EXPECT_EQ(one->size(), one->str().size());
        }
      }
    }
    return {};
  });
}

// Each step is applied twice, to the store through Mutate and to a plain copy. The snapshot, the
// saved file and the kept texts must then all agree with the copy, which never passes through the
// kept encoding.
TEST(EncodedState, EditsAtEveryDepthWriteTheDocumentAFreshEncodingWrites) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Mutate([](State& st) {
    fill(st);
    return base::Error();
  }));
  State expected = s->Snapshot();

  struct Step {
    const char* name;
    std::function<void(State&)> apply;
  };
  // The steps build on each other, so order and indices belong together. The apps start as 0 to 6;
  // inserting app_10 at 2, erasing the first and swapping 0 with 3 leaves 3, 10, 2, 1, 4, 5, 6.
  // The review password step therefore edits app_10, whose first version has review info.
  const std::vector<Step> steps = {
      {"one localization's text", [](State& st) { st.Apps[2].Versions[1].Localizations[1].Description = "new"; }},
      {"a screenshot deep inside",
       [](State& st) { st.Apps[0].Versions[0].Localizations[2].ScreenshotSets[0].Screenshots[0].Size = 7; }},
      {"a localization added", [](State& st) { st.Apps[3].Versions[0].Localizations.push_back(loc("added", "fr")); }},
      {"a localization removed",
       [](State& st) { st.Apps[3].Versions[1].Localizations.erase(st.Apps[3].Versions[1].Localizations.begin()); }},
      {"the app's own member", [](State& st) { st.Apps[4].Name = "Renamed"; }},
      {"a version's member after its localizations", [](State& st) { st.Apps[1].Versions[0].BuildID = "b9"; }},
      {"every localization of a version gone", [](State& st) { st.Apps[5].Versions[0].Localizations.clear(); }},
      {"a version removed", [](State& st) { st.Apps[5].Versions.erase(st.Apps[5].Versions.begin()); }},
      {"the app without versions gets one", [](State& st) { st.Apps[6].Versions.push_back(version("app_6", 3, 1)); }},
      {"an app inserted in the middle", [](State& st) { st.Apps.insert(st.Apps.begin() + 2, app(10)); }},
      {"an app erased", [](State& st) { st.Apps.erase(st.Apps.begin()); }},
      {"two apps swapped", [](State& st) { std::swap(st.Apps[0], st.Apps[3]); }},
      {"a version moved to another app",
       [](State& st) {
         // Copied before the pop, which would otherwise destroy it. The version keeps its ID and
         // AppID, so a record of app_2 now sits under app_10 with unchanged content but a new
         // place.
         st.Apps[1].Versions.push_back(st.Apps[2].Versions.back());
         st.Apps[2].Versions.pop_back();
       }},
      {"only a review password (a secret)",
       [](State& st) { st.Apps[1].Versions[0].ReviewInfo->DemoAccountPassword = "changed"; }},
      {"only the translation key (a secret)", [](State& st) { st.Settings.TranslateAPIKey = "sk-new"; }},
      {"a device in the middle of a run", [](State& st) { st.Devices[150].Name = "renamed"; }},
      {"devices inserted at the front", [](State& st) {
         // Shifts the other devices by one: the one renamed at index 150 moves to 151 with its
         // content unchanged.
         st.Devices.insert(st.Devices.begin(), model::Device{.ID = "device_front"});
       }},
      {"every app gone", [](State& st) { st.Apps.clear(); }},
      {"refilled", [](State& st) { fill(st); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_FALSE(s->Mutate([&](State& st) {
      step.apply(st);
      return base::Error();
    }));
    // The same function runs on both states, so a step may depend on nothing but the state it is
    // given.
    step.apply(expected);
    EXPECT_EQ(s->Snapshot(), expected);
    const std::string file = ReadText(dir / "state.json");
    auto doc = json::Unmarshal<persisted>(file);
    ASSERT_TRUE(doc.ok()) << doc.error().what();
    // Parsing the file and encoding it afresh must give the same bytes, which catches pieces
    // joined wrongly even where the JSON still parses. The comparison sits inside EXPECT_TRUE, so
    // a failure prints the message and not two whole documents.
    EXPECT_TRUE(json::Marshal<persisted>(*doc).value() == file) << "the document is not in its canonical form";
    // Compared as JSON, not as values: the parsed apps have not had their secrets filled in from
    // the side maps, so a review password would differ although the file is right.
    EXPECT_EQ(json::Marshal(doc->Apps).value(), json::Marshal(expected.Apps).value());
    EXPECT_EQ(doc->Devices, expected.Devices);
    EXPECT_EQ(doc->TranslateSecret, expected.Settings.TranslateAPIKey);
    expectKeptReplies(*s);
  }

  // What the last change wrote is what a fresh store reads back, secrets
  // included.
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot(), expected);
}

TEST(EncodedState, KeptTextIsOnlyForTheCommittedStateInsideView) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  // Equal in content to the store's state but at other addresses, so a refusal below cannot come
  // from a difference in content.
  State copy = s->Snapshot();
  EXPECT_FALSE(s->Encoded(copy, &copy.Apps[0]).has_value());
  // Declared outside the View so that the text outlives it and can be read again after the change.
  std::optional<EncodedJSON> kept;
  (void)s->View([&](const State& st) -> base::Error {
    kept = s->Encoded(st, &st.Apps[0]);
    EXPECT_FALSE(s->Encoded(copy, &copy.Apps[0]).has_value()) << "a copy is no record of the store";
    return {};
  });
  ASSERT_TRUE(kept.has_value());
  const std::string before = kept->str();
  // Inside a change the state is not the committed one.
  ASSERT_FALSE(s->Mutate([&](State& st) {
    // Asked before the edit, while st still holds the committed content: being inside Mutate is
    // enough for the refusal.
    EXPECT_FALSE(s->Encoded(st, &st.Apps[0]).has_value());
    st.Apps[0].Name = "changed";
    return base::Error();
  }));
  // Text taken before the change stays as it was.
  EXPECT_EQ(kept->str(), before);
  EXPECT_EQ(before, json::Marshal(copy.Apps[0]).value());
}

TEST(EncodedState, DigestSeesEveryMemberKeptOutOfJSON) {
  const model::Certificate c{.ID = "cert_a"};
  const model::Profile p{.ID = "profile_a"};
  const model::FileRecord f{.ID = "file_a"};
  struct Case {
    const char* name;
    // The lambdas capture the base records by reference, so they must run while this test's locals
    // are alive.
    std::function<bool()> differs;
  };
  const std::vector<Case> cases = {
      {"certificate p12", [&] { auto x = c; x.P12Base64 = "x"; return detail::DigestOf(x) != detail::DigestOf(c); }},
      {"certificate cer", [&] { auto x = c; x.CerBase64 = "x"; return detail::DigestOf(x) != detail::DigestOf(c); }},
      {"certificate password", [&] { auto x = c; x.Password = "x"; return detail::DigestOf(x) != detail::DigestOf(c); }},
      {"certificate pending key",
       [&] { auto x = c; x.PendingKeyPEM = "x"; return detail::DigestOf(x) != detail::DigestOf(c); }},
      {"profile content", [&] { auto x = p; x.ContentBase64 = "x"; return detail::DigestOf(x) != detail::DigestOf(p); }},
      {"file path", [&] { auto x = f; x.Path = "/x"; return detail::DigestOf(x) != detail::DigestOf(f); }},
      {"translation key",
       [&] {
         model::Settings a, b;
         b.TranslateAPIKey = "k";
         return detail::DigestOf(a) != detail::DigestOf(b);
       }},
      {"review password",
       [&] {
         // One version, numbered 1, gives the app review info, and no localizations are needed.
         // The password lies two levels below the app, so the app's digest has to take in its
         // nested records.
         model::App a = app(1, 1, 0), b = a;
         b.Versions[0].ReviewInfo->DemoAccountPassword = "other";
         return detail::DigestOf(a) != detail::DigestOf(b);
       }},
      // Texts that differ only in where one ends and the next begins.
      {"boundary between texts",
       [&] {
         // Both pairs join to "abc", so a digest fed the bare texts one after another would come
         // out equal for x and y.
         auto x = c, y = c;
         x.Name = "ab";
         x.DisplayName = "c";
         y.Name = "a";
         y.DisplayName = "bc";
         return detail::DigestOf(x) != detail::DigestOf(y);
       }},
  };
  for (const auto& tc : cases) EXPECT_TRUE(tc.differs()) << tc.name;
}

// A save that stops at its sync until released, so a test can look at the
// store while the disk is busy.
std::mutex gMu;
std::condition_variable gCv;
// All three are guarded by gMu. The saving thread sets gInSync; the test sets gRelease and gFail
// and clears the flags between rounds.
bool gInSync = false, gRelease = false, gFail = false;
base::Error holdAtSync(std::string_view step) {
  if (step != "sync") return {};
  std::unique_lock lk(gMu);
  gInSync = true;
  gCv.notify_all();
  // The predicate covers a release that comes before the wait starts, and the time limit keeps a
  // stuck test from blocking the save for good. Once gRelease is set, a further sync in the same
  // round passes without waiting.
  gCv.wait_for(lk, std::chrono::seconds(30), [] { return gRelease; });
  return gFail ? base::Error::New("injected sync failure") : base::Error();
}

TEST(EncodedState, ReadersSeeTheCommittedStateWhileTheDiskWorks) {
  struct Change {
    const char* name;
    std::function<void(State&)> apply;
  };
  // From one localization (put back alone) to the app list's shape.
  const std::vector<Change> changes = {
      {"one localization", [](State& st) { st.Apps[0].Versions[0].Localizations[0].Name = "unsaved"; }},
      {"a localization and its version's own member",
       [](State& st) {
         st.Apps[0].Versions[0].Localizations[0].Name = "unsaved";
         st.Apps[0].Versions[0].Copyright = "unsaved";
       }},
      {"only a review password", [](State& st) { st.Apps[0].Versions[0].ReviewInfo->DemoAccountPassword = "unsaved"; }},
      {"a localization added", [](State& st) { st.Apps[0].Versions[0].Localizations.push_back(loc("new", "fr")); }},
      {"the app's own member", [](State& st) { st.Apps[0].Name = "unsaved"; }},
      {"an app appended, one edited, a secret",
       [](State& st) {
         // Three kinds of change in one save: a record edited in place, a list that grows, and a
         // certificate secret that is kept out of the record's JSON.
         st.Apps[0].Versions[0].Localizations[0].Name = "unsaved";
         st.Apps.push_back(app(9));
         st.Certificates[0].Password = "unsaved";
       }},
  };
  for (const Change& change : changes) {
    // Each outcome gets its own folder and store, so a failed round leaves nothing behind for the
    // next.
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (fails ? ", the save fails" : ", the save succeeds"));
      TempDir dir;
      auto s = testing::OpenDoc(dir);
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->Mutate([](State& st) {
        // Gives the password a known committed value, and the lines after it add sibling
        // localizations, so that an edit of the first one leaves unchanged neighbours beside it.
        st.Apps[0].Versions[0].ReviewInfo->DemoAccountPassword = "committed";
        for (int l = 0; l < 3; l++) st.Apps[0].Versions[0].Localizations.push_back(loc("more" + std::to_string(l), "de"));
        return base::Error();
      }));
      const State before = s->Snapshot();
      State expected = before;
      change.apply(expected);
      const std::string fileBefore = ReadText(dir / "state.json");
      {
        // Reset before the hook goes in: a gRelease left from the last round would let the save
        // run through, and a stale gInSync would end the test's wait before the writer got there.
        std::lock_guard lk(gMu);
        gInSync = gRelease = false;
        gFail = fails;
      }
      // Installed only after the setup change has been saved; that save would otherwise wait at
      // its sync with nobody to release it.
      detail::SetFaultHookForTest(&holdAtSync);
      base::Error got;
      std::thread writer([&] {
        got = s->Mutate([&](State& st) {
          change.apply(st);
          return base::Error();
        });
      });
      {
        std::unique_lock lk(gMu);
        ASSERT_TRUE(gCv.wait_for(lk, std::chrono::seconds(30), [] { return gInSync; }));
      }
      // The writer is inside its sync: reads go through and see what was
      // committed, not what is on its way.
      EXPECT_EQ(s->Snapshot(), before);
      std::string kept;
      EXPECT_FALSE(s->View([&](const State& st) -> base::Error {
        if (auto e = s->Encoded(st, &st.Apps[0])) kept = e->str();
        return {};
      }));
      EXPECT_EQ(kept, json::Marshal(before.Apps[0]).value());
      // Secrets outside the records must be readable during the save too; none of the changes
      // touches this account.
      EXPECT_EQ(s->AccountSecret("acct_1").P8PEM, "KEY");
      {
        std::lock_guard lk(gMu);
        gRelease = true;
      }
      gCv.notify_all();
      // Joining comes before got is read, since the writer thread assigns it, and before the hook
      // is removed, since the save may still be inside it.
      writer.join();
      detail::SetFaultHookForTest(nullptr);
      EXPECT_EQ(static_cast<bool>(got), fails);
      EXPECT_EQ(base::Is(got, ErrSaveFailed), fails) << "a failed save is told apart from a refused change";
      EXPECT_EQ(s->Snapshot(), fails ? before : expected);
      if (fails) {
        EXPECT_EQ(ReadText(dir / "state.json"), fileBefore);
      }
      expectKeptReplies(*s);
      // What the next change saves holds every committed record as it was.
      ASSERT_FALSE(s->Mutate([](State& st) {
        // With the hook gone this save completes. Had a failed change lingered in the state or in
        // the kept pieces, it would reach the disk here and show up in the reopened store.
        st.Devices.push_back(model::Device{.ID = "device_after"});
        return base::Error();
      }));
      State next = fails ? before : expected;
      next.Devices.push_back(model::Device{.ID = "device_after"});
      EXPECT_EQ(s->Snapshot(), next);
      s.reset();
      auto again = Open(dir.path());
      ASSERT_TRUE(again.ok()) << again.error().what();
      EXPECT_EQ((*again)->Snapshot(), next);
    }
  }
}

}  // namespace encoded_test
}  // namespace vellumar::store
