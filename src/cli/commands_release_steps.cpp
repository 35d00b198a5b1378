// The work of each release step, and the look-ups the steps share.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/metadata.h"
#include "cli/options.h"
#include "cli/release.h"
#include "cli/release_plan.h"
#include "cli/release_screenshots.h"
#include "cli/selection.h"
#include "cli/store_util.h"

namespace vellumar::cli {

base::Result<std::string> runAssetPlace(const Client& c, const std::string& appID, const std::string& versionID,
                                        const std::string& customPageID, const std::string& locale,
                                        const std::string& group, const std::string& slotType,
                                        const StringList& assetIDs, const StringList& files, bool replace);

namespace fs = std::filesystem;

namespace {

constexpr auto kReleaseBuildWait = std::chrono::seconds(900);
constexpr auto kReleaseBuildPoll = std::chrono::seconds(2);

base::Error plainErr(std::string text) { return base::Error::New(std::move(text)); }
base::Error notFound(std::string text) { return base::Error::Wrap(std::move(text), ErrReleaseNotFound); }

base::Result<json::Array> readList(const Client& c, const std::string& path) {
  auto raw = call(c, "GET", path);
  if (!raw.ok()) return raw.error();
  auto v = dataValue(*raw);
  if (!v.ok()) return v.error();
  if (v->isNull()) return json::Array{};
  if (!v->isArray()) return plainErr("unexpected reply of " + path);
  return *v->asArray();
}

base::Error ensureApp(ReleaseRun& r) {
  if (!r.appID.empty()) return {};
  auto id = resolveReleaseAppID(r.client, "", r.cfg);
  if (!id.ok()) return id.error();
  r.appID = *id;
  r.state.AppID = *id;
  return {};
}
base::Error ensureVersion(ReleaseRun& r) {
  if (!r.versionID.empty()) return {};
  auto id = resolveReleaseVersion(r.client, r.appID, r.cfg);
  if (!id.ok()) return id.error();
  r.versionID = *id;
  r.state.VersionID = *id;
  return {};
}

std::string tempArchive(const char* prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return (fs::temp_directory_path() / fmt::format("{}-{}.zip", prefix, ns.count())).string();
}

// Imports a packed archive into the version; the archive is removed once
// the request has ended, whatever its outcome. The engine's reply is
// returned.
base::Result<json::Value> importArchive(ReleaseRun& r, const std::string& archive) {
  auto reply = r.client.doMultipartFiles("/api/account/versions/" + seg(r.versionID) + "/metadata/import", "file",
                                         {archive});
  std::error_code ec;
  fs::remove(archive, ec);
  if (!reply.ok()) return reply.error();
  auto v = dataValue(*reply);
  if (!v.ok()) return json::Value();
  return *v;
}

// The screenshots of one import: those the version's sets took (as the
// engine's reply counts them, so in live mode what App Store Connect
// accepted), those their set already showed, and each one left out with
// its reason in the words every command uses.
struct importedShots {
  int64_t accepted = 0;
  size_t inPlace = 0;
  std::vector<engine::listingRefusal> leftOut;
  bool sent = false;          // an import went to the engine
  bool textsChanged = false;  // it changed texts (the engine's "changed"; none said: true)
};

// The file of the tree an entry of the import's reply names.
std::string localPathOf(const std::vector<ReleaseScreenshot>& local, const json::Value& entry) {
  for (const auto& f : local)
    if (f.locale == textOf(entry, "locale") && f.displayType == textOf(entry, "display_type") &&
        f.fileName == textOf(entry, "file_name"))
      return f.path;
  return fmt::format("screenshots/{}/{}/{}", textOf(entry, "locale"), textOf(entry, "display_type"),
                     textOf(entry, "file_name"));
}

// Adds what the import's reply says it took and left out.
void countImportReply(const json::Value& reply, const std::vector<ReleaseScreenshot>& local, importedShots& out) {
  // An engine that does not tell whether the texts changed may have.
  const json::Value* changed = reply.find("changed");
  out.textsChanged = !changed || !changed->isBool() || changed->boolOr(true);
  if (const json::Value* n = reply.find("imported_screenshots"); n && n->isNumber())
    out.accepted = static_cast<int64_t>(*n->asNumber());
  const json::Value* left = reply.find("left_out");
  if (!left || !left->isArray()) return;
  for (const auto& e : *left->asArray()) {
    if (textOf(e, "reason") == "already_in_set") {
      ++out.inPlace;
      continue;
    }
    std::string path = localPathOf(local, e);
    out.leftOut.push_back({"", path, engine::listingReason::setFull, path + ": " + textOf(e, "message")});
  }
}

// Names each screenshot a step left out: a line, and with --json an event.
void reportLeftOut(const std::string& step, const std::vector<engine::listingRefusal>& leftOut) {
  for (const auto& l : leftOut) {
    humanLine("  left out " + terminalSafe(l.message, false));
    writeEvent(json::Object{{"event", "left_out"},
                            {"step", step},
                            {"file", l.path},
                            {"reason", std::string(l.rule().code)},
                            {"message", l.message}});
  }
}

// Imports the metadata folder (when withMetadata) and the screenshots of
// the folders that the version's sets do not show yet: what a failed
// upload left in a set goes first, nothing is sent when nothing is new,
// and every set ends in the tree's order. The check of the tree was made
// by the caller, which refused what blocks it.
base::Result<importedShots> importReleaseBundle(ReleaseRun& r, const BundleCheck& check,
                                                const std::string& metadataDir, const std::string& shotsDir,
                                                bool withMetadata, bool withShots, const char* archivePrefix) {
  std::vector<ReleaseScreenshot> local;
  ReleaseScreenshotPlan plan;
  importedShots out;
  if (withShots) {
    local = TRY(readReleaseScreenshots(check.screenshots));
    plan = TRY(planReleaseScreenshots(r.client, r.versionID, local));
  }
  out.inPlace = plan.inPlace.size();
  if (withMetadata || plan.toSend > 0) {
    TRY(removeReleaseLeftovers(r.client, plan));
    std::string archive = tempArchive(archivePrefix);
    if (auto err = zipBundleInternal(metadataDir, shotsDir, archive, withMetadata, withShots, &plan.inPlace)) {
      std::error_code ec;
      fs::remove(archive, ec);
      return err;
    }
    countImportReply(TRY(importArchive(r, archive)), local, out);
    out.sent = true;
    if (!withMetadata) out.textsChanged = false;
  }
  if (withShots) TRY(orderReleaseScreenshots(r.client, r.versionID, local));
  return out;
}

// Waits for the build the checkpoint (or the project) names and stores the
// processed build's own ID with the number and version it stands for, so
// that compliance, TestFlight and submission name that build. The ID is
// empty when the engine's record has none.
base::Result<std::string> waitReleaseBuild(ReleaseRun& r, const std::string& step) {
  auto [ref, version] = releaseBuildRef(r.state, r.cfg);
  auto b = waitBuildProcessed(r.client, r.appID, ref, kReleaseBuildWait, kReleaseBuildPoll, version,
                              waitProgressPrinter(step, true));
  if (!b.ok()) return b.error();
  std::string id = textOf(*b, "id");
  if (id.empty()) return id;
  r.state.BuildID = id;
  r.state.BuildNumber = base::FirstNonEmpty({textOf(*b, "build_number"), r.state.BuildNumber});
  r.state.BuildVersion = base::FirstNonEmpty({textOf(*b, "version"), version});
  return id;
}

base::Result<std::string> stepPreflight(ReleaseRun& r) {
  TRY(call(r.client, "GET", "/api/health"));
  bool live = false;
  if (auto raw = r.client.Do("GET", "/api/settings/mode"); raw.ok()) {
    auto v = dataValue(*raw);
    if (v.ok()) {
      const json::Value* l = v->find("live");
      const json::Value* d = v->find("demo_mode");
      if (l && l->boolOr(false)) live = true;
      else if (d && d->boolOr(false)) live = false;
      else live = base::ToLower(textOf(*v, "mode")) == "live";
    }
  }
  auto raw = call(r.client, "GET", "/api/account/apple/status");
  if (!raw.ok()) return raw.error();
  auto st = dataValue(*raw);
  if (!st.ok()) return st.error();
  auto flag = [&](std::string_view k) {
    const json::Value* m = st->find(k);
    return m && m->boolOr(false);
  };
  if (!flag("logged_in")) return plainErr("账号未登录，请先执行 login");
  if ((live || flag("live")) && !flag("has_api_key")) {
    return plainErr("Live 模式发布需要配置 App Store Connect API Key（执行 login --mode apikey 或 api-key import）");
  }
  // Found out here, not after the upload: what doctor and the dry run
  // refuse.
  TRY(releaseBlockerError(releaseBlockers(r.client, releaseGateInput{r.cfg, r.steps, r.ipa, r.appID, r.versionID,
                                                                     r.state.BuildNumber, contains(r.steps, "upload")})));
  return std::string("engine ok, account ok");
}

base::Result<std::string> stepBundle(ReleaseRun& r) {
  const std::string& bundle = r.cfg.BundleID;
  if (bundle.empty()) return std::string("skipped (no bundle_id)");
  // Bundle IDs are registered case-insensitively, so a registration that
  // differs only in letter case is the same one and is reused.
  auto findExisting = [&]() -> std::string {
    auto list = readList(r.client, "/api/account/bundles");
    if (!list.ok()) return "";
    for (const auto& b : *list) {
      if (textOf(b, "identifier") == bundle) return textOf(b, "id");
    }
    for (const auto& b : *list) {
      if (base::ToLower(textOf(b, "identifier")) == base::ToLower(bundle)) return textOf(b, "id");
    }
    return "";
  };
  if (auto id = findExisting(); !id.empty()) return "bundle reused " + id;
  json::Object body{{"identifier", bundle}, {"name", base::FirstNonEmpty({r.cfg.Project, bundle})}};
  auto created = call(r.client, "POST", "/api/account/bundles", json::Value(body));
  if (!created.ok()) {
    if (isConflictErr(created.error())) {
      if (auto id = findExisting(); !id.empty()) return "bundle reused " + id;
    }
    return created.error();
  }
  return "bundle created " + bundle;
}

base::Result<std::string> stepApp(ReleaseRun& r) {
  auto id = resolveReleaseAppID(r.client, r.appID, r.cfg);
  if (id.ok()) {
    r.appID = *id;
    r.state.AppID = *id;
    return "app " + *id;
  }
  // Only an answer that the app is not there leads to a creation: a failed
  // look-up must not create a second app.
  if (!base::Is(id.error(), ErrReleaseNotFound) || r.cfg.BundleID.empty() || r.cfg.SKU.empty()) return id.error();
  json::Object body{{"name", base::FirstNonEmpty({r.cfg.Project, r.cfg.BundleID})},
                    {"bundle_id", r.cfg.BundleID},
                    {"sku", r.cfg.SKU},
                    {"primary_locale", base::FirstNonEmpty({r.cfg.PrimaryLocale, "en-US"})},
                    {"platform", base::FirstNonEmpty({r.cfg.Platform, "IOS"})}};
  auto raw = call(r.client, "POST", "/api/account/apps", json::Value(body));
  if (!raw.ok()) return raw.error();
  std::string created;
  if (auto v = dataValue(*raw); v.ok()) created = textOf(*v, "id");
  r.appID = created;
  r.state.AppID = created;
  return "app created " + created;
}

base::Result<std::string> stepVersion(ReleaseRun& r) {
  TRY(ensureApp(r));
  auto id = resolveReleaseVersion(r.client, r.appID, r.cfg);
  if (id.ok()) {
    r.versionID = *id;
    r.state.VersionID = *id;
    return "version " + *id;
  }
  if (!base::Is(id.error(), ErrReleaseNotFound) || r.cfg.Version.empty() || r.appID.empty()) return id.error();
  json::Object body{{"version_string", r.cfg.Version},
                    {"build_number", r.cfg.Build},
                    {"platform", base::FirstNonEmpty({r.cfg.Platform, "IOS"})}};
  auto raw = call(r.client, "POST", "/api/account/apps/" + seg(r.appID) + "/versions", json::Value(body));
  if (!raw.ok()) return raw.error();
  std::string created;
  if (auto v = dataValue(*raw); v.ok()) created = textOf(*v, "id");
  if (created.empty()) return id.error();
  r.versionID = created;
  r.state.VersionID = created;
  r.state.AppID = r.appID;
  return "version created " + created;
}

base::Result<std::string> stepUpload(ReleaseRun& r) {
  // The package goes up without an overall time limit, as long as bytes
  // move; its progress reaches the log while it does.
  Client c = r.client;
  c.UploadIdle = uploadIdleLimit();
  UploadProgressPrinter progress("upload", true);
  progress.attach(c);
  // The engine looks at what App Store Connect holds of the build first:
  // the same file there is taken as it is ("adopted"), another file under
  // its number is refused (409) naming the number, and nothing is sent.
  auto raw = c.doMultipartFiles("/api/files", "file", {r.ipa});
  std::string detail;
  if (!raw.ok()) return classifyRemote(raw.error());
  {
    auto v = dataValue(*raw);
    if (!v.ok()) return v.error();
    const json::Value* file = v->find("file");
    std::string fileID = file ? textOf(*file, "id") : "";
    if (fileID.empty()) return plainErr("上传响应缺少 file.id");
    r.state.FileID = fileID;
    // The build reference is the package's build number (the engine gives
    // it as text or as a number) within its version string: App Store
    // Connect lists the processed build under an ID of its own, never under
    // the upload's, so the upload ID is no reference a later step could use.
    const json::Value* build = v->find("build");
    std::string buildText = build && !build->isNull() ? plainText(build) : "";
    r.state.BuildID = base::FirstNonEmpty({buildText, r.cfg.Build});
    r.state.BuildNumber = r.state.BuildID;
    r.state.BuildVersion = base::FirstNonEmpty({textOf(*v, "version"), r.cfg.Version});
    if (r.cfg.BundleID.empty()) r.cfg.BundleID = textOf(*v, "bundle_id");
    const json::Value* adopted = v->find("adopted");
    if (adopted && adopted->boolOr(false))
      detail = fmt::format("already in place: build {} ({}) on App Store Connect, file {}", r.state.BuildNumber,
                           r.state.BuildVersion, fileID);
    else detail = "file " + fileID;
  }
  if (r.cfg.Release.BuildWait == true && !contains(r.steps, "wait-build") && !contains(r.steps, "build-wait")) {
    if (r.appID.empty()) {
      if (auto id = resolveReleaseAppID(r.client, "", r.cfg); id.ok()) r.appID = *id;
    }
    if (!r.appID.empty()) {
      auto id = waitReleaseBuild(r, "upload");
      if (!id.ok()) return id.error();
      if (!id->empty()) detail += ", build ready " + *id;
    }
  }
  return detail;
}

base::Result<std::string> stepMetadata(ReleaseRun& r) {
  TRY(ensureVersion(r));
  const std::string& dir = r.cfg.MetadataDir;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return ExitErrorf(3, "metadata 目录不存在: " + dir);
  const bool withShots = !contains(r.steps, "screenshots");
  const std::string shotsDir = withShots ? r.cfg.ScreenshotsDir : "";
  auto check = TRY(checkTree(dir, shotsDir, true, withShots));
  // Content the user must mend, as metadata validate reports it (exit 2).
  if (auto issues = check.blocking(); !issues.empty()) return treeRefused("metadata 校验失败", issues);
  // Compared with App Store Connect first: texts it holds as written are
  // not sent again (a version in review refuses any change). Texts that
  // cannot be compared go, and the engine compares them.
  auto changes = metadataTextChanges(r.client, r.versionID, check.texts);
  const bool textsToSend = !changes.ok() || !changes->empty();
  auto shots = TRY(importReleaseBundle(r, check, dir, shotsDir, textsToSend, withShots, "vellumar-release"));
  reportLeftOut("metadata", shots.leftOut);
  if (!shots.sent || (!shots.textsChanged && shots.accepted == 0)) return std::string("metadata already in place");
  return std::string("metadata imported");
}

base::Result<std::string> stepScreenshots(ReleaseRun& r) {
  std::string dir = resolveScreenshotsDir(r.cfg);
  bool shots = !dir.empty() && dirHasScreenshots(dir);
  bool assets = !r.cfg.Assets.Duo.empty() || !r.cfg.Assets.Placements.empty();
  if (!shots && !assets) return std::string("skipped (no screenshots configured)");
  TRY(ensureVersion(r));
  std::vector<std::string> parts;
  if (shots) {
    // What validate and doctor refuse is refused here, before anything is
    // sent.
    auto check = TRY(checkTree("", dir, false, true));
    if (!check.refusals.empty()) return treeRefused("截图校验失败", check.refusals);
    auto sent = TRY(importReleaseBundle(r, check, "", dir, false, true, "vellumar-shots"));
    reportLeftOut("screenshots", sent.leftOut);
    if (!sent.sent) {
      parts.push_back(fmt::format("screenshots already in place ({} from {})", sent.inPlace, dir));
    } else {
      std::string counts = fmt::format("{} accepted, {} already in place", sent.accepted, sent.inPlace);
      if (!sent.leftOut.empty()) counts += fmt::format(", {} left out", sent.leftOut.size());
      parts.push_back(fmt::format("screenshots imported from {} ({})", dir, counts));
    }
  }
  if (assets) {
    TRY(ensureApp(r));
    std::string locale = base::FirstNonEmpty({r.cfg.PrimaryLocale, "en-US"});
    size_t placed = 0;
    if (!r.cfg.Assets.Duo.empty()) {
      auto res = runAssetPlace(r.client, r.appID, r.versionID, "", locale, "IPHONE_DUO_PROFILE", "screenshot", {},
                               r.cfg.Assets.Duo, false);
      if (!res.ok()) return classifyRemote(res.error());
      placed += r.cfg.Assets.Duo.size();
    }
    for (const auto& p : r.cfg.Assets.Placements) {
      if (p.Files.empty()) continue;
      auto res = runAssetPlace(r.client, r.appID, r.versionID, "", base::FirstNonEmpty({p.Locale, locale}),
                               base::FirstNonEmpty({p.Group, "IPHONE_DUO_PROFILE"}),
                               base::FirstNonEmpty({p.SlotType, "screenshot"}), {}, p.Files, false);
      if (!res.ok()) return classifyRemote(res.error());
      placed += p.Files.size();
    }
    parts.push_back(fmt::format("placed {} duo/creative asset(s)", placed));
  }
  return base::Join(parts, "; ");
}

base::Result<std::string> stepBuildWait(ReleaseRun& r) {
  TRY(ensureApp(r));
  std::string id = TRY(waitReleaseBuild(r, "build-wait"));
  if (id.empty()) return std::string("build ready");
  return "build ready " + id;
}

base::Result<std::string> stepCompliance(ReleaseRun& r) {
  const auto& uses = r.cfg.Compliance.UsesNonExemptEncryption;
  if (!uses) return std::string("skipped (not configured)");
  if (r.appID.empty()) {
    if (auto id = resolveReleaseAppID(r.client, "", r.cfg); id.ok()) r.appID = *id;
  }
  std::string build = releaseBuildRef(r.state, r.cfg).first;
  if (r.appID.empty() || build.empty()) return std::string("skipped (missing build)");
  // A build App Store Connect holds with this answer already is left as
  // it is (read afresh; a listing that cannot be read sends the answer).
  if (r.cfg.Compliance.State.empty())
    if (auto raw = r.client.Do("GET", "/api/account/apps/" + seg(r.appID) + "/builds?refresh=1"); raw.ok())
      for (const auto& b : listOf(*raw))
        if (const json::Value* now = b.find("uses_non_exempt_encryption");
            textOf(b, "id") == build && now && now->isBool() && now->boolOr(!*uses) == *uses)
          return "compliance already in place (build " + build + ")";
  json::Object body{{"uses_non_exempt_encryption", *uses}};
  if (!r.cfg.Compliance.State.empty()) body["compliance_state"] = r.cfg.Compliance.State;
  TRY(call(r.client, "POST", "/api/account/apps/" + seg(r.appID) + "/builds/" + seg(build) + "/compliance",
           json::Value(body)));
  return std::string("compliance updated");
}

// The build a wait found for the uploaded package, named beside the file
// so that the version gets that build and its number, not the file's name.
void addWaitedBuild(const ReleaseRun& r, json::Object& body) {
  const std::string ref = releaseBuildRef(r.state, r.cfg).first;
  if (r.state.BuildNumber.empty() || ref != r.state.BuildID) return;
  if (ref != r.state.BuildNumber) body["build_id"] = ref;
  body["build_number"] = r.state.BuildNumber;
}

// The bundle ID of the release: the project's, else that of its app.
base::Result<std::string> releaseBundleID(ReleaseRun& r) {
  if (!r.cfg.BundleID.empty() || r.appID.empty()) return r.cfg.BundleID;
  auto apps = readList(r.client, "/api/account/apps");
  if (!apps.ok()) return apps.error();
  for (const auto& a : *apps) {
    if (textOf(a, "id") == r.appID) return textOf(a, "bundle_id");
  }
  return std::string();
}

// Whether App Store Connect has the run's build on the version already
// (read afresh): a run again attaches nothing.
bool buildInPlace(ReleaseRun& r) {
  std::string number = base::FirstNonEmpty({r.state.BuildNumber, r.cfg.Build});
  if (r.appID.empty() || number.empty()) return false;
  auto ver = readReleaseVersion(r.client, r.appID, r.cfg, r.versionID);
  if (!ver.ok() || !ver->found || ver->id != r.versionID) return false;
  if (!r.state.BuildID.empty() && !ver->buildID.empty() && ver->buildID == r.state.BuildID) return true;
  return !ver->buildNumber.empty() && base::TrimSpace(ver->buildNumber) == number;
}

base::Result<std::string> stepAttach(ReleaseRun& r) {
  TRY(ensureVersion(r));
  if (buildInPlace(r))
    return fmt::format("already in place: build {} on {}", base::FirstNonEmpty({r.state.BuildNumber, r.cfg.Build}),
                       r.versionID);
  // A build App Store Connect already held (adopted after the upload was
  // refused as a duplicate, or found by the wait) is named itself: no
  // package of the engine's files stands for it.
  if (r.state.FileID.empty() && !r.state.BuildNumber.empty() && !r.state.BuildID.empty()) {
    json::Object body{{"build_id", releaseBuildRef(r.state, r.cfg).first}, {"build_number", r.state.BuildNumber}};
    TRY(call(r.client, "POST", "/api/account/versions/" + seg(r.versionID) + "/build", json::Value(body)));
    return "build attached to " + r.versionID;
  }
  // A package found in the engine's files is not the one the checkpoint's
  // build was waited for.
  const bool uploaded = !r.state.FileID.empty();
  if (!uploaded) {
    auto id = latestIPAFile(r.client, TRY(releaseBundleID(r)));
    if (!id.ok()) return id.error();
    r.state.FileID = *id;
  }
  json::Object body{{"file_id", r.state.FileID}};
  if (uploaded) addWaitedBuild(r, body);
  TRY(call(r.client, "POST", "/api/account/versions/" + seg(r.versionID) + "/build", json::Value(body)));
  return "build attached to " + r.versionID;
}

base::Result<std::string> stepSubmit(ReleaseRun& r) {
  TRY(ensureVersion(r));
  if (!opts.Yes && !isTTY(STDIN_FILENO)) return validationErr("非交互环境提交审核需要 --yes");
  std::string route = "/api/account/versions/" + seg(r.versionID);
  // A version App Store Connect already reviews (or released) with this
  // build is not submitted again.
  if (!r.appID.empty()) {
    if (auto ver = readReleaseVersion(r.client, r.appID, r.cfg, r.versionID);
        ver.ok() && ver->found && ver->id == r.versionID && releaseVersionLocked(ver->state) &&
        ver->state != "REJECTED" && buildInPlace(r))
      return fmt::format("already in place: {} is {}", r.versionID, ver->state);
  }
  auto raw = call(r.client, "GET", route);
  if (!raw.ok()) return raw.error();
  if (!contains(r.steps, "attach")) {
    std::string build;
    if (auto v = dataValue(*raw); v.ok()) build = textOf(*v, "build_id");
    if (build.empty()) {
      json::Object body;
      if (!r.state.FileID.empty()) body["file_id"] = r.state.FileID;
      else if (std::string b = releaseBuildRef(r.state, r.cfg).first; !b.empty()) body["build_id"] = b;
      addWaitedBuild(r, body);
      if (!body.empty()) TRY(call(r.client, "POST", route + "/build", json::Value(body)));
    }
  }
  auto sent = TRY(call(r.client, "POST", route + "/submit", json::Value(json::Object{})));
  // The engine found the version in a submission sent before.
  if (auto v = dataValue(sent); v.ok())
    if (const json::Value* adopted = v->find("adopted"); adopted && adopted->boolOr(false))
      return fmt::format("already in place: {} was submitted before (submission {})", r.versionID,
                         textOf(*v, "submission_id"));
  return "submitted " + r.versionID;
}

}  // namespace

base::Result<std::string> resolveReleaseAppID(const Client& c, const std::string& appID, const ProjectConfig& cfg) {
  if (!appID.empty()) return appID;
  auto apps = readList(c, "/api/account/apps");
  if (!apps.ok()) return apps.error();
  for (const auto& a : *apps) {
    if (cfg.BundleID.empty() || textOf(a, "bundle_id") == cfg.BundleID) return textOf(a, "id");
  }
  return notFound("无法确定 App，请配置 app_id");
}

base::Result<std::string> resolveReleaseVersion(const Client& c, const std::string& appIn, const ProjectConfig& cfg) {
  std::string appID = appIn;
  if (appID.empty()) {
    auto id = resolveReleaseAppID(c, "", cfg);
    if (!id.ok()) return id.error();
    appID = *id;
  }
  auto list = readList(c, "/api/account/apps/" + seg(appID) + "/versions");
  if (!list.ok()) return list.error();
  if (list->empty()) return notFound(fmt::format("App {} 还没有版本", appID));
  if (cfg.Version.empty()) return textOf(list->front(), "id");
  for (const auto& v : *list) {
    if (textOf(v, "version_string") == cfg.Version) return textOf(v, "id");
  }
  return notFound("未找到版本 " + cfg.Version);
}

std::pair<std::string, std::string> releaseBuildRef(const releaseState& state, const ProjectConfig& cfg) {
  if (!base::IsBlank(cfg.Build) && state.BuildNumber != cfg.Build) return {cfg.Build, cfg.Version};
  return {base::FirstNonEmpty({state.BuildID, cfg.Build}), base::FirstNonEmpty({state.BuildVersion, cfg.Version})};
}

base::Result<std::string> latestIPAFile(const Client& c, const std::string& bundleID) {
  auto files = readList(c, "/api/files");
  if (!files.ok()) return files.error();
  // On a shared engine the newest package may be another app's: only one
  // whose own bundle ID is the project's is attached.
  std::vector<std::string> seen;
  for (const auto& f : *files) {
    if (textOf(f, "kind") != "ipa") continue;
    std::string id = textOf(f, "id");
    if (bundleID.empty()) return id;
    auto raw = call(c, "GET", "/api/files/" + seg(id) + "/inspect");
    if (!raw.ok()) return raw.error();
    auto v = dataValue(*raw);
    const json::Value* info = v.ok() ? v->find("info") : nullptr;
    std::string bundle = info ? textOf(*info, "bundle_id") : "";
    if (base::EqualFold(bundle, bundleID)) return id;
    seen.push_back(fmt::format("{} ({})", textOf(f, "name"), bundle.empty() ? "?" : bundle));
  }
  if (seen.empty()) return plainErr("文件库中没有 IPA，请先 upload");
  return validationErr("文件库中没有 Bundle ID 为 {} 的 IPA（找到: {}），请先 upload", bundleID, base::Join(seen, ", "));
}

std::string resolveScreenshotsDir(const ProjectConfig& cfg) {
  if (!cfg.ScreenshotsDir.empty()) return cfg.ScreenshotsDir;
  std::error_code ec;
  if (!cfg.MetadataDir.empty()) {
    fs::path md(cfg.MetadataDir);
    for (const auto& cand : {md / "screenshots", md.parent_path() / "screenshots"}) {
      if (fs::is_directory(cand, ec)) return cand.string();
    }
    return "";
  }
  if (fs::is_directory("screenshots", ec)) return "screenshots";
  return "";
}

bool dirHasScreenshots(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) && isScreenshotImage(it->path().filename().string())) return true;
  }
  return false;
}

base::Result<std::string> runReleaseStep(ReleaseRun& r, const std::string& name) {
  std::string step = name == "doctor" ? "preflight" : name == "team" ? "account" : name == "wait-build" ? "build-wait" : name;
  if (step == "preflight") return stepPreflight(r);
  if (step == "account") {
    TRY(applyGlobalSelection(r.client));
    return std::string("account/team ready");
  }
  if (step == "devices") {
    auto raw = call(r.client, "GET", "/api/account/devices");
    if (!raw.ok()) return raw.error();
    return fmt::format("devices ready ({})", listOf(*raw).size());
  }
  if (step == "bundle") return stepBundle(r);
  if (step == "certs" || step == "profiles" || step == "signing") return runReleaseSigningStep(r, step);
  if (step == "app") return stepApp(r);
  if (step == "version") return stepVersion(r);
  if (step == "upload") return stepUpload(r);
  if (step == "metadata") return stepMetadata(r);
  if (step == "screenshots") return stepScreenshots(r);
  if (step == "build-wait") return stepBuildWait(r);
  if (step == "compliance") return stepCompliance(r);
  if (step == "attach") return stepAttach(r);
  if (step == "submit") return stepSubmit(r);
  if (step == "previews") return std::string("skipped");
  if (step == "review-info" || step == "testflight" || step == "gamecenter" || step == "iap" || step == "pricing" ||
      step == "privacy" || step == "custom-pages") {
    return runReleaseSectionStep(r, step);
  }
  return plainErr("未知步骤 " + base::Quote(name));
}

}  // namespace vellumar::cli
