// App Store versions: list and get (refreshed from App Store Connect at most
// every 30 s in live mode), create (remote first when live, then stored,
// then its copyright and copied localizations pushed) and update (the
// remotely kept fields pushed first, everything stored afterwards).
#include "engine/apps/versions.h"

#include <algorithm>

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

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

std::optional<model::Version> versionCopy(const store::Store* s, std::string_view id, model::App* app) {
  std::optional<model::Version> out;
  if (!s) return out;
  (void)s->View([&](const store::State& st) {
    if (auto pos = findVersion(st, id)) {
      out = st.Apps[pos->app].Versions[pos->version];
      if (app) *app = st.Apps[pos->app];
    }
    return base::Error();
  });
  return out;
}

}  // namespace

void Server::registerVersionRoutes() {
  route("GET /api/account/apps/{id}/versions", &Server::handleVersionList);
  route("POST /api/account/apps/{id}/versions", &Server::handleVersionCreate);
  route("GET /api/account/versions/{id}", &Server::handleVersionGet);
  route("PATCH /api/account/versions/{id}", &Server::handleVersionUpdate);
}

std::optional<model::Version> Server::snapshotVersion(std::string_view id, model::App* app) const {
  return versionCopy(Store, id, app);
}

void Server::handleVersionList(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(Store, id)) return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, versionsKey(id), kVersionsFreshness, "App Store Connect 同步版本失败：",
                           [this, id](const base::Context& ctx) { return syncVersionsRemote(ctx, id); }))
      return;
  }
  bool found = writeStateFound(w, Store, [&](const store::State& st) -> const std::vector<model::Version>* {
    for (const auto& a : st.Apps)
      if (a.ID == id) return &a.Versions;
    return nullptr;
  });
  if (!found) writeErr(w, 404, "app not found");
}

void Server::handleVersionGet(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  auto stored = [&](const store::State& st) -> const model::Version* {
    auto pos = findVersion(st, id);
    return pos ? &st.Apps[pos->app].Versions[pos->version] : nullptr;
  };
  if (!IsDemo()) {
    std::optional<std::string> appID;
    (void)Store->View([&](const store::State& st) -> base::Error {
      if (auto pos = findVersion(st, id)) appID = st.Apps[pos->app].ID;
      return {};
    });
    if (!appID) return writeErr(w, 404, "version not found");
    if (!refreshListCached(w, r, versionsKey(*appID), kVersionsFreshness, "App Store Connect 同步版本详情失败：",
                           [this, appID = *appID](const base::Context& ctx) { return syncVersionsRemote(ctx, appID); }))
      return;
  }
  if (!writeStateFound(w, Store, stored)) writeErr(w, 404, "version not found");
}

void Server::handleVersionCreate(net::ResponseWriter& w, net::Request& r) {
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
  auto app = snapshotApp(appID);
  if (!app) return writeErr(w, 404, "app not found");
  std::string platform = apple::NormalizeBuildPlatform(base::FirstNonEmpty({body.Platform, app->Platform, "IOS"}));
  std::string releaseType = base::IsBlank(body.ReleaseType) ? std::string("MANUAL") : body.ReleaseType;
  bool live = !IsDemo();

  // A new version can be prepared and submitted: it starts where App Store
  // Connect starts its own, and a live one takes the state it was given.
  std::string remoteID, state(kNewVersionState);
  if (live) {
    auto made = createRemoteVersion(r.Ctx, body.VersionString, platform, releaseType, *app);
    if (!made.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建版本失败：", made.error(), {});
    remoteID = made->ID;
    state = remoteVersionState(*made);
  }

  model::Version created;
  model::App owner;
  bool duplicate = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto it = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; });
    if (it == st.Apps.end()) return errNotFound;
    for (const auto& v : it->Versions)
      if (v.VersionString == body.VersionString && apple::NormalizeBuildPlatform(v.Platform) == platform) {
        duplicate = true;
        return base::Errorf("version {} already exists", body.VersionString);
      }
    model::Version v;
    if (!base::IsBlank(remoteID)) {
      v.ID = remoteID;
    } else {
      auto id = model::NewID(model::kPrefixVersion);
      if (!id.ok()) return id.error();
      v.ID = *id;
    }
    v.AppID = appID;
    v.VersionString = body.VersionString;
    v.BuildNumber = body.BuildNumber;
    v.Copyright = body.Copyright;
    v.Platform = platform;
    v.ReleaseType = releaseType;
    v.State = state;
    v.CreatedAt = base::Time::Now();
    if (!body.CopyFrom.empty()) {
      for (const auto& src : it->Versions) {
        if (src.ID != body.CopyFrom) continue;
        for (const auto& l : src.Localizations) {
          model::Localization copy = store::Clone(l);
          auto id = model::NewID(model::kPrefixLocalization);
          if (!id.ok()) return id.error();
          copy.ID = *id;
          v.Localizations.push_back(std::move(copy));
        }
      }
    }
    it->Versions.push_back(v);
    created = store::Clone(it->Versions.back());
    owner = *it;
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (duplicate) return writeErr(w, 409, err.message());
  if (err) return writeErr(w, 500, err.message());

  if (live) {
    // The version is stored by now: a copyright App Store Connect refuses
    // stays a local value, while a localization it refuses is reported.
    if (!body.Copyright.empty())
      (void)updateVersionFullRemote(r.Ctx, json::Object{{"copyright", body.Copyright}}, std::nullopt, std::nullopt,
                                    owner, created);
    for (const auto& l : created.Localizations)
      if (auto perr = upsertLocalizationRemote(r.Ctx, owner, created, l))
        return writeAppleErrWithLogs(w, "App Store Connect 复制版本本地化失败：", perr, {});
  }
  syncCache.invalidate(std::vector<std::string>{versionsKey(appID), "apps"});
  writeData(w, 200, created);
}

void Server::handleVersionUpdate(net::ResponseWriter& w, net::Request& r) {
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
  if (!IsDemo()) {
    json::Object attrs;
    if (body.ReleaseType && !body.ReleaseType->empty()) attrs["releaseType"] = *body.ReleaseType;
    if (body.Copyright) attrs["copyright"] = *body.Copyright;
    if (!attrs.empty() || body.PhasedRelease || body.ReviewDetail) {
      model::App app;
      if (auto ver = snapshotVersion(id, &app)) {
        if (auto err = updateVersionFullRemote(r.Ctx, attrs, body.PhasedRelease, body.ReviewDetail, app, *ver))
          return writeAppleErrWithLogs(w, "App Store Connect 更新版本失败：", err, {});
      }
    }
  }
  model::Version edited;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findVersion(st, id);
    if (!pos) return errNotFound;
    model::Version& v = st.Apps[pos->app].Versions[pos->version];
    if (body.BuildNumber) v.BuildNumber = *body.BuildNumber;
    if (body.State && !body.State->empty()) v.State = *body.State;
    if (body.ReleaseType && !body.ReleaseType->empty()) v.ReleaseType = *body.ReleaseType;
    if (body.Copyright) v.Copyright = *body.Copyright;
    if (body.PhasedRelease) v.PhasedRelease = *body.PhasedRelease;
    if (body.ReviewDetail) v.ReviewDetail = *body.ReviewDetail;
    edited = store::Clone(v);
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "version not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate(std::vector<std::string>{versionsKey(edited.AppID), "app_info:" + edited.AppID});
  writeData(w, 200, edited);
}

}  // namespace vellumar::engine
