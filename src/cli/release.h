// The release pipeline: the checkpoint that lets a run resume, and the
// steps the driver walks one after another.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cli/client.h"
#include "cli/config.h"
#include "json/record.h"

namespace vellumar::cli {

struct releaseStepState {
  std::string Status;  // "done" or "failed"
  std::string Detail;
  std::string UpdatedAt;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &releaseStepState::Status),
                      json::Field("detail", &releaseStepState::Detail, json::OmitEmpty),
                      json::Field("updated_at", &releaseStepState::UpdatedAt)};
  }
};
VELLUMAR_JSON_DECLARE(releaseStepState);

struct releaseState {
  std::string StartedAt, UpdatedAt, Target, AppID, VersionID, FileID, BuildID, CertID, ProfileID;
  // The build number and version string that build_id stands for (read
  // from the uploaded package), so that a later wait finds the processed
  // build and a project's own build number can tell a stale build_id.
  std::string BuildNumber, BuildVersion;
  // The package's SHA-256 and the size and modification time it was taken
  // at, so that a re-run of an unchanged package reads it no second time.
  std::string PackageSHA256;
  int64_t PackageSize = 0, PackageMTime = 0;
  std::map<std::string, releaseStepState> Steps;
  static constexpr auto JsonFields() {
    using S = releaseState;
    return std::tuple{json::Field("started_at", &S::StartedAt), json::Field("updated_at", &S::UpdatedAt),
                      json::Field("target", &S::Target, json::OmitEmpty),
                      json::Field("app_id", &S::AppID, json::OmitEmpty),
                      json::Field("version_id", &S::VersionID, json::OmitEmpty),
                      json::Field("file_id", &S::FileID, json::OmitEmpty),
                      json::Field("build_id", &S::BuildID, json::OmitEmpty),
                      json::Field("build_number", &S::BuildNumber, json::OmitEmpty),
                      json::Field("build_version", &S::BuildVersion, json::OmitEmpty),
                      json::Field("package_sha256", &S::PackageSHA256, json::OmitEmpty),
                      json::Field("package_size", &S::PackageSize, json::OmitEmpty),
                      json::Field("package_mtime", &S::PackageMTime, json::OmitEmpty),
                      json::Field("cert_id", &S::CertID, json::OmitEmpty),
                      json::Field("profile_id", &S::ProfileID, json::OmitEmpty), json::Field("steps", &S::Steps)};
  }
};
VELLUMAR_JSON_DECLARE(releaseState);

// Never fails: an unreadable or undecodable file gives an empty checkpoint.
releaseState loadReleaseState(const std::string& path);
// Sets updated_at and replaces the file.
base::Error saveReleaseState(const std::string& path, releaseState& st);

// Local time, RFC 3339 with its offset, whole seconds.
std::string releaseNow();

// How a CI job runs the release (engine, key variables, cached checkpoint,
// the variables that tune it), printed after the flags by `help release`.
std::string releaseCISetup();

// bundle|app|version|build|package|sha256: the build number and the
// package's content are part of what is released, so a new build starts a
// new run. Two identities name the same target when they differ at most in
// an app part one of them leaves empty: a first run without an app ID
// resolves it itself and must still resume.
std::string releaseTarget(const ProjectConfig& cfg, const std::string& appID, const std::string& ipa,
                          const std::string& packageSHA256);
bool sameReleaseTarget(const std::string& stored, const std::string& current);
// What differs between two identities, for the line that says a new run
// starts ("构建号 100 → 101"); empty when they are the same target.
std::string releaseTargetChange(const std::string& stored, const std::string& current);
// The package's SHA-256 in hex, taken again only when its size or time
// differs from what the checkpoint noted (which is then updated); empty
// when there is no package at the path.
std::string releasePackageDigest(const std::string& ipa, releaseState& state);

// The names runReleaseStep carries out.
bool knownReleaseStep(std::string_view name);
// Whether the step may change anything (at App Store Connect, or the
// engine's files): every step but the checks, the waits and "previews".
bool releaseStepWrites(const std::string& step);

// What a step may read and change: the run's app and version IDs and the
// checkpoint are changed in place; cfg may gain a bundle ID for later
// steps of the same run.
struct ReleaseRun {
  const Client& client;
  const std::vector<std::string>& steps;
  ProjectConfig& cfg;
  std::string ipa;
  std::string& appID;
  std::string& versionID;
  releaseState& state;
};

// A line of the run for people: on standard output, or on standard error
// with --json (nothing with --quiet).
void humanLine(const std::string& text);
// One JSON event line on standard output, with --json only.
void writeEvent(json::Object ev);

// The detail text of one step, or its error.
base::Result<std::string> runReleaseStep(ReleaseRun& run, const std::string& step);

// "certs", "profiles" and "signing": the signing preparation.
base::Result<std::string> runReleaseSigningStep(ReleaseRun& run, const std::string& step);
// The steps of the project's store sections (review information,
// TestFlight, Game Center, purchases, pricing, privacy, custom pages).
base::Result<std::string> runReleaseSectionStep(ReleaseRun& run, const std::string& step);

// The section steps themselves; each returns its detail text, or the first
// failed request's error unchanged (the driver classifies it).
base::Result<std::string> runReleaseReviewInfo(const Client& c, const std::string& versionID, const ProjectConfig& cfg);
base::Result<std::string> runReleaseTestFlight(const Client& c, const std::string& appID, const ProjectConfig& cfg,
                                               const releaseState& state);
base::Result<std::string> runReleaseGameCenter(const Client& c, const std::string& appID, const ProjectConfig& cfg);
base::Result<std::string> runReleaseIAP(const Client& c, const std::string& appID, const ProjectConfig& cfg);
base::Result<std::string> runReleasePricing(const Client& c, const std::string& appID, const ProjectConfig& cfg);
base::Result<std::string> runReleasePrivacy(const Client& c, const std::string& appID, const ProjectConfig& cfg);
base::Result<std::string> runReleaseCustomPages(const Client& c, const std::string& appID,
                                                const std::string& versionID, const ProjectConfig& cfg);
std::string gameCenterItemRef(const GameCenterItemConfig& item);

// A purchase the iap step creates without a configured price gets this
// price point in this territory; the dry run names the same default.
inline constexpr const char* kIAPDefaultPrice = "0.99";
inline constexpr const char* kIAPDefaultTerritory = "USA";
std::string iapDefaultPrice(const IAPProductConfig& p);
std::string iapDefaultTerritory(const IAPProductConfig& p);

// Marks a look-up that answered and found nothing, as opposed to one that
// failed; only then may a step create what it looked for.
inline const base::Error ErrReleaseNotFound = base::Error::Sentinel("not found");

// What stops a release before its first write (release_gate.cpp): one
// check's refusal, naming the file, field or state, the exit code it ends
// the run with, what to run next, and the steps it stops.
struct releaseBlocker {
  std::string check;  // "ipa", "bundle", "version"
  std::string message;
  int exit = 2;
  std::string next;
  std::vector<std::string> stops;
};
struct releaseGateInput {
  const ProjectConfig& cfg;
  // The steps the run carries out (a dry run: those it plans).
  const std::vector<std::string>& steps;
  std::string ipa;  // the package, read when uploads
  std::string appID, versionID;
  std::string buildNumber;  // the checkpoint's, when the package is not read
  bool uploads = false;
};
// Reads what the engine and App Store Connect hold (GET requests only);
// what cannot be read stops nothing here (the steps report it).
std::vector<releaseBlocker> releaseBlockers(const Client& c, const releaseGateInput& in);
// The refusal of a run the blockers stop: the first one's exit code and
// next action, every message; nothing without blockers.
base::Error releaseBlockerError(const std::vector<releaseBlocker>& blockers);
// Whether App Store Connect lets a version in this state be edited no more
// (in review, pending release, released, rejected).
bool releaseVersionLocked(std::string_view state);
// The release's version as App Store Connect lists it, read afresh: by the
// project's version string, else by id.
struct releaseVersionFacts {
  bool found = false;
  std::string id, state, buildID, buildNumber;
};
base::Result<releaseVersionFacts> readReleaseVersion(const Client& c, const std::string& appID,
                                                     const ProjectConfig& cfg, const std::string& versionID);
// "en-US/description" for each text of a metadata tree (entry name to
// text) that the version's localizations, read afresh, do not hold as
// written; an entry of no localization field is named as it is.
base::Result<std::vector<std::string>> metadataTextChanges(const Client& c, const std::string& versionID,
                                                           const std::map<std::string, std::string>& texts);

base::Result<std::string> resolveReleaseAppID(const Client& c, const std::string& appID, const ProjectConfig& cfg);
base::Result<std::string> resolveReleaseVersion(const Client& c, const std::string& appID, const ProjectConfig& cfg);
// The newest uploaded IPA whose bundle ID is bundleID (any, when empty);
// exit 2 naming the packages found when none is.
base::Result<std::string> latestIPAFile(const Client& c, const std::string& bundleID);
// The build the later steps name: the checkpoint's build_id, unless the
// project sets a build number that build_id does not stand for; then that
// number (the checkpoint is stale). second: the version string a build
// number belongs to (may be empty).
std::pair<std::string, std::string> releaseBuildRef(const releaseState& state, const ProjectConfig& cfg);
std::string resolveScreenshotsDir(const ProjectConfig& cfg);
bool dirHasScreenshots(const std::string& dir);

}  // namespace vellumar::cli
