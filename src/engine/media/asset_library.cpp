/*
 * Keeps a JSON library of assets and their placements in each data folder, and checks uploads
 * against the Apple specs. Reads and updates both take the folder's mutex and decode the file
 * through one loader; an update then writes the whole library back. Pruning works on the decoded
 * library alone, so its result lasts only when it runs inside an update. Validation shares no
 * state with the library: it infers type and group, measures the MP4 or image header through a
 * byteReader, and matches the size to a spec. Local files are read whole, within a size limit.
 */
#include "engine/media/asset_library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <memory>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "inspect/image_size.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(AssetLibraryRecord)
VELLUMAR_JSON_DEFINE(AssetPlacement)
VELLUMAR_JSON_DEFINE(assetLibraryData)

std::mutex& assetDirMutex(const std::string& dataDir) {
  // Entries are never removed, so a reference handed out stays valid.
  static std::mutex registryMu;
  // The key is the exact string, so callers must spell a folder the same way to share its lock.
  // registryMu guards only this lookup and is released before the caller locks the returned mutex.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registryMu);
  auto& slot = registry[dataDir];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string assetLibraryPathIn(const std::string& dataDir) {
  return base::JoinPath(dataDir, kAssetLibraryFile);
}

namespace {

// Missing and empty files give an empty library.
base::Result<assetLibraryData> loadLibrary(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return assetLibraryData{};
    return text.error();
  }
  if (text->empty()) return assetLibraryData{};
  return json::Unmarshal<assetLibraryData>(*text);
}

}  // namespace

base::Error withAssetLibraryLockedIn(const std::string& dataDir,
                                     const std::function<base::Error(assetLibraryData&)>& fn) {
  // Held across load, fn and write, so no other update can slip in between and be lost. The mutex
  // is not recursive: fn must not call this function or readAssetLibraryIn for the same folder, or
  // it deadlocks.
  std::lock_guard lock(assetDirMutex(dataDir));
  std::string path = assetLibraryPathIn(dataDir);
  auto lib = loadLibrary(path);
  if (!lib) return lib.error();
  // A true Error means failure. Whatever fn changed in the decoded copy is then dropped and the
  // file stays as it was.
  if (auto err = fn(*lib)) return err;
  // Both encoding steps finish before the disk is touched, so a failure here also leaves the old
  // file in place.
  auto compact = json::Marshal(*lib);
  if (!compact) return compact.error();
  auto text = json::Indent(*compact, "  ");
  if (!text) return text.error();
  if (auto err = base::MkdirAll(base::DirName(path), 0700)) return err;
  // Replaced whole: written in place, a full disk would leave it empty and
  // the library lost.
  return base::WriteFileAtomic(path, *text, 0600);
}

base::Result<assetLibraryContent> readAssetLibraryIn(const std::string& dataDir) {
  std::lock_guard lock(assetDirMutex(dataDir));
  auto lib = loadLibrary(assetLibraryPathIn(dataDir));
  if (!lib) return lib.error();
  assetLibraryContent out;
  // A list that is null in the file leaves its vector empty, so callers need not tell null from
  // empty.
  if (lib->Records) out.records = std::move(*lib->Records);
  if (lib->Placements) out.placements = std::move(*lib->Placements);
  return out;
}

bool pruneDeletedAppAssets(assetLibraryData& lib, const store::State& st, std::string_view appID) {
  // IDs of this app's assets that still exist in the state. With none left, every record and
  // placement of the app is dropped. Only list entries go; the byte files on disk are not touched
  // here.
  std::set<std::string, std::less<>> live;
  for (const auto& a : st.AppAssets)
    if (a.AppID == appID) live.insert(a.ID);
  bool dropped = false;
  if (lib.Records) {
    std::erase_if(*lib.Records, [&](const AssetLibraryRecord& r) {
      bool drop = r.AppID == appID && !live.contains(r.ID);
      dropped = dropped || drop;
      return drop;
    });
  }
  if (lib.Placements) {
    std::erase_if(*lib.Placements, [&](const AssetPlacement& p) {
      bool drop = p.AppID == appID && !live.contains(p.AssetID);
      dropped = dropped || drop;
      return drop;
    });
  }
  return dropped;
}

std::string storedAssetPathIn(const std::string& dataDir, const AssetLibraryRecord& rec) {
  if (base::IsBlank(rec.FileNameOnDisk)) return {};
  std::string base = base::BaseName(rec.FileNameOnDisk);
  // These names would point at a folder rather than a file in it: ".." joined to the assets folder
  // would name the data folder itself.
  if (base.empty() || base == "." || base == ".." || base == "/") return {};
  return base::JoinPath(base::JoinPath(dataDir, kAssetBytesDir), base);
}

std::string readStoredAssetBytesIn(const std::string& dataDir, const AssetLibraryRecord& rec) {
  std::string path = storedAssetPathIn(dataDir, rec);
  if (path.empty()) return {};
  auto bytes = base::ReadFile(path);
  // An existing empty file gives the same "" as a failed read, so callers cannot tell the two
  // apart.
  return bytes ? std::move(*bytes) : std::string();
}

// --- validation --------------------------------------------------------------

std::string assetKindForType(std::string_view assetType) {
  std::string t = base::ToLower(base::TrimSpace(assetType));
  if (t == "icon") return "ICON";
  if (t == "header") return "HEADER_ARTWORK";
  if (t == "search") return "SEARCH_RESULT_ARTWORK";
  if (t == "preview") return "PREVIEW";
  // Catches "screenshot" as well as blank and unknown types, so this never reports an error.
  return "SCREENSHOT";
}

namespace {
bool isVideoExt(std::string_view ext) { return ext == ".mp4" || ext == ".mov" || ext == ".m4v"; }
}  // namespace

inferredAssetTarget inferAssetTypeFromGroupAndExt(std::string_view assetType, std::string_view group,
                                                  std::string_view ext) {
  inferredAssetTarget out;
  out.assetType = base::ToLower(base::TrimSpace(assetType));
  out.group = apple::NormalizeAssetGroup(group);
  // A given type wins. Otherwise the group decides before the extension does: no type, no group
  // and ".mov" gives "preview", while group HEADER_ARTWORK gives "header" even with ".mov".
  if (out.assetType.empty()) {
    if (out.group == "HEADER_ARTWORK") out.assetType = "header";
    else if (out.group == "SEARCH_RESULT_ARTWORK") out.assetType = "search";
    else if (isVideoExt(ext)) out.assetType = "preview";
    else out.assetType = "screenshot";
  }
  // Header and search types imply their group. For other types it stays empty, and
  // validateAssetUploadSource picks one from the pixel size.
  if (out.group.empty()) {
    if (out.assetType == "header") out.group = "HEADER_ARTWORK";
    else if (out.assetType == "search") out.group = "SEARCH_RESULT_ARTWORK";
  }
  return out;
}

namespace {
// A decimal integer above 0 that fits an int (sizes are "%dx%d").
bool positiveInt(std::string_view s, int64_t& out) {
  // Ten digits are enough for INT32_MAX (2147483647) and keep v at or below 9999999999, so the
  // int64_t sum cannot overflow before the range check.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT32_MAX) return false;
  out = v;
  return true;
}
}  // namespace

parsedDimensions parseDimensionsString(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  auto x = t.find('x');
  // Exactly one "x" is required: " 1290 X 2796 " gives 1290 and 2796, while "1290" and "1x2x3"
  // give ok = false.
  if (x == std::string::npos || t.find('x', x + 1) != std::string::npos) return {};
  parsedDimensions d;
  if (!positiveInt(base::TrimSpace(std::string_view(t).substr(0, x)), d.width) ||
      !positiveInt(base::TrimSpace(std::string_view(t).substr(x + 1)), d.height))
    return {};
  d.ok = true;
  return d;
}

namespace {

// Reads a big-endian number; the caller must make sure that four bytes exist at that offset. The
// uint8_t casts come first because a signed char of 0x80 or more would otherwise spread its sign
// into the upper bits.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The deepest nesting real files use is moov/trak/tkhd; a bound keeps a
// crafted file from recursing without end.
constexpr int kMaxBoxDepth = 16;

// How far the walk got: a size, no size, or the box budget spent.
enum class walkEnd { found, none, overBudget };

// State shared by all levels of one walk. It is passed by reference, so boxesLeft limits the boxes
// of the whole file, not of each level. The reader and the result must outlive it.
struct boxWalk {
  const byteReader& read;
  parsedDimensions& out;
  size_t boxesLeft = kMaxMP4Boxes;
};

// Walks the sibling boxes in [begin, end) and enters containers by recursion. A failed read or
// malformed box ends only the current level with none, and the caller goes on to its next sibling;
// found and overBudget end the whole walk.
walkEnd walkBoxes(boxWalk& wk, uint64_t begin, uint64_t end, int depth) {
  if (depth > kMaxBoxDepth) return walkEnd::none;
  std::string buf;
  uint64_t pos = begin;
  // Cannot wrap: every accepted size is at most the bytes left, so pos never passes end. A tail
  // under 8 bytes cannot hold a box header and is ignored.
  while (end - pos >= 8) {
    if (wk.boxesLeft == 0) return walkEnd::overBudget;
    --wk.boxesLeft;
    // Asks for 16 bytes where they fit, so a 64-bit size arrives in the same read. A reader may
    // return fewer bytes and still report success, hence the check on buf.size().
    if (!wk.read(pos, 16 <= end - pos ? 16 : 8, buf) || buf.size() < 8) return walkEnd::none;
    uint64_t size = be32(buf, 0);
    std::string_view type = std::string_view(buf).substr(4, 4);
    uint64_t header = 8;
    uint64_t left = end - pos;
    // In MP4 a 32-bit size of 1 means the real size follows the type as 64 bits, and 0 means the
    // box runs to the end of its range.
    if (size == 1) {
      if (left < 16 || buf.size() < 16) return walkEnd::none;
      size = (uint64_t(be32(buf, 8)) << 32) | be32(buf, 12);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // A size below its header would make payloadLen wrap, and one above left would carry pos
    // beyond end.
    if (size < header || size > left) return walkEnd::none;
    uint64_t payload = pos + header;
    uint64_t payloadLen = size - header;
    if (type == "moov" || type == "trak") {
      if (auto inner = walkBoxes(wk, payload, payload + payloadLen, depth + 1); inner != walkEnd::none) return inner;
    } else if (type == "tkhd" && payloadLen >= 4) {
      std::string head;
      if (!wk.read(payload, 1, head) || head.empty()) return walkEnd::none;
      // Offset of the width in the tkhd payload. Version 1 stores creation time, modification time
      // and duration in 8 bytes instead of 4, which moves it by 12, from 76 to 88.
      uint64_t at = uint8_t(head[0]) == 1 ? 88 : 76;
      if (payloadLen >= at + 8) {
        std::string fields;
        if (!wk.read(payload + at, 8, fields) || fields.size() < 8) return walkEnd::none;
        // Width and height are 16.16 fixed point, so the shift drops the fraction: 0x050A0000
        // gives 1290.
        int64_t w = be32(fields, 0) >> 16;
        int64_t h = be32(fields, 4) >> 16;
        // Audio tracks carry a zero size, so the walk goes on to the next track.
        if (w != 0 && h != 0) {
          wk.out = {w, h, true};
          return walkEnd::found;
        }
      }
    }
    pos += size;
  }
  return walkEnd::none;
}

}  // namespace

parsedDimensions parseMP4VideoDimensions(uint64_t size, const byteReader& read) {
  parsedDimensions out;
  boxWalk wk{read, out};
  switch (walkBoxes(wk, 0, size, 0)) {
    case walkEnd::found: return out;
    case walkEnd::overBudget: return parsedDimensions{.tooManyBoxes = true};
    case walkEnd::none: break;
  }
  return {};
}

parsedDimensions parseMP4VideoDimensions(std::string_view data) {
  return parseMP4VideoDimensions(data.size(), [data](uint64_t off, size_t n, std::string& out) {
    // Past the end is a failure, but a range that only overlaps the end is cut short by substr and
    // still succeeds.
    if (off > data.size()) return false;
    out.assign(data.substr(off, n));
    return true;
  });
}

std::string assetFileExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  // The dot belongs to a folder here: "shots.v2/cover" has no extension.
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return {};
  return base::ToLower(ext);
}

base::Result<validatedAsset> validateAssetUploadSource(const std::vector<apple::AssetSpec>& specs,
                                                       std::string_view fileName, std::string_view contentType,
                                                       std::string_view assetType, std::string_view group,
                                                       std::string_view declaredSize, uint64_t size,
                                                       const byteReader& read) {
  if (size == 0) return base::Error::New("uploaded asset file is empty");
  validatedAsset v;
  v.Ext = assetFileExt(fileName);
  auto target = inferAssetTypeFromGroupAndExt(assetType, group, v.Ext);
  std::string grp = target.group;

  if (target.assetType == "preview") {
    if (!isVideoExt(v.Ext)) return base::Error::New("preview video assets must be .mp4, .mov, or .m4v");
    // Drops parameters such as "; codecs=...". With no ";" find returns npos and the whole text is
    // kept.
    std::string_view ct = contentType.substr(0, contentType.find(';'));
    std::string mime = base::ToLower(base::TrimSpace(ct));
    if (!mime.empty() && mime != "application/octet-stream" && mime != "video/mp4" && mime != "video/quicktime" &&
        mime != "video/x-m4v")
      return base::Errorf("unsupported preview video MIME type {}", base::Quote(mime));
    auto dims = parseMP4VideoDimensions(size, read);
    if (dims.tooManyBoxes)
      return base::Errorf("preview video {} has more than {} MP4 boxes before its track header",
                          base::Quote(fileName), kMaxMP4Boxes);
    // The declared size is only a fallback for a file whose track size was not found; a measured
    // size is never overridden by it.
    if (!dims.ok) dims = parseDimensionsString(declaredSize);
    // The first matching spec wins, so the order of specs decides between groups that accept the
    // same size.
    if (grp.empty() && dims.ok) {
      for (const auto& s : specs)
        if (s.AssetType == "preview" && s.MatchesDimensions(dims.width, dims.height)) {
          grp = s.Group;
          break;
        }
    }
    // Used when the size is unknown or fits no preview spec. A known size must still match this
    // group's spec below.
    if (grp.empty()) grp = "IPHONE_DUO_PROFILE";
    auto [spec, found] = apple::LookupAssetSpec(specs, "preview", grp);
    if (!found) return base::Errorf("unsupported preview asset group {}", base::Quote(grp));
    if (dims.ok && !spec.MatchesDimensions(dims.width, dims.height))
      return base::Errorf("asset dimensions {}x{} do not match {} ({}); expected {}", dims.width, dims.height,
                          spec.Group, spec.AssetType, spec.ExpectedDimensionsLabel());
    v.AssetType = "preview";
    v.Group = spec.Group;
    v.Kind = "PREVIEW";
    // Taken from the extension, not from the sent content type, so ".m4v" is stored as video/mp4.
    v.MimeType = v.Ext == ".mov" ? "video/quicktime" : "video/mp4";
    // A video with no known size is still accepted, and Width and Height stay 0.
    if (dims.ok) {
      v.Width = dims.width;
      v.Height = dims.height;
    }
    return v;
  }

  if (v.Ext != ".png" && v.Ext != ".jpg" && v.Ext != ".jpeg") return base::Error::New("image assets must be PNG or JPEG");
  // Only the header is read: a 500 MiB image costs a few KiB here.
  auto header = inspect::ReadImageHeaderAt(size, read);
  if (!header || (header->Format != "png" && header->Format != "jpeg") || header->Width <= 0 || header->Height <= 0)
    return base::Error::New("invalid PNG/JPEG image: unable to decode pixel dimensions");
  int64_t w = header->Width, h = header->Height;
  // Follows the decoded format, not the name: PNG data named "a.jpg" gets image/png while Ext
  // stays ".jpg".
  v.MimeType = "image/" + header->Format;
  if (grp.empty()) {
    for (const auto& s : specs)
      if (s.AssetType == target.assetType && s.MatchesDimensions(w, h)) {
        grp = s.Group;
        break;
      }
    // Images have no default group, unlike previews: their size is always known here, so no match
    // is an error.
    if (grp.empty())
      return base::Errorf(
          "unsupported {} dimensions {}x{}; does not match any Apple 2026.10 spec (e.g. IPHONE_DUO_PROFILE 1290x2796, "
          "HEADER_ARTWORK 1920x1080, SEARCH_RESULT_ARTWORK 1200x675)",
          target.assetType, w, h);
  }
  auto [spec, found] = apple::LookupAssetSpec(specs, target.assetType, grp);
  if (!found) return base::Errorf("unsupported asset group {} for type {}", base::Quote(grp), base::Quote(target.assetType));
  // Matters when the group was given or implied by the type; one picked by size above has already
  // matched.
  if (!spec.MatchesDimensions(w, h))
    return base::Errorf("asset dimensions {}x{} do not match {} ({}); expected {}", w, h, spec.Group, spec.AssetType,
                        spec.ExpectedDimensionsLabel());
  v.AssetType = spec.AssetType;
  v.Group = spec.Group;
  v.Kind = assetKindForType(spec.AssetType);
  v.Width = w;
  v.Height = h;
  return v;
}

base::Result<validatedAsset> validateAssetUploadPayload(const std::vector<apple::AssetSpec>& specs,
                                                        std::string_view fileName, std::string_view contentType,
                                                        std::string_view assetType, std::string_view group,
                                                        std::string_view declaredSize, std::string_view data) {
  return validateAssetUploadSource(specs, fileName, contentType, assetType, group, declaredSize, data.size(),
                                   [data](uint64_t off, size_t n, std::string& out) {
                                     if (off > data.size()) return false;
                                     out.assign(data.substr(off, n));
                                     return true;
                                   });
}

}  // namespace vellumar::engine

namespace vellumar::engine {

base::Result<std::string> readLocalAssetFile(std::string_view path) {
  std::string p(path);
  auto fail = [&](std::string_view why) {
    return base::Errorf("read local file {}: {}", base::Quote(p), why);
  };
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting.
  int fd = base::OpenFile(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(base::ErrnoText(errno));
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return fail(base::ErrnoText(e));
  }
  if (!S_ISREG(sb.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(sb.st_mode) ? "is a folder, not a regular file" : "not a regular file");
  }
  // Checked before the buffer is sized, so the limit also bounds the allocation.
  if (uint64_t(sb.st_size) > kMaxLocalAssetFile) {
    ::close(fd);
    return fail("file is larger than 500 MiB");
  }
  std::string out;
  out.resize(size_t(sb.st_size));
  size_t got = 0;
  // read may return less than asked, so it repeats until the size seen by fstat is reached. Bytes
  // appended to the file since then are not read.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(base::ErrnoText(e));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // If the file shrank after fstat, the loop ended early; this cuts off the zero bytes that resize
  // put in the unread tail.
  out.resize(got);
  return out;
}

}  // namespace vellumar::engine
