// The treatments of a product-page experiment (alternative pages, each
// with a name and maybe another app icon), kept inside the experiment
// record. treatments_count follows the list, except that removing the last
// treatment keeps the count the experiment was planned with.
#include <optional>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

struct treatmentCreateBody {
  std::string Name, AppIconName;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &treatmentCreateBody::Name),
                      Field("app_icon_name", &treatmentCreateBody::AppIconName)};
  }
};
VELLUMAR_JSON_DECLARE(treatmentCreateBody);
VELLUMAR_JSON_DEFINE(treatmentCreateBody);

struct treatmentUpdateBody {
  std::optional<std::string> Name, AppIconName;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &treatmentUpdateBody::Name),
                      Field("app_icon_name", &treatmentUpdateBody::AppIconName)};
  }
};
VELLUMAR_JSON_DECLARE(treatmentUpdateBody);
VELLUMAR_JSON_DEFINE(treatmentUpdateBody);

template <class State>
auto* findExperiment(State& st, std::string_view appID, std::string_view expID) {
  decltype(&st.Experiments.front()) none = nullptr;
  for (auto& e : st.Experiments)
    if (e.AppID == appID && e.ID == expID) return &e;
  return none;
}

model::ExperimentTreatment treatmentFromRemote(const apple::ASCResource& res, const std::string& expID) {
  model::ExperimentTreatment t;
  t.ID = res.ID;
  t.ExperimentID = expID;
  std::string name = res.AttrString("name");
  t.Name = base::IsBlank(name) ? res.ID : name;
  t.AppIconName = res.AttrString("appIconName");
  t.PromotedDate = res.AttrString("promotedDate");
  return t;
}

}  // namespace

void Server::handleExperimentTreatmentsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  std::optional<std::vector<model::ExperimentTreatment>> stored;
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      if (auto* e = findExperiment(st, appID, expID)) stored = e->Treatments;
      return base::Error();
    });
  }
  if (!stored) return writeErr(w, 404, "experiment not found");
  if (IsDemo() || pages::isLocalID(expID, "exp_")) return writeData(w, 200, *stored);

  auto api = ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto listed = api.client->ListExperimentTreatments(r.Ctx, expID);
  std::vector<model::ExperimentTreatment> out;
  if (listed.ok()) {
    for (const auto& res : *listed) out.push_back(treatmentFromRemote(res, expID));
  } else if (!apple::IsASCStatus(listed.error(), 404)) {
    return writeAppleErrWithLogs(w, "App Store Connect 获取实验方案失败：", listed.error(), {});
  }
  // What App Store Connect lists is answered whether or not it can be kept.
  if (Store) {
    auto err = Store->Mutate([&](store::State& st) -> base::Error {
      auto* e = findExperiment(st, appID, expID);
      if (!e) return store::ErrNoStateChange;
      e->Treatments = out;
      e->TreatmentsCount = static_cast<int64_t>(out.size());
      return {};
    });
    if (err) addLog("warn", "experiments", "{}: 保存实验方案失败：{}", expID, err.message());
  }
  writeData(w, 200, out);
}

void Server::handleExperimentTreatmentCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  treatmentCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  bool found = false;
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      found = findExperiment(st, appID, expID) != nullptr;
      return base::Error();
    });
  }
  if (!found) return writeErr(w, 404, "experiment not found");
  auto localID = base::NewLocalID("trt");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  model::ExperimentTreatment rec;
  rec.ID = *localID;
  rec.ExperimentID = expID;
  rec.Name = name;
  rec.AppIconName = base::TrimSpaceCopy(body.AppIconName);
  if (!IsDemo() && !pages::isLocalID(expID, "exp_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto made = api.client->CreateExperimentTreatment(r.Ctx, expID, rec.Name, rec.AppIconName);
    if (!made.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建实验方案失败：", made.error(), {});
    if (!base::IsBlank(made->ID)) rec.ID = made->ID;
  }
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto* e = findExperiment(st, appID, expID);
    if (!e) return errNotFound;
    e->Treatments.push_back(rec);
    e->TreatmentsCount = static_cast<int64_t>(e->Treatments.size());
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "experiment not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, rec);
}

void Server::handleExperimentTreatmentUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid"), trtID = r.PathValue("tid");
  treatmentUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  bool newName = body.Name && !base::IsBlank(*body.Name);
  if (newName)
    if (auto msg = textTooLong("name", base::TrimSpace(*body.Name)); !msg.empty()) return writeErr(w, 400, msg);
  if (!IsDemo() && !pages::isLocalID(trtID, "trt_")) {
    json::Object attrs;
    if (newName) attrs["name"] = base::TrimSpaceCopy(*body.Name);
    if (body.AppIconName) attrs["appIconName"] = base::TrimSpaceCopy(*body.AppIconName);
    if (!attrs.empty()) {
      auto api = ascClient();
      if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto res = api.client->patchResource(r.Ctx, "appStoreVersionExperimentTreatments", trtID, attrs);
      if (!res.ok()) return writeAppleErrWithLogs(w, "App Store Connect 更新实验方案失败：", res.error(), {});
    }
  }
  model::ExperimentTreatment out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto* e = findExperiment(st, appID, expID);
    if (!e) return errNotFound;
    for (auto& t : e->Treatments)
      if (t.ID == trtID) {
        if (newName) t.Name = base::TrimSpaceCopy(*body.Name);
        if (body.AppIconName) t.AppIconName = base::TrimSpaceCopy(*body.AppIconName);
        out = t;
        return {};
      }
    return errNotFound;
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "treatment not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, out);
}

void Server::handleExperimentTreatmentDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid"), trtID = r.PathValue("tid");
  bool live = !IsDemo();
  if (live && !pages::isLocalID(trtID, "trt_")) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto err = api.client->DeleteExperimentTreatment(r.Ctx, trtID);
    if (err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 删除实验方案失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    auto* e = findExperiment(st, appID, expID);
    if (!e) return store::ErrNoStateChange;
    removed = std::erase_if(e->Treatments, [&](const model::ExperimentTreatment& t) { return t.ID == trtID; }) > 0;
    if (!removed) return store::ErrNoStateChange;
    // The planned count stays when the last treatment goes.
    if (!e->Treatments.empty()) e->TreatmentsCount = static_cast<int64_t>(e->Treatments.size());
    return {};
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  if (!removed && !live) return writeErr(w, 404, "treatment not found");
  syncCache.invalidate({pages::experimentsKey(appID)});
  pages::writeDeleted(w, trtID);
}

}  // namespace vellumar::engine
