// Custom product pages of an app: list (refreshed from App Store Connect in
// live mode), create, change and delete. Each live change goes to App Store
// Connect first, through the write kit, unless the page was made here
// ("cpp_…"): the page must be stored under the path's app before anything
// is sent, and a creation adopts the page App Store Connect already holds
// under the name asked for.
#include "engine/engagement/custom_pages.h"

#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/custom_pages_internal.h"
#include "engine/engagement/remote_rows_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// With plain strings an absent member and an empty one look the same, and the create handler gives
// both the default. Visible is optional because there the difference counts: an absent value is
// never sent, an explicit one may be.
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
  // Present but blank values are not treated alike by the update handler: a blank Name or State is
  // ignored, while an empty URL, Locale or Notes overwrites what is stored.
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

// Builds a stored row from a listed page. A blank name falls back to the page id and a blank URL
// to the composed remote link, so neither is empty in the list. State is derived from visibility
// alone, and the fields the resource does not supply here, such as Locale and Notes, keep their
// defaults.
model::CustomProductPage pageFromRemote(const apple::ASCResource& res, const std::string& appID,
                                        const std::string& storeBase, const std::string& remoteAppID) {
  model::CustomProductPage p;
  p.ID = res.ID;
  p.AppID = appID;
  auto a = res.Attrs<apple::CustomProductPageAttrs>();
  p.Name = base::IsBlank(a.Name) ? res.ID : a.Name;
  p.URL = base::IsBlank(a.URL) ? remotePageLink(storeBase, remoteAppID, res.ID) : a.URL;
  p.Visible = pageVisible(res);
  p.State = p.Visible ? "ACTIVE" : "INACTIVE";
  return p;
}

// Lists the app's pages and keeps all those with the name, so that a name held twice can be
// noticed. A 404 counts as no pages; other errors go back to the caller. The remote app id must
// already be resolved in kit.
base::Result<std::vector<apple::ASCResource>> remotePagesNamed(const remoteWrite& kit, std::string_view name) {
  auto listed = TRY(rows::emptyOn404(kit.asc().ListCustomProductPages(kit.ctx(), kit.remoteAppID())));
  return rows::allWith(listed, &apple::CustomProductPageAttrs::Name, name);
}

}  // namespace

// For app 100 and page cpp_1 the path is "/app/100", then the page query, then "cpp_1".
std::string localPageLink(std::string_view storeBase, std::string_view appID, std::string_view pageID) {
  return fmt::format("{}/app/{}{}{}", storeBase, appID, model::kCustomPageQuery, pageID);
}

// Differs from the local form in the "id" before the app number: remote app 555 gives
// "/app/id555".
std::string remotePageLink(std::string_view storeBase, std::string_view remoteAppID, std::string_view pageID) {
  return fmt::format("{}/app/id{}{}{}", storeBase, remoteAppID, model::kCustomPageQuery, pageID);
}

bool pageVisible(const apple::ASCResource& page) {
  return page.Attrs<apple::CustomProductPageAttrs>().Visible.value_or(true);
}

// The id can come straight from the request path, so it is escaped to stay a single path segment.
std::string pagePath(std::string_view pageID) { return "/v1/appCustomProductPages/" + base::PathEscape(pageID); }

base::Result<apple::ASCResource> createPageOnce(remoteWrite& kit, EngineContext& eng, const std::string& appID,
                                                const std::string& name, pageAdoption adopt, bool* created) {
  // App Store Connect holds one page of a name per app. One made by an
  // earlier attempt of this request is stored (made here); a page of that
  // name that is not is someone else's, and taken only when it already is
  // what the request asks for.
  adoptOnly<apple::ASCResource> rule;
  rule.what = fmt::format("a custom page named {}", base::Quote(name));
  // The order of the tests matters. A page already stored here is accepted first, so a repeated
  // from-version creation gets its own page back although fromVersion refuses all others. For the
  // rest, a request without a visibility accepts either, while one asking for hidden refuses a
  // page that is shown.
  rule.matches = [&](const apple::ASCResource& page) {
    if (rows::madeHere(eng.Store, &store::State::CustomPages, appID, page.ID)) return true;
    if (adopt.fromVersion) return false;
    return !adopt.visible || pageVisible(page) == *adopt.visible;
  };
  rule.describe = [](const apple::ASCResource& page) { return rows::describeResource(page, {"name", "visible"}); };
  // The key joins app id and name, so equal page names under two apps stay apart. The lambdas hold
  // references to the parameters and are meant for this call only.
  return kit.createOnce(
      "custom_page:" + appID + ":" + name, [&] { return remotePagesNamed(kit, name); }, rule,
      apple::writes::CreateCustomProductPage(kit.remoteAppID(), name), created);
}

bool setPageVisible(remoteWrite& kit, const std::string& appID, const std::string& pageID, bool visible) {
  json::Object attrs{{"visible", visible}};
  // The callback reads the page and reports whether it holds the wanted attributes, so the outcome
  // can be checked by state and not only by the answer to the write.
  base::Error err = kit.change(apple::writes::UpdateCustomProductPage(pageID, attrs),
                               [&] { return rows::attributesHold(kit, pagePath(pageID), attrs); });
  if (err) {
    // Names its own operation, because the kit may have been opened under another one; page
    // creation opens it with the text for a failed creation.
    kit.fail(err, "App Store Connect 更新自定产品页可见性失败：");
    return false;
  }
  // Noted before the store step, so that a failure there can still report what was done remotely.
  kit.did(fmt::format("made custom page {} {}", pageID, visible ? "visible" : "hidden"));
  return kit.store(
      [&](store::State& st) -> base::Error {
        // The row is looked up inside the mutation, since it may have been removed while the
        // request was under way.
        auto* p = rows::appRowIn(st.CustomPages, appID, pageID);
        if (!p) return errNotFound;
        p->Visible = visible;
        return {};
      },
      "custom page not found");
}

void CustomPageHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/custom-pages", this, &CustomPageHandlers::handleCustomPages);
  t.route("POST /api/account/apps/{id}/custom-pages", this, &CustomPageHandlers::handleCustomPageCreate);
  t.route("PATCH /api/account/apps/{id}/custom-pages/{pid}", this, &CustomPageHandlers::handleCustomPageUpdate);
  t.route("DELETE /api/account/apps/{id}/custom-pages/{pid}", this, &CustomPageHandlers::handleCustomPageDelete);
}

void CustomPageHandlers::handleCustomPages(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  // A false result means the request has already been answered, so nothing more may be written to
  // w.
  if (!rows::readyToServe(eng_, w, r, appID, pages::customPagesKey(appID), pages::kCustomPagesFreshness,
                          "App Store Connect 同步自定产品页失败：",
                          [this, appID](const base::Context& ctx) { return syncCustomPagesRemote(ctx, appID); }))
    return;
  writeAppRows(w, r, eng_.Store, &store::State::CustomPages, appID);
}

base::Error CustomPageHandlers::syncCustomPagesRemote(const base::Context& ctx, const std::string& appID) {
  // refreshAppRows gets one callback that lists the pages by remote app id and one that turns each
  // into a row. The row carries the stored app id, by which the list handler selects, while the
  // remote id serves only the link.
  return rows::refreshAppRows(
      eng_, ctx, &store::State::CustomPages, appID,
      [&](const apple::ASC& api, const std::string& remoteID) { return api.ListCustomProductPages(ctx, remoteID); },
      [&](const apple::ASCResource& res, const std::string& remoteID) {
        return pageFromRemote(res, appID, eng_.StorePageBaseURL, remoteID);
      });
}

// Fills rec as a local page first. Demo mode stores it like that; live mode first swaps in the id,
// URL and visibility of the page created or adopted at App Store Connect, so the local id normally
// never reaches the store there.
void CustomPageHandlers::handleCustomPageCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  pageCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  // Trimmed before the length check and before the remote lookup, so surrounding spaces neither
  // count towards the limit nor make a different name.
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  auto localID = base::NewLocalID("cpp");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  model::CustomProductPage rec;
  rec.ID = *localID;
  rec.AppID = appID;
  rec.Name = name;
  rec.URL = base::IsBlank(body.URL) ? localPageLink(eng_.StorePageBaseURL, appID, rec.ID) : body.URL;
  rec.Visible = body.Visible.value_or(true);
  rec.State = base::IsBlank(body.State) ? std::string("READY_FOR_REVIEW") : body.State;
  rec.Locale = body.Locale;
  rec.Notes = body.Notes;
  rec.CreatedAt = base::Time::Now().UTC();
  remoteWrite kit(eng_, w, r, "App Store Connect 创建自定产品页失败：");
  // Captures rec by reference on purpose: the live branch changes the id, URL and visibility after
  // this point and before the mutation runs. It also writes kept values back into rec, so the
  // reply shows them.
  auto put = [&](store::State& st) -> base::Error {
    if (!pages::appStored(st, appID)) return errNotFound;
    // A page adopted again keeps what the store knew of it.
    if (const auto* had = rows::appRowIn(st.CustomPages, appID, rec.ID)) {
      // Only these four fields survive; Locale, Notes and State are taken from the new request.
      rec.CreatedAt = had->CreatedAt;
      rec.VersionID = had->VersionID;
      rec.FromVersionID = had->FromVersionID;
      rec.Localizations = had->Localizations;
    }
    rows::putAppRow(st.CustomPages, rec);
    return {};
  };
  if (!eng_.IsDemo()) {
    // Has to come first, because both the creation and the composed link use the remote app id it
    // resolves.
    if (!kit.remoteApp(appID)) return;
    bool created = false;
    auto page = createPageOnce(kit, eng_, appID, name, {body.Visible, false}, &created);
    if (!page.ok()) return kit.fail(page.error());
    if (!base::IsBlank(page->ID)) rec.ID = page->ID;
    // The remote URL wins, then the caller's, then a composed link. This must follow the change of
    // rec.ID, or the link would name the local id.
    rec.URL = base::FirstNonEmpty(
        {page->Attrs<apple::CustomProductPageAttrs>().URL, body.URL, remotePageLink(eng_.StorePageBaseURL, kit.remoteAppID(), rec.ID)});
    // Stored as App Store Connect holds it, before anything else is sent.
    rec.Visible = pageVisible(*page);
    // Once the row is stored, a failed visibility change below leaves a page that a repeated
    // request recognises as made here.
    if (!kit.store(put, "app not found", fmt::format("{} custom page {}", created ? "created" : "adopted", rec.ID)))
      return;
    // Only a visibility the request names is sent.
    if (body.Visible && *body.Visible != rec.Visible) {
      if (!setPageVisible(kit, appID, rec.ID, *body.Visible)) return;
      // setPageVisible updated the stored row, not this copy, and the reply is written from the
      // copy.
      rec.Visible = *body.Visible;
    }
  } else if (!kit.store(put, "app not found")) {
    return;
  }
  kit.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, rec);
}

void CustomPageHandlers::handleCustomPageUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  pageUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Unlike in creation, a blank name is no error: it counts as not given, for the remote call as
  // well as for the store.
  bool newName = body.Name && !base::IsBlank(*body.Name);
  if (newName)
    if (auto msg = textTooLong("name", base::TrimSpace(*body.Name)); !msg.empty()) return writeErr(w, 400, msg);
  // A page of another app, or none: nothing is sent.
  if (!rows::appRow(eng_.Store, &store::State::CustomPages, appID, pageID)) return writeErr(w, 404, "custom page not found");
  remoteWrite kit(eng_, w, r, "App Store Connect 更新自定产品页失败：");
  // Keeps an empty id unless App Store Connect answered with the page, and the store step below
  // tests for that.
  apple::ASCResource now;
  // Pages with a cpp_ id exist only in the store, so changes to them skip the remote part.
  if (!eng_.IsDemo() && !pages::isLocalID(pageID, "cpp_")) {
    json::Object attrs;
    if (newName) attrs["name"] = base::TrimSpaceCopy(*body.Name);
    if (body.Visible) attrs["visible"] = *body.Visible;
    // URL, Locale, State and Notes are kept here only; a request with nothing else makes no remote
    // call.
    if (!attrs.empty()) {
      if (!kit.connect()) return;
      base::Error err = kit.change(apple::writes::UpdateCustomProductPage(pageID, attrs),
                                   [&] { return rows::attributesHold(kit, pagePath(pageID), attrs, &now); }, {}, &now);
      // Tested before the general failure: a page deleted on the website is dropped from the store
      // and answered as not found, instead of leaving a row that can no longer be updated.
      if (rows::goneRemotely(kit, err, pagePath(pageID)))
        return rows::forgetAppRow(kit, w, &store::State::CustomPages, appID, pageID, "custom page not found",
                                  pages::customPagesKey(appID));
      if (err) return kit.fail(err);
      kit.did("updated custom page " + pageID);
    }
  }
  model::CustomProductPage out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto* p = rows::appRowIn(st.CustomPages, appID, pageID);
            if (!p) return errNotFound;
            if (newName) p->Name = base::TrimSpaceCopy(*body.Name);
            if (body.URL) p->URL = *body.URL;
            if (body.Locale) p->Locale = base::TrimSpaceCopy(*body.Locale);
            if (body.Visible) p->Visible = *body.Visible;
            if (body.State && !base::IsBlank(*body.State)) p->State = base::TrimSpaceCopy(*body.State);
            if (body.Notes) p->Notes = *body.Notes;
            // App Store Connect's answer is what it holds now, a name given
            // on the website included.
            if (!now.ID.empty()) {
              // Runs after the request's own values and so overrides them. If the store says
              // "Spring", the website "Web name" and the request only hides the page, the row ends
              // up as "Web name", hidden.
              if (std::string remoteName = now.Attrs<apple::CustomProductPageAttrs>().Name; !base::IsBlank(remoteName))
                p->Name = remoteName;
              p->Visible = pageVisible(now);
            }
            // Copied while the mutation runs, because p points into the state and must not be used
            // after it.
            out = *p;
            return {};
          },
          "custom page not found"))
    return;
  kit.invalidate({pages::customPagesKey(appID)});
  writeData(w, 200, out);
}

void CustomPageHandlers::handleCustomPageDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), pageID = r.PathValue("pid");
  remoteWrite kit(eng_, w, r, "App Store Connect 删除自定产品页失败：");
  // Stays empty in demo mode and for cpp_ pages, where there is nothing to delete remotely.
  // Otherwise it sends the delete, and its check counts the deletion as done when the page no
  // longer exists. It refers to locals of this handler, so it may only run within the call below.
  std::function<base::Error()> remote;
  if (!eng_.IsDemo() && !pages::isLocalID(pageID, "cpp_"))
    remote = [&] {
      // Already gone at Apple: the stored page still goes.
      return kit.change(apple::writes::DeleteCustomProductPage(pageID),
                        [&]() -> base::Result<bool> { return !TRY(kit.exists(pagePath(pageID))); }, {404});
    };
  rows::deleteAppRow(kit, w, eng_.Store, &store::State::CustomPages, appID, pageID, "custom page not found", remote,
                     pages::customPagesKey(appID), "deleted custom page " + pageID);
}

}  // namespace vellumar::engine
