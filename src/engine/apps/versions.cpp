// App Store versions: list and get (refreshed from App Store Connect at most
// every 30 s in live mode), create and update. Live, a create makes the
// version at App Store Connect (or adopts the one of that string there),
// stores it, then sets its copyright and copies localizations, each stored
// as App Store Connect takes it; an update writes each remotely kept field
// and stores it once it holds.
#include "engine/apps/app_services.h"
#include "engine/apps/versions.h"

#include <algorithm>
#include <functional>
#include <map>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "engine/apps/app_info.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/remote_write.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Plain strings, so a member left out and one sent empty look the same to handleVersionCreate; it
// insists on version_string alone and fills in or ignores the rest when empty.
struct versionCreateBody {
  std::string VersionString, BuildNumber, Platform, ReleaseType, Copyright, CopyFrom;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("version_string", &versionCreateBody::VersionString),
                      Field("build_number", &versionCreateBody::BuildNumber),
                      Field("platform", &versionCreateBody::Platform),
                      Field("release_type", &versionCreateBody::ReleaseType),
                      Field("copyright", &versionCreateBody::Copyright),
                      Field("copy_from", &versionCreateBody::CopyFrom)};
  }
};
VELLUMAR_JSON_DECLARE(versionCreateBody);
VELLUMAR_JSON_DEFINE(versionCreateBody);

// Absent and null members are not given.
struct versionUpdateBody {
  std::optional<std::string> BuildNumber, State, ReleaseType, Copyright, PhasedRelease, ReviewDetail;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("build_number", &versionUpdateBody::BuildNumber),
                      Field("state", &versionUpdateBody::State),
                      Field("release_type", &versionUpdateBody::ReleaseType),
                      Field("copyright", &versionUpdateBody::Copyright),
                      Field("phased_release", &versionUpdateBody::PhasedRelease),
                      Field("review_detail", &versionUpdateBody::ReviewDetail)};
  }
};
VELLUMAR_JSON_DECLARE(versionUpdateBody);
VELLUMAR_JSON_DEFINE(versionUpdateBody);

// Copies the version, and its app when the caller passes one, while the View is open, so the
// caller can go on without holding the state. A null store or unknown id gives nullopt and leaves
// *app as it was.
std::optional<model::Version> versionCopy(const store::Store* s, std::string_view id, model::App* app) {
  std::optional<model::Version> out;
  if (!s) return out;
  (void)s->View([&](const store::State& st) {
    // The position is a pair of indexes into this state; they are used within the same View
    // because a later mutation may shift them.
    if (auto pos = findVersion(st, id)) {
      out = st.Apps[pos->app].Versions[pos->version];
      if (app) *app = st.Apps[pos->app];
    }
    // Not finding the id is no error here; the empty optional tells the caller.
    return base::Error();
  });
  return out;
}

// Demo mode: the version made here, its copied localizations with new
// local ids; a version string taken on the platform is refused.
void createVersionDemo(EngineContext& s, net::ResponseWriter& w, const versionCreateBody& body, const model::App& app,
                       const std::string& platform, const std::string& releaseType, const model::Version* source) {
  model::Version created;
  // Set only for a taken version string, so the reply can be a 409 with the message; the error
  // itself carries no sentinel to test for.
  bool duplicate = false;
  // A null store is treated as a missing app and ends in the same 404.
  base::Error err = s.Store ? s.Store->Mutate([&](store::State& st) -> base::Error {
    // The app passed in is a snapshot from before this mutation, so it is found again by id and
    // may be gone by now.
    auto it = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == app.ID; });
    if (it == st.Apps.end()) return errNotFound;
    // Checked in the same mutation that adds the version, so no other write can slip in between.
    // Stored platforms are normalized before comparing because the platform argument already is:
    // "1.2" for one platform does not block "1.2" for another.
    for (const auto& v : it->Versions)
      if (v.VersionString == body.VersionString && apple::NormalizeBuildPlatform(v.Platform) == platform) {
        duplicate = true;
        return base::Errorf("version {} already exists", body.VersionString);
      }
    model::Version v;
    // A failed id returns before the push below, so no half-built version reaches the list.
    auto id = model::NewID(model::kPrefixVersion);
    if (!id.ok()) return id.error();
    v.ID = *id;
    v.AppID = app.ID;
    v.VersionString = body.VersionString;
    v.BuildNumber = body.BuildNumber;
    v.Copyright = body.Copyright;
    v.Platform = platform;
    v.ReleaseType = releaseType;
    // A new version can be prepared and submitted: it starts where App
    // Store Connect starts its own.
    v.State = kNewVersionState;
    v.CreatedAt = base::Time::Now();
    if (source) {
      // The source pointer belongs to the snapshot; only its id is used, and the localizations
      // come from the state as it is now. A source removed meanwhile gives a version without
      // localizations.
      for (const auto& src : it->Versions) {
        if (src.ID != source->ID) continue;
        for (const auto& l : src.Localizations) {
          // Only the localization's own id is replaced below; whatever is nested in the clone
          // keeps the ids of the source.
          model::Localization copy = store::Clone(l);
          auto locID = model::NewID(model::kPrefixLocalization);
          if (!locID.ok()) return locID.error();
          copy.ID = *locID;
          v.Localizations.push_back(std::move(copy));
        }
      }
    }
    // Comes after the copy loop: growing Versions may move its elements, which would leave src and
    // the loop's iterators dangling.
    it->Versions.push_back(v);
    created = store::Clone(it->Versions.back());
    return {};
  })
                          : errNotFound;
  // The order matters: the missing app first, then the duplicate, and what remains is a general
  // store failure.
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (duplicate) return writeErr(w, 409, err.message());
  if (err) return writeMutateErr(s, w, err, "app not found");
  // The new version shows in the app's version list and in the apps list, so both cached syncs are
  // dropped.
  s.syncCache.invalidate(std::vector<std::string>{versionsKey(app.ID), "apps"});
  writeData(w, 200, created);
}

// One stored change of the new version, named for a failure reply: false
// when the request ended there.
using versionStoreStep = std::function<bool(const std::function<void(model::Version&)>&, std::string)>;

// copy_from, live: each locale of the source made on the new version with
// the texts App Store Connect holds for the source, stored as it is made.
// A locale the new version already has there (a retry's) keeps its texts.
bool copyLocalizationsRemote(EngineContext& s, remoteWrite& kit, const model::App& app, const model::Version& source,
                             const std::string& remoteVersionID, const versionStoreStep& storeVersion) {
  // False means the reply is already written, by kit.fail or by storeVersion, and the caller must
  // just return. Locales stored before the failure stay stored.
  const base::Context& ctx = kit.ctx();
  // The texts App Store Connect holds for the source now (a colleague's
  // edits included); the stored ones only for a locale never sent there.
  std::vector<model::Localization> texts = source.Localizations;
  // A source with a local id was never sent to App Store Connect, so there is nothing to list
  // under it and the stored texts are used as they are.
  if (!model::HasLocalPrefix(source.ID, model::kPrefixVersion)) {
    auto listed = kit.asc().ListAppStoreVersionLocalizations(ctx, source.ID);
    if (!listed.ok()) {
      kit.fail(listed.error());
      return false;
    }
    for (const auto& r : *listed) {
      model::Localization fresh = localizationFromRemote(r);
      // Merged by locale key: with en-US and ja stored and en-US and fr listed, texts becomes
      // en-US as listed, ja as stored, then fr as listed.
      auto same = std::find_if(texts.begin(), texts.end(), [&](const model::Localization& l) {
        return localeKey(l.Locale) == localeKey(fresh.Locale);
      });
      if (same != texts.end()) *same = std::move(fresh);
      else texts.push_back(std::move(fresh));
    }
  }
  // Names and subtitles belong to the app, not to a version: one the app
  // info lacks is made from the source's stored texts, one it has is kept.
  std::map<std::string, apple::ASCResource> names;
  // Both listings are read before the first localization is made, so a failure up to this point
  // leaves the new version without any partial copy.
  auto infos = kit.asc().ListAppInfos(ctx, kit.remoteAppID());
  if (!infos.ok()) {
    kit.fail(infos.error());
    return false;
  }
  std::optional<apple::ASCResource> info = pickAppInfoResource(infos->Data);
  // Without an app info, names stays empty and each locale falls through to the last branch below,
  // which takes its name from the stored copy.
  if (info) {
    auto locs = remoteAppInfoLocalizations(ctx, kit.asc(), *info, infos->Included);
    if (!locs.ok()) {
      kit.fail(locs.error());
      return false;
    }
    for (auto& l : *locs) names[localeKey(l.Attrs<apple::AppInfoLocalizationNameAttrs>().Locale)] = std::move(l);
  }
  for (const auto& l : texts) {
    std::string key = localeKey(l.Locale);
    // A record without a usable locale cannot be matched or created, so it is left out.
    if (key.empty()) continue;
    auto got = upsertRemoteVersionLocalization(s.writeLocks, ctx, kit.asc(), remoteVersionID, l, false);
    if (!got.ok()) {
      kit.fail(got.error());
      return false;
    }
    // Looked up in the source rather than in texts, whose entries may have been replaced by listed
    // ones; names and media sets are taken from the stored record. Stays null for a locale found
    // only at App Store Connect. The loop variable s hides the engine context for this one
    // statement.
    const model::Localization* stored = nullptr;
    for (const auto& s : source.Localizations)
      if (localeKey(s.Locale) == key) stored = &s;
    // Built from the reply, not from l: a locale that was already there keeps its texts, which may
    // differ from the source's.
    model::Localization rec = localizationFromRemote(*got);
    // The copy lists the source's media sets with their ids, as a demo copy
    // does; deleting through it stays local.
    if (stored) {
      rec.ScreenshotSets = stored->ScreenshotSets;
      rec.PreviewSets = stored->PreviewSets;
    }
    // Puts the name and subtitle into rec and stores it on the version. It can run twice for one
    // locale; rec is shared, so the second call replaces the first record instead of adding
    // another. An empty name falls back to the app's.
    auto keep = [&](const std::string& name, const std::string& subtitle, std::string done) {
      rec.Name = name.empty() ? app.Name : name;
      rec.Subtitle = subtitle;
      return storeVersion(
          [&](model::Version& v) {
            // Matching by locale key as well as by id lets a record stored earlier under another
            // id be replaced, so the locale is not listed twice.
            for (auto& have : v.Localizations)
              if (have.ID == rec.ID || localeKey(have.Locale) == key) {
                have = rec;
                return;
              }
            v.Localizations.push_back(rec);
          },
          std::move(done));
    };
    // Three cases: the app info has the locale, and its name wins; it lacks the locale but the
    // source has a stored name, which is then made there; otherwise the stored name, or the app's,
    // is kept in the store only.
    if (auto n = names.find(key); n != names.end()) {
      auto a = n->second.Attrs<apple::AppInfoLocalizationNameAttrs>();
      if (!keep(a.Name, a.Subtitle, "copied localization " + l.Locale)) return false;
    } else if (info && stored && !base::IsBlank(stored->Name)) {
      // Stored as soon as App Store Connect holds it, under the app's name
      // until its own is made on the app info (a step that may fail).
      if (!keep("", "", "copied localization " + l.Locale)) return false;
      json::Object attrs{{"name", base::TrimSpaceCopy(stored->Name)}};
      // A blank subtitle is left out of the request rather than sent as an empty value.
      if (!base::IsBlank(stored->Subtitle)) attrs["subtitle"] = base::TrimSpaceCopy(stored->Subtitle);
      auto made = upsertRemoteAppInfoLocalization(s.writeLocks, ctx, kit.asc(), kit.remoteAppID(), l.Locale, attrs);
      // Having no app info to write to is tolerated: the localization is already stored under the
      // app's name and stays so. Any other error ends the request.
      if (!made.ok() && !base::Is(made.error(), errNoAppInfo)) {
        kit.fail(made.error());
        return false;
      }
      if (made.ok()) {
        auto a = made->Attrs<apple::AppInfoLocalizationNameAttrs>();
        // Remembered so that a later entry with the same locale key takes the first branch instead
        // of making the name again. The attributes are read before the move.
        names[key] = std::move(*made);
        if (!keep(a.Name, a.Subtitle, "named localization " + l.Locale)) return false;
      }
    } else if (!keep(stored ? stored->Name : "", stored ? stored->Subtitle : "", "copied localization " + l.Locale)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Under apps the {id} is an app id, under versions a version id; the handlers read both through
// the same path value.
void VersionHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/versions", this, &VersionHandlers::handleVersionList);
  t.route("POST /api/account/apps/{id}/versions", this, &VersionHandlers::handleVersionCreate);
  t.route("GET /api/account/versions/{id}", this, &VersionHandlers::handleVersionGet);
  t.route("PATCH /api/account/versions/{id}", this, &VersionHandlers::handleVersionUpdate);
}

// Gives code outside this file access to versionCopy on the engine's store, with the same rules
// for null and unknown ids.
std::optional<model::Version> snapshotVersion(EngineContext& eng, std::string_view id, model::App* app) {
  return versionCopy(eng.Store, id, app);
}

void VersionHandlers::handleVersionList(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // Tested before the sync, so an unknown app gets its 404 without a call to App Store Connect.
  if (!appInState(eng_.Store, id)) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    // False means the reply has been written. The cache key is the one handleVersionGet uses, so a
    // list and a get of the same app share one sync within the freshness window.
    if (!eng_.refreshListCached(w, r, versionsKey(id), kVersionsFreshness, "App Store Connect 同步版本失败：",
                                [this, id](const base::Context& ctx) { return syncVersionsRemote(eng_, ctx, id); }))
      return;
  }
  // The app is looked up again because the sync ran in between and the state may have changed; a
  // null result becomes the 404 below.
  bool found = writeStateFound(w, eng_.Store, [&](const store::State& st) -> const std::vector<model::Version>* {
    for (const auto& a : st.Apps)
      if (a.ID == id) return &a.Versions;
    return nullptr;
  });
  if (!found) writeErr(w, 404, "app not found");
}

void VersionHandlers::handleVersionGet(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // Run against the state when the reply is written, after any sync, so the returned pointer is
  // not held across it.
  auto stored = [&](const store::State& st) -> const model::Version* {
    auto pos = findVersion(st, id);
    return pos ? &st.Apps[pos->app].Versions[pos->version] : nullptr;
  };
  if (!eng_.IsDemo()) {
    // The sync works on a whole app, so the version's app must be known first. Its id is copied
    // out because nothing pointing into the state may outlive the View.
    std::optional<std::string> appID;
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      if (auto pos = findVersion(st, id)) appID = st.Apps[pos->app].ID;
      return {};
    });
    // A version unknown to the store is refused here; it is not searched for at App Store Connect.
    if (!appID) return writeErr(w, 404, "version not found");
    if (!eng_.refreshListCached(
            w, r, versionsKey(*appID), kVersionsFreshness, "App Store Connect 同步版本详情失败：",
            [this, appID = *appID](const base::Context& ctx) { return syncVersionsRemote(eng_, ctx, appID); }))
      return;
  }
  // The sync may have removed the version, so being found earlier does not guarantee it is found
  // now.
  if (!writeStateFound(w, eng_.Store, stored)) writeErr(w, 404, "version not found");
}

void VersionHandlers::handleVersionCreate(net::ResponseWriter& w, net::Request& r) {
  versionCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (body.VersionString.empty()) return writeErr(w, 400, "version_string is required");
  if (auto bad = firstTextTooLong({{"version_string", body.VersionString},
                                   {"build_number", body.BuildNumber},
                                   {"platform", body.Platform},
                                   {"release_type", body.ReleaseType},
                                   {"copyright", body.Copyright},
                                   {"copy_from", body.CopyFrom}});
      !bad.empty())
    return writeErr(w, 400, bad);
  std::string appID = r.PathValue("id");
  // A snapshot that the rest of the handler reads without holding the store. Changes go through
  // mutations that find the app again by id.
  auto app = eng_.snapshotApp(appID);
  if (!app) return writeErr(w, 404, "app not found");
  // The request wins, then the app's platform, then IOS. Normalized once here, so later
  // comparisons need to normalize only the stored side.
  std::string platform = apple::NormalizeBuildPlatform(base::FirstNonEmpty({body.Platform, app->Platform, "IOS"}));
  std::string releaseType = base::IsBlank(body.ReleaseType) ? std::string("MANUAL") : body.ReleaseType;
  // Points into app->Versions, so the snapshot must stay unchanged and alive until the copy is
  // done.
  const model::Version* source = nullptr;
  // A copy_from naming no version of this app copies nothing.
  if (!body.CopyFrom.empty())
    for (const auto& v : app->Versions)
      if (v.ID == body.CopyFrom) source = &v;
  if (eng_.IsDemo()) return createVersionDemo(eng_, w, body, *app, platform, releaseType, source);

  remoteWrite kit(eng_, w, r, "App Store Connect 创建版本失败：");
  if (!kit.remoteApp(appID)) return;
  // The stored version of this string and platform (a retry's, or one never
  // sent there) is the one App Store Connect makes or already holds.
  model::Version draft;
  // With no match the draft stays empty and has no id; with several, the last one is taken.
  for (const auto& v : app->Versions)
    if (v.VersionString == body.VersionString && apple::NormalizeBuildPlatform(v.Platform) == platform) draft = v;
  // A local id means nothing to App Store Connect, so it is cleared and the lookup has to go by
  // version string and platform.
  if (model::HasLocalPrefix(draft.ID, model::kPrefixVersion)) draft.ID.clear();
  draft.VersionString = body.VersionString;
  draft.Platform = platform;
  draft.ReleaseType = releaseType;
  auto made = remoteVersion(eng_, kit.ctx(), true, *app, draft);
  if (!made.ok()) return kit.fail(made.error());
  // A reference into made, which therefore has to live to the end of the handler.
  const apple::ASCResource& remote = made->version;
  const auto remoteAttrs = remote.Attrs<apple::AppStoreVersionAttrs>();
  // Noted only when a version was really made; adopting an existing one changed nothing at App
  // Store Connect.
  if (made->created) kit.did("created version " + body.VersionString);

  // Refreshed by each storeVersion call, so the final reply shows the version after the last step
  // that was stored.
  model::Version created;
  // Finds the version by remote id, then by string and platform, and adds one if both fail. A
  // locally made "1.2" is thus found by its string on the first call, takes the remote id, and is
  // found by id from then on.
  auto storeVersion = [&](const std::function<void(model::Version&)>& edit, std::string done) {
    return kit.store(
        [&](store::State& st) -> base::Error {
          auto it = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; });
          if (it == st.Apps.end()) return errNotFound;
          auto v = std::find_if(it->Versions.begin(), it->Versions.end(),
                                [&](const model::Version& x) { return x.ID == remote.ID; });
          if (v == it->Versions.end())
            v = std::find_if(it->Versions.begin(), it->Versions.end(), [&](const model::Version& x) {
              return x.VersionString == body.VersionString && apple::NormalizeBuildPlatform(x.Platform) == platform;
            });
          if (v == it->Versions.end()) {
            // The id and state are not set here; the first edit, which runs right after, supplies
            // both.
            model::Version fresh;
            fresh.AppID = appID;
            fresh.VersionString = body.VersionString;
            fresh.BuildNumber = body.BuildNumber;
            fresh.Platform = platform;
            fresh.CreatedAt = base::Time::Now();
            it->Versions.push_back(std::move(fresh));
            // Taken anew because the push may have moved the vector's elements and invalidated v.
            v = std::prev(it->Versions.end());
          }
          edit(*v);
          created = store::Clone(*v);
          return {};
        },
        "app not found", std::move(done));
  };
  // Stored as App Store Connect holds it, before anything else is sent.
  if (!storeVersion(
          [&](model::Version& v) {
            // Replaces a local id if the record had one, so later steps and requests address the
            // version by its App Store Connect id.
            v.ID = remote.ID;
            v.State = remoteVersionState(remote);
            v.ReleaseType = base::FirstNonEmpty({remoteAttrs.ReleaseType, releaseType});
            v.Copyright = remoteAttrs.Copyright;
            // A build number already stored is kept; the request's only fills an empty one.
            if (v.BuildNumber.empty()) v.BuildNumber = body.BuildNumber;
          },
          ""))
    return;

  remoteWriter writer = kit.writer();
  json::Object attrs;
  if (!body.Copyright.empty() && remoteAttrs.Copyright != body.Copyright) attrs["copyright"] = body.Copyright;
  // Tests the request's own value, not the defaulted one: an adopted version set to AFTER_APPROVAL
  // is not sent MANUAL just because release_type was left out.
  if (!base::IsBlank(body.ReleaseType) && remoteAttrs.ReleaseType != releaseType)
    attrs["releaseType"] = releaseType;
  if (!attrs.empty()) {
    if (auto err = pushVersionAttributes(kit.ctx(), writer, remote.ID, attrs)) return kit.fail(err);
    if (!storeVersion(
            [&](model::Version& v) {
              if (!body.Copyright.empty()) v.Copyright = body.Copyright;
              v.ReleaseType = releaseType;
            },
            "set the version's copyright and release type"))
      return;
  }
  // Last, since the localizations hang on the remote version id and are stored through
  // storeVersion.
  if (source && !copyLocalizationsRemote(eng_, kit, *app, *source, remote.ID, storeVersion)) return;
  kit.invalidate({versionsKey(appID), "apps", "localizations:" + remote.ID});
  writeData(w, 200, created);
}

void VersionHandlers::handleVersionUpdate(net::ResponseWriter& w, net::Request& r) {
  versionUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (auto bad = firstTextTooLong({{"build_number", givenText(body.BuildNumber)},
                                   {"state", givenText(body.State)},
                                   {"release_type", givenText(body.ReleaseType)},
                                   {"copyright", givenText(body.Copyright)},
                                   {"phased_release", givenText(body.PhasedRelease)},
                                   {"review_detail", givenText(body.ReviewDetail), true}});
      !bad.empty())
    return writeErr(w, 400, bad);
  std::string id = r.PathValue("id");
  // Copies of the version and its app, enough for liveVersion to work from; an unknown id ends
  // here, before any remote call.
  auto at = copyVersionAt(eng_.Store, id);
  if (!at) return writeErr(w, 404, "version not found");
  bool live = !eng_.IsDemo();
  // Made in demo mode too, because kit.store and kit.invalidate serve both modes.
  remoteWrite kit(eng_, w, r, "App Store Connect 更新版本失败：");
  model::Version edited;
  // Finds the version again by id on each call, since the state can change while a remote write is
  // under way, and leaves the latest copy in edited.
  auto storeStep = [&](const std::function<void(model::Version&)>& edit, std::string done) {
    return kit.store(store::Scope::AppOfVersion(id),
        [&](store::State& st) -> base::Error {
          auto pos = findVersion(st, id);
          if (!pos) return errNotFound;
          model::Version& v = st.Apps[pos->app].Versions[pos->version];
          edit(v);
          edited = store::Clone(v);
          return {};
        },
        "version not found", std::move(done));
  };
  // What App Store Connect keeps is written there step by step, each step
  // stored once it holds.
  json::Object attrs;
  if (body.ReleaseType && !body.ReleaseType->empty()) attrs["releaseType"] = *body.ReleaseType;
  if (body.Copyright) attrs["copyright"] = *body.Copyright;
  // Build number and state are not part of this test: a live request with only those makes no
  // remote call and goes straight to the last store step.
  if (live && (!attrs.empty() || body.PhasedRelease || body.ReviewDetail)) {
    apple::ASCResource remote;
    // False means the reply is already written. Otherwise remote holds the version whose id and
    // state the pushes below use.
    if (!liveVersion(eng_, kit, w, at->app, at->ver, remote)) return;
    remoteWriter writer = kit.writer();
    if (!attrs.empty()) {
      if (auto err = pushVersionAttributes(kit.ctx(), writer, remote.ID, attrs)) return kit.fail(err);
      if (!storeStep(
              [&](model::Version& v) {
                if (body.ReleaseType && !body.ReleaseType->empty()) v.ReleaseType = *body.ReleaseType;
                if (body.Copyright) v.Copyright = *body.Copyright;
              },
              "updated the version's attributes"))
        return;
    }
    if (body.PhasedRelease) {
      if (auto err = pushPhasedRelease(kit.ctx(), writer, remote.ID, *body.PhasedRelease, remoteVersionState(remote)))
        return kit.fail(err);
      if (!storeStep([&](model::Version& v) { v.PhasedRelease = *body.PhasedRelease; }, "set the phased release"))
        return;
    }
    if (body.ReviewDetail) {
      // Notes of only spaces become empty after trimming and take the second branch, so "  "
      // clears the notes while " Use the test login " is sent without its outer spaces.
      std::string notes = base::TrimSpaceCopy(*body.ReviewDetail);
      // The detail App Store Connect then holds (made for the notes when
      // the version had none) is stored with them.
      std::optional<apple::ASCResource> detail;
      if (!notes.empty()) {
        auto got = upsertRemoteReviewDetail(kit.ctx(), writer, remote.ID, json::Object{{"notes", notes}});
        if (!got.ok()) return kit.fail(got.error());
        detail = std::move(*got);
      } else if (auto err = pushReviewNotes(kit.ctx(), writer, remote.ID, notes)) {
        return kit.fail(err);
      }
      if (!storeStep(
              [&](model::Version& v) {
                v.ReviewDetail = notes;
                // With empty notes no detail comes back, and the stored review info keeps its id.
                if (detail && !detail->ID.empty()) {
                  // Review info already stored keeps its other fields and only gets the id and
                  // notes; it is filled from the detail only when there was none.
                  if (!v.ReviewInfo) {
                    v.ReviewInfo.emplace();
                    reviewInfoFromRemote(*detail, *v.ReviewInfo);
                  }
                  v.ReviewInfo->ID = detail->ID;
                }
                // The notes live in two places, ReviewDetail and ReviewInfo, and both are set in
                // one step so they cannot differ.
                if (v.ReviewInfo) v.ReviewInfo->Notes = notes;
              },
              "set the review notes"))
        return;
    }
  }
  // Runs on each path that gets this far, even with nothing to change, because it also fills
  // edited for the reply. In live mode it is the only place where build number and state are
  // stored.
  if (!storeStep(
          [&](model::Version& v) {
            if (body.BuildNumber) v.BuildNumber = *body.BuildNumber;
            if (body.State && !body.State->empty()) v.State = *body.State;
            if (live) return;  // the rest is stored above, as App Store Connect took it
            if (body.ReleaseType && !body.ReleaseType->empty()) v.ReleaseType = *body.ReleaseType;
            if (body.Copyright) v.Copyright = *body.Copyright;
            if (body.PhasedRelease) v.PhasedRelease = *body.PhasedRelease;
            if (body.ReviewDetail) v.ReviewDetail = *body.ReviewDetail;
          },
          ""))
    return;
  // The app id is read from edited, so this has to follow a store step that succeeded.
  kit.invalidate({versionsKey(edited.AppID), "app_info:" + edited.AppID});
  writeData(w, 200, edited);
}

}  // namespace vellumar::engine
