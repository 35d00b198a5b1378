// TestFlight, in-app purchase, pricing, privacy and Game Center commands.
#include <algorithm>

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

// Turns store-related subcommands into HTTP requests to the engine and prints the replies. A
// handler typically parses its flags, takes missing IDs from positional arguments, rejects
// incomplete input with a usage error, builds a route with appRoute and passes the response to
// printData. Some TestFlight handlers look up a default build, group or version first, which costs
// extra requests. Deletions ask for confirmation after the IDs are known and before the request
// goes out. The in-app purchase and Game Center commands first reduce several spellings to a
// subcommand plus an action, then share common code, so the order in which words and positionals
// are consumed matters.
json::Value emptyObject() { return json::Value(json::Object{}); }
// Keeps the input order, and an empty list becomes an empty JSON array, not null.
json::Value listValue(const StringList& items) {
  json::Array a;
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}

// --- testflight -------------------------------------------------------------------------

constexpr const char* kTFWords =
    "groups|create-group|delete-group|testers|add-tester|remove-tester|whats-new|beta-notes|beta-submit|distribute|"
    "submit";

// Flag set and --app flag shared by the testflight handlers. Members are initialised in
// declaration order, so fs must stay declared before app, whose initialiser registers a flag on
// it.
struct TF {
  FlagSet fs;
  std::string* app;
  explicit TF(const std::string& word) : fs("testflight " + word), app(fs.String("app", "", "App ID")) {}
};

base::Error tfGroups(const Args& args) {
  TF t("groups");
  Args pos = TRY(parseFlags(t.fs, args));
  // The flag takes precedence over the first positional. posAt yields an empty string for a
  // missing position, and the check below relies on that.
  std::string id = base::FirstNonEmpty({*t.app, posAt(pos, 0)});
  if (id.empty()) return usageErr("testflight groups 需要 --app");
  return printData(TRY(call(commandClient(), "GET", appRoute(id, "/beta-groups"))));
}

// Creates a group under the app. The type is forwarded as typed, without a local check against the
// two values named in the help text, and the public link setting is sent even when the flag is
// left out.
base::Error tfCreateGroup(const Args& args) {
  TF t("create-group");
  std::string* name = t.fs.String("name", "", "分组名称");
  std::string* type = t.fs.String("type", "EXTERNAL", "INTERNAL | EXTERNAL");
  bool* publicLink = t.fs.Bool("public-link", false, "启用公开链接");
  Args pos = TRY(parseFlags(t.fs, args));
  std::string id = base::FirstNonEmpty({*t.app, posAt(pos, 0)});
  if (id.empty() || name->empty()) return usageErr("testflight create-group 需要 --app 与 --name");
  json::Object body;
  body["name"] = *name;
  body["type"] = *type;
  body["public_link_enabled"] = *publicLink;
  return printData(TRY(call(commandClient(), "POST", appRoute(id, "/beta-groups"), json::Value(std::move(body)))));
}

// Deletes one group after confirmation. The IDs are accepted either as flags or as two
// positionals.
base::Error tfDeleteGroup(const Args& args) {
  TF t("delete-group");
  std::string* group = t.fs.String("group", "", "Group ID");
  Args pos = TRY(parseFlags(t.fs, args));
  std::string app, gid;
  // With --app A1 G2 the single positional is the group. With A1 G2 and no --app, the first is the
  // app and the second the group. A lone positional without --app can only be the group, so the
  // app stays empty and the command ends in a usage error.
  if (t.fs.IsSet("app") || pos.size() < 2) {
    app = *t.app;
    gid = group->empty() ? posAt(pos, 0) : *group;
  } else {
    app = pos[0];
    gid = pos[1];
  }
  if (app.empty() || gid.empty()) return usageErr("testflight delete-group 需要 --app <app_id> --group <group_id>");
  // TRY returns early when confirmation fails, so this has to stay ahead of the DELETE.
  TRY(confirmDestructive("删除测试分组 " + gid));
  return printData(TRY(call(commandClient(), "DELETE", appRoute(app, "/beta-groups/" + seg(gid)))));
}

// Lists testers by fetching the beta groups and flattening the testers array inside each one.
// Someone who belongs to two groups therefore appears twice, once per group.
base::Error tfTesters(const Args& args) {
  TF t("testers");
  std::string* group = t.fs.String("group", "", "可选按分组 ID 筛选");
  Args pos = TRY(parseFlags(t.fs, args));
  std::string id = base::FirstNonEmpty({*t.app, posAt(pos, 0)});
  if (id.empty()) return usageErr("testflight testers 需要 --app");
  std::string raw = TRY(call(commandClient(), "GET", appRoute(id, "/beta-groups")));
  std::vector<Members> out;
  for (const auto& g : listOf(raw)) {
    // The filter accepts either the exact group ID or the group name regardless of letter case.
    if (!group->empty() && textOf(g, "id") != *group && !base::EqualFold(textOf(g, "name"), *group)) continue;
    const json::Value* testers = g.find("testers");
    // A group without a testers array adds no rows and is not an error.
    if (!testers || !testers->isArray()) continue;
    for (const auto& tester : *testers->asArray()) {
      // The group fields go in first so that they lead each printed row, ahead of the tester's own
      // fields.
      Members o = {{"group_id", textOf(g, "id")}, {"group_name", textOf(g, "name")}};
      if (const json::Object* m = tester.asObject()) {
        for (const auto& [k, v] : *m) {
          // C++17 does not let a lambda capture a structured binding, so the key gets an ordinary
          // reference first.
          const std::string& key = k;
          auto same = std::find_if(o.begin(), o.end(), [&](const auto& e) { return e.first == key; });
          // When the tester already carries a field such as group_id, its value replaces the
          // seeded one in place. Appending it instead would give the row the same key twice.
          if (same != o.end()) same->second = v;
          else o.emplace_back(k, v);
        }
      }
      out.push_back(std::move(o));
    }
  }
  printMemberList(out);
  return {};
}

// Adds one tester to a group. Positionals are not consulted, so the app, group and email must come
// as flags; the first and last name are sent even when empty.
base::Error tfAddTester(const Args& args) {
  TF t("add-tester");
  std::string* group = t.fs.String("group", "", "Group ID");
  std::string* email = t.fs.String("email", "", "测试员邮箱");
  std::string* first = t.fs.String("first-name", "", "名");
  std::string* last = t.fs.String("last-name", "", "姓");
  TRY(parseFlags(t.fs, args));
  if (t.app->empty() || group->empty() || email->empty()) return usageErr("testflight add-tester 需要 --app --group --email");
  json::Object body;
  body["email"] = *email;
  body["first_name"] = *first;
  body["last_name"] = *last;
  return printData(TRY(call(commandClient(), "POST", appRoute(*t.app, "/beta-groups/" + seg(*group) + "/testers"),
                            json::Value(std::move(body)))));
}

// Removes one tester from one group after confirmation. As with adding, the IDs are read from
// flags only.
base::Error tfRemoveTester(const Args& args) {
  TF t("remove-tester");
  std::string* group = t.fs.String("group", "", "Group ID");
  std::string* tester = t.fs.String("tester", "", "Tester ID");
  TRY(parseFlags(t.fs, args));
  if (t.app->empty() || group->empty() || tester->empty()) {
    return usageErr("testflight remove-tester 需要 --app --group --tester");
  }
  TRY(confirmDestructive("移除测试员 " + *tester));
  return printData(TRY(call(commandClient(), "DELETE",
                            appRoute(*t.app, "/beta-groups/" + seg(*group) + "/testers/" + seg(*tester)))));
}

// Reads or updates the release notes of a version in one locale. Unlike most handlers here, a
// positional is taken as the text and not as the app ID.
base::Error tfWhatsNew(const Args& args) {
  TF t("whats-new");
  std::string* version = t.fs.String("version", "", "版本 ID");
  std::string* locale = t.fs.String("locale", "en-US", "语言代码");
  std::string* text = t.fs.String("text", "", "更新说明内容（传入则更新，否则读取）");
  Args pos = TRY(parseFlags(t.fs, args));
  Client c = commandClient();
  std::string vid = *version;
  // Without --version, the first ID in the app's version list is used. This needs a request, so
  // the usage error below can also mean that the list was empty.
  if (vid.empty() && !t.app->empty()) vid = firstID(TRY(call(c, "GET", appRoute(*t.app, "/versions"))));
  if (vid.empty()) return usageErr("testflight whats-new 需要 --version 或 --app");
  const std::string route = "/api/account/versions/" + seg(vid) + "/localizations";
  // The write is chosen by whether --text was given, not by its content, so an explicit empty
  // --text sends an empty string and does not fall back to reading.
  if (t.fs.IsSet("text") || !pos.empty()) {
    json::Object body;
    body["locale"] = *locale;
    body["whats_new"] = text->empty() ? posAt(pos, 0) : *text;
    return printData(TRY(call(c, "POST", route, json::Value(std::move(body)))));
  }
  json::Value data = TRY(dataValue(TRY(call(c, "GET", route))));
  const json::Value* locs = data.find("localizations");
  if (locs && locs->isArray()) {
    for (const auto& l : *locs->asArray()) {
      // The engine returns the localizations together, so the wanted one is picked out here. Case
      // is ignored, so en-us finds en-US, and the output shows the spelling from the reply.
      if (!base::EqualFold(textOf(l, "locale"), *locale)) continue;
      const json::Value* wn = l.find("whats_new");
      printMembers({{"version_id", vid}, {"locale", textOf(l, "locale")}, {"whats_new", wn ? *wn : json::Value()}});
      return {};
    }
  }
  // When no entry matches the locale, whatever the reply holds under localizations is printed,
  // which shows the locales that do exist.
  printValue(locs ? *locs : json::Value());
  return {};
}

// Reads or replaces the test notes of a build. Empty text selects the read, so passing an empty
// --whats-new shows the current notes and does not blank them.
base::Error tfBetaNotes(const Args& args) {
  TF t("beta-notes");
  std::string* build = t.fs.String("build", "", "Build ID");
  std::string* locale = t.fs.String("locale", "en-US", "语言代码");
  std::string* whatsNew = t.fs.String("whats-new", "", "测试说明内容（传入则更新，否则读取）");
  std::string* text = t.fs.String("text", "", "测试说明内容（--whats-new 别名）");
  std::string* notes = t.fs.String("notes", "", "测试说明内容（--whats-new 别名）");
  Args pos = TRY(parseFlags(t.fs, args));
  std::string app = base::FirstNonEmpty({*t.app, posAt(pos, 0)});
  if (app.empty()) return usageErr("testflight beta-notes 需要 --app <app_id>");
  Client c = commandClient();
  std::string bid = *build;
  if (bid.empty()) bid = firstID(TRY(call(c, "GET", appRoute(app, "/builds"))));
  if (bid.empty()) return usageErr("testflight beta-notes 需要 --build <build_id>");
  // Three flags feed the same field, and the first non-empty one wins in this order.
  std::string body = base::FirstNonEmpty({*whatsNew, *text, *notes});
  // A positional counts as the text only when the app came from --app; otherwise pos[0] is already
  // the app ID. So --app A1 with the positional "Fixed login" writes that text, while a lone A1
  // reads the notes of app A1.
  if (body.empty() && !t.app->empty() && !pos.empty()) body = pos[0];
  const std::string route = appRoute(app, "/builds/" + seg(bid) + "/beta-notes");
  if (body.empty()) return printData(TRY(call(c, "GET", route)));
  json::Object o;
  o["locale"] = *locale;
  o["whats_new"] = body;
  return printData(TRY(call(c, "PUT", route, json::Value(std::move(o)))));
}

// Submits a build for beta review, using the first listed build when none is named.
base::Error tfBetaSubmit(const Args& args) {
  TF t("beta-submit");
  std::string* buildFlag = t.fs.String("build", "", "Build ID");
  Args pos = TRY(parseFlags(t.fs, args));
  std::string app = *t.app, build = *buildFlag;
  // Positionals fill only what the flags left open. A1 B2 gives app A1 and build B2; --app A1 B2
  // gives the same pair; --build B2 A1 takes A1 as the app.
  if (app.empty() && !pos.empty()) {
    app = pos[0];
    if (build.empty() && pos.size() >= 2) build = pos[1];
  } else if (build.empty() && !pos.empty()) {
    build = pos[0];
  }
  if (app.empty()) return usageErr("testflight beta-submit 需要 --app <app_id>");
  Client c = commandClient();
  if (build.empty()) build = firstID(TRY(call(c, "GET", appRoute(app, "/builds"))));
  if (build.empty()) return usageErr("testflight beta-submit 需要 --build <build_id>");
  return printData(TRY(call(c, "POST", appRoute(app, "/builds/" + seg(build) + "/beta-submit"), emptyObject())));
}

// Sends a build to a group. The distribute and submit words both arrive here, and the word affects
// only the flag set's name and the messages.
base::Error tfDistribute(const std::string& word, const Args& args) {
  TF t(word);
  std::string* groupFlag = t.fs.String("group", "", "Group ID");
  std::string* buildFlag = t.fs.String("build", "", "Build ID");
  Args pos = TRY(parseFlags(t.fs, args));
  std::string app = base::FirstNonEmpty({*t.app, posAt(pos, 0)});
  if (app.empty()) return usageErr("testflight {} 需要 --app <app_id>", word);
  Client c = commandClient();
  std::string group = *groupFlag, build = *buildFlag;
  // Each missing ID costs one lookup. With only an app given, the first listed group and the first
  // listed build are used.
  if (group.empty()) group = firstID(TRY(call(c, "GET", appRoute(app, "/beta-groups"))));
  if (build.empty()) build = firstID(TRY(call(c, "GET", appRoute(app, "/builds"))));
  // Checked after the lookups, because an app without groups or builds leaves an ID empty and
  // would yield a route with a blank segment or a blank build_id.
  if (group.empty() || build.empty()) {
    return usageErr("testflight {} 需要 --app --group --build（当前未找到可用分组或构建）", word);
  }
  json::Object body;
  body["build_id"] = build;
  return printData(
      TRY(call(c, "POST", appRoute(app, "/beta-groups/" + seg(group) + "/distribute"), json::Value(std::move(body)))));
}

// --- iap -----------------------------------------------------------------------------------

struct IAPIDs {
  std::string app, iap;
};

// An app and a purchase: both positionals when --app is empty and two remain.
IAPIDs twoIAP(const std::string& app, const std::string& id, const Args& pos) {
  // Examples: A1 I2 without --app gives app A1 and purchase I2, and --app A1 I2 gives the same
  // pair.
  if (app.empty() && pos.size() >= 2) return {pos[0], pos[1]};
  // With a single positional and no --app, the app stays empty, and the check in iapRun turns that
  // into a usage error.
  return {app, id.empty() ? posAt(pos, 0) : id};
}

// Runs one purchase subcommand whose name and action cmdIAP has already normalised. Flags are
// registered per subcommand, then requests that need only an app are handled, then the screenshot
// upload, then everything that addresses an existing purchase.
base::Error iapRun(const std::string& sub, std::string action, const Args& args) {
  FlagSet fs("iap " + sub);
  std::string* app = fs.String("app", "", "App ID");
  // Stays null for list, create and subscription-group. Those return before the first dereference,
  // so a new subcommand that needs an ID must register the flag above.
  std::string* id = nullptr;
  std::map<std::string, std::string*> f;
  // Stores the flag's value pointer under its name, so the branches below can fetch values by name
  // after parsing.
  auto str = [&](const char* name, const char* def, const char* help) { f[name] = fs.String(name, def, help); };
  if (sub == "create") {
    str("product-id", "", "商品 ID");
    str("name", "", "参考名称");
    str("type", "CONSUMABLE", "商品类型");
    str("price", "0.99", "价格");
  } else if (sub == "update") {
    id = fs.String("id", "", "IAP ID");
    str("name", "", "参考名称");
    str("price", "", "价格档位");
    str("state", "", "状态");
    str("description", "", "说明");
  } else if (sub == "delete") {
    id = fs.String("id", "", "IAP ID");
  } else if (sub == "price") {
    id = fs.String("id", "", "IAP ID");
    str("price", "", "价格或价格点 ID");
    str("territory", "USA", "地区代码，如 USA");
  } else if (sub == "localization") {
    id = fs.String("id", "", "IAP ID");
    str("locale", "", "语言代码");
    str("name", "", "显示名称");
    str("description", "", "说明");
    str("file", "", "批量本地化 JSON 文件");
  } else if (sub == "screenshot") {
    id = fs.String("id", "", "IAP ID");
    str("file", "", "审核截图路径 (.png/.jpg)");
  } else if (sub == "subscription-group") {
    str("name", "", "订阅组参考名称");
  }
  Args pos = TRY(parseFlags(fs, args));
  Client c = commandClient();
  // at() throws for a name that was not registered for the current subcommand, so a branch may ask
  // only for flags that its own setup declared.
  auto v = [&](const char* name) { return *f.at(name); };

  if (sub == "list" || sub == "create" || sub == "subscription-group") {
    std::string appID = base::FirstNonEmpty({*app, posAt(pos, 0)});
    if (sub == "list") {
      if (appID.empty()) return usageErr("iap list 需要 --app");
      return printData(TRY(call(c, "GET", appRoute(appID, "/iaps"))));
    }
    if (sub == "create") {
      if (appID.empty() || v("product-id").empty()) return usageErr("iap create 需要 --app 与 --product-id");
      json::Object body;
      body["product_id"] = v("product-id");
      body["reference_name"] = v("name");
      // The type and price flags have defaults, so a create without them still sends CONSUMABLE
      // and 0.99.
      body["type"] = v("type");
      body["price_point"] = v("price");
      return printData(TRY(call(c, "POST", appRoute(appID, "/iaps"), json::Value(std::move(body)))));
    }
    if (appID.empty()) return usageErr("iap subscription-group 需要 --app <app_id>");
    // Giving --name is enough to create a group; the word create is needed only when the name
    // comes as a positional.
    if (action == "create" || !v("name").empty()) {
      std::string name = v("name");
      // A positional can be the name only when --app supplied the app. With --app A1 create Gold
      // the name is Gold, but in create Gold alone that word is already the app ID.
      if (name.empty() && !app->empty()) name = posAt(pos, 0);
      if (name.empty()) return usageErr("iap subscription-group create 需要 --name <reference_name>");
      json::Object body;
      body["reference_name"] = name;
      return printData(TRY(call(c, "POST", appRoute(appID, "/subscription-groups"), json::Value(std::move(body)))));
    }
    return printData(TRY(call(c, "GET", appRoute(appID, "/subscription-groups"))));
  }
  if (sub == "screenshot") {
    std::string a = *app, i = *id, file = v("file");
    size_t next = 0;
    // Positionals fill the empty slots in the order app, purchase, file. With --id I2 A1 shot.png
    // the app becomes A1, the ID stays I2 and the file is shot.png.
    for (std::string* s : {&a, &i, &file}) {
      if (s->empty() && next < pos.size()) *s = pos[next++];
    }
    if (a.empty() || i.empty() || file.empty()) {
      return usageErr("iap screenshot 需要 --app <app_id> --id <iap_id> --file <path>");
    }
    // The upload uses the client's multipart method directly instead of call, so a failure is
    // passed through classifyRemote here.
    auto r = c.doMultipartFiles(appRoute(a, "/iaps/" + seg(i) + "/screenshot"), "file", {file});
    if (!r.ok()) return classifyRemote(r.error());
    return printData(*r);
  }
  IAPIDs ids = twoIAP(*app, *id, pos);
  if (ids.app.empty() || ids.iap.empty()) return usageErr("iap {} 需要 --app <app_id> --id <iap_id>", sub);
  const std::string route = appRoute(ids.app, "/iaps/" + seg(ids.iap));
  if (sub == "update") {
    json::Object body;
    // Some flag names differ from the JSON keys: --name is sent as reference_name and --price as
    // price_point.
    putGiven(body, fs, "name", "reference_name", v("name"));
    putGiven(body, fs, "price", "price_point", v("price"));
    putGiven(body, fs, "state", "state", v("state"));
    putGiven(body, fs, "description", "description", v("description"));
    return printData(TRY(call(c, "PATCH", route, json::Value(std::move(body)))));
  }
  if (sub == "delete") {
    TRY(confirmDestructive("删除内购 " + ids.iap));
    return printData(TRY(call(c, "DELETE", route)));
  }
  if (sub == "price") {
    // A --price value selects the write even without the word set. The word set without a price is
    // refused below, and the remaining cases read the price points.
    if (action == "set" || !v("price").empty()) {
      if (v("price").empty()) return usageErr("iap price set 需要 --price <price_point>");
      json::Object body;
      body["price_point"] = v("price");
      // The one --territory value is sent under both keys, so the price's territory and the base
      // territory are the same in this request.
      body["territory"] = v("territory");
      body["base_territory"] = v("territory");
      return printData(TRY(call(c, "PUT", route + "/price", json::Value(std::move(body)))));
    }
    return printData(TRY(call(c, "GET", route + "/price-points?territory=" + base::QueryEscape(v("territory")))));
  }
  // localization
  if (!v("file").empty()) {
    auto text = readSmallFile(v("file"));
    if (!text.ok()) return usageErr("读取本地化文件失败: {}", text.error());
    auto parsed = json::Parse(*text);
    if (!parsed.ok()) return validationErr("本地化 JSON 格式错误: {}", parsed.error());
    const json::Array* items = parsed->asArray();
    // Starts false when the JSON is not an array, and one element that is not an object makes it
    // false for good. An empty array passes and is sent as an empty list.
    bool objects = items != nullptr;
    if (items) {
      for (const auto& i : *items) objects = objects && i.isObject();
    }
    if (!objects) return validationErr("本地化 JSON 格式错误: {}", "expected a list of objects");
    json::Object body;
    body["localizations"] = *parsed;
    return printData(TRY(call(c, "PUT", route + "/localizations", json::Value(std::move(body)))));
  }
  // Either --locale or --name signals a write, and a write needs both. Giving only --locale is
  // therefore a usage error and not a filtered read.
  if (action == "set" || action == "upsert" || !v("locale").empty() || !v("name").empty()) {
    if (v("locale").empty() || v("name").empty()) return usageErr("iap localization set 需要 --locale 与 --name");
    json::Object body;
    body["locale"] = v("locale");
    body["name"] = v("name");
    body["description"] = v("description");
    return printData(TRY(call(c, "PUT", route + "/localizations", json::Value(std::move(body)))));
  }
  return printData(TRY(call(c, "GET", route + "/localizations")));
}

}  // namespace

// Dispatches the testflight words to their handlers. The same word list feeds the usage text and
// the error for an unknown word, so the two agree; a new handler also needs its word added to
// kTFWords.
base::Error cmdTestflight(const Args& args) {
  return runSubcommand(
      {
          {{"groups", "list"}, tfGroups},
          {{"create-group"}, tfCreateGroup},
          {{"delete-group"}, tfDeleteGroup},
          {{"testers"}, tfTesters},
          {{"add-tester"}, tfAddTester},
          {{"remove-tester"}, tfRemoveTester},
          {{"whats-new"}, tfWhatsNew},
          {{"beta-notes"}, tfBetaNotes},
          {{"beta-submit"}, tfBetaSubmit},
          {{"distribute"}, [](const Args& a) { return tfDistribute("distribute", a); }},
          {{"submit"}, [](const Args& a) { return tfDistribute("submit", a); }},
      },
      args, std::string("用法: vellumar testflight ") + kTFWords + " [flags]",
      [](const std::string&) { return usageErr("testflight 支持 {}", kTFWords); });
}

// Normalises the command line for iapRun: the first word becomes the subcommand, an optional
// second word the action, and what remains goes on as flags and positionals.
base::Error cmdIAP(const Args& args) {
  if (subcommandHelp("用法: vellumar iap list|create|update|delete|localization|price|screenshot|subscription-group [flags]",
                     args)) {
    return {};
  }
  auto unknown = [] { return usageErr("iap 支持 list|create|update|delete|localization|price|screenshot|subscription-group"); };
  if (args.empty()) return unknown();
  std::string sub = args[0];
  // The plural forms are folded before the lookup, so the map and iapRun deal with one spelling
  // each.
  if (sub == "localizations") sub = "localization";
  if (sub == "subscription-groups") sub = "subscription-group";
  // Doubles as the list of valid subcommands and of the action words each accepts. An empty list
  // means the next word is never taken as an action.
  static const std::map<std::string, std::vector<std::string>> actions = {
      {"list", {}}, {"create", {}}, {"update", {}}, {"delete", {}}, {"screenshot", {}},
      {"price", {"points", "show", "set"}},
      {"localization", {"list", "get", "set", "upsert"}},
      {"subscription-group", {"list", "create"}},
  };
  auto it = actions.find(sub);
  if (it == actions.end()) return unknown();
  Args rest(args.begin() + 1, args.end());
  std::string action;
  // The action word must directly follow the subcommand. In price set --app A1 it is removed and
  // kept as the action; in price A1 I2 nothing matches, so both words stay positionals.
  if (!rest.empty() && std::find(it->second.begin(), it->second.end(), rest[0]) != it->second.end()) {
    action = rest[0];
    rest.erase(rest.begin());
  }
  return iapRun(sub, action, rest);
}

// Reads or changes an app's price and availability. When there are arguments, the first is taken
// as the action, so flags have to follow it.
base::Error cmdPricing(const Args& args) {
  if (subcommandHelp("用法: vellumar pricing show|set|points|territories|availability [flags]", args)) return {};
  std::string action = args.empty() ? "show" : args[0];
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  FlagSet fs("pricing " + action);
  std::string* app = fs.String("app", "", "App ID");
  std::string* price = fs.String("price", "", "设置价格档位，如 4.99");
  std::string* currency = fs.String("currency", "USD", "货币代码");
  std::string* territory = fs.String("territory", "US", "基准地区");
  std::string* territories = fs.String("territories", "", "可用地区列表（逗号分隔）");
  bool* newTerritories = fs.Bool("new-territories", true, "自动上架新国家/地区");
  Args pos = TRY(parseFlags(fs, rest));
  std::string id = base::FirstNonEmpty({*app, posAt(pos, 0)});
  if (id.empty()) return usageErr("pricing 需要 --app");
  Client c = commandClient();
  if (action == "show" || action == "price") return printData(TRY(call(c, "GET", appRoute(id, "/price"))));
  if (action == "set") {
    // Only the price is mandatory; the currency and base territory fall back to their flag
    // defaults and are sent either way.
    if (price->empty()) return usageErr("pricing set 需要 --price <price_point>");
    json::Object body;
    body["price_point"] = *price;
    body["currency"] = *currency;
    body["base_territory"] = *territory;
    return printData(TRY(call(c, "PUT", appRoute(id, "/price"), json::Value(std::move(body)))));
  }
  if (action == "points" || action == "price-points") return printData(TRY(call(c, "GET", appRoute(id, "/price-points"))));
  if (action == "territories") return printData(TRY(call(c, "GET", appRoute(id, "/supported-territories"))));
  if (action == "availability") {
    // Without --territories this is a read, even if --new-territories was given. With US,JP the
    // request carries a two-entry list, plus the new-territories setting, which is true unless
    // turned off.
    if (territories->empty()) return printData(TRY(call(c, "GET", appRoute(id, "/availability"))));
    json::Object body;
    body["available_in_new_territories"] = *newTerritories;
    body["territories"] = listValue(splitList(*territories));
    return printData(TRY(call(c, "PUT", appRoute(id, "/availability"), json::Value(std::move(body)))));
  }
  return usageErr("pricing 支持 show|set|points|territories|availability");
}

// Shows, sets, publishes or unpublishes an app's data usage answers. As in cmdPricing, the first
// argument is the action.
base::Error cmdPrivacy(const Args& args) {
  if (subcommandHelp("用法: vellumar privacy show|set|publish|unpublish|catalog [flags]", args)) return {};
  std::string action = args.empty() ? "show" : args[0];
  Args rest = args.empty() ? Args{} : Args(args.begin() + 1, args.end());
  FlagSet fs("privacy " + action);
  std::string* app = fs.String("app", "", "App ID");
  bool* collected = fs.Bool("collected", false, "是否收集用户数据");
  bool* tracking = fs.Bool("tracking", false, "是否用于追踪");
  Args pos = TRY(parseFlags(fs, rest));
  std::string id = base::FirstNonEmpty({*app, posAt(pos, 0)});
  Client c = commandClient();
  // The catalog route contains no app ID, so it is served before the app check.
  if (action == "catalog") return printData(TRY(call(c, "GET", "/api/account/data-usage-catalog")));
  // Rejecting other words here matters because the last request puts the action into its path;
  // after the show and set branches only publish and unpublish can reach it.
  if (action != "show" && action != "set" && action != "publish" && action != "unpublish") {
    return usageErr("privacy 支持 show|set|publish|unpublish|catalog");
  }
  if (id.empty()) return usageErr("privacy {} 需要 --app", action);
  if (action == "show") return printData(TRY(call(c, "GET", appRoute(id, "/data-usages"))));
  if (action == "set") {
    json::Object body;
    // Both answers go out on every set, so an omitted flag is sent as false. For example, set with
    // only --tracking sends collected false and tracking true.
    body["collected"] = *collected;
    body["tracking"] = *tracking;
    return printData(TRY(call(c, "PUT", appRoute(id, "/data-usages"), json::Value(std::move(body)))));
  }
  return printData(TRY(call(c, "POST", appRoute(id, "/privacy/" + action), emptyObject())));
}

// --- game-center ----------------------------------------------------------------------------

namespace {

// Derives a reference when none was given: "High Score" becomes high_score. Outer whitespace is
// trimmed first, so it does not turn into underscores.
std::string referenceFromName(const std::string& name) {
  return base::ReplaceAll(base::ToLower(base::TrimSpace(name)), " ", "_");
}

// One flag set serves all the Game Center actions, so flags parse the same way whichever word was
// used, and each branch reads just those it needs.
struct GC {
  FlagSet fs;
  std::string *app, *id, *leaderboard, *achievement, *locID, *name, *reference, *sortOrder, *locale, *fmtOverride,
      *fmtSuffix, *beforeDesc, *afterDesc;
  bool *enabled, *challenges, *del;
  int64_t* points;
  explicit GC(const std::string& action) : fs("game-center " + action) {
    app = fs.String("app", "", "App ID");
    id = fs.String("id", "", "成就或排行榜 ID");
    leaderboard = fs.String("leaderboard", "", "排行榜 ID");
    achievement = fs.String("achievement", "", "成就 ID");
    locID = fs.String("loc-id", "", "本地化 ID");
    enabled = fs.Bool("enabled", false, "启用或关闭 Game Center");
    challenges = fs.Bool("challenges", false, "是否开启挑战");
    name = fs.String("name", "", "成就、排行榜或本地化名称");
    reference = fs.String("reference", "", "Vendor Reference ID");
    // The defaults for points and sort order are what a newly created item gets when the flags are
    // left out.
    points = fs.Int("points", 10, "成就点数");
    sortOrder = fs.String("sort-order", "LARGER_IS_BETTER", "排行榜排序: LARGER_IS_BETTER | SMALLER_IS_BETTER");
    locale = fs.String("locale", "", "本地化语言代码");
    fmtOverride = fs.String("formatter-override", "", "排行榜格式覆盖");
    fmtSuffix = fs.String("formatter-suffix", "", "排行榜格式后缀");
    beforeDesc = fs.String("before-desc", "", "成就解锁前描述");
    afterDesc = fs.String("after-desc", "", "成就解锁后描述");
    del = fs.Bool("delete", false, "删除指定本地化");
  }
};

// Recognises the words that may follow achievements or leaderboards. A word outside this set is
// left in place, where it can serve as the app ID.
bool isItemAction(const std::string& w) { return w == "list" || w == "update" || w == "delete" || w == "localize"; }

// Updates, deletes or localizes one existing item. Any op other than update or delete falls
// through to the localization part; list does not arrive here because cmdGameCenter answers it
// itself. The next index is shared with the caller, so a positional already used as the app is not
// read again as the item ID.
base::Error gcItem(GC& g, const Client& c, const std::string& base, const std::string& kind, const std::string& op,
                   std::string id, Args& pos, size_t& next) {
  if (id.empty() && next < pos.size()) id = pos[next++];
  if (id.empty()) return usageErr("game-center {} {} 需要 --id <item_id>", kind, op);
  const std::string route = base + "/" + kind + "/" + seg(id);
  const bool leaderboards = kind == "leaderboards";
  if (op == "update") {
    json::Object body;
    putGiven(body, g.fs, "name", "name", *g.name);
    putGiven(body, g.fs, "reference", "reference", *g.reference);
    // The two kinds differ in one field: leaderboards have a sort order, achievements have points.
    if (leaderboards) putGiven(body, g.fs, "sort-order", "sort_order", *g.sortOrder);
    else putGiven(body, g.fs, "points", "points", *g.points);
    return printData(TRY(call(c, "PATCH", route, json::Value(std::move(body)))));
  }
  if (op == "delete") {
    TRY(confirmDestructive("删除 Game Center 项目 " + id));
    return printData(TRY(call(c, "DELETE", route)));
  }
  // A --loc-id on its own already selects deletion, and --delete without it is refused, since the
  // route needs the localization ID.
  if (*g.del || !g.locID->empty()) {
    if (g.locID->empty()) return usageErr("删除 Game Center 本地化需要 --loc-id <loc_id>");
    TRY(confirmDestructive("删除 Game Center 本地化 " + *g.locID));
    return printData(TRY(call(c, "DELETE", route + "/localizations/" + seg(*g.locID))));
  }
  // Neither flag means read, both mean write, and only one of them is a usage error.
  if (g.locale->empty() && g.name->empty()) return printData(TRY(call(c, "GET", route + "/localizations")));
  if (g.locale->empty() || g.name->empty()) return usageErr("game-center localize 需要 --locale 与 --name");
  json::Object body;
  body["locale"] = *g.locale;
  body["name"] = *g.name;
  // Optional texts that are empty are left out of the body and not sent as blank strings.
  auto putNonEmpty = [&](const char* key, const std::string& v) {
    if (!v.empty()) body[key] = v;
  };
  if (leaderboards) {
    putNonEmpty("formatter_override", *g.fmtOverride);
    putNonEmpty("formatter_suffix", *g.fmtSuffix);
  } else {
    putNonEmpty("before_earned_description", *g.beforeDesc);
    putNonEmpty("after_earned_description", *g.afterDesc);
  }
  return printData(TRY(call(c, "PUT", route + "/localizations", json::Value(std::move(body)))));
}

// Adds an achievement or leaderboard. The PUT goes to the Game Center route itself and carries a
// whole list under the kind's key, with the fetched items first and the new one at the end.
base::Error gcCreate(GC& g, const Client& c, const std::string& base, const std::string& kind) {
  json::Array items;
  if (auto raw = c.Do("GET", base); raw.ok()) {
    if (auto data = dataValue(*raw); data.ok()) {
      if (const json::Value* l = data->find(kind); l && l->isArray()) items = *l->asArray();
    }
  }
  // Name and reference fill in for each other. A name of "High Score" gives the reference
  // high_score, while a reference of boss alone also becomes the name. The caller makes sure that
  // at least one is set.
  std::string reference = base::FirstNonEmpty({*g.reference, referenceFromName(*g.name)});
  std::string name = base::FirstNonEmpty({*g.name, reference});
  json::Object item;
  item["name"] = name;
  item["reference"] = reference;
  if (kind == "achievements") item["points"] = *g.points;
  else item["sort_order"] = *g.sortOrder;
  items.emplace_back(std::move(item));
  json::Object body;
  // Creating an item also sends enabled as true in the same request.
  body["enabled"] = true;
  body[kind] = json::Value(std::move(items));
  return printData(TRY(call(c, "PUT", base, json::Value(std::move(body)))));
}

}  // namespace

// Works out which Game Center operation is meant and forwards it. The positional order is item
// action, then app, then item ID, with flags able to replace the last two.
base::Error cmdGameCenter(const Args& argsIn) {
  if (subcommandHelp("用法: vellumar game-center show|update|enable|achievements|leaderboards|localize [flags]", argsIn)) {
    return {};
  }
  static const std::vector<std::string> words = {
      "show", "enable", "update", "achievements", "leaderboards", "localize", "leaderboard-update",
      "leaderboard-delete", "leaderboard-localize", "achievement-update", "achievement-delete", "achievement-localize"};
  Args args = argsIn;
  std::string action = "show";
  // A first word outside the list is not an error: in game-center A1 the action stays show and A1
  // remains available as the app ID.
  if (!args.empty() && std::find(words.begin(), words.end(), args[0]) != words.end()) {
    action = args[0];
    args.erase(args.begin());
  }
  const bool kindAction = action == "achievements" || action == "leaderboards";
  std::string itemAction;
  if (kindAction && !args.empty() && isItemAction(args[0])) {
    itemAction = args[0];
    args.erase(args.begin());
  }
  GC g(action);
  Args pos = TRY(parseFlags(g.fs, args));
  size_t next = 0;
  // Second chance for the item action when flags came before it. For achievements --app A1 delete
  // X9, the positionals are delete and X9; delete is consumed here, and next then points at X9 for
  // gcItem.
  if (kindAction && itemAction.empty() && !pos.empty() && isItemAction(pos[0])) itemAction = pos[next++];
  std::string app = *g.app;
  if (app.empty() && next < pos.size()) app = pos[next++];
  if (app.empty()) return usageErr("game-center 需要 --app");
  const std::string base = appRoute(app, "/game-center");
  Client c = commandClient();
  bool givenE = g.fs.IsSet("enabled"), givenC = g.fs.IsSet("challenges");
  // Show with --enabled or --challenges is no longer a read; it falls into the update branch
  // below.
  if (action == "show" && !givenE && !givenC) return printData(TRY(call(c, "GET", base)));
  if (action == "show" || action == "update" || action == "enable") {
    json::Object body;
    // Enable needs no flag, yet an explicit --enabled=false is still respected.
    if (action == "enable") body["enabled"] = givenE ? *g.enabled : true;
    else putGiven(body, g.fs, "enabled", "enabled", *g.enabled);
    putGiven(body, g.fs, "challenges", "challenges", *g.challenges);
    return printData(TRY(call(c, "PUT", base, json::Value(std::move(body)))));
  }
  if (kindAction) {
    // Without an item action, --name or --reference is what separates creating from listing.
    if (itemAction == "list" || (itemAction.empty() && g.name->empty() && g.reference->empty())) {
      json::Value data = TRY(dataValue(TRY(call(c, "GET", base))));
      const json::Value* l = data.find(action);
      // A missing or null list is printed as an empty array, so scripts receive the same type
      // either way.
      printValue(l && !l->isNull() ? *l : json::Value(json::Array{}));
      return {};
    }
    if (itemAction.empty()) return gcCreate(g, c, base, action);
    return gcItem(g, c, base, action, itemAction, *g.id, pos, next);
  }
  if (action == "localize") {
    // The flag decides the kind as well as the ID, and a leaderboard takes precedence if both are
    // given.
    if (!g.leaderboard->empty()) return gcItem(g, c, base, "leaderboards", "localize", *g.leaderboard, pos, next);
    if (!g.achievement->empty()) return gcItem(g, c, base, "achievements", "localize", *g.achievement, pos, next);
    return usageErr("game-center localize 需要 --leaderboard <id> 或 --achievement <id>");
  }
  // The remaining words are the hyphenated ones, such as leaderboard-update, because the branches
  // above have returned for the others.
  const bool lb = base::HasPrefix(action, "leaderboard-");
  // Takes everything after the hyphen: in leaderboard-update it sits at index 11, so the text from
  // index 12 on is update.
  std::string op = action.substr(action.find('-') + 1);
  // --id wins over the flag for the kind. If both are empty, gcItem takes the next unused
  // positional.
  std::string id = base::FirstNonEmpty({*g.id, lb ? *g.leaderboard : *g.achievement});
  return gcItem(g, c, base, lb ? "leaderboards" : "achievements", op, id, pos, next);
}

}  // namespace vellumar::cli
