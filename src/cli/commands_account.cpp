// Account commands: login, logout, whoami, account, team, api-key and
// agreement.
#include <unistd.h>

#include <chrono>

#include "base/env.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/selection.h"

namespace vellumar::cli {

namespace {

inline constexpr size_t kMaxExportBytes = 4u << 20;
inline constexpr auto kCodeFileLimit = std::chrono::seconds(120);
inline constexpr auto kCodeFileInterval = std::chrono::milliseconds(250);

// A line on standard output, unless quiet.
void line(const std::string& text) {
  if (!opts.Quiet) writeOut(text + "\n");
}

base::Error printAccountValue(json::Value v) {
  printJSON(v);
  return {};
}

// A list that needs the account and team selection first.
base::Error selectedList(const std::string& flagSet, const Args& args, const std::string& route) {
  FlagSet fs(flagSet);
  TRY(parseFlags(fs, args));
  Client c = commandClient();
  TRY(applyGlobalSelection(c));
  return printData(TRY(call(c, "GET", route)));
}

// `account activate` and `team activate`: the argument becomes the global
// option the selection reads, then the selection makes it active.
base::Error activateBy(const std::string& flagSet, const Args& args, std::string_view usage, std::string& option,
                       const char* jsonKey, const std::string& linePrefix) {
  FlagSet fs(flagSet);
  Args pos = TRY(parseFlags(fs, args));
  std::string target = TRY(requiredArg(pos, usage));
  option = target;
  TRY(applyGlobalSelection(commandClient()));
  if (opts.JSON) {
    json::Object o;
    o[jsonKey] = target;
    return printAccountValue(json::Value(std::move(o)));
  }
  line(linePrefix + target);
  return {};
}

// --- login -------------------------------------------------------------------------

struct LoginFlags {
  FlagSet fs{"login"};
  std::string* mode = fs.String("mode", "app", "登录方式: app | web | apikey | free");
  std::string* appleID = fs.String("apple-id", "", "Apple ID");
  std::string* password =
      fs.String("password", "", "[已弃用] Apple ID / App 专用密码，请改用 --password-env 或 --password-stdin");
  std::string* code = fs.String("2fa-code", "", "6 位双重认证（2FA）验证码");
  std::string* codeFile = fs.String("2fa-from-file", "", "从文件轮询读取 6 位 2FA 验证码（最长等待 120s）");
  std::string* keyID = fs.String("key-id", "", "App Store Connect API Key ID");
  std::string* issuerID = fs.String("issuer-id", "", "App Store Connect Issuer ID");
  std::string* p8 = fs.String("p8", "", "p8 私钥内容");
  std::string* apiKeyJSON = fs.String("api-key-json", "", "AuthKey JSON 内容");
  std::string* apiKeyFile = fs.String("api-key-file", "", "AuthKey_*.json 或 AuthKey_*.p8 路径");
  std::string* portalCookies = fs.String("portal-cookies", "", "网页登录 Cookie");
  std::string* name = fs.String("name", "", "账号显示名");
  bool* remember = fs.Bool("remember", true, "记住账号");
};

// The login body from the flags, the global options and the key file.
base::Result<json::Object> loginBody(LoginFlags& f) {
  std::string mode = *f.mode;
  std::string password = !f.password->empty() ? *f.password : opts.Password;
  std::string appleID = *f.appleID;
  if (appleID.empty() && *f.mode != "apikey") {
    appleID = base::FirstNonEmpty({base::Getenv("VELLUMAR_APPLE_ID").value_or(""),
                                   base::Getenv("BRINDLECART_APPLE_ID").value_or("")});
  }
  std::string p8 = *f.p8, apiKeyJSON = *f.apiKeyJSON;
  std::string keyFile = base::FirstNonEmpty({*f.apiKeyFile, opts.APIPasswordFile});
  if (!keyFile.empty()) {
    auto content = readSmallFile(keyFile);
    if (!content.ok()) return usageErr("读取 --api-key-file 失败: {}", content.error());
    if (!f.fs.IsSet("mode")) mode = "apikey";
    std::string text(base::TrimSpace(*content));
    if (base::HasPrefix(text, "{") || base::HasSuffix(base::ToLower(keyFile), ".json")) apiKeyJSON = text;
    else if (p8.empty()) p8 = text;
  }
  json::Object body;
  body["mode"] = mode;
  body["apple_id"] = appleID;
  body["display_name"] = *f.name;
  body["remember"] = *f.remember;
  body["app_specific"] = password;
  body["password"] = password;
  body["key_id"] = *f.keyID;
  body["issuer_id"] = *f.issuerID;
  body["p8"] = p8;
  body["api_key_json"] = apiKeyJSON;
  body["api_key_file"] = keyFile;
  body["portal_cookies"] = *f.portalCookies;
  return body;
}

// The code from the flag, the code file or the terminal; empty when none.
base::Result<std::string> twoFactorCode(const LoginFlags& f) {
  std::string code(base::TrimSpace(*f.code));
  std::string file(base::TrimSpace(*f.codeFile));
  if (code.empty() && !file.empty()) {
    if (!opts.Quiet && !opts.JSON) writeErr(fmt::format("正在从 {} 等待 6 位 2FA 验证码...\n", *f.codeFile));
    code = TRY(read2FACodeFromFile(file, kCodeFileLimit, kCodeFileInterval));
  }
  if (code.empty() && isTTY(STDIN_FILENO)) {
    writeErr("请输入 6 位双重认证（2FA）验证码: ");
    auto got = readStdinLine();
    code = std::string(base::TrimSpace(got.ok() ? *got : std::string()));
  }
  return code;
}

}  // namespace

base::Error cmdLoginNew(const Args& args) {
  LoginFlags f;
  TRY(parseFlags(f.fs, args));
  if (f.fs.IsSet("password")) warnPasswordFlag();
  json::Object body = TRY(loginBody(f));
  Client c = commandClient();
  std::string raw = TRY(call(c, "POST", "/api/login", json::Value(body)));

  bool challenged = false;
  std::string sessionID;
  if (auto v = dataValue(raw); v.ok()) {
    if (const json::Value* r = v->find("requires_2fa"); r && r->isBool()) challenged = *r->asBool();
    if (const json::Value* s = v->find("session_id"); s && s->isString()) sessionID = *s->asString();
  }
  if (!challenged) {
    TRY(printData(raw));
  } else {
    std::string code = TRY(twoFactorCode(f));
    if (code.empty()) {
      return ExitErrorf(10, fmt::format("需要完成双重认证（2FA），请使用 --2fa-code 或 --2fa-from-file 提交 6 位验证码"
                                        "（session_id={}）",
                                        sessionID));
    }
    json::Object submit;
    submit["session_id"] = sessionID;
    submit["code"] = code;
    submit["apple_id"] = body["apple_id"];
    submit["mode"] = body["mode"];
    submit["display_name"] = body["display_name"];
    std::string done = TRY(call(c, "POST", "/api/2fa/submit", json::Value(submit)));
    TRY(printData(done));
  }
  if (!opts.Quiet && !opts.JSON) writeErr("登录成功\n");
  return {};
}

// --- logout, whoami ------------------------------------------------------------------

base::Error cmdLogout(const Args& args) {
  FlagSet fs("logout");
  bool* all = fs.Bool("all", false, "删除所有已保存账号");
  TRY(parseFlags(fs, args));
  Client c = commandClient();
  if (!*all) {
    std::string raw = TRY(call(c, "POST", "/api/logout", json::Value(json::Object{})));
    if (opts.JSON) return printData(raw);
    line("已退出登录");
    return {};
  }
  TRY(confirmDestructive("删除所有已保存账号"));
  std::string raw = TRY(call(c, "GET", "/api/accounts"));
  accountList list;
  TRY(decodeData(raw, list));
  for (const auto& a : list.Accounts) TRY(call(c, "DELETE", "/api/accounts/" + base::PathEscape(a.ID)));
  if (opts.JSON) {
    json::Object o;
    o["logged_out"] = true;
    o["deleted_accounts"] = static_cast<int64_t>(list.Accounts.size());
    return printAccountValue(json::Value(std::move(o)));
  }
  line(fmt::format("已删除 {} 个账号", list.Accounts.size()));
  return {};
}

base::Error cmdWhoami(const Args& args) { return selectedList("whoami", args, "/api/identity"); }

// --- account -------------------------------------------------------------------------

namespace {

base::Error accountShow(const Args& args) {
  FlagSet fs("account show");
  TRY(parseFlags(fs, args));
  Client c = commandClient();
  TRY(applyGlobalSelection(c));
  json::Value account = TRY(dataValue(TRY(call(c, "GET", "/api/account"))));
  json::Value status;
  if (auto raw = c.Do("GET", "/api/account/apple/status"); raw.ok()) {
    if (auto v = dataValue(*raw); v.ok()) status = std::move(*v);
  }
  if (!opts.JSON && opts.Quiet) return {};
  json::Object o;
  o["account"] = std::move(account);
  o["apple_status"] = std::move(status);
  return printAccountValue(json::Value(std::move(o)));
}

base::Error accountListAll(const Args& args) { return selectedList("account list", args, "/api/accounts"); }

base::Error accountActivate(const Args& args) {
  return activateBy("account activate", args, "用法: account activate <account_id|apple_id>", opts.Account,
                    "activated", "已切换账号: ");
}

base::Error accountFallback(const Args& args) {
  FlagSet fs("account fallback");
  bool* global = fs.Bool("global", true, "同时设为全局默认备用账号");
  bool* clear = fs.Bool("clear", false, "清除备用账号绑定");
  Args pos = TRY(parseFlags(fs, args));
  Client c = commandClient();
  TRY(applyGlobalSelection(c));
  std::string id;
  if (!*clear) {
    std::string target = base::FirstNonEmpty({pos.empty() ? std::string() : pos[0], opts.FallbackAccount});
    if (target.empty()) return usageErr("用法: account fallback <account_id|apple_id> [--global] [--clear]");
    accountList list;
    TRY(decodeData(TRY(call(c, "GET", "/api/accounts")), list));
    id = matchSavedAccount(list.Accounts, target);
    if (id.empty()) id = target;
  }
  json::Object body;
  body["fallback_account_id"] = id;
  body["global"] = *global;
  return printData(TRY(call(c, "POST", "/api/account/fallback", json::Value(std::move(body)))));
}

base::Error accountRemove(const Args& args) {
  FlagSet fs("account remove");
  std::string id = TRY(requiredArg(TRY(parseFlags(fs, args)), "用法: account remove <account_id>"));
  TRY(confirmDestructive("删除账号 " + id));
  return printData(TRY(call(commandClient(), "DELETE", "/api/accounts/" + base::PathEscape(id))));
}

}  // namespace

base::Error cmdAccount(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"show", "status"}, accountShow},
      {{"list"}, accountListAll},
      {{"activate", "use"}, accountActivate},
      {{"fallback"}, accountFallback},
      {{"remove", "delete"}, accountRemove},
  };
  return runSubcommand(subs, args, "用法: vellumar account show|list|activate|fallback|remove [flags]",
                       [](const std::string&) { return usageErr("account 支持 show|list|activate|fallback|remove"); });
}

// --- team ------------------------------------------------------------------------------

namespace {

base::Error teamListAll(const Args& args) { return selectedList("team list", args, "/api/account/teams"); }

base::Error teamActivate(const Args& args) {
  return activateBy("team activate", args, "用法: team activate <team_id>", opts.Team, "active_team_id",
                    "已切换团队: ");
}

}  // namespace

base::Error cmdTeam(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"list", "show"}, teamListAll},
      {{"activate", "use"}, teamActivate},
  };
  return runSubcommand(subs, args, "用法: vellumar team list|activate <team_id> [flags]",
                       [](const std::string&) { return usageErr("team 支持 list|activate"); });
}

// --- api-key -----------------------------------------------------------------------------

namespace {

base::Error apiKeyList(const Args& args) { return printGet("api-key list", args, "/api/account/apikeys", false); }

base::Error apiKeyCreate(const Args& args) {
  FlagSet fs("api-key create");
  std::string* name = fs.String("name", "", "API Key 名称（nickname）");
  std::string* roles = fs.String("roles", "", "角色列表，逗号分隔（如 ADMIN,APP_MANAGER）");
  bool* allApps = fs.Bool("all-apps", true, "是否授予全部应用访问权限");
  std::string* team = fs.String("team", "", "Team ID（可选）");
  TRY(parseFlags(fs, args));
  json::Object body;
  body["all_apps"] = *allApps;
  if (!base::IsBlank(*name)) body["nickname"] = std::string(base::TrimSpace(*name));
  if (auto list = splitList(*roles); !list.empty()) {
    json::Array a;
    for (auto& r : list) a.emplace_back(std::move(r));
    body["roles"] = std::move(a);
  }
  if (std::string t = base::FirstNonEmpty({*team, opts.Team}); !t.empty()) body["team_id"] = t;
  return printData(TRY(call(commandClient(), "POST", "/api/account/apikeys/create", json::Value(std::move(body)))));
}

base::Error apiKeyImport(const Args& args) {
  FlagSet fs("api-key import");
  std::string* file = fs.String("file", "", "AuthKey_*.json 或 AuthKey_*.p8 路径");
  std::string* keyID = fs.String("key-id", "", "Key ID");
  std::string* issuerID = fs.String("issuer-id", "", "Issuer ID");
  std::string* p8File = fs.String("p8-file", "", ".p8 私钥路径");
  std::string* name = fs.String("name", "", "显示名称");
  Args pos = TRY(parseFlags(fs, args));
  std::string path = base::FirstNonEmpty({*file, *p8File, opts.APIPasswordFile});
  if (path.empty() && !pos.empty()) path = pos[0];
  if (path.empty()) return usageErr("api-key import 需要 --file <AuthKey.json|.p8>");
  auto content = readSmallFile(path);
  if (!content.ok()) return usageErr("读取密钥文件失败: {}", content.error());
  std::string text(base::TrimSpace(*content));
  json::Object body;
  body["key_id"] = *keyID;
  body["issuer_id"] = *issuerID;
  body["display_name"] = *name;
  body["file_name"] = path;
  bool isJSON = base::HasPrefix(text, "{") || base::HasSuffix(base::ToLower(path), ".json");
  body[isJSON ? "json" : "p8"] = text;
  return printData(TRY(call(commandClient(), "POST", "/api/account/apikeys/import", json::Value(std::move(body)))));
}

base::Error apiKeyExport(const Args& args) {
  FlagSet fs("api-key export");
  std::string* format = fs.String("format", "json", "导出格式: json | p8");
  std::string* out = fs.String("o", "", "输出路径");
  TRY(parseFlags(fs, args));
  Client c = commandClient();
  std::string path = "/api/account/apikeys/export?format=" + base::QueryEscape(*format);
  if (!out->empty()) {
    auto saved = c.download(path, *out);
    if (!saved.ok()) return classifyRemote(saved.error());
    if (opts.JSON) {
      json::Object o;
      o["saved"] = *out;
      o["format"] = *format;
      return printAccountValue(json::Value(std::move(o)));
    }
    line("已导出 API Key: " + *out);
    return {};
  }
  auto body = c.getBody(path, kMaxExportBytes);
  if (!body.ok()) return classifyRemote(body.error());
  if (!opts.JSON) {
    writeOut(terminalSafe(*body, true));
    return {};
  }
  json::Object o;
  o["format"] = *format;
  o["content"] = *body;
  if (auto parsed = json::Parse(*body); parsed.ok()) o["data"] = std::move(*parsed);
  return printAccountValue(json::Value(std::move(o)));
}

base::Error apiKeyRevoke(const Args& args) {
  FlagSet fs("api-key revoke");
  TRY(parseFlags(fs, args));
  TRY(confirmDestructive("移除当前账号的 API Key"));
  return printData(TRY(call(commandClient(), "DELETE", "/api/account/apikeys")));
}

}  // namespace

base::Error cmdAPIKey(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"list"}, apiKeyList},     {{"create"}, apiKeyCreate}, {{"import"}, apiKeyImport},
      {{"export"}, apiKeyExport}, {{"revoke", "delete"}, apiKeyRevoke},
  };
  return runSubcommand(subs, args, "用法: vellumar api-key list|create|import|export|revoke [flags]",
                       [](const std::string&) { return usageErr("api-key 支持 list|create|import|export|revoke"); });
}

// --- agreement -------------------------------------------------------------------------------

namespace {

base::Error agreementList(const Args& args) {
  return printGet("agreement list", args, "/api/settings/agreements", false);
}

base::Error agreementAccept(const Args& args) {
  FlagSet fs("agreement accept");
  std::string* ids = fs.String("ids", "", "要同意的协议 ID，逗号分隔（默认全部）");
  TRY(parseFlags(fs, args));
  Client c = commandClient();
  json::Array list;
  for (auto& id : splitList(*ids)) list.emplace_back(std::move(id));
  if (list.empty()) {
    json::Value listed = TRY(dataValue(TRY(call(c, "GET", "/api/settings/agreements"))));
    if (const json::Array* items = listed.asArray()) {
      for (const auto& item : *items) {
        const json::Value* id = item.find("id");
        if (id && id->isString() && !id->asString()->empty()) list.emplace_back(*id->asString());
      }
    }
  }
  json::Object body;
  body["ids"] = std::move(list);
  return printData(TRY(call(c, "PUT", "/api/settings/agreements", json::Value(std::move(body)))));
}

}  // namespace

base::Error cmdAgreement(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"list"}, agreementList},
      {{"accept"}, agreementAccept},
  };
  return runSubcommand(subs, args, "用法: vellumar agreement list|accept [--ids ...]",
                       [](const std::string&) { return usageErr("agreement 支持 list|accept"); });
}

}  // namespace vellumar::cli
