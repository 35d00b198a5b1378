// What stops a release before its first write. The preflight step, the
// driver before its walk, the dry run and doctor all ask here, so the four
// refuse the same releases in the same words, and only GET requests are
// sent.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/metadata.h"
#include "cli/release.h"
#include "cli/store_util.h"
#include "inspect/inspect.h"

namespace vellumar::cli {

namespace fs = std::filesystem;

namespace {

// Fetches one engine route and unwraps the reply's data value. A failed request and a reply that
// cannot be unwrapped both come back as an error, which releaseBlockers takes as nothing to
// refuse.
base::Result<json::Value> readData(const Client& c, const std::string& path) {
  auto raw = call(c, "GET", path);
  if (!raw.ok()) return raw.error();
  return dataValue(*raw);
}

// A null data value counts as an empty list, so "none there" stays apart from "could not be read".
// Data of another type is an error. The array is returned by copy, because v ends with this call.
base::Result<json::Array> readArray(const Client& c, const std::string& path) {
  json::Value v = TRY(readData(c, path));
  if (v.isNull()) return json::Array{};
  if (const json::Array* a = v.asArray()) return *a;
  return base::Error::New("unexpected reply of " + path);
}

// True when the two lists share at least one name; an empty list on either side gives false.
bool anyOf(const std::vector<std::string>& steps, const std::vector<std::string>& names) {
  for (const auto& s : steps)
    if (std::find(names.begin(), names.end(), s) != names.end()) return true;
  return false;
}

// The steps that change the version itself at App Store Connect.
const std::vector<std::string> kVersionSteps = {"metadata", "screenshots", "attach", "submit", "review-info"};
// The steps that put a build on the version (or send the one it gets).
const std::vector<std::string> kBuildSteps = {"upload", "attach", "submit"};

// What to run next for a version App Store Connect holds in state.
std::string lockedAdvice(std::string_view state, const std::string& versionID, const std::string& version) {
  // The states are compared exactly, so the caller passes them trimmed and in upper case, as
  // readReleaseVersion returns them. A state with no case of its own, such as READY_FOR_SALE, gets
  // the last advice: raise the version.
  if (state == "WAITING_FOR_REVIEW" || state == "IN_REVIEW")
    return fmt::format("vellumar version cancel-review {} --yes（撤回审核后重跑），或在 vellumar.yaml 中提高 version "
                       "发布另一个版本",
                       versionID);
  if (state == "PENDING_DEVELOPER_RELEASE" || state == "PENDING_APPLE_RELEASE" || state == "ACCEPTED")
    return fmt::format("vellumar version publish {} --yes（发布已通过审核的版本 {}），或在 vellumar.yaml 中提高 "
                       "version 发布另一个版本",
                       versionID, version);
  if (state == "REJECTED")
    return "在 App Store Connect 的 Resolution Center 回复审核意见后再提交，或在 vellumar.yaml 中提高 version "
           "发布另一个版本";
  return "在 vellumar.yaml 中提高 version 发布另一个版本";
}

releaseBlocker blocker(std::string check, std::string message, int exit, std::string next,
                       std::vector<std::string> stops) {
  return {std::move(check), std::move(message), exit, std::move(next), std::move(stops)};
}

// The package's own facts (bundle ID, version, build number); empty when
// it cannot be read (the upload reports that).
struct packageFacts {
  std::string bundleID, version, build;
  // -1 means there is no regular file at the path, which keeps it apart from an empty file of size
  // 0. releaseBlockers looks at the package only when this is 0 or more.
  int64_t size = -1;
};
// Fills the facts in two stages: the size from the file system, then the texts from the inspected
// package. A failure between the two leaves the size set and the texts empty, so the upload limit
// can still be judged while the bundle ID check is passed over.
packageFacts readPackage(const std::string& ipa) {
  packageFacts out;
  if (ipa.empty()) return out;
  struct stat st{};
  if (base::StatPath(ipa, st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.size = static_cast<int64_t>(st.st_size);
  auto info = inspect::InspectFile(fs::path(ipa).filename().string(), ipa, "");
  if (!info.ok()) return out;
  // A missing key reads as an empty text. Values are trimmed because the build number is later
  // compared with a trimmed one.
  auto text = [&](const char* key) {
    auto it = info->Info.find(key);
    return it == info->Info.end() ? std::string() : base::TrimSpaceCopy(it->second.stringOr(""));
  };
  out.bundleID = text("bundle_id");
  out.version = text("version");
  out.build = text("build");
  return out;
}

}  // namespace

// Works by exclusion: a name that is not in the read-only list counts as writing, so a newly added
// step is treated as a writing one until it is listed here.
bool releaseStepWrites(const std::string& step) {
  static const std::vector<std::string> readOnly = {"preflight",  "doctor",     "account", "team",
                                                    "devices",    "build-wait", "wait-build", "previews"};
  return std::find(readOnly.begin(), readOnly.end(), step) == readOnly.end();
}

// Surrounding blanks and letter case do not matter: " in_review " is looked up as IN_REVIEW. An
// empty or unlisted state counts as still open to edits.
bool releaseVersionLocked(std::string_view state) {
  static constexpr std::string_view locked[] = {
      "WAITING_FOR_REVIEW",     "IN_REVIEW",          "PENDING_DEVELOPER_RELEASE",   "PENDING_APPLE_RELEASE",
      "ACCEPTED",               "PROCESSING_FOR_APP_STORE", "PROCESSING_FOR_DISTRIBUTION", "READY_FOR_SALE",
      "READY_FOR_DISTRIBUTION", "PREORDER_READY_FOR_SALE",  "REPLACED_WITH_NEW_VERSION",   "REMOVED_FROM_SALE",
      "DEVELOPER_REMOVED_FROM_SALE", "REJECTED"};
  std::string s = base::ToUpper(base::TrimSpace(state));
  return std::find(std::begin(locked), std::end(locked), s) != std::end(locked);
}

base::Result<std::vector<std::string>> metadataTextChanges(const Client& c, const std::string& versionID,
                                                           const std::map<std::string, std::string>& texts) {
  json::Value v = TRY(readData(c, "/api/account/versions/" + seg(versionID) + "/localizations?refresh=1"));
  // The pointers lead into v, so v must stay alive and unchanged until the loop over the texts is
  // done. Locales are keyed in lower case, so a folder "en-us" finds the record "en-US".
  std::map<std::string, const json::Value*> byLocale;
  if (const json::Value* list = v.find("localizations"); list && list->isArray())
    for (const auto& l : *list->asArray()) byLocale[base::ToLower(textOf(l, "locale"))] = &l;
  // The same words of a file name and of the engine's record.
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"name.txt", "name"},         {"subtitle.txt", "subtitle"},
      {"description.txt", "description"}, {"keywords.txt", "keywords"},
      {"promotional_text.txt", "promotional_text"}, {"release_notes.txt", "whats_new"},
      {"whats_new.txt", "whats_new"}, {"support_url.txt", "support_url"}};
  // Compares two texts without their carriage returns and outer blanks, so "Hi\r\nthere\n" equals
  // "Hi\nthere" and a file's line endings do not count as a change. The arguments are copies
  // because they are edited in place.
  auto same = [](std::string a, std::string b) {
    for (std::string* s : {&a, &b}) {
      std::string out;
      for (char ch : *s)
        if (ch != '\r') out.push_back(ch);
      *s = base::TrimSpaceCopy(out);
    }
    return a == b;
  };
  std::vector<std::string> out;
  for (const auto& [name, text] : texts) {
    // A text of a localization has exactly three parts: "metadata/en-US/description.txt" gives the
    // locale "en-US" and the file "description.txt", and is reported as "en-US/description".
    auto parts = base::Split(name, "/");
    if (parts.size() != 3 || parts[0] != "metadata") {
      out.push_back(name);  // no text of a localization: its change cannot be told
      continue;
    }
    std::string file = base::ToLower(parts[2]);
    const std::string_view* key = nullptr;
    // release_notes.txt and whats_new.txt both lead to whats_new. key points into the static table
    // and stays null for a file name that is not in it.
    for (const auto& [f, k] : kFields)
      if (f == file) key = &k;
    if (!key) continue;  // the import reads no such file
    auto it = byLocale.find(base::ToLower(parts[1]));
    std::string theirs = it == byLocale.end() ? std::string() : textOf(*it->second, *key);
    // A locale the version does not have yet is a change even when the local text is blank, since
    // the import would have to add it.
    if (it == byLocale.end() || !same(text, theirs)) out.push_back(parts[1] + "/" + std::string(*key));
  }
  return out;
}

base::Result<releaseVersionFacts> readReleaseVersion(const Client& c, const std::string& appID,
                                                     const ProjectConfig& cfg, const std::string& versionID) {
  releaseVersionFacts out;
  auto list = TRY(readArray(c, appRoute(appID, "/versions?refresh=1")));
  for (const auto& v : list) {
    // The project's version string decides when there is one; versionID is then not consulted,
    // even if nothing matches. With neither of them no entry matches and found stays false, which
    // is a normal result and not an error.
    bool match = !base::IsBlank(cfg.Version) ? textOf(v, "version_string") == cfg.Version
                                             : !versionID.empty() && textOf(v, "id") == versionID;
    if (!match) continue;
    out.found = true;
    out.id = textOf(v, "id");
    // Brought to upper case here because lockedAdvice and the dry run's submit plan compare the
    // state with upper-case names.
    out.state = base::ToUpper(base::TrimSpace(textOf(v, "state")));
    out.buildID = textOf(v, "build_id");
    out.buildNumber = textOf(v, "build_number");
    break;
  }
  return out;
}

// Checks the package, then the app, then the version, each relying on what the one before
// resolved. Refusals add up, but an early return ends the later checks while keeping those already
// found. The order matters: releaseBlockerError takes the exit code and next action from the first
// entry.
std::vector<releaseBlocker> releaseBlockers(const Client& c, const releaseGateInput& in) {
  std::vector<releaseBlocker> out;
  const ProjectConfig& cfg = in.cfg;
  const std::vector<std::string>& steps = in.steps;

  // The package: within the engine's upload limit, and of the project's app.
  packageFacts pkg = in.uploads ? readPackage(in.ipa) : packageFacts{};
  if (pkg.size >= 0) {
    if (auto limits = readData(c, "/api/upload/limits"); limits.ok()) {
      const json::Value* max = limits->find("max_bytes");
      int64_t maxBytes = max && max->isNumber() ? static_cast<int64_t>(*max->asNumber()) : 0;
      // A limit that is missing or not a number becomes 0 and refuses nothing. The suggested
      // setting is rounded up to whole megabytes: a package of 209715201 bytes, one over 200 MB,
      // asks for 201, as 200 would refuse it again.
      if (maxBytes > 0 && pkg.size > maxBytes)
        out.push_back(blocker(
            "ipa",
            fmt::format("安装包 {} 为 {} 字节，超过引擎的上传上限 {} 字节（{} MB）", in.ipa, pkg.size, maxBytes,
                        maxBytes / 1048576),
            2,
            fmt::format("restart the engine with VELLUMAR_UPLOAD_MAX_MB={} (vellumar web --no-open), then re-run",
                        (pkg.size + 1048575) / 1048576),
            {"upload"}));
    }
    // Needs both IDs: a package that could not be inspected has none, and a project without
    // bundle_id accepts any package.
    if (!pkg.bundleID.empty() && !base::IsBlank(cfg.BundleID) && !base::EqualFold(pkg.bundleID, cfg.BundleID))
      out.push_back(blocker("ipa",
                            fmt::format("安装包 {} 的 Bundle ID 为 {}，不是 vellumar.yaml 的 bundle_id {}", in.ipa,
                                        pkg.bundleID, cfg.BundleID),
                            2, "build the package of " + cfg.BundleID + " or fix bundle_id in vellumar.yaml",
                            {"upload"}));
  }

  // The app, and the bundle ID it needs registered.
  std::string appID = in.appID;
  if (appID.empty()) {
    auto apps = readArray(c, "/api/account/apps");
    if (!apps.ok()) return out;  // the steps report what cannot be read
    // Without a configured bundle ID the first app listed is taken.
    for (const auto& a : *apps)
      if (base::IsBlank(cfg.BundleID) || textOf(a, "bundle_id") == cfg.BundleID) {
        appID = textOf(a, "id");
        break;
      }
  }
  if (appID.empty()) {
    // An app that is not there yet is no refusal by itself. The run is stopped only if its bundle
    // ID is known to be unregistered and no bundle step would register it; an unreadable bundle
    // list proves nothing and stops nothing.
    if (!base::IsBlank(cfg.BundleID) && !anyOf(steps, {"bundle"})) {
      auto bundles = readArray(c, "/api/account/bundles");
      bool registered = false;
      if (bundles.ok())
        for (const auto& b : *bundles) registered = registered || base::EqualFold(textOf(b, "identifier"), cfg.BundleID);
      if (bundles.ok() && !registered)
        out.push_back(blocker("bundle",
                              fmt::format("Bundle ID {} 尚未注册，App Store Connect 也没有它的 App，流程中没有注册它的 "
                                          "bundle 步骤",
                                          cfg.BundleID),
                              3, "vellumar bundle create " + cfg.BundleID + " (or add the bundle step to release.steps)",
                              steps));
    }
    return out;
  }

  // The version: there when the pipeline needs it, and open to the changes
  // this run would make.
  if (!anyOf(steps, kVersionSteps) && !anyOf(steps, kBuildSteps)) return out;
  if (base::IsBlank(cfg.Version) && in.versionID.empty()) return out;
  auto ver = readReleaseVersion(c, appID, cfg, in.versionID);
  if (!ver.ok()) return out;
  if (!ver->found) {
    // Only steps that change the version need it to exist, so a run that just uploads passes. A
    // version step in the list would create it, so that passes too.
    if (!base::IsBlank(cfg.Version) && anyOf(steps, kVersionSteps) && !anyOf(steps, {"version"}))
      out.push_back(blocker("version",
                            fmt::format("版本 {} 不存在（App {}），流程中也没有创建它的步骤（在 release.steps 中加入 "
                                        "version）",
                                        cfg.Version, appID),
                            3, "vellumar version create --app " + appID + " --version " + cfg.Version +
                                   " (or add the version step to release.steps)",
                            steps));
    return out;
  }
  if (!releaseVersionLocked(ver->state)) return out;

  // A version App Store Connect no longer lets be edited: only a run that
  // would change nothing of it goes on (a finished release run again).
  std::vector<std::string> changes;
  // The package about to be uploaded says best which build is released, then the checkpoint, then
  // the project file. With none of them the build cannot be compared and counts as unchanged.
  // Example: package build 101 against a version holding 100 is a change; 101 against 101 is not.
  const std::string number = base::FirstNonEmpty({pkg.build, in.buildNumber, cfg.Build});
  if (anyOf(steps, kBuildSteps) && !number.empty() && base::TrimSpace(ver->buildNumber) != number)
    changes.push_back(ver->buildNumber.empty() ? fmt::format("关联构建 {}", number)
                                               : fmt::format("把构建 {} 换成 {}", ver->buildNumber, number));
  if (anyOf(steps, {"metadata"}) && !cfg.MetadataDir.empty()) {
    // Texts are compared only when the tree itself passes its check; a tree with blocking issues
    // adds no change here.
    if (auto check = checkTree(cfg.MetadataDir, "", true, false); check.ok() && check->blocking().empty()) {
      auto texts = metadataTextChanges(c, ver->id, check->texts);
      if (texts.ok() && !texts->empty()) changes.push_back("修改 " + base::Join(*texts, "、"));
    }
  }
  if (changes.empty()) return out;
  // Only the steps that touch the version or its build are stopped: of preflight, upload, attach
  // and privacy, those are upload and attach. The others can still be planned.
  std::vector<std::string> stops;
  for (const auto& s : steps)
    if (anyOf({s}, kVersionSteps) || anyOf({s}, kBuildSteps)) stops.push_back(s);
  out.push_back(blocker("version",
                        fmt::format("版本 {} 在 App Store Connect 的状态为 {}，不能再修改（本次发布会{}）",
                                    base::FirstNonEmpty({cfg.Version, ver->id}), ver->state, base::Join(changes, "，")),
                        4, lockedAdvice(ver->state, ver->id, cfg.Version), stops));
  return out;
}

// Without blockers the returned error is empty, which means success. Otherwise every message
// appears with its own advice, but an ipa refusal (exit 2) followed by a version refusal (exit 4)
// ends the run with 2.
base::Error releaseBlockerError(const std::vector<releaseBlocker>& blockers) {
  if (blockers.empty()) return {};
  std::vector<std::string> words;
  for (const auto& b : blockers) words.push_back(b.message + "：" + b.next);
  const releaseBlocker& first = blockers.front();
  return withNextAction(ExitErrorf(first.exit, "发布前检查未通过: " + base::Join(words, "；")), first.next, false);
}

}  // namespace vellumar::cli
