// Moving a version toward release: submission for App Review (through a
// review submission on App Store Connect when live) and the attachment of a
// build, by its App Store Connect id or from an uploaded package.
#include "engine/apps/version_remote.h"
#include "engine/apps/version_submit.h"

#include <algorithm>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/app_services.h"
#include "engine/apps/versions.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"
#include "engine/delivery/delivery_services.h"
#include "engine/signing/profile_types.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Goes into ReviewDetail only for a demo submission whose version has a blank one; a live
// submission leaves the stored detail as it is.
constexpr std::string_view kDemoReviewNote = "Submitted via Vellumar";
// Sent with 409 when build_id is a placeholder. It asks for a refresh of the build list because
// the build sync replaces the app's placeholders with the builds App Store Connect lists, whose
// ids can be attached.
constexpr std::string_view kLocalBuildRefused =
    "该构建仍在 Apple 处理中，请先刷新构建列表获取正式 Build ID 后再关联版本";

// Needs file_id or build_id; build_number is optional and, when given, wins over the number read
// from the package. With both ids present the file is still looked up and checked.
struct attachBody {
  std::string FileID, BuildID, BuildNumber;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("file_id", &attachBody::FileID), Field("build_id", &attachBody::BuildID),
                      Field("build_number", &attachBody::BuildNumber)};
  }
};
VELLUMAR_JSON_DECLARE(attachBody);
VELLUMAR_JSON_DEFINE(attachBody);

// Version stays empty when the stored version is gone by the time the state is written, so a 200
// reply does not promise one. SubmissionID is set in live mode only.
struct submissionReply {
  std::optional<model::Version> Version;
  std::string App;
  bool Submitted = true;
  std::string Mode;
  std::string SubmissionID;
  bool Adopted = false;  // found submitted already: nothing was sent
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("version", &submissionReply::Version), Field("app", &submissionReply::App),
                      Field("submitted", &submissionReply::Submitted), Field("mode", &submissionReply::Mode),
                      Field("submission_id", &submissionReply::SubmissionID),
                      Field("adopted", &submissionReply::Adopted)};
  }
};
VELLUMAR_JSON_DECLARE(submissionReply);
VELLUMAR_JSON_DEFINE(submissionReply);

}  // namespace

void VersionSubmitHandlers::registerRoutes(RouteTable& t) {
  t.route("POST /api/account/versions/{id}/submit", this, &VersionSubmitHandlers::handleVersionSubmit);
  t.route("POST /api/account/versions/{id}/build", this, &VersionSubmitHandlers::handleVersionAttachBuild);
}

void VersionSubmitHandlers::handleVersionSubmit(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  model::App app;
  auto ver = snapshotVersion(eng_, id, &app);
  if (!ver) return writeErr(w, 404, "version not found");
  bool demo = eng_.IsDemo();
  // A new engine (a fresh CI runner) has not read the localizations of a
  // version App Store Connect holds yet: its own are the ones that count.
  if (ver->Localizations.empty() && !demo && !model::HasLocalPrefix(ver->ID, model::kPrefixVersion)) {
    if (auto err = syncVersionLocalizationsRemote(eng_, r.Ctx, id))
      return writeAppleErrWithLogs(w, "App Store Connect 同步版本本地化失败：", err, {});
    // The copy taken before the sync still has no localizations, so it is read again. The version
    // may have been deleted during the request, hence the second 404.
    ver = snapshotVersion(eng_, id, &app);
    if (!ver) return writeErr(w, 404, "version not found");
  }
  // Holds in demo mode too. A live version with a local id skips the sync above and is judged by
  // its stored localizations alone.
  if (ver->Localizations.empty())
    return writeErr(w, 400, "at least one localization is required before submission");
  submissionReply reply;
  reply.App = app.Name;
  reply.Mode = std::string(modeName(demo));
  if (!demo) {
    // App Store Connect goes first: an error returns before the Mutate below, so the stored
    // version never says WAITING_FOR_REVIEW for a submission that failed.
    auto sub = submitVersionRemote(eng_, r.Ctx, app, *ver);
    if (sub.err) return writeAppleErrWithLogs(w, "App Store Connect 提交审核失败：", sub.err, {});
    reply.SubmissionID = sub.submissionID;
    reply.Adopted = sub.adopted;
  }
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findVersion(st, id);
    // The version can be deleted while the submission runs. The submission stands by then, so this
    // counts as no change and the reply is still 200, without a version.
    if (!pos) return store::ErrNoStateChange;
    model::Version& v = st.Apps[pos->app].Versions[pos->version];
    v.State = "WAITING_FOR_REVIEW";
    if (demo && base::IsBlank(v.ReviewDetail)) v.ReviewDetail = kDemoReviewNote;
    reply.Version = store::Clone(v);
    return {};
  })
                               : base::Error();
  if (err && !base::Is(err, store::ErrNoStateChange)) return writeErr(w, 500, err.message());
  eng_.syncCache.invalidate(std::vector<std::string>{versionsKey(app.ID), "apps"});
  writeData(w, 200, reply);
}

void VersionSubmitHandlers::handleVersionAttachBuild(net::ResponseWriter& w, net::Request& r) {
  attachBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string id = r.PathValue("id");
  model::App app;
  auto ver = snapshotVersion(eng_, id, &app);
  if (!ver) return writeErr(w, 404, "version not found");
  std::optional<model::FileRecord> file;
  if (!body.FileID.empty()) {
    file = fileByID(eng_, body.FileID);
    if (!file) return writeErr(w, 404, "file not found");
    if (file->Kind != "ipa" && file->Kind != "pkg")
      return writeErr(w, 400, "only .ipa or .pkg files can be attached as a build");
  } else if (body.BuildID.empty()) {
    return writeErr(w, 400, "file_id or build_id is required");
  }
  // With a file and no build_id, the file's id serves as the build id. In demo mode it is what
  // gets stored; live, the id App Store Connect returns replaces it.
  std::string buildID = base::IsBlank(body.BuildID) ? body.FileID : body.BuildID;
  std::string buildNumber = body.BuildNumber;
  if (file) {
    // The package says what it is: its bundle id must be the app's, and its
    // CFBundleVersion is the build number (a file name never is).
    auto facts = inspectRecord(eng_, *file, "");
    // A stored record whose file is gone from disk is the server's trouble and gives 500; a file
    // that is there but does not read as a package gives 400.
    if (!facts.ok())
      return writeErr(w, base::Is(facts.error(), base::ErrNotExist) ? 500 : 400,
                      fmt::format("file {} cannot be read as a package: {}", base::Quote(file->Name),
                                  facts.error().message()));
    std::string bundle = base::TrimSpaceCopy(anyString((*facts)->Info, "bundle_id"));
    // Case and the spaces around the app's id do not count. An app without a bundle id accepts any
    // package, while a package without one is refused when the app has one.
    if (!base::IsBlank(app.BundleID) && !base::EqualFold(bundle, base::TrimSpace(app.BundleID)))
      return writeErr(w, 400,
                      fmt::format("file {} holds bundle id {}, not the app's {}", base::Quote(file->Name),
                                  base::Quote(bundle), base::Quote(app.BundleID)));
    if (buildNumber.empty()) buildNumber = anyString((*facts)->Info, "build");
  }

  if (!eng_.IsDemo()) {
    // A placeholder build id has no App Store Connect counterpart to look
    // up or attach.
    if (localBuildID(body.BuildID)) return writeErr(w, 409, kLocalBuildRefused);
    // Takes body.BuildID, not buildID: the latter may hold a file id, which no listed build
    // carries. An empty id makes the lookup go by build number.
    auto got = attachBuildRemote(eng_, r.Ctx, body.BuildID, buildNumber, file ? &*file : nullptr, app, *ver);
    if (!got.ok()) return writeAppleErrWithLogs(w, "App Store Connect 关联构建失败：", got.error(), {});
    if (!base::IsBlank(got->buildID)) buildID = got->buildID;
    if (!base::IsBlank(got->buildNumber)) buildNumber = got->buildNumber;
  }
  model::Version edited;
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findVersion(st, id);
    // Unlike submission, a version gone from the store is answered with 404 here, and so is an
    // engine without a store.
    if (!pos) return errNotFound;
    model::Version& v = st.Apps[pos->app].Versions[pos->version];
    v.BuildID = buildID;
    v.BuildNumber = buildNumber;
    edited = store::Clone(v);
    return {};
  })
                               : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "version not found");
  if (err) return writeErr(w, 500, err.message());
  // A live attachment may have uploaded the package, so the app's build list is dropped along with
  // its versions.
  eng_.syncCache.invalidate(std::vector<std::string>{versionsKey(app.ID), "builds:" + app.ID});
  writeData(w, 200, edited);
}

}  // namespace vellumar::engine
