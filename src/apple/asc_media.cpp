// Screenshots, app previews and the generic asset upload of the App Store
// Connect client: display-type vocabularies, screenshot and preview sets,
// reservation / upload / commit, media order and the image addresses of a
// resource.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "apple/asc.h"
#include "apple/asc_internal.h"
#include "apple/asc_resources.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace vellumar::apple {

using ascint::listData;
using ascint::rels1;
using ascint::seg;
using ascint::single;

// --- upload sources --------------------------------------------------------------

struct UploadSource::OpenFile {
  // Stays -1 until an open succeeds, so an object whose open failed has nothing to close.
  int fd = -1;
  ~OpenFile() {
    // Runs when the last copy of the source lets go of the shared OpenFile. The error returns of
    // File rely on it too: none of them closes the descriptor by hand.
    if (fd >= 0) ::close(fd);
  }
};

// Keeps a view of the caller's bytes, not a copy, so the buffer must stay alive and unchanged for
// as long as this source or a copy of it is used.
UploadSource UploadSource::Bytes(std::string_view data) {
  UploadSource s;
  s.bytes_ = data;
  s.size_ = static_cast<int64_t>(data.size());
  return s;
}

// Opens the file once and takes both size and content from that descriptor, so a path renamed or
// replaced later does not change what is uploaded.
base::Result<UploadSource> UploadSource::File(const std::string& path) {
  auto f = std::make_shared<OpenFile>();
  f->fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) {
    // Saved first because StatPath may overwrite errno before OsError reports it.
    int e = errno;
    // Windows cannot open a folder at all (EACCES): it is no regular file
    // there either, rather than a permission error.
    struct stat ds {};
    if (base::StatPath(path, ds) == 0 && !S_ISREG(ds.st_mode)) return base::Errorf("open {}: not a regular file", path);
    return base::OsError("open", path, e);
  }
  // On POSIX a folder opens for reading without an error, so a successful open proves nothing yet.
  // The check uses fstat on the descriptor, not the path, so it judges the very file that will be
  // read.
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return base::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("open {}: not a regular file", path);
  UploadSource s;
  s.file_ = std::move(f);
  // The size is fixed here. The reservation's fileSize, the range check and the digest all use
  // this number, even if the file grows afterwards.
  s.size_ = static_cast<int64_t>(st.st_size);
  return s;
}

// Does not check the range itself: a negative offset becomes a huge size_t and substr throws, and
// a length past the end is cut short. uploadAssetChunks checks each operation before calling this.
// For a file only the descriptor number is handed over, and OpenFile still closes it with the last
// copy of the source.
net::ClientBody UploadSource::Range(int64_t offset, int64_t length) const {
  if (file_) return net::ClientBody::FromFD(file_->fd, offset, length);
  // A copy of the range: the HTTP layer may need to rewind a body, which a
  // borrowed view cannot promise across a reused connection.
  return net::ClientBody::Bytes(
      std::string(bytes_.substr(static_cast<size_t>(offset), static_cast<size_t>(length))));
}

// Hashes the whole source as hex. Only the file case looks at stop; bytes in memory are digested
// in one go. During an upload this runs beside the sending of ranges from the same descriptor, so
// neither side may depend on the shared file position.
base::Result<std::string> UploadSource::MD5Hex(const std::atomic<bool>* stop) const {
  if (file_) {
    auto d = TRY(crypto::DigestFile(crypto::Hash::MD5, file_->fd, size_, stop));
    return base::HexEncode(d);
  }
  return base::HexEncode(crypto::Digest(crypto::Hash::MD5, bytes_));
}

// The thread starts inside the constructor and captures this. The object must therefore stay at
// one address, and stop_, hex_ and err_ must be declared before task_, since members are
// initialised in declaration order and the pass may write them at once.
BackgroundMD5::BackgroundMD5(Pass pass)
    : task_([this, pass = std::move(pass)] {
        // The result fields are written without a lock. That holds only because they are read
        // after a join, in Wait.
        auto r = pass(&stop_);
        if (r.ok()) hex_ = std::move(*r);
        else err_ = r.error();
      }) {}

// Setting the flag before joining lets an abandoned upload end without hashing the rest of a large
// file. The join itself cannot be left out, because the thread uses this object's members.
BackgroundMD5::~BackgroundMD5() {
  stop_.store(true);
  if (task_.joinable()) task_.join();
}

// The join makes the thread's writes visible here. A second call finds nothing to join and returns
// the same result again.
base::Result<std::string> BackgroundMD5::Wait() {
  if (task_.joinable()) task_.join();
  if (err_) return err_;
  return hex_;
}

// --- display types ---------------------------------------------------------------

namespace {

// One table row: the upper-case name looked for and the name given back. Both are views, so rows
// must refer to string literals or other storage that outlives the table.
struct NamePair {
  std::string_view from, to;
};

// Several local spellings lead to one App Store Connect name. A row matters where adding "APP_"
// would not be enough: IPHONE_6_7 has to become APP_IPHONE_67, not APP_IPHONE_6_7. A name that
// only needs the prefix also works without a row.
constexpr NamePair kToASCDisplay[] = {
    {"DESKTOP", "APP_DESKTOP"},
    {"APPLE_TV", "APP_APPLE_TV"},
    {"IPHONE_47", "APP_IPHONE_47"},
    {"IPHONE_4_7", "APP_IPHONE_47"},
    {"IPHONE_55", "APP_IPHONE_55"},
    {"IPHONE_5_5", "APP_IPHONE_55"},
    {"IPHONE_58", "APP_IPHONE_58"},
    {"IPHONE_5_8", "APP_IPHONE_58"},
    {"IPHONE_61", "APP_IPHONE_61"},
    {"IPHONE_6_1", "APP_IPHONE_61"},
    {"IPHONE_65", "APP_IPHONE_65"},
    {"IPHONE_6_5", "APP_IPHONE_65"},
    {"IPHONE_67", "APP_IPHONE_67"},
    {"IPHONE_6_7", "APP_IPHONE_67"},
    {"IPAD_10_5", "APP_IPAD_105"},
    {"IPAD_PRO_2GEN_102", "APP_IPAD_105"},
    {"IPAD_PRO_129", "APP_IPAD_PRO_129"},
    {"IPAD_PRO_12_9", "APP_IPAD_PRO_129"},
    {"IPAD_PRO_3GEN_129", "APP_IPAD_PRO_3GEN_129"},
    {"WATCH_ULTRA", "APP_WATCH_ULTRA"},
};

// Not an exact inverse of the table above. Where that one accepts two spellings, this one picks a
// single one, so IPHONE_67 goes out as APP_IPHONE_67 and comes back as IPHONE_6_7.
constexpr NamePair kToLocalDisplay[] = {
    {"APP_DESKTOP", "DESKTOP"},
    {"APP_IPHONE_DUO_PROFILE", "IPHONE_DUO_PROFILE"},
    {"APP_APPLE_TV", "APPLE_TV"},
    {"APP_IPHONE_47", "IPHONE_4_7"},
    {"APP_IPHONE_55", "IPHONE_5_5"},
    {"APP_IPHONE_58", "IPHONE_5_8"},
    {"APP_IPHONE_61", "IPHONE_6_1"},
    {"APP_IPHONE_65", "IPHONE_6_5"},
    {"APP_IPHONE_67", "IPHONE_6_7"},
    {"APP_IPAD_105", "IPAD_10_5"},
    {"APP_IPAD_PRO_129", "IPAD_PRO_12_9"},
    {"APP_IPAD_PRO_3GEN_129", "IPAD_PRO_3GEN_129"},
    {"APP_WATCH_ULTRA", "WATCH_ULTRA"},
};

// Preview types carry no "APP_" prefix, and ASCPreviewType strips it before looking here. Rows
// that map a name to itself give the same answer as a miss, which returns the name unchanged.
constexpr NamePair kToPreviewType[] = {
    {"IPHONE_47", "IPHONE_47"},
    {"IPHONE_4_7", "IPHONE_47"},
    {"IPHONE_55", "IPHONE_55"},
    {"IPHONE_5_5", "IPHONE_55"},
    {"IPHONE_58", "IPHONE_58"},
    {"IPHONE_5_8", "IPHONE_58"},
    {"IPHONE_61", "IPHONE_61"},
    {"IPHONE_6_1", "IPHONE_61"},
    {"IPHONE_65", "IPHONE_65"},
    {"IPHONE_6_5", "IPHONE_65"},
    {"IPHONE_67", "IPHONE_67"},
    {"IPHONE_6_7", "IPHONE_67"},
    {"IPAD_105", "IPAD_105"},
    {"IPAD_10_5", "IPAD_105"},
    {"IPAD_PRO_2GEN_102", "IPAD_105"},
    {"IPAD_PRO_129", "IPAD_PRO_129"},
    {"IPAD_PRO_12_9", "IPAD_PRO_129"},
    {"IPAD_PRO_3GEN_129", "IPAD_PRO_3GEN_129"},
};

// Exact, case-sensitive search from the top, so callers upper-case the key first and the first
// matching row wins. The pointer refers to the static table, not to the key, and stays valid after
// a temporary key is gone; null means no row.
template <size_t N>
const std::string_view* lookup(const NamePair (&table)[N], std::string_view key) {
  for (const auto& p : table)
    if (p.from == key) return &p.to;
  return nullptr;
}

}  // namespace

// For example " iphone_6_7 " is trimmed and upper-cased to IPHONE_6_7 and found as APP_IPHONE_67,
// while IPHONE_69 has no row and becomes APP_IPHONE_69.
std::string ASCDisplayType(std::string_view localName) {
  std::string n = base::ToUpper(base::TrimSpace(localName));
  // A name that already has a prefix is taken as final and skips the table: APP_IPHONE_6_7 stays
  // as it is and is not turned into APP_IPHONE_67.
  if (base::HasPrefix(n, "APP_") || base::HasPrefix(n, "IMESSAGE_APP_")) return n;
  if (auto* t = lookup(kToASCDisplay, n)) return std::string(*t);
  return "APP_" + n;
}

// The match ignores case, but a type without a row comes back only trimmed, in its own case.
// IMESSAGE_APP_ types have no rows and so pass through.
std::string LocalDisplayType(std::string_view ascType) {
  std::string_view trimmed = base::TrimSpace(ascType);
  if (auto* t = lookup(kToLocalDisplay, base::ToUpper(trimmed))) return std::string(*t);
  return std::string(trimmed);
}

// Accepts local names and App Store Connect display types alike: APP_IPHONE_6_7 loses its prefix,
// then IPHONE_6_7 is found as IPHONE_67. An unknown name is returned in upper case without the
// prefix.
std::string ASCPreviewType(std::string_view displayName) {
  std::string n = base::ToUpper(base::TrimSpace(displayName));
  if (n.size() >= 4 && base::HasPrefix(n, "APP_")) n.erase(0, 4);
  if (auto* t = lookup(kToPreviewType, n)) return std::string(*t);
  return n;
}

// Borrows the screenshot table by putting the prefix back: IPHONE_67 becomes APP_IPHONE_67 and
// then IPHONE_6_7. A type without a row keeps the added prefix, so IPHONE_69 comes back as
// APP_IPHONE_69.
std::string LocalPreviewDisplayType(std::string_view previewType) {
  std::string n = base::ToUpper(base::TrimSpace(previewType));
  // Without this an empty type would come back as a bare "APP_".
  if (n.empty()) return {};
  if (base::HasPrefix(n, "APP_")) return LocalDisplayType(n);
  return LocalDisplayType("APP_" + n);
}

// A given type counts only if it is one of the two accepted here. Any other value, empty included,
// is ignored and the file name decides, so "clip.MOV" gives video/quicktime.
std::string inferPreviewMimeType(std::string_view fileName, std::string_view mimeType) {
  std::string m = base::ToLower(base::TrimSpace(mimeType));
  if (m == "video/mp4" || m == "video/quicktime") return m;
  std::string ext;
  // A dot followed by a slash or backslash belongs to a folder name: "takes.mov/clip" has no
  // extension and falls to video/mp4.
  if (auto dot = fileName.rfind('.'); dot != std::string_view::npos &&
                                      fileName.find_first_of("/\\", dot) == std::string_view::npos)
    ext = base::ToLower(fileName.substr(dot));
  return ext == ".mov" ? "video/quicktime" : "video/mp4";
}

// --- image addresses ---------------------------------------------------------------

namespace {

// A JSON number truncated toward zero; anything else 0.
int64_t wholeNumber(const json::Value* v) {
  // A missing member arrives as a null pointer and counts as 0 too, so callers can pass the result
  // of find straight in.
  if (!v || !v->isNumber()) return 0;
  double d = std::trunc(*v->asNumber());
  // Converting a double outside the int64_t range is undefined behaviour. The bound lies a little
  // below 2^63, about 9.223e18, and NaN and infinity are caught by isfinite.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// A null pointer or a value of another type gives an empty string, which callers treat as absent.
std::string textOf(const json::Value* v) { return v && v->isString() ? *v->asString() : std::string(); }

// Replaces {w}, {h} and {f} in one pass, so a replacement text is never
// scanned again.
std::string fillTemplate(std::string_view tpl, std::string_view w, std::string_view h, std::string_view f) {
  // "{w}x{h}bb.{f}" with 1290, 2796 and png gives "1290x2796bb.png". Other placeholders, such as
  // {c}, are copied through one character at a time.
  std::string out;
  out.reserve(tpl.size() + 16);
  for (size_t i = 0; i < tpl.size();) {
    // substr shortens the piece near the end of the text, so these comparisons cannot read past
    // it; a cut-off "{w" is simply copied.
    if (tpl.substr(i, 3) == "{w}") {
      out += w;
      i += 3;
    } else if (tpl.substr(i, 3) == "{h}") {
      out += h;
      i += 3;
    } else if (tpl.substr(i, 3) == "{f}") {
      out += f;
      i += 3;
    } else {
      out.push_back(tpl[i++]);
    }
  }
  return out;
}

}  // namespace

// An address built from the image asset's template is preferred; the plain URL attribute is used
// when there is no asset or its template is missing or empty.
ScreenshotImage ResolveScreenshotURL(const ASCResource& screenshot) {
  ScreenshotImage out;
  if (screenshot.Attributes.empty()) return out;
  const auto attrs = screenshot.Attrs<ScreenshotURLAttrs>();
  const json::Value* asset = nullptr;
  if (auto it = screenshot.Attributes.find("imageAsset"); it != screenshot.Attributes.end() && it->second.isObject())
    asset = &it->second;
  if (asset) {
    out.Width = wholeNumber(asset->find("width"));
    out.Height = wholeNumber(asset->find("height"));
  }
  std::string tpl = asset ? textOf(asset->find("templateUrl")) : std::string();
  if (!tpl.empty()) {
    std::string name = base::ToLower(attrs.FileName);
    // The format follows the uploaded file's name: "Home.JPEG" asks for jpg, and every name
    // without a JPEG ending, an empty one included, asks for png.
    std::string f = base::HasSuffix(name, ".jpg") || base::HasSuffix(name, ".jpeg") ? "jpg" : "png";
    // The fallback size goes into the address only. out.Width and out.Height stay 0 or below, so
    // the caller can still see that the size was not given. Each side falls back on its own.
    std::string w = out.Width > 0 ? std::to_string(out.Width) : "1290";
    std::string h = out.Height > 0 ? std::to_string(out.Height) : "2796";
    out.URL = fillTemplate(tpl, w, h, f);
  } else {
    out.URL = attrs.URL;
  }
  return out;
}

// The video address is set before the image is looked at, so a preview without a usable
// previewImage still returns it.
PreviewURLs ResolvePreviewURLs(const ASCResource& preview) {
  PreviewURLs out;
  if (preview.Attributes.empty()) return out;
  out.VideoURL = preview.Attrs<PreviewURLAttrs>().VideoURL;
  auto it = preview.Attributes.find("previewImage");
  if (it == preview.Attributes.end() || !it->second.isObject()) return out;
  const json::Value& img = it->second;
  out.Width = wholeNumber(img.find("width"));
  out.Height = wholeNumber(img.find("height"));
  std::string tpl = textOf(img.find("templateUrl"));
  if (!tpl.empty()) {
    // The still image is requested as jpg whatever the video's file name is, and as with
    // screenshots the 1080 by 1920 fallback is not written to Width and Height.
    out.ImageURL = fillTemplate(tpl, out.Width > 0 ? std::to_string(out.Width) : "1080",
                                out.Height > 0 ? std::to_string(out.Height) : "1920", "jpg");
  } else {
    // This fallback is the url inside previewImage, not an attribute of the preview itself.
    out.ImageURL = textOf(img.find("url"));
  }
  return out;
}

// --- generic asset uploads -------------------------------------------------------

// The reservation reply of every asset upload:
// {"data": {"id", "attributes": {"uploadOperations": [...]}}}
namespace asset_replies {

// These three types mirror the nesting of the reply, data then attributes then uploadOperations.
// The id and the list start out empty, and reserveAssetUpload treats an empty one as missing.
struct assetUploadAttributes {
  std::vector<uploadOperation> UploadOperations;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("uploadOperations", &assetUploadAttributes::UploadOperations)};
  }
};
struct assetUploadData {
  std::string ID;
  assetUploadAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &assetUploadData::ID), json::Field("attributes", &assetUploadData::Attributes)};
  }
};
struct assetUploadResponse {
  assetUploadData Data;
  static constexpr auto JsonFields() { return std::tuple{json::Field("data", &assetUploadResponse::Data)}; }
};

VELLUMAR_JSON_DECLARE(assetUploadAttributes);
VELLUMAR_JSON_DECLARE(assetUploadData);
VELLUMAR_JSON_DECLARE(assetUploadResponse);
VELLUMAR_JSON_DEFINE(assetUploadAttributes)
VELLUMAR_JSON_DEFINE(assetUploadData)
VELLUMAR_JSON_DEFINE(assetUploadResponse)

}  // namespace asset_replies
using asset_replies::assetUploadResponse;

// Creates the asset record and returns its id with the ranges to send. With needOperations false,
// a reply without operations is accepted and the returned list is empty.
base::Result<AssetReservation> ASC::reserveAssetUpload(const base::Context& ctx, std::string_view resourceType,
                                                       json::Object attributes, const json::Object& relationships,
                                                       bool needOperations) const {
  json::Value body = ascCreate(resourceType, &attributes, &relationships);
  assetUploadResponse reply;
  TRY(DoInto(ctx, "POST", "/v1/" + std::string(resourceType), &body, reply));
  // Without the id the asset could be neither committed nor deleted, so even a successful reply
  // fails here.
  if (reply.Data.ID.empty()) return base::Errorf("asc: {} response missing id", resourceType);
  if (needOperations && reply.Data.Attributes.UploadOperations.empty())
    return base::Errorf("asc: {} response missing uploadOperations", resourceType);
  return AssetReservation{std::move(reply.Data.ID), std::move(reply.Data.Attributes.UploadOperations)};
}

// Tells the service that all bytes were sent and gives the MD5 of the whole file to compare with.
// It must come after every range has been accepted.
base::Error ASC::commitAssetUpload(const base::Context& ctx, std::string_view resourceType, std::string_view id,
                                   std::string_view md5, const json::Object* extra, ASCResource* reply) const {
  json::Object attrs{{"sourceFileChecksum", std::string(md5)}, {"uploaded", true}};
  // Merged after the two fixed fields, so an entry in extra with the same name replaces the fixed
  // one.
  if (extra)
    for (const auto& [k, v] : *extra) attrs[k] = v;
  json::Value body = ascUpdate(resourceType, id, &attrs, nullptr);
  std::string path = "/v1/" + std::string(resourceType) + "/" + seg(id);
  // A caller that passes no reply does not need the body, so it is not decoded. With a reply,
  // *reply is assigned only after the request succeeded.
  if (!reply) return Do(ctx, "PATCH", path, &body);
  auto r = TRY(single(*this, ctx, "PATCH", path, &body));
  *reply = std::move(r);
  return {};
}

// Sends the ranges one after another while a second thread hashes the whole source, and returns
// that digest, ready for the commit. An empty list sends nothing and just returns the digest.
base::Result<std::string> ASC::uploadAssetChunks(const base::Context& ctx, const std::vector<uploadOperation>& ops,
                                                 const UploadSource& file, std::string_view label) const {
  const int64_t size = file.Size();
  // The lambda refers to file by reference. This is sound because digest is a local whose
  // destructor joins the thread before any return leaves the function, and that destructor also
  // stops the hashing when a range fails.
  BackgroundMD5 digest([&file](const std::atomic<bool>* stop) { return file.MD5Hex(stop); });
  for (const auto& op : ops) {
    int64_t end = 0;
    // The sum is checked before it is compared, because offsets and lengths come from the reply.
    // With a size of 100, offset 64 and length 36 end at 100 and pass; length 37 ends at 101 and
    // is refused.
    bool overflow = __builtin_add_overflow(op.Offset, op.Length, &end);
    if (op.Offset < 0 || op.Length < 0 || overflow || end > size) {
      // After an overflow end holds the wrapped sum, which would make the message misleading, so
      // the largest value is shown instead.
      if (overflow) end = std::numeric_limits<int64_t>::max();
      return base::Errorf("asc: {} upload operation out of range [{}:{}] (len={})", label, op.Offset, end, size);
    }
    net::ClientRequest req = buildUploadRequest(op, -1);
    req.body = file.Range(op.Offset, op.Length);
    req.maxBody = 0;  // nothing of it is kept; a short reply is drained so the connection carries the next range
    auto resp = Client.Do(ctx, req);
    // Covers requests that got no response. A response with an error status still counts as ok
    // here and is caught by the status check below.
    if (!resp.ok()) return resp.error();
    if (resp->status >= 400) return base::Errorf("asc upload {} chunk: HTTP {}", label, resp->status);
  }
  // A read error during hashing shows up only here, after the ranges were sent. The caller then
  // gets an error in place of a digest and does not commit.
  return digest.Wait();
}

// Reserve, send, commit: each step needs the result of the one before, first the id and
// operations, then the digest. The size reserved comes from the same source the ranges are cut
// from.
base::Result<ASCResource> ASC::uploadAsset3Step(const base::Context& ctx, std::string_view resourceType,
                                                std::string_view relationshipName,
                                                std::string_view relationshipType,
                                                std::string_view relationshipID, std::string_view fileName,
                                                const UploadSource& file) const {
  json::Object attrs{{"fileName", std::string(fileName)}, {"fileSize", file.Size()}};
  auto res = TRY(reserveAssetUpload(ctx, resourceType, std::move(attrs),
                                    rels1(relationshipName, relationshipType, relationshipID), true));
  auto md5 = TRY(uploadAssetChunks(ctx, res.Operations, file, resourceType));
  ASCResource committed;
  TRY(commitAssetUpload(ctx, resourceType, res.ID, md5, nullptr, &committed));
  // A commit may succeed with an empty reply. The type and the reserved id are then filled in, so
  // a success always carries an id, though its attributes are empty.
  if (committed.ID.empty()) {
    ASCResource r;
    r.Type = std::string(resourceType);
    r.ID = res.ID;
    return r;
  }
  return committed;
}

// --- screenshots -----------------------------------------------------------------

std::vector<uploadOperation> UploadOperationsOf(const ASCResource& item) {
  auto it = item.Attributes.find("uploadOperations");
  if (it == item.Attributes.end() || !it->second.isArray()) return {};
  // Writes the array back to JSON text so that the typed decoder can read it. A failure in either
  // direction gives an empty list, which reservationOf reports as missing uploadOperations.
  auto text = json::Write(it->second);
  if (!text.ok()) return {};
  auto ops = json::Unmarshal<std::vector<uploadOperation>>(*text);
  return ops.ok() ? std::move(*ops) : std::vector<uploadOperation>{};
}

namespace {

// Turns the reply of a sent create into a reservation. An error from sending is passed on
// unchanged; a reply without an id or without operations becomes an error of its own.
base::Result<AssetReservation> reservationOf(std::string_view resourceType, base::Result<ASCResource> sent) {
  if (!sent.ok()) return sent.error();
  if (sent->ID.empty()) return base::Errorf("asc: {} response missing id", resourceType);
  auto ops = UploadOperationsOf(*sent);
  if (ops.empty()) return base::Errorf("asc: {} response missing uploadOperations", resourceType);
  return AssetReservation{sent->ID, std::move(ops)};
}

// The same two fields that commitAssetUpload sends, for the writes that are built first and sent
// separately; a change to one belongs in both.
json::Object commitAttributes(std::string_view md5) {
  return json::Object{{"sourceFileChecksum", std::string(md5)}, {"uploaded", true}};
}

}  // namespace

base::Result<std::vector<ASCResource>> ASC::ListScreenshotSets(const base::Context& ctx,
                                                               std::string_view localizationID) const {
  return listData(*this, ctx, "/v1/appStoreVersionLocalizations/" + seg(localizationID) + "/appScreenshotSets?limit=50");
}

base::Result<ASCListResult> ASC::ListScreenshotSetsWithScreenshots(const base::Context& ctx,
                                                                   std::string_view localizationID) const {
  // Returns the whole list result and not just its data, because the screenshots asked for with
  // include arrive beside the sets, not inside them.
  return DoListAll(ctx, "/v1/appStoreVersionLocalizations/" + seg(localizationID) +
                            "/appScreenshotSets?limit=50&include=appScreenshots");
}

base::Result<std::vector<ASCResource>> ASC::ListSetScreenshots(const base::Context& ctx, std::string_view setID) const {
  return listData(*this, ctx, "/v1/appScreenshotSets/" + seg(setID) + "/appScreenshots?limit=200");
}

// The name goes through ASCDisplayType, so a local spelling such as IPHONE_6_7 may be passed and
// APP_IPHONE_67 is sent.
ASCWrite writes::CreateScreenshotSet(std::string_view localizationID, std::string_view displayName) {
  json::Object attrs{{"screenshotDisplayType", ASCDisplayType(displayName)}};
  json::Object rels = rels1("appStoreVersionLocalization", "appStoreVersionLocalizations", localizationID);
  return {"POST", "/v1/appScreenshotSets", ascCreate("appScreenshotSets", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateScreenshotSet(const base::Context& ctx, std::string_view localizationID,
                                                   std::string_view displayName) const {
  return Send(ctx, writes::CreateScreenshotSet(localizationID, displayName));
}

// fileSize has to be the exact number of bytes uploaded later; UploadScreenshot passes the size of
// the source it then sends.
ASCWrite writes::CreateScreenshot(std::string_view setID, std::string_view fileName, int64_t fileSize) {
  json::Object attrs{{"fileName", std::string(fileName)}, {"fileSize", fileSize}};
  json::Object rels = rels1("appScreenshotSet", "appScreenshotSets", setID);
  return {"POST", "/v1/appScreenshots", ascCreate("appScreenshots", &attrs, &rels)};
}

// The id is escaped for the path but goes into the body as it is.
ASCWrite writes::CommitScreenshot(std::string_view id, std::string_view md5) {
  json::Object attrs = commitAttributes(md5);
  return {"PATCH", "/v1/appScreenshots/" + seg(id), ascUpdate("appScreenshots", id, &attrs, nullptr)};
}

base::Result<std::string> ASC::UploadScreenshot(const base::Context& ctx, std::string_view setID,
                                                std::string_view fileName, const UploadSource& file) const {
  // The reservation below ignores ctx, so a request that has already ended must be stopped here,
  // before anything is created.
  if (auto err = ctx.Err()) return err;
  // The reservation is made whole even when the request ends meanwhile (a
  // reservation made there whose id never arrived could not be taken away
  // again), under the client's own limit rather than one of its own.
  auto res = TRY(reservationOf("appScreenshots", Send(base::Context::Background(),
                                                      writes::CreateScreenshot(setID, fileName, file.Size()))));
  // From here on ctx counts again: if it ends during the upload or the commit, the reservation is
  // deleted.
  return finishReservedUpload(ctx, "appScreenshots", res, file, "screenshot", nullptr);
}

// Takes a reservation already made through upload and commit and returns its id. On failure it
// deletes the asset, so a caller can retry with a new reservation.
base::Result<std::string> ASC::finishReservedUpload(const base::Context& ctx, std::string_view resourceType,
                                                    const AssetReservation& res, const UploadSource& file,
                                                    std::string_view label, const json::Object* extra) const {
  // A reservation whose bytes never arrive stays in the set as an empty
  // asset awaiting its upload, beside the copy a retry sends: it goes
  // again, on a context of its own since the request's may be what ended.
  auto dropReservation = [&](base::Error err) -> base::Error {
    (void)Do(base::Context::Background(), "DELETE", "/v1/" + std::string(resourceType) + "/" + seg(res.ID));
    // The caller gets the error that stopped the upload. The outcome of the delete is dropped, so
    // it cannot hide the cause.
    return err;
  };
  // TRY would return at once and skip the delete, so both results are checked by hand.
  auto md5 = uploadAssetChunks(ctx, res.Operations, file, label);
  if (!md5.ok()) return dropReservation(md5.error());
  // A commit whose reply was lost counts as failed too. The asset is deleted even if the service
  // had accepted it, which keeps a retry from adding a second copy.
  if (auto err = commitAssetUpload(ctx, resourceType, res.ID, *md5, extra)) return dropReservation(err);
  return res.ID;
}

ASCWrite writes::DeleteScreenshot(std::string_view id) {
  return {"DELETE", "/v1/appScreenshots/" + seg(id), std::nullopt};
}

base::Error ASC::DeleteScreenshot(const base::Context& ctx, std::string_view id) const {
  // The resource in the result is ignored. This relies on error() of a successful result being the
  // empty error.
  return Send(ctx, writes::DeleteScreenshot(id)).error();
}

// --- previews --------------------------------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListAppPreviewSets(const base::Context& ctx,
                                                               std::string_view localizationID) const {
  return listData(*this, ctx, "/v1/appStoreVersionLocalizations/" + seg(localizationID) + "/appPreviewSets?limit=50");
}

base::Result<ASCListResult> ASC::ListAppPreviewSetsWithPreviews(const base::Context& ctx,
                                                                std::string_view localizationID) const {
  return DoListAll(ctx, "/v1/appStoreVersionLocalizations/" + seg(localizationID) +
                            "/appPreviewSets?limit=50&include=appPreviews");
}

base::Result<std::vector<ASCResource>> ASC::ListSetPreviews(const base::Context& ctx, std::string_view setID) const {
  return listData(*this, ctx, "/v1/appPreviewSets/" + seg(setID) + "/appPreviews?limit=200");
}

// Uses the preview vocabulary, not the screenshot one: both APP_IPHONE_6_7 and IPHONE_6_7 are sent
// as IPHONE_67.
ASCWrite writes::CreateAppPreviewSet(std::string_view localizationID, std::string_view displayName) {
  json::Object attrs{{"previewType", ASCPreviewType(displayName)}};
  json::Object rels = rels1("appStoreVersionLocalization", "appStoreVersionLocalizations", localizationID);
  return {"POST", "/v1/appPreviewSets", ascCreate("appPreviewSets", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateAppPreviewSet(const base::Context& ctx, std::string_view localizationID,
                                                   std::string_view displayName) const {
  return Send(ctx, writes::CreateAppPreviewSet(localizationID, displayName));
}

ASCWrite writes::CreateAppPreview(std::string_view setID, std::string_view fileName, int64_t fileSize,
                                  std::string_view mimeType, std::string_view frameTimeCode) {
  json::Object attrs{{"fileName", std::string(fileName)},
                     {"fileSize", fileSize},
                     {"mimeType", inferPreviewMimeType(fileName, mimeType)}};
  std::string_view frame = base::TrimSpace(frameTimeCode);
  // A blank time code is left out rather than sent as an empty string.
  if (!frame.empty()) attrs["previewFrameTimeCode"] = std::string(frame);
  json::Object rels = rels1("appPreviewSet", "appPreviewSets", setID);
  return {"POST", "/v1/appPreviews", ascCreate("appPreviews", &attrs, &rels)};
}

base::Result<AssetReservation> ASC::CreateAppPreview(const base::Context& ctx, std::string_view setID,
                                                     std::string_view fileName, int64_t fileSize,
                                                     std::string_view mimeType,
                                                     std::string_view frameTimeCode) const {
  // Only reserves. The caller still has to send the ranges and commit, or delete the preview;
  // UploadAppPreview does this through finishReservedUpload.
  return reservationOf("appPreviews", Send(ctx, writes::CreateAppPreview(setID, fileName, fileSize, mimeType,
                                                                         frameTimeCode)));
}

ASCWrite writes::CommitAppPreview(std::string_view id, std::string_view md5, std::string_view frameTimeCode) {
  json::Object attrs = commitAttributes(md5);
  std::string_view frame = base::TrimSpace(frameTimeCode);
  if (!frame.empty()) attrs["previewFrameTimeCode"] = std::string(frame);
  return {"PATCH", "/v1/appPreviews/" + seg(id), ascUpdate("appPreviews", id, &attrs, nullptr)};
}

base::Result<std::string> ASC::UploadAppPreview(const base::Context& ctx, std::string_view setID,
                                                std::string_view fileName, const UploadSource& file,
                                                std::string_view mimeType, std::string_view frameTimeCode) const {
  // Checked up front because the create below runs on a background context and would go ahead even
  // for an ended request.
  if (auto err = ctx.Err()) return err;
  // Reserved whole whatever becomes of the request, as a screenshot is.
  auto res = TRY(CreateAppPreview(base::Context::Background(), setID, fileName, file.Size(), mimeType, frameTimeCode));
  json::Object extra;
  std::string_view frame = base::TrimSpace(frameTimeCode);
  // The time code goes out twice, with the reservation above and again with the commit, where
  // commitAssetUpload merges extra into its fields. If it is blank, extra stays empty and adds
  // nothing.
  if (!frame.empty()) extra["previewFrameTimeCode"] = std::string(frame);
  return finishReservedUpload(ctx, "appPreviews", res, file, "preview", &extra);
}

ASCWrite writes::DeleteAppPreview(std::string_view id) { return {"DELETE", "/v1/appPreviews/" + seg(id), std::nullopt}; }

base::Error ASC::DeleteAppPreview(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeleteAppPreview(id)).error();
}

// A PATCH on a to-many relationship replaces the whole list, so ids must name every preview of the
// set in the wanted order, not just the moved ones. {"b", "a"} puts b first.
ASCWrite writes::ReorderAppPreviews(std::string_view setID, const std::vector<std::string>& ids) {
  return {"PATCH", "/v1/appPreviewSets/" + seg(setID) + "/relationships/appPreviews",
          ascint::linkageList("appPreviews", ids)};
}

base::Error ASC::ReorderAppPreviews(const base::Context& ctx, std::string_view setID,
                                    const std::vector<std::string>& previewIDs) const {
  return Send(ctx, writes::ReorderAppPreviews(setID, previewIDs)).error();
}

// The same full replacement as for previews. The type in each element must be appScreenshots,
// matching the relationship in the path.
ASCWrite writes::ReorderAppScreenshots(std::string_view setID, const std::vector<std::string>& ids) {
  return {"PATCH", "/v1/appScreenshotSets/" + seg(setID) + "/relationships/appScreenshots",
          ascint::linkageList("appScreenshots", ids)};
}

base::Error ASC::ReorderAppScreenshots(const base::Context& ctx, std::string_view setID,
                                       const std::vector<std::string>& screenshotIDs) const {
  return Send(ctx, writes::ReorderAppScreenshots(setID, screenshotIDs)).error();
}

}  // namespace vellumar::apple
