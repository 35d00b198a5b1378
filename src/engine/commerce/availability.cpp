// Where an app is sold: one record per app with the territory list ("ALL"
// for every territory), new-territory inclusion and pre-order. A live change
// creates App Store Connect's app availability when it has none, otherwise
// patches only the territory availabilities whose state differs, a few at
// a time, stopping at the first failure.
#include "engine/commerce/availability.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "engine/apps/catalogues.h"
#include "engine/commerce/app_record_sync.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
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
    auto now = ta.Attrs<apple::TerritoryAvailabilityAttrs>();
    if (wanted != now.Available) attrs["available"] = wanted;
    if (wanted && want.preOrderGiven && want.preOrder != now.PreOrderEnabled) attrs["preOrderEnabled"] = want.preOrder;
    if (wanted && want.preOrder && !want.releaseDate.empty() && want.releaseDate != base::TrimSpace(now.ReleaseDate))
      attrs["releaseDate"] = want.releaseDate;
    if (!attrs.empty()) out.push_back({ta.ID, std::move(attrs)});
  }
  return out;
}

// Sends the patches through the kit, kTerritoryPatchSlots at a time. The
// first failure cancels the rest: requests in flight end early and those
// still waiting for a slot are never sent. Each patch's outcome (none:
// applied) lands beside it; an unknown one is settled by reading the
// territory back.
// Whether the availability's territory of id holds attributes, read through
// the availability's relationship (a territory availability is PATCH only).
base::Result<bool> territoryHolds(const remoteWrite& kit, const std::string& availabilityID, const std::string& id,
                                  const json::Object& attributes) {
  auto listed = TRY(kit.asc().ListTerritoryAvailabilities(kit.ctx(), availabilityID));
  for (const auto& t : listed.Data) {
    if (t.ID != id) continue;
    for (const auto& [k, v] : attributes)
      if (auto it = t.Attributes.find(k); it == t.Attributes.end() || !(it->second == v)) return false;
    return true;
  }
  return false;
}

std::vector<std::optional<base::Error>> sendTerritoryPatches(remoteWrite& kit, const std::string& availabilityID,
                                                             const std::vector<taPatch>& patches, base::Error& first) {
  std::vector<std::optional<base::Error>> outcome(patches.size());
  base::WorkerGroup group(kTerritoryPatchSlots, kit.ctx(), /*cancelOnFirstError=*/true);
  for (size_t i = 0; i < patches.size(); i++) {
    group.Go([&kit, &availabilityID, &patches, &outcome, i](const base::Context& tctx) -> base::Error {
      if (tctx.Err()) return {};
      const taPatch& p = patches[i];
      base::Error err = kit.change(apple::writes::UpdateTerritoryAvailability(p.ID, p.Attributes),
                                   [&] { return territoryHolds(kit, availabilityID, p.ID, p.Attributes); });
      outcome[i] = err;
      return err;
    });
  }
  first = group.Wait();
  return outcome;
}

// What App Store Connect sells, as the stored record: the territories on
// sale (an explicit list, never "ALL"), pre-order when any territory has
// it, the first release date met.
AppAvailability availabilityFromRemote(const std::string& appID, const apple::ASCResource& avail,
                                       const std::vector<apple::ASCResource>& tas) {
  AppAvailability rec;
  rec.AppID = appID;
  rec.AvailableInNewTerritories = avail.Attrs<apple::AppAvailabilityAttrs>().AvailableInNewTerritories.value_or(true);
  rec.UpdatedAt = base::Time::Now().UTC();
  for (const auto& ta : tas) {
    auto a = ta.Attrs<apple::TerritoryAvailabilityAttrs>();
    if (a.PreOrderEnabled) rec.PreOrder = true;
    if (rec.ReleaseDate.empty() && !a.ReleaseDate.empty()) rec.ReleaseDate = a.ReleaseDate;
    if (std::string t = ta.RelID("territory"); a.Available && !t.empty())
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

// The territory availabilities after the patches that App Store Connect
// took (outcome none), the others as they were.
std::vector<apple::ASCResource> afterPatches(std::vector<apple::ASCResource> tas, const std::vector<taPatch>& patches,
                                             const std::vector<std::optional<base::Error>>& outcome) {
  for (size_t i = 0; i < patches.size(); i++) {
    if (!outcome[i] || *outcome[i]) continue;
    for (auto& ta : tas)
      if (ta.ID == patches[i].ID)
        for (const auto& [k, v] : patches[i].Attributes) ta.Attributes[k] = v;
  }
  return tas;
}

// The live half of the change, under the app's availability key. App
// Store Connect is read fresh and what the request does not name is taken
// from that reading, never from the stored copy: a territory a colleague
// put on sale on the website stays on sale unless the request says
// otherwise. The record to store (App Store Connect's state after the
// change, with the request's own members), or nullopt when answered.
std::optional<AppAvailability> applyAvailabilityRemote(remoteWrite& kit, net::ResponseWriter& w,
                                                       const std::string& appID, const AppAvailability& stored,
                                                       const wantedAvailabilityInput& in) {
  auto avail = kit.asc().GetAppAvailabilityV2(kit.ctx(), kit.remoteAppID());
  if (!avail.ok() && !apple::IsASCStatus(avail.error(), 404)) {
    kit.fail(avail.error(), "App Store Connect 查询销售范围失败：");
    return std::nullopt;
  }

  if (!avail.ok() || avail->Data.ID.empty()) {
    // Nothing at App Store Connect to read: the request over the stored
    // record (or the default) is what is made.
    AppAvailability rec = stored;
    if (in.available) rec.Available = *in.available;
    if (in.availableInNew) rec.AvailableInNewTerritories = *in.availableInNew;
    if (in.preOrder) rec.PreOrder = *in.preOrder;
    if (in.releaseDate) rec.ReleaseDate = *in.releaseDate;
    if (in.territories) rec.Territories = *in.territories;
    std::vector<std::string> codes = meansEveryTerritory(rec.Territories) ? everyTerritoryCode() : rec.Territories;
    bool first = true;
    auto made = kit.createOnce(
        "availability:" + appID,
        [&]() -> base::Result<std::optional<apple::ASCResource>> {
          // Just read: there is none. After an unknown outcome App Store
          // Connect is asked again.
          if (std::exchange(first, false)) return std::optional<apple::ASCResource>();
          auto again = kit.asc().GetAppAvailabilityV2(kit.ctx(), kit.remoteAppID());
          if (!again.ok() && apple::IsASCStatus(again.error(), 404)) return std::optional<apple::ASCResource>();
          if (!again.ok()) return again.error();
          if (again->Data.ID.empty()) return std::optional<apple::ASCResource>();
          return std::optional(std::move(again->Data));
        },
        apple::writes::CreateAppAvailabilityV2WithOptions(kit.remoteAppID(), rec.AvailableInNewTerritories,
                                                          rec.Available, rec.PreOrder, rec.ReleaseDate, codes));
    if (!made.ok()) {
      kit.fail(made.error(), "App Store Connect 更新销售范围失败：");
      return std::nullopt;
    }
    kit.did("created the app availability " + made->ID);
    return rec;
  }
  // App Store Connect takes the flag only with the availability's creation;
  // answering a change of it as done would be undone by the next read.
  bool remoteInNew = avail->Data.Attrs<apple::AppAvailabilityAttrs>().AvailableInNewTerritories.value_or(true);
  if (in.availableInNew && *in.availableInNew != remoteInNew) {
    writeErr(w, 400, kNewTerritoriesFixed);
    return std::nullopt;
  }
  auto listed = kit.asc().ListTerritoryAvailabilities(kit.ctx(), avail->Data.ID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404)) {
    kit.fail(listed.error(), "App Store Connect 拉取地区销售状态失败：");
    return std::nullopt;
  }
  std::vector<apple::ASCResource> tas = listed.ok() ? std::move(listed->Data) : std::vector<apple::ASCResource>{};
  AppAvailability now = availabilityFromRemote(appID, avail->Data, tas);
  wantedAvailability want;
  want.available = in.available.value_or(now.Available);
  want.availableInNew = now.AvailableInNewTerritories;
  want.preOrder = in.preOrder.value_or(now.PreOrder);
  want.preOrderGiven = in.preOrder.has_value();
  want.releaseDate = in.releaseDate ? *in.releaseDate : now.ReleaseDate;
  // Not named: the territories on sale now. Nothing on sale and the app
  // put back on sale: every territory, as an empty list means.
  want.territories = in.territories ? *in.territories : now.Territories;
  if (!meansEveryTerritory(want.territories)) {
    std::set<std::string> sold;
    for (const auto& ta : tas) sold.insert(normalizeTerritoryCode(ta.RelID("territory")));
    if (auto missing = codesOutside(want.territories, sold); !missing.empty()) {
      writeErr(w, 400, fmt::format("territories: App Store Connect lists no territory {} for this app",
                                   base::Join(missing, ", ")));
      return std::nullopt;
    }
  }
  std::vector<taPatch> patches = territoryPatches(tas, want);
  base::Error failed;
  auto outcome = sendTerritoryPatches(kit, avail->Data.ID, patches, failed);
  size_t applied = 0;
  for (const auto& o : outcome) applied += o && !*o;
  if (applied) kit.did(fmt::format("changed {} of {} territories", applied, patches.size()));
  AppAvailability after = availabilityFromRemote(appID, avail->Data, afterPatches(std::move(tas), patches, outcome));
  if (failed) {
    // Patches that went through before the failure stay on App Store
    // Connect: the store takes what it sells now rather than go on claiming
    // the old state.
    if (applied) {
      if (!kit.store(
              [&](store::State& st) -> base::Error {
                putAppRecord(st.Availabilities, after);
                return {};
              },
              "app not found"))
        return std::nullopt;
      kit.invalidate({availabilityKey(appID)});
    }
    kit.fail(failed, "App Store Connect 更新销售范围失败：");
    return std::nullopt;
  }
  // What App Store Connect now sells, in the request's own words where it
  // named them ("ALL" stays "ALL").
  if (in.territories) after.Territories = *in.territories;
  if (in.available) after.Available = *in.available;
  if (in.preOrder) after.PreOrder = *in.preOrder;
  if (in.releaseDate) after.ReleaseDate = *in.releaseDate;
  return after;
}

}  // namespace

base::Error AvailabilityHandlers::syncAvailabilityRemote(const base::Context& ctx, const std::string& appID) {
  return refreshAppRecord(eng_, ctx, appID, availabilityKey(appID), &store::State::Availabilities,
                          [&](const apple::ASC& api, const std::string& remoteID) {
                            return readAvailabilityRemote(ctx, api, remoteID, appID);
                          });
}

void AvailabilityHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/availability", this, &AvailabilityHandlers::handleAvailability);
  t.route("PUT /api/account/apps/{id}/availability", this, &AvailabilityHandlers::handleAvailabilityUpdate);
}

void AvailabilityHandlers::handleAvailability(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(eng_.Store, id)) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, availabilityKey(id), kAvailabilityFreshness,
                                "App Store Connect 同步销售范围失败：",
                                [this, id](const base::Context& ctx) { return syncAvailabilityRemote(ctx, id); }))
      return;
  }
  auto stored = findInState<AppAvailability>(eng_.Store, &store::State::Availabilities,
                                             [&](const AppAvailability& a) { return a.AppID == id; });
  writeData(w, 200, stored ? *stored : defaultAvailability(id));
}

void AvailabilityHandlers::handleAvailabilityUpdate(net::ResponseWriter& w, net::Request& r) {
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

  remoteWrite kit(eng_, w, r, "App Store Connect 更新销售范围失败：");
  std::optional<AppAvailability> remote;
  if (!eng_.IsDemo()) {
    // Sent as it stands, an empty list would put the app on sale in every
    // territory: someone who unticked them all would sell everywhere.
    if (in.territories && in.territories->empty())
      return writeErr(w, 400, "territories is empty: send [\"ALL\"] to sell in every territory, "
                              "or name at least one territory");
    // Held from the read of App Store Connect to the store, so that two
    // changes of one app do not patch from the same reading and store in
    // the other order.
    if (!kit.remoteApp(id) || !kit.oneAtATime(availabilityKey(id))) return;
    auto stored = findInState<AppAvailability>(eng_.Store, &store::State::Availabilities,
                                               [&](const AppAvailability& a) { return a.AppID == id; })
                      .value_or(defaultAvailability(id));
    remote = applyAvailabilityRemote(kit, w, id, stored, in);
    if (!remote) return;
  }

  AppAvailability out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; }))
              return errNotFound;
            auto it = std::find_if(st.Availabilities.begin(), st.Availabilities.end(),
                                   [&](const AppAvailability& a) { return a.AppID == id; });
            AppAvailability& a =
                it != st.Availabilities.end() ? *it : st.Availabilities.emplace_back(defaultAvailability(id));
            if (remote) {
              a = *remote;
            } else {
              if (in.available) a.Available = *in.available;
              if (in.availableInNew) a.AvailableInNewTerritories = *in.availableInNew;
              if (in.preOrder) a.PreOrder = *in.preOrder;
              if (in.territories) a.Territories = *in.territories;
              if (in.releaseDate) a.ReleaseDate = *in.releaseDate;
            }
            a.UpdatedAt = base::Time::Now().UTC();
            out = store::Clone(a);
            return {};
          },
          "app not found"))
    return;
  kit.invalidate({availabilityKey(id)});
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
