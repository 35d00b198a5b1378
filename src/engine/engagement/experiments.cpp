// Product-page experiments of an app: list (refreshed from App Store Connect
// in live mode), create, change and delete. Each live change goes to App
// Store Connect first, through the write kit, unless the experiment was made
// here ("exp_…"): the experiment must be stored under the path's app before
// anything is sent, and a creation adopts the experiment App Store Connect
// already holds under the name asked for.
#include "engine/engagement/experiments.h"

#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/experiments_internal.h"
#include "engine/engagement/remote_rows_internal.h"
#include "engine/engagement/store_pages_internal.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// A member the request leaves out keeps its default, 0 or empty, so handleExperimentCreate cannot
// tell an explicit 0 from an absent number and treats both as not given: traffic 0 becomes 50, a
// treatments count of 0 becomes 2.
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
  // Unlike in the creation's body, absent and given stay apart here: a state of "" or a count of 0
  // arrives as a value, and handleExperimentUpdate has to check it before use.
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

// Percent with both ends included: 1 and 100 pass, 0 and 101 do not. A value outside is not
// answered with an error: a creation uses 50 instead, an update leaves the traffic alone.
bool inTrafficRange(int64_t v) { return v >= 1 && v <= 100; }

// Turns one listed resource into a row for the store. appID is the id from the request's path,
// which the store files rows under, not the id App Store Connect knows the app by. No treatments
// and no treatments count are filled in here.
model::AppExperiment experimentFromRemote(const apple::ASCResource& res, const std::string& appID) {
  model::AppExperiment e;
  e.ID = res.ID;
  e.AppID = appID;
  auto a = res.Attrs<apple::AppExperimentAttrs>();
  // An experiment that comes without a name is listed under its id, so the row can still be told
  // from others.
  e.Name = base::FirstNonEmpty({a.Name, res.ID});
  e.Platform = base::FirstNonEmpty({a.Platform, "IOS"});
  e.TrafficPct = a.TrafficProportion.value;
  e.State = base::FirstNonEmpty({a.State, "PREPARE_FOR_SUBMISSION"});
  e.StartDate = a.StartDate;
  e.EndDate = a.EndDate;
  return e;
}

// The app's experiments of this name at App Store Connect.
base::Result<std::vector<apple::ASCResource>> remoteExperimentsNamed(const remoteWrite& kit, std::string_view name) {
  // A 404 here counts as no experiments, so createOnce can go on to the creation, whose own 404
  // then sends createExperimentOnce to the older generation.
  auto listed = TRY(rows::emptyOn404(kit.asc().ListAppExperiments(kit.ctx(), kit.remoteAppID())));
  // Hands back each match and not just the first: with two experiments of one name the creation
  // must be refused, since nothing says which of them to adopt.
  return rows::allWith(listed, &apple::AppExperimentAttrs::Name, name);
}

// The experiments of the older generation of this name under the version.
base::Result<std::vector<apple::ASCResource>> versionExperimentsNamed(const remoteWrite& kit,
                                                                     const std::string& versionID,
                                                                     std::string_view name) {
  // The older generation hangs below a version and not below the app, so this list is asked for
  // per version.
  auto listed = kit.asc().DoListAll(
      kit.ctx(), "/v1/appStoreVersions/" + base::PathEscape(versionID) + "/appStoreVersionExperiments?limit=200");
  // Only a 404 means "none". Any other failure goes up to the caller: a list that could not be
  // read must not pass for an empty one, or a second experiment of the same name could be made.
  if (!listed.ok() && apple::IsASCStatus(listed.error(), 404)) return std::vector<apple::ASCResource>();
  if (!listed.ok()) return listed.error();
  return rows::allWith(listed->Data, &apple::AppExperimentAttrs::Name, name);
}

// The experiment made, or found, under this name: the newer generation
// first; an app App Store Connect refuses it for (404) takes the older,
// bound to the version being prepared. One found is adopted only with the
// traffic the request names (trafficNamed) and its platform: a colleague's
// experiment of that name is not changed.
base::Result<apple::ASCResource> createExperimentOnce(remoteWrite& kit, const std::string& appID,
                                                      const std::string& name, const std::string& platform,
                                                      int64_t traffic, bool trafficNamed, bool* created) {
  // The same rule serves both attempts below. Its matches function holds name, platform and
  // traffic by reference, so the rule must not outlive this call.
  adoptOnly<apple::ASCResource> rule;
  rule.what = fmt::format("an experiment named {}", base::Quote(name));
  // Asked for 20, an experiment at 50 does not match, nor does one that reports no traffic. When
  // the request named none, traffic is only the default of 50 and is not held against the
  // experiment found. A blank platform matches every platform.
  rule.matches = [&](const apple::ASCResource& e) {
    auto a = e.Attrs<apple::AppExperimentAttrs>();
    if (trafficNamed && (!a.TrafficProportion.sent || a.TrafficProportion.value != traffic)) return false;
    return base::IsBlank(a.Platform) || apple::NormalizeBuildPlatform(a.Platform) == platform;
  };
  rule.describe = [](const apple::ASCResource& e) {
    return rows::describeResource(e, {"name", "platform", "trafficProportion", "state"});
  };
  // Both generations share the key, and it leaves out platform and traffic: two requests for the
  // same name under one app use the same key even when they ask for different traffic.
  std::string key = "experiment:" + appID + ":" + name;
  auto newer = kit.createOnce(key, [&] { return remoteExperimentsNamed(kit, name); }, rule,
                              apple::writes::CreateAppExperiment(kit.remoteAppID(), name, platform, traffic), created);
  // Only a definite 404 leads on to the older generation. When the outcome is unknown the first
  // creation may have gone through, and trying again elsewhere could leave two experiments. The
  // ok() test has to come first, as error() is read only after a failure.
  if (newer.ok() || !apple::IsASCStatus(newer.error(), 404) || net::IsOutcomeUnknown(newer.error())) return newer;
  auto versions = kit.asc().ListAppStoreVersions(kit.ctx(), kit.remoteAppID());
  // Without a version to bind to, the caller gets the first attempt's 404 and not the error of
  // this helper request.
  if (!versions.ok()) return newer.error();
  std::string versionID = experimentVersionChoice(*versions);
  if (versionID.empty()) return newer.error();
  return kit.createOnce(key, [&] { return versionExperimentsNamed(kit, versionID, name); }, rule,
                        apple::writes::CreateVersionExperiment(versionID, name, traffic), created);
}

// Id E1 gives "/v2/appStoreVersionExperiments/E1" for the newer generation and
// "/v1/appStoreVersionExperiments/E1" for the older one.
std::string experimentPath(std::string_view id, apple::writes::ExperimentGeneration generation) {
  return (generation == apple::writes::ExperimentGeneration::Newer ? "/v2/" : "/v1/") +
         std::string("appStoreVersionExperiments/") + base::PathEscape(id);
}

// One change of the experiment: under /v2/ first, and once under /v1/ when
// that answers 404 (an experiment of the older generation). *gone tells
// that App Store Connect has it under neither.
base::Error changeExperiment(remoteWrite& kit, const std::string& expID,
                             const std::function<apple::ASCWrite(apple::writes::ExperimentGeneration)>& write,
                             const std::function<base::Result<bool>(const std::string& path)>& applied,
                             std::initializer_list<int> olderTolerated, apple::ASCResource* reply, bool* gone) {
  using apple::writes::ExperimentGeneration;
  *gone = false;
  // applied is given the path of the generation being written, so a check of whether the change
  // took hold looks where the change was sent.
  std::string newer = experimentPath(expID, ExperimentGeneration::Newer);
  // No status is tolerated in this attempt: a 404 must come back as an error, because it is what
  // starts the second one. olderTolerated counts only under /v1/.
  base::Error err = kit.change(write(ExperimentGeneration::Newer), [&] { return applied(newer); }, {}, reply);
  if (!apple::IsASCStatus(err, 404)) return err;
  std::string older = experimentPath(expID, ExperimentGeneration::Older);
  err = kit.change(write(ExperimentGeneration::Older), [&] { return applied(older); }, olderTolerated, reply);
  *gone = rows::goneRemotely(kit, err, older) && rows::goneRemotely(kit, err, newer);
  // The error is returned even when *gone is set, so a caller that treats a vanished experiment
  // differently must look at *gone before the error, as handleExperimentUpdate does.
  return err;
}

}  // namespace

// The order of the list decides between several candidates. Given READY_FOR_SALE,
// DEVELOPER_REJECTED, PREPARE_FOR_SUBMISSION, the second is chosen; given only READY_FOR_SALE,
// that one is chosen in spite of its state.
std::string experimentVersionChoice(const std::vector<apple::ASCResource>& versions) {
  for (const auto& v : versions) {
    auto a = v.Attrs<apple::AppStoreVersionStateAttrs>();
    // AppVersionState counts only when AppStoreState is empty; the two are not compared with each
    // other.
    std::string state = base::ToUpper(base::FirstNonEmpty({a.AppStoreState, a.AppVersionState}));
    if (state == "PREPARE_FOR_SUBMISSION" || state == "DEVELOPER_REJECTED") return v.ID;
  }
  // The empty string tells createExperimentOnce to give up on the older generation.
  return versions.empty() ? std::string() : versions.front().ID;
}

// " running " gives true and "stopped" gives false. A word such as PAUSED gives none: the update
// then sends no started flag, yet still writes the word to the stored row.
std::optional<bool> experimentStarted(std::string_view state) {
  std::string s = base::ToUpper(base::TrimSpace(state));
  if (s == "RUNNING" || s == "IN_PROGRESS") return true;
  if (s == "STOPPED") return false;
  return std::nullopt;
}

void ExperimentHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/experiments", this, &ExperimentHandlers::handleExperiments);
  t.route("POST /api/account/apps/{id}/experiments", this, &ExperimentHandlers::handleExperimentCreate);
  t.route("PATCH /api/account/apps/{id}/experiments/{eid}", this, &ExperimentHandlers::handleExperimentUpdate);
  t.route("DELETE /api/account/apps/{id}/experiments/{eid}", this, &ExperimentHandlers::handleExperimentDelete);
}

void ExperimentHandlers::handleExperiments(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  // On false there is nothing left to do here. The refresh callback holds appID by value and so
  // does not depend on this function's locals. The reply below is read from the store, which the
  // refresh has written by then.
  if (!rows::readyToServe(eng_, w, r, appID, pages::experimentsKey(appID), pages::kExperimentsFreshness,
                          "App Store Connect 同步优化实验失败：",
                          [this, appID](const base::Context& ctx) { return syncExperimentsRemote(ctx, appID); }))
    return;
  writeAppRows(w, r, eng_.Store, &store::State::Experiments, appID);
}

base::Error ExperimentHandlers::syncExperimentsRemote(const base::Context& ctx, const std::string& appID) {
  // Two ids are in play: remoteID addresses the app at App Store Connect, while the rows are built
  // and replaced under appID.
  return rows::refreshAppRows(
      eng_, ctx, &store::State::Experiments, appID,
      [&](const apple::ASC& api, const std::string& remoteID) { return api.ListAppExperiments(ctx, remoteID); },
      [&](const apple::ASCResource& res, const std::string&) { return experimentFromRemote(res, appID); });
}

// Checks the body, builds the row under a local id, and then either stores it as it is (demo) or
// first creates or adopts the experiment at App Store Connect and moves the row to the id found
// there.
void ExperimentHandlers::handleExperimentCreate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  experimentCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (base::IsBlank(body.Name)) return writeErr(w, 400, "name is required");
  // Trimmed before the length check, so blanks around the name do not count, and the same trimmed
  // text is stored and searched for.
  std::string name = base::TrimSpaceCopy(body.Name);
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  int64_t traffic = inTrafficRange(body.TrafficProportion) ? body.TrafficProportion : 50;
  auto localID = base::NewLocalID("exp");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  model::AppExperiment rec;
  rec.ID = *localID;
  rec.AppID = appID;
  rec.Name = name;
  rec.Platform = apple::NormalizeBuildPlatform(base::FirstNonEmpty({body.Platform, "IOS"}));
  rec.TrafficPct = traffic;
  rec.State = base::IsBlank(body.State) ? std::string("PREPARE_FOR_SUBMISSION") : body.State;
  rec.TreatmentsCount = body.TreatmentsCount < 1 ? 2 : body.TreatmentsCount;
  rec.CreatedAt = base::Time::Now().UTC();
  remoteWrite kit(eng_, w, r, "App Store Connect 创建优化实验失败：");
  // put reads rec when it runs, not here, so in live mode it stores the id, state and traffic
  // taken over from App Store Connect. It looks for the app inside the store change, because the
  // app may have gone while the remote requests ran.
  auto put = [&](store::State& st) -> base::Error {
    if (!pages::appStored(st, appID)) return errNotFound;
    // One adopted again keeps the treatments the store knows.
    if (const auto* had = rows::appRowIn(st.Experiments, appID, rec.ID)) {
      rec.CreatedAt = had->CreatedAt;
      rec.Treatments = had->Treatments;
      if (!had->Treatments.empty()) rec.TreatmentsCount = had->TreatmentsCount;
    }
    rows::putAppRow(st.Experiments, rec);
    return {};
  };
  if (eng_.IsDemo()) {
    if (!kit.store(put, "app not found")) return;
  } else {
    if (!kit.remoteApp(appID)) return;
    bool created = false;
    // The range check is repeated to say whether the request named a traffic. A body with 0 is
    // created at 50, but may adopt an experiment that runs at 30.
    auto made = createExperimentOnce(kit, appID, name, rec.Platform, traffic, inTrafficRange(body.TrafficProportion),
                                     &created);
    if (!made.ok()) return kit.fail(made.error());
    rec.ID = made->ID;
    auto a = made->Attrs<apple::AppExperimentAttrs>();
    // The requested state is not part of the creation sent, so App Store Connect's own answer wins
    // and the request's word is only the fallback.
    rec.State = base::FirstNonEmpty({a.State, rec.State});
    if (a.TrafficProportion.sent) rec.TrafficPct = a.TrafficProportion.value;
    // Stored as App Store Connect holds it; one adopted already is what the
    // request asks for, so nothing more is sent.
    if (!kit.store(put, "app not found", fmt::format("{} experiment {}", created ? "created" : "adopted", rec.ID)))
      return;
  }
  // Uses the key the list is refreshed under, and only after the store took the row; the failures
  // above return before it.
  kit.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, rec);
}

// Checks the request, sends what App Store Connect can take, and then changes the stored row. A
// failed remote change returns before the store is touched.
void ExperimentHandlers::handleExperimentUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  experimentUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // A blank name counts as not given: it neither clears the name nor causes an error. Traffic
  // outside 1 to 100 is passed over in the same way.
  bool newName = body.Name && !base::IsBlank(*body.Name);
  if (newName)
    if (auto msg = textTooLong("name", base::TrimSpace(*body.Name)); !msg.empty()) return writeErr(w, 400, msg);
  bool newTraffic = body.TrafficProportion && inTrafficRange(*body.TrafficProportion);
  // An experiment of another app, or none: nothing is sent.
  if (!rows::appRow(eng_.Store, &store::State::Experiments, appID, expID)) return writeErr(w, 404, kExperimentNotFound);
  remoteWrite kit(eng_, w, r, "App Store Connect 更新优化实验失败：");
  // Keeps an empty ID unless a remote change fills it, which is how the store step below knows
  // whether there is an answer to apply.
  apple::ASCResource now;
  if (!eng_.IsDemo() && !pages::isLocalID(expID, "exp_")) {
    // Holds only what is to be sent. {"state":"RUNNING"} becomes started = true, while
    // {"treatments_count":3} leaves attrs empty, so no request is made and only the stored row
    // changes.
    json::Object attrs;
    if (newName) attrs["name"] = base::TrimSpaceCopy(*body.Name);
    if (newTraffic) attrs["trafficProportion"] = *body.TrafficProportion;
    if (body.State)
      if (auto started = experimentStarted(*body.State)) attrs["started"] = *started;
    if (!attrs.empty()) {
      if (!kit.connect()) return;
      bool gone = false;
      base::Error err = changeExperiment(
          kit, expID, [&](auto g) { return apple::writes::UpdateAppExperiment(expID, attrs, g); },
          [&](const std::string& path) { return rows::attributesHold(kit, path, attrs, &now); }, {}, &now, &gone);
      // Must come before the error check: a vanished experiment also sets err, and would otherwise
      // be reported as a failure while its stored row stayed behind.
      if (gone)
        return rows::forgetAppRow(kit, w, &store::State::Experiments, appID, expID, kExperimentNotFound,
                                  pages::experimentsKey(appID));
      if (err) return kit.fail(err);
      kit.did("updated experiment " + expID);
    }
  }
  model::AppExperiment out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            // Looked up again because the first check ran before the remote request, and the row
            // may have been removed since.
            auto* e = rows::appRowIn(st.Experiments, appID, expID);
            if (!e) return errNotFound;
            if (newName) e->Name = base::TrimSpaceCopy(*body.Name);
            if (newTraffic) e->TrafficPct = *body.TrafficProportion;
            if (body.State && !base::IsBlank(*body.State)) e->State = base::TrimSpaceCopy(*body.State);
            if (body.TreatmentsCount && *body.TreatmentsCount > 0) e->TreatmentsCount = *body.TreatmentsCount;
            // App Store Connect's answer is what it holds now, a name given
            // on the website included.
            if (!now.ID.empty()) {
              // Applied after the request's own values so that it overrides them. If the
              // experiment was renamed to "Web" on the website and the request changes only the
              // traffic, the stored name becomes "Web" too.
              auto a = now.Attrs<apple::AppExperimentAttrs>();
              if (!base::IsBlank(a.Name)) e->Name = a.Name;
              if (a.TrafficProportion.sent) e->TrafficPct = a.TrafficProportion.value;
            }
            // Copied within the store change, so the reply shows the row as this request left it.
            out = *e;
            return {};
          },
          kExperimentNotFound))
    return;
  kit.invalidate({pages::experimentsKey(appID)});
  writeData(w, 200, out);
}

void ExperimentHandlers::handleExperimentDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), expID = r.PathValue("eid");
  remoteWrite kit(eng_, w, r, "App Store Connect 删除优化实验失败：");
  // Stays empty in demo mode and for a local experiment, so only the stored row is deleted. When
  // set, it holds kit and expID by reference and must run before this handler returns.
  std::function<base::Error()> remote;
  if (!eng_.IsDemo() && !pages::isLocalID(expID, "exp_"))
    remote = [&] {
      // Already gone at Apple: the stored experiment still goes.
      bool gone = false;
      // A 404 under /v2/ leads to /v1/, and a 404 there is tolerated, so an experiment missing in
      // both places does not stop the deletion. For the same reason gone is not read afterwards.
      // The check is negated because a deletion has taken hold once the path no longer exists.
      return changeExperiment(
          kit, expID, [&](auto g) { return apple::writes::DeleteAppExperiment(expID, g); },
          [&](const std::string& path) -> base::Result<bool> { return !TRY(kit.exists(path)); }, {404}, nullptr,
          &gone);
    };
  rows::deleteAppRow(kit, w, eng_.Store, &store::State::Experiments, appID, expID, kExperimentNotFound, remote,
                     pages::experimentsKey(appID), "deleted experiment " + expID);
}

}  // namespace vellumar::engine
