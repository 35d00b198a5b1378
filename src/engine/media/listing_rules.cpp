/*
 * Checks a list of files in one pass and returns the refusals, each with a reason and the words to
 * show. A file goes through lstat first, then by its name either through the screenshot tests,
 * which open it for its header, or through a plain size limit. It stops at its first failed test,
 * so it yields at most one refusal. Files that pass feed running counts, and these are judged once
 * the loop is over. The reason also indexes a constant table that tells whether the whole tree
 * falls or just that file.
 */
#include "engine/media/listing_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "engine/core/display_types.h"
#include "inspect/image_size.h"

namespace vellumar::engine {

const std::array<listingRule, 14> kListingRules = {{
    {listingReason::link, "link", true},
    {listingReason::notRegularFile, "not_regular_file", true},
    {listingReason::nameNotUTF8, "name_not_utf8", true},
    {listingReason::cannotRead, "cannot_read", true},
    {listingReason::tooManyFiles, "too_many_files", true},
    {listingReason::textTooLarge, "text_too_large", true},
    {listingReason::textsTooLarge, "texts_too_large", true},
    {listingReason::archiveTooLarge, "archive_too_large", true},
    {listingReason::unknownDisplayType, "unknown_display_type", false},
    {listingReason::imageTooLarge, "image_too_large", false},
    {listingReason::notAnImage, "not_an_image", false},
    {listingReason::unreadableImage, "unreadable_image", false},
    {listingReason::wrongSize, "wrong_size", false},
    {listingReason::setFull, "set_full", false},
}};

// The enumerator's value is the row number, with no search and no bounds check: tooManyFiles is 4
// and takes the fifth row. A row moved or added without the same change in the enumeration would
// give later reasons the wrong code and wholeTree flag.
const listingRule& listingRuleOf(listingReason reason) { return kListingRules[static_cast<size_t>(reason)]; }

namespace {

struct shotName {
  std::string locale, displayType;  // display type in its local form
  std::string folder;               // the display type as the tree spells it
};

// screenshots/<locale>/<display type>/<file>, as the import reads it; any
// other name under screenshots/ is not read by it at all.
std::optional<shotName> shotNameOf(std::string_view name) {
  if (!base::HasPrefix(name, "screenshots/")) return std::nullopt;
  auto parts = base::Split(name.substr(std::string_view("screenshots/").size()), "/");
  // "screenshots/en-US/a.png" leaves two parts and a deeper folder leaves four, so neither is
  // taken as a screenshot.
  if (parts.size() != 3) return std::nullopt;
  shotName s{base::TrimSpaceCopy(parts[0]), "", base::TrimSpaceCopy(parts[1])};
  if (s.locale.empty() || s.folder.empty()) return std::nullopt;
  // The folder keeps its own spelling for the display type test; the local form serves the size
  // lookup and the count per set.
  s.displayType = normalDisplayType(s.folder);
  return s;
}

// An open file, closed with its holder.
struct openFile {
  int fd = -1;
  ~openFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The format and size of the image at path from its header alone (a few
// KiB); start gets the file's first bytes. Opened without blocking, in case
// the file became a FIFO since it was looked at.
base::Result<inspect::ImageHeader> readImageHeader(const std::string& path, int64_t size, std::string& start) {
  openFile f{base::OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return base::Error::New(base::ErrnoText(errno));
  // A short read shrinks out to the bytes received and still counts as success, so at the end of
  // the file the result is an empty string. Only a pread error returns false.
  auto read = [&](uint64_t offset, size_t n, std::string& out) {
    out.resize(n);
    ssize_t got = ::pread(f.fd, out.data(), n, static_cast<off_t>(offset));
    if (got < 0) return false;
    out.resize(static_cast<size_t>(got));
    return true;
  };
  // Read before the header is parsed, so the caller can still look at the signature when parsing
  // fails.
  if (!read(0, 8, start)) return base::Error::New(base::ErrnoText(errno));
  return inspect::ReadImageHeaderAt(static_cast<uint64_t>(size), read);
}

// Why a screenshot cannot go to its set, judged by its own bytes alone.
std::optional<std::pair<listingReason, std::string>> imageRefusal(const listingFile& f, const shotName& s,
                                                                  int64_t size, const listingLimits& limits) {
  // Both this test and the size limit come before the file is opened. The spec dereferenced
  // further down relies on an unknown display type having been turned away here.
  if (auto bad = unknownDisplayTypeError(s.folder); !bad.empty()) return std::pair{listingReason::unknownDisplayType, bad};
  if (size > limits.imageBytes)
    return std::pair{listingReason::imageTooLarge,
                     fmt::format("file larger than {} bytes, the most a screenshot may have", limits.imageBytes)};
  std::string start;
  auto header = readImageHeader(f.path, size, start);
  if (!header.ok()) {
    // With a PNG or JPEG signature the file counts as a damaged image; with other leading bytes it
    // is not an image at all. start is empty when the file could not be opened or has no bytes,
    // and that counts as unreadable too.
    if (start.empty() || inspect::HasPNGSignature(start) || inspect::HasJPEGSignature(start))
      return std::pair{listingReason::unreadableImage, "unreadable image: " + header.error().message()};
    return std::pair{listingReason::notAnImage, std::string("invalid PNG/JPEG screenshot data")};
  }
  if (header->Format != "png" && header->Format != "jpeg")
    return std::pair{listingReason::notAnImage, fmt::format("screenshots must be PNG or JPEG (got {})", header->Format)};
  const screenshotDisplaySpec* spec = displaySpecFor(s.displayType);
  if (header->Width <= 0 || header->Height <= 0 || !matches(*spec, header->Width, header->Height))
    return std::pair{listingReason::wrongSize,
                     fmt::format("screenshot dimensions {}x{} do not match {} (expected {})", header->Width,
                                 header->Height, s.displayType, expectedLabel(*spec))};
  return std::nullopt;
}

}  // namespace

// Refusals of single files come first, in input order, then those of the totals. An empty result
// means nothing was refused.
std::vector<listingRefusal> checkListingFiles(const std::vector<listingFile>& files, const listingLimits& limits) {
  std::vector<listingRefusal> out;
  auto refuse = [&](const listingFile& f, listingReason why, std::string words) {
    out.push_back({f.name, f.path, why, f.path + ": " + words});
  };
  size_t kept = 0;
  int64_t texts = 0, bytes = 0;
  // Keyed by locale and local display type, so folder spellings with the same local form share one
  // count. It rises only for images that passed their own tests; with a limit of 2, the third good
  // one in input order is refused.
  std::map<std::string, size_t> perSet;
  for (const auto& f : files) {
    // Tested before the path can enter a message; this refusal quotes the path instead of going
    // through refuse, which would insert it as it is.
    if (!base::ValidUTF8(f.path)) {
      out.push_back({f.name, f.path, listingReason::nameNotUTF8,
                     fmt::format("文件名不是有效的 UTF-8: {}", base::Quote(f.path))});
      continue;
    }
    struct stat st{};
    if (int err = base::LstatPath(f.path, st)) {
      refuse(f, listingReason::cannotRead, base::ErrnoText(err));
      continue;
    }
    // Must precede the regular file test, which a link would also fail, under the wrong reason.
    if (S_ISLNK(st.st_mode)) {
      refuse(f, listingReason::link, "是符号链接，目录中不允许链接");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      refuse(f, listingReason::notRegularFile, "不是普通文件");
      continue;
    }
    const int64_t size = static_cast<int64_t>(st.st_size);
    if (base::HasPrefix(f.name, "screenshots/")) {
      auto shot = shotNameOf(f.name);
      if (!shot) {
        // Packed, but never read by the import.
      } else if (auto why = imageRefusal(f, *shot, size, limits)) {
        refuse(f, why->first, why->second);
        continue;
      } else if (++perSet[shot->locale + "/" + shot->displayType] > limits.shotsPerSet) {
        refuse(f, listingReason::setFull, setFullEntry("", shot->displayType, "", "", limits.shotsPerSet).Message);
        continue;
      }
    } else if (size > limits.textBytes) {
      // Every name outside screenshots/ is held to the text limit, whatever its extension.
      refuse(f, listingReason::textTooLarge, fmt::format("file larger than {} bytes, the most a text may have",
                                                         limits.textBytes));
      continue;
    } else {
      texts += size;
    }
    // Reached only by files that were not refused, including those under screenshots/ whose name
    // does not fit the pattern: they add to the file count and the bytes, but to no set.
    ++kept;
    bytes += size;
  }
  auto wholeTree = [&](listingReason why, std::string words) { out.push_back({"", "", why, std::move(words)}); };
  // The three totals are tested independently, so one tree can get several of these refusals. A
  // total equal to its limit passes.
  if (kept > limits.files)
    wholeTree(listingReason::tooManyFiles,
              fmt::format("{} files, more than the {} an import reads", kept, limits.files));
  if (texts > limits.textsBytes)
    wholeTree(listingReason::textsTooLarge,
              fmt::format("{} bytes of text, more than the {} an import reads", texts, limits.textsBytes));
  if (bytes > limits.archiveBytes)
    wholeTree(listingReason::archiveTooLarge,
              fmt::format("{} bytes, more than the {} an import reads", bytes, limits.archiveBytes));
  return out;
}

}  // namespace vellumar::engine
