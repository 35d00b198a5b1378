// App, build, version and review commands.
#include "base/strings.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/store_util.h"

namespace vellumar::cli {

namespace {

// Turns command-line words and flags into requests on the account API and prints the replies. The
// public cmd functions at the end pick a handler by its subcommand word; a handler parses its own
// FlagSet, settles the IDs from flags and positionals, and returns a usage error if a required ID
// is empty, before it sends a request. Write commands then gather their fields in a JSON object
// and send it to a path from appRoute or versionRoute. Flag pointers hold their defaults until
// parseFlags has run, so they are read after it. Some review words are routed back through
// cmdVersion, so both spellings share one handler.
const std::string kApps = "/api/account/apps";
const std::string kVersions = "/api/account/versions";

std::string versionRoute(const std::string& id, std::string_view rest = "") {
  // The ID passes through seg as a path segment, while rest is appended unchanged and must bring
  // its own leading slash: ID 42 with "/publish" gives /api/account/versions/42/publish.
  return kVersions + "/" + seg(id) + std::string(rest);
}

// Wraps an explicit empty object, so action requests that have no fields still send an object as
// their body.
json::Value emptyObject() { return json::Value(json::Object{}); }

// Two IDs from flags or positionals: when the first flag was given or fewer
// than two positionals remain, the first comes from its flag and the second
// from its flag or the first positional; else both from the positionals.
std::pair<std::string, std::string> twoIDs(const FlagSet& fs, const std::string& firstFlag, const std::string& first,
                                           const std::string& second, const Args& pos) {
  // IsSet looks at whether the flag was given, not at its value. "--app A 7" and "A 7" both give
  // {A, 7}. A lone "7" without the flag gives an empty first ID and "7" as the second, so callers
  // must check both parts for emptiness.
  if (fs.IsSet(firstFlag) || pos.size() < 2) return {first, second.empty() ? posAt(pos, 0) : second};
  return {pos[0], pos[1]};
}

// --- app -----------------------------------------------------------------------------

base::Error appsCreate(const Args& args) {
  FlagSet fs("apps create");
  std::string* engine = fs.String("engine", "", "engine base URL");
  std::string* name = fs.String("name", "", "app name");
  std::string* bundle = fs.String("bundle", "", "bundle identifier");
  std::string* bundleID = fs.String("bundle-id", "", "bundle identifier (--bundle alias)");
  std::string* sku = fs.String("sku", "", "SKU");
  std::string* locale = fs.String("locale", "en-US", "primary locale");
  std::string* platform = fs.String("platform", "IOS", "platform");
  std::string* company = fs.String("company-name", "", "company/organization name (optional)");
  TRY(parseFlags(fs, args));
  json::Object body;
  body["name"] = *name;
  // --bundle-id wins when both spellings carry a value.
  body["bundle_id"] = base::FirstNonEmpty({*bundleID, *bundle});
  body["sku"] = *sku;
  body["primary_locale"] = *locale;
  body["platform"] = *platform;
  // company_name is the one key left out when empty. The others are sent whatever they hold, so an
  // omitted --name goes out as an empty string.
  if (!company->empty()) body["company_name"] = *company;
  return printData(TRY(call(commandClient(*engine), "POST", kApps, json::Value(std::move(body)))));
}

base::Error appGet(const Args& args) {
  FlagSet fs("app get");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, "app get 需要 <app_id>"));
  return printData(TRY(call(commandClient(), "GET", appRoute(id))));
}

base::Error appUpdate(const Args& args) {
  FlagSet fs("app update");
  std::string* name = fs.String("name", "", "应用名称");
  std::string* status = fs.String("status", "", "状态");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, "app update 需要 <app_id>"));
  json::Object body;
  // The flag set is passed along with the value, so the helper can tell a flag that was given from
  // one left at its default. The two names are the flag and the JSON key, which differ in some
  // commands.
  putGiven(body, fs, "name", "name", *name);
  putGiven(body, fs, "status", "status", *status);
  return printData(TRY(call(commandClient(), "PATCH", appRoute(id), json::Value(std::move(body)))));
}

base::Error appInfo(const Args& args) {
  FlagSet fs("app info");
  std::string* app = fs.String("app", "", "App ID");
  std::string* subtitle = fs.String("subtitle", "", "副标题");
  std::string* category = fs.String("category", "", "主分类");
  std::string* privacyURL = fs.String("privacy-url", "", "隐私政策 URL");
  std::string* copyright = fs.String("copyright", "", "版权信息");
  bool* update = fs.Bool("update", false, "更新应用信息");
  Args pos = TRY(parseFlags(fs, args));
  // A non-empty --app wins over the first positional. The other commands that use this pattern
  // resolve their ID in the same order.
  std::string id = base::FirstNonEmpty({*app, posAt(pos, 0)});
  if (id.empty()) return usageErr("app info 需要 <app_id>");
  json::Object body;
  putGiven(body, fs, "subtitle", "subtitle", *subtitle);
  putGiven(body, fs, "category", "primary_category", *category);
  putGiven(body, fs, "privacy-url", "privacy_policy_url", *privacyURL);
  putGiven(body, fs, "copyright", "copyright", *copyright);
  Client c = commandClient();
  // One command both reads and writes. With no field flags it is a GET; any field in the body
  // turns it into a PATCH, and --update forces the PATCH even when the body is empty.
  if (body.empty() && !*update) return printData(TRY(call(c, "GET", appRoute(id, "/info"))));
  return printData(TRY(call(c, "PATCH", appRoute(id, "/info"), json::Value(std::move(body)))));
}

base::Error appRatings(const Args& argsIn) {
  // The caller's arguments are const, so the action word is removed from a copy before the flags
  // are parsed.
  Args args = argsIn;
  std::string action;
  if (!args.empty() && (args[0] == "list" || args[0] == "reply")) {
    action = args[0];
    args.erase(args.begin());
  }
  // The flag set needs a name before parsing, so "list" stands in for a missing action. The action
  // variable itself stays empty, which tells the check after parsing that the word may still turn
  // up among the positionals.
  FlagSet fs("app ratings " + (action.empty() ? std::string("list") : action));
  std::string* app = fs.String("app", "", "App ID");
  std::string* rating = fs.String("rating", "", "评分筛选 1-5");
  std::string* territory = fs.String("territory", "", "地区代码，如 USA");
  std::string* review = fs.String("review", "", "评论 ID");
  std::string* id = fs.String("id", "", "评论 ID（--review 别名）");
  std::string* bodyText = fs.String("body", "", "回复内容");
  std::string* response = fs.String("response", "", "回复内容（--body 别名）");
  Args pos = TRY(parseFlags(fs, args));
  // Index of the first unused positional. Action, app ID, review ID and reply text are taken in
  // that order, and a value already given by flag uses up none. "--app A reply 55 Thanks" leaves
  // {reply, 55, Thanks}: reply is the action, 55 the review ID and Thanks the text.
  size_t next = 0;
  // Looked for only if no action led the arguments. In "list reply" the action is therefore list,
  // and reply is taken as the app ID.
  if (action.empty() && !pos.empty() && (pos[0] == "list" || pos[0] == "reply")) action = pos[next++];
  if (action.empty()) action = "list";
  std::string appID = *app;
  if (appID.empty() && next < pos.size()) appID = pos[next++];
  if (appID.empty()) return usageErr("app ratings {} 需要 --app <app_id>", action);
  Client c = commandClient();
  if (action == "list") {
    std::string q;
    if (!rating->empty()) q += "rating=" + base::QueryEscape(*rating);
    // The separator is added only after an earlier filter: rating 5 and territory USA give
    // "rating=5&territory=USA", while territory alone starts without "&". The explicit std::string
    // is needed because two character pointers can't be added.
    if (!territory->empty()) q += (q.empty() ? "" : "&") + std::string("territory=") + base::QueryEscape(*territory);
    // The question mark is added only when there is at least one filter, so an unfiltered list
    // uses the bare reviews path.
    return printData(TRY(call(c, "GET", appRoute(appID, "/reviews") + (q.empty() ? "" : "?" + q))));
  }
  std::string rid = base::FirstNonEmpty({*review, *id});
  if (rid.empty() && next < pos.size()) rid = pos[next++];
  std::string text = base::FirstNonEmpty({*bodyText, *response});
  if (text.empty() && next < pos.size()) text = pos[next++];
  // Reached only for reply, since list has already returned. Both values are needed because the
  // review ID goes into the path and the text into the body.
  if (rid.empty() || text.empty()) {
    return usageErr("app ratings reply 需要 --app <app_id> --review <review_id> --body <text>");
  }
  json::Object body;
  body["response_body"] = text;
  return printData(TRY(call(c, "POST", appRoute(appID, "/reviews/" + seg(rid) + "/response"), json::Value(std::move(body)))));
}

// --- build ---------------------------------------------------------------------------

base::Error buildList(const Args& args) {
  FlagSet fs("build list");
  std::string* app = fs.String("app", "", "App ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*app, posAt(pos, 0)});
  if (id.empty()) return usageErr("build list 需要 --app <app_id>");
  return printData(TRY(call(commandClient(), "GET", appRoute(id, "/builds"))));
}

base::Error buildGet(const Args& args) {
  FlagSet fs("build get");
  std::string* app = fs.String("app", "", "App ID");
  Args pos = TRY(parseFlags(fs, args));
  // Follows the same choice as twoIDs, but the build has no flag of its own: "--app A 7" and "A 7"
  // both look for build 7 in app A.
  auto [appID, build] = fs.IsSet("app") || pos.size() < 2 ? std::pair{*app, posAt(pos, 0)} : std::pair{pos[0], pos[1]};
  if (appID.empty() || build.empty()) return usageErr("build get 需要 --app <app_id> <build_id>");
  // The build is found by reading the app's whole build list and searching it here, so the
  // argument can be either an ID or a build number.
  std::string raw = TRY(call(commandClient(), "GET", appRoute(appID, "/builds")));
  for (const auto& b : listOf(raw)) {
    // Either field may match, and the first hit in list order is printed. If one build's ID equals
    // another's build number, the order of the list decides.
    if (textOf(b, "id") == build || textOf(b, "build_number") == build) {
      printValue(b);
      return {};
    }
  }
  // Uses the same code, 3, as an unknown version in resolveVersionTarget, so a failed search
  // differs from a usage error.
  return ExitErrorf(3, fmt::format("未找到构建 {}", build));
}

base::Error buildWait(const Args& args) {
  FlagSet fs("build wait");
  std::string* app = fs.String("app", "", "App ID");
  std::string* buildFlag = fs.String("build", "", "Build ID 或构建号");
  base::Duration* timeout = fs.Duration("timeout", std::chrono::minutes(15), "等待超时时间");
  base::Duration* interval = fs.Duration("interval", std::chrono::seconds(2), "轮询间隔");
  Args pos = TRY(parseFlags(fs, args));
  // A project that fails to load doesn't end the command, because the IDs can still come from
  // flags or positionals.
  auto [project, projectErr] = LoadProject(projectFile());
  (void)projectErr;
  std::string appID = base::FirstNonEmpty({*app, project.AppID});
  std::string build = base::FirstNonEmpty({*buildFlag, project.Build});
  // Positionals fill only what flags and project left open, so their meaning depends on what is
  // known. With a project app ID, "wait 7" means build 7; with no app known, "wait A 7" means app
  // A and build 7, and a lone value is the app.
  if (appID.empty() && !pos.empty()) {
    appID = pos[0];
    if (build.empty() && pos.size() >= 2) build = pos[1];
  } else if (build.empty() && !pos.empty()) {
    build = pos[0];
  }
  Client c = commandClient();
  // Tried last because it needs a remote lookup. A failed lookup leaves the app ID empty and ends
  // in the usage error below.
  if (appID.empty() && !project.BundleID.empty()) {
    if (auto r = resolveAppIDByBundle(c, project.BundleID); r.ok()) appID = *r;
  }
  if (appID.empty()) return usageErr("build wait 需要 --app <app_id>");
  // Only the app ID has been checked by now. The build may still be empty and is passed on that
  // way.
  auto b = waitBuildProcessed(c, appID, build, *timeout, *interval, "", waitProgressPrinter("build"));
  if (!b.ok()) return classifyRemote(b.error());
  // Quiet mode drops the printed build, but JSON output overrides it so that a script still gets
  // its result.
  if (!opts.Quiet || opts.JSON) printValue(*b);
  return {};
}

base::Error buildCompliance(const Args& args) {
  FlagSet fs("build compliance");
  std::string* app = fs.String("app", "", "App ID");
  std::string* buildFlag = fs.String("build", "", "Build ID");
  bool* exempt = fs.Bool("exempt", true, "是否免除出口合规证明");
  std::string* state = fs.String("state", "", "合规状态: EXEMPT|APPROVED|PENDING");
  std::string* notes = fs.String("notes", "", "说明备注");
  Args pos = TRY(parseFlags(fs, args));
  auto [appID, build] = twoIDs(fs, "app", *app, *buildFlag, pos);
  if (appID.empty() || build.empty()) return usageErr("build compliance 需要 --app <app_id> <build_id>");
  json::Object body;
  // The field has the opposite sense of the flag, hence the negation: exempt true sends
  // uses_non_exempt_encryption false. It is sent if --exempt was given or if neither --state nor
  // --notes was. A bare command thus declares the build exempt, while "--state PENDING" alone
  // leaves the declaration out.
  if (fs.IsSet("exempt") || (!fs.IsSet("state") && !fs.IsSet("notes"))) body["uses_non_exempt_encryption"] = !*exempt;
  putGiven(body, fs, "state", "compliance_state", *state);
  putGiven(body, fs, "notes", "compliance_notes", *notes);
  return printData(TRY(call(commandClient(), "POST", appRoute(appID, "/builds/" + seg(build) + "/compliance"),
                            json::Value(std::move(body)))));
}

base::Error buildInfo(const Args& args) {
  FlagSet fs("build info");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, "build info 需要 <file_id>"));
  return printData(TRY(call(commandClient(), "GET", "/api/files/" + seg(id) + "/info")));
}

// --- version ---------------------------------------------------------------------------

// The first version of the app with this string for the platform; a failed
// read finds none.
std::optional<json::Value> findVersion(const Client& c, const std::string& appID, const std::string& vs,
                                       const std::string& platform) {
  // Do is used directly because a failed read is turned into "not found" here instead of ending
  // the command.
  auto raw = c.Do("GET", appRoute(appID, "/versions"));
  if (!raw.ok()) return std::nullopt;
  for (const auto& v : listOf(*raw)) {
    if (textOf(v, "version_string") != vs) continue;
    std::string p = textOf(v, "platform");
    // The platform rules a version out only when both sides name one and they differ, ignoring
    // case. A request for "ios" matches "IOS" or a version without a platform; on a mismatch the
    // search goes on to the next version with the same string.
    if (platform.empty() || p.empty() || base::EqualFold(p, platform)) return v;
  }
  return std::nullopt;
}

// Reports an existing version as a success. The "created" member set to false lets a caller tell
// this reply from that of a new version.
base::Error printExisting(json::Value v) {
  printMembers({{"created", false}, {"version", std::move(v)}});
  return {};
}

base::Error versionList(const Args& args) {
  FlagSet fs("version list");
  std::string* app = fs.String("app", "", "App ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*app, posAt(pos, 0)});
  if (id.empty()) return usageErr("version list 需要 --app");
  return printData(TRY(call(commandClient(), "GET", appRoute(id, "/versions"))));
}

base::Error versionGet(const Args& args) {
  FlagSet fs("version get");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, "version get 需要 <version_id>"));
  return printData(TRY(call(commandClient(), "GET", versionRoute(id))));
}

base::Error versionCreate(const Args& args) {
  FlagSet fs("version create");
  std::string* app = fs.String("app", "", "App ID");
  std::string* version = fs.String("version", "", "版本号，如 1.2.0");
  std::string* build = fs.String("build", "", "构建号");
  std::string* platform = fs.String("platform", "IOS", "平台");
  std::string* releaseType = fs.String("release-type", "MANUAL", "MANUAL | AFTER_APPROVAL");
  std::string* copyFrom = fs.String("copy-from", "", "复制自历史版本 ID");
  Args pos = TRY(parseFlags(fs, args));
  // Here --version is the version string, such as 1.2.0. In version update and version attach the
  // same flag holds a version ID.
  auto [appID, vs] = twoIDs(fs, "app", *app, *version, pos);
  if (appID.empty() || vs.empty()) return usageErr("version create 需要 --app <app_id> --version <version_string>");
  Client c = commandClient();
  // Looking first makes the command repeatable: a second run with the same app, string and
  // platform prints the version already there and posts nothing. The other flags aren't applied to
  // that version.
  if (auto found = findVersion(c, appID, vs, *platform)) return printExisting(std::move(*found));
  json::Object body;
  body["version_string"] = vs;
  body["build_number"] = *build;
  body["platform"] = *platform;
  body["release_type"] = *releaseType;
  body["copy_from"] = *copyFrom;
  // The raw error is kept, because it must be tested for a conflict before classifyRemote converts
  // it.
  auto raw = c.Do("POST", appRoute(appID, "/versions"), json::Value(std::move(body)));
  if (raw.ok()) return printData(*raw);
  if (isConflictErr(raw.error())) {
    // A conflict can follow a first lookup that failed, or a version created between that lookup
    // and the POST. A second look turns this into the "existing" reply; if it finds nothing, the
    // conflict error is returned.
    if (auto found = findVersion(c, appID, vs, *platform)) return printExisting(std::move(*found));
  }
  return classifyRemote(raw.error());
}

base::Error versionUpdate(const Args& args) {
  FlagSet fs("version update");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* build = fs.String("build", "", "构建号");
  std::string* releaseType = fs.String("release-type", "", "MANUAL | AFTER_APPROVAL");
  std::string* phased = fs.String("phased-release", "", "phased release stage");
  std::string* notes = fs.String("review-notes", "", "审核备注");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*version, posAt(pos, 0)});
  if (id.empty()) return usageErr("version update 需要 <version_id>");
  json::Object body;
  putGiven(body, fs, "build", "build_number", *build);
  putGiven(body, fs, "release-type", "release_type", *releaseType);
  putGiven(body, fs, "phased-release", "phased_release", *phased);
  putGiven(body, fs, "review-notes", "review_detail", *notes);
  return printData(TRY(call(commandClient(), "PATCH", versionRoute(id), json::Value(std::move(body)))));
}

base::Error versionLocalizations(const Args& args) {
  FlagSet fs("version localizations");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* locale = fs.String("locale", "", "设置指定语言本地化");
  struct F { const char* flag; const char* key; const char* help; };
  // One table drives both the flag declarations and the request body. A new field needs just one
  // row, with the flag spelled with hyphens and the JSON key with underscores.
  static const F fields[] = {{"name", "name", "应用名称"},          {"subtitle", "subtitle", "副标题"},
                             {"description", "description", "应用描述"}, {"keywords", "keywords", "关键词"},
                             {"whats-new", "whats_new", "更新说明"},   {"support-url", "support_url", "技术支持 URL"}};
  std::vector<std::string*> values;
  // Values are pushed in table order, so values[i] belongs to fields[i]. The loop that fills the
  // body depends on this.
  for (const auto& f : fields) values.push_back(fs.String(f.flag, "", f.help));
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*version, posAt(pos, 0)});
  if (id.empty()) return usageErr("version localizations 需要 --version <version_id>");
  Client c = commandClient();
  // The locale decides between reading and writing: without it all localizations are fetched, and
  // with it one is posted.
  if (locale->empty()) return printData(TRY(call(c, "GET", versionRoute(id, "/localizations"))));
  json::Object body;
  body["locale"] = *locale;
  for (size_t i = 0; i < std::size(fields); ++i) putGiven(body, fs, fields[i].flag, fields[i].key, *values[i]);
  return printData(TRY(call(c, "POST", versionRoute(id, "/localizations"), json::Value(std::move(body)))));
}

// submit, cancel-review: one version ID, a confirmation, an empty POST.
base::Error versionAction(const std::string& name, const Args& args, const std::string& confirmPrefix,
                          const std::string& confirmSuffix, const std::string& rest) {
  FlagSet fs("version " + name);
  std::string* version = fs.String("version", "", "版本 ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*version, posAt(pos, 0)});
  if (id.empty()) return usageErr("version {} 需要 <version_id>", name);
  // The prompt puts the ID between the two texts, as in "提交版本 42 审核". An error from the
  // confirmation returns here, before the POST is sent.
  TRY(confirmDestructive(confirmPrefix + id + confirmSuffix));
  return printData(TRY(call(commandClient(), "POST", versionRoute(id, rest), emptyObject())));
}

}  // namespace

// The version ID and label of a version string or ID: within the named or
// project app first, then as a version ID, then across every app.
base::Result<std::pair<std::string, std::string>> resolveVersionTarget(const Client& c, const std::string& appText,
                                                                       const std::string& target) {
  auto [project, projectErr] = LoadProject(projectFile());
  (void)projectErr;
  // An app named by the caller wins over the project's app ID, and the project's bundle ID is
  // looked up only when both are empty.
  std::string appID = base::FirstNonEmpty({appText, project.AppID});
  if (appID.empty() && !project.BundleID.empty()) {
    if (auto r = resolveAppIDByBundle(c, project.BundleID); r.ok()) appID = *r;
  }
  // Gives the ID for requests and a text for prompts. The ID doubles as the text when the version
  // string is empty.
  auto label = [](const json::Value& v) {
    std::string vs = textOf(v, "version_string");
    return std::pair{textOf(v, "id"), vs.empty() ? textOf(v, "id") : vs};
  };
  auto matches = [&](const json::Value& v) { return textOf(v, "id") == target || textOf(v, "version_string") == target; };
  if (!appID.empty()) {
    // An unreadable list isn't an error at this point; the target may still be a version ID, which
    // the next step tests.
    if (auto raw = c.Do("GET", appRoute(appID, "/versions")); raw.ok()) {
      for (const auto& v : listOf(*raw)) {
        if (matches(v)) return label(v);
      }
    }
  }
  // Only the success of this read matters, so the label is the ID itself. It also runs when an app
  // is known, so the ID of a version missing from that app's list can still resolve.
  if (c.Do("GET", versionRoute(target)).ok()) return std::pair{target, target};
  // The wide search is left out when an app is known. A version string absent from that app is
  // then reported as not found instead of being picked up from another app.
  if (appID.empty()) {
    auto apps = c.Do("GET", kApps);
    if (!apps.ok()) return classifyRemote(apps.error());
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& a : listOf(*apps)) {
      json::Array versions;
      // Versions that come inside the app entry are used directly, which saves one request per
      // app. A missing, non-array or empty member leads to a separate read.
      if (const json::Value* vs = a.find("versions"); vs && vs->isArray()) versions = *vs->asArray();
      if (versions.empty()) {
        // An app whose versions can't be read is passed over, so it adds no matches and doesn't
        // stop the search.
        if (auto raw = c.Do("GET", appRoute(textOf(a, "id"), "/versions")); raw.ok()) versions = listOf(*raw);
      }
      for (const auto& v : versions) {
        if (matches(v)) found.push_back(label(v));
      }
    }
    // Matches from all the apps are gathered before deciding, because a string such as 1.4.0 can
    // exist in several. Exactly one hit is accepted; with two or more the user must name the app,
    // so no version is picked by list order.
    if (found.size() == 1) return found.front();
    if (found.size() > 1) return usageErr("多个 App 存在版本 {}，请通过 --app <app_id> 指定", target);
  }
  return ExitErrorf(3, fmt::format("未找到版本 {}", base::Quote(target)));
}

namespace {

base::Error versionPublish(const Args& args) {
  FlagSet fs("version publish");
  std::string* app = fs.String("app", "", "App ID（按版本号发布时可选）");
  std::string* version = fs.String("version", "", "版本 ID 或版本号（如 1.4.0）");
  Args pos = TRY(parseFlags(fs, args));
  std::string target = base::FirstNonEmpty({*version, posAt(pos, 0)});
  if (target.empty()) return usageErr("version publish 需要 <version_string|version_id>");
  Client c = commandClient();
  // Resolving comes before the confirmation, so the prompt can show the version string the user
  // knows while the request uses the ID.
  auto [id, label] = TRY(resolveVersionTarget(c, *app, target));
  TRY(confirmDestructive("手动发布版本 " + label));
  return printData(TRY(call(c, "POST", versionRoute(id, "/publish"), emptyObject())));
}

base::Error versionAttach(const Args& args) {
  FlagSet fs("version attach");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* file = fs.String("file", "", "文件 ID");
  std::string* build = fs.String("build", "", "构建号");
  Args pos = TRY(parseFlags(fs, args));
  std::string vid, fid;
  // Without --version, "V F" gives version V and file F, and "V --file F" gives the same pair.
  // With "--version V", a lone positional is the file unless --file is set. The version and file
  // must both be non-empty after this.
  if (version->empty() && pos.size() >= 2) {
    vid = pos[0];
    fid = pos[1];
  } else if (version->empty() && pos.size() == 1) {
    vid = pos[0];
    fid = *file;
  } else {
    vid = *version;
    fid = file->empty() && pos.size() == 1 ? pos[0] : *file;
  }
  if (vid.empty() || fid.empty()) return usageErr("version attach 需要 <version_id> --file <file_id>");
  json::Object body;
  body["file_id"] = fid;
  // Sent even when --build is omitted, in which case it is an empty string.
  body["build_number"] = *build;
  return printData(TRY(call(commandClient(), "POST", versionRoute(vid, "/build"), json::Value(std::move(body)))));
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. submit and cancel-review share versionAction and differ only in their prompt texts
// and path.
const std::vector<Subcommand>& versionSubs() {
  static const std::vector<Subcommand> subs = {
      {{"list"}, versionList},
      {{"get", "show"}, versionGet},
      {{"create"}, versionCreate},
      {{"update"}, versionUpdate},
      {{"localizations"}, versionLocalizations},
      {{"submit"}, [](const Args& a) { return versionAction("submit", a, "提交版本 ", " 审核", "/submit"); }},
      {{"publish"}, versionPublish},
      {{"cancel-review"},
       [](const Args& a) { return versionAction("cancel-review", a, "撤销版本 ", " 审核", "/cancel-review"); }},
      {{"attach"}, versionAttach},
  };
  return subs;
}

// --- review ----------------------------------------------------------------------------

base::Error reviewReadiness(const Args& args) {
  FlagSet fs("review readiness");
  std::string* app = fs.String("app", "", "App ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*app, posAt(pos, 0)});
  if (id.empty()) return usageErr("review readiness 需要 --app");
  // The app ID goes into the query string here, not the path, so it is escaped with QueryEscape.
  return printData(TRY(call(commandClient(), "GET", "/api/account/readiness?app_id=" + base::QueryEscape(id))));
}

// Sends one file in the multipart field "file" and returns the raw reply. Errors are classified
// here, so callers can pass them straight on.
base::Result<std::string> uploadAttachment(const Client& c, const std::string& vid, const std::string& path) {
  auto r = c.doMultipartFiles(versionRoute(vid, "/review-attachments"), "file", {path});
  if (!r.ok()) return classifyRemote(r.error());
  return r;
}

base::Error reviewInfo(const Args& args) {
  FlagSet fs("review info");
  std::string* version = fs.String("version", "", "版本 ID");
  struct F { const char* flag; const char* key; const char* help; };
  static const F fields[] = {{"contact-first-name", "contact_first_name", "联系人名"},
                             {"contact-last-name", "contact_last_name", "联系人姓"},
                             {"contact-phone", "contact_phone", "联系电话"},
                             {"contact-email", "contact_email", "联系邮箱"},
                             {"demo-user", "demo_account_name", "演示账号"},
                             {"demo-pass", "demo_account_password", "演示密码"}};
  std::vector<std::string*> values;
  for (const auto& f : fields) values.push_back(fs.String(f.flag, "", f.help));
  bool* demoRequired = fs.Bool("demo-required", false, "是否需要演示账号");
  std::string* notes = fs.String("notes", "", "审核备注");
  std::string* attachment = fs.String("attachment", "", "审核附件文件路径");
  std::string* file = fs.String("file", "", "审核附件文件路径（--attachment 别名）");
  Args pos = TRY(parseFlags(fs, args));
  std::string vid = base::FirstNonEmpty({*version, posAt(pos, 0)});
  if (vid.empty()) return usageErr("review info 需要 --version <version_id>");
  json::Object body;
  // Relies on values having been filled in table order, as in versionLocalizations.
  for (size_t i = 0; i < std::size(fields); ++i) putGiven(body, fs, fields[i].flag, fields[i].key, *values[i]);
  putGiven(body, fs, "demo-required", "demo_account_required", *demoRequired);
  putGiven(body, fs, "notes", "notes", *notes);
  std::string path = base::FirstNonEmpty({*attachment, *file});
  Client c = commandClient();
  // These record which of the two writes took place; the output below is chosen from them.
  std::optional<std::string> detail, upload;
  // The details are posted before the upload. If this fails, no file is sent; if the upload fails
  // afterwards, the details have already been posted.
  if (!body.empty()) detail = TRY(call(c, "POST", versionRoute(vid, "/review-detail"), json::Value(std::move(body))));
  if (!path.empty()) upload = TRY(uploadAttachment(c, vid, path));
  // Two replies are merged into one object so that the command prints a single result. A reply
  // without usable data appears as a default JSON value.
  if (detail && upload) {
    printMembers({{"review_info", dataValue(*detail).value_or(json::Value())},
                  {"attachment", dataValue(*upload).value_or(json::Value())}});
    return {};
  }
  if (detail) return printData(*detail);
  if (upload) return printData(*upload);
  // With neither fields nor a file the command is a plain read of the current details.
  return printData(TRY(call(c, "GET", versionRoute(vid, "/review-detail"))));
}

base::Error reviewAttachment(const Args& args) {
  FlagSet fs("review attachment");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* file = fs.String("file", "", "附件文件路径");
  std::string* notes = fs.String("notes", "", "审核备注说明");
  Args pos = TRY(parseFlags(fs, args));
  std::string vid = *version, path = *file;
  // "V path" fills both values when --version is missing. Otherwise a single positional fills
  // whichever is absent: the path after "--version V", or the version after "--file path".
  if (vid.empty() && pos.size() >= 2) {
    vid = pos[0];
    path = pos[1];
  } else if (!vid.empty() && path.empty()) {
    path = posAt(pos, 0);
  } else if (!path.empty() && vid.empty()) {
    vid = posAt(pos, 0);
  }
  if (vid.empty() || path.empty()) return usageErr("review attachment 需要 --version <version_id> --file <path>");
  Client c = commandClient();
  std::string trimmed(base::TrimSpace(*notes));
  // Notes made up only of whitespace count as none and cause no request. Real notes are posted
  // before the file, so they remain if the upload then fails, and only the upload's reply is
  // printed.
  if (!trimmed.empty()) {
    json::Object body;
    body["notes"] = trimmed;
    TRY(call(c, "POST", versionRoute(vid, "/review-detail"), json::Value(std::move(body))));
  }
  return printData(TRY(uploadAttachment(c, vid, path)));
}

}  // namespace

base::Error cmdApp(const Args& args) {
  return runSubcommand(
      {
          {{"list"}, [](const Args& a) { return printGet("app list", a, kApps, false); }},
          {{"get", "show"}, appGet},
          {{"create"}, appsCreate},
          {{"update"}, appUpdate},
          {{"info"}, appInfo},
          {{"ratings", "reviews"}, appRatings},
      },
      args, "用法: vellumar app list|get|create|update|info|ratings [flags]",
      [](const std::string&) { return usageErr("app 支持 list|get|create|update|info|ratings"); });
}

// An empty argument list is answered here with the same text the fallback gives, before the
// subcommand table is consulted.
base::Error cmdBuild(const Args& args) {
  if (args.empty()) return usageErr("build 支持 list|get|upload|wait|compliance|info");
  return runSubcommand(
      {
          {{"list"}, buildList},
          {{"get"}, buildGet},
          {{"upload"}, cmdUpload},
          {{"wait"}, buildWait},
          {{"compliance"}, buildCompliance},
          {{"info"}, buildInfo},
      },
      args, "用法: vellumar build list|get|upload|wait|compliance|info [flags]",
      [](const std::string&) { return usageErr("build 支持 list|get|upload|wait|compliance|info"); });
}

// A shortcut that puts "wait" in front of a copy of the arguments: "--app A 7" runs as "build wait
// --app A 7", with the same flags and defaults.
base::Error cmdWaitBuild(const Args& args) {
  Args a = args;
  a.insert(a.begin(), "wait");
  return cmdBuild(a);
}

// Also the entry point for the words cmdReview forwards, so a change to submit, publish or
// cancel-review affects both command groups.
base::Error cmdVersion(const Args& args) {
  if (args.empty()) {
    return usageErr("版本命令需要子命令: list|get|create|update|localizations|submit|publish|cancel-review|attach");
  }
  return runSubcommand(versionSubs(), args,
                       "用法: vellumar version list|get|create|update|localizations|submit|publish|cancel-review|attach [flags]",
                       [](const std::string&) {
                         return usageErr("version 支持 list|get|create|update|localizations|submit|publish|cancel-review|attach");
                       });
}

base::Error cmdReview(const Args& args) {
  // Builds a handler that puts a version subcommand in front of the arguments. The word is
  // captured by value because the handler outlives this call, and a reference to the parameter
  // would dangle. "review cancel 42" becomes "version cancel-review 42", including its
  // confirmation.
  auto forward = [](std::string word) {
    return [word](const Args& a) {
      Args v = a;
      v.insert(v.begin(), word);
      return cmdVersion(v);
    };
  };
  return runSubcommand(
      {
          {{"readiness", "check"}, reviewReadiness},
          {{"info"}, reviewInfo},
          {{"attachment"}, reviewAttachment},
          {{"submit"}, forward("submit")},
          {{"publish"}, forward("publish")},
          {{"cancel", "cancel-review"}, forward("cancel-review")},
      },
      args, "用法: vellumar review readiness|info|attachment|submit|publish|cancel [flags]",
      [](const std::string&) { return usageErr("review 支持 readiness|info|attachment|submit|publish|cancel"); });
}

}  // namespace vellumar::cli
