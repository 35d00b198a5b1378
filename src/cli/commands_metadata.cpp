// Metadata commands and the local metadata tree.
#include "cli/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"
#include "cli/store_util.h"
#include "net/client.h"
#include "zip/zip.h"

namespace vellumar::cli {

namespace {

// Members of an archive are read up to this much; a field text never
// comes near it, and a folder's files are held to the same bound so that a
// stray large file cannot exhaust memory.
constexpr size_t kMaxFieldFileBytes = 2u << 20;

struct FieldLimit {
  const char* field;
  int limit;  // 0: checked as a web address instead
};
// The keys are file names without ".txt", and the limits count characters, not bytes. A field that
// is not listed here has no limit.
constexpr FieldLimit kFieldLimits[] = {{"name", 30},           {"subtitle", 30},       {"keywords", 100},
                                       {"promotional_text", 170}, {"description", 4000}, {"release_notes", 4000},
                                       {"whats_new", 4000},     {"support_url", 0}};

// Returns null for a field without a rule, which textIssues takes as nothing more to check. The
// pointer leads into the constant table and stays valid.
const FieldLimit* limitOf(std::string_view field) {
  for (const auto& f : kFieldLimits) {
    if (field == f.field) return &f;
  }
  return nullptr;
}

// Counts code points: "图标" is six bytes but counts as 2. The step is at least one byte, even if
// the decoder reports a length of zero, so the loop always ends.
size_t countRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    (void)base::DecodeRune(s, i, len);
    i += len ? len : 1;
  }
  return n;
}

// Only line ends go, because editors add them to the end of a file. Blanks stay and count toward
// the limit: "abc \r\n" becomes "abc ", which is 4 characters.
std::string trimLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Control characters are refused before parsing, so a line break inside the text fails; textIssues
// strips those at the end first. The bytes are read as unsigned, since a negative char from a
// non-ASCII letter would otherwise compare below 0x20.
bool isHTTPURL(const std::string& text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  auto u = net::ParseURL(text);
  return u.ok() && (u->scheme == "http" || u->scheme == "https");
}

// As the import bounds a screenshot.
constexpr uint64_t kMaxScreenshotBytes = engine::kListingLimits.imageBytes;

bool isDirPath(const std::string& p) {
  struct stat st{};
  return base::StatPath(p, st) == 0 && S_ISDIR(st.st_mode);
}
// A folder that is itself no link: folders the program finds inside a tree
// (rather than ones the user named) are taken only as they stand.
bool isRealDir(const std::string& p) {
  struct stat st{};
  return base::LstatPath(p, st) == 0 && S_ISDIR(st.st_mode);
}

// A folder whose last element is not "metadata" but which holds one stands
// for that entry.
std::string resolveMetadataDir(const std::string& dir) {
  std::string clean(base::TrimRight(dir, "/"));
  // Trimming "/" leaves nothing, so the root keeps its original spelling.
  if (clean.empty()) clean = dir;
  if (base::BaseName(clean) != "metadata") {
    std::string inner = base::JoinPath(clean, "metadata");
    // "store/" becomes "store/metadata" if that is a real folder. In all other cases the path goes
    // back as it was given, trailing slashes included, which is why walkBundle trims it again.
    if (isRealDir(inner)) return inner;
  }
  return dir;
}

// Every entry below root that is no folder, as paths relative to it with
// "/" between elements, in the lexical order of a walk (each folder's
// entries sorted by name); plain is false for what is no regular file.
// What a tree holds ends up on the store page, so only plain folders are
// walked into and only regular files are taken: a link could carry any
// file of the machine into the listing, and a FIFO or a device would hang
// the reader or read as empty. Such entries are listed all the same, for
// the check of the tree to refuse by name before anything is packed.
struct treeEntry {
  std::string rel;
  bool plain = true;
};
// Goes depth first and appends to out. Sorting within each folder is not the same as sorting whole
// paths: "a/x" comes before "a.txt" here, since "a" sorts before "a.txt", although "." sorts
// before "/".
base::Error walkFiles(const std::string& root, const std::string& rel, std::vector<treeEntry>& out) {
  std::string dir = rel.empty() ? root : base::JoinPath(root, rel);
  auto entries = base::ListDir(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string child = rel.empty() ? n : rel + "/" + n;
    std::string full = base::JoinPath(root, child);
    struct stat st{};
    // One entry that cannot be examined ends the whole walk with an error, so that a partial list
    // is not taken for the full tree.
    if (int err = base::LstatPath(full, st)) return base::OsError("stat", full, err);
    // A folder whose name is not valid UTF-8 is not entered. It falls to the other branch and is
    // listed as not plain, so that it gets refused rather than silently left out.
    if (S_ISDIR(st.st_mode) && base::ValidUTF8(n)) TRY(walkFiles(root, child, out));
    else out.push_back({child, S_ISREG(st.st_mode) && base::ValidUTF8(n)});
  }
  return {};
}

}  // namespace

base::Result<std::string> readTreeFile(const std::string& path, uint64_t maxBytes) {
  auto text = readUserFile(path, UserFileRules{maxBytes, true});
  // The message goes in as an argument and not as the format, so braces in a file name cannot be
  // read as placeholders.
  if (!text.ok()) return validationErr("{}", text.error());
  return text;
}

// Judges by the name alone, whatever the case of its letters, and does not look at the content.
// The dot is searched for after the last separator of either kind, so "a.PNG" passes and
// "shots.png/readme" does not.
bool isScreenshotImage(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base::ToLower(base.substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// Gives texts keyed by archive name, such as "metadata/en-US/name.txt", from a folder or a ZIP
// alike, so that textIssues can judge both the same way. For a folder, any refusal fails the call;
// a ZIP is read entry by entry.
base::Result<std::map<std::string, std::string>> readMetadataFiles(const std::string& path) {
  struct stat st{};
  if (base::StatPath(path, st) != 0) return base::Error::New(fmt::format("找不到 {}", path));
  if (S_ISDIR(st.st_mode)) {
    auto check = TRY(checkTree(path, "", true, false));
    if (!check.refusals.empty()) return validationErr("{}", base::Join(check.refusals, "; "));
    return std::move(check.texts);
  }
  if (!S_ISREG(st.st_mode)) return validationErr("{}: 不是普通文件", path);
  std::map<std::string, std::string> files;
  auto ar = zip::Archive::Open(path);
  if (!ar.ok()) return base::Error::New(fmt::format("打开的 ZIP 无效: {}", ar.error().message()));
  const auto& entries = ar->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // Folder entries and everything outside metadata/ are skipped. A ZIP without such members
    // yields an empty map, which textIssues reports but metadataImport lets through.
    if (base::HasSuffix(name, "/") || !base::HasPrefix(name, "metadata/")) continue;
    auto stream = ar->OpenEntry(i);
    if (!stream.ok()) return stream.error();
    // The size is the archive's own claim, so the buffer is capped at 2 MiB (2097152 bytes) before
    // it is allocated, then shrunk to what was really read.
    std::string text(std::min<uint64_t>(entries[i].size, kMaxFieldFileBytes), '\0');
    base::Error err;
    size_t got = zip::ReadFull(**stream, text.data(), text.size(), &err);
    text.resize(got);
    files[name] = std::move(text);
  }
  ar->Close();
  return files;
}

namespace {

// The issues of the texts of a tree or archive (entry name to text).
std::vector<std::string> textIssues(const std::map<std::string, std::string>& files) {
  if (files.empty()) return {"未找到 metadata 目录内容"};
  std::vector<std::string> issues;
  std::map<std::string, bool> locales;
  for (const auto& [name, content] : files) {
    auto parts = base::Split(name, "/");
    // A text needs at least three parts: "metadata/en-US/name.txt" qualifies, while
    // "metadata/version.json" has only two and is skipped.
    if (parts.size() < 3 || parts[0] != "metadata" || parts[1] == "version.json" || parts[1] == "screenshots") continue;
    const std::string& locale = parts[1];
    // Any file in a language folder makes the language count, even one that is no text; the checks
    // after the loop rely on this.
    locales[locale] = true;
    const std::string& last = parts.back();
    if (last.size() < 4 || !base::HasSuffix(last, ".txt")) continue;
    // App Store Connect would show such bytes as replacement characters.
    if (!base::ValidUTF8(content)) {
      // The rest is skipped for this file, since a character count of broken bytes would mean
      // nothing.
      issues.push_back(fmt::format("{} 不是 UTF-8 文本", name.substr(std::string_view("metadata/").size())));
      continue;
    }
    std::string field = last.substr(0, last.size() - 4);
    // A .txt file with an unknown name has passed the UTF-8 check by now but has no length to
    // keep.
    const FieldLimit* lim = limitOf(field);
    if (!lim) continue;
    std::string text = trimLineEnds(content);
    size_t n = countRunes(text);
    // A name of 30 characters plus a line end passes, since the line end is already gone; 31
    // characters are reported. The limit 0 of support_url is kept out of the comparison.
    if (lim->limit > 0 && n > static_cast<size_t>(lim->limit)) {
      issues.push_back(fmt::format("{}/{} 超过 {} 字符（当前 {}）", locale, field, lim->limit, n));
    }
    if (field == "support_url" && !text.empty() && !isHTTPURL(text)) {
      issues.push_back(fmt::format("{}/support_url 不是合法 http(s) URL", locale));
    }
  }
  if (locales.empty()) issues.push_back("metadata 下没有语言目录");
  // Looked up after the loop so that each language is reported once. Only a name.txt that exists
  // and is blank is an issue; a language without one passes.
  for (const auto& [locale, _] : locales) {
    auto it = files.find("metadata/" + locale + "/name.txt");
    if (it != files.end() && base::IsBlank(it->second)) issues.push_back(locale + "/name.txt 为空");
  }
  return issues;
}

}  // namespace

base::Error treeRefused(const std::string& what, const std::vector<std::string>& issues) {
  return withNextAction(validationErr("{}: {}", what, base::Join(issues, "; ")),
                        "fix or remove the files named, then check with vellumar doctor --for-release", false);
}

// An empty result means the tree or archive passed. Failures to find or read it come back as an
// issue as well, so callers have a single list to look at.
std::vector<std::string> validateMetadataDir(const std::string& path) {
  struct stat st{};
  if (base::StatPath(path, st) != 0) return {fmt::format("找不到 {}", path)};
  std::vector<std::string> issues;
  if (S_ISDIR(st.st_mode)) {
    // No screenshots folder is passed, so walkBundle looks for one inside the tree or beside a
    // folder named metadata, and its pictures are checked along with the texts.
    auto check = checkTree(path, "", true, true);
    if (!check.ok()) return {check.error().message()};
    issues = check->blocking();
  } else {
    auto files = readMetadataFiles(path);
    if (!files.ok()) return {files.error().message()};
    issues = textIssues(*files);
  }
  // Sorted so that the same tree gives the same output whatever order the checks ran in.
  std::sort(issues.begin(), issues.end());
  return issues;
}

namespace {

// Adds one file under name; images are stored, everything else deflated.
// The archive reads the file when it is closed, so the producer owns the
// open descriptor until then.
base::Error addFile(zip::Writer& w, const std::string& name, const std::string& src) {
  // The size bound follows the name in the archive, which also picks the compression below, so the
  // two choices agree.
  auto opened = openUserFile(src, UserFileRules{isScreenshotImage(name) ? kMaxScreenshotBytes : kMaxFieldFileBytes, true});
  if (!opened.ok()) return validationErr("{}", opened.error());
  int raw = *opened;
  // Shared ownership keeps the descriptor open for as long as a copy of the producer exists, and
  // closes it on the early return below too. Closing it by hand at the end of this function would
  // leave the archive nothing to read.
  auto fd = std::shared_ptr<int>(new int(raw), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st{};
  // The size is taken from the open descriptor, not from the path, so it describes the very file
  // that will be read even if the path is replaced meanwhile.
  if (::fstat(*fd, &st) != 0) return base::OsError("stat", src, errno);
  auto produce = [fd](uint64_t offset, char* buf, size_t n) -> size_t {
    // pread takes its own offset and leaves the descriptor's position alone, so the archive may
    // ask for any range at any time.
    ssize_t got = ::pread(*fd, buf, n, static_cast<off_t>(offset));
    return got > 0 ? static_cast<size_t>(got) : 0;
  };
  auto method = isScreenshotImage(name) ? zip::Writer::Method::Store : zip::Writer::Method::Deflate;
  return w.AddStream(name, static_cast<uint64_t>(st.st_size), produce, method);
}

using bundleSink = std::function<base::Error(const std::string& name, const std::string& src)>;

// Every file the archive of these folders holds, in archive order, each
// name once (the first source wins); entries that are no regular file are
// handed on too, whatever their name, for the check to refuse.
base::Error walkBundle(std::string metadataDir, std::string shotsDir, bool packMetadata, bool packScreenshots,
                       const bundleSink& sink) {
  std::set<std::string> added;
  auto add = [&](const std::string& name, const std::string& src) -> base::Error {
    // A name that was handed on before is skipped as a success. As the metadata folder is walked
    // first, its pictures win over those of the screenshots folder.
    if (!added.insert(name).second) return {};
    return sink(name, src);
  };
  // Clearing the path also turns off the look-up beside the metadata folder further down, which
  // depends on it.
  if (!packMetadata) metadataDir.clear();
  if (!metadataDir.empty()) {
    metadataDir = resolveMetadataDir(metadataDir);
    std::vector<treeEntry> entries;
    TRY(walkFiles(metadataDir, "", entries));
    for (const auto& [rel, plain] : entries) {
      std::string src = base::JoinPath(metadataDir, rel);
      // Pictures inside the metadata folder keep their "screenshots/" name at the top of the
      // archive instead of moving below "metadata/". Entries that are not plain go on even when
      // screenshots are not packed, so the check still sees them.
      if (base::HasPrefix(rel, "screenshots/")) {
        if (!plain || (packScreenshots && isScreenshotImage(rel))) TRY(add(rel, src));
        continue;
      }
      TRY(add("metadata/" + rel, src));
    }
  }
  if (!packScreenshots) return {};
  // Looks next to the metadata folder only when no screenshots folder was given: for
  // "store/metadata" that is "store/screenshots".
  if (shotsDir.empty() && !metadataDir.empty() && base::BaseName(std::string(base::TrimRight(metadataDir, "/"))) == "metadata") {
    // Named as the release's own look-up names it: "screenshots", not "./screenshots".
    std::string parent = base::DirName(std::string(base::TrimRight(metadataDir, "/")));
    std::string beside = parent == "." ? "screenshots" : base::JoinPath(parent, "screenshots");
    if (isRealDir(beside)) shotsDir = beside;
  }
  // A folder that itself holds "screenshots" stands for that inner one, as resolveMetadataDir does
  // for metadata.
  if (!shotsDir.empty() && isRealDir(base::JoinPath(shotsDir, "screenshots"))) {
    shotsDir = base::JoinPath(shotsDir, "screenshots");
  }
  // A screenshots folder that does not exist is no error, so a project without pictures can still
  // be packed.
  if (shotsDir.empty() || !isDirPath(shotsDir)) return {};
  std::vector<treeEntry> entries;
  TRY(walkFiles(shotsDir, "", entries));
  for (const auto& [rel, plain] : entries) {
    if (plain && !isScreenshotImage(rel)) continue;
    // The prefix is stripped and put back, so a path that already starts with it does not end up
    // as "screenshots/screenshots/".
    TRY(add("screenshots/" + std::string(base::TrimPrefix(rel, "screenshots/")), base::JoinPath(shotsDir, rel)));
  }
  return {};
}

}  // namespace

// Collects the names through the same walk that zipBundleInternal packs from, so what is checked
// is what would be sent. An error means the tree could not be walked; whatever is wrong with its
// files goes into the result instead, so that all of it can be shown at once.
base::Result<BundleCheck> checkTree(const std::string& metadataDir, const std::string& screenshotsDir,
                                      bool packMetadata, bool packScreenshots) {
  struct stat st{};
  if (packMetadata && !metadataDir.empty() && base::StatPath(metadataDir, st) != 0)
    return base::Error::New(fmt::format("找不到 {}", metadataDir));
  std::vector<engine::listingFile> files;
  TRY(walkBundle(metadataDir, screenshotsDir, packMetadata, packScreenshots,
                 [&](const std::string& name, const std::string& src) -> base::Error {
                   // Only the names are gathered here and nothing is opened, so the whole list can
                   // be judged before a single file is read.
                   files.push_back({name, src});
                   return {};
                 }));
  BundleCheck out;
  std::set<std::string> refused;
  for (auto& r : engine::checkListingFiles(files)) {
    refused.insert(r.name);
    out.refusals.push_back(r.message);
  }
  for (const auto& f : files) {
    // Refused entries must not be opened: reading a FIFO among them could block.
    if (refused.contains(f.name)) continue;
    if (base::HasPrefix(f.name, "screenshots/")) {
      out.screenshots.push_back({f.name, f.path});
    } else if (packMetadata) {
      // A text that cannot be read becomes one more refusal, and the loop goes on to the rest.
      auto text = readTreeFile(f.path, engine::kListingLimits.textBytes);
      if (!text.ok()) out.refusals.push_back(text.error().message());
      else out.texts[f.name] = std::move(*text);
    }
  }
  // With a refusal the map of texts lacks entries, and a rule such as the one about missing
  // languages could then report something untrue.
  if (packMetadata && out.refusals.empty()) out.textIssues = textIssues(out.texts);
  return out;
}

// checkTree fills textIssues only when there are no refusals, so for its results this is one list
// or the other.
std::vector<std::string> BundleCheck::blocking() const {
  std::vector<std::string> out = refusals;
  out.insert(out.end(), textIssues.begin(), textIssues.end());
  return out;
}

// Does not run checkTree itself; metadataImport does so before it calls this. leaveOut holds names
// as they stand in the archive, and null packs everything.
base::Error zipBundleInternal(const std::string& metadataDir, const std::string& screenshotsDir,
                              const std::string& output, bool packMetadata, bool packScreenshots,
                              const std::set<std::string>* leaveOut) {
  // The output is emptied first, so a failed packing never leaves an old
  // archive looking like the new one.
  TRY(base::WriteFile(output, "", 0644));
  auto w = zip::Writer::Create(output);
  if (!w.ok()) return w.error();
  base::Error err = walkBundle(metadataDir, screenshotsDir, packMetadata, packScreenshots,
                               [&](const std::string& name, const std::string& src) -> base::Error {
                                 // walkBundle has already noted the name as seen, so a second
                                 // source of the same name does not slip in for the one left out.
                                 if (leaveOut && leaveOut->contains(name)) return {};
                                 return addFile(*w, name, src);
                               });
  if (err) return err;
  // The file contents are read only now, so the result of Close has to be passed on: a packing can
  // still fail here.
  return w->Close();
}

// --- metadata command -------------------------------------------------------------------

namespace {

base::Error metadataExport(const ProjectConfig& project, const Args& args) {
  FlagSet fs("metadata export");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* out = fs.String("o", "", "输出 ZIP 路径");
  TRY(parseFlags(fs, args));
  if (version->empty()) return usageErr("metadata export 需要 --version <version_id>");
  std::string dest = out->empty() ? base::JoinPath(project.OutputDir, "metadata-" + *version + ".zip") : *out;
  // The folder has to exist before the download can write into it, and the default output folder
  // may not have been made yet.
  TRY(ensureParent(dest));
  auto r = commandClient().download("/api/account/versions/" + seg(*version) + "/metadata/export", dest);
  if (!r.ok()) return classifyRemote(r.error());
  // --json wins over --quiet: the members are printed even when both are given.
  if (opts.JSON) {
    printMembers({{"version_id", *version}, {"saved", dest}});
  } else if (!opts.Quiet) {
    writeOut("已导出 " + dest + "\n");
  }
  return {};
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  // TMPDIR set to nothing counts as not set.
  return t && *t ? std::string(t) : std::string("/tmp");
}

base::Error metadataImport(const ProjectConfig& project, const Args& args) {
  FlagSet fs("metadata import");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* dir = fs.String("dir", "", "本地 metadata 目录（自动打包为 ZIP）");
  std::string* shots = fs.String("screenshots", "", "截图目录（默认 screenshots/，随 metadata 一并打包）");
  Args pos = TRY(parseFlags(fs, args));
  if (version->empty()) return usageErr("metadata import 需要 --version <version_id>");
  // --dir comes first, then the first positional argument, then the folder of the project.
  std::string source = !dir->empty() ? *dir : !pos.empty() ? pos[0] : project.MetadataDir;
  std::string shotsDir = shots->empty() ? project.ScreenshotsDir : *shots;
  std::string send = source;
  // Removes the temporary archive on every way out, failed checks and uploads included. The path
  // is set only when this command packs the archive itself, so a ZIP the user named is not
  // deleted.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) base::RemoveFile(path);
    }
  } cleanup;
  if (isDirPath(source)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string archive = base::JoinPath(tempDir(), fmt::format("vellumar-metadata-{}.zip", ns.count()));
    cleanup.path = archive;
    // What validate and the release refuse is refused here too, before
    // anything is sent.
    auto check = TRY(checkTree(source, shotsDir, true, true));
    if (auto issues = check.blocking(); !issues.empty()) return treeRefused("metadata 校验失败", issues);
    // Packs from the same two folders that were just checked, so both walks must be given the same
    // arguments.
    TRY(zipBundleInternal(source, shotsDir, archive, true, true));
    send = archive;
  } else if (!dir->empty()) {
    // Only --dir insists on a folder. A positional argument or the project's path may also be a
    // ready ZIP, which is sent as it is.
    return validationErr("metadata 目录不存在: {}", *dir);
  }
  struct stat st{};
  // send is empty when neither the command line nor the project names a source.
  if (send.empty() || base::StatPath(send, st) != 0) return validationErr("找不到 metadata ZIP: {}", send);
  // The texts of an archive are judged as validate judges them.
  if (send == source) {
    auto files = TRY(readMetadataFiles(send));
    // An archive without any metadata/ member, one with only screenshots for instance, goes
    // through here, although textIssues would report the empty map.
    if (auto issues = files.empty() ? std::vector<std::string>() : textIssues(files); !issues.empty())
      return treeRefused("metadata 校验失败", issues);
  }
  auto r = commandClient().doMultipartFiles("/api/account/versions/" + seg(*version) + "/metadata/import", "file", {send});
  if (!r.ok()) return classifyRemote(r.error());
  return printData(*r);
}

json::Value stringList(const StringList& items) {
  json::Array a;
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}

base::Error metadataTranslate(const Args& args) {
  FlagSet fs("metadata translate");
  std::string* version = fs.String("version", "", "版本 ID");
  std::string* source = fs.String("source", "", "源语言，默认第一个本地化");
  std::string* to = fs.String("to", "", "目标语言，逗号分隔");
  std::string* fields =
      fs.String("fields", "name,subtitle,description,keywords,promotional_text,whats_new", "翻译字段");
  std::string* translations = fs.String("translations", "", "包含译文的 JSON 文件");
  bool* overwrite = fs.Bool("overwrite", false, "覆盖已有译文");
  TRY(parseFlags(fs, args));
  if (version->empty() || to->empty()) return usageErr("metadata translate 需要 --version 与 --to");
  // Starts as an empty object, so the request carries an object under "translations" even when no
  // file was given.
  json::Value given{json::Object{}};
  if (!translations->empty()) {
    auto text = readSmallFile(*translations);
    if (!text.ok()) return usageErr("读取译文文件失败: {}", text.error());
    auto parsed = json::Parse(*text);
    base::Error bad;
    if (!parsed.ok()) {
      bad = parsed.error();
    } else if (!parsed->isObject()) {
      bad = base::Error::New("not an object");
    } else {
      // The shape is checked before anything is sent. For {"ja":{"name":1}} the message names
      // "ja.name", and a locale that holds no object ends the search at once.
      for (const auto& [locale, m] : *parsed->asObject()) {
        if (!m.isObject()) { bad = base::Error::New(fmt::format("{}: not an object", locale)); break; }
        for (const auto& [field, v] : *m.asObject()) {
          if (!v.isString()) bad = base::Error::New(fmt::format("{}.{}: not a string", locale, field));
        }
      }
    }
    // The doubled braces are how the format string writes literal ones.
    if (bad) return validationErr("译文文件格式错误（应为 {{locale:{{field:value}}}}）: {}", bad);
    given = *parsed;
  }
  json::Object body;
  body["source_locale"] = *source;
  body["target_locales"] = stringList(splitList(*to));
  body["fields"] = stringList(splitList(*fields));
  body["overwrite"] = *overwrite;
  body["translations"] = given;
  return printData(TRY(call(commandClient(), "POST", "/api/account/versions/" + seg(*version) + "/localizations/translate",
                            json::Value(std::move(body)))));
}

base::Error metadataValidate(const ProjectConfig& project, const Args& args) {
  FlagSet fs("metadata validate");
  std::string* dir = fs.String("dir", "", "metadata 目录或 ZIP");
  Args pos = TRY(parseFlags(fs, args));
  std::string path = !dir->empty() ? *dir : !pos.empty() ? pos[0] : project.MetadataDir;
  std::vector<std::string> issues = validateMetadataDir(path);
  if (opts.JSON) {
    json::Object o;
    if (issues.empty()) {
      // Without issues this member is a default Value and not an empty array, so a reader of the
      // JSON should look at "ok" before going through it.
      o["issues"] = json::Value();
    } else {
      json::Array a;
      for (const auto& i : issues) a.emplace_back(i);
      o["issues"] = json::Value(std::move(a));
    }
    o["ok"] = issues.empty();
    o["path"] = path;
    printValue(json::Value(std::move(o)));
  } else if (issues.empty()) {
    // Paths and issues can carry file names from outside, so they pass through terminalSafe before
    // they are printed; the JSON branch gives them unchanged.
    writeOut("校验通过: " + terminalSafe(path, false) + "\n");
  } else {
    for (const auto& i : issues) writeOut("✗ " + terminalSafe(i, false) + "\n");
  }
  // The issues are already printed above, so the error adds only their number and the exit code 2.
  if (!issues.empty()) return reportedErr(2, fmt::format("metadata 校验失败：{} 个问题", issues.size()));
  return {};
}

}  // namespace

base::Error cmdMetadata(const Args& args) {
  if (args.empty()) return usageErr("用法: metadata export|import|translate|validate");
  // Asked before the subcommand is looked at, since the first argument may be a request for help
  // and would be turned down as an unknown name.
  if (subcommandHelp("用法: vellumar metadata export|import|translate|validate [flags]", args)) return {};
  const std::string& sub = args[0];
  // An unknown name is turned down before the project is loaded, so the last return of this
  // function can only mean validate.
  if (sub != "export" && sub != "import" && sub != "translate" && sub != "validate") {
    return usageErr("metadata 支持 export|import|translate|validate");
  }
  auto [project, projectErr] = LoadProject(projectFile());
  (void)projectErr;
  Args rest(args.begin() + 1, args.end());
  if (sub == "export") return metadataExport(project, rest);
  if (sub == "import") return metadataImport(project, rest);
  if (sub == "translate") return metadataTranslate(rest);
  return metadataValidate(project, rest);
}

}  // namespace vellumar::cli
