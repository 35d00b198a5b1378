// App information on App Store Connect: the refresh that rebuilds an app's
// stored record from the app, its app-info records and its versions, and
// the update that writes a change there in a fixed order (categories,
// localization, age rating, app, version copyright) before it is stored.
#include <algorithm>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "engine/apps/app_info.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "store/store.h"

namespace vellumar::engine {

using apple::ASCResource;

namespace {

// The version states in which App Store Connect takes a new copyright.
bool copyrightEditable(std::string_view state) {
  return state == "PREPARE_FOR_SUBMISSION" || state == "DEVELOPER_REJECTED" || state == "METADATA_REJECTED" ||
         state == "INVALID_BINARY";
}

// The stored record as App Store Connect describes the app.
model::AppInfo appInfoFromRemote(const model::App& app, const ASCResource& remoteApp,
                                 const apple::ASCListResult& infos, const std::vector<ASCResource>* versions) {
  model::AppInfo rec = defaultAppInfo(app);
  std::string nameFromApp = base::FirstNonEmpty({remoteApp.AttrString("name"), app.Name});
  rec.Name = nameFromApp;
  rec.PrimaryLocale = base::FirstNonEmpty({remoteApp.AttrString("primaryLocale"), app.PrimaryLocale, "en-US"});
  std::string rights = remoteApp.AttrString("contentRightsDeclaration");
  rec.ContentRights = base::IsBlank(rights) ? std::string("DOES_NOT_USE_THIRD_PARTY_CONTENT") : rights;
  if (versions)
    for (const auto& v : *versions)
      if (std::string c = v.AttrString("copyright"); !c.empty()) {
        rec.Copyright = c;
        break;
      }
  if (auto info = pickAppInfoResource(infos.Data)) {
    if (std::string p = info->RelID("primaryCategory"); !p.empty()) rec.PrimaryCategory = p;
    if (std::string s = info->RelID("secondaryCategory"); !s.empty()) rec.SecondaryCategory = s;
    std::string declID = info->RelID("ageRatingDeclaration");
    for (const auto& inc : infos.Included)
      if (inc.Type == "ageRatingDeclarations" && (declID.empty() || inc.ID == declID))
        rec.AgeRating = mapAgeRatingFromASC(inc, rec.AgeRating);
    auto locs = filterAppInfoLocalizations(*info, infos.Included);
    const ASCResource* chosen = nullptr;
    for (const auto& l : locs)
      if (base::EqualFold(l.AttrString("locale"), rec.PrimaryLocale)) {
        chosen = &l;
        break;
      }
    if (!chosen && !locs.empty()) chosen = &locs.front();
    if (chosen) {
      rec.Name = base::FirstNonEmpty({chosen->AttrString("name"), nameFromApp});
      rec.Subtitle = chosen->AttrString("subtitle");
      rec.PrivacyPolicyURL = chosen->AttrString("privacyPolicyUrl");
      rec.PrivacyChoicesURL = chosen->AttrString("privacyChoicesUrl");
    }
  }
  rec.UpdatedAt = base::Time::Now();
  return rec;
}

// A given text for the localization: trimmed, or null when blank; the null
// only when the localization holds something to clear.
void putClearable(json::Object& attrs, std::string_view name, const std::optional<std::string>& given,
                  const ASCResource& current) {
  if (!given) return;
  auto text = base::TrimSpace(*given);
  if (!text.empty()) attrs[std::string(name)] = std::string(text);
  else if (!current.AttrString(name).empty()) attrs[std::string(name)] = json::Value();
}

void putNonBlank(json::Object& attrs, std::string_view name, const std::optional<std::string>& given) {
  if (given && !base::IsBlank(*given)) attrs[std::string(name)] = base::TrimSpaceCopy(*given);
}

base::Error updateAppInfoLocalization(const base::Context& ctx, const apple::ASC& api, const model::App& app,
                                      const ASCResource& info, const apple::ASCListResult& infos,
                                      const appInfoChange& c) {
  bool localeGiven = c.PrimaryLocale && !base::IsBlank(*c.PrimaryLocale);
  std::string target = localeGiven ? base::TrimSpaceCopy(*c.PrimaryLocale)
                                   : base::FirstNonEmpty({app.PrimaryLocale, "en-US"});
  auto locs = filterAppInfoLocalizations(info, infos.Included);
  const ASCResource* current = nullptr;
  for (const auto& l : locs)
    if (base::EqualFold(l.AttrString("locale"), target)) {
      current = &l;
      break;
    }
  if (!current && !localeGiven && !locs.empty()) current = &locs.front();
  json::Object attrs;
  putNonBlank(attrs, "name", c.Name);
  if (current) {
    putClearable(attrs, "subtitle", c.Subtitle, *current);
    putClearable(attrs, "privacyPolicyUrl", c.PrivacyPolicyURL, *current);
    putClearable(attrs, "privacyChoicesUrl", c.PrivacyChoicesURL, *current);
    if (attrs.empty()) return {};
    return api.UpdateAppInfoLocalization(ctx, current->ID, attrs);
  }
  putNonBlank(attrs, "subtitle", c.Subtitle);
  putNonBlank(attrs, "privacyPolicyUrl", c.PrivacyPolicyURL);
  putNonBlank(attrs, "privacyChoicesUrl", c.PrivacyChoicesURL);
  if (attrs.empty()) return {};
  auto made = api.CreateAppInfoLocalization(ctx, info.ID, target, &attrs);
  return made.ok() ? base::Error() : made.error();
}

// Categories, localization and age rating of the edited app-info record.
base::Error updatePickedAppInfo(const base::Context& ctx, const apple::ASC& api, const model::App& app,
                                const ASCResource& info, const apple::ASCListResult& infos, const appInfoChange& c) {
  if (c.PrimaryCategory || c.SecondaryCategory) {
    std::string primary = c.PrimaryCategory ? *c.PrimaryCategory : info.RelID("primaryCategory");
    std::string secondary = c.SecondaryCategory ? *c.SecondaryCategory : info.RelID("secondaryCategory");
    if (!base::IsBlank(primary))
      if (auto err = api.UpdateAppInfoCategories(ctx, info.ID, base::TrimSpace(primary), base::TrimSpace(secondary)))
        return err;
  }
  bool localized = (c.Name && !base::IsBlank(*c.Name)) || c.Subtitle || c.PrivacyPolicyURL || c.PrivacyChoicesURL;
  if (localized)
    if (auto err = updateAppInfoLocalization(ctx, api, app, info, infos, c)) return err;
  if (c.AgeRating) {
    std::string declID = info.RelID("ageRatingDeclaration");
    if (declID.empty())
      for (const auto& inc : infos.Included)
        if (inc.Type == "ageRatingDeclarations") {
          declID = inc.ID;
          break;
        }
    if (!declID.empty())
      if (auto err = api.UpdateAgeRatingDeclaration(ctx, declID, ageRatingAttributes(*c.AgeRating))) return err;
  }
  return {};
}

}  // namespace

base::Error Server::syncAppInfoRemote(const base::Context& ctx, const std::string& appID) {
  auto app = snapshotApp(appID);
  if (!app) return {};
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();

  // Three reads at once, each into its own slot.
  std::optional<base::Result<ASCResource>> remoteApp;
  std::optional<base::Result<apple::ASCListResult>> infos;
  std::optional<base::Result<std::vector<ASCResource>>> versions;
  {
    const apple::ASC& c = *api.client;
    base::WorkerGroup group(3, ctx);
    group.Go([&](const base::Context& g) {
      remoteApp = c.GetApp(g, *remoteID);
      return base::Error();
    });
    group.Go([&](const base::Context& g) {
      infos = c.ListAppInfos(g, *remoteID);
      return base::Error();
    });
    group.Go([&](const base::Context& g) {
      versions = c.ListAppStoreVersions(g, *remoteID);
      return base::Error();
    });
    (void)group.Wait();
  }
  if (!remoteApp || !infos) return ctx.Err() ? ctx.Err() : base::Errorf("app information was not read");
  if (!remoteApp->ok()) return remoteApp->error();
  if (!infos->ok()) return infos->error();
  const std::vector<ASCResource>* listed = versions && versions->ok() ? &**versions : nullptr;
  model::AppInfo rec = appInfoFromRemote(*app, **remoteApp, **infos, listed);

  return Store->Mutate([&](store::State& st) -> base::Error {
    for (auto& a : st.Apps)
      if (a.ID == appID) {
        a.Name = rec.Name;
        a.PrimaryLocale = rec.PrimaryLocale;
        break;
      }
    auto it = std::find_if(st.AppInfos.begin(), st.AppInfos.end(),
                           [&](const model::AppInfo& i) { return i.AppID == appID; });
    if (it == st.AppInfos.end()) {
      st.AppInfos.push_back(rec);
      return {};
    }
    // Versions may all lack a copyright; what was stored then stays.
    if (rec.Copyright.empty()) rec.Copyright = it->Copyright;
    *it = rec;
    return {};
  });
}

base::Error Server::updateAppInfoRemote(const base::Context& ctx, const std::string& appID, const appInfoChange& c) {
  auto app = snapshotApp(appID);
  if (!app) return errNotFound;
  auto api = ascClient();
  if (!api.ok()) return api.err;
  const apple::ASC& client = *api.client;
  auto remoteID = resolveRemoteAppID(ctx, client, *app);
  if (!remoteID.ok()) return remoteID.error();

  json::Object appAttrs;
  putNonBlank(appAttrs, "primaryLocale", c.PrimaryLocale);
  putNonBlank(appAttrs, "contentRightsDeclaration", c.ContentRights);

  auto infos = client.ListAppInfos(ctx, *remoteID);
  if (!infos.ok()) return infos.error();
  if (auto info = pickAppInfoResource(infos->Data))
    if (auto err = updatePickedAppInfo(ctx, client, *app, *info, *infos, c)) return err;

  if (!appAttrs.empty())
    if (auto err = client.UpdateApp(ctx, *remoteID, appAttrs)) return err;

  if (c.Copyright && !base::IsBlank(*c.Copyright)) {
    auto versions = client.ListAppStoreVersions(ctx, *remoteID);
    if (!versions.ok()) return versions.error();
    for (const auto& v : *versions) {
      std::string state = base::ToUpper(base::FirstNonEmpty({v.AttrString("appStoreState"), v.AttrString("appVersionState")}));
      if (!copyrightEditable(state)) continue;
      return client.UpdateAppStoreVersion(ctx, v.ID, json::Object{{"copyright", *c.Copyright}});
    }
  }
  return {};
}

}  // namespace vellumar::engine
