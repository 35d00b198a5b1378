// Signing resource commands: cert, profile, device and bundle.
#include <chrono>
#include <optional>

#include "base/strings.h"
#include "base/url.h"
#include "certutil/certutil.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

namespace {

// A certificate with more than this left is reused by `cert create`.
inline constexpr auto kReuseMargin = std::chrono::hours(24 * 30);

// Every sub-command but `profile ensure` and `profile clean` takes one.
std::string* engineFlag(FlagSet& fs) { return fs.String("engine", "", "engine base URL"); }

// Reports a record that was already there as {"<kind>": record, "created": false} and ends the
// command with an empty Error, which means success. The record is taken by value, so a caller that
// has finished with its copy can move it in.
base::Error printNotCreated(std::string_view kind, json::Value record) {
  json::Object o;
  o["created"] = false;
  o[std::string(kind)] = std::move(record);
  printJSON(json::Value(std::move(o)));
  return {};
}

// Gives the text under key, or "" when the key is missing or holds something other than a string.
// A record with a malformed field therefore does not stop a scan over a list.
std::string member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? *m->asString() : std::string();
}

// The items of a listed reply; an undecodable reply gives none.
json::Array listItems(const base::Result<std::string>& raw) {
  // From here on a failed request looks the same as an empty list, so findDevice and findBundle
  // report no match and their callers go on to the POST, where the engine decides.
  if (!raw.ok()) return {};
  auto v = dataValue(*raw);
  if (!v.ok() || !v->isArray()) return {};
  // Copied out because the array belongs to the local v. Callers own the result and may move items
  // out of it.
  return *v->asArray();
}

// The word is quoted in the message: kind "certs" with the word "frob" gives: unknown certs action
// "frob".
base::Error unknownAction(std::string_view kind, const std::string& word) {
  return usageErr("unknown {} action {}", kind, base::Quote(word));
}

// A delete behind a confirmation.
base::Error confirmedDelete(const std::string& flagSet, const Args& args, std::string_view usage,
                            std::string_view action, const std::string& route) {
  // Nothing is sent until the flags have parsed, an ID is present and the user has agreed; a TRY
  // that fails returns its error at once.
  FlagSet fs(flagSet);
  std::string* engine = engineFlag(fs);
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, usage));
  // The action and the ID are joined with nothing between them, so callers end the action text
  // with a blank. The question shows the ID as typed, while the URL below takes it escaped.
  TRY(confirmDestructive(std::string(action) + id));
  return printData(TRY(call(commandClient(*engine), "DELETE", route + base::PathEscape(id))));
}

// --- cert ----------------------------------------------------------------------------

base::Error certCreate(const Args& args) {
  // The flag pointers hold their defaults until parseFlags has run, so values are read after it.
  // The command then looks for a certificate to reuse and, failing that, asks the engine for a new
  // one.
  FlagSet fs("certs create");
  std::string* engine = engineFlag(fs);
  std::string* type = fs.String("type", "IOS_DISTRIBUTION", "certificate type");
  std::string* name = fs.String("name", "", "certificate display name");
  std::string* password =
      fs.String("password", "", "[已弃用] p12 password，请改用 --password-env 或 --password-stdin");
  int64_t* years = fs.Int("years", 1, "validity in years");
  std::string* platform = fs.String("platform", "IOS", "IOS | MAC_OS | UNIVERSAL");
  bool* cloudBackup = fs.Bool("cloud-backup", false, "mark as backed up in cloud");
  bool* reuse = fs.Bool("reuse", true, "reuse existing valid certificate (>30 days remaining) if available");
  bool* noReuse = fs.Bool("no-reuse", false, "force creating a new certificate without reusing existing");
  TRY(parseFlags(fs, args));
  if (fs.IsSet("password")) warnPasswordFlag();
  Client c = commandClient(*engine);
  // Either flag is enough to turn reuse off: --reuse=false and --no-reuse both skip the look-up,
  // and so does --reuse given together with --no-reuse.
  if (*reuse && !*noReuse) {
    // An error in this list ends the command, unlike in findDevice and findBundle, where it counts
    // as no match. Going on regardless could create a second certificate beside one that is still
    // usable.
    json::Value listed = TRY(dataValue(TRY(call(c, "GET", "/api/account/certs?type=" + base::QueryEscape(*type)))));
    if (const json::Array* certs = listed.asArray()) {
      for (const auto& cert : *certs) {
        // The first match in the engine's order is taken, not the one that lasts longest. With the
        // 30-day margin a certificate with 31 days left can be reused and one with 29 cannot.
        if (isValidReusableCert(cert, *platform, kReuseMargin)) return printNotCreated("cert", cert);
      }
    }
  }
  json::Object body;
  body["type"] = *type;
  body["name"] = *name;
  // The first non-empty value wins: this sub-command's own --password, then the global password,
  // then the default from certutil.
  body["password"] = base::FirstNonEmpty({*password, opts.Password, certutil::DefaultP12Password()});
  body["years"] = *years;
  body["platform"] = *platform;
  body["cloud_backup"] = *cloudBackup;
  return printData(TRY(call(c, "POST", "/api/account/certs", json::Value(std::move(body)))));
}

// Result of downloadByID. The path is where the file was saved, as given or built from the ID;
// profileDownload uses that and ignores the password.
struct Downloaded {
  std::string path;
  std::string password;  // the reply's X-P12-Password header
};

// `<kind> download <id> [-o path]`: the file of route + id + "/download",
// saved at -o, else at the ID followed by ext in the working folder.
base::Result<Downloaded> downloadByID(const std::string& flagSet, const Args& args, std::string_view usage,
                                      const std::string& route, const std::string& ext) {
  // Shared by certs and profiles, which differ in the route, the extension and what they print
  // afterwards.
  FlagSet fs(flagSet);
  std::string* engine = engineFlag(fs);
  std::string* out = fs.String("o", "", "output path");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, usage));
  // The default name uses the ID as typed, while the URL uses it escaped: "c 1" with ".p12" is
  // saved as "c 1.p12" but requested as "c%201".
  Downloaded d{out->empty() ? id + ext : *out, ""};
  // The body goes to d.path, and the value handed back is the password header. The error is
  // classified here because this request does not go through call().
  auto pw = commandClient(*engine).download(route + base::PathEscape(id) + "/download", d.path);
  if (!pw.ok()) return classifyRemote(pw.error());
  d.password = std::move(*pw);
  return d;
}

base::Error certDownload(const Args& args) {
  Downloaded d = TRY(downloadByID("certs download", args, "用法: certs download <id> -o file.p12",
                                  "/api/account/certs/", ".p12"));
  // JSON is tested before quiet, so --json still prints the path and password when both are set.
  // With --quiet alone the file is saved and nothing is printed.
  if (opts.JSON) {
    json::Object o;
    o["path"] = d.path;
    o["password"] = d.password;
    printJSON(json::Value(std::move(o)));
  } else if (!opts.Quiet) {
    writeOut(fmt::format("saved {} (password: {})\n", d.path, terminalSafe(d.password, false)));
  }
  return {};
}

// --- profile ---------------------------------------------------------------------------

base::Error profileCreate(const Args& args) {
  FlagSet fs("profiles create");
  std::string* engine = engineFlag(fs);
  std::string* bundle = fs.String("bundle", "", "bundle identifier");
  std::string* bundleID = fs.String("bundle-id", "", "bundle id resource");
  std::string* type = fs.String("type", "IOS_APP_STORE", "profile type");
  std::string* name = fs.String("name", "", "profile name");
  std::string* platform = fs.String("platform", "IOS", "platform");
  bool* allDevices = fs.Bool("all-devices", false, "include all enabled devices");
  TRY(parseFlags(fs, args));
  Client c = commandClient(*engine);
  json::Object body;
  // The list is fetched only for --all-devices. Without the flag, device_ids is left out of the
  // body altogether, which differs from the null sent when no device is enabled.
  if (*allDevices) {
    // A failed list ends the command, since a profile made without the device list would not be
    // what --all-devices asked for.
    json::Value listed = TRY(dataValue(TRY(call(c, "GET", "/api/account/devices"))));
    json::Array ids;
    if (const json::Array* devices = listed.asArray()) {
      for (const auto& d : *devices) {
        const json::Value* enabled = d.find("enabled");
        // Either sign is enough: a boolean enabled that is true, or a status of ENABLED in any
        // letter case. A device with enabled false and status "enabled" is thus included.
        bool on = (enabled && enabled->isBool() && *enabled->asBool()) || base::EqualFold(member(d, "status"), "ENABLED");
        if (on) ids.emplace_back(member(d, "id"));
      }
    }
    body["device_ids"] = ids.empty() ? json::Value() : json::Value(std::move(ids));
  }
  // Both ways of naming the bundle are sent even when empty; unlike profile ensure, this command
  // leaves it to the engine to turn away a request with neither.
  body["bundle_id"] = *bundle;
  body["bundle_id_id"] = *bundleID;
  body["type"] = *type;
  body["name"] = *name;
  body["platform"] = *platform;
  return printData(TRY(call(c, "POST", "/api/account/profiles", json::Value(std::move(body)))));
}

// Same download as for certificates, but any password in the result is dropped, so neither output
// form mentions one.
base::Error profileDownload(const Args& args) {
  Downloaded d = TRY(downloadByID("profiles download", args, "用法: profiles download <id> -o file.mobileprovision",
                                  "/api/account/profiles/", ".mobileprovision"));
  if (opts.JSON) {
    json::Object o;
    o["path"] = d.path;
    printJSON(json::Value(std::move(o)));
  } else if (!opts.Quiet) {
    writeOut("saved " + d.path + "\n");
  }
  return {};
}

// Sends one request and prints the reply, leaving the choice between an existing and a new profile
// to the engine. One of the two bundle flags must be given, which is checked before anything is
// sent.
base::Error cmdProfileEnsure(const Args& args) {
  FlagSet fs("profile ensure");
  std::string* bundle = fs.String("bundle", "", "Bundle ID");
  std::string* bundleID = fs.String("bundle-id", "", "Bundle ID 资源 ID");
  std::string* type = fs.String("type", "IOS_APP_STORE", "描述文件类型");
  std::string* platform = fs.String("platform", "IOS", "平台");
  std::string* name = fs.String("name", "", "描述文件名称");
  TRY(parseFlags(fs, args));
  if (bundle->empty() && bundleID->empty()) return usageErr("profile ensure 需要 --bundle 或 --bundle-id");
  json::Object body;
  body["bundle_id"] = *bundle;
  body["bundle_id_id"] = *bundleID;
  body["type"] = *type;
  body["platform"] = *platform;
  body["name"] = *name;
  return printData(TRY(call(commandClient(), "POST", "/api/account/profiles/ensure", json::Value(std::move(body)))));
}

base::Error cmdProfileCleanup(const Args& args) {
  FlagSet fs("profile clean");
  bool* dryRun = fs.Bool("dry-run", false, "只检查不修改");
  bool* rebuild = fs.Bool("rebuild", false, "清理后重建缺失的描述文件");
  TRY(parseFlags(fs, args));
  // A dry run goes ahead without a question. Otherwise the wording depends on --rebuild, so the
  // user agrees to the rebuild as well as the clean-up.
  if (!*dryRun) TRY(confirmDestructive(*rebuild ? "清理并重建描述文件" : "清理失效描述文件"));
  json::Object body;
  body["dry_run"] = *dryRun;
  body["rebuild"] = *rebuild;
  return printData(TRY(call(commandClient(), "POST", "/api/account/profiles/cleanup", json::Value(std::move(body)))));
}

// --- device ----------------------------------------------------------------------------

// The listed device with the same UDID key; a failed list finds nothing.
std::optional<json::Value> findDevice(const Client& c, const std::string& udid) {
  // Both sides go through normUDIDKey, so spelling differences do not matter: " 0000-aaaa " finds
  // a device listed as "0000AAAA".
  std::string key = normUDIDKey(udid);
  for (auto& d : listItems(c.Do("GET", "/api/account/devices"))) {
    if (normUDIDKey(member(d, "udid")) == key) return std::move(d);
  }
  return std::nullopt;
}

// Looks the device up, registers it if it is not listed, and looks again if the engine reports a
// conflict. Running it twice for one device therefore succeeds and prints the existing record the
// second time.
base::Error deviceAdd(const Args& args) {
  FlagSet fs("devices add");
  std::string* engine = engineFlag(fs);
  std::string* name = fs.String("name", "My Device", "device name");
  std::string* udidFlag = fs.String("udid", "", "device UDID");
  Args pos = TRY(parseFlags(fs, args));
  std::string udid = *udidFlag;
  // --udid wins over the positional argument, which is used only when the flag is missing or
  // blank.
  if (base::IsBlank(udid) && !pos.empty()) udid = pos[0];
  if (base::IsBlank(udid)) return usageErr("用法: devices add --udid <udid> [--name <name>]");
  Client c = commandClient(*engine);
  if (auto found = findDevice(c, udid)) return printNotCreated("device", std::move(*found));
  json::Object body;
  body["name"] = *name;
  // Sent as the user typed it; the normalized key serves for comparison alone.
  body["udid"] = udid;
  // Do is used instead of call so that the error can be tested for a conflict first. It is
  // classified at the end, once the second look-up has found nothing.
  auto made = c.Do("POST", "/api/account/devices", json::Value(std::move(body)));
  if (made.ok()) return printData(*made);
  // Registered meanwhile (or known to Apple only): show what is there now.
  if (isConflictErr(made.error())) {
    if (auto found = findDevice(c, udid)) return printNotCreated("device", std::move(*found));
  }
  return classifyRemote(made.error());
}

// Uploads the CSV as the multipart field "file" and prints the engine's answer; the rows are not
// examined here.
base::Error deviceImport(const Args& args) {
  FlagSet fs("devices import");
  std::string* engine = engineFlag(fs);
  Args pos = TRY(parseFlags(fs, args));
  std::string file = TRY(requiredArg(pos, "用法: devices import <file.csv>"));
  auto raw = commandClient(*engine).doMultipartFiles("/api/account/devices/import", "file", {file});
  if (!raw.ok()) return classifyRemote(raw.error());
  return printData(*raw);
}

// --- bundle ----------------------------------------------------------------------------

std::optional<json::Value> findBundle(const Client& c, const std::string& identifier) {
  std::string_view want = base::TrimSpace(identifier);
  for (auto& b : listItems(c.Do("GET", "/api/account/bundles"))) {
    // Blanks around the name and letter case are ignored on both sides, so "COM.Example.App" finds
    // " com.example.app ".
    if (base::EqualFold(base::TrimSpace(member(b, "identifier")), want)) return std::move(b);
  }
  return std::nullopt;
}

// Follows the same look-up, create, look-up-again order as deviceAdd, with the identifier taken
// from the flag or, if that is blank, from the first argument.
base::Error bundleCreate(const Args& args) {
  FlagSet fs("bundles create");
  std::string* engine = engineFlag(fs);
  std::string* identifierFlag = fs.String("identifier", "", "bundle identifier");
  std::string* name = fs.String("name", "", "display name");
  std::string* capabilities = fs.String("capabilities", "", "comma separated capability keys");
  Args pos = TRY(parseFlags(fs, args));
  std::string identifier = *identifierFlag;
  if (base::IsBlank(identifier) && !pos.empty()) identifier = pos[0];
  if (base::IsBlank(identifier)) return usageErr("用法: bundles create --identifier <com.example.app> [--name <name>]");
  json::Array caps;
  for (auto part : base::Split(*capabilities, ",")) {
    // Empty pieces are dropped and the rest trimmed: " ,PUSH_NOTIFICATIONS, , ,ICLOUD " gives two
    // capabilities.
    if (auto p = base::TrimSpace(part); !p.empty()) caps.emplace_back(std::string(p));
  }
  Client c = commandClient(*engine);
  if (auto found = findBundle(c, identifier)) return printNotCreated("bundle", std::move(*found));
  json::Object body;
  body["identifier"] = identifier;
  body["name"] = *name;
  // With no capabilities the key is still sent, as null rather than an empty array.
  body["capabilities"] = caps.empty() ? json::Value() : json::Value(std::move(caps));
  auto made = c.Do("POST", "/api/account/bundles", json::Value(std::move(body)));
  if (made.ok()) return printData(*made);
  if (isConflictErr(made.error())) {
    // Someone may have created the bundle after the first look-up, so it is then shown as
    // existing. If it is still not listed, the conflict is returned below.
    if (auto found = findBundle(c, identifier)) return printNotCreated("bundle", std::move(*found));
  }
  return classifyRemote(made.error());
}

}  // namespace

base::Error cmdCerts(const Args& args) {
  // Built on the first call and kept. An entry pairs the accepted words with a handler; the
  // lambdas bind the fixed route and texts for the shared helpers.
  static const std::vector<Subcommand> subs = {
      {{"list"}, [](const Args& a) { return printGet("certs list", a, "/api/account/certs", true); }},
      {{"create"}, certCreate},
      {{"download"}, certDownload},
      {{"revoke"},
       [](const Args& a) {
         return confirmedDelete("certs revoke", a, "用法: certs revoke <id>", "吊销证书 ", "/api/account/certs/");
       }},
  };
  return runSubcommand(subs, args, "用法: vellumar cert list|create|download|revoke [flags]",
                       [](const std::string& w) { return unknownAction("certs", w); });
}

// "clean" and "cleanup" share one handler, though the usage text names just the first.
base::Error cmdProfile(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"list"}, [](const Args& a) { return printGet("profiles list", a, "/api/account/profiles", true); }},
      {{"create"}, profileCreate},
      {{"download"}, profileDownload},
      {{"delete"},
       [](const Args& a) {
         return confirmedDelete("profiles delete", a, "用法: profiles delete <id>", "删除描述文件 ",
                                "/api/account/profiles/");
       }},
      {{"ensure"}, cmdProfileEnsure},
      {{"clean", "cleanup"}, cmdProfileCleanup},
  };
  return runSubcommand(subs, args, "用法: vellumar profile list|create|download|delete|clean|ensure [flags]",
                       [](const std::string& w) { return unknownAction("profiles", w); });
}

// Unknown words are reported with the plural "devices", whichever spelling of the command was
// typed.
base::Error cmdDevices(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"list"}, [](const Args& a) { return printGet("devices list", a, "/api/account/devices", true); }},
      {{"add"}, deviceAdd},
      {{"import"}, deviceImport},
      {{"delete"},
       [](const Args& a) {
         return confirmedDelete("devices delete", a, "用法: devices delete <id>", "删除设备 ",
                                "/api/account/devices/");
       }},
      {{"usb"}, cmdDeviceUSB},
  };
  return runSubcommand(subs, args, "用法: vellumar device list|add|import|delete|usb [flags]",
                       [](const std::string& w) { return unknownAction("devices", w); });
}

// There is no download or revoke here; anything besides list, create and delete goes to
// runSubcommand's fallback.
base::Error cmdBundles(const Args& args) {
  static const std::vector<Subcommand> subs = {
      {{"list"}, [](const Args& a) { return printGet("bundles list", a, "/api/account/bundles", true); }},
      {{"create"}, bundleCreate},
      {{"delete"},
       [](const Args& a) {
         return confirmedDelete("bundles delete", a, "用法: bundles delete <id>", "删除 Bundle ID ",
                                "/api/account/bundles/");
       }},
  };
  return runSubcommand(subs, args, "用法: vellumar bundle list|create|delete [flags]",
                       [](const std::string& w) { return unknownAction("bundles", w); });
}

}  // namespace vellumar::cli
