// An app's builds: the list (refreshed from App Store Connect at most every
// 30 s in live mode) and the export-compliance answer of one build, sent to
// App Store Connect first when live and always kept in the stored record.
#include "engine/apps/builds.h"

#include <algorithm>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/strings.h"
#include "base/url.h"
#include "engine/apps/app_services.h"
#include "engine/apps/version_remote.h"
#include "engine/apps/versions.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/core/text_limits.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

constexpr auto kBuildsFreshness = std::chrono::seconds(30);
std::string buildsKey(std::string_view appID) { return "builds:" + std::string(appID); }

constexpr std::string_view kBuildStillProcessing =
    "该构建仍在 Apple 处理中，请先刷新构建列表获取正式 Build ID 后再提交合规声明";

struct complianceBody {
  std::optional<bool> UsesNonExemptEncryption;
  std::string ComplianceState, ComplianceNotes, Version, BuildNumber;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("uses_non_exempt_encryption", &complianceBody::UsesNonExemptEncryption),
                      Field("compliance_state", &complianceBody::ComplianceState),
                      Field("compliance_notes", &complianceBody::ComplianceNotes),
                      Field("version", &complianceBody::Version),
                      Field("build_number", &complianceBody::BuildNumber)};
  }
};
VELLUMAR_JSON_DECLARE(complianceBody);
VELLUMAR_JSON_DEFINE(complianceBody);

void applyCompliance(const complianceBody& body, model::Build& b) {
  if (body.UsesNonExemptEncryption) {
    b.UsesNonExemptEncryption = body.UsesNonExemptEncryption;
    if (body.ComplianceState.empty()) b.ComplianceState = *body.UsesNonExemptEncryption ? "APPROVED" : "EXEMPT";
  }
  if (!body.ComplianceState.empty()) b.ComplianceState = base::ToUpper(base::TrimSpace(body.ComplianceState));
  else if (b.ComplianceState.empty()) b.ComplianceState = "EXEMPT";
  if (!body.ComplianceNotes.empty()) b.ComplianceNotes = body.ComplianceNotes;
}

// Whether a build id from a path can be one: App Store Connect's ids,
// build numbers and the engine's own ids are short runs of letters, digits,
// ".", "-" and "_". Anything else would be stored as a build and, live, put
// into an App Store Connect address.
bool plausibleBuildID(std::string_view id) {
  constexpr size_t kMaxBuildIDChars = 64;
  if (id.empty() || id.size() > kMaxBuildIDChars) return false;
  if (id.find_first_not_of(".") == std::string_view::npos) return false;  // "." and ".."
  for (char c : id)
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '.' && c != '-' &&
        c != '_')
      return false;
  return true;
}

}  // namespace

void BuildHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/builds", this, &BuildHandlers::handleBuildsList);
  t.route("POST /api/account/apps/{id}/builds/{bid}/compliance", this, &BuildHandlers::handleBuildCompliance);
}

void BuildHandlers::handleBuildsList(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  auto app = appRecordInState(eng_.Store, id);
  if (!app) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    model::App copy = *app;
    if (!eng_.refreshListCached(w, r, buildsKey(id), kBuildsFreshness, "App Store Connect 拉取构建列表失败：",
                                [this, copy](const base::Context& ctx) { return syncBuildsRemote(eng_, ctx, copy); }))
      return;
  }
  writeAppRows(w, r, eng_.Store, &store::State::Builds, id);
}

void BuildHandlers::handleBuildCompliance(net::ResponseWriter& w, net::Request& r) {
  complianceBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string id = r.PathValue("id"), bid = r.PathValue("bid");
  if (!plausibleBuildID(bid)) return writeErr(w, 400, "invalid build id");
  if (auto bad = firstTextTooLong({{"version", body.Version},
                                   {"build_number", body.BuildNumber},
                                   {"compliance_state", body.ComplianceState},
                                   {"compliance_notes", body.ComplianceNotes, true}});
      !bad.empty())
    return writeErr(w, 400, bad);
  // The build the path names, by id or by number; App Store Connect knows
  // it by its id alone.
  auto matches = [&](const model::Build& b) { return b.AppID == id && (b.ID == bid || b.BuildNumber == bid); };
  std::string target = bid;
  bool sent = false;
  remoteWrite kit(eng_, w, r, "App Store Connect 更新出口合规状态失败：");
  if (!eng_.IsDemo() && body.UsesNonExemptEncryption) {
    // Checked before anything is sent, so that nothing changes at Apple
    // for an answer the store cannot keep.
    if (!kit.app(id)) return;
    bool stored = false;
    if (auto b = findInState<model::Build>(eng_.Store, &store::State::Builds, matches)) {
      target = b->ID;
      stored = true;
    }
    // Placeholders exist only here; App Store Connect would answer 404.
    if (localBuildID(target)) return writeErr(w, 409, kBuildStillProcessing);
    if (!stored ? !kit.remoteApp(id) : !kit.connect()) return;
    const std::string buildPath = "/v1/builds/" + base::PathEscape(target);
    if (!stored) {
      // A build not stored yet must be this app's at App Store Connect:
      // another app's is never changed through this path.
      auto owner = readRemoteResource(kit.ctx(), kit.asc(), buildPath + "/app");
      if (!owner.ok()) return kit.fail(owner.error());
      if (!*owner || (*owner)->ID != kit.remoteAppID()) return writeErr(w, 404, "build not found");
    }
    bool wanted = *body.UsesNonExemptEncryption;
    if (auto err = kit.change(apple::writes::UpdateBuildCompliance(target, wanted), [&]() -> base::Result<bool> {
          auto now = TRY(readRemoteResource(kit.ctx(), kit.asc(), buildPath));
          if (!now) return false;
          return now->Attrs<apple::BuildAttrs>().UsesNonExemptEncryption == wanted;
        }))
      return kit.fail(err);
    kit.did("set the export compliance of build " + target);
    sent = true;
  }
  model::Build result;
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; }))
      return errNotFound;
    // The build that was sent, where it is still stored.
    auto it = sent ? std::find_if(st.Builds.begin(), st.Builds.end(),
                                  [&](const model::Build& b) { return b.AppID == id && b.ID == target; })
                   : st.Builds.end();
    if (it == st.Builds.end()) it = std::find_if(st.Builds.begin(), st.Builds.end(), matches);
    if (it == st.Builds.end()) {
      model::Build b;
      b.ID = bid;
      b.AppID = id;
      b.Version = body.Version;
      b.BuildNumber = base::IsBlank(body.BuildNumber) ? bid : body.BuildNumber;
      b.Platform = "IOS";
      b.ProcessingState = "VALID";
      b.UploadedAt = base::Time::Now();
      b.ExpiresAt = b.UploadedAt.AddDate(0, 3, 0);
      st.Builds.push_back(std::move(b));
      it = std::prev(st.Builds.end());
    }
    applyCompliance(body, *it);
    result = store::Clone(*it);
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeMutateErr(eng_, w, err, "app not found");
  kit.invalidate({buildsKey(id)});
  writeData(w, 200, result);
}

}  // namespace vellumar::engine
