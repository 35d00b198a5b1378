// Project and diagnosis commands: init, doctor and exit-codes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/metadata.h"
#include "cli/options.h"
#include "cli/project.h"
#include "cli/release.h"
#include "cli/selection.h"
#include "cli/store_util.h"
#include "zip/zip.h"

namespace vellumar::cli {

namespace fs = std::filesystem;

// Positional arguments are accepted and ignored; only a parse failure is an error, reported as a
// usage error. Both output forms come from exitCodeTable(), so a row added there appears in the
// JSON and in the text without a change here.
base::Error cmdExitCodes(const std::vector<std::string>& args) {
  FlagSet fs("exit-codes");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());
  if (opts.JSON) {
    printJSON(exitCodeTable());
    return {};
  }
  std::string out;
  // The widths are minimums, not limits: code 9 is padded to three characters, while a name longer
  // than 20 is printed whole and pushes its description to the right.
  for (const auto& row : exitCodeTable()) out += fmt::format("{:<3} {:<20} {}\n", row.Code, row.Name, row.Desc);
  writeOut(out);
  return {};
}

// --- init ----------------------------------------------------------------------

namespace {

// Gives init a project name when neither a flag nor the app supplies one. The root directory has
// no last component, so "/" yields "app", and so does a working directory that cannot be read.
std::string workingFolderName() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.filename().empty()) return "app";
  return cwd.filename().string();
}

// A member's name as a clean relative path with "/" separators. Backslashes
// count as separators too: an archive written on Windows may use them, and
// there "metadata\..\..\x" climbs out as surely as its slashed form.
std::string cleanMemberPath(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty()) return ".";
  // Purely textual, so nothing on disk is consulted: "metadata/a/../b.txt" becomes
  // "metadata/b.txt" and "metadata/../../x" becomes "../x". A bare "metadata/" loses its slash
  // below and then no longer matches the "metadata/" prefix the unpacker asks for.
  std::string clean = fs::path(name).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace

// Writes the archive's metadata/ and screenshots/ files below dest and returns their relative
// paths in archive order. An empty dest means the current directory. Members outside those two
// folders are skipped quietly, but an oversized or unreadable one ends the run with an error, and
// files written before it stay on disk.
base::Result<UnpackedMetadata> unpackMetadataZip(const std::string& archivePath, const std::string& dest) {
  auto ar = zip::Archive::Open(archivePath);
  if (!ar.ok()) return base::Wrapf("解压元数据 ZIP 失败: {}", ar.error());
  std::error_code ec;
  fs::path root = fs::absolute(dest.empty() ? "." : dest, ec);
  if (ec) return base::Error::New(ec.message());
  // Both sides of the lexically_relative test below must be absolute and normalised, or a "." or
  // ".." left in dest would distort the result.
  root = root.lexically_normal();
  UnpackedMetadata out;
  const auto& entries = ar->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Folder entries carry no data. The folders that are needed get created from each file's
    // parent path, so an archive without folder entries unpacks just the same.
    if (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\')) continue;
    // Only plain files are written: a link member would let a later member
    // (or a later run) write through it to anywhere.
    if (e.symlink) continue;
    std::string path = cleanMemberPath(e.name);
    // These tests must see the cleaned path, not the raw name: "metadata/../x" begins with an
    // allowed folder, but cleans to "x" and is dropped by the prefix test that follows.
    if (path == "." || path.starts_with("../") || path == ".." || path.starts_with("/")) continue;
    if (!path.starts_with("metadata/") && !path.starts_with("screenshots/")) continue;
    fs::path target = (root / path).lexically_normal();
    // A second check, made on the joined target rather than on the member's name: whatever does
    // not lie below root is skipped even if the tests on the name let it through.
    std::string rel = target.lexically_relative(root).generic_string();
    if (rel.empty() || rel.starts_with("..")) continue;
    // The declared size is tested first, so an openly oversized member is refused before its
    // folder is made or its data is read.
    if (e.size > kMaxMetadataMemberBytes) {
      return base::Error::New(fmt::format("解压元数据 ZIP 失败: {} 超过 32 MiB", path));
    }
    if (auto err = base::MkdirAll(target.parent_path().string(), 0755)) return err;
    // One byte past the cap tells a member whose directory entry lied
    // about its size: it is refused, never written shortened.
    auto data = ar->ReadEntry(i, kMaxMetadataMemberBytes + 1);
    if (!data.ok()) return data.error();
    if (data->size() > kMaxMetadataMemberBytes) {
      return base::Error::New(fmt::format("解压元数据 ZIP 失败: {} 超过 32 MiB", path));
    }
    // Written beside the target and renamed over it: a link already at the
    // target is replaced, never followed.
    if (auto err = base::WriteFileAtomic(target.string(), *data, 0644)) return err;
    // Recorded only after the write succeeded, so the list never names a file that was not
    // written. A member that occurs twice replaces its earlier copy and is listed twice.
    out.paths.push_back(path);
    if (path.starts_with("screenshots/")) out.screenshots = true;
  }
  ar->Close();
  return out;
}

namespace {

// One version as the engine returns it, either nested in an app or from the app's versions route;
// initFromApp decodes both into this type.
struct initVersion {
  std::string ID, VersionString, BuildNumber, Platform;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &initVersion::ID), json::Field("version_string", &initVersion::VersionString),
                      json::Field("build_number", &initVersion::BuildNumber),
                      json::Field("platform", &initVersion::Platform)};
  }
};
// One entry of the engine's app list. Versions may arrive empty, in which case initFromApp asks
// for them separately.
struct initApp {
  std::string ID, Name, BundleID, SKU, PrimaryLocale, Platform;
  std::vector<initVersion> Versions;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &initApp::ID),
                      json::Field("name", &initApp::Name),
                      json::Field("bundle_id", &initApp::BundleID),
                      json::Field("sku", &initApp::SKU),
                      json::Field("primary_locale", &initApp::PrimaryLocale),
                      json::Field("platform", &initApp::Platform),
                      json::Field("versions", &initApp::Versions)};
  }
};

VELLUMAR_JSON_DECLARE(initVersion);
VELLUMAR_JSON_DECLARE(initApp);
VELLUMAR_JSON_DEFINE(initVersion)
VELLUMAR_JSON_DEFINE(initApp)

struct InitFlags {
  // Pointers handed out by the FlagSet in cmdInit, holding the user's values once parse has run.
  // The struct starts with null pointers, so a new member has to be registered there before
  // anything dereferences it.
  std::string *name, *engine, *account, *team, *platform, *bundle, *bundleID, *sku, *version, *build, *ipa, *app;
  bool *fromApp, *force;
};

// What came out of an export. Both members stay empty when init runs without an online app or when
// no version was chosen; versionID is set only after the archive has been unpacked.
struct InitExport {
  std::vector<std::string> files;
  std::string versionID;
};

// Picks the app that init copies from. The selector may be an app ID, compared exactly, or a
// bundle ID, compared without regard to case; the configured bundle ID is tried as well. The first
// app in the engine's order that matches is taken.
base::Result<initApp> chooseInitApp(const Client& c, const std::string& selector, const std::string& bundleID) {
  auto raw = call(c, "GET", "/api/account/apps");
  if (!raw.ok()) return raw.error();
  std::vector<initApp> apps;
  if (auto err = decodeData(*raw, apps)) return err;
  for (const auto& a : apps) {
    if (!selector.empty() && (a.ID == selector || base::EqualFold(a.BundleID, selector))) return a;
    if (!bundleID.empty() && base::EqualFold(a.BundleID, bundleID)) return a;
  }
  // The only app is assumed just when the user named nothing. With a selector or bundle ID that
  // matches no app, a single app is still refused, so a typing error cannot bind the project to
  // the wrong one.
  if (selector.empty() && bundleID.empty() && apps.size() == 1) return apps.front();
  if (apps.empty()) return ExitErrorf(3, "当前账号下没有可用的 App");
  return ExitErrorf(3, "未找到匹配的 App（可通过 --app 或 --bundle-id 指定）");
}

// Fills cfg from the app and exports the chosen version into the project
// folder.
base::Result<InitExport> initFromApp(ProjectConfig& cfg, const InitFlags& f, const FlagSet& fs, const Args& pos,
                                     const std::string& projectDir) {
  // The engine named on init's own flag outranks the global one.
  Client c = newClient(base::FirstNonEmpty({*f.engine, opts.Engine}), opts.Proxy);
  // Without an account, a team or environment credentials there is nothing to switch to, and the
  // engine is asked with whatever account it already has.
  if (!opts.Account.empty() || !opts.Team.empty() || hasEnvCredentials()) {
    TRY(applyGlobalSelection(c));
  }
  std::string selector = base::FirstNonEmpty({*f.app, posAt(pos, 0)});
  auto app = chooseInitApp(c, selector, cfg.BundleID);
  if (!app.ok()) return app.error();
  // The app's ID is set unconditionally, while the fields below mostly fill gaps only: a bundle
  // ID, name or SKU given on the command line is kept.
  cfg.AppID = app->ID;
  if (cfg.BundleID.empty()) cfg.BundleID = app->BundleID;
  if (cfg.Project.empty()) cfg.Project = base::FirstNonEmpty({app->Name, workingFolderName()});
  if (cfg.SKU.empty()) cfg.SKU = app->SKU;
  // The platform flag defaults to "IOS", so an empty test could not tell a typed value from the
  // default. IsSet does: an explicit --platform wins, otherwise the app's own platform replaces
  // the default.
  if (!fs.IsSet("platform") && !app->Platform.empty()) cfg.Platform = app->Platform;
  if (!app->PrimaryLocale.empty()) cfg.PrimaryLocale = app->PrimaryLocale;

  std::vector<initVersion> versions = app->Versions;
  // The extra request is best effort. If it fails, the list stays empty, no version is chosen, and
  // init still produces a configuration from the app's fields.
  if (versions.empty()) {
    if (auto raw = c.Do("GET", "/api/account/apps/" + seg(app->ID) + "/versions"); raw.ok()) {
      (void)decodeData(*raw, versions);
    }
  }
  // Points into versions, which must not be changed while chosen is in use.
  const initVersion* chosen = nullptr;
  for (const auto& v : versions) {
    // Without --version the first listed version is taken; otherwise the value may be either a
    // version string such as "1.2.0" or a version's ID.
    if (f.version->empty() || v.VersionString == *f.version || v.ID == *f.version) {
      chosen = &v;
      break;
    }
  }
  InitExport ex;
  // No matching version is not an error: the caller receives an empty export and saves the
  // configuration without metadata files.
  if (!chosen) return ex;
  if (cfg.Version.empty()) cfg.Version = chosen->VersionString;
  if (cfg.Build.empty()) cfg.Build = chosen->BuildNumber;
  const std::string route = "/api/account/versions/" + seg(chosen->ID);
  (void)c.Do("GET", route + "/localizations");
  // The clock reading goes into the temporary file's name, so that successive runs do not reuse
  // the same archive path.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string tmp = (fs::temp_directory_path() / fmt::format("vellumar-init-export-{}.zip", ns.count())).string();
  // Deletes the temporary archive on every way out of the function. It is in place before the
  // download starts, so a partly written file goes too; a failed removal is ignored.
  struct Remove {
    std::string p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{tmp};
  auto dl = c.download(route + "/metadata/export", tmp);
  if (!dl.ok()) return classifyRemote(dl.error());
  auto unpacked = unpackMetadataZip(tmp, projectDir);
  if (!unpacked.ok()) return unpacked.error();
  // Set only when the archive really delivered a screenshot, so the configuration does not point
  // at a folder this export never filled.
  if (unpacked->screenshots) cfg.ScreenshotsDir = "screenshots";
  ex.files = std::move(unpacked->paths);
  ex.versionID = chosen->ID;
  return ex;
}

}  // namespace

// Builds the project configuration from flags and global options, completes it from an online app
// or from the terminal, saves it, and then creates the working folders. A failure while reading
// the app returns before the save, so no configuration is written, though files already unpacked
// remain.
base::Error cmdInit(const std::vector<std::string>& args) {
  // This local shares its name with the namespace alias. fs.String means the flag set, while
  // fs::path still means the library, because name lookup before "::" ignores variables.
  FlagSet fs("init");
  InitFlags f{};
  f.name = fs.String("name", "", "项目名");
  f.engine = fs.String("engine", "", "引擎地址");
  f.account = fs.String("account", "", "默认账号");
  f.team = fs.String("team", "", "默认团队");
  f.platform = fs.String("platform", "IOS", "平台");
  f.bundle = fs.String("bundle", "", "Bundle ID");
  f.bundleID = fs.String("bundle-id", "", "Bundle ID（--bundle 别名）");
  f.sku = fs.String("sku", "", "SKU");
  f.version = fs.String("version", "", "版本号");
  f.build = fs.String("build", "", "构建号");
  f.ipa = fs.String("ipa", "", "IPA 路径");
  f.fromApp = fs.Bool("from-app", false, "从已有线上 App 拉取配置、元数据与截图");
  f.app = fs.String("app", "", "指定要导出的线上 App ID（配合 --from-app）");
  f.force = fs.Bool("force", false, "覆盖已有配置");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());
  const Args& pos = *pr;

  std::string path = projectFile();
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link at the project path also
  // counts as present and needs --force.
  auto present = fs::symlink_status(path, ec);
  if (!ec && present.type() != fs::file_type::not_found && !*f.force) return validationErr("{} 已存在；使用 --force 覆盖", path);
  std::string projectDir = fs::path(path).parent_path().string();
  // A bare file name has no parent path; "." keeps the later joins and the unpacking in the
  // current directory.
  if (projectDir.empty()) projectDir = ".";

  ProjectConfig cfg;
  cfg.MetadataDir = "metadata";
  cfg.OutputDir = ".vellumar";
  cfg.Release.Steps = defaultReleaseSteps();
  cfg.Project = *f.name;
  // Only an address asked for is written: a written one would outrank
  // VELLUMAR_ENGINE for every later command of the project.
  cfg.Engine = base::FirstNonEmpty({*f.engine, opts.EngineFlag ? opts.Engine : std::string()});
  // The global parser takes --account and --team from any position, so
  // their values arrive through the options.
  cfg.Account = base::FirstNonEmpty({*f.account, opts.Account});
  cfg.Team = base::FirstNonEmpty({*f.team, opts.Team});
  cfg.Platform = *f.platform;
  // When both spellings are given, --bundle-id wins over --bundle.
  cfg.BundleID = base::FirstNonEmpty({*f.bundleID, *f.bundle});
  cfg.SKU = *f.sku;
  cfg.Version = *f.version;
  cfg.Build = *f.build;
  cfg.IPA = *f.ipa;

  InitExport ex;
  // Naming an app with --app implies --from-app. A positional argument does not: it is read as the
  // selector only once one of the two flags has chosen this branch.
  if (*f.fromApp || !f.app->empty()) {
    auto r = initFromApp(cfg, f, fs, pos, projectDir);
    if (!r.ok()) return r.error();
    ex = std::move(*r);
  } else {
    // The question is asked only when standard input is a terminal. A script or pipeline is not
    // held up and gets a configuration with an empty bundle ID.
    if (cfg.BundleID.empty() && isTTY(STDIN_FILENO)) {
      cfg.BundleID = base::TrimSpaceCopy(prompt("Bundle ID (com.example.app): "));
    }
    if (cfg.Project.empty()) cfg.Project = workingFolderName();
  }
  if (auto err = SaveProject(path, cfg)) return err;
  // The folders are a convenience, made after the configuration is safely saved; failing to create
  // one does not fail init.
  for (const auto& d : {cfg.OutputDir, cfg.MetadataDir}) {
    if (!d.empty()) (void)base::MkdirAll((fs::path(projectDir) / d).string(), 0755);
  }

  if (opts.JSON) {
    Members m = {{"path", json::Value(path)}};
    // The configuration passes through its JSON text to become a nested object in the output
    // instead of a quoted string. If either half fails, a default value takes its place, since the
    // file itself has already been saved.
    auto cfgText = json::Marshal(cfg);
    auto cfgValue = cfgText.ok() ? json::Parse(*cfgText) : base::Result<json::Value>(cfgText.error());
    m.emplace_back("config", cfgValue.ok() ? *cfgValue : json::Value());
    // version_id and exported_files are left out, not sent empty, when nothing was exported;
    // readers of the JSON must treat both as optional.
    if (!ex.versionID.empty()) m.emplace_back("version_id", json::Value(ex.versionID));
    if (!ex.files.empty()) {
      json::Array files;
      for (const auto& p : ex.files) files.emplace_back(p);
      m.emplace_back("exported_files", json::Value(std::move(files)));
    }
    printMembers(m);
  } else if (!opts.Quiet) {
    std::string out = fmt::format("已生成 {}\n", path);
    if (!ex.files.empty()) out += fmt::format("已导出 {} 个元数据/截图文件到 {}\n", ex.files.size(), projectDir);
    out += "下一步: vellumar doctor --for-release\n";
    writeOut(out);
  }
  return {};
}

// --- doctor ----------------------------------------------------------------------

namespace {

// One line of the doctor table. Status is "PASS", "WARN" or "FAIL", as set by the three helpers of
// DoctorRun.
struct doctorCheckRow {
  std::string Check, Status, Detail;
};

// Collects the findings of one doctor run. Each check writes to rows for the table and usually to
// report for the JSON, and continues after a failure so that one run shows as many problems as
// possible. basics() comes first, then selection(), whose chosen account release() relies on.
class DoctorRun {
 public:
  explicit DoctorRun(Client c) : c_(std::move(c)) {}

  std::vector<doctorCheckRow> rows;
  json::Object report;
  // Holds only the warnings raised with listed set; the others appear just as table rows.
  std::vector<std::string> warnings;
  // Set by fail() and never cleared, so one failed check decides the outcome whatever passes
  // later. Warnings leave it alone.
  bool failed = false;

  void pass(const std::string& check, const std::string& detail) { rows.push_back({check, "PASS", detail}); }
  void warn(const std::string& check, const std::string& detail, bool listed) {
    rows.push_back({check, "WARN", detail});
    if (listed) warnings.push_back(detail);
  }
  void fail(const std::string& check, const std::string& detail) {
    rows.push_back({check, "FAIL", detail});
    failed = true;
  }
  static json::Value errValue(const base::Error& e) { return json::Value("error: " + e.message()); }

  // health, version and limits; false when the engine cannot be reached.
  bool basics() {
    struct Probe {
      const char* name;
      const char* route;
    };
    // Health is probed first because its failure is the one that can end the run. A failing
    // version or limits probe is recorded and the loop goes on.
    for (const Probe& p : {Probe{"health", "/api/health"}, Probe{"version", "/api/vellumar/version"},
                           Probe{"limits", "/api/upload/limits"}}) {
      auto raw = c_.Do("GET", p.route);
      base::Result<json::Value> v = raw.ok() ? dataValue(*raw) : base::Result<json::Value>(raw.error());
      if (v.ok()) {
        report[p.name] = *v;
        pass(p.name, "ok");
        continue;
      }
      report[p.name] = errValue(v.error());
      fail(p.name, v.error().message());
      // An engine that answers with an error status is up; only a request
      // that got no answer at all means it cannot be reached.
      if (std::string_view(p.name) == "health" && !raw.ok() && !asAPIError(raw.error()) &&
          ExitCode(classifyRemote(raw.error())) == 9) {
        return false;
      }
    }
    // True means the engine answered, not that the probes passed; their failures are already held
    // in failed.
    return true;
  }

  // Checks only what the user named, so a run without these options adds no rows here.
  // checkAccount also sets selected_, which checkAccountStatus reads later.
  void selection() {
    if (!opts.Account.empty()) checkAccount();
    if (!opts.FallbackAccount.empty()) checkFallback();
    if (!opts.Team.empty()) checkTeam();
  }

  void release(const std::string& ipaFlag) {
    // A configuration that fails to load is reported, but the checks still run with the cfg that
    // came back, so engine and account problems show up in the same run.
    auto [cfg, loadErr] = LoadProject(projectFile());
    if (loadErr) {
      report["config"] = errValue(loadErr);
      fail("config", loadErr.message());
    } else {
      auto text = json::Marshal(cfg);
      auto v = text.ok() ? json::Parse(*text) : base::Result<json::Value>(text.error());
      report["config"] = v.ok() ? *v : json::Value();
      pass("config", base::IsBlank(cfg.BundleID) ? std::string("loaded") : cfg.BundleID);
    }
    bool live = engineLive();
    // Has to precede the sign-in test below, which reads the engineSignedIn_ it sets.
    checkAccountStatus(live);
    // A fresh runner's engine has no account yet: the release signs in with
    // the environment's key first, so the checks below look with it too
    // (nothing is switched: there is no account to switch from).
    if (!engineSignedIn_ && opts.Account.empty() && opts.Team.empty() && hasEnvCredentials())
      if (auto err = applyGlobalSelection(c_)) {
        report["env_credentials"] = "error: " + err.message();
        fail("env_credentials", err.message());
      }
    // What stops the release before its first write, as its preflight and
    // its dry run find it.
    const StringList& steps = cfg.Release.Steps.empty() ? defaultReleaseSteps() : cfg.Release.Steps;
    const std::string ipa = ipaFlag.empty() ? cfg.IPA : ipaFlag;
    // Computed before the bundle, version and IPA checks, which look up their own entry through
    // blocked(). It also has to follow the sign-in above, since it asks the engine through the
    // same client.
    blockers_ = releaseBlockers(c_, releaseGateInput{cfg, steps, ipa, cfg.AppID, "", "",
                                                     std::find(steps.begin(), steps.end(), "upload") != steps.end()});
    checkCerts(cfg);
    checkProfiles(cfg);
    checkBundle(cfg, steps);
    checkApp(cfg);
    checkVersion();
    checkIPA(ipa);
    checkMetadata(cfg);
  }

 private:
  Client c_;
  bool accountsRead_ = false;
  base::Error accountsErr_;
  accountList accounts_;
  // Points into accounts_, so it stays valid only while that list is unchanged. Copying this
  // object would leave the copy's pointer aimed at the original's list.
  const accountRecord* selected_ = nullptr;
  bool engineSignedIn_ = false;  // the engine's status said so
  std::vector<releaseBlocker> blockers_;

  // The release's refusal of this check, when it has one.
  const releaseBlocker* blocked(std::string_view check) const {
    // The pointer returned refers to an element of blockers_ and is good until that list is
    // assigned again. Before release() has filled the list, the answer is always null.
    for (const auto& b : blockers_)
      if (b.check == check) return &b;
    return nullptr;
  }
  // Unlike blocked(), which stops at the first hit, this gathers every refusal of the check, each
  // with its next step, and joins them with "; ".
  std::string blockedText(std::string_view check) const {
    std::vector<std::string> words;
    for (const auto& b : blockers_)
      if (b.check == check) words.push_back(b.message + "：" + b.next);
    return base::Join(words, "; ");
  }

  const base::Error& readAccounts() {
    // The list is fetched once and shared by the account and fallback checks. The flag is raised
    // before the request, so a failure is remembered too: both checks then report the same error
    // without asking again.
    if (accountsRead_) return accountsErr_;
    accountsRead_ = true;
    auto raw = call(c_, "GET", "/api/accounts");
    if (!raw.ok()) accountsErr_ = raw.error();
    else if (auto err = decodeData(*raw, accounts_)) accountsErr_ = err;
    return accountsErr_;
  }
  // Expects readAccounts() to have succeeded. The matching rules live in matchSavedAccount; an
  // empty ID from it means no match, and the test below keeps that from hitting a record whose own
  // ID is empty.
  const accountRecord* findAccount(const std::string& wanted) {
    std::string id = matchSavedAccount(accounts_.Accounts, wanted);
    for (const auto& a : accounts_.Accounts) {
      if (!id.empty() && a.ID == id) return &a;
    }
    return nullptr;
  }

  void checkAccount() {
    if (const auto& err = readAccounts()) {
      report["selected_account"] = errValue(err);
      fail("account_selection", err.message());
      return;
    }
    json::Object m{{"requested", opts.Account}};
    // Stays null when the account is not found, and checkAccountStatus then judges by the engine's
    // status and the environment instead.
    selected_ = findAccount(opts.Account);
    m["found"] = selected_ != nullptr;
    if (selected_) {
      m["id"] = selected_->ID;
      m["active"] = selected_->ID == accounts_.ActiveAccountID;
      pass("account_selection", selected_->ID);
    } else {
      fail("account_selection", "account not found: " + opts.Account);
    }
    report["selected_account"] = std::move(m);
  }

  // Existing is not enough for a fallback account: it must also hold a portal session, so one that
  // is found without it still fails.
  void checkFallback() {
    if (const auto& err = readAccounts()) {
      report["fallback_account"] = errValue(err);
      fail("fallback_account", err.message());
      return;
    }
    json::Object m{{"requested", opts.FallbackAccount}};
    const accountRecord* a = findAccount(opts.FallbackAccount);
    m["found"] = a != nullptr;
    if (!a) {
      fail("fallback_account", "fallback account not found: " + opts.FallbackAccount);
    } else {
      m["id"] = a->ID;
      m["has_portal_session"] = a->HasPortalSession;
      if (a->HasPortalSession) pass("fallback_account", a->ID);
      else fail("fallback_account", "fallback account lacks Apple ID/Web session: " + a->ID);
    }
    report["fallback_account"] = std::move(m);
  }

  void checkTeam() {
    auto raw = call(c_, "GET", "/api/account/teams");
    teamList teams;
    base::Error err = raw.ok() ? decodeData(*raw, teams) : raw.error();
    if (err) {
      report["selected_team"] = errValue(err);
      fail("team_selection", err.message());
      return;
    }
    // Trimmed and lowered once, then compared with each team's lowered ID and name: " ab12 " finds
    // the team "AB12". The first match in the engine's order is taken.
    std::string wanted = base::ToLower(base::TrimSpace(opts.Team));
    json::Object m{{"requested", opts.Team}};
    const teamRecord* found = nullptr;
    for (const auto& t : teams.Teams) {
      if (base::ToLower(t.ID) == wanted || base::ToLower(t.Name) == wanted) {
        found = &t;
        break;
      }
    }
    m["found"] = found != nullptr;
    if (found) {
      m["id"] = found->ID;
      m["active"] = found->ID == teams.ActiveTeamID;
      pass("team_selection", found->ID);
    } else {
      fail("team_selection", "team not found: " + opts.Team);
    }
    report["selected_team"] = std::move(m);
  }

  // A missing key reads as false, so an engine that does not send a field is treated as lacking
  // the feature.
  static bool flag(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->boolOr(false);
  }

  // An unanswered or unreadable mode counts as not live and adds no row. A true "live" decides
  // alone; otherwise "mode" must be "live" in any case and demo_mode must not be true. So
  // {"mode":"LIVE"} is live, and {"mode":"live","demo_mode":true} is not.
  bool engineLive() {
    auto raw = c_.Do("GET", "/api/settings/mode");
    if (!raw.ok()) return false;
    auto v = dataValue(*raw);
    if (!v.ok()) return false;
    json::Object m;
    for (const char* k : {"mode", "live", "demo_mode"}) {
      if (const json::Value* x = v->find(k)) m[k] = *x;
    }
    report["engine_mode"] = std::move(m);
    if (flag(*v, "live")) return true;
    const json::Value* demo = v->find("demo_mode");
    return !(demo && demo->boolOr(false)) && base::EqualFold(textOf(*v, "mode"), "live");
  }

  // Weighs three sources: the saved account chosen earlier, the engine's own status, and the
  // environment's credentials when no saved account was chosen. Live mode counts if either this
  // status or the caller's modeLive says so.
  void checkAccountStatus(bool modeLive) {
    auto raw = call(c_, "GET", "/api/account/apple/status");
    base::Result<json::Value> st = raw.ok() ? dataValue(*raw) : base::Result<json::Value>(raw.error());
    if (!st.ok()) {
      report["account"] = errValue(st.error());
      fail("account", st.error().message());
      return;
    }
    json::Object acct;
    // Only these fields are copied, so anything else in the engine's reply stays out of the
    // report.
    for (const char* k : {"logged_in", "mode", "team_id", "has_api_key", "has_portal_session", "has_hybrid_session",
                          "hybrid_ready", "fallback_account_id", "live"}) {
      if (const json::Value* x = st->find(k)) acct[k] = *x;
    }
    // Copied rather than moved, because acct is extended and stored again when environment
    // credentials are found.
    report["account"] = acct;
    bool live = flag(*st, "live") || modeLive;
    // The chosen account's own record outranks the status, which describes what the engine
    // currently has active.
    bool hasKey = selected_ ? selected_->HasAPIKey : flag(*st, "has_api_key");
    bool signedIn = selected_ != nullptr || flag(*st, "logged_in");
    // Kept apart from signedIn, which may also be true through a saved account or the environment;
    // release() needs to know about the engine alone.
    engineSignedIn_ = flag(*st, "logged_in");
    // Without a chosen saved account the release signs in from the
    // environment's credentials; those decide here as well.
    if (!selected_) {
      EnvCredentialPlan env = planEnvCredentials();
      if (env.err) {
        fail("env_credentials", env.err.message());
      } else if (env.found) {
        signedIn = true;
        // Replaces the engine's answer rather than adding to it: environment credentials without
        // an API key make hasKey false even if the engine holds one.
        hasKey = env.apiKey;
        acct["env_credentials"] = env.describe;
        report["account"] = acct;
      }
    }
    if (signedIn) pass("account", base::IsBlank(textOf(*st, "team_id")) ? std::string("logged in") : textOf(*st, "team_id"));
    else fail("account", "not logged in");
    if (live && !hasKey) {
      report["live_api_key"] = "missing: import an App Store Connect API key for IPA upload and ASC sync";
      fail("live_api_key", "missing ASC API key in live mode");
    }
    std::string statusFallback = textOf(*st, "fallback_account_id");
    // Ready if the engine says so in either field, or if an API key meets a portal session or a
    // fallback account. A key with fallback "A1" is enough; a fallback without a key is not.
    bool ready = flag(*st, "hybrid_ready") || flag(*st, "has_hybrid_session") ||
                 (hasKey && (flag(*st, "has_portal_session") || !statusFallback.empty()));
    report["hybrid_auth"] = json::Object{
        {"hybrid_ready", flag(*st, "hybrid_ready")},
        {"has_hybrid_session", flag(*st, "has_hybrid_session")},
        {"has_portal_session", flag(*st, "has_portal_session")},
        {"fallback_account_id", base::FirstNonEmpty({statusFallback, opts.FallbackAccount})}};
    // With neither readiness nor a signed-in key, no hybrid row is added; the fields are still in
    // the report, and the account rows tell the cause.
    if (ready) {
      pass("hybrid_auth",
           "hybrid ready (fallback=" + base::FirstNonEmpty({statusFallback, opts.FallbackAccount, "self"}) + ")");
    } else if (signedIn && hasKey) {
      warn("hybrid_auth", "API Key only; bind Apple ID fallback for Iris/Portal operations", true);
    }
  }

  // Fetches a route whose data should be an array. Null becomes an empty array, as an engine with
  // nothing stored may send it; another type is an error. The callers drop their check quietly on
  // an error instead of adding a row.
  base::Result<json::Array> list(const std::string& route) {
    auto raw = c_.Do("GET", route);
    if (!raw.ok()) return raw.error();
    auto v = dataValue(*raw);
    if (!v.ok()) return v.error();
    if (v->isNull()) return json::Array{};
    if (!v->isArray()) return base::Error::New("unexpected reply of " + route);
    return *v->asArray();
  }
  // Also used for refusal texts and metadata issues, not only for IDs.
  static json::Value idList(const std::vector<std::string>& ids) {
    json::Array a;
    for (const auto& i : ids) a.emplace_back(i);
    return json::Value(std::move(a));
  }

  void checkCerts(const ProjectConfig& cfg) {
    auto certs = list("/api/account/certs");
    if (!certs.ok()) return;
    auto now = base::Time::Now();
    auto soon = now.Add(std::chrono::hours(24 * 30));
    int considered = 0, valid = 0, expiring = 0;
    std::vector<std::string> expired;
    for (const auto& c : *certs) {
      // An empty setting in the configuration switches its filter off. A certificate that names no
      // platform, or names "UNIVERSAL", fits every project.
      if (!cfg.CertType.empty() && !base::EqualFold(textOf(c, "type"), cfg.CertType)) continue;
      std::string platform = textOf(c, "platform");
      if (!cfg.Platform.empty() && !platform.empty() && !base::EqualFold(platform, cfg.Platform) &&
          !base::EqualFold(platform, "UNIVERSAL")) {
        continue;
      }
      std::string status = textOf(c, "status");
      // Revoked certificates are left out of the tallies altogether, so they cause neither a
      // failure nor a warning; only "total" still includes them.
      if (base::EqualFold(status, "REVOKED")) continue;
      ++considered;
      auto exp = parseTimeFlex(textOf(c, "expires_at"));
      // Expiring is counted on top of valid: a certificate with 10 days left adds one to both,
      // while one that ended yesterday goes to expired only. A date that cannot be parsed leaves
      // the status to decide.
      if (exp && exp->After(now) && exp->Before(soon)) ++expiring;
      if ((exp && !exp->After(now)) || base::EqualFold(status, "EXPIRED")) expired.push_back(textOf(c, "id"));
      else ++valid;
    }
    json::Object m{{"total", static_cast<int64_t>(certs->size())},
                   {"valid", valid},
                   {"expired", static_cast<int64_t>(expired.size())},
                   {"expiring_soon", expiring}};
    if (!expired.empty()) m["expired_ids"] = idList(expired);
    report["certs"] = std::move(m);
    // The worst finding is tested first. Two expired and none valid fail; two expired and one
    // valid only warn, since signing can still use the valid one; an approaching expiry is
    // mentioned only when nothing has expired.
    if (!expired.empty() && valid == 0) {
      fail("certs", fmt::format("all matching certs expired ({})", base::Join(expired, ",")));
    } else if (!expired.empty()) {
      warn("certs", fmt::format("{} expired cert(s): {}", expired.size(), base::Join(expired, ",")), true);
    } else if (expiring > 0) {
      warn("certs", fmt::format("{} cert(s) expiring within 30 days", expiring), true);
    } else if (valid > 0) {
      pass("certs", fmt::format("{} valid cert(s)", valid));
    } else if (considered == 0) {
      warn("certs", "no matching certs cached", false);
    }
  }

  void checkProfiles(const ProjectConfig& cfg) {
    auto profiles = list("/api/account/profiles");
    if (!profiles.ok()) return;
    auto now = base::Time::Now();
    int valid = 0;
    std::vector<std::string> invalid;
    for (const auto& p : *profiles) {
      // Bundle ID and profile type are compared exactly, case included, unlike the certificate
      // filters. An empty setting accepts every profile.
      if (!cfg.BundleID.empty() && textOf(p, "bundle_id") != cfg.BundleID) continue;
      if (!cfg.ProfileType.empty() && textOf(p, "type") != cfg.ProfileType) continue;
      std::string status = textOf(p, "status");
      auto exp = parseTimeFlex(textOf(p, "expires_at"));
      // A missing status counts as active and a missing or unparsable date as not expired, so a
      // profile is called invalid only on positive evidence.
      if ((!status.empty() && !base::EqualFold(status, "ACTIVE")) || (exp && !exp->After(now))) {
        invalid.push_back(textOf(p, "id"));
      } else {
        ++valid;
      }
    }
    json::Object m{{"total", static_cast<int64_t>(profiles->size())},
                   {"valid", valid},
                   {"invalid", static_cast<int64_t>(invalid.size())}};
    if (!invalid.empty()) m["invalid_ids"] = idList(invalid);
    report["profiles"] = std::move(m);
    if (!invalid.empty() && valid == 0) {
      fail("profiles", "invalid/expired profile(s): " + base::Join(invalid, ","));
    } else if (!invalid.empty()) {
      warn("profiles", fmt::format("{} invalid/expired profile(s): {}", invalid.size(), base::Join(invalid, ",")),
           true);
    } else if (valid > 0) {
      pass("profiles", fmt::format("{} active profile(s)", valid));
    } else {
      // Having no profile is a mild warning: it does not fail the run and is not repeated in the
      // warnings list.
      warn("profiles", "no matching profiles yet", false);
    }
  }

  void checkBundle(const ProjectConfig& cfg, const StringList& steps) {
    if (cfg.BundleID.empty()) return;
    auto bundles = list("/api/account/bundles");
    if (!bundles.ok()) return;
    bool registered = false;
    for (const auto& b : *bundles) registered = registered || textOf(b, "identifier") == cfg.BundleID;
    report["bundle_registered"] = registered;
    // The answers are tried from firm to hopeful: registered, refused by the release, implied by
    // an existing app, to be made by the bundle step. The refusal has to come before the last two,
    // or they would hide it.
    if (registered) return pass("bundle", cfg.BundleID);
    if (blocked("bundle")) return fail("bundle", cfg.BundleID + " not registered: " + blockedText("bundle"));
    // An app of it at App Store Connect holds its registration; the
    // pipeline's bundle step makes one.
    if (auto apps = list("/api/account/apps"); apps.ok())
      for (const auto& a : *apps)
        if (textOf(a, "bundle_id") == cfg.BundleID) return pass("bundle", cfg.BundleID + " (app " + textOf(a, "id") + ")");
    if (std::find(steps.begin(), steps.end(), "bundle") != steps.end())
      return warn("bundle", cfg.BundleID + " not registered yet; the bundle step will register it", false);
    fail("bundle", cfg.BundleID + " not registered");
  }

  // The release's steps need an app: the one it resolves (app_id, else the
  // bundle ID's), or one its own "app" step will create.
  void checkApp(const ProjectConfig& cfg) {
    auto apps = list("/api/account/apps");
    if (!apps.ok()) return;
    for (const auto& a : *apps) {
      // A configured app_id decides alone, even if another app has the bundle ID. Without it the
      // bundle ID is compared, and with neither set the first app in the list is accepted.
      bool match = !cfg.AppID.empty() ? textOf(a, "id") == cfg.AppID
                                      : cfg.BundleID.empty() || textOf(a, "bundle_id") == cfg.BundleID;
      if (match) {
        report["app_id"] = textOf(a, "id");
        pass("app", textOf(a, "id"));
        return;
      }
    }
    const StringList& steps = cfg.Release.Steps.empty() ? defaultReleaseSteps() : cfg.Release.Steps;
    // The app step is counted on only when it has a bundle ID and a SKU to work with and no app_id
    // is configured. An app_id that was not found is a failure, not an app to be created.
    bool creates = std::find(steps.begin(), steps.end(), "app") != steps.end() && !cfg.BundleID.empty() &&
                   !cfg.SKU.empty() && cfg.AppID.empty();
    report["app_id"] = json::Value();
    if (creates) {
      warn("app", "no app for " + cfg.BundleID + " yet; the app step will create it", false);
    } else if (!cfg.AppID.empty()) {
      fail("app", "app_id " + cfg.AppID + " not found");
    } else {
      fail("app", "无法确定 App，请配置 app_id（或 bundle_id 对应的 App 尚未创建）");
    }
  }

  // A version the pipeline edits but does not create must already exist,
  // and App Store Connect must let the release change what it would.
  void checkVersion() {
    // Speaks up only when the release would be refused; a version without objections gets no row
    // at all.
    if (!blocked("version")) return;
    report["version"] = "error: " + blockedText("version");
    fail("version", blockedText("version"));
  }

  void checkIPA(const std::string& path) {
    // No IPA configured or given is not a fault here, and no row is added.
    if (path.empty()) return;
    auto failWith = [&](const std::string& why) {
      report["ipa"] = "error: " + why;
      fail("ipa", why);
    };
    std::error_code ec;
    // Links are followed, so a link to a regular file is accepted and a link to a folder is
    // refused.
    auto kind = fs::status(path, ec);
    if (ec) return failWith(ec.message());
    if (fs::is_directory(kind)) return failWith("path is a directory");
    if (!fs::is_regular_file(kind)) return failWith("not a regular file");
    // Opened without blocking: what was a file a moment ago may be a FIFO.
    auto fd = openUserFile(path, UserFileRules{kMaxPackageBytes, false});
    if (!fd.ok()) return failWith(fd.error().message());
    struct stat st{};
    bool statted = ::fstat(*fd, &st) == 0;
    uint64_t size = statted ? static_cast<uint64_t>(st.st_size) : 0;
    char buf[4];
    // Reading a few bytes shows that the file can be read, not just opened; their content is not
    // examined. If fstat failed, n is -1 and the same error path reports it.
    ssize_t n = statted ? ::read(*fd, buf, sizeof buf) : -1;
    // Saved at once, because close may overwrite errno before the message is built.
    int readErr = errno;
    ::close(*fd);
    if (n < 0) return failWith(base::ErrnoText(readErr));
    // An empty file reads 0 bytes without an error, so it passes the test above and has to be
    // caught by its size.
    if (size == 0) return failWith("file is empty");
    // Over the engine's upload limit, or another app's package.
    if (blocked("ipa")) return failWith(blockedText("ipa"));
    report["ipa"] = json::Object{{"path", path}, {"size", static_cast<uint64_t>(size)}, {"readable", true}};
    pass("ipa", fmt::format("{} ({} bytes)", path, size));
  }

  void checkMetadata(const ProjectConfig& cfg) {
    // The screenshots and the metadata are judged as the release judges
    // them: what refuses a tree fails here, in the same words.
    if (std::string shots = resolveScreenshotsDir(cfg); !shots.empty()) {
      // A clean screenshot tree adds neither a row nor a report entry; only an error or a refusal
      // shows.
      auto check = checkTree("", shots, false, true);
      if (!check.ok()) {
        report["screenshots"] = errValue(check.error());
        fail("screenshots", check.error().message());
      } else if (!check->refusals.empty()) {
        report["screenshots"] = idList(check->refusals);
        fail("screenshots", base::Join(check->refusals, "; "));
      }
    }
    if (cfg.MetadataDir.empty()) return;
    // The metadata step carries the screenshots when no step of their own
    // sends them.
    const StringList& steps = cfg.Release.Steps.empty() ? defaultReleaseSteps() : cfg.Release.Steps;
    // Decides whether the metadata check takes the screenshots along: true when the steps contain
    // no "screenshots" entry.
    const bool withShots = std::find(steps.begin(), steps.end(), "screenshots") == steps.end();
    std::vector<std::string> issues;
    // A check that could not run becomes a single issue, so both kinds of trouble share the
    // reporting below.
    if (auto check = checkTree(cfg.MetadataDir, withShots ? cfg.ScreenshotsDir : "", true, withShots); !check.ok())
      issues = {check.error().message()};
    else issues = check->blocking();
    // Sorted so that the same tree gives the same text in every run.
    std::sort(issues.begin(), issues.end());
    if (issues.empty()) {
      report["metadata"] = "ok";
      pass("metadata", cfg.MetadataDir);
      return;
    }
    report["metadata"] = idList(issues);
    fail("metadata", base::Join(issues, "; "));
  }
};

// Lays the rows out in the order the checks ran. The first column's 18 characters hold the longest
// name in use, "account_selection" with 17; details are never cut.
std::string doctorTable(const std::vector<doctorCheckRow>& rows, bool failed) {
  std::string out = fmt::format("{:<18} {:<8} {}\n", "CHECK", "STATUS", "DETAIL");
  out += fmt::format("{} {} {}\n", std::string(18, '-'), std::string(8, '-'), std::string(32, '-'));
  for (const auto& r : rows) out += fmt::format("{:<18} {:<8} {}\n", r.Check, r.Status, r.Detail);
  out += fmt::format("\nRESULT: {}\n", failed ? "FAILED" : "OK");
  return out;
}

}  // namespace

// Runs the checks and prints one report, as JSON or as a table, before any error is returned, so
// even a failed or unreachable run shows what was found. Quiet suppresses the table but not the
// JSON.
base::Error cmdDoctor(const std::vector<std::string>& args) {
  FlagSet fs("doctor");
  bool* forRelease = fs.Bool("for-release", false, "执行发布前全项预检");
  std::string* ipa = fs.String("ipa", "", "覆盖 IPA 路径");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());

  DoctorRun d(newClient("", opts.Proxy));
  // A second client made from the same arguments, used only for its Base address, since the one
  // inside DoctorRun is private.
  Client probe = newClient("", opts.Proxy);
  d.report["engine"] = probe.Base;
  d.report["mode"] = "standard";
  d.report["read_only"] = true;
  bool up = d.basics();
  // Without an engine the remaining checks would only repeat the same connection failure, so they
  // are skipped.
  if (up) {
    d.selection();
    if (*forRelease) {
      d.report["mode"] = "release";
      d.release(*ipa);
    }
  }
  if (!d.warnings.empty()) {
    json::Array w;
    for (const auto& s : d.warnings) w.emplace_back(s);
    d.report["warnings"] = std::move(w);
  }
  // Set after the last check, when failed is final.
  d.report["ok"] = !d.failed;
  if (opts.JSON) printJSON(json::Value(d.report));
  else if (!opts.Quiet) writeOut(doctorTable(d.rows, d.failed));
  // Tested before failed, because an unreachable engine has already set that too: the exit code is
  // then 9 rather than the 2 of an ordinary failed check. Warnings alone still end in success.
  if (!up) return reportedErr(9, "引擎不可达: " + probe.Base);
  if (d.failed) return reportedErr(2, "预检未通过");
  return {};
}

}  // namespace vellumar::cli
