// File, upload, inspect, install, push, settings and UDID commands.
#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include "base/file.h"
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

constexpr const char* kPasswordHelp = "[已弃用] p12 password，请改用 --password-env 或 --password-stdin";

std::string* engineFlag(FlagSet& fs) { return fs.String("engine", "", "engine base URL"); }

// The PKCS#12 password of upload, inspect and install: the flag (with its
// warning), else the global one.
std::string passwordOf(const FlagSet& fs, const std::string& flag) {
  if (fs.IsSet("password")) warnPasswordFlag();
  return flag.empty() ? opts.Password : flag;
}

std::string passwordQuery(const std::string& password) {
  return password.empty() ? std::string() : "?password=" + base::QueryEscape(password);
}

base::Error noSub(std::string_view shortUsage) { return usageErr("{}", shortUsage); }

// --- files -------------------------------------------------------------------------

base::Error filesDownload(const Args& args) {
  FlagSet fs("files download");
  std::string* engine = engineFlag(fs);
  std::string* out = fs.String("o", "", "output path");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, "用法: files download <id> -o file"));
  std::string dest = out->empty() ? "download-" + id : *out;
  auto r = commandClient(*engine).download("/api/files/" + seg(id) + "/download", dest);
  if (!r.ok()) return classifyRemote(r.error());
  if (opts.JSON) {
    json::Object o;
    o["path"] = dest;
    printValue(json::Value(std::move(o)));
  } else if (!opts.Quiet) {
    writeOut("saved " + dest + "\n");
  }
  return {};
}

base::Error filesDelete(const Args& args) {
  FlagSet fs("files delete");
  std::string* engine = engineFlag(fs);
  Args pos = TRY(parseFlags(fs, args));
  std::string id = TRY(requiredArg(pos, "用法: files delete <id>"));
  TRY(confirmDestructive("删除文件 " + id));
  return printData(TRY(call(commandClient(*engine), "DELETE", "/api/files/" + seg(id))));
}

}  // namespace

base::Error cmdFiles(const Args& args) {
  if (args.empty()) return noSub("用法: files list|download|delete");
  return runSubcommand(
      {
          {{"list"}, [](const Args& a) { return printGet("files list", a, "/api/files", true); }},
          {{"download"}, filesDownload},
          {{"delete"}, filesDelete},
      },
      args, "用法: vellumar files list|download|delete [flags]",
      [](const std::string& w) { return usageErr("unknown files action {}", base::Quote(w)); });
}

// --- upload ------------------------------------------------------------------------

namespace {

// One line on standard error, rewritten in place as the file goes up, and
// only on a terminal: scripts and --json readers see nothing of it.
void showUploadProgress(Client& c) {
  if (!isTTY(STDERR_FILENO)) return;
  auto shown = std::make_shared<int>(-1);
  c.OnUploadProgress = [shown](int64_t sent, int64_t total) {
    int pct = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
    if (pct == *shown) return;
    *shown = pct;
    constexpr double kMiB = 1024.0 * 1024.0;
    writeErr(fmt::format("\r上传中 {:3d}%  {:.1f} / {:.1f} MiB{}", pct, static_cast<double>(sent) / kMiB,
                         static_cast<double>(total) / kMiB, sent >= total ? "\n" : ""));
  };
}

}  // namespace

base::Error cmdUpload(const Args& args) {
  FlagSet fs("upload");
  std::string* engine = engineFlag(fs);
  bool* inspect = fs.Bool("inspect", false, "inspect the uploaded file");
  bool* wait = fs.Bool("wait", false, "wait for App Store Connect build processing");
  std::string* app = fs.String("app", "", "App ID (optional for --wait)");
  base::Duration* timeout = fs.Duration("timeout", std::chrono::minutes(15), "wait timeout for --wait");
  base::Duration* interval = fs.Duration("interval", std::chrono::seconds(2), "poll interval for --wait");
  std::string* passwordFlag = fs.String("password", "", kPasswordHelp);
  fs.Usage = [](FlagSet& f) {
    f.Output() += "Usage of upload:\n" + f.Defaults() +
                  "\n引擎收下的文件最大为 VELLUMAR_UPLOAD_MAX_MB（MiB，默认 1024），在启动引擎（vellumar web）的环境里设置。\n";
  };
  Args pos = TRY(parseFlags(fs, args));
  std::string password = passwordOf(fs, *passwordFlag);
  if (pos.empty()) return usageErr("用法: upload <file> [--inspect] [--wait]");
  Client c = commandClient(*engine);
  showUploadProgress(c);
  // No overall time limit while bytes move; the engine's heartbeats keep a
  // long hand-off to App Store Connect from looking like a stall.
  Client uploader = c;
  uploader.UploadIdle = uploadIdleLimit();
  // A CI log gets a line at each stage and at least every 30 s while the
  // engine hands the package on; a terminal keeps its bar for the bytes
  // and gets the same lines after it. With --json the same progress goes
  // to standard error as event lines, as the wait's does: standard output
  // stays one document.
  UploadProgressPrinter log("upload");
  if (!opts.JSON && isTTY(STDERR_FILENO)) {
    uploader.OnUploadEvent = [&log](const json::Value& ev) { log.event(ev); };
  } else {
    log.attach(uploader);
  }
  auto up = uploader.doMultipartFiles("/api/files", "file", {pos[0]});
  if (!up.ok()) return classifyRemote(up.error());
  if (!*inspect && !*wait) return printData(*up);
  json::Value reply = dataValue(*up).value_or(json::Value());
  const json::Value* file = reply.find("file");
  std::string fileID = file ? textOf(*file, "id") : std::string();
  if (fileID.empty()) return printData(*up);

  Members combined = {{"upload", reply}};
  if (*inspect) {
    std::string raw = TRY(call(c, "GET", "/api/files/" + seg(fileID) + "/inspect" + passwordQuery(password)));
    combined.emplace_back("inspect", dataValue(raw).value_or(json::Value()));
  }
  if (*wait) {
    auto [project, projectErr] = LoadProject(projectFile());
    (void)projectErr;
    std::string appID = base::FirstNonEmpty({*app, project.AppID});
    if (base::IsBlank(appID)) {
      auto found = resolveAppIDByBundle(c, base::FirstNonEmpty({textOf(reply, "bundle_id"), project.BundleID}));
      if (found.ok()) appID = *found;
    }
    if (base::IsBlank(appID)) return validationErr("upload --wait 需要 --app 或已匹配 Bundle ID 的应用");
    // App Store Connect lists the processed build under its own ID, found
    // by the package's build number within its version, never by the
    // upload's ID.
    const json::Value* number = reply.find("build");
    std::string ref = base::FirstNonEmpty({number && !number->isNull() ? plainText(number) : "", project.Build});
    std::string version = base::FirstNonEmpty({textOf(reply, "version"), project.Version});
    auto build = waitBuildProcessed(c, appID, ref, *timeout, *interval, version, waitProgressPrinter("upload"));
    if (!build.ok()) return classifyRemote(build.error());
    combined.emplace_back("build", *build);
  }
  if (opts.Quiet && !opts.JSON) return {};
  printMembers(combined);
  return {};
}

// --- inspect -----------------------------------------------------------------------

base::Error cmdInspect(const Args& args) {
  FlagSet fs("inspect");
  std::string* engine = engineFlag(fs);
  std::string* passwordFlag = fs.String("password", "", kPasswordHelp);
  bool* exportPub = fs.Bool("export-pub", false, "export public key PEM from .p12");
  bool* exportPriv = fs.Bool("export-priv", false, "export private key PEM from .p12");
  std::string* outFlag = fs.String("out", "", "output file path for exported key");
  std::string* o = fs.String("o", "", "output file path (--out alias)");
  Args pos = TRY(parseFlags(fs, args));
  std::string password = passwordOf(fs, *passwordFlag);
  if (*exportPub && *exportPriv) return usageErr("--export-pub 与 --export-priv 不能同时指定");
  if (pos.empty()) {
    return usageErr(
        "用法: inspect <file_id> [--password-env VAR | --password-stdin] [--export-pub | --export-priv] [--out path]");
  }
  Client c = commandClient(*engine);
  const std::string route = "/api/files/" + seg(pos[0]);
  if (!*exportPub && !*exportPriv) return printData(TRY(call(c, "GET", route + "/inspect" + passwordQuery(password))));

  const bool priv = *exportPriv;
  json::Object body;
  body["kind"] = priv ? "private" : "public";
  if (priv || fs.IsSet("password") || !password.empty()) body["password"] = password;
  std::string raw = TRY(call(c, "POST", route + "/export-key", json::Value(std::move(body))));
  json::Value reply = TRY(dataValue(raw));
  if (!reply.isObject()) return base::Error::New("export-key: reply is not an object");
  std::string pem = textOf(reply, "pem");
  std::string out = base::FirstNonEmpty({*outFlag, *o});
  if (out.empty()) {
    if (opts.JSON) return printData(raw);
    if (!opts.Quiet) writeOut(pem);
    return {};
  }
  // As a download: a regular file is replaced through a new file (never
  // half written, never with the looser mode of the old one), a link keeps
  // pointing at the key, and a device or FIFO is written into instead of
  // being replaced by a plain file holding the key.
  TRY(saveLikeDownload(out, pem, priv ? 0600 : 0644));
  if (opts.JSON) {
    printMembers({{"file_id", textOf(reply, "file_id")},
                  {"kind", textOf(reply, "kind")},
                  {"filename", textOf(reply, "filename")},
                  {"path", out}});
  } else if (!opts.Quiet) {
    writeOut("saved " + out + "\n");
  }
  return {};
}

// --- install -----------------------------------------------------------------------

namespace {
bool okMember(const json::Value& v) {
  const json::Value* ok = v.find("ok");
  return ok && ok->isBool() && *ok->asBool();
}
}  // namespace

base::Error cmdInstall(const Args& args) {
  FlagSet fs("install");
  std::string* engine = engineFlag(fs);
  bool* preflight = fs.Bool("preflight", false, "run device installation preflight checks");
  bool* usb = fs.Bool("usb", false, "install IPA via USB (requires --udid)");
  std::string* udid = fs.String("udid", "", "target device UDID");
  std::string* passwordFlag = fs.String("password", "", kPasswordHelp);
  Args pos = TRY(parseFlags(fs, args));
  std::string password = passwordOf(fs, *passwordFlag);
  if (pos.empty()) return usageErr("用法: install <file_id> [--preflight] [--usb --udid <UDID>]");
  Client c = commandClient(*engine);
  const std::string route = "/api/files/" + seg(pos[0]);
  std::optional<json::Value> pre;
  if (*preflight) {
    json::Object body;
    body["udid"] = *udid;
    body["password"] = password;
    std::string raw = TRY(call(c, "POST", route + "/install-preflight", json::Value(std::move(body))));
    json::Value v = dataValue(raw).value_or(json::Value());
    if (!okMember(v)) {
      TRY(printData(raw));
      return ExitErrorf(2, "安装预检未通过");
    }
    if (!*usb) return printData(raw);
    pre = std::move(v);
  }
  if (!*usb) return printData(TRY(call(c, "GET", route + "/install")));
  if (base::IsBlank(*udid)) return usageErr("install --usb 需要 --udid <udid>");
  json::Object body;
  body["udid"] = *udid;
  std::string raw = TRY(call(c, "POST", route + "/install-usb", json::Value(std::move(body))));
  json::Value v = dataValue(raw).value_or(json::Value());
  if (pre && opts.JSON) {
    printMembers({{"preflight", *pre}, {"usb", v}});
  } else {
    TRY(printData(raw));
  }
  if (!okMember(v)) {
    std::string e = textOf(v, "error");
    return ExitErrorf(1, base::IsBlank(e) ? std::string("USB 安装失败") : e);
  }
  return {};
}

// --- push, settings, udid ---------------------------------------------------------------

namespace {

base::Error pushSend(const Args& args) {
  FlagSet fs("push send");
  std::string* engine = engineFlag(fs);
  std::string* channel = fs.String("channel", "", "channel id");
  std::string* title = fs.String("title", "", "notification title");
  std::string* bodyText = fs.String("body", "", "notification body");
  std::string* device = fs.String("device", "", "optional device id");
  TRY(parseFlags(fs, args));
  if (channel->empty()) return usageErr("--channel is required");
  json::Object body;
  body["title"] = *title;
  body["body"] = *bodyText;
  body["device_id"] = *device;
  return printData(TRY(call(commandClient(*engine), "POST",
                            "/api/account/push/channels/" + seg(*channel) + "/send", json::Value(std::move(body)))));
}

base::Error pushHistory(const Args& args) {
  FlagSet fs("push history");
  std::string* engine = engineFlag(fs);
  std::string* channel = fs.String("channel", "", "channel id");
  TRY(parseFlags(fs, args));
  if (channel->empty()) return usageErr("--channel is required");
  return printData(
      TRY(call(commandClient(*engine), "GET", "/api/account/push/channels/" + seg(*channel) + "/history")));
}

base::Error settingsNetwork(const Args& args) {
  FlagSet fs("settings network");
  std::string* engine = engineFlag(fs);
  std::string* proxy = fs.String("proxy", "", "set proxy URL (empty clears when passed)");
  TRY(parseFlags(fs, args));
  Client c = commandClient(*engine);
  if (!fs.IsSet("proxy")) return printData(TRY(call(c, "GET", "/api/settings/network")));
  json::Object body;
  body["proxy"] = *proxy;
  return printData(TRY(call(c, "PUT", "/api/settings/network/proxy", json::Value(std::move(body)))));
}

}  // namespace

base::Error cmdPush(const Args& args) {
  if (args.empty()) return noSub("用法: push channels|send|history");
  return runSubcommand(
      {
          {{"channels"}, [](const Args& a) { return printGet("push channels", a, "/api/account/push/channels", true); }},
          {{"send"}, pushSend},
          {{"history"}, pushHistory},
      },
      args, "用法: vellumar push channels|send|history [flags]",
      [](const std::string& w) { return usageErr("unknown push action {}", base::Quote(w)); });
}

base::Error cmdSettings(const Args& args) {
  if (args.empty()) return noSub("用法: settings network|advanced");
  return runSubcommand(
      {
          {{"network"}, settingsNetwork},
          {{"advanced"}, [](const Args& a) { return printGet("settings advanced", a, "/api/settings/advanced", true); }},
      },
      args, "用法: vellumar settings network|advanced [flags]",
      [](const std::string& w) { return usageErr("unknown settings action {}", base::Quote(w)); });
}

base::Error cmdUDID(const Args& args) {
  if (subcommandHelp("用法: vellumar udid new [flags]", args)) return {};
  if (args.empty() || args[0] != "new") return usageErr("用法: udid new");
  FlagSet fs("udid new");
  std::string* engine = engineFlag(fs);
  TRY(parseFlags(fs, Args(args.begin() + 1, args.end())));
  return printData(TRY(call(commandClient(*engine), "POST", "/api/local/udid-sessions", json::Value(json::Object{}))));
}

}  // namespace vellumar::cli
