// The treatments of a product-page experiment (alternative pages, each
// with a name and maybe another app icon), kept inside the experiment
// record. treatments_count follows the list, except that removing the last
// treatment keeps the count the experiment was planned with. Live changes go
// through the write kit: the experiment (and the treatment) must be stored
// under the path's app before anything is sent, and a creation adopts the
// treatment App Store Connect already holds under the name asked for.
#include "engine/engagement/experiments.h"

#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/engagement/experiments_internal.h"
#include "engine/engagement/remote_rows_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Plain strings are enough here: an absent name stays empty and is refused like a blank one, and
// an absent icon means no icon.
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

// Optionals keep an absent field apart from an empty one. Without app_icon_name the icon stays;
// with "" it is cleared. A blank name counts as absent.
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

// Written as a template so that a read-only view yields a const pointer and a mutation a writable
// one. The app must match as well as the id, so an experiment of another app is not found. The
// pointer leads into the state's vector and must not be kept beyond the store callback.
template <class State>
auto* findExperiment(State& st, std::string_view appID, std::string_view expID) {
  // Gives both return statements the same type, which the deduced auto* needs. front() sits inside
  // decltype and is not run, so an empty list is fine.
  decltype(&st.Experiments.front()) none = nullptr;
  for (auto& e : st.Experiments)
    if (e.AppID == appID && e.ID == expID) return &e;
  return none;
}

// Builds the record from the remote row alone. A caller that wants to keep something from the old
// record or the request has to put it back afterwards.
model::ExperimentTreatment treatmentFromRemote(const apple::ASCResource& res, const std::string& expID) {
  model::ExperimentTreatment t;
  t.ID = res.ID;
  t.ExperimentID = expID;
  auto a = res.Attrs<apple::ExperimentTreatmentAttrs>();
  // A treatment without a usable name shows its id, so lists have no blank entries.
  t.Name = base::IsBlank(a.Name) ? res.ID : a.Name;
  // Takes the value without the mark that says whether the icon was sent at all. The create
  // handler reads that mark itself.
  t.AppIconName = a.AppIconName.value;
  t.PromotedDate = a.PromotedDate;
  return t;
}

constexpr std::string_view kTreatmentNotFound = "treatment not found";

// The id comes from the request path, so it is escaped to remain a single path segment.
std::string treatmentPath(std::string_view id) {
  return "/v1/appStoreVersionExperimentTreatments/" + base::PathEscape(id);
}

// Whether App Store Connect has the experiment under neither generation.
bool experimentGone(const remoteWrite& kit, const std::string& expID) {
  for (const char* v : {"/v2/", "/v1/"}) {
    auto there = kit.exists(v + std::string("appStoreVersionExperiments/") + base::PathEscape(expID));
    // A failed lookup counts as "not gone". If /v2/ answers with an outage, this returns false at
    // once, so a stored experiment isn't dropped on a guess.
    if (!there.ok() || *there) return false;
  }
  return true;
}

// The experiment's treatment of this name: found and adopted, else made
// bound by the newer relationship, and by the older one where the
// experiment refuses that.
base::Result<apple::ASCResource> createTreatmentOnce(remoteWrite& kit, const std::string& expID,
                                                     const std::string& name, const std::string& icon,
                                                     bool* created) {
  using apple::writes::ExperimentGeneration;
  // Experiment and trimmed name make the key, for instance "treatment:EXP1:Green". The icon is not
  // part of it. Both attempts below use the same key, as they stand for one creation.
  std::string key = "treatment:" + expID + ":" + name;
  // Passed to both attempts, so the search by name belongs to the older one as well. A listing
  // error other than 404 is returned and not read as "no such treatment".
  auto find = [&]() -> base::Result<std::optional<apple::ASCResource>> {
    // None listed yet may read 404; an experiment gone refuses the creation.
    auto listed = TRY(rows::emptyOn404(kit.asc().ListExperimentTreatments(kit.ctx(), expID)));
    return rows::firstWith(listed, &apple::ExperimentTreatmentAttrs::Name, name);
  };
  // The first result stands if it succeeded, if its outcome is unknown, since a second request
  // could then make a duplicate, or if the error isn't a refusal of the newer link. A 404 is
  // ambiguous, so it stands only when the experiment is really gone; that check comes last because
  // it costs extra lookups.
  auto newer = kit.createOnce(key, find, apple::writes::CreateExperimentTreatment(expID, name, icon), created);
  if (newer.ok() || net::IsOutcomeUnknown(newer.error()) || !apple::RefusesNewerExperimentLink(newer.error()) ||
      (apple::IsASCStatus(newer.error(), 404) && experimentGone(kit, expID)))
    return newer;
  // Reached when the experiment exists but refuses the newer link. Whatever this attempt returns
  // is final.
  return kit.createOnce(key, find,
                        apple::writes::CreateExperimentTreatment(expID, name, icon, ExperimentGeneration::Older),
                        created);
}

// The stored treatment's experiment treatments_count follows the list.
void countTreatments(model::AppExperiment& e) {
  // Call this after the list has changed. With 3 planned, adding one treatment sets 1, and
  // removing it again leaves 1, because an empty list doesn't touch the number.
  if (!e.Treatments.empty()) e.TreatmentsCount = static_cast<int64_t>(e.Treatments.size());
}

}  // namespace

// The names in braces must match the PathValue calls in the handlers: id is the app, eid the
// experiment and tid the treatment.
void ExperimentHandlers::registerTreatmentRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/experiments/{eid}/treatments", this,
          &ExperimentHandlers::handleExperimentTreatmentsList);
  t.route("POST /api/account/apps/{id}/experiments/{eid}/treatments", this,
          &ExperimentHandlers::handleExperimentTreatmentCreate);
  t.route("PATCH /api/account/apps/{id}/experiments/{eid}/treatments/{tid}", this,
          &ExperimentHandlers::handleExperimentTreatmentUpdate);
  t.route("DELETE /api/account/apps/{id}/experiments/{eid}/treatments/{tid}", this,
          &ExperimentHandlers::handleExperimentTreatmentDelete);
}

void ExperimentHandlers::handleExperimentTreatmentsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  // Empty optional means the experiment isn't stored, or there is no store; an empty vector means
  // it is stored without treatments. The first is a 404, the second a valid answer.
  std::optional<std::vector<model::ExperimentTreatment>> stored;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) {
      // Copied, because the state may be used only inside the callback.
      if (auto* e = findExperiment(st, appID, expID)) stored = e->Treatments;
      return base::Error();
    });
  }
  if (!stored) return writeErr(w, 404, "experiment not found");
  // With demo mode or an exp_ id there is no remote side to ask, so the stored list is the answer.
  if (eng_.IsDemo() || pages::isLocalID(expID, "exp_")) return writeData(w, 200, *stored);

  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto listed = api.client->ListExperimentTreatments(r.Ctx, expID);
  std::vector<model::ExperimentTreatment> out;
  if (listed.ok()) {
    // A 404 skips this branch and the error below, leaving out empty: an experiment without a
    // remote listing is shown as having no treatments.
    for (const auto& res : *listed) out.push_back(treatmentFromRemote(res, expID));
  } else if (!apple::IsASCStatus(listed.error(), 404)) {
    return writeAppleErrWithLogs(w, "App Store Connect 获取实验方案失败：", listed.error(), {});
  }
  // What App Store Connect lists is answered whether or not it can be kept.
  if (eng_.Store) {
    auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      // Looked up again because the experiment may have been deleted while the remote call ran. It
      // is then left deleted.
      auto* e = findExperiment(st, appID, expID);
      if (!e) return store::ErrNoStateChange;
      e->Treatments = out;
      // Set directly and not through countTreatments, so an empty remote list does bring the count
      // to 0.
      e->TreatmentsCount = static_cast<int64_t>(out.size());
      return {};
    });
    // A failed save is only logged; the client still gets the list with a 200.
    if (err) eng_.addLog("warn", "experiments", "{}: 保存实验方案失败：{}", expID, err.message());
  }
  writeData(w, 200, out);
}

void ExperimentHandlers::handleExperimentTreatmentCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  treatmentCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  // The trimmed name is used from here on, for the length check, the search for an existing
  // treatment and the record, so "Green" and " Green " are the same treatment.
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  // An experiment of another app, or none: nothing is sent.
  if (!rows::appRow(eng_.Store, &store::State::Experiments, appID, expID)) return writeErr(w, 404, kExperimentNotFound);
  // Made before anything is sent, so a failure here leaves nothing behind. A live creation
  // replaces it with the remote id.
  auto localID = base::NewLocalID("trt");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  model::ExperimentTreatment rec;
  rec.ID = *localID;
  rec.ExperimentID = expID;
  rec.Name = name;
  rec.AppIconName = base::TrimSpaceCopy(body.AppIconName);
  remoteWrite kit(eng_, w, r, "App Store Connect 创建实验方案失败：");
  // An experiment with an exp_ id is unknown to App Store Connect, so its treatments stay local
  // too, even outside demo mode.
  if (!eng_.IsDemo() && !pages::isLocalID(expID, "exp_")) {
    if (!kit.connect()) return;
    // Tells a treatment made now from one that was found by name. It decides the log text and
    // whether the icon asked for may be recorded.
    bool created = false;
    auto made = createTreatmentOnce(kit, expID, name, rec.AppIconName, &created);
    if (!made.ok()) {
      // Deleted on the website: the stored experiment goes.
      if (apple::IsASCStatus(made.error(), 404) && experimentGone(kit, expID))
        return rows::forgetAppRow(kit, w, &store::State::Experiments, appID, expID, kExperimentNotFound,
                                  pages::experimentsKey(appID));
      return kit.fail(made.error());
    }
    // What App Store Connect holds, an icon given on the website included.
    rec = treatmentFromRemote(*made, expID);
    // If the reply to a new treatment leaves the icon out, the icon from the request is kept. For
    // an adopted treatment it isn't, since the request's icon was not applied there.
    if (created && !made->Attrs<apple::ExperimentTreatmentAttrs>().AppIconName.sent) rec.AppIconName = base::TrimSpaceCopy(body.AppIconName);
    kit.did(fmt::format("{} treatment {}", created ? "created" : "adopted", rec.ID));
  }
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto* e = rows::appRowIn(st.Experiments, appID, expID);
            if (!e) return errNotFound;
            // An adopted treatment may be stored already. Dropping the old copy first keeps its id
            // unique in the list and the count right.
            std::erase_if(e->Treatments, [&](const model::ExperimentTreatment& t) { return t.ID == rec.ID; });
            e->Treatments.push_back(rec);
            countTreatments(*e);
            return {};
          },
          kExperimentNotFound))
    return;
  // Comes after the store, so a rebuilt experiments list can't pick up the old state.
  kit.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, rec);
}

void ExperimentHandlers::handleExperimentTreatmentUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid"), trtID = r.PathValue("tid");
  treatmentUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // Decides for both the remote attributes and the stored record, so the two can't disagree on
  // whether the name changes.
  bool newName = body.Name && !base::IsBlank(*body.Name);
  if (newName)
    if (auto msg = textTooLong("name", base::TrimSpace(*body.Name)); !msg.empty()) return writeErr(w, 400, msg);
  auto exp = rows::appRow(eng_.Store, &store::State::Experiments, appID, expID);
  if (!exp) return writeErr(w, 404, kExperimentNotFound);
  // A treatment that isn't stored is refused before anything is sent. A delete is more lenient and
  // may go by the remote listing.
  if (std::none_of(exp->Treatments.begin(), exp->Treatments.end(),
                   [&](const model::ExperimentTreatment& t) { return t.ID == trtID; }))
    return writeErr(w, 404, kTreatmentNotFound);
  remoteWrite kit(eng_, w, r, "App Store Connect 更新实验方案失败：");
  // Its id stays empty unless updateChild fills it in, which is how the store step below knows
  // whether there is a remote row to take over.
  apple::ASCResource now;
  // Given to updateChild for a treatment that turns out to be gone remotely: it drops the stored
  // copy and lets the count follow, as a delete would.
  auto forget = [&](store::State& st) -> base::Error {
    auto* e = rows::appRowIn(st.Experiments, appID, expID);
    if (!e) return errNotFound;
    std::erase_if(e->Treatments, [&](const model::ExperimentTreatment& t) { return t.ID == trtID; });
    countTreatments(*e);
    return {};
  };
  // The treatment's own id decides, since a local treatment can belong to a live experiment.
  if (!eng_.IsDemo() && !pages::isLocalID(trtID, "trt_")) {
    json::Object attrs;
    if (newName) attrs["name"] = base::TrimSpaceCopy(*body.Name);
    if (body.AppIconName) attrs["appIconName"] = base::TrimSpaceCopy(*body.AppIconName);
    // A body such as {"name":" "} yields no attributes, so not even a connection is made and the
    // stored record is answered unchanged.
    if (!attrs.empty()) {
      if (!kit.connect()) return;
      if (!rows::updateChild(kit, w, apple::writes::UpdateExperimentTreatment(trtID, attrs), treatmentPath(trtID),
                             attrs, forget, kExperimentNotFound, kTreatmentNotFound, pages::experimentsKey(appID),
                             "updated treatment " + trtID, &now))
        return;
    }
  }
  model::ExperimentTreatment out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            // Searched again under the store's lock-step callback, because the copy checked above
            // may be out of date by now.
            auto* e = rows::appRowIn(st.Experiments, appID, expID);
            if (!e) return errNotFound;
            for (auto& t : e->Treatments)
              if (t.ID == trtID) {
                if (newName) t.Name = base::TrimSpaceCopy(*body.Name);
                if (body.AppIconName) t.AppIconName = base::TrimSpaceCopy(*body.AppIconName);
                // Must follow the two edits above: when a remote row came back, it replaces the
                // whole record and has the last word.
                if (!now.ID.empty()) t = treatmentFromRemote(now, expID);
                out = t;
                return {};
              }
            // The treatment vanished between the first check and this step. Nothing is added back;
            // the client gets the not-found message.
            return errNotFound;
          },
          kTreatmentNotFound))
    return;
  kit.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, out);
}

void ExperimentHandlers::handleExperimentTreatmentDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid"), trtID = r.PathValue("tid");
  auto exp = rows::appRow(eng_.Store, &store::State::Experiments, appID, expID);
  if (!exp) return writeErr(w, 404, kExperimentNotFound);
  // Kept as a flag and not refused at once, because a treatment made on the website may exist
  // remotely without being stored here.
  bool stored = std::any_of(exp->Treatments.begin(), exp->Treatments.end(),
                            [&](const model::ExperimentTreatment& t) { return t.ID == trtID; });
  // All three must hold: a local experiment or a local treatment has nothing to delete at App
  // Store Connect.
  bool remote = !eng_.IsDemo() && !pages::isLocalID(expID, "exp_") && !pages::isLocalID(trtID, "trt_");
  if (!stored && !remote) return writeErr(w, 404, kTreatmentNotFound);
  remoteWrite kit(eng_, w, r, "App Store Connect 删除实验方案失败：");
  // Gets the stored flag and a way to list the experiment's treatments, so an id that is neither
  // stored nor listed is refused without a delete being sent. The local copy is removed only after
  // this succeeds.
  if (remote && !rows::deleteChild(
                    kit, w, stored, [&] { return kit.asc().ListExperimentTreatments(kit.ctx(), expID); }, trtID,
                    apple::writes::DeleteExperimentTreatment(trtID), treatmentPath(trtID), kTreatmentNotFound,
                    "deleted treatment " + trtID))
    return;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto* e = rows::appRowIn(st.Experiments, appID, expID);
            if (!e) return errNotFound;
            auto n = std::erase_if(e->Treatments, [&](const model::ExperimentTreatment& t) { return t.ID == trtID; });
            // Normal for a treatment that existed only remotely: it has been deleted there and the
            // stored list needs no change.
            if (!n) return store::ErrNoStateChange;
            // The planned count stays when the last treatment goes.
            countTreatments(*e);
            return {};
          },
          kExperimentNotFound))
    return;
  kit.invalidate({pages::experimentsKey(appID)});
  pages::writeDeleted(w, trtID);
}

}  // namespace vellumar::engine
