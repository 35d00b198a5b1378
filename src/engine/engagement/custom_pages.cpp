// Custom product pages of an app: list (refreshed from App Store Connect in
// live mode), create, change and delete, each change mirrored to App Store
// Connect first unless the page was made here ("cpp_…").
#include <optional>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/custom_pages_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

struct pageCreateBody {
  std::string Name, URL, Locale, State, Notes;
  std::optional<bool> Visible;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &pageCreateBody::Name),       Field("url", &pageCreateBody::URL),
                      Field("locale", &pageCreateBody::Locale),   Field("visible", &pageCreateBody::Visible),
                      Field("state", &pageCreateBody::State),     Field("notes", &pageCreateBody::Notes)};
  }
};
VELLUMAR_JSON_DECLARE(pageCreateBody);
VELLUMAR_JSON_DEFINE(pageCreateBody);

// Absent members leave the stored values alone.
struct pageUpdateBody {
  std::optional<std::string> Name, URL, Locale, State, Notes;
  std::optional<bool> Visible;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &pageUpdateBody::Name),       Field("url", &pageUpdateBody::URL),
                      Field("locale", &pageUpdateBody::Locale),   Field("visible", &pageUpdateBody::Visible),
                      Field("state", &pageUpdateBody::State),     Field("notes", &pageUpdateBody::Notes)};
  }
};
VELLUMAR_JSON_DECLARE(pageUpdateBody);
VELLUMAR_JSON_DEFINE(pageUpdateBody);

model::CustomProductPage pageFromRemote(const apple::ASCResource& res, const std::string& appID,
                                        const std::string& storeBase, const std::string& remoteAppID) {
  model::CustomProductPage p;
  p.ID = res.ID;
  p.AppID = appID;
  std::string name = res.AttrString("name");
  p.Name = base::IsBlank(name) ? res.ID : name;
  std::string url = res.AttrString("url");
  p.URL = base::IsBlank(url) ? remotePageLink(storeBase, remoteAppID, res.ID) : url;
  auto [visible, isBool] = res.AttrBool("visible");
  p.Visible = isBool ? visible : true;
  p.State = p.Visible ? "ACTIVE" : "INACTIVE";
  return p;
}

// Appends the page, or replaces the stored one of its id.
base::Error storeCustomPage(Server& s, const model::CustomProductPage& rec) {
  if (!s.Store) return errNotFound;
  base::Error err = s.Store->Mutate([&](store::State& st) -> base::Error {
    if (!pages::appStored(st, rec.AppID)) return errNotFound;
    for (auto& p : st.CustomPages)
      if (p.AppID == rec.AppID && p.ID == rec.ID) {
        p = rec;
        return {};
      }
    st.CustomPages.push_back(rec);
    return {};
  });
  if (!err) s.syncCache.invalidate({pages::customPagesKey(rec.AppID)});
  return err;
}

}  // namespace

std::string localPageLink(std::string_view storeBase, std::string_view appID, std::string_view pageID) {
  return fmt::format("{}/app/{}{}{}", storeBase, appID, model::kCustomPageQuery, pageID);
}

std::string remotePageLink(std::string_view storeBase, std::string_view remoteAppID, std::string_view pageID) {
  return fmt::format("{}/app/id{}{}{}", storeBase, remoteAppID, model::kCustomPageQuery, pageID);
}

createdPage createRemotePage(const base::Context& ctx, const apple::ASC& api, const std::string& remoteAppID,
                             const std::string& name, const std::string& localID, const std::string& bodyURL,
                             bool visible, const std::string& storeBase) {
  createdPage out;
  auto made = api.CreateCustomProductPage(ctx, remoteAppID, name);
  if (!made.ok()) {
    out.failPrefix = "App Store Connect 创建自定产品页失败：";
    out.err = made.error();
    return out;
  }
  out.created = true;
  out.id = base::IsBlank(made->ID) ? localID : made->ID;
  out.url = base::FirstNonEmpty({made->AttrString("url"), bodyURL, remotePageLink(storeBase, remoteAppID, out.id)});
  if (!visible) {
    if (auto err = api.UpdateCustomProductPage(ctx, out.id, json::Object{{"visible", false}})) {
      out.failPrefix = "App Store Connect 更新自定产品页可见性失败：";
      out.err = err;
    }
  }
  return out;
}

void Server::registerCustomPageRoutes() {
  route("GET /api/account/apps/{id}/custom-pages", &Server::handleCustomPages);
  route("POST /api/account/apps/{id}/custom-pages", &Server::handleCustomPageCreate);
  route("PATCH /api/account/apps/{id}/custom-pages/{pid}", &Server::handleCustomPageUpdate);
  route("DELETE /api/account/apps/{id}/custom-pages/{pid}", &Server::handleCustomPageDelete);
}

void Server::handleCustomPages(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  if (!appInState(Store, appID)) return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, pages::customPagesKey(appID), pages::kCustomPagesFreshness, "App Store Connect 同步自定产品页失败：",
                           [this, appID](const base::Context& ctx) { return syncCustomPagesRemote(ctx, appID); }))
      return;
  }
  writeAppRows(w, Store, &store::State::CustomPages, appID);
}

base::Error Server::syncCustomPagesRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(Store, appID);
  if (!app) return {};
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto listed = api.client->ListCustomProductPages(ctx, *remoteID);
  if (!listed.ok()) return apple::IsASCStatus(listed.error(), 404) ? base::Error() : listed.error();
  std::vector<model::CustomProductPage> fresh;
  fresh.reserve(listed->size());
  for (const auto& res : *listed) fresh.push_back(pageFromRemote(res, appID, StorePageBaseURL, *remoteID));
  if (!Store) return {};
  return Store->Mutate([&](store::State& st) -> base::Error {
    std::erase_if(st.CustomPages, [&](const model::CustomProductPage& p) { return p.AppID == appID; });
    st.CustomPages.insert(st.CustomPages.end(), fresh.begin(), fresh.end());
    return {};
  });
}

void Server::handleCustomPageCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  pageCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  bool visible = body.Visible.value_or(true);
  auto localID = base::NewLocalID("cpp");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string pageID = *localID;
  std::string link = base::IsBlank(body.URL) ? localPageLink(StorePageBaseURL, appID, pageID) : body.URL;
  model::CustomProductPage rec;
  rec.AppID = appID;
  rec.Name = name;
  rec.State = base::IsBlank(body.State) ? std::string("READY_FOR_REVIEW") : body.State;
  rec.Locale = body.Locale;
  rec.Notes = body.Notes;
  rec.CreatedAt = base::Time::Now().UTC();
  // One page per name: parallel creations of a name wait for each other,
  // and a retry finds the page an earlier attempt made.
  std::optional<keyedLocks::Guard> held;
  if (!IsDemo()) {
    auto app = appRecordInState(Store, appID);
    if (!app) return writeErr(w, 404, "app not found");
    auto guard = writeLocks.acquire(r.Ctx, "custom_page:" + appID + ":" + name);
    if (!guard.ok()) return writeAppleErrWithLogs(w, "", guard.error(), {});
    held = std::move(guard).value();
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto remoteID = resolveRemoteAppID(r.Ctx, *api.client, *app);
    if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {});
    auto earlier = findInState<model::CustomProductPage>(Store, &store::State::CustomPages,
                                                         [&](const model::CustomProductPage& p) {
                                                           return p.AppID == appID && p.Name == name &&
                                                                  !pages::isLocalID(p.ID, "cpp_");
                                                         });
    if (earlier) {
      // Made before: only what it still lacks is sent.
      rec.ID = earlier->ID;
      rec.URL = base::IsBlank(body.URL) ? earlier->URL : body.URL;
      rec.Visible = earlier->Visible;
      rec.CreatedAt = earlier->CreatedAt;
      if (earlier->Visible != visible) {
        if (auto err = api.client->UpdateCustomProductPage(r.Ctx, rec.ID, json::Object{{"visible", visible}}))
          return writeAppleErrWithLogs(w, "App Store Connect 更新自定产品页可见性失败：", err, {});
        rec.Visible = visible;
      }
    } else {
      auto made = createRemotePage(r.Ctx, *api.client, *remoteID, name, pageID, body.URL, visible, StorePageBaseURL);
      rec.ID = made.id;
      rec.URL = made.url;
      if (made.err) {
        // The page stays on App Store Connect, visible: the store keeps it
        // so, and the retry goes on from it.
        rec.Visible = true;
        if (made.created) (void)storeCustomPage(*this, rec);
        return writeAppleErrWithLogs(w, made.failPrefix, made.err, {});
      }
      rec.Visible = visible;
    }
  } else {
    rec.ID = pageID;
    rec.URL = link;
    rec.Visible = visible;
  }
  base::Error err = storeCustomPage(*this, rec);
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  writeData(w, 200, rec);
}

void Server::handleCustomPageUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  pageUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  bool newName = body.Name && !base::IsBlank(*body.Name);
  if (newName)
    if (auto msg = textTooLong("name", base::TrimSpace(*body.Name)); !msg.empty()) return writeErr(w, 400, msg);
  if (!IsDemo() && !pages::isLocalID(pageID, "cpp_")) {
    json::Object attrs;
    if (newName) attrs["name"] = base::TrimSpaceCopy(*body.Name);
    if (body.Visible) attrs["visible"] = *body.Visible;
    if (!attrs.empty()) {
      auto api = ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      if (auto err = api.client->UpdateCustomProductPage(r.Ctx, pageID, attrs))
        return writeAppleErrWithLogs(w, "App Store Connect 更新自定产品页失败：", err, {});
    }
  }
  model::CustomProductPage out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    for (auto& p : st.CustomPages) {
      if (p.AppID != appID || p.ID != pageID) continue;
      if (newName) p.Name = base::TrimSpaceCopy(*body.Name);
      if (body.URL) p.URL = *body.URL;
      if (body.Locale) p.Locale = base::TrimSpaceCopy(*body.Locale);
      if (body.Visible) p.Visible = *body.Visible;
      if (body.State && !base::IsBlank(*body.State)) p.State = base::TrimSpaceCopy(*body.State);
      if (body.Notes) p.Notes = *body.Notes;
      out = p;
      return {};
    }
    return errNotFound;
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "custom page not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, out);
}

void Server::handleCustomPageDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  if (!IsDemo() && !pages::isLocalID(pageID, "cpp_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto err = api.client->DeleteCustomProductPage(r.Ctx, pageID);
    if (err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 删除自定产品页失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    removed = std::erase_if(st.CustomPages, [&](const model::CustomProductPage& p) {
                return p.AppID == appID && p.ID == pageID;
              }) > 0;
    return removed ? base::Error() : store::ErrNoStateChange;
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  if (!removed) return writeErr(w, 404, "custom page not found");
  syncCache.invalidate({pages::customPagesKey(appID)});
  pages::writeDeleted(w, pageID);
}

}  // namespace vellumar::engine
