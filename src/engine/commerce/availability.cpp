// Where an app is sold: one record per app with the territory list ("ALL"
// for every territory), new-territory inclusion and pre-order. A live change
// creates App Store Connect's app availability when it has none, otherwise
// patches only the territory availabilities whose state differs, a few at
// a time, stopping at the first failure.
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "engine/apps/catalogues.h"
#include "engine/commerce/app_record_sync.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "engine/core/static_tables.h"
#include "store/store.h"

namespace vellumar::engine {

using model::AppAvailability;

namespace {

constexpr auto kAvailabilityFreshness = std::chrono::seconds(60);
// Territory patches in flight at once.
constexpr size_t kTerritoryPatchSlots = 6;

std::string availabilityKey(std::string_view appID) { return "availability:" + std::string(appID); }

struct availabilityUpdateBody {
  std::optional<bool> Available, AvailableInNewTerritories, PreOrder;
  std::optional<std::vector<std::string>> Territories;
  std::optional<std::string> ReleaseDate;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("available", &availabilityUpdateBody::Available),
                      Field("available_in_new_territories", &availabilityUpdateBody::AvailableInNewTerritories),
                      Field("territories", &availabilityUpdateBody::Territories),
                      Field("pre_order", &availabilityUpdateBody::PreOrder),
                      Field("release_date", &availabilityUpdateBody::ReleaseDate)};
  }
};
VELLUMAR_JSON_DECLARE(availabilityUpdateBody);
VELLUMAR_JSON_DEFINE(availabilityUpdateBody);

// One territory availability and the attributes it needs changed.
struct taPatch {
  std::string ID;
  json::Object Attributes;
};

AppAvailability defaultAvailability(std::string_view appID) {
  AppAvailability a;
  a.AppID = std::string(appID);
  a.Available = true;
  a.AvailableInNewTerritories = true;
  a.Territories = {"ALL"};
  return a;
}

// Normalized, without empty codes and repeats; "ALL" beside other codes is
// dropped (the codes say more). May come back empty.
std::vector<std::string> normalizeTerritoryList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : in) {
    std::string code = normalizeTerritoryCode(raw);
    if (code.empty() || !seen.insert(code).second) continue;
    out.push_back(std::move(code));
  }
  if (out.size() > 1) std::erase(out, "ALL");
  return out;
}

bool meansEveryTerritory(const std::vector<std::string>& list) {
  return list.empty() || (list.size() == 1 && list[0] == "ALL");
}

// Every code of the territory table ("ALL" left out), in table order.
std::vector<std::string> everyTerritoryCode() {
  std::vector<std::string> out;
  for (const auto& t : territoryList)
    if (t.Code != "ALL") out.push_back(t.Code);
  return out;
}

// The members the body gave, normalized.
struct wantedAvailabilityInput {
  std::optional<bool> available, availableInNew, preOrder;
  std::optional<std::string> releaseDate;
  std::optional<std::vector<std::string>> territories;
};

// What the live change asks for, after the body is laid over the stored
// record.
struct wantedAvailability {
  bool available = true, availableInNew = true, preOrder = false, preOrderGiven = false;
  std::string releaseDate;
  std::vector<std::string> territories;
};

bool attrFlag(const apple::ASCResource& r, std::string_view name) {
  auto [v, isBool] = r.AttrBool(name);
  return isBool && v;
}

// The codes of list ("ALL" aside) that are not among known, in list order.
std::vector<std::string> codesOutside(const std::vector<std::string>& list, const std::set<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& c : list)
    if (c != "ALL" && !known.contains(c)) out.push_back(c);
  return out;
}

std::set<std::string> tableCodes() {
  std::set<std::string> out;
  for (const auto& t : territoryList) out.insert(t.Code);
  return out;
}

// Sent as they stand, codes App Store Connect does not sell in would take
// the app off sale everywhere else: the wanted set would match no territory.
std::string unknownCodesText(const std::vector<std::string>& codes) {
  return "territories: unknown territory codes: " + base::Join(codes, ", ");
}

constexpr std::string_view kNewTerritoriesFixed =
    "available_in_new_territories can only be set when availability is first created";

std::vector<taPatch> territoryPatches(const std::vector<apple::ASCResource>& listed, const wantedAvailability& want) {
  bool every = meansEveryTerritory(want.territories);
  std::set<std::string> wantedSet;
  for (const auto& c : want.territories)
    if (c != "ALL") wantedSet.insert(c);
  std::vector<taPatch> out;
  for (const auto& ta : listed) {
    std::string code = normalizeTerritoryCode(ta.RelID("territory"));
    if (ta.ID.empty() || code.empty()) continue;
    bool wanted = want.available && (every || wantedSet.contains(code));
    json::Object attrs;
    if (wanted != attrFlag(ta, "available")) attrs["available"] = wanted;
    if (wanted && want.preOrderGiven && want.preOrder != attrFlag(ta, "preOrderEnabled"))
      attrs["preOrderEnabled"] = want.preOrder;
    if (wanted && want.preOrder && !want.releaseDate.empty() &&
        want.releaseDate != base::TrimSpace(ta.AttrString("releaseDate")))
      attrs["releaseDate"] = want.releaseDate;
    if (!attrs.empty()) out.push_back({ta.ID, std::move(attrs)});
  }
  return out;
}

struct patchOutcome {
  base::Error err;  // the first failure, or none
  size_t sent = 0;  // requests that left, the failed ones included
};

// Sends the patches, kTerritoryPatchSlots at a time. The first failure
// cancels the rest: requests in flight end early and those still waiting
// for a slot are never sent.
patchOutcome sendTerritoryPatches(const base::Context& ctx, const apple::ASC& api,
                                  const std::vector<taPatch>& patches) {
  std::atomic<size_t> sent{0};
  base::WorkerGroup group(kTerritoryPatchSlots, ctx, /*cancelOnFirstError=*/true);
  for (const auto& p : patches) {
    group.Go([&api, &p, &sent](const base::Context& tctx) -> base::Error {
      if (tctx.Err()) return {};
      sent++;
      return api.UpdateTerritoryAvailability(tctx, p.ID, p.Attributes);
    });
  }
  patchOutcome out;
  out.err = group.Wait();
  out.sent = sent.load();
  return out;
}

// What App Store Connect sells, as the stored record: the territories on
// sale (an explicit list, never "ALL"), pre-order when any territory has
// it, the first release date met.
AppAvailability availabilityFromRemote(const std::string& appID, const apple::ASCResource& avail,
                                       const std::vector<apple::ASCResource>& tas) {
  AppAvailability rec;
  rec.AppID = appID;
  auto [inNew, inNewIsBool] = avail.AttrBool("availableInNewTerritories");
  rec.AvailableInNewTerritories = inNewIsBool ? inNew : true;
  rec.UpdatedAt = base::Time::Now().UTC();
  for (const auto& ta : tas) {
    if (attrFlag(ta, "preOrderEnabled")) rec.PreOrder = true;
    if (std::string d = ta.AttrString("releaseDate"); rec.ReleaseDate.empty() && !d.empty()) rec.ReleaseDate = d;
    if (std::string t = ta.RelID("territory"); attrFlag(ta, "available") && !t.empty())
      rec.Territories.push_back(normalizeTerritoryCode(t));
  }
  rec.Available = !rec.Territories.empty();
  return rec;
}

// App Store Connect's availability of the app as a record; none when it
// has no availability (404).
base::Result<std::optional<AppAvailability>> readAvailabilityRemote(const base::Context& ctx, const apple::ASC& api,
                                                                    const std::string& remoteID,
                                                                    const std::string& appID) {
  auto avail = api.GetAppAvailabilityV2(ctx, remoteID);
  if (!avail.ok()) {
    if (apple::IsASCStatus(avail.error(), 404)) return std::optional<AppAvailability>();
    return avail.error();
  }
  std::vector<apple::ASCResource> tas;
  if (!avail->Data.ID.empty()) {
    auto listed = api.ListTerritoryAvailabilities(ctx, avail->Data.ID);
    if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404)) return listed.error();
    if (listed.ok()) tas = std::move(listed->Data);
  }
  if (tas.empty()) {
    for (const auto& inc : avail->Included)
      if (inc.Type == "territoryAvailabilities") tas.push_back(inc);
  }
  return std::optional<AppAvailability>(availabilityFromRemote(appID, avail->Data, tas));
}

// The live half of the change; true when it answered (a failure).
bool applyAvailabilityRemote(Server& s, net::ResponseWriter& w, net::Request& r, const model::App& app,
                             const wantedAvailabilityInput& in) {
  auto current = findInState<AppAvailability>(s.Store, &store::State::Availabilities,
                                              [&](const AppAvailability& a) { return a.AppID == app.ID; })
                     .value_or(defaultAvailability(app.ID));
  wantedAvailability want;
  want.available = in.available.value_or(current.Available);
  want.availableInNew = in.availableInNew.value_or(current.AvailableInNewTerritories);
  want.preOrder = in.preOrder.value_or(current.PreOrder);
  want.preOrderGiven = in.preOrder.has_value();
  want.releaseDate = in.releaseDate ? *in.releaseDate : current.ReleaseDate;
  want.territories = in.territories ? *in.territories : current.Territories;

  auto api = s.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {}), true;
  auto remoteID = s.resolveRemoteAppID(r.Ctx, *api.client, app);
  if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {}), true;
  auto avail = api.client->GetAppAvailabilityV2(r.Ctx, *remoteID);
  if (!avail.ok() && !apple::IsASCStatus(avail.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 查询销售范围失败：", avail.error(), {}), true;

  if (!avail.ok() || avail->Data.ID.empty()) {
    std::vector<std::string> codes = meansEveryTerritory(want.territories) ? everyTerritoryCode() : want.territories;
    auto created = api.client->CreateAppAvailabilityV2WithOptions(r.Ctx, *remoteID, want.availableInNew,
                                                                  want.available, want.preOrder,
                                                                  want.releaseDate, codes);
    if (!created.ok())
      return writeAppleErrWithLogs(w, "App Store Connect 更新销售范围失败：", created.error(), {}), true;
    return false;
  }
  // App Store Connect takes the flag only with the availability's creation;
  // answering a change of it as done would be undone by the next read.
  auto [remoteInNew, inNewIsBool] = avail->Data.AttrBool("availableInNewTerritories");
  if (in.availableInNew && *in.availableInNew != (inNewIsBool ? remoteInNew : true))
    return writeErr(w, 400, kNewTerritoriesFixed), true;
  auto listed = api.client->ListTerritoryAvailabilities(r.Ctx, avail->Data.ID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 拉取地区销售状态失败：", listed.error(), {}), true;
  std::vector<apple::ASCResource> tas = listed.ok() ? std::move(listed->Data) : std::vector<apple::ASCResource>{};
  if (!meansEveryTerritory(want.territories)) {
    std::set<std::string> sold;
    for (const auto& ta : tas) sold.insert(normalizeTerritoryCode(ta.RelID("territory")));
    if (auto missing = codesOutside(want.territories, sold); !missing.empty())
      return writeErr(w, 400, fmt::format("territories: App Store Connect lists no territory {} for this app",
                                          base::Join(missing, ", "))),
             true;
  }
  std::vector<taPatch> patches = territoryPatches(tas, want);
  if (auto sent = sendTerritoryPatches(r.Ctx, *api.client, patches); sent.err) {
    // Patches that went through before the failure (or while it came back)
    // stay on App Store Connect: the store takes what it sells now rather
    // than go on claiming the old state. A lone failed request changed
    // nothing.
    auto now = sent.sent > 1 ? readAvailabilityRemote(r.Ctx, *api.client, *remoteID, app.ID)
                             : base::Result<std::optional<AppAvailability>>(std::nullopt);
    if (now.ok() && *now) {
      (void)s.Store->Mutate([&](store::State& st) -> base::Error {
        putAppRecord(st.Availabilities, **now);
        return {};
      });
      s.syncCache.invalidate({availabilityKey(app.ID)});
    }
    return writeAppleErrWithLogs(w, "App Store Connect 更新销售范围失败：", sent.err, {}), true;
  }
  return false;
}

}  // namespace

base::Error Server::syncAvailabilityRemote(const base::Context& ctx, const std::string& appID) {
  return refreshAppRecord(*this, ctx, appID, availabilityKey(appID), &store::State::Availabilities,
                          [&](const apple::ASC& api, const std::string& remoteID) {
                            return readAvailabilityRemote(ctx, api, remoteID, appID);
                          });
}

void Server::registerAvailabilityRoutes() {
  route("GET /api/account/apps/{id}/availability", &Server::handleAvailability);
  route("PUT /api/account/apps/{id}/availability", &Server::handleAvailabilityUpdate);
}

void Server::handleAvailability(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(Store, id)) return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, availabilityKey(id), kAvailabilityFreshness, "App Store Connect 同步销售范围失败：",
                           [this, id](const base::Context& ctx) { return syncAvailabilityRemote(ctx, id); }))
      return;
  }
  auto stored = findInState<AppAvailability>(Store, &store::State::Availabilities,
                                             [&](const AppAvailability& a) { return a.AppID == id; });
  writeData(w, 200, stored ? *stored : defaultAvailability(id));
}

void Server::handleAvailabilityUpdate(net::ResponseWriter& w, net::Request& r) {
  availabilityUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string id = r.PathValue("id");
  wantedAvailabilityInput in;
  in.available = body.Available;
  in.availableInNew = body.AvailableInNewTerritories;
  in.preOrder = body.PreOrder;
  if (body.ReleaseDate) in.releaseDate = std::string(base::TrimSpace(*body.ReleaseDate));
  if (body.Territories) in.territories = normalizeTerritoryList(*body.Territories);

  if (in.territories)
    if (auto unknown = codesOutside(*in.territories, tableCodes()); !unknown.empty())
      return writeErr(w, 400, unknownCodesText(unknown));

  // Held from the read of App Store Connect to the store, so that two
  // changes of one app do not patch from the same reading and store in the
  // other order.
  std::optional<keyedLocks::Guard> held;
  if (!IsDemo()) {
    // Sent as it stands, an empty list would put the app on sale in every
    // territory: someone who unticked them all would sell everywhere.
    if (in.territories && in.territories->empty())
      return writeErr(w, 400, "territories is empty: send [\"ALL\"] to sell in every territory, "
                              "or name at least one territory");
    auto app = appRecordInState(Store, id);
    if (!app) return writeErr(w, 404, "app not found");
    auto guard = writeLocks.acquire(r.Ctx, availabilityKey(id));
    if (!guard.ok()) return writeAppleErrWithLogs(w, "", guard.error(), {});
    held = std::move(guard).value();
    if (applyAvailabilityRemote(*this, w, r, *app, in)) return;
  }

  AppAvailability out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; }))
      return errNotFound;
    auto it = std::find_if(st.Availabilities.begin(), st.Availabilities.end(),
                           [&](const AppAvailability& a) { return a.AppID == id; });
    AppAvailability& a = it != st.Availabilities.end() ? *it : st.Availabilities.emplace_back(defaultAvailability(id));
    if (in.available) a.Available = *in.available;
    if (in.availableInNew) a.AvailableInNewTerritories = *in.availableInNew;
    if (in.preOrder) a.PreOrder = *in.preOrder;
    if (in.territories) a.Territories = *in.territories;
    if (in.releaseDate) a.ReleaseDate = *in.releaseDate;
    a.UpdatedAt = base::Time::Now().UTC();
    out = store::Clone(a);
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({availabilityKey(id)});
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
