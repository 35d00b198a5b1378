// A version's store texts, one record per locale: the list (with the
// locales and display types the console offers) and the upsert of one
// locale. Live, the list refreshes from App Store Connect first and the
// upsert writes there before anything is stored.
#include <optional>

#include "base/strings.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/version_batch.h"
#include "engine/core/keyed_locks.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/sorted_json.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "engine/media/display_types.h"
#include "model/ids.h"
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

void Server::registerLocalizationRoutes() {
  route("GET /api/account/versions/{id}/localizations", &Server::handleLocalizationList);
  route("POST /api/account/versions/{id}/localizations", &Server::handleLocalizationUpsert);
}

void Server::handleLocalizationList(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!holdsInState(Store, [&](const store::State& st) { return findVersionPos(st, id).found(); }))
    return writeErr(w, 404, "version not found");
  if (!IsDemo()) {
    bool forced = isForceRefresh(r);
    auto fresh = syncCached(r.Ctx, "localizations:" + id, kLocalizationsFreshness, forced,
                            [this, id](const base::Context& ctx) -> base::Error {
                              if (auto err = syncVersionLocalizationsRemote(ctx, id)) return err;
                              syncVersionPreviewsRemote(ctx, id);
                              return {};
                            });
    if (!fresh.ok()) return writeAppleErrWithLogs(w, "App Store Connect 同步版本本地化失败：", fresh.error(), {});
    setCacheHeader(w, *fresh, forced);
  }
  // Large for a version with many locales, and read on every visit of the
  // version's page: kept until the state changes.
  bool found = writeStateFoundKept(w, Store, "localizations:" + id,
                                   [&](const store::State& st) -> std::optional<encodedReply> {
    auto pos = findVersionPos(st, id);
    if (!pos.found()) return std::nullopt;
    return listReply(st.Apps[pos.app].Versions[pos.ver]);
  });
  if (!found) writeErr(w, 404, "version not found");
}

void Server::handleLocalizationUpsert(net::ResponseWriter& w, net::Request& r) {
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
  std::string id = r.PathValue("id");
  // Live, changes of one locale write App Store Connect and the store in
  // turn, so the stored texts are always the ones sent last.
  std::optional<keyedLocks::Guard> held;
  if (!IsDemo()) {
    auto guard = writeLocks.acquire(r.Ctx, "localization:" + id + ":" + localeKey(req.Locale));
    if (!guard.ok()) return writeAppleErrWithLogs(w, "", guard.error(), {});
    held = std::move(guard).value();
    auto at = copyVersionAt(Store, id);
    if (!at) return writeErr(w, 404, "version not found");
    const auto& app = at->app;
    const auto& ver = at->ver;
    // The remote side gets the locale's whole merged texts.
    model::Localization merged;
    if (const auto* stored = localeIn(ver, req.Locale)) merged = *stored;
    applyLocalizationPatch(merged, req);
    if (auto err = upsertLocalizationRemote(r.Ctx, app, ver, merged))
      return writeAppleErrWithLogs(w, "App Store Connect 保存本地化失败：", err, {});
  }
  std::string appID;
  model::Localization copy;
  auto err = Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findVersionPos(st, id);
    if (!pos.found()) return errNotFound;
    auto& ver = st.Apps[pos.app].Versions[pos.ver];
    appID = st.Apps[pos.app].ID;
    model::Localization* loc = localeIn(ver, req.Locale);
    if (!loc) {
      auto locID = model::NewID(model::kPrefixLocalization);
      if (!locID.ok()) return locID.error();
      ver.Localizations.push_back(model::Localization{});
      loc = &ver.Localizations.back();
      loc->ID = *locID;
    }
    copy = applyLocalizationPatch(*loc, req);
    return {};
  });
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "version not found");
  if (err) return writeErr(w, 500, err.message());
  std::vector<std::string> keys{"localizations:" + id};
  if (!appID.empty()) {
    keys.push_back("versions:" + appID);
    keys.push_back("app_info:" + appID);
  }
  syncCache.invalidate(keys);
  writeData(w, 200, copy);
}

}  // namespace vellumar::engine
