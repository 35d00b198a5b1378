/*
 * Turns a metadata ZIP into an import set, and holds the helpers that write archive members, apply
 * texts and plan screenshots. Either entry function opens the archive and hands it to readMembers,
 * which walks the directory once in order, routes a member by its first folder and pulls its bytes
 * through one memberReader, so the inflated total runs across the whole archive. Texts stay in
 * memory under textBudget; screenshots go to files owned by the set's spool, so a failed read
 * removes them as the set is destroyed. Planning with screenshotSetFill changes no localization,
 * while ensureScreenshotSet and applyImportedFields do.
 */
#include "engine/media/metadata_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "engine/core/display_types.h"
#include "engine/core/envelope.h"
#include "inspect/image_size.h"
#include "model/ids.h"
#include "zip/zip.h"

namespace vellumar::engine {
namespace {

// File name in lower case -> field key. Two files share whats_new, so when an archive has both,
// the later member replaces the earlier. A new key also needs its branch in applyImportedFields,
// which ignores keys it does not know.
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

// Compares exactly, so the caller lower-cases the name first; an empty result means the file is no
// listing text.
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

// The 2MB is literal text here, as is the 16MB below: both have to follow kMetadataTextMax and
// kMetadataImageMax by hand.
std::string textTooBig(std::string_view name) {
  return fmt::format("ZIP 条目 {} 超过单文件大小上限 (2MB)", name);
}
std::string imageTooBig(std::string_view name) {
  return fmt::format("截图 {} 超过单文件大小上限 (16MB)", name);
}

constexpr size_t kInflatePiece = 64 * 1024;
// What of an image is kept to read its header from: enough for a PNG's
// and for a JPEG's frame header behind its usual metadata.
constexpr size_t kImageHeadKeep = 1 << 20;

// One reader serves one archive from start to end: inflated carries over from member to member,
// which is what makes total a cap on the archive rather than on a member. It refers to the
// archive, which must outlive it.
struct memberReader {
  const zip::Archive& archive;
  const int64_t total;   // cap of the bytes inflated from all members
  int64_t inflated = 0;  // bytes read from every member so far

  // Inflates the member piece by piece into sink, never trusting the sizes
  // the archive declares. False when it cannot be opened (skipped). A
  // member past its own cap or past the archive's total fails; so does a
  // failing sink, with the sink's error.
  base::Result<bool> pump(size_t index, int64_t cap, const std::string& tooBig,
                          const std::function<base::Error(std::string_view)>& sink) {
    auto stream = archive.OpenEntry(index);
    if (!stream.ok()) return false;
    const int64_t budget = total - inflated;
    // Whichever is smaller stops the member: its own cap, or what earlier members left of the
    // total.
    const int64_t limit = std::min(cap, budget);
    int64_t got = 0;
    std::string buf(kInflatePiece, '\0');
    for (;;) {
      auto r = (*stream)->Read(buf.data(), buf.size());
      if (!r.ok()) return base::Error::New(tooBig);
      if (*r == 0) break;
      // Checked before the sink sees the piece, so nothing past the limit is kept or written.
      // Exactly limit bytes still pass.
      if (got + static_cast<int64_t>(*r) > limit) {
        // Names the cap that was really hit. With a total of 3 MiB and two images of 1.5 MiB read,
        // budget is 0, so a one-byte text with a 2 MiB cap fails here with the total's message and
        // not with tooBig.
        if (budget < cap) return base::Errorf("ZIP 解压后总大小超过上限 ({}MB)", total / 1048576);
        return base::Error::New(tooBig);
      }
      got += static_cast<int64_t>(*r);
      TRY(sink(std::string_view(buf.data(), *r)));
    }
    // Added after the last piece: a member that fails ends the whole read, so its partial count is
    // not needed.
    inflated += got;
    return true;
  }

  // A text member whole, or nullopt when it cannot be opened.
  base::Result<std::optional<std::string>> text(size_t index, int64_t cap, const std::string& tooBig) {
    std::string out;
    // A failure leaves through TRY, and the part already collected in out goes with it.
    bool opened = TRY(pump(index, cap, tooBig, [&](std::string_view piece) {
      out.append(piece);
      return base::Error();
    }));
    if (!opened) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

  // An image member inflated into a new file of dir, hashed on the way;
  // nullopt when it cannot be opened.
  base::Result<std::optional<zippedShot>> image(size_t index, int64_t cap, const std::string& tooBig,
                                                const std::string& dir, spooledFiles& spool) {
    std::string path = TRY(newSpoolFilePath(dir));
    // O_EXCL makes an existing file of that name an error instead of overwriting it, and 0600
    // keeps the file to its owner.
    int fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::Wrap(fmt::format("write screenshot: {}", base::ErrnoText(errno)), errMetadataSpool);
    // Registered as soon as the file exists, so from here on the spool's destructor removes it
    // whichever way the import ends.
    spool.add(path);
    crypto::Hasher sha(crypto::Hash::SHA256);
    crypto::Hasher md5(crypto::Hash::MD5);
    std::string head;
    zippedShot shot;
    auto opened = pump(index, cap, tooBig, [&](std::string_view piece) -> base::Error {
      shot.size += static_cast<int64_t>(piece.size());
      // Cuts the piece to the room left, so head stops at exactly kImageHeadKeep however large the
      // image is.
      if (head.size() < kImageHeadKeep) head.append(piece.substr(0, kImageHeadKeep - head.size()));
      sha.Update(piece);
      md5.Update(piece);
      // write may take less than it was given, so the rest is offered again until the piece is
      // empty. An interrupted call is repeated; a write of 0 bytes sets no errno and is reported
      // as a full disk, which also keeps the loop from spinning.
      while (!piece.empty()) {
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          return base::Error::Wrap(fmt::format("write screenshot: {}", base::ErrnoText(n < 0 ? errno : ENOSPC)),
                                   errMetadataSpool);
        piece.remove_prefix(static_cast<size_t>(n));
      }
      return base::Error();
    });
    // Closed before the result is looked at, so the descriptor is released on the failing paths
    // too. Its error is kept because a file system may report a failed write only at close.
    const int closeErr = ::close(fd) == 0 ? 0 : errno;
    // A member that failed or could not be opened has left an empty or partial file; it is dropped
    // now instead of waiting for the set's end.
    if (!opened.ok() || !*opened) {
      spool.drop(path);
      if (!opened.ok()) return opened.error();
      return std::optional<zippedShot>();
    }
    if (closeErr) {
      spool.drop(path);
      return base::Error::Wrap(fmt::format("write screenshot: {}", base::ErrnoText(closeErr)), errMetadataSpool);
    }
    shot.path = std::move(path);
    shot.sha256 = base::HexEncode(sha.Final());
    shot.md5 = base::HexEncode(md5.Final());
    // An unreadable header is no error: the screenshot stays in the import with width and height
    // 0.
    if (auto h = inspect::ReadImageHeader(head); h.ok() && (h->Format == "png" || h->Format == "jpeg")) {
      shot.width = h->Width;
      shot.height = h->Height;
    }
    return std::optional<zippedShot>(std::move(shot));
  }
};

// The one place that creates a patch, so that locales gets each locale once and in step with the
// map. The reference survives later insertions, as std::map does not move its nodes.
localePatch& patchFor(metadataImportSet& set, const std::string& locale) {
  auto [it, added] = set.patches.try_emplace(locale);
  if (added) set.locales.push_back(locale);
  return it->second;
}

}  // namespace

// Works on bytes, which leaves UTF-8 intact: the bytes of a multi-byte character are 0x80 or above
// and match none of the replaced ones. "  en/US\x:y  " gives "en_US_x_y", and blank text gives "".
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
  // PNG and JPEG data is already compressed, so deflating it again would cost time for next to no
  // gain.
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

// Splits at "/" and keeps a stack of components that are views into name. "metadata/../../x"
// pushes "metadata", the first ".." pops it, the second finds nothing to pop and is kept, giving
// "../x". Backslashes are ordinary characters.
std::string cleanMemberName(std::string_view name) {
  const bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." components that cannot be consumed
  size_t i = 0;
  // Runs at i == size as well, where a trailing "/" yields one last empty part that is skipped.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real component may be popped. The first dotdots entries are ".." themselves, and
      // popping one would turn "../.." into "". Under a leading "/" there is nothing above, so the
      // ".." vanishes: "/../a" gives "/a".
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

namespace {

// Keeps the texts of an import under one total: a text replacing an earlier
// one of the same field gives the earlier one's bytes back.
struct textBudget {
  const int64_t total;
  int64_t left = total;
  base::Error take(std::string& slot, std::string value) {
    // Signed on purpose: a shorter replacement gives a negative change and left grows. With 3 MiB
    // in total, a 2 MiB text leaves 1 MiB, and a second 2 MiB text for the same slot has change 0
    // and fits.
    int64_t change = static_cast<int64_t>(value.size()) - static_cast<int64_t>(slot.size());
    if (change > left) return base::Errorf("ZIP 文本条目合计超过上限 ({}MB)", total / 1048576);
    left -= change;
    slot = std::move(value);
    return {};
  }
};

base::Result<metadataImportSet> readMembers(const zip::Archive& archive, const std::string& spoolDir,
                                            const metadataArchiveLimits& limits) {
  const auto& entries = archive.Entries();
  // Counts directory entries too, and comes before anything is inflated.
  if (entries.size() > limits.members)
    return base::Errorf("ZIP 条目过多：{} 个，上限 {} 个", entries.size(), limits.members);

  // Owns the spool, so each early return below also removes the screenshots written so far.
  metadataImportSet set;
  memberReader reader{archive, limits.inflated};
  textBudget texts{limits.texts};
  bool haveDir = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.name.empty() || e.name.back() == '/') continue;  // directories
    // A link's content is a path, never a listing file; a name that is not
    // UTF-8 cannot be stored as a locale or file name.
    if (e.symlink || !base::ValidUTF8(e.name)) continue;
    std::string name = cleanMemberName(e.name);
    // After cleaning, ".." can stand only at the front, so this test catches names that climb out.
    // A name with a leading "/" passes it but matches none of the folder prefixes below.
    if (name == "." || base::HasPrefix(name, "..")) continue;

    if (base::HasPrefix(name, "iaps/")) {
      auto parts = base::Split(std::string_view(name).substr(5), "/");
      if (parts.size() != 3) continue;
      std::string product = base::TrimSpaceCopy(parts[0]), locale = base::TrimSpaceCopy(parts[1]);
      std::string file = base::ToLower(parts[2]);
      if (product.empty() || locale.empty() || (file != "name.txt" && file != "description.txt")) continue;
      auto data = TRY(reader.text(i, limits.text, textTooBig(name)));
      if (!data) continue;
      TRY(refuseNonUTF8(name, *data));
      // Created only once the text has been read and checked, so a skipped member leaves no empty
      // product behind to count as something to import.
      auto& p = set.iaps[product][locale];
      TRY(texts.take(file == "name.txt" ? p.name : p.description, trimTrailingNewlines(*data)));
    } else if (base::HasPrefix(name, "metadata/")) {
      // Read in every case, so an oversized member fails even when ignored.
      auto data = TRY(reader.text(i, limits.text, textTooBig(name)));
      if (!data) continue;
      TRY(refuseNonUTF8(name, *data));
      if (name == "metadata/version.json") {
        auto v = json::Parse(*data);
        // A later version.json that parses as an object replaces an earlier one; one that does not
        // parse leaves the earlier fields in place.
        if (v.ok() && v->isObject()) set.versionFields = *v->asObject();
        continue;
      }
      auto parts = base::Split(std::string_view(name).substr(9), "/");
      if (parts.size() != 2) continue;
      std::string_view key = fieldKeyOf(base::ToLower(parts[1]));
      if (key.empty()) continue;
      // Stored with its line ends, which applyImportedFields removes later; the in-app purchase
      // texts above are trimmed before they are stored.
      TRY(texts.take(patchFor(set, parts[0]).fields[std::string(key)], std::move(*data)));
    } else if (base::HasPrefix(name, "screenshots/")) {
      auto parts = base::Split(std::string_view(name).substr(12), "/");
      if (parts.size() != 3) continue;
      std::string locale = base::TrimSpaceCopy(parts[0]), display = base::TrimSpaceCopy(parts[1]);
      if (locale.empty() || display.empty() || !isImageExt(lowerExt(parts[2]))) continue;
      // The folder is made at the first screenshot, so an archive of texts alone creates none.
      if (!haveDir) {
        if (base::MkdirAll(spoolDir, 0700))
          return base::Error::Wrap("create the screenshots folder", errMetadataSpool);
        haveDir = true;
      }
      auto shot = TRY(reader.image(i, limits.image, imageTooBig(name), spoolDir, *set.spool));
      if (!shot) continue;
      shot->locale = locale;
      // The set a folder names is the one of its display type, whichever
      // of its names the folder uses (IPHONE_67, APP_IPHONE_67, IPHONE_6_7).
      shot->displayType = normalDisplayType(display);
      shot->fileName = parts[2];
      patchFor(set, locale).shots.push_back(std::move(*shot));
    }
  }
  return set;
}

}  // namespace

spooledFiles::~spooledFiles() {
  for (const auto& p : paths_) (void)base::RemoveFile(p);
}

void spooledFiles::drop(const std::string& path) {
  (void)base::RemoveFile(path);
  // Forgetting the path keeps the destructor from trying to remove it a second time.
  std::erase(paths_, path);
}

base::Result<std::string> newSpoolFilePath(const std::string& dir) {
  // 12 random bytes become 24 hex digits, so imports sharing a folder practically never draw the
  // same name.
  auto bytes = crypto::RandomBytes(12);
  if (!bytes.ok()) return bytes.error();
  return base::JoinPath(dir, ".import-" + base::HexEncode(*bytes));
}

base::Result<metadataImportSet> readMetadataArchive(std::string_view bytes, const std::string& spoolDir,
                                                    const metadataArchiveLimits& limits) {
  auto archive = zip::Archive::OpenBytes(bytes);
  if (!archive.ok()) return base::Errorf("ZIP 解析失败：{}", archive.error().message());
  return readMembers(*archive, spoolDir, limits);
}

base::Result<metadataImportSet> readMetadataArchiveFile(const std::string& path, const std::string& spoolDir,
                                                        const metadataArchiveLimits& limits) {
  auto archive = zip::Archive::Open(path);
  if (!archive.ok()) return base::Errorf("ZIP 解析失败：{}", archive.error().message());
  return readMembers(*archive, spoolDir, limits);
}

void applyImportedFields(model::Localization& loc, const std::map<std::string, std::string>& fields) {
  for (const auto& [key, raw] : fields) {
    // Only the end is cut: "N\r\n" is assigned as "N", while line breaks inside the text stay.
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
  // The id is drawn before the list is touched, so a failure here leaves the localization as it
  // was.
  set.ID = TRY(model::NewID(model::kPrefixScreenshotSet));
  set.DisplayType = std::string(displayType);
  loc.ScreenshotSets.push_back(std::move(set));
  return &loc.ScreenshotSets.back();
}

VELLUMAR_JSON_DEFINE(leftOutScreenshot)

screenshotSetFill::screenshotSetFill(const model::Localization* loc,
                                     const std::map<std::string, std::string>& sumsByID, size_t max)
    : max_(max) {
  // Without a localization the plan starts empty, and each display type has the full max to give.
  if (!loc) return;
  for (const auto& set : loc->ScreenshotSets) {
    // The first set of a display type is the one that receives (as
    // ensureScreenshotSet picks it).
    auto [it, added] = sets_.try_emplace(set.DisplayType);
    if (!added) continue;
    it->second.setID = set.ID;
    it->second.count = set.Screenshots.size();
    for (const auto& shot : set.Screenshots) {
      if (auto sum = sumsByID.find(shot.ID); sum != sumsByID.end() && !sum->second.empty())
        it->second.sums.insert(sum->second);
      // Lower-cased because offer compares byte for byte with the lower-case digits that HexEncode
      // gives the import.
      if (!shot.SourceFileChecksum.empty()) it->second.md5s.insert(base::ToLower(shot.SourceFileChecksum));
    }
  }
}

std::optional<leftOutScreenshot> screenshotSetFill::offer(std::string_view displayType, const std::string& sha256,
                                                          const std::string& md5) {
  auto it = sets_.find(displayType);
  if (it == sets_.end()) it = sets_.try_emplace(std::string(displayType)).first;
  fill& f = it->second;
  // Tested before the count, so a duplicate offered to a full set is reported as already_in_set.
  // An empty checksum is unknown and matches nothing.
  if ((!sha256.empty() && f.sums.contains(sha256)) || (!md5.empty() && f.md5s.contains(md5))) {
    leftOutScreenshot e;
    e.DisplayType = std::string(displayType);
    e.SetID = f.setID;
    e.Reason = "already_in_set";
    e.Message = fmt::format("screenshot set {} already holds this image", displayType);
    return e;
  }
  if (f.count >= max_) return setFullEntry("", displayType, f.setID, "", max_);
  // An accepted screenshot counts at once, so later offers see it: with max 10 and 8 stored, two
  // new images fit and a third is set_full, while the same image offered twice is already_in_set.
  f.count++;
  if (!sha256.empty()) f.sums.insert(sha256);
  if (!md5.empty()) f.md5s.insert(md5);
  return std::nullopt;
}

leftOutScreenshot setFullEntry(std::string_view locale, std::string_view displayType, std::string_view setID,
                               std::string_view fileName, size_t max) {
  leftOutScreenshot e;
  e.Locale = std::string(locale);
  e.DisplayType = std::string(displayType);
  e.SetID = std::string(setID);
  e.FileName = std::string(fileName);
  e.Reason = "set_full";
  e.Max = static_cast<int64_t>(max);
  e.Message = fmt::format("screenshot set {} holds at most {} screenshots", displayType, max);
  return e;
}

}  // namespace vellumar::engine
