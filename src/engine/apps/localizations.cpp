// A version's store texts, one record per locale: the list (with the
// locales and display types the console offers) and the upsert of one
// locale. Live, the list refreshes from App Store Connect first; the upsert
// sends only the texts it names (a colleague's edit of any other stays),
// never makes the version, and stores what App Store Connect then holds.
#include "engine/apps/localizations.h"

#include <optional>

#include <fmt/format.h>

#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/strings.h"
#include "engine/apps/app_services.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"
#include "engine/core/remote_write.h"
#include "engine/core/sorted_json.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "model/ids.h"
#include "model/locales.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

const std::vector<std::string> localizationLocales = {
    "en-US", "zh-Hans", "zh-Hant", "ja", "ko", "fr-FR", "de-DE", "es-ES", "pt-BR", "ru", "it", "nl-NL", "sv",
    "da",    "fi",      "no",      "pl", "tr", "ar-SA", "he",    "hi",    "th",    "vi", "id", "ms"};

constexpr auto kLocalizationsFreshness = std::chrono::seconds(30);

// Each text member: absent (or null) leaves the field, present replaces it.
struct localizationUpsertReq {
  std::string Locale;
  std::optional<std::string> Name, Subtitle, Description, Keywords, PromotionalText, WhatsNew, SupportURL;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = localizationUpsertReq;
    return std::tuple{Field("locale", &R::Locale),           Field("name", &R::Name),
                      Field("subtitle", &R::Subtitle),       Field("description", &R::Description),
                      Field("keywords", &R::Keywords),       Field("promotional_text", &R::PromotionalText),
                      Field("whats_new", &R::WhatsNew),      Field("support_url", &R::SupportURL)};
  }
};
VELLUMAR_JSON_DECLARE(localizationUpsertReq);
VELLUMAR_JSON_DEFINE(localizationUpsertReq);

model::Localization& applyLocalizationPatch(model::Localization& loc, const localizationUpsertReq& req) {
  loc.Locale = req.Locale;
  for (auto [field, value] : {std::pair{&loc.Name, &req.Name}, std::pair{&loc.Subtitle, &req.Subtitle},
                              std::pair{&loc.Description, &req.Description}, std::pair{&loc.Keywords, &req.Keywords},
                              std::pair{&loc.PromotionalText, &req.PromotionalText},
                              std::pair{&loc.WhatsNew, &req.WhatsNew}, std::pair{&loc.SupportURL, &req.SupportURL}})
    if (*value) *field = **value;
  return loc;
}

// The first localization of the version with exactly this locale.
template <class Version>
auto* localeIn(Version& ver, std::string_view locale) {
  for (auto& l : ver.Localizations)
    if (l.Locale == locale) return &l;
  return static_cast<decltype(&ver.Localizations[0])>(nullptr);
}

// The stored record of the locale: the one of the remote id, else the one
// of exactly this locale, else (with a remote id: App Store Connect matches
// locales in any letter case) of this locale in any letter case.
model::Localization* localeRecord(model::Version& ver, const std::string& remoteID, std::string_view locale) {
  if (!remoteID.empty())
    for (auto& l : ver.Localizations)
      if (l.ID == remoteID) return &l;
  if (auto* exact = localeIn(ver, locale)) return exact;
  if (remoteID.empty()) return nullptr;
  for (auto& l : ver.Localizations)
    if (localeKey(l.Locale) == localeKey(locale)) return &l;
  return nullptr;
}

// The version-localization texts the request names, under App Store
// Connect's names, as a change of current (those it already holds left
// out; an empty one clears a text it has) or, without current, as the
// texts of a new one (empty ones left out).
json::Object namedVersionTexts(const localizationUpsertReq& req, const apple::ASCResource* current) {
  json::Object attrs;
  for (auto [name, value] : {std::pair{"description", &req.Description}, std::pair{"keywords", &req.Keywords},
                             std::pair{"promotionalText", &req.PromotionalText},
                             std::pair{"whatsNew", &req.WhatsNew}, std::pair{"supportUrl", &req.SupportURL}}) {
    if (!*value) continue;
    const std::string& text = **value;
    std::string now = current ? current->AttrString(name) : std::string();
    if (!text.empty()) {
      if (!current || now != text) attrs[name] = text;
    } else if (!now.empty()) {
      attrs[name] = json::Value();
    }
  }
  return attrs;
}

const std::string& localesJSON() {
  static const std::string text = sortedText(localizationLocales).value_or("null");
  return text;
}

// Written under the store's lock straight from the stored version: the
// two fixed tables as encoded once, then the version's own records.
encodedReply listReply(const model::Version& ver) {
  return {sortedObject()
              .raw("display_types", displayTypeChoicesJSON())
              .raw("locales", localesJSON())
              .listOrNull("localizations", ver.Localizations)
              .done()};
}

}  // namespace

void LocalizationHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/versions/{id}/localizations", this, &LocalizationHandlers::handleLocalizationList);
  t.route("POST /api/account/versions/{id}/localizations", this, &LocalizationHandlers::handleLocalizationUpsert);
}

void LocalizationHandlers::handleLocalizationList(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!holdsInState(eng_.Store, [&](const store::State& st) { return findVersionPos(st, id).found(); }))
    return writeErr(w, 404, "version not found");
  if (!eng_.IsDemo()) {
    bool forced = isForceRefresh(r);
    auto fresh = eng_.syncCached(r.Ctx, "localizations:" + id, kLocalizationsFreshness, forced,
                                 [this, id](const base::Context& ctx) -> base::Error {
                                   if (auto err = syncVersionLocalizationsRemote(eng_, ctx, id)) return err;
                                   syncVersionPreviewsRemote(eng_, ctx, id);
                                   return {};
                                 });
    if (!fresh.ok()) return writeAppleErrWithLogs(w, "App Store Connect 同步版本本地化失败：", fresh.error(), {});
    setCacheHeader(w, *fresh, forced);
  }
  // Large for a version with many locales, and read on every visit of the
  // version's page: kept until the state changes.
  bool found = writeStateFoundKept(w, eng_.Store, "localizations:" + id,
                                   [&](const store::State& st) -> std::optional<encodedReply> {
    auto pos = findVersionPos(st, id);
    if (!pos.found()) return std::nullopt;
    return listReply(st.Apps[pos.app].Versions[pos.ver]);
  });
  if (!found) writeErr(w, 404, "version not found");
}

void LocalizationHandlers::handleLocalizationUpsert(net::ResponseWriter& w, net::Request& r) {
  localizationUpsertReq req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  if (req.Locale.empty()) return writeErr(w, 400, "locale is required");
  if (auto bad = firstTextTooLong({{"locale", req.Locale},
                                   {"name", givenText(req.Name)},
                                   {"subtitle", givenText(req.Subtitle)},
                                   {"description", givenText(req.Description), true},
                                   {"keywords", givenText(req.Keywords), true},
                                   {"promotional_text", givenText(req.PromotionalText), true},
                                   {"whats_new", givenText(req.WhatsNew), true},
                                   {"support_url", givenText(req.SupportURL), true}});
      !bad.empty())
    return writeErr(w, 400, bad);
  // The locale names a record, a remote resource and an exported folder:
  // control bytes or a made-up code have no place there.
  if (!model::IsStoreLocale(req.Locale))
    return writeErr(w, 400, fmt::format("unsupported locale {}", base::Quote(req.Locale)));
  std::string id = r.PathValue("id");
  std::string appID;
  model::Localization copy;
  // One stored change of the locale's record (made when missing, under the
  // remote id when there is one); false when the request ended there.
  auto storeLocale = [&](const std::string& remoteID, const std::function<void(model::Localization&)>& edit,
                         const std::function<bool(const std::function<base::Error(store::State&)>&)>& run) {
    return run([&](store::State& st) -> base::Error {
      auto pos = findVersionPos(st, id);
      if (!pos.found()) return errNotFound;
      auto& ver = st.Apps[pos.app].Versions[pos.ver];
      appID = st.Apps[pos.app].ID;
      model::Localization* loc = localeRecord(ver, remoteID, req.Locale);
      if (!loc) {
        model::Localization fresh;
        fresh.ID = remoteID;
        if (fresh.ID.empty()) {
          auto locID = model::NewID(model::kPrefixLocalization);
          if (!locID.ok()) return locID.error();
          fresh.ID = *locID;
        }
        fresh.Locale = req.Locale;
        ver.Localizations.push_back(std::move(fresh));
        loc = &ver.Localizations.back();
      }
      edit(*loc);
      copy = store::Clone(*loc);
      return {};
    });
  };
  auto reply = [&] {
    std::vector<std::string> keys{"localizations:" + id};
    if (!appID.empty()) {
      keys.push_back("versions:" + appID);
      keys.push_back("app_info:" + appID);
    }
    eng_.syncCache.invalidate(keys);
    writeData(w, 200, copy);
  };

  if (eng_.IsDemo()) {
    bool stored = storeLocale("", [&](model::Localization& loc) { applyLocalizationPatch(loc, req); },
                              [&](const std::function<base::Error(store::State&)>& fn) {
                                base::Error err = eng_.Store ? eng_.Store->Mutate(store::Scope::AppOfVersion(id), fn)
                                                             : base::Error(errNotFound);
                                if (err) writeMutateErr(eng_, w, err, "version not found");
                                return !err;
                              });
    if (stored) reply();
    return;
  }

  // Live, changes of one locale go one at a time: App Store Connect first,
  // each side then stored as App Store Connect holds it.
  remoteWrite kit(eng_, w, r, "App Store Connect 保存本地化失败：");
  auto kitStore = [&](std::string done) {
    return [&kit, &id, done](const std::function<base::Error(store::State&)>& fn) {
      return kit.store(store::Scope::AppOfVersion(id), fn, "version not found", done);
    };
  };
  if (!kit.oneAtATime("localization:" + id + ":" + localeKey(req.Locale))) return;
  auto at = copyVersionAt(eng_.Store, id);
  if (!at) return writeErr(w, 404, "version not found");
  apple::ASCResource version;
  if (!liveVersion(eng_, kit, w, at->app, at->ver, version)) return;
  const base::Context& ctx = kit.ctx();
  remoteWriter writer = kit.writer();

  // The version localization: made when the locale has none there, else
  // only the texts the request names are sent (a colleague's edit of any
  // other stays).
  auto sendNamed = [&](apple::ASCResource& loc) -> base::Error {
    json::Object attrs = namedVersionTexts(req, &loc);
    if (attrs.empty()) return {};
    if (auto err = changeAttributes(ctx, writer, apple::writes::UpdateAppStoreVersionLocalization(loc.ID, attrs),
                                    versionLocalizationPath(loc.ID), attrs))
      return err;
    for (const auto& [k, v] : attrs) loc.Attributes[k] = v;
    return {};
  };
  // A failed update of a localization App Store Connect holds that the
  // store lacks (made meanwhile, or by the website): it is stored as App
  // Store Connect held it before the failure is answered.
  auto failKeeping = [&](const apple::ASCResource& held, const base::Error& err) {
    model::Localization texts = localizationFromRemote(held);
    bool missing = !localeIn(at->ver, req.Locale);
    if (missing && !storeLocale(
                       texts.ID,
                       [&](model::Localization& rec) {
                         rec = texts;
                         rec.Locale = base::FirstNonEmpty({texts.Locale, req.Locale});
                       },
                       kitStore("stored localization " + req.Locale + " as App Store Connect holds it")))
      return;
    kit.fail(err);
  };
  auto current = findRemoteVersionLocalization(ctx, kit.asc(), version.ID, req.Locale);
  if (!current.ok()) return kit.fail(current.error());
  apple::ASCResource loc;
  if (*current) {
    loc = std::move(**current);
    if (auto err = sendNamed(loc)) return failKeeping(loc, err);
  } else {
    // A locale App Store Connect lacks is made with the stored texts and
    // the request's over them: there is no remote copy to overwrite, and a
    // text drafted here is not lost.
    model::Localization merged;
    if (const auto* stored = localeIn(at->ver, req.Locale)) merged = *stored;
    applyLocalizationPatch(merged, req);
    json::Object attrs = versionLocalizationAttributes(merged);
    bool created = false;
    auto made = writer.createOnce(
        ctx, "asc_version_loc:" + version.ID + ":" + localeKey(req.Locale),
        [&] { return findRemoteVersionLocalization(ctx, kit.asc(), version.ID, req.Locale); },
        apple::writes::CreateAppStoreVersionLocalization(version.ID, base::TrimSpace(req.Locale), &attrs), &created);
    if (!made.ok()) return kit.fail(made.error());
    loc = std::move(*made);
    if (created) kit.did("created localization " + req.Locale);
    // Made meanwhile by someone else: the named texts still go to it.
    else if (auto err = sendNamed(loc))
      return failKeeping(loc, err);
  }
  model::Localization texts = localizationFromRemote(loc);
  auto keepTexts = [&](model::Localization& rec) {
    rec.ID = texts.ID;
    if (!texts.Locale.empty()) rec.Locale = texts.Locale;
    rec.Description = texts.Description;
    rec.Keywords = texts.Keywords;
    rec.PromotionalText = texts.PromotionalText;
    rec.WhatsNew = texts.WhatsNew;
    rec.SupportURL = texts.SupportURL;
  };
  if (!storeLocale(texts.ID, keepTexts, kitStore("saved the texts of " + req.Locale))) return;

  // Name and subtitle live on the app's app-info localization of the
  // locale: the named ones are written there, and the stored record takes
  // what App Store Connect then holds.
  auto infoLoc = findRemoteAppInfoLocalization(ctx, kit.asc(), kit.remoteAppID(), req.Locale);
  bool noAppInfo = !infoLoc.ok() && base::Is(infoLoc.error(), errNoAppInfo);
  if (!infoLoc.ok() && !noAppInfo) return kit.fail(infoLoc.error());
  std::optional<apple::ASCResource> names;
  if (infoLoc.ok()) names = std::move(*infoLoc);
  if ((req.Name || req.Subtitle) && !noAppInfo) {
    json::Object attrs;
    if (req.Name && !base::IsBlank(*req.Name)) attrs["name"] = base::TrimSpaceCopy(*req.Name);
    if (req.Subtitle) {
      // A blank subtitle clears one; nothing is sent to hold no text.
      if (!base::IsBlank(*req.Subtitle)) attrs["subtitle"] = base::TrimSpaceCopy(*req.Subtitle);
      else if (names && !names->Attrs<apple::AppInfoLocalizationAttrs>().Subtitle.empty())
        attrs["subtitle"] = json::Value();
    }
    if (!attrs.empty() && !(names && holdsAttributes(*names, attrs))) {
      auto done =
          upsertRemoteAppInfoLocalization(eng_.writeLocks, ctx, kit.asc(), kit.remoteAppID(), req.Locale, attrs);
      if (!done.ok()) return kit.fail(done.error());
      names = std::move(*done);
    }
  }
  std::string appName = at->app.Name;
  // The app's own record shows its primary locale's name and subtitle as
  // App Store Connect holds them.
  auto withAppInfo = [&](const std::function<base::Error(store::State&)>& fn) {
    return kit.store(
        [&](store::State& st) -> base::Error {
          if (auto err = fn(st)) return err;
          if (!names) return {};
          for (auto& a : st.Apps) {
            if (a.ID != appID) continue;
            for (auto& i : st.AppInfos) {
              if (i.AppID != appID) continue;
              if (localeKey(base::FirstNonEmpty({i.PrimaryLocale, a.PrimaryLocale})) != localeKey(req.Locale)) break;
              auto held = names->Attrs<apple::AppInfoLocalizationAttrs>();
              if (!held.Name.empty()) i.Name = held.Name;
              i.Subtitle = held.Subtitle;
              break;
            }
            break;
          }
          return {};
        },
        "version not found", "");
  };
  if (!storeLocale(
          texts.ID,
          [&](model::Localization& rec) {
            keepTexts(rec);
            if (names) {
              auto held = names->Attrs<apple::AppInfoLocalizationAttrs>();
              rec.Name = held.Name;
              rec.Subtitle = held.Subtitle;
            } else {
              // Without an app info the names stay this machine's.
              if (req.Name) rec.Name = *req.Name;
              if (req.Subtitle) rec.Subtitle = *req.Subtitle;
            }
            if (rec.Name.empty()) rec.Name = appName;
          },
          withAppInfo))
    return;
  reply();
}

}  // namespace vellumar::engine
