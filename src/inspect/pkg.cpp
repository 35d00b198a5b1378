// Installer packages (XAR archives): header, zlib table of contents, the
// Distribution and PackageInfo files, and the signature's certificates.
#include <pugixml.hpp>
#include <zlib.h>

#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "base/encoding.h"
#include "base/strings.h"
#include "certutil/describe.h"
#include "inspect/internal.h"
#include "json/record.h"

namespace vellumar::inspect {

using base::TrimSpace;

// Fails unless all n bytes are there, but still copies the part that exists first. Comparing n
// with b_.size() - off, after off itself is checked, keeps a huge offset from wrapping around.
base::Error BytesReaderAt::ReadAt(char* buf, size_t n, uint64_t off) const {
  if (off > b_.size() || n > b_.size() - off) {
    size_t avail = off > b_.size() ? 0 : b_.size() - off;
    if (avail) std::memcpy(buf, b_.data() + off, avail);
    return base::Error::New("unexpected EOF");
  }
  if (n) std::memcpy(buf, b_.data() + off, n);
  return {};
}

namespace {

// Reads w bytes as a big-endian number, most significant first: 00 1C with w = 2 gives 28. More
// than 8 bytes would push the first ones out of the result.
uint64_t be(const unsigned char* p, int w) {
  uint64_t v = 0;
  for (int i = 0; i < w; ++i) v = (v << 8) | p[i];
  return v;
}

// Start tags in XML text: '<' not followed by '/', '?' or '!'.
uint64_t countStartTags(std::string_view xml) {
  uint64_t n = 0;
  // `<a><b/></a>` gives 2. A '<' inside a comment or CDATA section counts as well, so the result
  // may be too high but not below the number of elements. A '<' as the very last byte also counts.
  for (size_t i = 0; (i = xml.find('<', i)) != std::string_view::npos; ++i)
    if (i + 1 >= xml.size() || (xml[i + 1] != '/' && xml[i + 1] != '?' && xml[i + 1] != '!')) ++n;
  return n;
}

// A sentinel, so that inspectPKGReader can tell this failure from a broken stream with Is() and
// word its message differently.
const base::Error ErrTooManyElements =
    base::Error::Sentinel(fmt::format("more than {} elements", kMaxXMLElements));

struct InflateOptions {
  // Expected output size (a header's or the TOC's word for it); only
  // sizes the first allocation.
  size_t hint = 0;
  // Set when the output stopped at `max` before the stream ended.
  bool* capped = nullptr;
  // Fail with ErrTooManyElements as soon as the output holds more start
  // tags than an XML document here may have.
  bool countElements = false;
};

// Inflates `in` with zlib in the given window mode, keeping at most `max`
// output bytes. A stream cut short fails with "unexpected EOF". The output
// is inflated in place and grows rarely: fresh pages are what inflating
// costs most here.
base::Result<std::string> inflateCapped(std::string_view in, int windowBits, size_t max,
                                        const InflateOptions& opt = {}) {
  if (opt.capped) *opt.capped = false;
  z_stream zs{};
  // Every exit from the loop below is a break, so that the single inflateEnd after it releases
  // what this call sets up.
  if (inflateInit2(&zs, windowBits) != Z_OK) return base::Error::New("zlib: cannot initialise");
  // Deflate expands at most about 1032 times.
  size_t bound = in.size() > (SIZE_MAX - 4096) / 1032 ? max : in.size() * 1032 + 4096;
  // Without a hint, 1000 input bytes start with 65536, as four times the input is less. With 20
  // input bytes the bound of 24736 wins. A hint can never push the first buffer above `max` or the
  // bound.
  size_t first = std::min({max, bound, opt.hint ? opt.hint : std::max<size_t>(in.size() * 4, 65536)});
  std::string out;
  // Sized without being written: only what inflates touches memory, so a
  // size hint that lies costs address space, not pages.
  auto grow = [&out](size_t n) { out.resize_and_overwrite(n, [](char*, size_t k) { return k; }); };
  // At least one byte, as `first` is 0 when `max` is 0; the loop then stops at once and reports
  // the output as capped.
  grow(std::max<size_t>(first, 1));
  size_t have = 0, scanned = 0;
  uint64_t tags = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // zlib counts input in a uInt, so input larger than that is handed over in pieces. `fed` is how
  // much of `in` zlib has been given so far.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), std::numeric_limits<uInt>::max()));
  size_t fed = zs.avail_in;
  base::Error err;
  for (;;) {
    // Reaching `max` is no error: the bytes so far are returned, and `capped` is the only sign
    // that the stream had not ended. A stream whose end is reported in the round that fills `max`
    // leaves by the Z_STREAM_END break and is not capped.
    if (have >= max) {
      if (opt.capped) *opt.capped = true;
      break;
    }
    // Grows only when full, by doubling up to `max`. Since `have` is below `max` here, there is
    // always room for at least one more byte, and the bytes already inflated are kept.
    if (have == out.size()) grow(std::min(max, std::max<size_t>(out.size() * 2, 65536)));
    // A megabyte per round lets the element count stop a bomb early.
    size_t room = std::min<size_t>(out.size() - have, 1u << 20);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // zlib lowers avail_out by what it wrote, so the difference is this round's output.
    have += room - zs.avail_out;
    if (opt.countElements) {
      // The last byte waits for the next round: it may be a '<' whose
      // follower is not out yet.
      size_t upto = rc == Z_STREAM_END ? have : (have ? have - 1 : 0);
      // Same rule as countStartTags, but resumed at `scanned`, so no byte is counted twice. If a
      // round ends in "<", that byte is left over and judged next round, when it may turn out to
      // be "</". At the end of the stream nothing can follow, and a final '<' counts.
      for (size_t i = scanned; i < upto; ++i) {
        const void* lt = std::memchr(out.data() + i, '<', upto - i);
        if (!lt) break;
        i = static_cast<size_t>(static_cast<const char*>(lt) - out.data());
        char next = i + 1 < have ? out[i + 1] : ' ';
        if (next != '/' && next != '?' && next != '!') ++tags;
      }
      scanned = std::max(scanned, upto);
      if (tags > kMaxXMLElements) {
        err = ErrTooManyElements;
        break;
      }
    }
    // Input left over after the end of the stream is ignored.
    if (rc == Z_STREAM_END) break;
    // The current piece is used up but `in` has more, so this is not a truncated stream yet.
    if (zs.avail_in == 0 && fed < in.size()) {
      size_t more = std::min<size_t>(in.size() - fed, std::numeric_limits<uInt>::max());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(more);
      fed += more;
      continue;
    }
    // Also taken when all input is consumed: the next call either delivers pending output or makes
    // no progress and returns Z_BUF_ERROR, which is how a stream cut short is noticed.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_in == 0) err = base::Error::New("unexpected EOF");
      else continue;
    } else if (rc == Z_DATA_ERROR) {
      std::string_view m = zs.msg ? zs.msg : "corrupt input";
      // zlib's own message for a wrong trailing checksum. It is told apart from damage inside the
      // deflate data, which gets the "flate:" prefix.
      if (m == "incorrect data check") err = base::Error::New("zlib: invalid checksum");
      else err = base::Errorf("flate: {}", m);
    } else {
      err = base::Errorf("zlib: error {}", rc);
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  // The buffer is usually larger than the output; this drops the tail that was never written.
  out.resize(have);
  return out;
}

// The checks a zlib reader makes before it inflates anything.
base::Error zlibHeader(std::string_view in) {
  // Method 8 is deflate, the high four bits give a window of at most 32 KiB, and the two bytes
  // read as one number must divide by 31. For 78 9C that is 30876 = 31 * 996, which passes.
  if (in.size() < 2) return base::Error::New("unexpected EOF");
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  unsigned h = (unsigned(p[0]) << 8) | p[1];
  if ((p[0] & 0x0F) != 8 || (p[0] >> 4) > 7 || h % 31 != 0)
    return base::Error::New("zlib: invalid header");
  // This bit announces a preset dictionary. inflateCapped never supplies one, so such a stream
  // could not be decoded.
  if (p[1] & 0x20) return base::Error::New("zlib: invalid dictionary");
  return {};
}

// Cannot mistake a zlib stream for gzip: the low four bits of 1F are not 8, which zlibHeader
// requires.
bool looksGzip(std::string_view in) {
  return in.size() >= 2 && static_cast<unsigned char>(in[0]) == 0x1F &&
         static_cast<unsigned char>(in[1]) == 0x8B;
}

base::Error gzipHeader(std::string_view in) {
  // Ten bytes is the fixed part of a gzip header; optional fields after it are left to zlib.
  if (in.size() < 10) return base::Error::New("unexpected EOF");
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  if (p[0] != 0x1F || p[1] != 0x8B || p[2] != 8) return base::Error::New("gzip: invalid header");
  return {};
}

// Start tags in an XML text, counted without parsing; true above the cap.
bool tooManyElements(std::string_view xml) { return countStartTags(xml) > kMaxXMLElements; }

// Parses in place (the parser would otherwise copy the text): `xml` must
// outlive the document and is changed by the parse.
pugi::xml_parse_result parseInPlace(pugi::xml_document& doc, std::string& xml) {
  // Naming the encoding keeps the parser from guessing it from the first bytes.
  return doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
}

// Direct character data of an element (text and CDATA children).
std::string text(const pugi::xml_node& n) {
  std::string s;
  // Text inside child elements is left out: `<a>x<b>y</b>z</a>` gives "xz".
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// The last matching child's text, as a field decoder that overwrites would.
std::string childText(const pugi::xml_node& n, const char* name) {
  // A missing child gives an empty string, which parseInt turns into 0. A data element without a
  // length therefore decodes, and is refused later by the bounds check in readXarEntry.
  std::string s;
  for (auto c : n.children(name)) s = text(c);
  return s;
}

// Decimal only, with an optional sign and surrounding space. Blank text is 0, but a sign with no
// digits is an error.
base::Result<int64_t> parseInt(const std::string& raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty()) return int64_t{0};
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') { neg = t[0] == '-'; i = 1; }
  if (i >= t.size()) return base::Errorf("parse integer {}: invalid syntax", base::Quote(t));
  unsigned __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return base::Errorf("parse integer {}: invalid syntax", base::Quote(t));
    v = v * 10 + (t[i] - '0');
    // Stopping here keeps `v` far from overflowing its 128 bits, however many digits follow. The
    // limit is one above the int64 maximum because -9223372036854775808 is valid; the check after
    // the loop refuses the same digits without a minus.
    if (v > (unsigned __int128)std::numeric_limits<int64_t>::max() + 1)
      return base::Errorf("parse integer {}: value out of range", base::Quote(t));
  }
  if (!neg && v > (unsigned __int128)std::numeric_limits<int64_t>::max())
    return base::Errorf("parse integer {}: value out of range", base::Quote(t));
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// One file record of the table of contents with its children nested in Files. Data stays empty for
// a record without a data element.
struct xarFile {
  std::string Name;
  std::string Type;
  std::optional<xarData> Data;
  std::vector<xarFile> Files;
};

// Holds copies of everything needed, so it outlives both the XML document and its text.
// Certificates are still the raw base64 text, line breaks included.
struct xarDoc {
  std::vector<xarFile> Files;
  bool hasSignature = false;
  std::vector<std::string> Certificates;
};

// Bounds the recursion of decodeFile, and so also that of walkFiles over the tree it builds.
// Top-level files have depth 0.
constexpr int kMaxTOCDepth = 256;

// `count` is shared by the whole tree, so the limit covers all records together and not each
// directory. When an element repeats within a record, the last one wins.
base::Error decodeFile(const pugi::xml_node& n, xarFile& f, int depth, uint64_t& count) {
  if (depth > kMaxTOCDepth) return base::Error::New("file tree nested too deeply");
  if (++count > kMaxTOCFiles) return base::Errorf("more than {} file records", kMaxTOCFiles);
  f.Name = childText(n, "name");
  f.Type = childText(n, "type");
  for (auto d : n.children("data")) {
    xarData x;
    x.Length = TRY(parseInt(childText(d, "length")));
    x.Offset = TRY(parseInt(childText(d, "offset")));
    x.Size = TRY(parseInt(childText(d, "size")));
    for (auto e : d.children("encoding")) x.Encoding = e.attribute("style").value();
    f.Data = std::move(x);
  }
  for (auto c : n.children("file")) {
    xarFile child;
    TRY(decodeFile(c, child, depth + 1, count));
    f.Files.push_back(std::move(child));
  }
  return {};
}

// The parse overwrites `xml`, so the caller must not read the text afterwards. Neither the root
// element's name nor the order of its children matters.
base::Result<xarDoc> decodeTOC(std::string& xml) {
  if (tooManyElements(xml)) return ErrTooManyElements;
  pugi::xml_document doc;
  auto res = parseInPlace(doc, xml);
  if (!res) return base::Error::New(res.description());
  uint64_t count = 0;
  auto root = doc.document_element();
  if (!root) return base::Error::New("no document element");
  xarDoc out;
  for (auto toc : root.children("toc")) {
    for (auto f : toc.children("file")) {
      xarFile file;
      TRY(decodeFile(f, file, 0, count));
      out.Files.push_back(std::move(file));
    }
    for (auto sig : toc.children("signature")) {
      // Set by the element alone, even if it carries no certificate. Certificates from several
      // signature elements end up in one list.
      out.hasSignature = true;
      for (auto ki : sig.children("KeyInfo"))
        for (auto xd : ki.children("X509Data"))
          for (auto c : xd.children("X509Certificate")) out.Certificates.push_back(text(c));
    }
  }
  return out;
}

struct BundleAttr {
  std::string id, path, shortVersion, version;
};

// An absent attribute reads as an empty string, which setFirst passes over.
BundleAttr bundleAttr(const pugi::xml_node& b) {
  return {b.attribute("id").value(), b.attribute("path").value(),
          b.attribute("CFBundleShortVersionString").value(), b.attribute("CFBundleVersion").value()};
}

std::vector<BundleAttr> bundleVersionBundles(const pugi::xml_node& root) {
  std::vector<BundleAttr> out;
  for (auto bv : root.children("bundle-version"))
    for (auto b : bv.children("bundle")) out.push_back(bundleAttr(b));
  return out;
}

// False for bytes that are no XML document or hold more elements than a
// package's small XML files ever do; `bytes` must outlive the document.
bool loadXML(pugi::xml_document& doc, std::string& bytes) {
  // Counting comes first so that an oversized text is refused before the parser allocates any
  // nodes.
  if (tooManyElements(bytes)) return false;
  return static_cast<bool>(parseInPlace(doc, bytes)) && doc.document_element();
}

// Keeps the first candidate that is not blank, so the order of calls is the order of preference. A
// candidate of spaces leaves `dst` empty and open for the next one.
void setFirst(std::string& dst, std::string_view candidate) {
  if (dst.empty()) dst = std::string(TrimSpace(candidate));
}

// Totals gathered by walkFiles. The entries are only noted here and read later, in the order they
// were found.
struct Walk {
  int64_t fileCount = 0;
  int64_t payloadSize = 0;
  std::set<std::string> components;
  std::vector<xarData> packageInfos, distributions;
};

// `parent` is the path of the enclosing record and is empty at the top. For a directory "A.pkg"
// holding "Payload", both the directory and its payload add "A.pkg", which the set keeps once.
void walkFiles(const std::vector<xarFile>& files, const std::string& parent, bool top, Walk& w) {
  for (const auto& f : files) {
    // Directories count too, as every record does.
    ++w.fileCount;
    std::string path = top ? f.Name : parent + "/" + f.Name;
    if (base::HasSuffix(base::ToLower(f.Name), ".pkg") && f.Type == "directory")
      w.components.insert(f.Name);
    if (f.Data) {
      if (f.Name == "Payload") {
        // Saturating: a lying size must not wrap the total around.
        int64_t s = f.Data->Size;
        if (s > 0 && w.payloadSize > std::numeric_limits<int64_t>::max() - s)
          w.payloadSize = std::numeric_limits<int64_t>::max();
        else if (!(s < 0 && w.payloadSize < std::numeric_limits<int64_t>::min() - s))
          w.payloadSize += s;
        if (!top) w.components.insert(parent);
      } else if (f.Name == "PackageInfo") {
        w.packageInfos.push_back(*f.Data);
      } else if (f.Name == "Distribution") {
        w.distributions.push_back(*f.Data);
      }
    }
    walkFiles(f.Files, path, false, w);
  }
}

}  // namespace

// A sentinel because callers treat it unlike other entry errors: it ends the inspection, while an
// entry that is merely unreadable is skipped.
const base::Error ErrInflateBudget = base::Error::Sentinel(
    fmt::format("xar entries inflate beyond the {} MiB one inspection may read", kMaxInflated >> 20));

base::Result<std::string> readXarEntry(const ReaderAt& r, int64_t heapStart, int64_t total,
                                       const std::optional<xarData>& d) {
  // For callers without a shared budget: only the limit per entry then applies.
  InflateBudget unlimited{UINT64_MAX};
  return readXarEntry(r, heapStart, total, d, unlimited);
}

base::Result<std::string> readXarEntry(const ReaderAt& r, int64_t heapStart, int64_t total,
                                       const std::optional<xarData>& d, InflateBudget& budget) {
  if (!d || d->Length < 1 || d->Length > kMaxXarEntry || d->Offset < 0)
    return base::Error::New("invalid xar entry bounds");
  // Offsets count from the heap, not from the start of the file: heap 1028, offset 100 and length
  // 50 give bytes 1128 to 1178. The sums are checked for overflow because both numbers come from
  // the package.
  int64_t start = 0, end = 0;
  if (__builtin_add_overflow(heapStart, d->Offset, &start) ||
      __builtin_add_overflow(start, d->Length, &end) || end > total)
    return base::Error::New("xar entry out of bounds");
  // The stored bytes count too: many entries may point at one region.
  if (!budget.take(static_cast<uint64_t>(d->Length))) return ErrInflateBudget;
  std::string stored(static_cast<size_t>(d->Length), '\0');
  TRY(r.ReadAt(stored.data(), stored.size(), static_cast<uint64_t>(start)));
  std::string style = base::ToLower(TrimSpace(d->Encoding));
  if (base::Contains(style, "gzip") || base::Contains(style, "zlib") ||
      base::Contains(style, "deflate")) {
    // The package tools label their zlib streams "application/x-gzip", so
    // the label only says "compressed": the first bytes say which format.
    bool gzip = looksGzip(stored);
    TRY(gzip ? gzipHeader(stored) : zlibHeader(stored));
    // Inflating stops at the smaller of the entry limit and what the budget has left, so the
    // output can never exceed the budget.
    size_t max = static_cast<size_t>(std::min<uint64_t>(kMaxXarEntry, budget.left));
    bool capped = false;
    InflateOptions opt{.hint = d->Size > 0 ? static_cast<size_t>(std::min<int64_t>(d->Size, kMaxXarEntry)) : 0,
                       .capped = &capped};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
    auto out = inflateCapped(stored, gzip ? 16 + MAX_WBITS : MAX_WBITS, max, opt);
    if (!out) return out.error();
    // Only a stop caused by the budget is an error. An entry that hits the limit per entry is
    // returned cut to that size.
    if (capped && max < static_cast<uint64_t>(kMaxXarEntry)) return ErrInflateBudget;
    budget.take(out->size());
    return out;
  }
  // Unlabelled entries are returned as stored; their bytes were already charged above.
  return stored;
}

// `info` is written only after the last step that can fail, so an error leaves it untouched.
base::Error inspectPKGReader(const ReaderAt& r, int64_t total, json::Object& info,
                             std::vector<certutil::CertSummary>* certsOut) {
  // 28 bytes is the fixed XAR header, of which the magic, the header size and the two TOC sizes
  // are used.
  if (total < 28) return base::Error::New("pkg: file too small");
  unsigned char hdr[28];
  if (auto e = r.ReadAt(reinterpret_cast<char*>(hdr), sizeof hdr, 0))
    return base::Wrapf("pkg: read header: {}", e);
  if (std::memcmp(hdr, "xar!", 4) != 0) return base::Error::New("pkg: invalid XAR magic");
  // The header may be longer than the part read; its own size says where the TOC starts.
  uint64_t headerSize = be(hdr + 4, 2);
  if (headerSize < 28 || headerSize > 4096)
    return base::Errorf("pkg: invalid XAR header size {}", headerSize);
  uint64_t tocLen = be(hdr + 8, 8), tocRaw = be(hdr + 16, 8);
  if (tocLen == 0 || tocLen > kMaxTOCCompressed || tocRaw > kMaxTOCUncompressed)
    return base::Error::New("pkg: XAR TOC size out of range");
  // tocLen is already capped, so this sum cannot wrap.
  if (headerSize + tocLen > static_cast<uint64_t>(total))
    return base::Error::New("pkg: XAR TOC exceeds file size");
  std::string toc(static_cast<size_t>(tocLen), '\0');
  if (auto e = r.ReadAt(toc.data(), toc.size(), headerSize))
    return base::Wrapf("pkg: read XAR TOC: {}", e);
  if (auto e = zlibHeader(toc)) return base::Wrapf("pkg: decompress XAR TOC: {}", e);
  // The claimed size serves only as a hint; kMaxTOCUncompressed is the real limit. Elements are
  // counted while inflating, so a TOC with too many fails before it is fully expanded.
  auto xml = inflateCapped(toc, MAX_WBITS, kMaxTOCUncompressed,
                           {.hint = static_cast<size_t>(tocRaw), .countElements = true});
  // Frees the compressed copy before the parse needs memory. The XML text goes the same way once
  // decodeTOC has copied what it needs.
  toc.clear();
  toc.shrink_to_fit();
  if (!xml && xml.error().Is(ErrTooManyElements))
    return base::Wrapf("pkg: parse XAR TOC XML: {}", xml.error());
  if (!xml) return base::Wrapf("pkg: read XAR TOC XML: {}", xml.error());
  auto doc = decodeTOC(*xml);
  if (!doc) return base::Wrapf("pkg: parse XAR TOC XML: {}", doc.error());
  xml->clear();
  xml->shrink_to_fit();
  // The heap follows the compressed TOC directly: a 28-byte header and a 1000-byte TOC put it at
  // 1028.
  const int64_t heapStart = static_cast<int64_t>(headerSize + tocLen);

  Walk w;
  walkFiles(doc->Files, "", true, w);
  // One budget for all Distribution and PackageInfo entries, so many small entries cannot add up
  // to unlimited work.
  InflateBudget budget;

  std::string name, bundleID, version, build, installLocation;
  std::set<std::string> archs;
  // Runs before the PackageInfo loop on purpose: through setFirst, values found here take
  // precedence over those found there.
  for (const auto& d : w.distributions) {
    auto bytes = readXarEntry(r, heapStart, total, d, budget);
    if (!bytes && bytes.error().Is(ErrInflateBudget)) return base::Wrapf("pkg: {}", bytes.error());
    if (!bytes || bytes->empty()) continue;
    pugi::xml_document x;
    if (!loadXML(x, *bytes)) continue;
    auto root = x.document_element();
    setFirst(name, childText(root, "title"));
    std::string host;
    for (auto o : root.children("options")) host = o.attribute("hostArchitectures").value();
    // Splits at commas and then at spaces, dropping empty parts: "arm64, x86_64" gives two names.
    for (const auto& part : base::Split(host, ",")) {
      for (const auto& p : base::Split(part, " ")) {
        auto t = TrimSpace(p);
        if (!t.empty()) archs.emplace(t);
      }
    }
    for (const auto& b : bundleVersionBundles(root)) {
      setFirst(bundleID, b.id);
      setFirst(version, b.shortVersion);
      setFirst(build, b.version);
    }
    // The last product element wins, and its version is used only if its id is not blank. Both
    // rank below the bundles above and ahead of the pkg-ref elements.
    std::string productID, productVersion;
    for (auto p : root.children("product")) {
      productID = p.attribute("id").value();
      productVersion = p.attribute("version").value();
    }
    if (!TrimSpace(productID).empty()) {
      setFirst(bundleID, productID);
      setFirst(version, productVersion);
    }
    for (auto ref : root.children("pkg-ref")) {
      setFirst(bundleID, ref.attribute("id").value());
      setFirst(version, ref.attribute("version").value());
    }
  }
  for (const auto& d : w.packageInfos) {
    auto bytes = readXarEntry(r, heapStart, total, d, budget);
    if (!bytes && bytes.error().Is(ErrInflateBudget)) return base::Wrapf("pkg: {}", bytes.error());
    if (!bytes || bytes->empty()) continue;
    pugi::xml_document x;
    if (!loadXML(x, *bytes)) continue;
    auto root = x.document_element();
    setFirst(installLocation, root.attribute("install-location").value());
    // Direct bundle children go before those in bundle-version, so they win when both carry a
    // value.
    std::vector<BundleAttr> bundles;
    for (auto b : root.children("bundle")) bundles.push_back(bundleAttr(b));
    for (auto& b : bundleVersionBundles(root)) bundles.push_back(std::move(b));
    for (const auto& b : bundles) {
      setFirst(bundleID, b.id);
      setFirst(version, b.shortVersion);
      setFirst(build, b.version);
      // Last resort for the name, used when no title was found: "./Example.app" gives "Example".
      if (name.empty() && base::HasSuffix(b.path, ".app")) {
        std::string_view p = base::TrimPrefix(b.path, "./");
        name = std::string(base::TrimSuffix(p, ".app"));
      }
    }
    // The package's own identifier and version fill in only what no bundle supplied.
    setFirst(bundleID, root.attribute("identifier").value());
    setFirst(version, root.attribute("version").value());
  }

  std::vector<certutil::CertSummary> certs;
  std::set<std::string> seen;
  for (const auto& raw : doc->Certificates) {
    std::string b64;
    b64.reserve(raw.size());
    // Base64 in XML is usually wrapped over several lines, so whitespace is removed before
    // decoding.
    for (char c : raw)
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ') b64 += c;
    auto der = base::Base64Decode(b64);
    if (!der) continue;
    auto cert = crypto::Certificate::ParseDER(*der);
    if (!cert) continue;
    auto sum = certutil::SummarizeCert(*cert);
    // The same certificate may appear in several signature elements; the first copy stays, and the
    // order is kept. Entries that do not decode were skipped above without an error.
    if (seen.insert(sum.SHA256).second) certs.push_back(std::move(sum));
  }

  if (build.empty()) build = version;
  info["bundle_id"] = bundleID;
  info["bundle_name"] = name;
  info["display_name"] = name;
  info["version"] = version;
  info["build"] = build;
  info["supported_platforms"] = stringArray({"MacOSX"});
  info["architectures"] = stringArray(sortedKeys(archs));
  info["file_count"] = w.fileCount;
  json::Object pkg;
  pkg["format"] = "xar";
  // True when the TOC lists such an entry with data, even if its contents could not be read or
  // parsed.
  pkg["has_distribution"] = !w.distributions.empty();
  pkg["has_package_info"] = !w.packageInfos.empty();
  pkg["components"] = stringArray(sortedKeys(w.components));
  pkg["payload_size"] = w.payloadSize;
  pkg["install_location"] = installLocation;
  pkg["xar_signed"] = doc->hasSignature;
  info["pkg"] = std::move(pkg);
  if (!certs.empty()) {
    // Converted before the move below, which empties `certs`. Without certificates the key is
    // absent and `certsOut` is not touched.
    auto v = json::ToValue(certs);
    if (v) info["signing_certificates"] = std::move(*v);
    if (certsOut) *certsOut = std::move(certs);
  }
  return {};
}

}  // namespace vellumar::inspect
