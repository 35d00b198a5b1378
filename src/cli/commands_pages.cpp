// Custom product page and product-page test commands.
#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/store_util.h"
#include "net/client.h"

namespace vellumar::cli {

// Implements the custom-page and page-test commands. Each entry point takes an optional leading
// subcommand word, parses the remaining flags, settles the app from --app or the first positional,
// and sends its requests below that app's route. What a positional means therefore depends on
// whether --app was given, and the ID helpers decide that. Deletions ask for confirmation before
// the request goes out, and TRY leaves a function at the first error. The page check differs from
// the rest: it probes the page addresses with an HTTP client of its own.
base::Result<std::string> runAssetPlace(const Client& c, const std::string& appID, const std::string& versionID,
                                        const std::string& customPageID, const std::string& locale,
                                        const std::string& group, const std::string& slotType,
                                        const StringList& assetIDs, const StringList& files, bool replace);

namespace {


// Joins a single-value flag with its list form, the single value first: "a" with "b,c" gives a, b,
// c. Only the second argument is split, so a comma in the first stays part of the value. A blank
// single value is dropped, and duplicates are kept.
StringList idsOf(const std::string& one, const std::string& many) {
  StringList out;
  if (!base::IsBlank(one)) out.emplace_back(base::TrimSpace(one));
  for (auto& s : splitList(many)) out.push_back(s);
  return out;
}

// --- custom-page -----------------------------------------------------------------------------

base::Error pagePlace(const Args& args) {
  FlagSet fs("custom-page place");
  std::string* app = fs.String("app", "", "App ID");
  std::string* id = fs.String("id", "", "自定产品页 ID");
  std::string* page = fs.String("custom-page", "", "自定产品页 ID（--id 别名）");
  // The default is never empty, so --slot has to be looked at first further down; otherwise it
  // could not override this flag.
  std::string* type = fs.String("type", "header", "素材槽位类型: header | search | screenshot | preview");
  std::string* slot = fs.String("slot", "", "槽位别名（同 --type）");
  std::string* group = fs.String("group", "", "规格组（可选，如 HEADER_ARTWORK | SEARCH_RESULT_ARTWORK | IPHONE_DUO_PROFILE）");
  std::string* locale = fs.String("locale", "", "语言代码");
  std::string* assetID = fs.String("asset-id", "", "已上传素材 ID");
  std::string* assetIDs = fs.String("asset-ids", "", "已上传素材 ID 列表（逗号分隔）");
  std::string* file = fs.String("file", "", "本地素材文件");
  std::string* files = fs.String("files", "", "本地素材文件列表（逗号分隔）");
  bool* replace = fs.Bool("replace", false, "替换该槽位已有素材");
  Args pos = TRY(parseFlags(fs, args));
  // Order is --file, then --files, then positionals, and all of them are joined into one list.
  StringList paths = idsOf(*file, *files);
  paths.insert(paths.end(), pos.begin(), pos.end());
  // The version ID stays empty because the target is a page. When both page flags are given,
  // --custom-page wins over --id.
  auto r = runAssetPlace(commandClient(), *app, "", base::FirstNonEmpty({*page, *id}), *locale, *group,
                         base::FirstNonEmpty({*slot, *type}), idsOf(*assetID, *assetIDs), paths, *replace);
  // The error is handled by hand rather than with TRY, since it has to pass through classifyRemote
  // before it is returned.
  if (!r.ok()) return classifyRemote(r.error());
  return printData(*r);
}

// One set of flags serves every custom-page subcommand except place. The pointers hold defaults
// until parseFlags has run, and a value alone does not tell whether the user gave it; code that
// needs to know asks fs.
struct PageFlags {
  FlagSet fs;
  std::string *app, *id, *locID, *name, *url, *locale, *notes, *promo, *fromVersion, *deepLink;
  bool* visible;
  explicit PageFlags(const std::string& sub) : fs("custom-page " + sub) {
    app = fs.String("app", "", "App ID");
    id = fs.String("id", "", "页面 ID");
    locID = fs.String("loc-id", "", "页面本地化 ID");
    name = fs.String("name", "", "产品页名称");
    url = fs.String("url", "", "产品页 URL");
    locale = fs.String("locale", "", "语言代码");
    notes = fs.String("notes", "", "备注");
    promo = fs.String("promotional-text", "", "宣传文本");
    fromVersion = fs.String("from-version", "", "基于指定版本创建（版本 ID 或版本号）");
    deepLink = fs.String("deep-link", "", "深度链接 URL");
    // The default is true, so an update that sent this value unasked could show a hidden page
    // again; that is why it goes through putGiven.
    visible = fs.Bool("visible", true, "是否可见");
  }
};

// Finds the page among the positionals when --id is absent. "A P" and "--app A P" both give P, but
// a lone "A" gives nothing, as without --app it is the app.
std::string pageIDOf(const PageFlags& f, const Args& pos) {
  if (!f.id->empty()) return *f.id;
  if (pos.size() >= 2) return pos[1];
  if (f.fs.IsSet("app") && pos.size() == 1) return pos[0];
  return "";
}

base::Error pageCreate(PageFlags& f, const Client& c, const std::string& app) {
  if (f.name->empty()) return usageErr("custom-page create 需要 --name");
  // The texts are sent even when empty, whereas visible depends on its flag.
  json::Object body;
  body["name"] = *f.name;
  body["url"] = *f.url;
  body["locale"] = *f.locale;
  body["notes"] = *f.notes;
  putGiven(body, f.fs, "visible", "visible", *f.visible);
  // Without --from-version the command ends here with the plain route, and --deep-link plays no
  // part.
  if (f.fromVersion->empty()) return printData(TRY(call(c, "POST", appRoute(app, "/custom-pages"), json::Value(std::move(body)))));
  std::string from = *f.fromVersion;
  // Turns a version number into its ID: if the list has an entry whose version_string equals the
  // flag, that entry's id is sent. The lookup is only a help. When the request fails or nothing
  // matches, the value goes out as typed, so a version ID works either way.
  if (auto raw = c.Do("GET", appRoute(app, "/versions")); raw.ok()) {
    for (const auto& v : listOf(*raw)) {
      if (textOf(v, "id") == *f.fromVersion || textOf(v, "version_string") == *f.fromVersion) {
        from = textOf(v, "id");
        break;
      }
    }
  }
  body["from_version_id"] = from;
  if (!f.deepLink->empty()) body["deep_link"] = *f.deepLink;
  return printData(TRY(call(c, "POST", appRoute(app, "/custom-pages/from-version"), json::Value(std::move(body)))));
}

// Works in two styles. With a leading word it lists, creates, updates or deletes localizations;
// without one, the flags that were given decide between reading, writing a localization and
// changing the page.
base::Error pageLocalization(PageFlags& f, const Client& c, const std::string& app, const Args& pos) {
  std::string word;
  if (!pos.empty() && (pos[0] == "list" || pos[0] == "create" || pos[0] == "delete" || pos[0] == "update")) word = pos[0];
  std::string page = *f.id;
  const bool appGiven = f.fs.IsSet("app");
  // The word occupies the first positional, so in "--app A list P" the page is the second. Without
  // a word, "A P" and "--app A P" both lead to P.
  if (page.empty()) {
    if (!word.empty()) {
      if (appGiven && pos.size() >= 2) page = pos[1];
    } else if (pos.size() >= 2) {
      page = pos[1];
    } else if (appGiven && pos.size() == 1) {
      page = pos[0];
    }
  }
  if (page.empty()) {
    // A word needs a page to act on. Without a word, a missing page is no error and the app's
    // pages are listed instead.
    if (!word.empty()) return usageErr("custom-page localization {} 需要 --id <page_id>", word);
    return printData(TRY(call(c, "GET", appRoute(app, "/custom-pages"))));
  }
  const std::string pageRoute = appRoute(app, "/custom-pages/" + seg(page));
  const std::string locs = pageRoute + "/localizations";
  // The second positional counts as localization ID only when both --app and --id were given; in
  // the other forms that place already belongs to the page. "--app A --id P delete L" gives L.
  auto locOf = [&] {
    if (!f.locID->empty()) return *f.locID;
    if (appGiven && f.fs.IsSet("id") && pos.size() >= 2) return pos[1];
    return std::string();
  };
  if (word == "list") return printData(TRY(call(c, "GET", locs)));
  if (word == "create") {
    if (f.locale->empty()) return usageErr("custom-page localization create 需要 --locale");
    json::Object body;
    body["locale"] = *f.locale;
    body["promotional_text"] = *f.promo;
    return printData(TRY(call(c, "POST", locs, json::Value(std::move(body)))));
  }
  if (word == "update" || word == "delete") {
    std::string loc = locOf();
    if (loc.empty()) return usageErr("custom-page localization {} 需要 --loc-id <loc_id>", word);
    if (word == "delete") {
      // Has to stay ahead of the call: an error here returns through TRY and nothing is deleted.
      TRY(confirmDestructive("删除自定义产品页本地化 " + loc));
      return printData(TRY(call(c, "DELETE", locs + "/" + seg(loc))));
    }
    json::Object body;
    body["promotional_text"] = *f.promo;
    return printData(TRY(call(c, "PATCH", locs + "/" + seg(loc), json::Value(std::move(body)))));
  }
  // In the style without a word, the promotional text alone leads to a localization: --loc-id
  // changes an existing one, otherwise a new one is created and needs --locale.
  if (f.fs.IsSet("promotional-text")) {
    json::Object body;
    body["promotional_text"] = *f.promo;
    if (!f.locID->empty()) return printData(TRY(call(c, "PATCH", locs + "/" + seg(*f.locID), json::Value(std::move(body)))));
    if (f.locale->empty()) return usageErr("custom-page localization 需要 --locale");
    body["locale"] = *f.locale;
    return printData(TRY(call(c, "POST", locs, json::Value(std::move(body)))));
  }
  // These fields belong to the page itself, so the PATCH goes to the page route and not to its
  // localizations. If none was given the body stays empty, and the command turns into a listing.
  json::Object body;
  putGiven(body, f.fs, "locale", "locale", *f.locale);
  putGiven(body, f.fs, "url", "url", *f.url);
  putGiven(body, f.fs, "notes", "notes", *f.notes);
  putGiven(body, f.fs, "name", "name", *f.name);
  if (body.empty()) return printData(TRY(call(c, "GET", locs)));
  return printData(TRY(call(c, "PATCH", pageRoute, json::Value(std::move(body)))));
}

// --- page-test ----------------------------------------------------------------------------------

struct TestFlags {
  // As with the page flags, the pointers are filled by parseFlags, and fs tells a given value from
  // a default.
  FlagSet fs;
  std::string *app, *id, *name, *state, *treatment, *treatmentID, *appIcon, *url;
  int64_t* traffic;
  base::Duration* timeout;
  explicit TestFlags(const std::string& sub) : fs("page-test " + sub) {
    app = fs.String("app", "", "App ID");
    id = fs.String("id", "", "实验 ID");
    name = fs.String("name", "", "实验或方案名称");
    // The default of 50 is meant for create; an update sends traffic only when the flag was set.
    traffic = fs.Int("traffic", 50, "流量比例 1-100");
    state = fs.String("state", "", "实验状态");
    // Doubles as a name and an ID: create uses it to name the variant, while updating or deleting
    // a treatment uses it to find one.
    treatment = fs.String("treatment", "", "实验方案名称或 ID（create 时创建变体，treatments 时指定变体 ID）");
    treatmentID = fs.String("treatment-id", "", "实验方案 ID");
    appIcon = fs.String("app-icon", "", "变体图标名称");
    url = fs.String("url", "", "直接测试某个 URL");
    timeout = fs.Duration("timeout", std::chrono::seconds(10), "单页超时");
  }
};

// "--app A E" and "A E" both give E; a lone "A" without --app gives nothing, because the caller
// has already used it as the app.
std::string experimentIDOf(const TestFlags& f, const Args& pos) {
  if (!f.id->empty()) return *f.id;
  if (f.fs.IsSet("app") && pos.size() == 1) return pos[0];
  if (pos.size() >= 2) return pos[1];
  return "";
}

// One probe: HEAD, and GET when HEAD is not allowed; the record of the last
// answer or of the failure.
Members probe(const net::Client& client, const std::string& url) {
  // The clock starts before HEAD, so when GET follows, the latency covers both requests. A steady
  // clock keeps the figure right if the system time is changed meanwhile.
  auto start = std::chrono::steady_clock::now();
  net::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  req.maxBody = 4096;
  auto r = client.Do(base::Context::Background(), req);
  // 405 and 501 say that the method is not supported, not that the page is down, so they get a
  // second try with GET.
  if (r.ok() && (r->status == 405 || r->status == 501)) {
    req.method = "GET";
    r = client.Do(base::Context::Background(), req);
  }
  // url and latency_ms come first in both branches and "ok" is added next. pageCheck reads that
  // third member by position, so a new member has to go after it.
  Members rec = {{"url", url},
                 {"latency_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - start)
                                                         .count())}};
  if (!r.ok()) {
    rec.emplace_back("ok", false);
    rec.emplace_back("error", r.error().message());
  } else {
    // Status codes below 400 pass: 204 and 302 are fine, 404 and 500 are not.
    rec.emplace_back("ok", r->status < 400);
    rec.emplace_back("status", r->status);
  }
  return rec;
}

// Gathers addresses from --url and from the app's pages, probes them one after another and prints
// a record for each. Either source is enough, so app may be empty here.
base::Error pageCheck(TestFlags& f, const std::string& app) {
  StringList urls;
  if (!f.url->empty()) urls.push_back(*f.url);
  if (!app.empty()) {
    std::string raw = TRY(call(commandClient(), "GET", appRoute(app, "/custom-pages")));
    for (const auto& p : listOf(raw)) {
      // The address may come under any of these names. Each one that is filled adds an entry, and
      // duplicates are not removed, so a page can be probed more than once.
      for (const char* k : {"url", "productPageUrl", "product_page_url"}) {
        std::string u = textOf(p, k);
        if (!u.empty()) urls.push_back(u);
      }
    }
  }
  // Having nothing to probe counts as success. JSON output still gets an empty array, so a script
  // can parse it, and --quiet drops the message.
  if (urls.empty()) {
    if (opts.JSON) printValue(json::Value(json::Array{}));
    else if (!opts.Quiet) writeOut("没有可测试的页面 URL\n");
    return {};
  }
  std::string proxy;
  if (!opts.Proxy.empty() && net::ParseURL(opts.Proxy).ok()) proxy = opts.Proxy;
  auto client = net::NewClient(*f.timeout, proxy);
  if (!client.ok()) return client.error();
  std::vector<Members> records;
  // A failure is only remembered here: the remaining pages are still probed and the whole list is
  // printed before the command ends with exit code 2.
  bool failed = false;
  for (const auto& u : urls) {
    Members rec = probe(*client, u);
    // The third member is "ok".
    failed = failed || !(rec[2].second.isBool() && *rec[2].second.asBool());
    records.push_back(std::move(rec));
  }
  printMemberList(records);
  if (failed) return ExitErrorf(2, "部分页面不可访问");
  return {};
}

// Handles the variants of one experiment. The app and the experiment are required for all four
// actions; the treatment ID is needed for update and delete.
base::Error pageTreatments(TestFlags& f, const Client& c, const std::string& app, const Args& pos) {
  if (app.empty()) return usageErr("page-test treatments 需要 --app <app_id>");
  // A first positional that is not one of the four words leaves the action at list.
  std::string action = "list";
  if (!pos.empty() && (pos[0] == "list" || pos[0] == "create" || pos[0] == "delete" || pos[0] == "update")) action = pos[0];
  // The experiment has to come from the flag, because the second positional is read as the
  // treatment ID.
  if (f.id->empty()) return usageErr("page-test treatments {} 需要 --id <experiment_id>", action);
  // --treatment-id wins over --treatment, and the positional is the last resort: "update T" gives
  // T.
  std::string tid = base::FirstNonEmpty({*f.treatmentID, *f.treatment});
  if (tid.empty() && pos.size() >= 2) tid = pos[1];
  const std::string route = appRoute(app, "/experiments/" + seg(*f.id) + "/treatments");
  if (action == "list") return printData(TRY(call(c, "GET", route)));
  if (action == "create") {
    // When creating, --treatment serves as a name if --name is absent.
    std::string name = base::FirstNonEmpty({*f.name, *f.treatment});
    if (name.empty()) return usageErr("page-test treatments create 需要 --name 或 --treatment");
    json::Object body;
    body["name"] = name;
    body["app_icon_name"] = *f.appIcon;
    return printData(TRY(call(c, "POST", route, json::Value(std::move(body)))));
  }
  if (tid.empty()) return usageErr("page-test treatments {} 需要 --treatment <treatment_id>", action);
  if (action == "delete") {
    TRY(confirmDestructive("删除实验方案 " + tid));
    return printData(TRY(call(c, "DELETE", route + "/" + seg(tid))));
  }
  // Only the fields whose flags were given are put in, so an update of the name leaves the icon
  // out of the request.
  json::Object body;
  putGiven(body, f.fs, "name", "name", *f.name);
  putGiven(body, f.fs, "app-icon", "app_icon_name", *f.appIcon);
  return printData(TRY(call(c, "PATCH", route + "/" + seg(tid), json::Value(std::move(body)))));
}

// Creates an experiment and, with --treatment, its first variant. These are two requests: if the
// second fails, its error is returned although the experiment already exists on the server.
base::Error pageTestCreate(TestFlags& f, const Client& c, const std::string& app) {
  if (f.name->empty()) return usageErr("page-test create 需要 --name");
  json::Object body;
  body["name"] = *f.name;
  body["traffic_proportion"] = *f.traffic;
  std::string raw = TRY(call(c, "POST", appRoute(app, "/experiments"), json::Value(std::move(body))));
  if (f.treatment->empty()) return printData(raw);
  // The new experiment's ID is needed for the second route. A reply without usable data becomes a
  // null value, its ID reads as empty, and the reply is printed as it came without a second
  // request.
  json::Value exp = dataValue(raw).value_or(json::Value());
  std::string eid = textOf(exp, "id");
  if (eid.empty()) return printData(raw);
  json::Object tb;
  tb["name"] = *f.treatment;
  tb["app_icon_name"] = *f.appIcon;
  std::string traw =
      TRY(call(c, "POST", appRoute(app, "/experiments/" + seg(eid) + "/treatments"), json::Value(std::move(tb))));
  // Both replies are printed as one object, so the output remains a single JSON value.
  printMembers({{"experiment", exp}, {"treatment", dataValue(traw).value_or(json::Value())}});
  return {};
}

}  // namespace

base::Error cmdCustomPage(const Args& argsIn) {
  if (subcommandHelp("用法: vellumar custom-page list|create|update|delete|versions|localization|place --app <app_id> [flags]",
                     argsIn)) {
    return {};
  }
  static const std::vector<std::string> words = {"list", "place", "create", "delete", "update", "versions", "localization"};
  Args args = argsIn;
  // A first argument that is not a known word stays in place as a positional: "custom-page A"
  // lists the pages of app A.
  std::string sub = "list";
  if (!args.empty() && std::find(words.begin(), words.end(), args[0]) != words.end()) {
    sub = args[0];
    args.erase(args.begin());
  }
  // Branches off before the flags are parsed, since place has its own set, with flags such as
  // --slot that the common one does not know.
  if (sub == "place") return pagePlace(args);
  PageFlags f(sub);
  Args pos = TRY(parseFlags(f.fs, args));
  // Without --app the first positional is the app. pageIDOf follows the same reading, so the two
  // have to be changed together.
  std::string app = base::FirstNonEmpty({*f.app, posAt(pos, 0)});
  if (app.empty()) return usageErr("custom-page 需要 --app <app_id>");
  Client c = commandClient();
  const std::string pages = appRoute(app, "/custom-pages");
  if (sub == "list") return printData(TRY(call(c, "GET", pages)));
  if (sub == "create") return pageCreate(f, c, app);
  if (sub == "localization") return pageLocalization(f, c, app, pos);
  std::string page = pageIDOf(f, pos);
  // The page is picked out of the app's full list. Without a page ID the whole list is printed,
  // and an ID that is not in it ends with exit code 3.
  if (sub == "versions") {
    std::string raw = TRY(call(c, "GET", pages));
    if (page.empty()) return printData(raw);
    for (const auto& p : listOf(raw)) {
      if (textOf(p, "id") == page) {
        printValue(p);
        return {};
      }
    }
    return ExitErrorf(3, fmt::format("未找到自定义产品页 {}", page));
  }
  if (page.empty()) return usageErr("custom-page {} 需要 --id <page_id>", sub);
  if (sub == "delete") {
    TRY(confirmDestructive("删除自定义产品页 " + page));
    return printData(TRY(call(c, "DELETE", pages + "/" + seg(page))));
  }
  // What remains is update. Each field depends on its own flag, so that defaults such as
  // visible=true do not overwrite stored values.
  json::Object body;
  putGiven(body, f.fs, "visible", "visible", *f.visible);
  putGiven(body, f.fs, "name", "name", *f.name);
  putGiven(body, f.fs, "url", "url", *f.url);
  putGiven(body, f.fs, "notes", "notes", *f.notes);
  putGiven(body, f.fs, "locale", "locale", *f.locale);
  return printData(TRY(call(c, "PATCH", pages + "/" + seg(page), json::Value(std::move(body)))));
}

base::Error cmdPageTest(const Args& argsIn) {
  if (subcommandHelp("用法: vellumar page-test check|list|create|update|delete|start|stop|treatments --app <app_id> [flags]",
                     argsIn)) {
    return {};
  }
  static const std::vector<std::string> words = {"run",    "check", "list", "create", "update",
                                                 "delete", "start", "stop", "treatment", "treatments"};
  Args args = argsIn;
  // run is both the default and a synonym of check, so "page-test --url U" probes U without any
  // subcommand.
  std::string sub = "run";
  if (!args.empty() && std::find(words.begin(), words.end(), args[0]) != words.end()) {
    sub = args[0];
    args.erase(args.begin());
  }
  TestFlags f(sub);
  Args pos = TRY(parseFlags(f.fs, args));
  std::string app = base::FirstNonEmpty({*f.app, posAt(pos, 0)});
  // Comes before the test for an empty app, because a check with --url needs none.
  if (sub == "run" || sub == "check") return pageCheck(f, app);
  Client c = commandClient();
  // Also ahead of that test: pageTreatments makes its own, with a message that names the
  // subcommand.
  if (sub == "treatments" || sub == "treatment") return pageTreatments(f, c, app, pos);
  if (app.empty()) return usageErr("page-test {} 需要 --app <app_id>", sub);
  const std::string exps = appRoute(app, "/experiments");
  if (sub == "list") return printData(TRY(call(c, "GET", exps)));
  if (sub == "create") return pageTestCreate(f, c, app);
  std::string eid = experimentIDOf(f, pos);
  if (eid.empty()) return usageErr("page-test {} 需要 --id <experiment_id>", sub);
  const std::string one = exps + "/" + seg(eid);
  if (sub == "delete") {
    TRY(confirmDestructive("删除产品页实验 " + eid));
    return printData(TRY(call(c, "DELETE", one)));
  }
  json::Object body;
  // start and stop are updates with a fixed state. Other flags given with them, such as --name,
  // are not sent.
  if (sub == "start" || sub == "stop") {
    body["state"] = sub == "start" ? "RUNNING" : "STOPPED";
  } else {
    putGiven(body, f.fs, "name", "name", *f.name);
    putGiven(body, f.fs, "state", "state", *f.state);
    // Sent only if the flag was given and lies within 1 to 100. With 0 or 101 the field is left
    // out, and the other fields still go.
    if (f.fs.IsSet("traffic") && *f.traffic >= 1 && *f.traffic <= 100) body["traffic_proportion"] = *f.traffic;
  }
  return printData(TRY(call(c, "PATCH", one, json::Value(std::move(body)))));
}

}  // namespace vellumar::cli
