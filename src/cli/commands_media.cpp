// Screenshot, preview, preview-video and asset commands, the asset
// placement, and the custom-page and page-test commands.
#include <stb/stb_image.h>

#include <cstdio>
#include <mutex>

#include "base/file.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/worker_group.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/store_util.h"
#include "net/client.h"

namespace vellumar::cli {

// Asks the engine to place library assets, or freshly uploaded files, into a
// slot of a version or a custom page; the reply's data, errors unclassified.
base::Result<std::string> runAssetPlace(const Client& c, const std::string& appID, const std::string& versionID,
                                        const std::string& customPageID, const std::string& locale,
                                        const std::string& group, const std::string& slotType,
                                        const StringList& assetIDs, const StringList& files, bool replace);

namespace {

// The trailing slash belongs to the prefix: callers append seg(id) and then a suffix such as
// "/screenshots" to form the route.
const std::string kLocs = "/api/account/version-localizations/";

// An empty list becomes an empty JSON array, so a caller that wants the key left out has to test
// the list first.
json::Value strings(const StringList& items) {
  json::Array a;
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}

// Sends the files under one form field and classifies a failure here, so callers can hand the
// result straight to TRY. runAssetPlace does not use this wrapper, because it returns its errors
// unclassified.
base::Result<std::string> multipart(const Client& c, const std::string& route, const std::string& field,
                                    const StringList& files, const std::map<std::string, std::string>& fields) {
  auto r = c.doMultipartFiles(route, field, files, fields);
  if (!r.ok()) return classifyRemote(r.error());
  return r;
}

// Order lists: the alias flag, then --ids, then the positionals (one with
// commas is split).
StringList orderList(const std::string& alias, const std::string& ids, const Args& rest) {
  // The first source that is not blank wins outright; the sources are never merged. With both
  // --screenshot-ids and --ids given, --ids is ignored.
  if (!base::IsBlank(alias)) return splitList(alias);
  if (!base::IsBlank(ids)) return splitList(ids);
  // Only a lone positional is split: "a,b,c" gives three IDs, while a, b and c as separate
  // arguments are already a list and pass through in their order.
  if (rest.size() == 1 && base::Contains(rest[0], ",")) return splitList(rest[0]);
  return rest;
}

// --- screenshot ---------------------------------------------------------------------------

base::Error shotList(const Args& args) {
  FlagSet fs("screenshot list");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  Args pos = TRY(parseFlags(fs, args));
  // The flag takes precedence, and the first positional is looked at only when the flag is empty.
  std::string id = loc->empty() ? posAt(pos, 0) : *loc;
  if (id.empty()) return usageErr("screenshot list 需要 --localization <id>");
  return printData(TRY(call(commandClient(), "GET", kLocs + seg(id) + "/screenshot-sets")));
}

base::Error shotUpload(const Args& args) {
  FlagSet fs("screenshot upload");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  std::string* display = fs.String("display-type", "auto", "截图规格（默认 auto 按分辨率自动识别，如 IPHONE_6_7）");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = *loc, file;
  // The positionals shift with the flag: given --localization, the first one is the file; without
  // it, the first is the localization and the second the file.
  if (!id.empty()) file = posAt(pos, 0);
  else { id = posAt(pos, 0); file = posAt(pos, 1); }
  if (id.empty() || file.empty()) return usageErr("screenshot upload 需要 <localization_id> <file>");
  // display_type goes out with every upload. Left unset it is "auto", which asks for the type to
  // be recognised from the resolution.
  return printData(TRY(multipart(commandClient(), kLocs + seg(id) + "/screenshots", "file", {file},
                                 {{"display_type", *display}})));
}

base::Error shotCopy(const Args& args) {
  FlagSet fs("screenshot copy");
  std::string* loc = fs.String("localization", "", "源本地化 ID");
  std::string* to = fs.String("to", "", "目标本地化 ID，逗号分隔");
  std::string* types = fs.String("display-types", "", "规格过滤，逗号分隔");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = loc->empty() ? posAt(pos, 0) : *loc;
  if (id.empty() || to->empty()) return usageErr("screenshot copy 需要 <localization_id> --to <ids>");
  json::Object body;
  body["target_locale_ids"] = strings(splitList(*to));
  // The key is sent even when no filter was given, unlike the optional keys in reorder, which are
  // left out when empty.
  body["display_types"] = strings(splitList(*types));
  return printData(TRY(call(commandClient(), "POST", kLocs + seg(id) + "/screenshots/copy", json::Value(std::move(body)))));
}

// Shared by the screenshot and preview-video commands. The kind names the flag set and fills the
// usage text; any value other than "screenshot" selects the preview wording, body key and route.
base::Error reorder(const std::string& kind, const Args& args) {
  const bool shots = kind == "screenshot";
  FlagSet fs(kind + " reorder");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  std::string* display = fs.String("display-type", "", shots ? "截图规格，如 IPHONE_6_7" : "设备规格，如 IPHONE_6_7");
  std::string* set = fs.String("set", "", shots ? "截图集 ID" : "预览视频集 ID");
  std::string* ids = fs.String("ids", "", shots ? "按顺序排列的截图 ID，逗号分隔" : "按顺序排列的预览视频 ID，逗号分隔");
  // Only the alias that fits the kind is registered, so --preview-ids is not a flag of screenshot
  // reorder, nor --screenshot-ids of the preview one.
  std::string* alias = shots ? fs.String("screenshot-ids", "", "按顺序排列的截图 ID（--ids 别名）")
                             : fs.String("preview-ids", "", "按顺序排列的预览视频 ID（--ids 别名）");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = *loc;
  // Without --localization the first positional is the localization and must be removed before
  // orderList runs, or it would be sent as the first item of the order. For example "reorder L a
  // b" gives id L and the list a, b; with --localization L, all positionals are items.
  if (id.empty() && !pos.empty()) {
    id = pos[0];
    pos.erase(pos.begin());
  }
  StringList list = orderList(*alias, *ids, pos);
  if (id.empty() || list.empty()) return usageErr("{} reorder 需要 --localization <loc_id> --ids <id1,id2,...>", kind);
  json::Object body;
  body[shots ? "screenshot_ids" : "preview_ids"] = strings(list);
  // The display type and set ID narrow the target only if given; an empty value is left out of the
  // body rather than sent as an empty string.
  if (!display->empty()) body["display_type"] = *display;
  if (!set->empty()) body["set_id"] = *set;
  return printData(TRY(call(commandClient(), "PUT", kLocs + seg(id) + (shots ? "/screenshots/reorder" : "/previews/reorder"),
                            json::Value(std::move(body)))));
}

base::Error shotDelete(const Args& args) {
  FlagSet fs("screenshot delete");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = *loc, shot;
  // Without the flag both IDs must be positional. A single positional leaves both empty and ends
  // in the usage error, so it is never guessed which of the two it was.
  if (!id.empty()) shot = posAt(pos, 0);
  else if (pos.size() >= 2) { id = pos[0]; shot = pos[1]; }
  if (id.empty() || shot.empty()) return usageErr("screenshot delete 需要 <localization_id> <screenshot_id>");
  // The confirmation comes after the argument check and before the request. TRY returns its error,
  // so a refusal means that nothing is sent.
  TRY(confirmDestructive("删除截图 " + shot));
  return printData(TRY(call(commandClient(), "DELETE", kLocs + seg(id) + "/screenshots/" + seg(shot))));
}

// --- preview-video --------------------------------------------------------------------------

base::Error videoList(const Args& args) {
  FlagSet fs("preview-video list");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = base::FirstNonEmpty({*loc, posAt(pos, 0)});
  if (id.empty()) return usageErr("preview-video list 需要 --localization <loc_id>");
  return printData(TRY(call(commandClient(), "GET", kLocs + seg(id) + "/preview-sets")));
}

base::Error videoUpload(const Args& args) {
  FlagSet fs("preview-video upload");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  std::string* file = fs.String("file", "", "预览视频路径 (.mp4/.mov/.m4v)");
  std::string* display = fs.String("display-type", "auto", "设备规格，如 IPHONE_6_7");
  std::string* timecode = fs.String("timecode", "", "预览封面帧时间码，如 00:00:05:00");
  Args pos = TRY(parseFlags(fs, args));
  // Cursor over the positionals: each one fills the next value that its flag left empty. "L a.mp4"
  // sets both, "--file a.mp4 L" sets only the localization, and "--localization L a.mp4" only the
  // path.
  size_t next = 0;
  std::string id = *loc, path = *file;
  if (id.empty() && next < pos.size()) id = pos[next++];
  if (path.empty() && next < pos.size()) path = pos[next++];
  if (id.empty() || path.empty()) return usageErr("preview-video upload 需要 --localization <loc_id> <file>");
  std::map<std::string, std::string> fields = {{"display_type", *display}};
  // The cover frame time is sent only when given, whereas display_type is always in the form,
  // "auto" by default.
  if (!timecode->empty()) fields["preview_frame_time_code"] = *timecode;
  return printData(TRY(multipart(commandClient(), kLocs + seg(id) + "/previews", "file", {path}, fields)));
}

base::Error videoDelete(const Args& args) {
  FlagSet fs("preview-video delete");
  std::string* loc = fs.String("localization", "", "本地化 ID");
  std::string* idFlag = fs.String("id", "", "预览视频 ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id, preview;
  // Two positionals without --localization name the localization and the preview, in that order.
  // With --localization, the preview comes from --id or else the first positional. The last branch
  // has at most one positional, the localization, so there the preview has to come from --id.
  if (loc->empty() && pos.size() >= 2) {
    id = pos[0];
    preview = pos[1];
  } else if (!loc->empty()) {
    id = *loc;
    preview = idFlag->empty() ? posAt(pos, 0) : *idFlag;
  } else {
    id = posAt(pos, 0);
    preview = idFlag->empty() ? posAt(pos, 1) : *idFlag;
  }
  if (id.empty() || preview.empty()) return usageErr("preview-video delete 需要 --localization <loc_id> --id <preview_id>");
  TRY(confirmDestructive("删除预览视频 " + preview));
  return printData(TRY(call(commandClient(), "DELETE", kLocs + seg(id) + "/previews/" + seg(preview))));
}

// --- preview ----------------------------------------------------------------------------------

// One path element of a name the engine gave: the part after the last slash
// or backslash. An element that would name the folder itself or its parent
// becomes "_", so no download lands outside the output folder.
std::string lastElement(const std::string& name) {
  // Both separators count on every platform, so "a/b\c.png" gives "c.png". The dot check must
  // follow the cut: "x/.." first becomes ".." and only then "_".
  size_t slash = name.find_last_of("/\\");
  std::string el = slash == std::string::npos ? name : name.substr(slash + 1);
  if (el == "." || el == "..") return "_";
  return el;
}

// One planned download: the screenshot ID for the route and the full local path to write.
// planPreview settles every path up front, so the workers only fetch.
struct DLJob {
  std::string id, target;
};

// Every screenshot of the version, in the order of its localizations, sets
// and screenshots.
base::Result<std::vector<DLJob>> planPreview(const std::string& raw, const std::string& out) {
  json::Value data = TRY(dataValue(raw));
  // A reply of the wrong shape is an error here, so that it is not reported as a finished export.
  // Null data is let through.
  if (!data.isObject() && !data.isNull()) return base::Error::New("localizations: data is not an object");
  std::vector<DLJob> jobs;
  // A missing key or a value that is not an array gives an empty array, so the loops below skip
  // it. The array is returned by value; the range-for keeps that temporary alive while its
  // elements are used by reference.
  auto arr = [](const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->isArray() ? *m->asArray() : json::Array{};
  };
  for (const auto& loc : arr(data, "localizations")) {
    // The locale and the display type become folder names, so they are cut to one path element
    // just like the file name.
    std::string locale = lastElement(textOf(loc, "locale"));
    for (const auto& set : arr(loc, "screenshot_sets")) {
      std::string display = lastElement(textOf(set, "display_type"));
      // Restarts at 1 for each set and counts named screenshots too, so the number in a made-up
      // name is the position in the set: an unnamed third shot of IPHONE_6_7 becomes
      // "IPHONE_6_7-3.png".
      int n = 0;
      for (const auto& shot : arr(set, "screenshots")) {
        ++n;
        std::string file = textOf(shot, "file_name");
        file = file.empty() ? fmt::format("{}-{}.png", display, n) : lastElement(file);
        // The layout is out/locale/display/file, for example preview/en-US/IPHONE_6_7/home.png.
        jobs.push_back({textOf(shot, "id"), base::JoinPath(base::JoinPath(base::JoinPath(out, locale), display), file)});
      }
    }
  }
  return jobs;
}

}  // namespace

// Exports in three steps: fetch the localizations, plan every target path, then download with a
// group of workers. The summary is printed only if every download succeeded.
base::Error cmdPreview(const Args& args) {
  if (subcommandHelp("用法: vellumar preview --version <version_id> [-o dir]（导出全部截图到本地；管理 App 预览视频请使用 vellumar preview-video）",
                     args)) {
    return {};
  }
  FlagSet fs("preview");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* out = fs.String("o", "preview", "输出目录");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = version->empty() ? posAt(pos, 0) : *version;
  if (id.empty()) return usageErr("preview 需要 --version <version_id>");
  Client c = commandClient();
  std::string raw = TRY(call(c, "GET", "/api/account/versions/" + seg(id) + "/localizations"));
  std::vector<DLJob> jobs = TRY(planPreview(raw, *out));
  // All parent folders are made here, one after another, before a worker starts. A folder that
  // can't be made therefore ends the command before the first download.
  for (const auto& j : jobs) TRY(ensureParent(j.target));
  // Declared outside the block so that the result outlives the worker group, which is gone by the
  // time the error is checked.
  base::Error first;
  {
    base::WorkerGroup group(6);
    for (const auto& j : jobs) {
      // The client is shared by reference, which holds because c is declared before the group and
      // Wait runs before the block ends. Each task has its own copy of its job.
      group.Go([&c, j](const base::Context&) -> base::Error {
        auto r = c.download("/api/account/screenshots/" + seg(j.id) + "/file", j.target);
        return r.ok() ? base::Error() : r.error();
      });
    }
    first = group.Wait();
  }
  // Nothing here removes files that were already fetched, so a failed export can leave some of
  // them in the output folder.
  if (first) return first;
  // JSON output takes precedence over Quiet: the members are printed even when both are set. The
  // count can be the number of planned jobs because a failure has already returned above.
  if (opts.JSON) {
    printMembers({{"version_id", id}, {"out", *out}, {"downloaded", static_cast<int64_t>(jobs.size())}});
  } else if (!opts.Quiet) {
    writeOut(fmt::format("已下载 {} 张截图到 {}\n", jobs.size(), *out));
  }
  return {};
}

// Also the target of the asset command, which passes list, copy and delete here as they are, and
// of assetUpload, which forwards localization uploads. Renaming or removing a subcommand here
// breaks those paths as well.
base::Error cmdScreenshot(const Args& args) {
  if (args.empty()) return usageErr("用法: screenshot list|upload|copy|reorder|delete");
  return runSubcommand(
      {
          {{"list"}, shotList},
          {{"upload"}, shotUpload},
          {{"copy"}, shotCopy},
          {{"reorder"}, [](const Args& a) { return reorder("screenshot", a); }},
          {{"delete"}, shotDelete},
      },
      args, "用法: vellumar screenshot list|upload|copy|reorder|delete [flags]",
      [](const std::string&) { return usageErr("screenshot 支持 list|upload|copy|reorder|delete"); });
}

// Has its own list, upload and delete handlers, but reorder is the shared function with the kind
// bound by a lambda, since the table's handlers take only the arguments.
base::Error cmdPreviewVideo(const Args& args) {
  if (args.empty()) return usageErr("用法: preview-video list|upload|delete|reorder");
  return runSubcommand(
      {
          {{"list"}, videoList},
          {{"upload"}, videoUpload},
          {{"delete"}, videoDelete},
          {{"reorder"}, [](const Args& a) { return reorder("preview-video", a); }},
      },
      args, "用法: vellumar preview-video list|upload|delete|reorder [flags]",
      [](const std::string&) { return usageErr("preview-video 支持 list|upload|delete|reorder"); });
}

// --- asset placement -----------------------------------------------------------------------------

base::Result<std::string> runAssetPlace(const Client& c, const std::string& appID, const std::string& versionID,
                                        const std::string& customPageID, const std::string& locale,
                                        const std::string& group, const std::string& slotType,
                                        const StringList& assetIDs, const StringList& files, bool replace) {
  // All checks run before any request. Exactly one of version and custom page must be given, and
  // at least one asset ID or file. A usage error made here reaches assetPlace the same way as a
  // failed request does.
  if (appID.empty()) return usageErr("需要 --app <app_id>");
  if (versionID.empty() && customPageID.empty()) return usageErr("需要 --version <version_id> 或 --custom-page <page_id>");
  if (!versionID.empty() && !customPageID.empty()) return usageErr("--version 与 --custom-page 不能同时指定");
  if (assetIDs.empty() && files.empty()) return usageErr("需要指定 --asset-id / --asset-ids 或上传文件 (--file / <file>)");
  const std::string route = "/api/account/apps/" + seg(appID) + "/assets/place";
  // Files need a multipart form, and any asset IDs then travel in the same form as one
  // comma-separated field: IDs a and b with one file give asset_ids "a,b" beside the file. Without
  // files the request is plain JSON with a real array.
  if (!files.empty()) {
    std::map<std::string, std::string> fields = {{"version_id", versionID}, {"custom_page_id", customPageID},
                                                 {"locale", locale},        {"group", group},
                                                 {"slot_type", slotType}};
    if (!assetIDs.empty()) fields["asset_ids"] = base::Join(assetIDs, ",");
    // Form values are text, hence the string "true"; the JSON body below uses a boolean. In both
    // forms the key is left out when replace is off.
    if (replace) fields["replace"] = "true";
    // The form field is "file" for a single upload and "files" for two or more.
    return c.doMultipartFiles(route, files.size() == 1 ? "file" : "files", files, fields);
  }
  json::Object body;
  body["asset_ids"] = strings(assetIDs);
  // Leaves empty values out of the JSON body. The form above differs: it sends the same five
  // fields even when they are empty.
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) body[k] = v;
  };
  put("version_id", versionID);
  put("custom_page_id", customPageID);
  put("locale", locale);
  put("group", group);
  put("slot_type", slotType);
  if (replace) body["replace"] = true;
  return c.Do("POST", route, json::Value(std::move(body)));
}

namespace {

// Merges a single-value flag with its list flag, the single value first and trimmed: "a1" and
// "b2,c3" give a1, b2, c3. Duplicates are kept. assetPlace uses it for file paths as well as for
// asset IDs.
StringList placeIDs(const std::string& one, const std::string& many) {
  StringList out;
  if (!base::IsBlank(one)) out.emplace_back(base::TrimSpace(one));
  for (auto& s : splitList(many)) out.push_back(s);
  return out;
}

base::Error assetPlace(const Args& args) {
  FlagSet fs("asset place");
  std::string* app = fs.String("app", "", "App ID");
  std::string* version = fs.String("version", "", "目标版本 ID");
  std::string* page = fs.String("custom-page", "", "目标自定产品页 ID");
  std::string* locale = fs.String("locale", "", "语言代码（默认 App 主语言）");
  std::string* group = fs.String("group", "", "规格组，如 IPHONE_DUO_PROFILE | HEADER_ARTWORK | SEARCH_RESULT_ARTWORK");
  std::string* slot = fs.String("slot", "", "投放槽位: screenshot | preview | header | search");
  std::string* type = fs.String("type", "", "投放槽位别名（同 --slot）");
  std::string* assetID = fs.String("asset-id", "", "已上传素材 ID");
  std::string* assetIDs = fs.String("asset-ids", "", "已上传素材 ID 列表（逗号分隔）");
  std::string* file = fs.String("file", "", "直接上传并投放的本地文件");
  std::string* files = fs.String("files", "", "直接上传并投放的本地文件列表（逗号分隔）");
  bool* replace = fs.Bool("replace", false, "替换该槽位已有素材");
  Args pos = TRY(parseFlags(fs, args));
  StringList paths = placeIDs(*file, *files);
  // Positionals are always files to upload, never asset IDs, and follow those from --file and
  // --files.
  paths.insert(paths.end(), pos.begin(), pos.end());
  // --slot wins over its alias --type when both are given.
  auto r = runAssetPlace(commandClient(), *app, *version, *page, *locale, *group, base::FirstNonEmpty({*slot, *type}),
                         placeIDs(*assetID, *assetIDs), paths, *replace);
  if (!r.ok()) return classifyRemote(r.error());
  return printData(*r);
}

std::string appFrom(const std::string& flag, const Args& pos) { return base::FirstNonEmpty({flag, posAt(pos, 0)}); }

base::Error assetSpecs(const Args& args) {
  FlagSet fs("asset specs");
  std::string* app = fs.String("app", "", "App ID");
  std::string* type = fs.String("type", "", "类型筛选: screenshot | preview | header | search");
  std::string* group = fs.String("group", "", "规格组筛选，如 IPHONE_DUO_PROFILE | HEADER_ARTWORK | SEARCH_RESULT_ARTWORK");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = appFrom(*app, pos);
  if (id.empty()) return usageErr("asset specs 需要 --app <app_id>");
  // The query is built piece by piece: "type=header&group=G" with both filters, "group=G" with
  // one, and no "?" at all with none. The explicit std::string is needed because two string
  // literals can't be joined with +.
  std::string q;
  if (!type->empty()) q += "type=" + base::QueryEscape(*type);
  if (!group->empty()) q += (q.empty() ? "" : "&") + std::string("group=") + base::QueryEscape(*group);
  return printData(TRY(call(commandClient(), "GET", "/api/account/apps/" + seg(id) + "/assets/specs" + (q.empty() ? "" : "?" + q))));
}

base::Error assetUpload(const Args& args) {
  FlagSet fs("asset upload");
  std::string* app = fs.String("app", "", "App ID");
  std::string* loc = fs.String("localization", "", "版本本地化 ID（兼容旧截图上传）");
  std::string* file = fs.String("file", "", "素材文件路径");
  std::string* type = fs.String("type", "", "素材类型: screenshot | preview | header | search | icon");
  std::string* group = fs.String("group", "", "规格组: IPHONE_DUO_PROFILE | HEADER_ARTWORK | SEARCH_RESULT_ARTWORK 等");
  std::string* display = fs.String("display-type", "", "规格别名（同 --group）");
  std::string* locale = fs.String("locale", "", "语言代码");
  std::string* dims = fs.String("dimensions", "", "显式尺寸（如 1290x2796，可选）");
  Args pos = TRY(parseFlags(fs, args));
  // A localization upload is handed to the screenshot command. Without --app, "loc_1 a.png" goes
  // there while "app1 a.png" stays here. The unparsed arguments are forwarded, so shotUpload
  // parses them again with its own flags; "upload" is put in front because dispatch goes by the
  // first word.
  if (!loc->empty() || (app->empty() && pos.size() >= 2 && base::HasPrefix(pos[0], "loc_"))) {
    Args forward = args;
    forward.insert(forward.begin(), "upload");
    return cmdScreenshot(forward);
  }
  size_t next = 0;
  std::string id = *app;
  // The first positional counts as the app only if there are at least two: "app1 a.png" sets the
  // app and moves next to 1, so the path is a.png. A lone positional is not taken for the app and
  // ends in the usage error.
  if (id.empty() && pos.size() >= 2) id = pos[next++];
  std::string path = file->empty() ? posAt(pos, next) : *file;
  if (id.empty() || path.empty()) return usageErr("asset upload 需要 --app <app_id> --file <path>（或 <app_id> <file>）");
  std::map<std::string, std::string> fields = {{"asset_type", *type},
                                               {"group", base::FirstNonEmpty({*group, *display})},
                                               {"locale", *locale},
                                               {"dimensions", *dims}};
  return printData(TRY(multipart(commandClient(), "/api/account/apps/" + seg(id) + "/assets/upload", "file", {path}, fields)));
}

base::Error assetLibrary(const Args& args) {
  FlagSet fs("asset library");
  std::string* app = fs.String("app", "", "App ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = appFrom(*app, pos);
  if (id.empty()) return usageErr("asset library 需要 --app <app_id>");
  return printData(TRY(call(commandClient(), "GET", "/api/account/apps/" + seg(id) + "/assets")));
}

// Adds a library entry from its description alone: the URL is passed on as text and no local file
// is read. The name has to come from --name, since the only positional used is the app. Unset
// options are sent as empty strings, except kind, which defaults to ICON.
base::Error assetAdd(const Args& args) {
  FlagSet fs("asset add");
  std::string* app = fs.String("app", "", "App ID");
  std::string* name = fs.String("name", "", "资源文件名");
  std::string* kind = fs.String("kind", "ICON", "ICON|SCREENSHOT|PREVIEW|PROMO|OTHER");
  std::string* locale = fs.String("locale", "", "语言代码");
  std::string* dims = fs.String("dimensions", "", "尺寸，如 1024x1024");
  std::string* url = fs.String("url", "", "资源 URL");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = appFrom(*app, pos);
  if (id.empty() || name->empty()) return usageErr("asset add 需要 --app 与 --name");
  json::Object body;
  body["name"] = *name;
  body["kind"] = *kind;
  body["locale"] = *locale;
  body["dimensions"] = *dims;
  body["url"] = *url;
  return printData(TRY(call(commandClient(), "POST", "/api/account/apps/" + seg(id) + "/assets", json::Value(std::move(body)))));
}

base::Error assetRemove(const Args& args) {
  FlagSet fs("asset remove");
  std::string* app = fs.String("app", "", "App ID");
  std::string* idFlag = fs.String("id", "", "Asset ID");
  Args pos = TRY(parseFlags(fs, args));
  std::string id = *app, asset;
  // Without --app both IDs have to be positional, app first. With --app, the asset comes from --id
  // or else the first positional. A lone positional without --app leaves the app empty and is
  // refused below.
  if (id.empty() && pos.size() >= 2) {
    id = pos[0];
    asset = pos[1];
  } else {
    asset = idFlag->empty() ? posAt(pos, 0) : *idFlag;
  }
  if (id.empty() || asset.empty()) return usageErr("asset remove 需要 --app <app_id> --id <asset_id>");
  TRY(confirmDestructive("移除素材 " + asset));
  return printData(TRY(call(commandClient(), "DELETE", "/api/account/apps/" + seg(id) + "/assets/" + seg(asset))));
}

// --- asset icon ----------------------------------------------------------------------------------

std::string imageFormat(const std::string& head) {
  // Decides by the leading bytes, not by the file extension. The length is checked first, so a
  // short or empty file gives the empty string, which means unknown.
  if (head.size() >= 8 && head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
  // The casts matter where char is signed: there the byte 0xFF reads as -1 and would never equal
  // 0xFF.
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8 &&
      static_cast<unsigned char>(head[2]) == 0xFF) {
    return "jpeg";
  }
  return "";
}

// Checks an icon locally, without a request. An unreadable file or header ends the command at
// once; every later finding is collected, so one run reports all of them.
base::Error assetIcon(const Args& args) {
  FlagSet fs("asset icon");
  Args pos = TRY(parseFlags(fs, args));
  if (pos.empty()) return usageErr("asset icon 需要图标文件");
  const std::string& path = pos[0];
  // Icons are small; a file past this is no icon and is not read whole.
  auto bytes = readRegularFile(path, 64u << 20);
  if (!bytes.ok()) return usageErr("{}", bytes.error());
  std::string format = imageFormat(*bytes);
  int w = 0, h = 0, comp = 0;
  // Points into bytes, which must stay alive and unchanged until the pixels are decoded.
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes->data());
  // stb takes the length as an int. The read limit of 64 MiB is well below INT32_MAX, so the clamp
  // only matters if that limit is raised.
  int len = static_cast<int>(std::min<size_t>(bytes->size(), INT32_MAX));
  // Checked before stb is asked, because stb also reads formats such as GIF and BMP, which would
  // otherwise get through as images without a known format.
  if (format.empty()) return validationErr("无法识别的图片: {}", "image: unknown format");
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    return validationErr("无法识别的图片: {}", stbi_failure_reason() ? stbi_failure_reason() : "unreadable header");
  }
  json::Array issues;
  // The rules are independent, so one file can break several: a 1024x512 JPEG adds all three
  // issues.
  if (w != h) issues.emplace_back("App 图标必须为正方形");
  if (w != 1024 || h != 1024) issues.emplace_back("App Store 图标尺寸必须为 1024x1024");
  if (format != "png") issues.emplace_back("App Store 图标需要 PNG 格式");
  Members report = {{"file", path}, {"format", format}, {"width", w}, {"height", h}};
  int dw = 0, dh = 0, dc = 0;
  // Asking for four channels puts alpha at every fourth value, and an image without alpha gets a
  // fully opaque one. At 16 bits an alpha of 65534 still counts as not opaque, which an 8-bit load
  // would round to 255; an 8-bit alpha of 255 widens to exactly 65535.
  stbi_us* pixels = stbi_load_16_from_memory(data, len, &dw, &dh, &dc, 4);
  // A failed decode is one more issue, not an early return, so the size and format findings still
  // get reported. The report then has no "opaque" member.
  if (!pixels) {
    issues.emplace_back(std::string("无法解码图标像素: ") + (stbi_failure_reason() ? stbi_failure_reason() : "decode failed"));
  } else {
    bool opaque = true;
    // Stops at the first pixel that is not fully opaque. The factors are widened before the
    // multiplication so that the product can't overflow an int.
    for (size_t i = 0, n = static_cast<size_t>(dw) * static_cast<size_t>(dh); i < n && opaque; ++i) {
      opaque = pixels[i * 4 + 3] == 65535;
    }
    stbi_image_free(pixels);
    report.emplace_back("opaque", opaque);
    if (!opaque) issues.emplace_back("App Store 图标不能包含透明像素（alpha 必须全为不透明）");
  }
  std::vector<std::string> texts;
  // The texts are copied out before the array is moved into the report, because the final error
  // message needs them afterwards. Every entry was added as a string, so asString has one to
  // return.
  for (const auto& i : issues) texts.push_back(*i.asString());
  report.emplace_back("issues", json::Value(std::move(issues)));
  // Printed before the verdict, so a failed check still shows the measured values and the issues;
  // the error that follows makes the command fail.
  printMembers(report);
  if (!texts.empty()) return validationErr("图标校验失败: {}", base::Join(texts, "; "));
  return {};
}

}  // namespace

base::Error cmdAsset(const Args& args) {
  const char* usage = "用法: vellumar asset icon <png> | specs|upload|place | list|copy|delete | library|add|remove [flags]";
  if (subcommandHelp(usage, args)) return {};
  if (args.empty()) return usageErr("用法: asset icon <png> | specs|upload|place | list|copy|delete | library|add|remove");
  const std::string& w = args[0];
  // These words mean the same as in the screenshot command, so the arguments go over unchanged,
  // subcommand included. Upload is not among them, because assetUpload has to choose between the
  // library and a localization.
  if (w == "list" || w == "copy" || w == "delete") return cmdScreenshot(args);
  return runSubcommand(
      {
          {{"icon"}, assetIcon},
          {{"specs"}, assetSpecs},
          {{"upload"}, assetUpload},
          {{"place"}, assetPlace},
          {{"library"}, assetLibrary},
          {{"add"}, assetAdd},
          {{"remove"}, assetRemove},
      },
      args, usage,
      [](const std::string&) { return usageErr("asset 支持 icon|specs|upload|place|list|copy|delete|library|add|remove"); });
}

}  // namespace vellumar::cli
