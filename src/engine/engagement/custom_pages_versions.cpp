// Custom product pages made from an App Store version (its promotional
// texts copied into the new page) and the localizations of a page. On App
// Store Connect a page's localizations hang from a page version; the state
// keeps that version's id and the localizations inside the page record.
#include <optional>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/apps/version_remote.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/engagement/custom_pages_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

struct fromVersionBody {
  std::string Name, FromVersionID, DeepLink, URL, Locale, State, Notes;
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
  std::string PromotionalText;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("promotional_text", &pageLocUpdateBody::PromotionalText)};
  }
};
VELLUMAR_JSON_DECLARE(pageLocUpdateBody);
VELLUMAR_JSON_DEFINE(pageLocUpdateBody);

// One localization to copy into a new page.
struct sourceLoc {
  std::string locale, text;
};

template <class State>
auto* findPage(State& st, std::string_view appID, std::string_view pageID) {
  decltype(&st.CustomPages.front()) none = nullptr;
  for (auto& p : st.CustomPages)
    if (p.AppID == appID && p.ID == pageID) return &p;
  return none;
}

std::vector<sourceLoc> storedSourceLocs(const model::Version& ver) {
  std::vector<sourceLoc> out;
  for (const auto& l : ver.Localizations) out.push_back({l.Locale, l.PromotionalText});
  return out;
}

base::Result<std::string> newLocalLocID() { return base::NewLocalID("cpploc"); }

}  // namespace

base::Result<std::string> Server::ensureCPPVersionID(const base::Context& ctx, const apple::ASC& api,
                                                     const std::string& appID, const std::string& pageID) {
  std::string stored;
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      if (auto* p = findPage(st, appID, pageID)) stored = p->VersionID;
      return base::Error();
    });
  }
  if (!stored.empty() && !base::HasPrefix(stored, "cppver_")) return stored;
  // Whatever keeps the listing from answering, a new version still gives
  // the localizations somewhere to go.
  auto listed = api.ListCustomProductPageVersions(ctx, pageID);
  if (listed.ok() && !listed->empty()) return listed->front().ID;
  auto made = api.CreateCustomProductPageVersion(ctx, pageID, "");
  if (!made.ok()) return made.error();
  return made->ID;
}

void Server::handleCustomPageFromVersion(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  fromVersionBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  if (base::IsBlank(body.FromVersionID)) return writeErr(w, 400, "from_version_id is required");
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  auto app = snapshotApp(appID);
  if (!app) return writeErr(w, 404, "app not found");
  const model::Version* source = nullptr;
  for (const auto& v : app->Versions)
    if (v.ID == body.FromVersionID) {
      source = &v;
      break;
    }
  if (!source) return writeErr(w, 404, "source version not found");
  model::Version ver = *source;

  bool visible = body.Visible.value_or(true);
  auto pageLocal = base::NewLocalID("cpp");
  auto versionLocal = base::NewLocalID("cppver");
  if (!pageLocal.ok()) return writeErr(w, 500, pageLocal.error().message());
  if (!versionLocal.ok()) return writeErr(w, 500, versionLocal.error().message());
  std::string pageID = *pageLocal, pageVersionID = *versionLocal;
  std::string link = base::IsBlank(body.URL) ? localPageLink(StorePageBaseURL, appID, pageID) : body.URL;

  std::vector<model::CustomProductPageLocalization> locs;
  if (IsDemo()) {
    for (const auto& src : storedSourceLocs(ver)) {
      auto id = newLocalLocID();
      if (!id.ok()) return writeErr(w, 500, id.error().message());
      locs.push_back({*id, src.locale, src.text});
    }
  } else {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto remoteID = resolveRemoteAppID(r.Ctx, *api.client, *app);
    if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {});
    auto made = createRemotePage(r.Ctx, *api.client, *remoteID, name, pageID, body.URL, visible, StorePageBaseURL);
    if (made.err) return writeAppleErrWithLogs(w, made.failPrefix, made.err, {});
    pageID = made.id;
    link = made.url;

    auto versions = api.client->ListCustomProductPageVersions(r.Ctx, pageID);
    if (versions.ok() && !versions->empty()) {
      pageVersionID = versions->front().ID;
    } else {
      auto pv = api.client->CreateCustomProductPageVersion(r.Ctx, pageID, body.DeepLink);
      if (!pv.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建自定产品页版本失败：", pv.error(), {});
      if (!base::IsBlank(pv->ID)) pageVersionID = pv->ID;
    }

    // Apple's texts are the newest; the stored ones stand in when the
    // version cannot be read there.
    std::vector<sourceLoc> gathered;
    auto rv = remoteVersion(r.Ctx, false, *app, ver);
    if (rv.ok() && !rv->version.ID.empty()) {
      auto listed = api.client->DoListAll(
          r.Ctx, "/v1/appStoreVersions/" + base::PathEscape(rv->version.ID) + "/appStoreVersionLocalizations?limit=200");
      if (listed.ok())
        for (const auto& res : listed->Data) {
          std::string locale = res.AttrString("locale");
          if (!locale.empty()) gathered.push_back({locale, res.AttrString("promotionalText")});
        }
    }
    if (gathered.empty()) gathered = storedSourceLocs(ver);
    for (const auto& src : gathered) {
      auto made = api.client->CreateCustomProductPageLocalization(r.Ctx, pageVersionID, src.locale, src.text);
      if (!made.ok())
        return writeAppleErrWithLogs(w, "App Store Connect 克隆自定产品页本地化失败：", made.error(), {});
      std::string id = made->ID;
      if (base::IsBlank(id)) {
        auto local = newLocalLocID();
        if (!local.ok()) return writeErr(w, 500, local.error().message());
        id = *local;
      }
      locs.push_back({id, src.locale, src.text});
    }
  }

  model::CustomProductPage rec;
  rec.ID = pageID;
  rec.AppID = appID;
  rec.Name = name;
  rec.URL = link;
  rec.Visible = visible;
  rec.State = base::IsBlank(body.State) ? std::string("PREPARE_FOR_SUBMISSION") : body.State;
  rec.Locale = base::FirstNonEmpty({body.Locale, app->PrimaryLocale});
  rec.Notes = body.Notes;
  rec.VersionID = pageVersionID;
  rec.FromVersionID = ver.ID;
  rec.Localizations = std::move(locs);
  rec.CreatedAt = base::Time::Now().UTC();
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    st.CustomPages.push_back(rec);
    return {};
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, rec);
}

void Server::handleCustomPageLocalizationsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  std::optional<model::CustomProductPage> page;
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      if (auto* p = findPage(st, appID, pageID)) page = *p;
      return base::Error();
    });
  }
  if (!page) return writeErr(w, 404, "custom page not found");
  if (IsDemo() || pages::isLocalID(pageID, "cpp_")) return writeData(w, 200, page->Localizations);

  auto api = ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto versions = api.client->ListCustomProductPageVersions(r.Ctx, pageID);
  std::vector<apple::ASCResource> listedVersions;
  if (versions.ok()) {
    listedVersions = std::move(*versions);
  } else if (!apple::IsASCStatus(versions.error(), 404)) {
    return writeAppleErrWithLogs(w, "App Store Connect 获取自定产品页版本失败：", versions.error(), {});
  }
  std::vector<model::CustomProductPageLocalization> out;
  if (listedVersions.empty()) return writeData(w, 200, out);
  std::string versionID = listedVersions.front().ID;
  auto listed = api.client->ListCustomProductPageLocalizations(r.Ctx, versionID);
  if (listed.ok()) {
    for (const auto& res : *listed) out.push_back({res.ID, res.AttrString("locale"), res.AttrString("promotionalText")});
  } else if (!apple::IsASCStatus(listed.error(), 404)) {
    return writeAppleErrWithLogs(w, "App Store Connect 获取自定产品页本地化失败：", listed.error(), {});
  }
  // What App Store Connect lists is answered whether or not it can be kept.
  if (Store) {
    auto err = Store->Mutate([&](store::State& st) -> base::Error {
      auto* p = findPage(st, appID, pageID);
      if (!p) return store::ErrNoStateChange;
      p->VersionID = versionID;
      p->Localizations = out;
      return {};
    });
    if (err) addLog("warn", "custom_pages", "{}: 保存自定产品页本地化失败：{}", pageID, err.message());
  }
  writeData(w, 200, out);
}

void Server::handleCustomPageLocalizationCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  pageLocCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Locale)) return writeErr(w, 400, "locale is required");
  bool found = false;
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      found = findPage(st, appID, pageID) != nullptr;
      return base::Error();
    });
  }
  if (!found) return writeErr(w, 404, "custom page not found");
  auto localID = newLocalLocID();
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  model::CustomProductPageLocalization rec{*localID, base::TrimSpaceCopy(body.Locale),
                                           base::TrimSpaceCopy(body.PromotionalText)};
  std::string versionID;
  if (!IsDemo() && !pages::isLocalID(pageID, "cpp_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto vid = ensureCPPVersionID(r.Ctx, *api.client, appID, pageID);
    if (!vid.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建自定产品页版本失败：", vid.error(), {});
    versionID = *vid;
    auto made = api.client->CreateCustomProductPageLocalization(r.Ctx, versionID, rec.Locale, rec.PromotionalText);
    if (!made.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建自定产品页本地化失败：", made.error(), {});
    if (!base::IsBlank(made->ID)) rec.ID = made->ID;
  }
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto* p = findPage(st, appID, pageID);
    if (!p) return errNotFound;
    if (!versionID.empty()) p->VersionID = versionID;
    p->Localizations.push_back(rec);
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "custom page not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, rec);
}

void Server::handleCustomPageLocalizationUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid"), locID = r.PathValue("lid");
  pageLocUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (!IsDemo() && !pages::isLocalID(locID, "cpploc_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto res = api.client->patchResource(r.Ctx, "appCustomProductPageLocalizations", locID,
                                         json::Object{{"promotionalText", body.PromotionalText}});
    if (!res.ok()) return writeAppleErrWithLogs(w, "App Store Connect 更新自定产品页本地化失败：", res.error(), {});
  }
  model::CustomProductPageLocalization out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto* p = findPage(st, appID, pageID);
    if (!p) return errNotFound;
    for (auto& l : p->Localizations)
      if (l.ID == locID) {
        l.PromotionalText = body.PromotionalText;
        out = l;
        return {};
      }
    return errNotFound;
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "custom page localization not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, out);
}

void Server::handleCustomPageLocalizationDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid"), locID = r.PathValue("lid");
  bool live = !IsDemo();
  if (live && !pages::isLocalID(locID, "cpploc_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto err = api.client->DeleteCustomProductPageLocalization(r.Ctx, locID);
    if (err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 删除自定产品页本地化失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto* p = findPage(st, appID, pageID);
    if (p)
      removed = std::erase_if(p->Localizations,
                              [&](const model::CustomProductPageLocalization& l) { return l.ID == locID; }) > 0;
    return removed ? base::Error() : store::ErrNoStateChange;
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  if (!removed && !live) return writeErr(w, 404, "custom page localization not found");
  syncCache.invalidate({pages::customPagesKey(appID)});
  pages::writeDeleted(w, locID);
}

}  // namespace vellumar::engine
