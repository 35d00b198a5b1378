// Custom product pages made from an App Store version (its promotional
// texts copied into the new page) and the localizations of a page. On App
// Store Connect a page's localizations hang from a page version; the state
// keeps that version's id and the localizations inside the page record.
//
// A page has one version there. It is looked up before one is made, and a
// listing that fails is an error: a second version would take the
// localizations where the page does not show them.
#include "engine/engagement/custom_pages.h"

#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/apps/version_remote.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/engagement/custom_pages_internal.h"
#include "engine/engagement/engagement_services.h"
#include "engine/engagement/remote_rows_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Body of the from-version route. The handler insists on Name and FromVersionID. URL, Locale,
// State and Notes fill the stored record and are not passed to any App Store Connect call, while
// DeepLink goes into the creation of a page version and nowhere else.
struct fromVersionBody {
  std::string Name, FromVersionID, DeepLink, URL, Locale, State, Notes;
  // Optional so that an absent value differs from false: absent stores true for a demo page and
  // leaves a remote page's visibility as it is, while false is sent when App Store Connect reports
  // the page visible.
  std::optional<bool> Visible;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &fromVersionBody::Name),
                      Field("from_version_id", &fromVersionBody::FromVersionID),
                      Field("deep_link", &fromVersionBody::DeepLink),
                      Field("url", &fromVersionBody::URL),
                      Field("locale", &fromVersionBody::Locale),
                      Field("visible", &fromVersionBody::Visible),
                      Field("state", &fromVersionBody::State),
                      Field("notes", &fromVersionBody::Notes)};
  }
};
VELLUMAR_JSON_DECLARE(fromVersionBody);
VELLUMAR_JSON_DEFINE(fromVersionBody);

// Locale must not be blank, PromotionalText may be. The create handler trims both before they are
// stored or sent.
struct pageLocCreateBody {
  std::string Locale, PromotionalText;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("locale", &pageLocCreateBody::Locale),
                      Field("promotional_text", &pageLocCreateBody::PromotionalText)};
  }
};
VELLUMAR_JSON_DECLARE(pageLocCreateBody);
VELLUMAR_JSON_DEFINE(pageLocCreateBody);

// An absent text counts as empty and is applied.
struct pageLocUpdateBody {
  // Stored and sent exactly as given: the update handler does not trim it, unlike the create
  // handler.
  std::string PromotionalText;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("promotional_text", &pageLocUpdateBody::PromotionalText)};
  }
};
VELLUMAR_JSON_DECLARE(pageLocUpdateBody);
VELLUMAR_JSON_DEFINE(pageLocUpdateBody);

using pageLoc = model::CustomProductPageLocalization;

constexpr std::string_view kPageNotFound = "custom page not found";
constexpr std::string_view kLocNotFound = "custom page localization not found";
// Handed to kit.fail where finding or making the version fails, so that this step reads
// differently from a failure of the page or of a localization.
constexpr std::string_view kVersionFailed = "App Store Connect 创建自定产品页版本失败：";

// One localization to copy into a new page.
struct sourceLoc {
  std::string locale, text;
};

// A template so that a const state yields a const page and a mutable one a page that can be
// edited. Both ids must match, so a page asked for under another app counts as missing. The
// pointer leads into the CustomPages vector: use it inside the View or Mutate callback and copy
// out what is needed later.
template <class State>
auto* findPage(State& st, std::string_view appID, std::string_view pageID) {
  // The operand of decltype is not evaluated, so an empty vector is fine here. The typed null
  // gives both returns the same pointer type, which the deduced return type requires.
  decltype(&st.CustomPages.front()) none = nullptr;
  for (auto& p : st.CustomPages)
    if (p.AppID == appID && p.ID == pageID) return &p;
  return none;
}

// Keeps the stored order and also the localizations whose text is empty, so their locales still
// reach the new page.
std::vector<sourceLoc> storedSourceLocs(const model::Version& ver) {
  std::vector<sourceLoc> out;
  for (const auto& l : ver.Localizations) out.push_back({l.Locale, l.PromotionalText});
  return out;
}

// The prefix has to agree with the "cpploc_" tested by keepLocalOnly and by the update and delete
// handlers. If they differed, a row made here would be taken for one App Store Connect holds.
base::Result<std::string> newLocalLocID() { return base::NewLocalID("cpploc"); }

// The id can come straight from the request path, so it is escaped to stay a single path segment.
// localizationOnce also hands this function over as the path builder of its write.
std::string locPath(std::string_view locID) {
  return "/v1/appCustomProductPageLocalizations/" + base::PathEscape(locID);
}

// The braces fill pageLoc by position: id, locale, text. A reply without a locale is completed by
// localizationOnce, not here.
pageLoc locFromRemote(const apple::ASCResource& res) {
  auto a = res.Attrs<apple::CustomProductPageLocalizationAttrs>();
  return {res.ID, a.Locale, a.PromotionalText};
}

// loc in place of the stored one of its id or locale (a page version holds
// one localization per locale), or appended.
void putLoc(std::vector<pageLoc>& locs, pageLoc loc) {
  // Rows of the same locale under another id go first, so the replacement or append below leaves
  // one row for that locale. With A/en-US and B/ja stored, putting C/en-us removes A and appends
  // C, leaving B and C.
  std::erase_if(locs, [&](const pageLoc& l) { return l.ID != loc.ID && base::EqualFold(l.Locale, loc.Locale); });
  for (auto& l : locs)
    if (l.ID == loc.ID) {
      // Replacing in place keeps the row's position in the list.
      l = std::move(loc);
      return;
    }
  locs.push_back(std::move(loc));
}

// The page's version at App Store Connect: the one it lists, else made
// now (*created).
base::Result<std::string> pageVersionOnce(remoteWrite& kit, const std::string& pageID, std::string_view deepLink,
                                          bool* created) {
  // The key is per page, so requests for the same page share one lookup and creation. The lookup
  // has three outcomes: a version found is adopted, an empty result leads to the creation, and an
  // error ends the call with nothing made. deepLink is part of the creation alone, so an adopted
  // version keeps the link it has.
  auto version = kit.createOnce(
      "custom_page_version:" + pageID,
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        // TRY returns a failed listing as an error rather than as an empty result, which is what
        // stops a creation based on a failed read.
        auto listed = TRY(kit.asc().ListCustomProductPageVersions(kit.ctx(), pageID));
        if (listed.empty()) return std::optional<apple::ASCResource>();
        // The first one listed is taken, the same choice the list handler makes, so both work on
        // the same version.
        return std::optional(std::move(listed.front()));
      },
      apple::writes::CreateCustomProductPageVersion(pageID, deepLink), created);
  if (!version.ok()) return version.error();
  return version->ID;
}

// The version's localization of locale: the one App Store Connect lists
// (adopted; its text set to text when that differs and is given), else
// made now. *held ends as the version's localizations App Store Connect
// holds, this one included. Runs under the page's key.
base::Result<pageLoc> localizationOnce(remoteWrite& kit, const std::string& versionID, const std::string& locale,
                                       const std::string& text, std::vector<pageLoc>* held) {
  // The locale is lower-cased in the key, so "en-US" and "en-us" under version V1 both become
  // "custom_page_localization:V1:en-us" and cannot be created side by side. The create call still
  // sends the locale as given. The lambdas hold references to this function's parameters, so lw
  // must not outlive the call.
  rows::localeWrite lw{
      .key = "custom_page_localization:" + versionID + ":" + base::ToLower(locale),
      .locale = locale,
      .list = [&] { return kit.asc().ListCustomProductPageLocalizations(kit.ctx(), versionID); },
      .create = apple::writes::CreateCustomProductPageLocalization(versionID, locale, text),
      .update = [&](const std::string& id,
                    const json::Object&) { return apple::writes::UpdateCustomProductPageLocalization(id, text); },
      .path = locPath,
      .attrs = base::IsBlank(text) ? json::Object{} : json::Object{{"promotionalText", text}},
  };
  std::vector<apple::ASCResource> listed;
  bool created = false;
  auto loc = rows::localeOnce(kit, lw, &listed, &created);
  if (!loc.ok()) return loc.error();
  pageLoc out = locFromRemote(*loc);
  // Rows are matched by locale further on, so a reply that leaves it out takes the one asked for.
  if (out.Locale.empty()) out.Locale = locale;
  // For a row just created, an empty text in the reply is filled with what was sent. An adopted
  // row is left as returned, since its text may really be empty.
  if (created && out.PromotionalText.empty()) out.PromotionalText = text;
  // The listing may have been read before this row was created or changed. It is therefore
  // converted first, and putLoc then replaces the old copy of the row or adds the missing one.
  held->clear();
  for (const auto& res : listed) held->push_back(locFromRemote(res));
  putLoc(*held, out);
  return out;
}

// What a page made here holds of its own (never sent, "cpploc_…") stays
// beside what App Store Connect holds, unless App Store Connect holds its
// locale now; everything else goes.
void keepLocalOnly(std::vector<pageLoc>& locs, const std::vector<pageLoc>& held) {
  // The predicate answers true for rows to remove. With cpploc_1/fr-FR, 42/en-US and cpploc_2/ja
  // stored and 77/ja held, 42 goes because it is not local, cpploc_2 goes because ja is held, and
  // cpploc_1 stays.
  std::erase_if(locs, [&](const pageLoc& l) {
    if (!pages::isLocalID(l.ID, "cpploc_")) return true;
    return std::any_of(held.begin(), held.end(), [&](const pageLoc& h) { return base::EqualFold(h.Locale, l.Locale); });
  });
}

// The stored page names the version App Store Connect holds; the
// localizations it kept of another version go with that one, but for
// those made here.
base::Error keepVersion(store::State& st, const std::string& appID, const std::string& pageID,
                        const std::string& versionID) {
  auto* p = findPage(st, appID, pageID);
  if (!p) return errNotFound;
  // The same version again: its stored localizations still belong to it, so the pruning below must
  // not run.
  if (p->VersionID == versionID) return store::ErrNoStateChange;
  p->VersionID = versionID;
  // With an empty held list no locale counts as taken, so each "cpploc_" row stays and the rest
  // go.
  keepLocalOnly(p->Localizations, {});
  return {};
}

// The stored page takes the version and the localizations App Store
// Connect holds under it.
base::Error keepVersionLocs(store::State& st, const std::string& appID, const std::string& pageID,
                            const std::string& versionID, const std::vector<pageLoc>& held) {
  auto* p = findPage(st, appID, pageID);
  if (!p) return errNotFound;
  p->VersionID = versionID;
  std::vector<pageLoc> locs = p->Localizations;
  // Pruning has to come before the append, since the held rows have remote ids and would be
  // removed by it. held must be the complete list for the version: a remote row missing from it is
  // dropped from the page.
  keepLocalOnly(locs, held);
  for (const auto& l : held) locs.push_back(l);
  p->Localizations = std::move(locs);
  return {};
}

}  // namespace

// A stored remote id is returned without asking App Store Connect. Otherwise the version is looked
// up or made there, and the caller has to store the id if later calls are to skip that lookup.
base::Result<std::string> ensureCPPVersionID(EngineContext& eng, remoteWrite& kit, const std::string& appID,
                                             const std::string& pageID) {
  std::string stored;
  // Without a store the id stays empty and the call goes on to the remote lookup.
  if (eng.Store) {
    (void)eng.Store->View([&](const store::State& st) {
      if (auto* p = findPage(st, appID, pageID)) stored = p->VersionID;
      return base::Error();
    });
  }
  // A "cppver_" id is made here for demo pages and means nothing to App Store Connect, so it is
  // treated like no id at all.
  if (!stored.empty() && !base::HasPrefix(stored, "cppver_")) return stored;
  // A listing that fails says nothing of the version App Store Connect
  // may hold: a second one is never made on it. A kit of its own releases
  // the page's key as soon as the version is known.
  remoteWrite ck = kit.worker(kit.ctx());
  // No deep link is known at this point, so a version made here carries an empty one.
  auto id = pageVersionOnce(ck, pageID, "", nullptr);
  // What the worker kit recorded is passed on to the caller's kit before the result is looked at,
  // so it is kept on failure as well.
  for (const auto& d : ck.done()) kit.did(d);
  return id;
}

// The names in braces are the ones the handlers read with PathValue, so a rename has to be made in
// both places.
void CustomPageHandlers::registerVersionRoutes(RouteTable& t) {
  t.route("POST /api/account/apps/{id}/custom-pages/from-version", this,
          &CustomPageHandlers::handleCustomPageFromVersion);
  t.route("GET /api/account/apps/{id}/custom-pages/{pid}/localizations", this,
          &CustomPageHandlers::handleCustomPageLocalizationsList);
  t.route("POST /api/account/apps/{id}/custom-pages/{pid}/localizations", this,
          &CustomPageHandlers::handleCustomPageLocalizationCreate);
  t.route("PATCH /api/account/apps/{id}/custom-pages/{pid}/localizations/{lid}", this,
          &CustomPageHandlers::handleCustomPageLocalizationUpdate);
  t.route("DELETE /api/account/apps/{id}/custom-pages/{pid}/localizations/{lid}", this,
          &CustomPageHandlers::handleCustomPageLocalizationDelete);
}

// A demo page is written in one go with its localizations. Otherwise the work runs in steps, each
// stored before the next starts: page, visibility, version, then one localization at a time. A
// failure midway leaves the finished steps in the store, and a retry adopts what App Store Connect
// already holds.
void CustomPageHandlers::handleCustomPageFromVersion(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  fromVersionBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  if (base::IsBlank(body.FromVersionID)) return writeErr(w, 400, "from_version_id is required");
  // Trimmed before the length check, so surrounding blanks do not count towards the limit.
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  auto app = eng_.snapshotApp(appID);
  if (!app) return writeErr(w, 404, "app not found");
  const model::Version* source = nullptr;
  for (const auto& v : app->Versions)
    if (v.ID == body.FromVersionID) {
      source = &v;
      break;
    }
  if (!source) return writeErr(w, 404, "source version not found");
  model::Version ver = *source;

  // Both local ids serve the demo page. On the remote path the page id is replaced by App Store
  // Connect's and the version id is cleared.
  auto pageLocal = base::NewLocalID("cpp");
  auto versionLocal = base::NewLocalID("cppver");
  if (!pageLocal.ok()) return writeErr(w, 500, pageLocal.error().message());
  if (!versionLocal.ok()) return writeErr(w, 500, versionLocal.error().message());
  model::CustomProductPage rec;
  rec.ID = *pageLocal;
  rec.AppID = appID;
  rec.Name = name;
  rec.URL = base::IsBlank(body.URL) ? localPageLink(eng_.StorePageBaseURL, appID, rec.ID) : body.URL;
  rec.Visible = body.Visible.value_or(true);
  rec.State = base::IsBlank(body.State) ? std::string("PREPARE_FOR_SUBMISSION") : body.State;
  rec.Locale = base::FirstNonEmpty({body.Locale, app->PrimaryLocale});
  rec.Notes = body.Notes;
  rec.VersionID = *versionLocal;
  rec.FromVersionID = ver.ID;
  rec.CreatedAt = base::Time::Now().UTC();
  remoteWrite kit(eng_, w, r, "App Store Connect 创建自定产品页失败：");
  // Reads the page back because the remote path puts the version and localizations into the store
  // and not into rec. If the page has gone in the meantime, rec is the answer. rec is captured by
  // reference, so the lookup uses its final id.
  auto reply = [&] {
    model::CustomProductPage out = rec;
    (void)eng_.Store->View([&](const store::State& st) {
      if (auto* p = findPage(st, appID, rec.ID)) out = *p;
      return base::Error();
    });
    kit.invalidate({pages::customPagesKey(appID)});
    writeData(w, 200, out);
  };

  // The localizations are collected in rec before the single store write, so a failure to make an
  // id leaves nothing behind.
  if (eng_.IsDemo()) {
    for (const auto& src : storedSourceLocs(ver)) {
      auto id = newLocalLocID();
      if (!id.ok()) return writeErr(w, 500, id.error().message());
      rec.Localizations.push_back({*id, src.locale, src.text});
    }
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              // The app was checked on a snapshot and may have been removed since, so it is
              // checked again inside the write.
              if (!pages::appStored(st, appID)) return errNotFound;
              st.CustomPages.push_back(rec);
              return {};
            },
            "app not found"))
      return;
    return reply();
  }

  if (!kit.remoteApp(appID)) return;
  bool created = false;
  auto page = createPageOnce(kit, eng_, appID, name, {std::nullopt, true}, &created);
  if (!page.ok()) return kit.fail(page.error());
  // From here on rec.ID is App Store Connect's id, and the steps below find the stored page by it.
  rec.ID = page->ID;
  // App Store Connect's own link comes first, then the one in the request, then one built from the
  // remote ids.
  rec.URL = base::FirstNonEmpty(
      {page->Attrs<apple::CustomProductPageAttrs>().URL, body.URL, remotePageLink(eng_.StorePageBaseURL, kit.remoteAppID(), rec.ID)});
  // What App Store Connect reports, not what was asked for; the comparison after the store write
  // depends on this.
  rec.Visible = pageVisible(*page);
  // The local "cppver_" id must not be stored for a remote page. keepVersion fills in the real one
  // below.
  rec.VersionID.clear();
  // The page is stored as soon as App Store Connect holds it; one adopted
  // again (a retry) keeps what the store learnt of it.
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (!pages::appStored(st, appID)) return errNotFound;
            if (const auto* had = rows::appRowIn(st.CustomPages, appID, rec.ID)) {
              rec.CreatedAt = had->CreatedAt;
              rec.VersionID = had->VersionID;
              rec.Localizations = had->Localizations;
            }
            rows::putAppRow(st.CustomPages, rec);
            return {};
          },
          "app not found", fmt::format("{} custom page {}", created ? "created" : "adopted", rec.ID)))
    return;
  // Sent when the request names a value and it differs from the reported one: false against a
  // visible page is sent, an absent value is not.
  if (body.Visible && *body.Visible != rec.Visible && !setPageVisible(kit, appID, rec.ID, *body.Visible)) return;

  bool newVersion = false;
  auto versionID = pageVersionOnce(kit, rec.ID, body.DeepLink, &newVersion);
  if (!versionID.ok()) return kit.fail(versionID.error(), kVersionFailed);
  if (newVersion) kit.did("created custom page version " + *versionID);
  // Stored before the copying starts, so the page knows its version even if the first localization
  // fails, and rows of another version are gone by then.
  if (!kit.store([&](store::State& st) { return keepVersion(st, appID, rec.ID, *versionID); }, kPageNotFound))
    return;

  // Apple's texts are the newest; the stored ones stand in when the
  // version cannot be read there.
  std::vector<sourceLoc> gathered;
  // A failure here or in the listing below does not end the request; it leaves gathered empty,
  // which selects the stored texts.
  auto rv = remoteVersion(eng_, r.Ctx, false, *app, ver);
  if (rv.ok() && !rv->version.ID.empty()) {
    auto texts = kit.asc().DoListAll(r.Ctx, "/v1/appStoreVersions/" + base::PathEscape(rv->version.ID) +
                                                "/appStoreVersionLocalizations?limit=200");
    if (texts.ok())
      for (const auto& res : texts->Data) {
        auto a = res.Attrs<apple::VersionPromotionalTextAttrs>();
        // A row without a locale has nothing to be created under and is skipped.
        if (!a.Locale.empty()) gathered.push_back({a.Locale, a.PromotionalText});
      }
  }
  if (gathered.empty()) gathered = storedSourceLocs(ver);
  // held is rewritten by each call of localizationOnce, while copied gathers the rows this request
  // has handled so far.
  std::vector<pageLoc> held, copied;
  for (const auto& src : gathered) {
    auto loc = localizationOnce(kit, *versionID, src.locale, src.text, &held);
    if (!loc.ok()) return kit.fail(loc.error(), "App Store Connect 克隆自定产品页本地化失败：");
    // A listing read just after a creation may not show it yet.
    copied.push_back(*loc);
    // keepVersionLocs drops remote rows missing from its list, so rows copied earlier must be in
    // it even when the listing lags. With 1/en-US and 2/ja copied and a listing of 2/ja and
    // 3/fr-FR, the result is 1, 2 and 3.
    std::vector<pageLoc> merged = copied;
    for (const auto& h : held)
      if (std::none_of(copied.begin(), copied.end(), [&](const pageLoc& c) { return c.ID == h.ID; }))
        putLoc(merged, h);
    held = std::move(merged);
    if (!kit.store([&](store::State& st) { return keepVersionLocs(st, appID, rec.ID, *versionID, held); },
                   kPageNotFound, "copied localization " + loc->Locale))
      return;
  }
  reply();
}

// A demo or local page is answered from the store. Otherwise the first version's localizations are
// read from App Store Connect, answered, and written over the stored ones. This handler does not
// create a version: a page without one gets an empty list and the store is left as it is.
void CustomPageHandlers::handleCustomPageLocalizationsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  std::optional<model::CustomProductPage> page;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) {
      if (auto* p = findPage(st, appID, pageID)) page = *p;
      return base::Error();
    });
  }
  if (!page) return writeErr(w, 404, kPageNotFound);
  if (eng_.IsDemo() || pages::isLocalID(pageID, "cpp_")) return writeData(w, 200, page->Localizations);

  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto versions = api.client->ListCustomProductPageVersions(r.Ctx, pageID);
  std::vector<apple::ASCResource> listedVersions;
  if (versions.ok()) {
    listedVersions = std::move(*versions);
  } else if (!apple::IsASCStatus(versions.error(), 404)) {
    // A 404 is not an error here: it leaves the list empty, and the answer is then an empty array.
    // The localization listing below treats it the same way.
    return writeAppleErrWithLogs(w, "App Store Connect 获取自定产品页版本失败：", versions.error(), {});
  }
  std::vector<pageLoc> out;
  if (listedVersions.empty()) return writeData(w, 200, out);
  std::string versionID = listedVersions.front().ID;
  auto listed = api.client->ListCustomProductPageLocalizations(r.Ctx, versionID);
  if (listed.ok()) {
    for (const auto& res : *listed) out.push_back(locFromRemote(res));
  } else if (!apple::IsASCStatus(listed.error(), 404)) {
    return writeAppleErrWithLogs(w, "App Store Connect 获取自定产品页本地化失败：", listed.error(), {});
  }
  // What App Store Connect lists is answered whether or not it can be kept.
  if (eng_.Store) {
    auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      auto* p = findPage(st, appID, pageID);
      // The page may have been removed while App Store Connect was being asked; there is then
      // nothing to update.
      if (!p) return store::ErrNoStateChange;
      p->VersionID = versionID;
      p->Localizations = out;
      return {};
    });
    if (err) eng_.addLog("warn", "custom_pages", "{}: 保存自定产品页本地化失败：{}", pageID, err.message());
  }
  writeData(w, 200, out);
}

// On a demo or local page the new row is just stored. On a remote page the version is found or
// made first, then the localization under it, and the local id made for rec goes unused.
void CustomPageHandlers::handleCustomPageLocalizationCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  pageLocCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Locale)) return writeErr(w, 400, "locale is required");
  // A page of another app, or none: nothing is sent.
  if (!rows::appRow(eng_.Store, &store::State::CustomPages, appID, pageID)) return writeErr(w, 404, kPageNotFound);
  auto localID = newLocalLocID();
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  pageLoc rec{*localID, base::TrimSpaceCopy(body.Locale), base::TrimSpaceCopy(body.PromotionalText)};
  remoteWrite kit(eng_, w, r, "App Store Connect 创建自定产品页本地化失败：");
  if (eng_.IsDemo() || pages::isLocalID(pageID, "cpp_")) {
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              auto* p = findPage(st, appID, pageID);
              if (!p) return errNotFound;
              p->Localizations.push_back(rec);
              return {};
            },
            kPageNotFound))
      return;
    kit.invalidate({pages::customPagesKey(appID)});
    return writeData(w, 200, rec);
  }

  if (!kit.connect()) return;
  bool newVersion = false;
  auto versionID = pageVersionOnce(kit, pageID, "", &newVersion);
  if (!versionID.ok()) {
    // Deleted on the website: the stored page goes.
    if (rows::goneRemotely(kit, versionID.error(), pagePath(pageID)))
      return rows::forgetAppRow(kit, w, &store::State::CustomPages, appID, pageID, kPageNotFound,
                                pages::customPagesKey(appID));
    return kit.fail(versionID.error(), kVersionFailed);
  }
  if (newVersion) kit.did("created custom page version " + *versionID);
  // Stored ahead of the localization, so a failure in the next step still leaves the page with its
  // version id.
  if (!kit.store([&](store::State& st) { return keepVersion(st, appID, pageID, *versionID); }, kPageNotFound))
    return;
  std::vector<pageLoc> held;
  // A locale the version already has is adopted rather than refused, so this can end up changing
  // an existing text. A blank text leaves the existing one alone.
  auto loc = localizationOnce(kit, *versionID, rec.Locale, rec.PromotionalText, &held);
  if (!loc.ok()) return kit.fail(loc.error());
  if (!kit.store([&](store::State& st) { return keepVersionLocs(st, appID, pageID, *versionID, held); },
                 kPageNotFound))
    return;
  kit.invalidate({pages::customPagesKey(appID)});
  // Answers App Store Connect's row and not rec, whose id is a local one.
  writeData(w, 200, *loc);
}

void CustomPageHandlers::handleCustomPageLocalizationUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid"), locID = r.PathValue("lid");
  pageLocUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  auto page = rows::appRow(eng_.Store, &store::State::CustomPages, appID, pageID);
  if (!page) return writeErr(w, 404, kPageNotFound);
  // The id must be in the store, even for a remote page. A localization added elsewhere can be
  // updated once the list handler has brought it in.
  if (std::none_of(page->Localizations.begin(), page->Localizations.end(),
                   [&](const pageLoc& l) { return l.ID == locID; }))
    return writeErr(w, 404, kLocNotFound);
  remoteWrite kit(eng_, w, r, "App Store Connect 更新自定产品页本地化失败：");
  // Removes the stored row. It is handed to updateChild, which decides whether to run it; the demo
  // and local path does not use it.
  auto forget = [&](store::State& st) -> base::Error {
    auto* p = findPage(st, appID, pageID);
    if (!p) return errNotFound;
    std::erase_if(p->Localizations, [&](const pageLoc& l) { return l.ID == locID; });
    return {};
  };
  // The localization's id decides, not the page's, because a remote page can still hold "cpploc_"
  // rows that App Store Connect has no record of.
  if (!eng_.IsDemo() && !pages::isLocalID(locID, "cpploc_")) {
    if (!kit.connect()) return;
    json::Object attrs{{"promotionalText", body.PromotionalText}};
    if (!rows::updateChild(kit, w, apple::writes::UpdateCustomProductPageLocalization(locID, body.PromotionalText),
                           locPath(locID), attrs, forget, kPageNotFound, kLocNotFound, pages::customPagesKey(appID),
                           "updated custom page localization " + locID))
      return;
  }
  pageLoc out;
  // Runs after App Store Connect has taken the change, so a refused text is not stored. out is
  // filled inside the callback and includes the locale, which the request does not carry.
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto* p = findPage(st, appID, pageID);
            if (!p) return errNotFound;
            for (auto& l : p->Localizations)
              if (l.ID == locID) {
                l.PromotionalText = body.PromotionalText;
                out = l;
                return {};
              }
            return errNotFound;
          },
          kLocNotFound))
    return;
  kit.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, out);
}

// A localization missing from the store can still be deleted when it may exist at App Store
// Connect. deleteChild is told whether the row was stored and gets underPage to look through what
// the page holds there.
void CustomPageHandlers::handleCustomPageLocalizationDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid"), locID = r.PathValue("lid");
  auto page = rows::appRow(eng_.Store, &store::State::CustomPages, appID, pageID);
  if (!page) return writeErr(w, 404, kPageNotFound);
  bool stored = std::any_of(page->Localizations.begin(), page->Localizations.end(),
                            [&](const pageLoc& l) { return l.ID == locID; });
  remoteWrite kit(eng_, w, r, "App Store Connect 删除自定产品页本地化失败：");
  // Both ids must be remote: a "cpploc_" row on a remote page is removed from the store alone.
  bool remote = !eng_.IsDemo() && !pages::isLocalID(pageID, "cpp_") && !pages::isLocalID(locID, "cpploc_");
  if (!stored && !remote) return writeErr(w, 404, kLocNotFound);
  // Any version of the page's that App Store Connect lists.
  auto underPage = [&]() -> base::Result<std::vector<apple::ASCResource>> {
    // A failed version listing ends the lookup with an error, while a 404 for one version's
    // localizations counts as that version having none.
    auto versions = TRY(kit.asc().ListCustomProductPageVersions(kit.ctx(), pageID));
    std::vector<apple::ASCResource> out;
    for (const auto& v : versions)
      for (auto& l : TRY(rows::emptyOn404(kit.asc().ListCustomProductPageLocalizations(kit.ctx(), v.ID))))
        out.push_back(std::move(l));
    return out;
  };
  if (remote && !rows::deleteChild(kit, w, stored, underPage, locID,
                                   apple::writes::DeleteCustomProductPageLocalization(locID), locPath(locID),
                                   kLocNotFound, "deleted custom page localization " + locID))
    return;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto* p = findPage(st, appID, pageID);
            if (!p) return errNotFound;
            // Removing nothing is fine here: a row that was found at App Store Connect but not
            // stored is already absent. A missing page is still an error.
            auto n = std::erase_if(p->Localizations, [&](const pageLoc& l) { return l.ID == locID; });
            return n ? base::Error() : store::ErrNoStateChange;
          },
          kPageNotFound))
    return;
  kit.invalidate({pages::customPagesKey(appID)});
  pages::writeDeleted(w, locID);
}

}  // namespace vellumar::engine
