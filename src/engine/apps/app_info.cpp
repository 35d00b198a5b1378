// App information and age rating: read (the default record for an app
// without one; refreshed from App Store Connect at most every minute in
// live mode) and change (written to App Store Connect first when live).
#include "engine/apps/app_info.h"

#include <algorithm>

#include "base/strings.h"
#include "engine/apps/app_services.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(appInfoChange);

namespace {

constexpr auto kAppInfoFreshness = std::chrono::seconds(60);

std::string appInfoKey(std::string_view appID) { return "app_info:" + std::string(appID); }

// The change laid over a stored record (and its app, which shares the name
// and primary locale).
void applyAppInfoChange(const appInfoChange& c, model::AppInfo& info, model::App& app) {
  if (c.Name && !base::IsBlank(*c.Name)) {
    info.Name = base::TrimSpaceCopy(*c.Name);
    app.Name = info.Name;
  }
  if (c.Subtitle) info.Subtitle = *c.Subtitle;
  if (c.PrimaryLocale && !base::IsBlank(*c.PrimaryLocale)) {
    info.PrimaryLocale = base::TrimSpaceCopy(*c.PrimaryLocale);
    app.PrimaryLocale = info.PrimaryLocale;
  }
  if (c.PrimaryCategory) info.PrimaryCategory = *c.PrimaryCategory;
  if (c.SecondaryCategory) info.SecondaryCategory = *c.SecondaryCategory;
  if (c.ContentRights) info.ContentRights = *c.ContentRights;
  if (c.PrivacyPolicyURL) info.PrivacyPolicyURL = *c.PrivacyPolicyURL;
  if (c.PrivacyChoicesURL) info.PrivacyChoicesURL = *c.PrivacyChoicesURL;
  if (c.Copyright) info.Copyright = *c.Copyright;
  if (c.AgeRating) info.AgeRating = mergeAgeRating(info.AgeRating, *c.AgeRating);
}

}  // namespace

void AppInfoHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/info", this, &AppInfoHandlers::handleAppInfoGet);
  t.route("PATCH /api/account/apps/{id}/info", this, &AppInfoHandlers::handleAppInfoUpdate);
}

void AppInfoHandlers::handleAppInfoGet(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(eng_.Store, id)) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, appInfoKey(id), kAppInfoFreshness, "App Store Connect 同步应用信息失败：",
                                [this, id](const base::Context& ctx) { return syncAppInfoRemote(eng_, ctx, id); }))
      return;
  }
  std::optional<model::AppInfo> info;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) {
      for (const auto& i : st.AppInfos)
        if (i.AppID == id) {
          info = i;
          return base::Error();
        }
      for (const auto& a : st.Apps)
        if (a.ID == id) {
          info = defaultAppInfo(a);
          break;
        }
      return base::Error();
    });
  }
  if (!info) return writeErr(w, 404, "app not found");
  writeData(w, 200, *info);
}

void AppInfoHandlers::handleAppInfoUpdate(net::ResponseWriter& w, net::Request& r) {
  appInfoChange change;
  if (auto err = decodeJSON(r, change)) return writeErr(w, 400, err.message());
  std::string id = r.PathValue("id");
  remoteWrite kit(eng_, w, r, "App Store Connect 更新应用信息失败：");
  model::AppInfo edited;
  // One stored change of the app's record (made from the app when there is
  // none); false when the request ended there.
  auto storeStep = [&](const std::function<void(model::AppInfo&, model::App&)>& edit, std::string done) {
    return kit.store(
        [&](store::State& st) -> base::Error {
          auto app = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; });
          if (app == st.Apps.end()) return errNotFound;
          auto info = std::find_if(st.AppInfos.begin(), st.AppInfos.end(),
                                   [&](const model::AppInfo& i) { return i.AppID == id; });
          model::AppInfo* rec = nullptr;
          if (info == st.AppInfos.end()) {
            st.AppInfos.push_back(defaultAppInfo(*app));
            rec = &st.AppInfos.back();
          } else {
            rec = &*info;
          }
          model::AppInfo was = *rec;
          edit(*rec, *app);
          if (!(*rec == was)) rec->UpdatedAt = base::Time::Now();
          edited = store::Clone(*rec);
          return {};
        },
        "app not found", std::move(done));
  };
  if (!eng_.IsDemo()) {
    if (!kit.remoteApp(id)) return;
    if (!updateAppInfoRemote(eng_, kit, change, storeStep)) return;
  }
  // Live, this keeps what App Store Connect has no place for (a copyright
  // without an editable version, texts without an app info).
  if (!storeStep(
          [&](model::AppInfo& rec, model::App& app) {
            applyAppInfoChange(change, rec, app);
            rec.UpdatedAt = base::Time::Now();
          },
          ""))
    return;

  // The app list and every version's localizations show the name too.
  std::vector<std::string> stale{appInfoKey(id), "apps"};
  (void)eng_.Store->View([&](const store::State& st) {
    for (const auto& a : st.Apps)
      if (a.ID == id) {
        for (const auto& v : a.Versions)
          if (!v.ID.empty()) stale.push_back("localizations:" + v.ID);
        break;
      }
    return base::Error();
  });
  kit.invalidate(stale);
  writeData(w, 200, edited);
}

}  // namespace vellumar::engine
