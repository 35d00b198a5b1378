// App information on App Store Connect: the refresh that rebuilds an app's
// stored record from the app, its app-info records and its versions, and
// the update that writes a change there in a fixed order (categories,
// localization, age rating, app, version copyright), each step stored as
// App Store Connect takes it.
#include <algorithm>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/worker_group.h"
#include "engine/apps/app_info.h"
#include "engine/apps/app_services.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "store/store.h"

namespace vellumar::engine {

using apple::ASCResource;

namespace {

// The version states in which App Store Connect takes a new copyright.
bool copyrightEditable(std::string_view state) {
  // The comparison is case-sensitive, so callers pass the state in upper case.
  return state == "PREPARE_FOR_SUBMISSION" || state == "DEVELOPER_REJECTED" || state == "METADATA_REJECTED" ||
         state == "INVALID_BINARY";
}

// The stored record as App Store Connect describes the app.
model::AppInfo appInfoFromRemote(const model::App& app, const ASCResource& remoteApp,
                                 const apple::ASCListResult& infos, const std::vector<ASCResource>* versions) {
  // Starts from the default record, so whatever App Store Connect leaves out below keeps its
  // default value.
  model::AppInfo rec = defaultAppInfo(app);
  auto given = remoteApp.Attrs<apple::AppInfoAppAttrs>();
  // Kept apart from rec.Name because it is needed again as the fallback when the chosen
  // localization has no name.
  std::string nameFromApp = base::FirstNonEmpty({given.Name, app.Name});
  rec.Name = nameFromApp;
  rec.PrimaryLocale = base::FirstNonEmpty({given.PrimaryLocale, app.PrimaryLocale, "en-US"});
  std::string rights = given.ContentRightsDeclaration;
  rec.ContentRights = base::IsBlank(rights) ? std::string("DOES_NOT_USE_THIRD_PARTY_CONTENT") : rights;
  if (versions)
    for (const auto& v : *versions)
      if (std::string c = v.Attrs<apple::AppInfoVersionAttrs>().Copyright; !c.empty()) {
        rec.Copyright = c;
        break;
      }
  // With an empty app-info list this block is skipped, and the record rests on the app's own
  // attributes and the defaults.
  if (auto info = pickAppInfoResource(infos.Data)) {
    if (std::string p = info->RelID("primaryCategory"); !p.empty()) rec.PrimaryCategory = p;
    if (std::string s = info->RelID("secondaryCategory"); !s.empty()) rec.SecondaryCategory = s;
    // When the relation names no declaration, any included one is accepted. Each match is laid
    // over the rating built so far, so members it gives no value for survive.
    std::string declID = info->RelID("ageRatingDeclaration");
    for (const auto& inc : infos.Included)
      if (inc.Type == "ageRatingDeclarations" && (declID.empty() || inc.ID == declID))
        rec.AgeRating = mapAgeRatingFromASC(inc, rec.AgeRating);
    // Prefers the localization of the primary locale, ignoring case, and otherwise takes the
    // first. With primary "en-US" and only "de-DE" and "fr-FR" listed, the "de-DE" texts are used.
    auto locs = filterAppInfoLocalizations(*info, infos.Included);
    const ASCResource* chosen = nullptr;
    for (const auto& l : locs)
      if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, rec.PrimaryLocale)) {
        chosen = &l;
        break;
      }
    if (!chosen && !locs.empty()) chosen = &locs.front();
    // The subtitle and the two URLs are copied even when empty, so a text cleared remotely is
    // cleared here too. Only the name falls back to the app's name.
    if (chosen) {
      auto a = chosen->Attrs<apple::AppInfoLocalizationAttrs>();
      rec.Name = base::FirstNonEmpty({a.Name, nameFromApp});
      rec.Subtitle = a.Subtitle;
      rec.PrivacyPolicyURL = a.PrivacyPolicyURL;
      rec.PrivacyChoicesURL = a.PrivacyChoicesURL;
    }
  }
  rec.UpdatedAt = base::Time::Now();
  return rec;
}

// A given text for the localization: trimmed, or null when blank; the null
// only when the localization holds something to clear.
void putClearable(json::Object& attrs, std::string_view name, const std::optional<std::string>& given,
                  const ASCResource& current) {
  // Absent means leave alone, while blank means clear. With a subtitle "Fast notes" held, a given
  // "  " sends null; with none held it adds nothing, so attrs can stay empty and the caller can
  // skip the write.
  if (!given) return;
  auto text = base::TrimSpace(*given);
  if (!text.empty()) attrs[std::string(name)] = std::string(text);
  else if (!current.AttrString(name).empty()) attrs[std::string(name)] = json::Value();
}

// For values that cannot be cleared, or where there is nothing to clear yet: absent and blank both
// add nothing.
void putNonBlank(json::Object& attrs, std::string_view name, const std::optional<std::string>& given) {
  if (given && !base::IsBlank(*given)) attrs[std::string(name)] = base::TrimSpaceCopy(*given);
}

}  // namespace

// Reads everything first and changes the stored state in one mutation at the end, so a failed read
// leaves the old record whole. An app missing from the snapshot is no error: nothing is refreshed,
// and the handler's own lookup afterwards decides the answer.
base::Error syncAppInfoRemote(EngineContext& eng, const base::Context& ctx, const std::string& appID) {
  auto app = eng.snapshotApp(appID);
  if (!app) return {};
  auto api = eng.ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = eng.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();

  // Three reads at once, each into its own slot.
  std::optional<base::Result<ASCResource>> remoteApp;
  std::optional<base::Result<apple::ASCListResult>> infos;
  std::optional<base::Result<std::vector<ASCResource>>> versions;
  {
    const apple::ASC& c = *api.client;
    // The tasks return no error to the group, and each outcome stays in its slot to be judged
    // below. That lets a failed versions read be tolerated while the other two end the refresh.
    // The slots are declared outside this block because they are read after Wait.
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
  // An empty slot means its task never stored a result. The context's own error is preferred when
  // it has one, since that explains why.
  if (!remoteApp || !infos) return ctx.Err() ? ctx.Err() : base::Errorf("app information was not read");
  if (!remoteApp->ok()) return remoteApp->error();
  if (!infos->ok()) return infos->error();
  const std::vector<ASCResource>* listed = versions && versions->ok() ? &**versions : nullptr;
  model::AppInfo rec = appInfoFromRemote(*app, **remoteApp, **infos, listed);

  // The app's name and primary locale change together with the record, because both places show
  // them.
  return eng.Store->Mutate([&](store::State& st) -> base::Error {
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

// Returns true when the handler may go on to its closing store step, and false when the request
// has ended, through kit.fail or a refused storeStep. The handler calls kit.remoteApp first, and
// the stored app and remote ID used here come from the kit. Each remote write is followed by its
// own storeStep, so when a later step fails, the earlier ones are already recorded.
bool updateAppInfoRemote(EngineContext& eng, remoteWrite& kit, const appInfoChange& c,
                         const std::function<bool(const std::function<void(model::AppInfo&, model::App&)>&,
                                                  std::string)>& storeStep) {
  const base::Context& ctx = kit.ctx();
  const apple::ASC& api = kit.asc();
  const model::App& app = kit.storedApp();
  const std::string& remoteID = kit.remoteAppID();
  remoteWriter writer = kit.writer();
  // Reports the error through the kit and yields false, so each step can end the update in a
  // single return.
  auto fail = [&](const base::Error& err) {
    kit.fail(err);
    return false;
  };

  auto infos = api.ListAppInfos(ctx, remoteID);
  if (!infos.ok()) return fail(infos.error());
  if (auto info = pickAppInfoResource(infos->Data)) {
    // The edited app info read afresh: the check that a change landed.
    auto fresh = [&]() -> base::Result<std::optional<ASCResource>> {
      // Matches by ID instead of picking again, since the pick depends on states that may have
      // changed between the reads. An app info that is gone gives an empty optional, which the
      // check treats as not landed.
      auto again = TRY(api.ListAppInfos(ctx, remoteID));
      for (auto& i : again.Data)
        if (i.ID == info->ID) return std::optional(std::move(i));
      return std::optional<ASCResource>();
    };
    if (c.PrimaryCategory || c.SecondaryCategory) {
      // The write carries both categories, so the one not given is filled in from what is held.
      // Changing only the secondary to "GAMES" while the primary is "BUSINESS" sends both.
      std::string primary(base::TrimSpace(c.PrimaryCategory ? *c.PrimaryCategory : info->RelID("primaryCategory")));
      std::string secondary(
          base::TrimSpace(c.SecondaryCategory ? *c.SecondaryCategory : info->RelID("secondaryCategory")));
      // Nothing is sent when both relations already match or when no primary is known. The
      // handler's closing store step still records the requested values.
      bool holds = info->RelID("primaryCategory") == primary && info->RelID("secondaryCategory") == secondary;
      if (!primary.empty() && !holds) {
        if (auto err = writer.change(ctx, apple::writes::UpdateAppInfoCategories(info->ID, primary, secondary),
                                     [&]() -> base::Result<bool> {
                                       // Both relations must match before the change counts as
                                       // landed; one alone is not enough.
                                       auto now = TRY(fresh());
                                       return now && now->RelID("primaryCategory") == primary &&
                                              now->RelID("secondaryCategory") == secondary;
                                     }))
          return fail(err);
        if (!storeStep(
                [&](model::AppInfo& rec, model::App&) {
                  rec.PrimaryCategory = primary;
                  rec.SecondaryCategory = secondary;
                },
                "set the categories"))
          return false;
      }
    }

    // A blank name is no change, but a blank subtitle or URL is, because it may clear a text. The
    // name therefore gets the stricter test.
    bool localized = (c.Name && !base::IsBlank(*c.Name)) || c.Subtitle || c.PrivacyPolicyURL || c.PrivacyChoicesURL;
    if (localized) {
      // A primary locale in the same request decides which localization is edited, even though the
      // app itself is switched to it only in a later step.
      bool localeGiven = c.PrimaryLocale && !base::IsBlank(*c.PrimaryLocale);
      std::string target = localeGiven ? base::TrimSpaceCopy(*c.PrimaryLocale)
                                       : base::FirstNonEmpty({app.PrimaryLocale, "en-US"});
      auto locs = remoteAppInfoLocalizations(ctx, api, *info, infos->Included);
      if (!locs.ok()) return fail(locs.error());
      std::optional<ASCResource> current;
      for (const auto& l : *locs)
        if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, target)) {
          current = l;
          break;
        }
      // Falling back to the first localization is allowed only when the request named no locale.
      // With "fr-FR" requested and only "en-US" present, current stays empty and a French
      // localization is made, leaving the English texts untouched.
      if (!current && !localeGiven && !locs->empty()) current = locs->front();
      // Only the texts the request names are sent (a colleague's edit of
      // any other stays); the record takes what App Store Connect holds.
      json::Object attrs;
      putNonBlank(attrs, "name", c.Name);
      // A copy that will stand for what App Store Connect holds after this step. It is patched
      // with the sent attributes or replaced by the created resource, and the store step reads
      // from it.
      std::optional<ASCResource> names = current;
      if (current) {
        putClearable(attrs, "subtitle", c.Subtitle, *current);
        putClearable(attrs, "privacyPolicyUrl", c.PrivacyPolicyURL, *current);
        putClearable(attrs, "privacyChoicesUrl", c.PrivacyChoicesURL, *current);
        // No write is made when the values are already held. The store step below still runs, so
        // the record catches up with the remote texts.
        if (!attrs.empty() && !holdsAttributes(*current, attrs)) {
          if (auto err = changeAttributes(ctx, writer, apple::writes::UpdateAppInfoLocalization(current->ID, attrs),
                                          appInfoLocalizationPath(current->ID), attrs))
            return fail(err);
          // Lays the sent values, nulls included, over the copy, which spares another read before
          // storing.
          for (const auto& [k, v] : attrs) names->Attributes[k] = v;
        }
      } else {
        // A new localization has nothing to clear, so blank texts are dropped instead of being
        // sent as null. If nothing remains, none is created and names stays empty.
        putNonBlank(attrs, "subtitle", c.Subtitle);
        putNonBlank(attrs, "privacyPolicyUrl", c.PrivacyPolicyURL);
        putNonBlank(attrs, "privacyChoicesUrl", c.PrivacyChoicesURL);
        if (!attrs.empty()) {
          auto made = upsertRemoteAppInfoLocalization(eng.writeLocks, ctx, api, remoteID, target, attrs);
          if (!made.ok()) return fail(made.error());
          names = std::move(*made);
        }
      }
      if (names) {
        auto held = names->Attrs<apple::AppInfoLocalizationAttrs>();
        // The held locale wins over the target, as the fallback may have picked another one. With
        // target "en-US" but "de-DE" edited, the texts are stored under "de-DE".
        std::string locale = base::FirstNonEmpty({held.Locale, target});
        std::string name = held.Name, subtitle = held.Subtitle;
        if (!storeStep(
                [&](model::AppInfo& rec, model::App& a) {
                  // The record shows its primary locale's texts (a new
                  // primary locale takes them once App Store Connect has it).
                  if (localeKey(base::FirstNonEmpty({rec.PrimaryLocale, a.PrimaryLocale})) == localeKey(locale)) {
                    // An empty held name keeps the stored one, while the subtitle and URLs below
                    // are taken even when empty so that clearing them carries through.
                    if (!name.empty()) {
                      rec.Name = name;
                      a.Name = name;
                    }
                    rec.Subtitle = subtitle;
                    rec.PrivacyPolicyURL = held.PrivacyPolicyURL;
                    rec.PrivacyChoicesURL = held.PrivacyChoicesURL;
                  }
                  // Every version shows the locale's name and subtitle.
                  for (auto& v : a.Versions)
                    for (auto& l : v.Localizations)
                      if (localeKey(l.Locale) == localeKey(locale)) {
                        if (!name.empty()) l.Name = name;
                        l.Subtitle = subtitle;
                      }
                },
                "saved the app info texts of " + locale))
          return false;
      }
    }

    if (c.AgeRating) {
      // Uses the declaration the app info names, else the first one included in the listing. With
      // neither, the remote step is skipped and the closing store step alone keeps the rating.
      std::string declID = info->RelID("ageRatingDeclaration");
      if (declID.empty())
        for (const auto& inc : infos->Included)
          if (inc.Type == "ageRatingDeclarations") {
            declID = inc.ID;
            break;
          }
      if (!declID.empty()) {
        json::Object attrs = ageRatingAttributes(*c.AgeRating);
        // The declaration is PATCH only: read back through its app info.
        if (auto err = changeAttributes(ctx, writer, apple::writes::UpdateAgeRatingDeclaration(declID, attrs),
                                        "/v1/appInfos/" + base::PathEscape(info->ID) + "/ageRatingDeclaration", attrs))
          return fail(err);
        // Merged instead of assigned, so content levels left blank in the request keep their
        // stored values, just as ageRatingAttributes leaves them out of the write.
        if (!storeStep([&](model::AppInfo& rec, model::App&) { rec.AgeRating = mergeAgeRating(rec.AgeRating, *c.AgeRating); },
                       "set the age rating"))
          return false;
      }
    }
  }

  // This follows the localization step, so when texts come with a new primary locale, its
  // localization is in place before the app is pointed at it. Blank values add nothing, and with
  // no attributes the app is not written.
  json::Object appAttrs;
  putNonBlank(appAttrs, "primaryLocale", c.PrimaryLocale);
  putNonBlank(appAttrs, "contentRightsDeclaration", c.ContentRights);
  if (!appAttrs.empty()) {
    if (auto err = changeAttributes(ctx, writer, apple::writes::UpdateApp(remoteID, appAttrs),
                                    "/v1/apps/" + base::PathEscape(remoteID), appAttrs))
      return fail(err);
    if (!storeStep(
            [&](model::AppInfo& rec, model::App& a) {
              // Takes the trimmed value that was sent, so " fr-FR " is stored as "fr-FR". The
              // member is missing when only the content rights changed, and both stored locales
              // then stay as they are.
              if (auto l = appAttrs.find("primaryLocale"); l != appAttrs.end()) {
                rec.PrimaryLocale = l->second.stringOr("");
                a.PrimaryLocale = rec.PrimaryLocale;
              }
              if (c.ContentRights) rec.ContentRights = *c.ContentRights;
            },
            "updated the app"))
      return false;
  }

  if (c.Copyright && !base::IsBlank(*c.Copyright)) {
    auto versions = api.ListAppStoreVersions(ctx, remoteID);
    if (!versions.ok()) return fail(versions.error());
    for (const auto& v : *versions) {
      auto va = v.Attrs<apple::AppInfoVersionAttrs>();
      std::string state = base::ToUpper(base::FirstNonEmpty({va.AppStoreState, va.AppVersionState}));
      if (!copyrightEditable(state)) continue;
      if (auto err = pushVersionAttributes(ctx, writer, v.ID, json::Object{{"copyright", *c.Copyright}}))
        return fail(err);
      std::string versionID = v.ID, copyright = *c.Copyright;
      if (!storeStep(
              [&](model::AppInfo& rec, model::App& a) {
                rec.Copyright = copyright;
                for (auto& sv : a.Versions)
                  if (sv.ID == versionID) sv.Copyright = copyright;
              },
              "set the copyright of version " + va.VersionString))
        return false;
      break;
    }
  }
  // Also reached when nothing had to be written; the handler then stores the whole change itself.
  return true;
}

}  // namespace vellumar::engine
