#include "engine/media/metadata_archive.h"

#include <array>

#include "base/strings.h"
#include "model/ids.h"
#include "zip/zip.h"

namespace vellumar::engine {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFieldFiles{{
    {"name.txt", "name"},
    {"subtitle.txt", "subtitle"},
    {"description.txt", "description"},
    {"keywords.txt", "keywords"},
    {"promotional_text.txt", "promotional_text"},
    {"release_notes.txt", "whats_new"},
    {"whats_new.txt", "whats_new"},
    {"support_url.txt", "support_url"},
}};

std::string_view fieldKeyOf(std::string_view lowerFile) {
  for (const auto& [file, key] : kFieldFiles)
    if (file == lowerFile) return key;
  return {};
}

// The extension from the last "." of a file name, lower-cased ("" without one).
std::string lowerExt(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLower(fileName.substr(dot));
}

bool isImageExt(std::string_view ext) { return ext == ".png" || ext == ".jpg" || ext == ".jpeg"; }

std::string textTooBig(std::string_view name) {
  return fmt::format("ZIP 条目 {} 超过单文件大小上限 (2MB)", name);
}
std::string imageTooBig(std::string_view name) {
  return fmt::format("截图 {} 超过单文件大小上限 (16MB)", name);
}

// Reads one member while inflating it, keeping at most `limit` bytes: the
// sizes the archive declares are not trusted. `over` tells that more than
// `limit` bytes came out.
base::Result<std::string> readCapped(zip::Stream& s, int64_t limit, bool& over) {
  std::string out;
  char buf[64 * 1024];
  over = false;
  for (;;) {
    auto r = s.Read(buf, sizeof buf);
    if (!r) return r.error();
    if (*r == 0) return out;
    if (static_cast<int64_t>(out.size() + *r) > limit) {
      over = true;
      return out;
    }
    out.append(buf, *r);
  }
}

struct memberReader {
  const zip::Archive& archive;
  const int64_t total;   // cap of the bytes inflated from all members
  int64_t inflated = 0;  // bytes read from every member so far

  // The member's bytes, or nullopt when it cannot be opened (skipped).
  // A member past its own cap or past the archive's total fails.
  base::Result<std::optional<std::string>> read(size_t index, int64_t cap, const std::string& tooBig) {
    auto stream = archive.OpenEntry(index);
    if (!stream.ok()) return std::optional<std::string>();
    const int64_t budget = total - inflated;
    bool over = false;
    auto data = readCapped(**stream, std::min(cap, budget), over);
    if (!data.ok()) return base::Error::New(tooBig);
    if (over) {
      if (budget < cap) return base::Errorf("ZIP 解压后总大小超过上限 ({}MB)", total / 1048576);
      return base::Error::New(tooBig);
    }
    inflated += static_cast<int64_t>(data->size());
    return std::optional<std::string>(std::move(*data));
  }
};

localePatch& patchFor(metadataImportSet& set, const std::string& locale) {
  auto [it, added] = set.patches.try_emplace(locale);
  if (added) set.locales.push_back(locale);
  return it->second;
}

}  // namespace

std::string safePathPart(std::string_view text) {
  std::string out;
  for (char c : base::TrimSpace(text)) {
    if (c == '\0') continue;
    out.push_back(c == '/' || c == '\\' || c == ':' ? '_' : c);
  }
  return out;
}

bool isImageMemberName(std::string_view name) {
  std::string lower = base::ToLower(name);
  return base::HasSuffix(lower, ".png") || base::HasSuffix(lower, ".jpg") || base::HasSuffix(lower, ".jpeg");
}

base::Error writeZipFile(zip::StreamWriter& zw, std::string_view name, std::string_view bytes, base::Time now) {
  if (isImageMemberName(name)) return zw.Add(name, bytes, zip::StreamWriter::Method::Store, now);
  return zw.Add(name, bytes, zip::StreamWriter::Method::Deflate, std::nullopt);
}

base::Error writeZipJSON(zip::StreamWriter& zw, std::string_view name, const json::Value& value) {
  auto compact = json::Write(value);
  if (!compact.ok()) return compact.error();
  auto text = json::Indent(*compact, "  ");
  if (!text.ok()) return text.error();
  std::string body = *text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return writeZipFile(zw, name, body);
}

std::string cleanMemberName(std::string_view name) {
  const bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." components that cannot be consumed
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.size() > dotdots) out.pop_back();
      else if (!rooted) {
        out.push_back(part);
        ++dotdots;
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s.push_back('/');
    s.append(out[k]);
  }
  if (s.empty()) return ".";
  return s;
}

std::string trimTrailingNewlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

base::Result<metadataImportSet> readMetadataArchive(std::string_view bytes, const metadataArchiveLimits& limits) {
  auto archive = zip::Archive::OpenBytes(bytes);
  if (!archive.ok()) return base::Errorf("ZIP 解析失败：{}", archive.error().message());
  const auto& entries = archive->Entries();
  if (entries.size() > limits.members)
    return base::Errorf("ZIP 条目过多：{} 个，上限 {} 个", entries.size(), limits.members);

  metadataImportSet set;
  memberReader reader{*archive, limits.inflated};
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.name.empty() || e.name.back() == '/') continue;  // directories
    // A link's content is a path, never a listing file; a name that is not
    // UTF-8 cannot be stored as a locale or file name.
    if (e.symlink || !base::ValidUTF8(e.name)) continue;
    std::string name = cleanMemberName(e.name);
    if (name == "." || base::HasPrefix(name, "..")) continue;

    if (base::HasPrefix(name, "iaps/")) {
      auto parts = base::Split(std::string_view(name).substr(5), "/");
      if (parts.size() != 3) continue;
      std::string product = base::TrimSpaceCopy(parts[0]), locale = base::TrimSpaceCopy(parts[1]);
      std::string file = base::ToLower(parts[2]);
      if (product.empty() || locale.empty() || (file != "name.txt" && file != "description.txt")) continue;
      auto data = TRY(reader.read(i, limits.text, textTooBig(name)));
      if (!data) continue;
      auto& p = set.iaps[product][locale];
      (file == "name.txt" ? p.name : p.description) = trimTrailingNewlines(*data);
    } else if (base::HasPrefix(name, "metadata/")) {
      // Read in every case, so an oversized member fails even when ignored.
      auto data = TRY(reader.read(i, limits.text, textTooBig(name)));
      if (!data) continue;
      if (name == "metadata/version.json") {
        auto v = json::Parse(*data);
        if (v.ok() && v->isObject()) set.versionFields = *v->asObject();
        continue;
      }
      auto parts = base::Split(std::string_view(name).substr(9), "/");
      if (parts.size() != 2) continue;
      std::string_view key = fieldKeyOf(base::ToLower(parts[1]));
      if (key.empty()) continue;
      patchFor(set, parts[0]).fields[std::string(key)] = std::move(*data);
    } else if (base::HasPrefix(name, "screenshots/")) {
      auto parts = base::Split(std::string_view(name).substr(12), "/");
      if (parts.size() != 3) continue;
      std::string locale = base::TrimSpaceCopy(parts[0]), display = base::TrimSpaceCopy(parts[1]);
      if (locale.empty() || display.empty() || !isImageExt(lowerExt(parts[2]))) continue;
      auto data = TRY(reader.read(i, limits.image, imageTooBig(name)));
      if (!data) continue;
      patchFor(set, locale).shots.push_back(zippedShot{locale, display, parts[2], std::move(*data)});
    }
  }
  return set;
}

void applyImportedFields(model::Localization& loc, const std::map<std::string, std::string>& fields) {
  for (const auto& [key, raw] : fields) {
    std::string text = trimTrailingNewlines(raw);
    if (key == "name") loc.Name = std::move(text);
    else if (key == "subtitle") loc.Subtitle = std::move(text);
    else if (key == "description") loc.Description = std::move(text);
    else if (key == "keywords") loc.Keywords = std::move(text);
    else if (key == "promotional_text") loc.PromotionalText = std::move(text);
    else if (key == "whats_new") loc.WhatsNew = std::move(text);
    else if (key == "support_url") loc.SupportURL = std::move(text);
  }
}

base::Result<model::ScreenshotSet*> ensureScreenshotSet(model::Localization& loc, std::string_view displayType) {
  for (auto& set : loc.ScreenshotSets)
    if (set.DisplayType == displayType) return &set;
  model::ScreenshotSet set;
  set.ID = TRY(model::NewID(model::kPrefixScreenshotSet));
  set.DisplayType = std::string(displayType);
  loc.ScreenshotSets.push_back(std::move(set));
  return &loc.ScreenshotSets.back();
}

}  // namespace vellumar::engine
