// The Mach-O scan of an app's main executable, read forward-only out of the
// archive: fat table, slice headers, load commands, the FairPlay marker and
// the certificates in the code signature's CMS blob.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>

#include "inspect/internal.h"

namespace vellumar::inspect {

// Sentinel that readHead returns when not a single byte could be read. scanMachOStream tells it
// apart from real read failures, so a slice lying past the end of the data does not count as a
// broken stream.
const base::Error ErrEndOfData = base::Error::Sentinel("EOF");

// Hands out at most maxChunk_ bytes a call, so a caller can get a short read while data remains
// and must loop. Once everything has been read the count is 0, not an error. The copy is skipped
// for k == 0 because an empty buffer may have a null data pointer.
base::Result<size_t> MemoryStream::Read(char* buf, size_t n) {
  size_t left = data_.size() - pos_;
  size_t k = std::min({n, left, maxChunk_});
  if (k) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

// Going through unsigned char stops bytes of 0x80 and above from being sign-extended, and
// assembling byte by byte needs no alignment. The caller must have checked that four bytes are
// there. The bytes CE FA ED FE give 0xFEEDFACE here and 0xCEFAEDFE from be32.
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[3]) | uint32_t(u[2]) << 8 | uint32_t(u[1]) << 16 | uint32_t(u[0]) << 24;
}
uint64_t le64(const char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
uint64_t be64(const char* p) { return uint64_t(be32(p)) << 32 | uint64_t(be32(p + 4)); }

// The byte order found from the magic number, passed along so that every later field of that
// header or table is read the same way.
struct Order {
  bool little;
  uint32_t u32(const char* p) const { return little ? le32(p) : be32(p); }
  uint64_t u64(const char* p) const { return little ? le64(p) : be64(p); }
};

constexpr uint32_t kMH = 0xFEEDFACE, kMH64 = 0xFEEDFACF;
constexpr uint32_t kFat = 0xCAFEBABE, kFat64 = 0xCAFEBABF;

// The byte order and header size of a Mach-O header, or nothing.
std::optional<std::pair<Order, size_t>> machHeader(std::string_view b) {
  // 28 bytes is the shorter of the two header sizes. A 64-bit magic is accepted here with only 28
  // to 31 bytes present, so callers needing the full 32 must compare against the returned size.
  if (b.size() < 28) return std::nullopt;
  uint32_t l = le32(b.data()), g = be32(b.data());
  if (l == kMH || l == kMH64) return std::pair{Order{true}, size_t(l == kMH64 ? 32 : 28)};
  if (g == kMH || g == kMH64) return std::pair{Order{false}, size_t(g == kMH64 ? 32 : 28)};
  return std::nullopt;
}

// Reads a head: n bytes, or fewer when the data ends after at least one.
// Answers the bytes and an error (ErrEndOfData for no byte at all).
std::pair<std::string, base::Error> readHead(zip::Stream& s, size_t n) {
  std::string buf(n, '\0');
  base::Error err;
  size_t got = zip::ReadFull(s, buf.data(), n, &err);
  // Cut back to what arrived, so that the size of the returned string is the number of bytes taken
  // from the stream, on failure too.
  buf.resize(got);
  if (err) return {std::move(buf), err};
  if (got == 0) return {std::move(buf), ErrEndOfData};
  return {std::move(buf), {}};
}

// Appends up to n bytes from the stream to out, growing the buffer as data
// arrives so that a header lying about sizes costs no memory up front.
// Answers the count appended; `err` gets a read failure.
size_t appendFromStream(zip::Stream& s, std::string& out, size_t n, base::Error* err) {
  constexpr size_t kChunk = 256 * 1024;
  size_t got = 0;
  while (got < n) {
    size_t want = std::min(kChunk, n - got);
    size_t at = out.size();
    out.resize(at + want);
    base::Error e;
    size_t k = zip::ReadFull(s, out.data() + at, want, &e);
    // Drops the unfilled part of the chunk. Callers use out.size() as their position in the slice,
    // so padding left here would shift every later offset.
    out.resize(at + k);
    got += k;
    if (e) {
      if (err) *err = e;
      break;
    }
    // A short count without an error is the end of the data, and the caller sees it only as a
    // return value below n.
    if (k < want) break;
  }
  return got;
}

// --- a minimal BER reader for the CMS envelope ------------------------------------
// The signing tool writes the envelope in BER with indefinite lengths
// (30 80 ... 00 00), so those are followed as well as definite ones.

struct TLV {
  unsigned cls = 0;        // 0 universal, 1 application, 2 context, 3 private
  bool constructed = false;
  uint64_t tag = 0;
  std::string_view contents;
  std::string_view full;
};

// Indefinite lengths nest; deeper envelopes than this are not code signatures.
constexpr int kMaxBERDepth = 32;

// `in` is taken by value, so a caller may pass the same variable as `in` and `rest` to step
// through siblings. On false `rest` is untouched, but `out` may be partly filled. Depth grows only
// through nested indefinite lengths, since definite contents are skipped without being parsed.
bool readTLVAt(std::string_view in, TLV& out, std::string_view& rest, int depth) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  if (n < 2) return false;
  unsigned b = p[i++];
  out.cls = b >> 6;
  out.constructed = (b & 0x20) != 0;
  uint64_t tag = b & 0x1F;
  // The low five bits all set announce a tag number in the following bytes, seven bits each, with
  // the top bit meaning more follow: 1F 81 00 gives tag 128. At most eight such bytes are taken,
  // 56 bits, so the shift cannot overflow.
  if (tag == 0x1F) {
    tag = 0;
    for (int k = 0;; ++k) {
      if (i >= n || k >= 8) return false;
      unsigned c = p[i++];
      tag = (tag << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
  }
  out.tag = tag;
  if (i >= n) return false;
  uint64_t len = p[i++];
  if (len == 0x80) {
    // Indefinite: the contents run up to the end-of-contents marker that
    // follows the last child, found by walking the children.
    if (!out.constructed || depth >= kMaxBERDepth) return false;
    std::string_view body = in.substr(i), walk = body;
    for (;;) {
      if (walk.size() >= 2 && walk[0] == 0 && walk[1] == 0) break;
      TLV child;
      if (!readTLVAt(walk, child, walk, depth + 1)) return false;
    }
    // For 30 80 02 01 05 00 00 the walk stops at the two zeros: used is 3, contents is 02 01 05,
    // full is all seven bytes and rest is empty. If the input ends before a marker, the child read
    // fails and so does the whole element.
    size_t used = body.size() - walk.size();
    out.contents = body.substr(0, used);
    out.full = in.substr(0, i + used + 2);
    rest = walk.substr(2);
    return true;
  }
  if (len & 0x80) {
    // Long form: the low bits count the length bytes that follow, so 82 01 00 means 256. Eight
    // bytes is the most that fits in len.
    unsigned k = len & 0x7F;
    if (k > 8) return false;
    len = 0;
    for (unsigned j = 0; j < k; ++j) {
      if (i >= n) return false;
      len = (len << 8) | p[i++];
    }
  }
  // Compared against the bytes left, not as i + len > n, because a huge len would wrap the sum and
  // pass.
  if (len > n - i) return false;
  out.contents = in.substr(i, len);
  out.full = in.substr(0, i + len);
  rest = in.substr(i + len);
  return true;
}

// Parses one element at the front of `in`; false when it does not decode.
bool readTLV(std::string_view in, TLV& out, std::string_view& rest) {
  return readTLVAt(in, out, rest, 0);
}

// A missing or undecodable basic constraints extension yields null and counts as not a CA. The
// decoded structure belongs to the caller, hence the free.
bool isCA(X509* x) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  if (!bc) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

void splitCert(crypto::Certificate c, std::vector<crypto::Certificate>& leaves,
               std::vector<crypto::Certificate>& cas) {
  if (isCA(c.native())) cas.push_back(std::move(c));
  else leaves.push_back(std::move(c));
}

}  // namespace

std::string archName(uint32_t cpuType) {
  switch (cpuType) {
    case 7: return "i386";
    case 12: return "arm";
    case 0x01000007: return "x86_64";
    case 0x0100000C: return "arm64";
    case 0x0200000C: return "arm64_32";
    default: return fmt::format("cpu_0x{:x}", cpuType);
  }
}

// Answers the certificates with non-CA ones first, each group in the order of the envelope, or an
// empty list if the structure does not match. No signature is verified here.
std::vector<crypto::Certificate> parseCMSSignedDataCerts(std::string_view der) {
  if (der.empty()) return {};
  TLV ci;
  std::string_view rest;
  if (!readTLV(der, ci, rest) || ci.cls != 0 || ci.tag != 16 || !ci.constructed) return {};
  std::string_view body = ci.contents;
  TLV oid;
  if (!readTLV(body, oid, body) || oid.cls != 0 || oid.tag != 6) return {};
  // The length 9 is given explicitly because the array also holds the literal's terminating zero.
  static constexpr char kSignedData[] = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";
  if (oid.contents != std::string_view(kSignedData, 9)) return {};
  TLV content;
  if (body.empty() || !readTLV(body, content, body) || content.cls != 2 || content.tag != 0)
    return {};
  // SignedData: version, digest algorithms, encapsulated content, [0]
  // certificates, [1] CRLs, signer infos.
  TLV sd;
  if (!readTLV(content.contents, sd, rest) || sd.cls != 0 || sd.tag != 16 || !sd.constructed)
    return {};
  std::string_view f = sd.contents;
  TLV version, digests, encap, certs, el;
  if (!readTLV(f, version, f) || version.cls != 0 || version.tag != 2 ||
      version.contents.empty() || version.contents.size() > 8)
    return {};
  if (!readTLV(f, digests, f) || !readTLV(f, encap, f)) return {};
  bool haveCerts = false;
  if (!f.empty()) {
    // The optional fields are read into `rest` first, and f moves on only when the tag matches.
    // Otherwise the same element is looked at again as the next field.
    if (!readTLV(f, el, rest)) return {};
    if (el.cls == 2 && el.tag == 0) {
      certs = el;
      haveCerts = true;
      f = rest;
    }
  }
  if (!f.empty()) {
    if (!readTLV(f, el, rest)) return {};
    if (el.cls == 2 && el.tag == 1) f = rest;
  }
  TLV signerInfos;
  // Only the presence of this field is checked. An envelope that ends before it gives no
  // certificates, even if some were found above.
  if (!readTLV(f, signerInfos, f)) return {};
  if (!haveCerts || certs.contents.empty()) return {};

  std::vector<crypto::Certificate> leaves, cas;
  std::string_view walk = certs.contents;
  while (!walk.empty()) {
    TLV c;
    // A decoding failure ends the walk but keeps the certificates gathered so far, whereas an
    // element of another kind or one that does not parse is just passed over.
    if (!readTLV(walk, c, walk)) break;
    if (c.cls != 0 || c.tag != 16 || !c.constructed) continue;
    auto cert = crypto::Certificate::ParseDER(c.full);
    if (!cert) continue;
    splitCert(std::move(*cert), leaves, cas);
  }
  if (leaves.empty() && cas.empty()) {
    // Last resort: the whole field as one run of certificates.
    std::string_view all = certs.contents;
    // Collected apart from the results because this path is all or nothing: one element that fails
    // to parse discards the whole run.
    std::vector<crypto::Certificate> run;
    while (!all.empty()) {
      if (all.size() > INT_MAX) return {};
      const auto* p = reinterpret_cast<const unsigned char*>(all.data());
      // d2i_X509 moves p past the certificate it decoded, and that distance gives the start of the
      // next one.
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(all.size()));
      if (!x) return {};
      size_t used = static_cast<size_t>(reinterpret_cast<const char*>(p) - all.data());
      auto c = crypto::Certificate::Adopt(x);
      if (!c.valid() || used == 0) return {};
      run.push_back(std::move(c));
      all.remove_prefix(used);
    }
    for (auto& c : run) splitCert(std::move(c), leaves, cas);
  }
  for (auto& c : cas) leaves.push_back(std::move(c));
  return leaves;
}

// All fields here are read big-endian, whatever the byte order of the slice. Offsets count from
// the start of the blob, and entries that do not fit are skipped without ending the scan.
void parseCodeSignatureBlob(std::string_view blob, machoScan& rec) {
  if (blob.size() < 12 || be32(blob.data()) != 0xFADE0CC0) return;
  uint32_t count = be32(blob.data() + 8);
  if (count == 0 || count > kMaxSuperblobIndex) return;
  const uint64_t n = blob.size();
  // Entry i takes bytes 12 + 8i to 19 + 8i, hence the 20: the second entry needs a blob of at
  // least 28 bytes. The 64-bit index keeps the arithmetic from wrapping.
  for (uint64_t i = 0; i < count && 20 + 8 * i <= n; ++i) {
    uint32_t type = be32(blob.data() + 12 + 8 * i);
    uint64_t off = be32(blob.data() + 16 + 8 * i);
    if (type != 0x10000) continue;
    if (off + 8 > n) continue;
    if (be32(blob.data() + off) != 0xFADE0B01) continue;
    uint64_t len = be32(blob.data() + off + 4);
    // The stored length counts its own 8-byte header, so 8 or less leaves nothing to parse.
    if (len <= 8 || off + len > n) continue;
    for (const auto& cert : parseCMSSignedDataCerts(blob.substr(off + 8, len - 8))) {
      auto sum = certutil::SummarizeCert(cert);
      // seenCerts lives in the record, so a certificate shared by several slices is listed once,
      // where it was first met.
      if (rec.seenCerts.insert(sum.SHA256).second) rec.certs.push_back(std::move(sum));
    }
  }
}

// Walks the load commands held in buf and answers the offset and size of the code signature,
// counted from the slice start, or zeros if there is none. A signature lying wholly inside buf is
// parsed here; otherwise the caller must fetch it using the answer.
std::pair<uint32_t, uint32_t> scanThin(std::string_view buf, machoScan& rec) {
  auto h = machHeader(buf);
  if (!h) return {0, 0};
  auto [order, hdr] = *h;
  rec.archs.insert(archName(order.u32(buf.data() + 4)));
  uint32_t ncmds = order.u32(buf.data() + 16);
  std::pair<uint32_t, uint32_t> answer{0, 0};
  const uint64_t n = buf.size();
  uint64_t off = hdr;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (off + 8 > n) break;
    uint32_t cmd = order.u32(buf.data() + off);
    uint32_t size = order.u32(buf.data() + off + 4);
    // A command is at least 8 bytes long, so each round moves forward and the loop ends with the
    // buffer, however large ncmds claims to be.
    if (size < 8 || off + size > n) break;
    const char* c = buf.data() + off;
    if (cmd == 29 && size >= 16) {
      uint32_t dataOff = order.u32(c + 8), dataSize = order.u32(c + 12);
      rec.hasCodeSignature = true;
      rec.codeSignatureSize = dataSize;
      answer = {dataOff, dataSize};
      if (dataOff >= hdr && dataSize >= 12 && uint64_t(dataOff) + dataSize <= n)
        parseCodeSignatureBlob(buf.substr(dataOff, dataSize), rec);
    } else if ((cmd == 33 || cmd == 44) && size >= 20) {
      uint32_t id = order.u32(c + 16);
      if (id != 0) {
        // Set but never cleared, so one slice with a nonzero id marks the whole executable.
        rec.encrypted = true;
        rec.cryptID = id;
      }
    }
    off += size;
  }
  return answer;
}

// `head` has already been taken from the stream, and the returned count covers only the bytes read
// or skipped beyond it. A sliceSize of 0 means the size is unknown.
uint64_t readThinCommandsTail(zip::Stream& s, std::string_view head, uint64_t sliceSize,
                              machoScan& rec) {
  auto h = machHeader(head);
  if (!h) return 0;
  auto [order, hdr] = *h;
  if (head.size() < hdr) return 0;
  uint64_t sizeofcmds = order.u32(head.data() + 20);
  if (sizeofcmds == 0) {
    scanThin(head, rec);
    return 0;
  }
  uint64_t end = hdr + std::min<uint64_t>(sizeofcmds, kMaxLoadCommands);
  std::string buf(head);
  uint64_t consumed = 0;
  if (buf.size() < end) {
    base::Error ignored;  // a short command area is scanned as far as it goes
    consumed = appendFromStream(s, buf, static_cast<size_t>(end - buf.size()), &ignored);
  }
  auto [dataOff, dataSize] = scanThin(buf, rec);
  const uint64_t have = buf.size();
  // Widened before adding, since two 32-bit values could wrap and make a far-off signature look as
  // if it were in the buffer.
  const uint64_t sigEnd = uint64_t(dataOff) + dataSize;
  // Going on makes sense only for a signature that starts at or after the stream position. One
  // ending within `have` was already handled by scanThin, and one that starts earlier but runs
  // past it cannot be read whole, as the stream does not go back.
  if (dataOff < hdr || dataSize < 12 || dataSize > kMaxCodeSignature || sigEnd <= have ||
      dataOff < have || (sliceSize != 0 && sigEnd > sliceSize))
    return consumed;
  buf.clear();
  buf.shrink_to_fit();  // the commands are done with; keep peak memory down
  base::Error err;
  // Offsets count from the slice start and `have` bytes of the slice are gone, so with 4096 bytes
  // read and dataOff 10000 the skip is 5904.
  uint64_t skip = dataOff - have;
  uint64_t skipped = zip::Discard(s, skip, &err);
  consumed += skipped;
  if (err || skipped < skip) return consumed;
  std::string sig;
  size_t got = appendFromStream(s, sig, dataSize, &err);
  consumed += got;
  if (err || got < dataSize) return consumed;
  parseCodeSignatureBlob(sig, rec);
  return consumed;
}

std::pair<uint64_t, base::Error> scanThinStream(zip::Stream& s, uint64_t sliceSize,
                                                machoScan& rec) {
  // A slice shorter than 32 bytes is read only to its own end, so that the bytes of a following
  // slice stay in the stream. Size 0, meaning unknown, asks for the full 32.
  size_t want = (sliceSize >= 1 && sliceSize <= 31) ? static_cast<size_t>(sliceSize) : 32;
  auto [head, err] = readHead(s, want);
  if (err) return {head.size(), err};
  if (head.size() < 28) return {head.size(), {}};
  return {head.size() + readThinCommandsTail(s, head, sliceSize, rec), {}};
}

// False only when the first read fails or finds no data. Later failures keep what was gathered and
// answer true, as does data that is no Mach-O at all.
bool scanMachOStream(zip::Stream& s, machoScan& rec) {
  auto [head, err] = readHead(s, 32);
  if (err) return false;
  if (head.size() < 8) return true;
  uint64_t consumed = head.size();
  uint32_t l = le32(head.data()), g = be32(head.data());
  std::optional<Order> order;
  uint32_t magic = 0;
  if (l == kFat || l == kFat64) { order = Order{true}; magic = l; }
  else if (g == kFat || g == kFat64) { order = Order{false}; magic = g; }
  if (!order) {
    readThinCommandsTail(s, head, 0, rec);
    return true;
  }
  const size_t width = magic == kFat64 ? 32 : 20;
  size_t count = std::min<uint64_t>(order->u32(head.data() + 4), kMaxFatArchs);
  // Two 20-byte entries need 48 bytes; 32 came with the head, so 16 more are read and consumed
  // becomes 48. A single such entry needs 28 and is already there.
  size_t need = 8 + count * width;
  std::string table = std::move(head);
  if (table.size() < need) {
    size_t at = table.size();
    table.resize(need);
    base::Error rerr;
    size_t got = zip::ReadFull(s, table.data() + at, need - at, &rerr);
    table.resize(at + got);
    if (got == 0 || rerr) return true;
    consumed += got;
  }
  std::vector<fatSlice> slices;
  for (size_t i = 0; i < count; ++i) {
    size_t at = 8 + i * width;
    if (at + width > table.size()) break;
    const char* e = table.data() + at;
    // Recorded before the slice is filtered, so the architecture is listed even if the slice
    // itself turns out to be unreachable.
    rec.archs.insert(archName(order->u32(e)));
    fatSlice sl;
    if (width == 32) {
      sl.offset = order->u64(e + 8);
      sl.size = order->u64(e + 16);
    } else {
      sl.offset = order->u32(e + 8);
      sl.size = order->u32(e + 12);
    }
    // Slices too small for a header are dropped, as are those starting before the current
    // position, which a forward-only stream cannot reach.
    if (sl.size >= 28 && sl.offset >= consumed) slices.push_back(sl);
  }
  // The table may list slices in any order, but the stream can only visit them by rising offset.
  std::stable_sort(slices.begin(), slices.end(),
                   [](const fatSlice& a, const fatSlice& b) { return a.offset < b.offset; });
  for (const auto& sl : slices) {
    // Reading the previous slice may have gone past this start, as happens with overlapping or
    // duplicate entries.
    if (sl.offset < consumed) continue;
    base::Error derr;
    uint64_t gap = sl.offset - consumed;
    uint64_t skipped = zip::Discard(s, gap, &derr);
    if (derr || skipped < gap) break;
    consumed += skipped;
    auto [n, serr] = scanThinStream(s, sl.size, rec);
    if (serr && !base::Is(serr, ErrEndOfData)) break;
    // Must match exactly what the slice scan took from the stream, since the next gap is computed
    // from it.
    consumed += n;
  }
  return true;
}

namespace {

// Ends a stream with an error after `left` bytes.
class LimitedStream final : public zip::Stream {
 public:
  LimitedStream(zip::Stream& s, uint64_t left) : s_(s), left_(left) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // An error rather than a count of 0, so that hitting the limit is not mistaken for the natural
    // end of the data.
    if (left_ == 0) return base::Error::New("executable inflates beyond the scan's limit");
    auto r = s_.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    // Charged by the bytes delivered, not those asked for, so short reads do not use up the limit
    // early.
    if (r) left_ -= *r;
    return r;
  }

 private:
  zip::Stream& s_;
  uint64_t left_;
};

}  // namespace

// UINT64_MAX stands for no limit, both for stored entries and where the product would overflow.
// The division tests for that overflow before multiplying.
uint64_t executableScanLimit(const zip::EntryInfo& e) {
  if (e.method == 0) return UINT64_MAX;  // stored: the bytes are really there
  // Machine code deflates by a few times at most; a stream that inflates
  // far beyond that is crafted, and skipping through it would take seconds
  // per megabyte of archive.
  uint64_t ratio = e.compressedSize > (UINT64_MAX - kMinExecutableScan) / kMaxExecutableRatio
                       ? UINT64_MAX
                       : kMinExecutableScan + e.compressedSize * kMaxExecutableRatio;
  return ratio;
}

bool scanMachOFromZipFile(const zip::Archive& a, size_t index, machoScan& rec) {
  auto s = a.OpenEntry(index);
  if (!s) return false;
  uint64_t limit = executableScanLimit(a.Entries()[index]);
  if (limit == UINT64_MAX) return scanMachOStream(**s, rec);
  // Holds a reference to the opened stream, so `s` has to stay alive until the scan returns.
  LimitedStream limited(**s, limit);
  return scanMachOStream(limited, rec);
}

}  // namespace vellumar::inspect
