// Plans of `release --dry-run`. Only GET requests are sent here, and none
// of them may fail the run: what cannot be read counts as not there.
#include "cli/release_plan.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/metadata.h"
#include "cli/options.h"
#include "cli/selection.h"
#include "cli/store_util.h"

namespace vellumar::cli {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return base::ToLower(s); }
bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A failed request and an undecodable reply both give a null value. ok tells only whether the
// request went through, so it can be true beside a null value; the look-ups on that value then
// find nothing.
json::Value getData(const Client& c, const std::string& path, bool* ok = nullptr) {
  auto raw = c.Do("GET", path);
  if (ok) *ok = raw.ok();
  if (!raw.ok()) return json::Value();
  auto v = dataValue(*raw);
  return v.ok() ? *v : json::Value();
}
// A failed request gives an empty list, so a plan made from it reads as "not there", not as an
// error.
json::Array getList(const Client& c, const std::string& path) {
  auto raw = c.Do("GET", path);
  return raw.ok() ? listOf(*raw) : json::Array{};
}
bool boolOf(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->boolOr(false);
}

// Whether the file system reports anything for the path.
bool examinable(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(path, ec);
}

// The step keeps the name it was given. The actions used in this file are "reuse", "create",
// "update", "skip" and "blocked".
dryRunStepPlan plan(const std::string& step, std::string action, std::string detail) {
  return {step, std::move(action), std::move(detail)};
}

struct SigningFound {
  bool cert = false, profile = false;
};
// Looks for one usable certificate and one usable profile, independently of each other, in the
// lists gatherDryRunContext read. If those lists could not be read they are empty, and the plan
// says "create".
SigningFound signingFound(const DryRunContext& ctx, const ProjectConfig& cfg, const std::string& certType,
                          const std::string& profileType, const std::string& platform) {
  SigningFound f;
  for (const auto& c : ctx.certs) {
    if (equalFold(textOf(c, "type"), certType) && isValidReusableCert(c, platform, base::Duration{0})) {
      f.cert = true;
      break;
    }
  }
  auto now = base::Time::Now();
  for (const auto& p : ctx.profiles) {
    if (textOf(p, "bundle_id") != cfg.BundleID || !equalFold(textOf(p, "type"), profileType)) continue;
    std::string status = textOf(p, "status");
    // A profile that reports no status is not ruled out by it; one with a status other than ACTIVE
    // is.
    if (!status.empty() && !equalFold(status, "ACTIVE")) continue;
    auto exp = parseTimeFlex(textOf(p, "expires_at"));
    // An expiry that cannot be parsed does not rule the profile out. One that falls exactly on the
    // present moment does, since the remaining time is then zero.
    if (exp && exp->Sub(now) <= base::Duration::zero()) continue;
    f.profile = true;
    break;
  }
  return f;
}

}  // namespace

bool hasReviewInfoConfigured(const ProjectConfig& cfg) {
  const auto& r = cfg.ReviewInfo;
  // Contact and demo values count by length (blanks are sent as written);
  // notes count only when they hold text, the release notes standing in
  // for the review notes.
  for (const auto* s : {&r.ContactEmail, &r.ContactPhone, &r.ContactFirstName, &r.ContactLastName, &r.DemoUser,
                        &r.DemoPass}) {
    if (!s->empty()) return true;
  }
  if (!base::IsBlank(r.Notes) || !base::IsBlank(cfg.Release.Notes)) return true;
  // DemoRequired counts as soon as it is set, so an explicit false in the project file is still
  // something to send.
  return r.DemoRequired.has_value() || !r.Attachments.empty();
}
// One filled setting is enough, here and in the two functions below. With none of them the plan
// for the step is "skip", and that is decided before the engine's state is looked at.
bool gameCenterConfigured(const ProjectConfig& cfg) {
  const auto& g = cfg.GameCenter;
  return g.Enabled || g.Challenges || !g.Leaderboards.empty() || !g.Achievements.empty();
}
bool pricingConfigured(const ProjectConfig& cfg) {
  const auto& p = cfg.Pricing;
  return !p.Price.empty() || !p.PricePoint.empty() || !p.Currency.empty() || !p.Territory.empty() ||
         !p.BaseTerritory.empty() || !p.ReleaseDate.empty() || !p.Territories.empty() || p.Available ||
         p.AvailableInNewTerritories || p.PreOrder;
}
bool privacyConfigured(const ProjectConfig& cfg) {
  const auto& p = cfg.Privacy;
  return p.Collected || p.Tracking || p.Publish || !p.Items.empty();
}

// An ID must match exactly, a name in any letter case; the first group in list order that fits
// either way wins. Returns an empty string when none does, which the testflight plan reports as
// blocked.
std::string findBetaGroupID(const json::Array& groups, const std::string& wanted) {
  std::string w = base::TrimSpaceCopy(wanted);
  for (const auto& g : groups) {
    std::string id = textOf(g, "id");
    if (id == w || equalFold(textOf(g, "name"), w)) return id;
  }
  return "";
}

// Collects all that planDryRunStep needs in one pass, so that planning sends no requests of its
// own. IDs handed in are kept; only empty ones are resolved. The order matters: selection comes
// before the reads that depend on the account, the app before its version, and both before the
// blockers.
DryRunContext gatherDryRunContext(const Client& c, const ProjectConfig& cfg, const std::vector<std::string>& steps,
                                  const std::string& ipa, const std::string& appID,
                                  const std::string& versionID) {
  DryRunContext ctx;
  ctx.appID = appID;
  ctx.versionID = versionID;
  // If the engine does not answer, no further request is tried. engineOK is not set, the reason is
  // kept for the preflight plan, and the steps that need the engine are planned as blocked.
  if (auto h = c.Do("GET", "/api/health"); !h.ok()) {
    ctx.engineErr = h.error().message();
    return ctx;
  }
  ctx.engineOK = true;
  // Sign in and choose the account and team as the real run does, so the
  // plan looks at the apps, builds and groups the run would find.
  std::string selectionErr;
  if (!opts.Account.empty() || !opts.Team.empty() || hasEnvCredentials()) {
    if (auto err = applyGlobalSelection(c)) selectionErr = err.message();
  }
  bool ok = false;
  json::Value mode = getData(c, "/api/settings/mode", &ok);
  if (ok) {
    // An explicit live flag wins, then an explicit demo flag; the mode text is asked only when
    // neither is set. The account status read next can still turn live mode on, but not off.
    if (boolOf(mode, "live")) ctx.liveMode = true;
    else if (boolOf(mode, "demo_mode")) ctx.liveMode = false;
    else ctx.liveMode = equalFold(textOf(mode, "mode"), "live");
  }
  json::Value st = getData(c, "/api/account/apple/status", &ok);
  if (ok) {
    ctx.loggedIn = boolOf(st, "logged_in");
    ctx.hasAPIKey = boolOf(st, "has_api_key");
    if (boolOf(st, "live")) ctx.liveMode = true;
  }
  if (!opts.Account.empty()) {
    // Only a request that succeeded can lead to the "not found" note; when this one fails, what
    // the status reply said stays in force.
    if (auto raw = c.Do("GET", "/api/accounts"); raw.ok()) {
      std::vector<accountRecord> accounts;
      if (auto v = dataValue(*raw); v.ok()) {
        const json::Value* list = v->find("accounts");
        if (list) {
          // The list is written back to text because the typed records are decoded from text.
          // Whatever fails on the way leaves accounts empty.
          if (auto text = json::Write(*list); text.ok()) {
            if (auto r = json::Unmarshal<std::vector<accountRecord>>(*text); r.ok()) accounts = std::move(*r);
          }
        }
      }
      std::string id = matchSavedAccount(accounts, opts.Account);
      if (!id.empty()) {
        ctx.loggedIn = true;
        for (const auto& a : accounts) {
          if (a.ID == id) ctx.hasAPIKey = a.HasAPIKey;
        }
      } else {
        ctx.accountNote = "account " + base::Quote(opts.Account) + " not found";
      }
    }
  }
  // The release signs in from the environment's credentials when no saved
  // account was chosen; judge the account it will use.
  if (!ctx.loggedIn || !ctx.accountNote.empty() || opts.Account.empty()) {
    EnvCredentialPlan env = planEnvCredentials();
    if (env.err) {
      ctx.accountNote = env.err.message();
    } else if (env.found && (opts.Account.empty() || !ctx.accountNote.empty())) {
      ctx.accountNote.clear();
      ctx.loggedIn = true;
      ctx.hasAPIKey = env.apiKey;
    }
  }
  if (!selectionErr.empty()) ctx.accountNote = selectionErr;
  if (!cfg.BundleID.empty()) {
    for (const auto& b : getList(c, "/api/account/bundles")) {
      if (equalFold(textOf(b, "identifier"), cfg.BundleID)) {
        ctx.bundleIDFound = textOf(b, "id");
        break;
      }
    }
  }
  ctx.certs = getList(c, "/api/account/certs");
  ctx.profiles = getList(c, "/api/account/profiles");
  // A failed look-up leaves the ID empty. That is no error yet: the app or version step may plan
  // to create it, and only without such a step are the dependent steps blocked.
  if (ctx.appID.empty()) {
    if (auto id = resolveReleaseAppID(c, "", cfg); id.ok()) ctx.appID = *id;
  }
  if (!ctx.appID.empty()) {
    std::string app = "/api/account/apps/" + seg(ctx.appID);
    if (ctx.versionID.empty()) {
      if (auto v = resolveReleaseVersion(c, ctx.appID, cfg); v.ok()) ctx.versionID = *v;
    }
    if (auto v = readReleaseVersion(c, ctx.appID, cfg, ctx.versionID); v.ok()) ctx.version = *v;
    ctx.builds = getList(c, app + "/builds");
    ctx.betaGroupItems = getList(c, app + "/beta-groups");
    ctx.betaGroups = ctx.betaGroupItems.size();
    // Custom pages and purchases are requested only when their step is in the list, since only
    // those two plans use them.
    if (contains(steps, "custom-pages")) ctx.customPages = getList(c, app + "/custom-pages");
    if (contains(steps, "iap")) ctx.iaps = getList(c, app + "/iaps");
  }
  // Any uploaded package counts, whatever its app; the attach plan needs to know only that there
  // is one.
  for (const auto& f : getList(c, "/api/files")) {
    if (textOf(f, "kind") == "ipa") ctx.hasIPAFile = true;
  }
  // Comes last because it needs the resolved app and version IDs. No build number from a
  // checkpoint is passed, so the build compared is the package's when the run uploads, and
  // otherwise the project's own.
  ctx.blockers = releaseBlockers(c, releaseGateInput{cfg, steps, ipa, ctx.appID, ctx.versionID, "",
                                                     contains(steps, "upload")});
  return ctx;
}

// Turns the gathered facts into one line of the plan, the first condition that applies deciding.
// It must be called in the order the steps would run, with the same ctx: the app and version plans
// note in it what they would create, and later steps build on that.
dryRunStepPlan planDryRunStep(DryRunContext& ctx, const std::string& stepName, const std::vector<std::string>& steps,
                              const ProjectConfig& cfg, const std::string& ipa, const releaseState& state) {
  const std::string& s = stepName;
  // Older or alternative step names share one plan. step chooses the branch, while s, the name as
  // the project wrote it, is what the output shows.
  std::string step = s == "doctor" ? "preflight" : s == "team" ? "account" : s == "wait-build" ? "build-wait" : s;
  const bool down = !ctx.engineOK;
  // Something an earlier step would create counts as present. With no app yet, a planned app step
  // makes noApp false, so gamecenter after it is an update and not blocked.
  const bool noApp = ctx.appID.empty() && !ctx.willCreateApp;
  const bool noVersion = ctx.versionID.empty() && !ctx.willCreateVer;
  auto blockedDown = [&] { return plan(s, "blocked", "engine unreachable"); };
  auto noVersionPlan = [&] { return plan(s, "blocked", "no target version resolved"); };
  auto noAppPlan = [&] { return plan(s, "blocked", "no target app resolved"); };
  // What the preflight would refuse stops the steps it concerns, in its words.
  std::vector<std::string> stopped;
  // The preflight gathers every refusal, other steps only those that name them. Both spellings are
  // compared because stops holds the names as the run listed them.
  for (const auto& b : ctx.blockers)
    if (step == "preflight" || contains(b.stops, s) || contains(b.stops, step)) stopped.push_back(b.message + "：" + b.next);
  if (!down && !stopped.empty()) return plan(s, "blocked", base::Join(stopped, "; "));

  if (step == "preflight") {
    if (down) return plan(s, "blocked", "engine unreachable: " + ctx.engineErr);
    // The reasons go from the most basic to the most specific, so the message names the first
    // thing to put right: engine, account choice, sign-in, then the key. The key is demanded only
    // in live mode.
    if (!ctx.accountNote.empty()) return plan(s, "blocked", ctx.accountNote);
    if (!ctx.loggedIn) return plan(s, "blocked", "account not logged in");
    if (!ctx.liveMode || ctx.hasAPIKey) return plan(s, "reuse", "engine and account ready");
    return plan(s, "blocked", "live mode requires App Store Connect API key");
  }
  if (step == "account") {
    if (down) return blockedDown();
    if (!ctx.accountNote.empty()) return plan(s, "blocked", ctx.accountNote);
    return plan(s, "reuse", "account/team context verified");
  }
  if (step == "devices") return down ? blockedDown() : plan(s, "reuse", "devices checked");
  if (step == "bundle") {
    // The project file is asked before the engine, so a step with nothing to do stays a skip even
    // when the engine is unreachable. Most optional steps below keep the same order.
    if (cfg.BundleID.empty()) return plan(s, "skip", "no bundle_id configured");
    if (down) return blockedDown();
    if (!ctx.bundleIDFound.empty()) return plan(s, "reuse", "bundle exists: " + ctx.bundleIDFound);
    return plan(s, "create", "would register bundle " + cfg.BundleID);
  }
  if (step == "certs" || step == "profiles" || step == "signing") {
    if (cfg.BundleID.empty()) return plan(s, "blocked", s + " requires bundle_id");
    if (down) return blockedDown();
    // These defaults decide what is searched for and what the plan names; a project that sets none
    // of the three is planned for an iOS App Store release.
    std::string certType = base::FirstNonEmpty({cfg.CertType, "IOS_DISTRIBUTION"});
    std::string profileType = base::FirstNonEmpty({cfg.ProfileType, "IOS_APP_STORE"});
    std::string platform = base::FirstNonEmpty({cfg.Platform, "IOS"});
    auto f = signingFound(ctx, cfg, certType, profileType, platform);
    if (step == "certs") {
      return f.cert ? plan(s, "reuse", "valid " + certType + " certificate available")
                    : plan(s, "create", "would create " + certType + " certificate");
    }
    if (step == "profiles") {
      return f.profile ? plan(s, "reuse", "active " + profileType + " profile available")
                       : plan(s, "create", "would create/ensure " + profileType + " profile");
    }
    // signing covers both parts, so a valid certificate without a profile is still "create", with
    // valid_cert=true and valid_profile=false in the detail.
    if (f.cert && f.profile) return plan(s, "reuse", "valid cert and profile exist for " + cfg.BundleID);
    return plan(s, "create", fmt::format("would prepare signing assets (valid_cert={}, valid_profile={})", f.cert,
                                         f.profile));
  }
  if (step == "app") {
    if (down) return blockedDown();
    if (!ctx.appID.empty()) return plan(s, "reuse", "app " + ctx.appID);
    if (cfg.BundleID.empty() || cfg.SKU.empty()) return plan(s, "blocked", "app not found and missing bundle_id/sku");
    // Lets the later steps of this plan treat the app as present although it has no ID yet.
    ctx.willCreateApp = true;
    return plan(s, "create", "would create app for " + cfg.BundleID);
  }
  if (step == "version") {
    if (down) return blockedDown();
    if (!ctx.versionID.empty()) return plan(s, "reuse", "version " + ctx.versionID);
    // noApp is false once the app step plans a creation, so a first release can plan its app and
    // its version in one go.
    if (noApp || cfg.Version.empty()) return plan(s, "blocked", "version not found and version_string missing");
    ctx.willCreateVer = true;
    return plan(s, "create", "would create version " + cfg.Version);
  }
  if (step == "upload") {
    if (ipa.empty()) return plan(s, "blocked", "no ipa path configured");
    std::error_code ec;
    auto st = fs::status(ipa, ec);
    if (ec || !fs::exists(st)) {
      std::string why = ec ? ec.message() : std::string("No such file or directory");
      return plan(s, "blocked", "ipa missing or unreadable: " + why);
    }
    // The size is asked only for something that is not a folder. The error code has to be tested
    // along with it, because a failed file_size returns a huge number and not 0.
    uintmax_t size = fs::is_directory(st) ? 0 : fs::file_size(ipa, ec);
    if (fs::is_directory(st) || ec || size == 0) return plan(s, "blocked", "ipa is empty or a directory");
    if (down) return blockedDown();
    // Only a configured build number can show that the upload is already done; without one the
    // plan is a new upload.
    if (!cfg.Build.empty()) {
      for (const auto& b : ctx.builds) {
        if (textOf(b, "build_number") == cfg.Build) return plan(s, "reuse", "build " + cfg.Build + " already uploaded");
      }
    }
    return plan(s, "create", fmt::format("would upload {} ({} bytes)", ipa, size));
  }
  if (step == "metadata") {
    if (!examinable(cfg.MetadataDir)) return plan(s, "blocked", "metadata dir missing: " + cfg.MetadataDir);
    // Judged as the step packs it: with the screenshots when no step of
    // their own sends them.
    const bool withShots = !contains(steps, "screenshots");
    auto check = checkTree(cfg.MetadataDir, withShots ? cfg.ScreenshotsDir : "", true, withShots);
    if (!check.ok()) return plan(s, "blocked", "metadata invalid: " + check.error().message());
    if (auto issues = check->blocking(); !issues.empty())
      return plan(s, "blocked", "metadata invalid: " + base::Join(issues, "; "));
    if (noVersion) return noVersionPlan();
    return plan(s, "update", "would import metadata from " + cfg.MetadataDir);
  }
  if (step == "screenshots") {
    std::string dir = resolveScreenshotsDir(cfg);
    bool shots = !dir.empty() && dirHasScreenshots(dir);
    // Assets placed through the library make the step worthwhile without a screenshots folder.
    // When there are both, the files of both are checked, but the detail names the folder alone.
    bool assets = !cfg.Assets.Duo.empty() || !cfg.Assets.Placements.empty();
    if (!shots && !assets) return plan(s, "skip", "no screenshots configured");
    if (down) return blockedDown();
    if (noVersion) return noVersionPlan();
    for (const auto& p : cfg.Assets.Duo) {
      if (!examinable(p)) return plan(s, "blocked", "duo asset missing: " + p);
    }
    for (const auto& pl : cfg.Assets.Placements) {
      for (const auto& p : pl.Files) {
        if (!examinable(p)) return plan(s, "blocked", "asset missing: " + p);
      }
    }
    if (!shots) return plan(s, "update", "would place duo/creative assets via asset library");
    auto check = checkTree("", dir, false, true);
    if (!check.ok()) return plan(s, "blocked", "screenshots refused: " + check.error().message());
    if (!check->refusals.empty()) return plan(s, "blocked", "screenshots refused: " + base::Join(check->refusals, "; "));
    return plan(s, "update", "would import screenshots from " + dir);
  }
  if (step == "custom-pages") {
    if (cfg.CustomPages.empty()) return plan(s, "skip", "custom_pages not configured");
    if (down) return blockedDown();
    if (noApp) return noAppPlan();
    int assetsFound = 0;
    // An empty path is simply not configured. A missing file gives the blocked plan to return; no
    // value means go on, and the file is counted for the detail text.
    auto check = [&](const std::string& path, const char* what) -> std::optional<dryRunStepPlan> {
      if (path.empty()) return std::nullopt;
      if (!examinable(path)) return plan(s, "blocked", std::string("custom page ") + what + " missing: " + path);
      ++assetsFound;
      return std::nullopt;
    };
    // Shared by a page and each of its localizations. The first missing file ends the check, so
    // the plan names one file and not all of them.
    auto checkSet = [&](const std::string& header, const StringList& search, const StringList& shots,
                        const StringList& previews) -> std::optional<dryRunStepPlan> {
      if (auto b = check(header, "header")) return b;
      for (const auto& p : search) {
        if (auto b = check(p, "search artwork")) return b;
      }
      for (const auto& p : shots) {
        if (auto b = check(p, "screenshot")) return b;
      }
      for (const auto& p : previews) {
        if (auto b = check(p, "preview")) return b;
      }
      return std::nullopt;
    };
    int fresh = 0;
    for (const auto& page : cfg.CustomPages) {
      if (auto b = checkSet(page.Header, page.Search, page.Screenshots, page.Previews)) return *b;
      for (const auto& l : page.Localizations) {
        if (auto b = checkSet(l.Header, l.Search, l.Screenshots, l.Previews)) return *b;
      }
      bool exists = false;
      // Pages are matched by name in any letter case, so a page that was only recapitalised counts
      // as existing.
      for (const auto& e : ctx.customPages) exists = exists || lower(textOf(e, "name")) == lower(page.Name);
      if (!exists) ++fresh;
    }
    std::string suffix = assetsFound > 0 ? fmt::format(" with {} creative asset(s)", assetsFound) : "";
    // A single new page makes the whole step a "create": with three pages configured and one of
    // them new, the detail says one would be created and does not mention the two that exist.
    if (fresh > 0) return plan(s, "create", fmt::format("would create {} custom page(s){}", fresh, suffix));
    return plan(s, "update", fmt::format("would sync {} existing custom page(s){}", cfg.CustomPages.size(), suffix));
  }
  if (step == "build-wait") {
    if (down) return blockedDown();
    if (!cfg.Build.empty()) {
      for (const auto& b : ctx.builds) {
        if (textOf(b, "build_number") != cfg.Build) continue;
        // processing_state is preferred, and state stands in when it is empty. A build in another
        // state does not end the loop, as a later entry may carry the same number.
        std::string state = base::ToUpper(base::FirstNonEmpty({textOf(b, "processing_state"), textOf(b, "state")}));
        if (state == "VALID" || state == "PROCESSED" || state == "READY" || state == "ACTIVE") {
          return plan(s, "skip", "build " + cfg.Build + " already " + state);
        }
      }
    }
    return plan(s, "update", "would poll build processing state");
  }
  if (step == "compliance") {
    if (cfg.Compliance.UsesNonExemptEncryption) return plan(s, "update", "would submit export compliance");
    return plan(s, "skip", "compliance not configured");
  }
  if (step == "review-info") {
    if (!hasReviewInfoConfigured(cfg)) return plan(s, "skip", "no review_info configured");
    if (down) return blockedDown();
    if (noVersion) return noVersionPlan();
    for (const auto& p : cfg.ReviewInfo.Attachments) {
      if (!examinable(p)) return plan(s, "blocked", "review attachment missing: " + p);
    }
    return plan(s, "update",
                fmt::format("would update review info ({} attachment(s))", cfg.ReviewInfo.Attachments.size()));
  }
  if (step == "gamecenter") {
    if (!gameCenterConfigured(cfg)) return plan(s, "skip", "game_center not configured");
    if (down) return blockedDown();
    if (noApp) return noAppPlan();
    return plan(s, "update",
                fmt::format("would sync Game Center ({} leaderboard(s), {} achievement(s))",
                            cfg.GameCenter.Leaderboards.size(), cfg.GameCenter.Achievements.size()));
  }
  if (step == "iap") {
    if (cfg.IAP.SubscriptionGroups.empty() && cfg.IAP.Products.empty()) return plan(s, "skip", "iap not configured");
    if (down) return blockedDown();
    if (noApp) return noAppPlan();
    std::vector<std::string> existing;
    for (const auto& i : ctx.iaps) existing.push_back(lower(textOf(i, "product_id")));
    int fresh = 0;
    std::vector<std::string> defaults;
    for (const auto& p : cfg.IAP.Products) {
      // Looked at before the test for existing products, so a missing screenshot blocks the step
      // for a purchase that is already there as well.
      if (!p.Screenshot.empty() && !examinable(p.Screenshot)) {
        return plan(s, "blocked", "iap screenshot missing: " + p.Screenshot);
      }
      // Existing purchases are passed over, so only new ones are counted and checked for a price.
      // Example: five products of which two are unknown gives "would create 2 IAP(s) and sync 5
      // total".
      if (contains(existing, lower(p.ProductID))) continue;
      ++fresh;
      if (base::IsBlank(p.Price)) defaults.push_back(p.ProductID + " " + iapDefaultPrice(p) + " " + iapDefaultTerritory(p));
    }
    if (fresh == 0) return plan(s, "update", fmt::format("would sync {} existing IAP(s)", cfg.IAP.Products.size()));
    std::string detail = fmt::format("would create {} IAP(s) and sync {} total", fresh, cfg.IAP.Products.size());
    // A purchase created without a price is not free: say what it gets.
    if (!defaults.empty()) detail += "; default price: " + base::Join(defaults, ", ");
    return plan(s, "create", detail);
  }
  if (step == "pricing") {
    if (!pricingConfigured(cfg)) return plan(s, "skip", "pricing not configured");
    if (down) return blockedDown();
    if (noApp) return noAppPlan();
    return plan(s, "update", "would update app pricing and territory availability");
  }
  if (step == "privacy") {
    if (!privacyConfigured(cfg)) return plan(s, "skip", "privacy not configured");
    if (down) return blockedDown();
    if (noApp) return noAppPlan();
    return plan(s, "update", fmt::format("would update privacy data usages ({} item(s))", cfg.Privacy.Items.size()));
  }
  if (step == "submit") {
    if (down) return blockedDown();
    // Without a terminal nobody can answer a confirmation, so --yes must have been given
    // beforehand.
    if (!opts.Yes && !isTTY(STDIN_FILENO)) return plan(s, "blocked", "non-interactive submit requires --yes");
    if (noVersion) return noVersionPlan();
    const auto& v = ctx.version;
    // A version already in review or beyond it needs no second submission, provided it holds the
    // configured build or none is configured. REJECTED is locked too but left out here, because a
    // rejected version is not in place and is planned for submission.
    if (v.found && releaseVersionLocked(v.state) && v.state != "REJECTED" &&
        (cfg.Build.empty() || base::TrimSpace(v.buildNumber) == cfg.Build))
      return plan(s, "skip", "already in place: version " + v.id + " is " + v.state);
    return plan(s, "update", "would submit version for review");
  }
  if (step == "attach") {
    if (down) return blockedDown();
    if (noVersion) return noVersionPlan();
    // A file ID in the checkpoint or a package the engine already holds is enough. Failing both, a
    // non-empty local package will do.
    if (!state.FileID.empty() || ctx.hasIPAFile) return plan(s, "update", "would attach build to version");
    std::error_code ec;
    // The trailing test of ec is needed: when file_size fails it returns the largest possible
    // number, which would pass as greater than 0.
    if (!ipa.empty() && fs::is_regular_file(ipa, ec) && fs::file_size(ipa, ec) > 0 && !ec) {
      return plan(s, "update", "would attach uploaded build to version");
    }
    return plan(s, "blocked", "no uploaded IPA or valid local IPA to attach");
  }
  if (step == "testflight") {
    if (cfg.Release.TestFlight == false || cfg.TestFlight.Enabled == false) return plan(s, "skip", "disabled in config");
    if (down) return blockedDown();
    // Groups can be looked up only for an app that exists. One name that is not found blocks the
    // whole step, even if the others are there.
    if (!cfg.TestFlight.Groups.empty() && !ctx.appID.empty()) {
      for (const auto& g : cfg.TestFlight.Groups) {
        if (findBetaGroupID(ctx.betaGroupItems, g).empty()) return plan(s, "blocked", "beta group not found: " + g);
      }
      return plan(s, "update", "would distribute to beta group(s): " + base::Join(cfg.TestFlight.Groups, ", "));
    }
    // With an app still to be created the groups are unknown, so the step is planned and not
    // skipped. The skip below is left for a known app with no groups and no configured test notes.
    if (ctx.betaGroups > 0 || ctx.appID.empty() || !cfg.TestFlight.WhatsNew.empty()) {
      return plan(s, "update", "would distribute build to TestFlight beta group");
    }
    return plan(s, "skip", "no beta groups found");
  }
  if (step == "previews") return plan(s, "skip", "not configured");
  // A name that no branch knows is blocked and not skipped, so a misspelt entry in the step list
  // shows up in the plan.
  return plan(s, "blocked", "unknown step " + s);
}

}  // namespace vellumar::cli
