// Product-page experiments of an app: list (refreshed from App Store Connect
// in live mode), create, change and delete, each change mirrored to App
// Store Connect first unless the experiment was made here ("exp_…").
#include <optional>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/experiments_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

struct experimentCreateBody {
  std::string Name, Platform, State;
  int64_t TrafficProportion = 0, TreatmentsCount = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &experimentCreateBody::Name), Field("platform", &experimentCreateBody::Platform),
                      Field("traffic_proportion", &experimentCreateBody::TrafficProportion),
                      Field("treatments_count", &experimentCreateBody::TreatmentsCount),
                      Field("state", &experimentCreateBody::State)};
  }
};
VELLUMAR_JSON_DECLARE(experimentCreateBody);
VELLUMAR_JSON_DEFINE(experimentCreateBody);

// Absent members change nothing.
struct experimentUpdateBody {
  std::optional<std::string> Name, State;
  std::optional<int64_t> TrafficProportion, TreatmentsCount;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &experimentUpdateBody::Name), Field("state", &experimentUpdateBody::State),
                      Field("traffic_proportion", &experimentUpdateBody::TrafficProportion),
                      Field("treatments_count", &experimentUpdateBody::TreatmentsCount)};
  }
};
VELLUMAR_JSON_DECLARE(experimentUpdateBody);
VELLUMAR_JSON_DEFINE(experimentUpdateBody);

bool inTrafficRange(int64_t v) { return v >= 1 && v <= 100; }

model::AppExperiment experimentFromRemote(const apple::ASCResource& res, const std::string& appID) {
  model::AppExperiment e;
  e.ID = res.ID;
  e.AppID = appID;
  e.Name = base::FirstNonEmpty({res.AttrString("name"), res.ID});
  e.Platform = base::FirstNonEmpty({res.AttrString("platform"), "IOS"});
  e.TrafficPct = res.AttrInt("trafficProportion");
  e.State = base::FirstNonEmpty({res.AttrString("state"), "PREPARE_FOR_SUBMISSION"});
  e.StartDate = res.AttrString("startDate");
  e.EndDate = res.AttrString("endDate");
  return e;
}

}  // namespace

std::string experimentVersionChoice(const std::vector<apple::ASCResource>& versions) {
  for (const auto& v : versions) {
    std::string state = base::ToUpper(base::FirstNonEmpty({v.AttrString("appStoreState"), v.AttrString("appVersionState")}));
    if (state == "PREPARE_FOR_SUBMISSION" || state == "DEVELOPER_REJECTED") return v.ID;
  }
  return versions.empty() ? std::string() : versions.front().ID;
}

std::optional<bool> experimentStarted(std::string_view state) {
  std::string s = base::ToUpper(base::TrimSpace(state));
  if (s == "RUNNING" || s == "IN_PROGRESS") return true;
  if (s == "STOPPED") return false;
  return std::nullopt;
}

void Server::registerExperimentRoutes() {
  route("GET /api/account/apps/{id}/experiments", &Server::handleExperiments);
  route("POST /api/account/apps/{id}/experiments", &Server::handleExperimentCreate);
  route("PATCH /api/account/apps/{id}/experiments/{eid}", &Server::handleExperimentUpdate);
  route("DELETE /api/account/apps/{id}/experiments/{eid}", &Server::handleExperimentDelete);
}

void Server::handleExperiments(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  if (!appInState(Store, appID)) return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, pages::experimentsKey(appID), pages::kExperimentsFreshness, "App Store Connect 同步优化实验失败：",
                           [this, appID](const base::Context& ctx) { return syncExperimentsRemote(ctx, appID); }))
      return;
  }
  writeAppRows(w, Store, &store::State::Experiments, appID);
}

base::Error Server::syncExperimentsRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(Store, appID);
  if (!app) return {};
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto listed = api.client->ListAppExperiments(ctx, *remoteID);
  if (!listed.ok()) return apple::IsASCStatus(listed.error(), 404) ? base::Error() : listed.error();
  std::vector<model::AppExperiment> fresh;
  fresh.reserve(listed->size());
  for (const auto& res : *listed) fresh.push_back(experimentFromRemote(res, appID));
  if (!Store) return {};
  return Store->Mutate([&](store::State& st) -> base::Error {
    std::erase_if(st.Experiments, [&](const model::AppExperiment& e) { return e.AppID == appID; });
    st.Experiments.insert(st.Experiments.end(), fresh.begin(), fresh.end());
    return {};
  });
}

void Server::handleExperimentCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  experimentCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  int64_t traffic = inTrafficRange(body.TrafficProportion) ? body.TrafficProportion : 50;
  int64_t treatments = body.TreatmentsCount < 1 ? 2 : body.TreatmentsCount;
  auto localID = base::NewLocalID("exp");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string expID = *localID;
  std::string state = base::IsBlank(body.State) ? std::string("PREPARE_FOR_SUBMISSION") : body.State;
  std::string platform = apple::NormalizeBuildPlatform(base::FirstNonEmpty({body.Platform, "IOS"}));
  if (!IsDemo()) {
    auto app = appRecordInState(Store, appID);
    if (!app) return writeErr(w, 404, "app not found");
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto remoteID = resolveRemoteAppID(r.Ctx, *api.client, *app);
    if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {});
    // Only the older form of the request needs a version; not finding one
    // is no reason to refuse the newer.
    std::string versionID;
    if (auto versions = api.client->ListAppStoreVersions(r.Ctx, *remoteID); versions.ok())
      versionID = experimentVersionChoice(*versions);
    auto made = api.client->CreateAppExperiment(r.Ctx, *remoteID, versionID, name, platform, traffic);
    if (!made.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建优化实验失败：", made.error(), {});
    if (!base::IsBlank(made->ID)) expID = made->ID;
    state = base::FirstNonEmpty({made->AttrString("state"), state});
  }
  model::AppExperiment rec;
  rec.ID = expID;
  rec.AppID = appID;
  rec.Name = name;
  rec.Platform = platform;
  rec.TrafficPct = traffic;
  rec.State = state;
  rec.TreatmentsCount = treatments;
  rec.CreatedAt = base::Time::Now().UTC();
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    if (!pages::appStored(st, appID)) return errNotFound;
    st.Experiments.push_back(rec);
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, rec);
}

void Server::handleExperimentUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  experimentUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  bool newName = body.Name && !base::IsBlank(*body.Name);
  if (newName)
    if (auto msg = textTooLong("name", base::TrimSpace(*body.Name)); !msg.empty()) return writeErr(w, 400, msg);
  bool newTraffic = body.TrafficProportion && inTrafficRange(*body.TrafficProportion);
  if (!IsDemo() && !pages::isLocalID(expID, "exp_")) {
    json::Object attrs;
    if (newName) attrs["name"] = base::TrimSpaceCopy(*body.Name);
    if (newTraffic) attrs["trafficProportion"] = *body.TrafficProportion;
    if (body.State)
      if (auto started = experimentStarted(*body.State)) attrs["started"] = *started;
    if (!attrs.empty()) {
      auto api = ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      if (auto err = api.client->UpdateAppExperiment(r.Ctx, expID, attrs))
        return writeAppleErrWithLogs(w, "App Store Connect 更新优化实验失败：", err, {});
    }
  }
  model::AppExperiment out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    for (auto& e : st.Experiments) {
      if (e.AppID != appID || e.ID != expID) continue;
      if (newName) e.Name = base::TrimSpaceCopy(*body.Name);
      if (newTraffic) e.TrafficPct = *body.TrafficProportion;
      if (body.State && !base::IsBlank(*body.State)) e.State = base::TrimSpaceCopy(*body.State);
      if (body.TreatmentsCount && *body.TreatmentsCount > 0) e.TreatmentsCount = *body.TreatmentsCount;
      out = e;
      return {};
    }
    return errNotFound;
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "experiment not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, out);
}

void Server::handleExperimentDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  if (!IsDemo() && !pages::isLocalID(expID, "exp_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto err = api.client->DeleteAppExperiment(r.Ctx, expID);
    if (err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 删除优化实验失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    removed = std::erase_if(st.Experiments, [&](const model::AppExperiment& e) {
                return e.AppID == appID && e.ID == expID;
              }) > 0;
    return removed ? base::Error() : store::ErrNoStateChange;
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  if (!removed) return writeErr(w, 404, "experiment not found");
  syncCache.invalidate({pages::experimentsKey(appID)});
  pages::writeDeleted(w, expID);
}

}  // namespace vellumar::engine
