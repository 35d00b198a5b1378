// An app's asset records (artwork and other media kept for it): list,
// create and delete, on the stored state alone in both modes.
#include "engine/apps/app_assets.h"

#include <algorithm>

#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Only the name is required, and the create handler enforces that. The other members are stored as
// sent, apart from the kind, which is upper-cased and has a default.
struct assetCreateBody {
  std::string Name, Kind, Locale, Dimensions, URL;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &assetCreateBody::Name),         Field("kind", &assetCreateBody::Kind),
                      Field("locale", &assetCreateBody::Locale),     Field("size", &assetCreateBody::Size),
                      Field("dimensions", &assetCreateBody::Dimensions), Field("url", &assetCreateBody::URL)};
  }
};
VELLUMAR_JSON_DECLARE(assetCreateBody);
VELLUMAR_JSON_DEFINE(assetCreateBody);

// Exact match on the ID. It takes the state as a parameter so that callers run it inside their own
// store callback, against the same state they then read or change.
bool hasApp(const store::State& st, std::string_view id) {
  return std::any_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; });
}

}  // namespace

void AppAssetHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/assets", this, &AppAssetHandlers::handleAssetsList);
  t.route("POST /api/account/apps/{id}/assets", this, &AppAssetHandlers::handleAssetCreate);
  t.route("DELETE /api/account/apps/{id}/assets/{aid}", this, &AppAssetHandlers::handleAssetDelete);
}

void AppAssetHandlers::handleAssetsList(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // The two empty cases differ: an unknown app returns nullopt and ends in the 404 below, while a
  // known app without assets returns an emplaced empty vector and counts as found.
  bool found = writeStateFoundKeptFor(w, r, eng_.Store, [&](const store::State& st) {
    std::optional<std::vector<model::AppAsset>> out;
    if (!hasApp(st, id)) return out;
    out.emplace();
    for (const auto& a : st.AppAssets)
      if (a.AppID == id) out->push_back(a);
    return out;
  });
  if (!found) writeErr(w, 404, "app not found");
}

void AppAssetHandlers::handleAssetCreate(net::ResponseWriter& w, net::Request& r) {
  assetCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Trimmed before the check, so "  Hero " is kept as "Hero" and a name of blanks alone is refused
  // with 400.
  std::string name(base::TrimSpace(body.Name));
  if (name.empty()) return writeErr(w, 400, "name is required");
  // The ID is made before the store is touched, so a failure here leaves the state unchanged.
  auto id = base::NewLocalID("asset");
  if (!id.ok()) return writeErr(w, 500, id.error().message());
  model::AppAsset rec;
  rec.ID = *id;
  rec.AppID = r.PathValue("id");
  rec.Name = std::move(name);
  // A blank kind becomes "ICON" and "banner" becomes "BANNER". Both branches are spelled as
  // string_view to give the conditional one type.
  rec.Kind = base::ToUpper(base::IsBlank(body.Kind) ? std::string_view("ICON") : std::string_view(body.Kind));
  rec.Locale = body.Locale;
  rec.Size = body.Size;
  rec.Dimensions = body.Dimensions;
  rec.URL = body.URL;
  rec.CreatedAt = base::Time::Now().UTC();
  // The app check and the append share one mutation, so the app cannot disappear between them.
  // Without a store the result is errNotFound, hence a 404. The record is copied in because it is
  // also the reply.
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    if (!hasApp(st, rec.AppID)) return errNotFound;
    st.AppAssets.push_back(rec);
    return {};
  })
                          : errNotFound;
  // This test has to precede the general one, or an unknown app would be answered with 500.
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  writeData(w, 200, rec);
}

void AppAssetHandlers::handleAssetDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), aid = r.PathValue("aid");
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Both IDs must match, so an asset's ID under another app's path removes nothing. erase_if
    // returns the number removed, and zero becomes errNotFound.
    auto removed = std::erase_if(st.AppAssets, [&](const model::AppAsset& a) { return a.AppID == appID && a.ID == aid; });
    return removed ? base::Error() : errNotFound;
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "asset not found");
  if (err) return writeErr(w, 500, err.message());
  json::Object o;
  o["deleted"] = aid;
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
