/*
 * Builds a ZIP archive as a stream of bytes pushed through emit into the sink. Begin sends a local
 * header, Write sends data while adding up checksum and sizes, and End sends those in a descriptor
 * and moves the member from open_ to done_. Close turns done_ into the central directory and the
 * end records. offset_ counts the bytes the sink accepted and supplies the positions stored in the
 * archive. An error from the sink or from deflate is kept in failed_ and stops later calls.
 */
#include "zip/stream_writer.h"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace vellumar::zip {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;            // zip64
constexpr uint16_t kMadeByUnix = (3 << 8);
constexpr uint32_t kRegularFileMode = 0100644;
constexpr uint16_t kExtTimeTag = 0x5455;
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

// ZIP fields are little-endian whatever the host is: 0x5455 goes out as the bytes 55 54.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The extended timestamp field (modification time only).
std::string extTime(int64_t seconds) {
  std::string b;
  put16(b, kExtTimeTag);
  // Five bytes follow: one flag byte, whose lowest bit says that a modification time is present,
  // and the four-byte time.
  put16(b, 5);
  b.push_back(1);
  put32(b, static_cast<uint32_t>(seconds));
  return b;
}

}  // namespace

struct StreamWriter::Deflater {
  z_stream s{};
  // Set once deflateInit2 has succeeded, since deflateEnd is due only then. One Deflater serves
  // all deflated members of the archive in turn.
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};

StreamWriter::StreamWriter(Sink sink) : sink_(std::move(sink)) {}
StreamWriter::~StreamWriter() = default;

base::Error StreamWriter::emit(std::string_view data) {
  if (data.empty()) return {};
  if (auto err = sink_(data)) {
    failed_ = err;
    return err;
  }
  // Counted only after the sink took the bytes. Member offsets and the directory's size are read
  // from this counter, so output that bypassed emit would make them wrong.
  offset_ += data.size();
  return {};
}

base::Error StreamWriter::Begin(std::string_view name, Method m, std::optional<base::Time> modified) {
  if (failed_) return failed_;
  if (closed_) return base::Error::New("zip: archive closed");
  if (open_) TRY(End());
  if (name.size() > 0xFFFF) return base::Error::New("zip: member name too long");
  Member mb;
  mb.name = std::string(name);
  mb.method = m == Method::Store ? 0 : 8;
  // Taken before the header is emitted, so it points at the local header's signature, as the
  // central directory requires.
  mb.offset = offset_;
  if (modified) {
    auto c = modified->In(0).ToCivil();
    // Seven bits hold the year since 1980, hence 2107 as the last. 2026-03-14 15:09:26 gives the
    // date (46 << 9) | (3 << 5) | 14 = 23662 and the time (15 << 11) | (9 << 5) | 13 = 31021;
    // seconds are kept in steps of two. Outside the range both fields stay zero, but the extended
    // timestamp is still written.
    if (c.year >= 1980 && c.year <= 2107) {
      mb.dosDate = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
      mb.dosTime = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
    }
    mb.unixTime = modified->UnixSeconds();
  }
  std::string extra = mb.unixTime ? extTime(*mb.unixTime) : std::string();
  std::string h;
  put32(h, kLocalSig);
  put16(h, kVersion20);
  put16(h, kFlagDescriptor | kFlagUTF8);
  put16(h, mb.method);
  put16(h, mb.dosTime);
  put16(h, mb.dosDate);
  put32(h, 0);  // checksum and sizes follow the data
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint16_t>(mb.name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  h += mb.name;
  h += extra;
  if (m == Method::Deflate) {
    if (!z_) z_ = std::make_unique<Deflater>();
    if (!z_->ready) {
      // Negative window bits ask for raw deflate: the ZIP records carry the sizes and checksum, so
      // a zlib or gzip frame must not appear in the data. Later members go through deflateReset,
      // which keeps the allocated state.
      if (deflateInit2(&z_->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return failed_ = base::Error::New("zip: cannot start deflate");
      z_->ready = true;
    } else if (deflateReset(&z_->s) != Z_OK) {
      return failed_ = base::Error::New("zip: cannot restart deflate");
    }
  }
  open_ = std::move(mb);
  return emit(h);
}

base::Error StreamWriter::deflateChunk(std::string_view data, bool finish) {
  char out[64 * 1024];
  z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_->s.avail_in = static_cast<uInt>(data.size());
  int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  for (;;) {
    z_->s.next_out = reinterpret_cast<Bytef*>(out);
    z_->s.avail_out = sizeof out;
    int rc = deflate(&z_->s, flush);
    if (rc == Z_STREAM_ERROR) return failed_ = base::Error::New("zip: deflate failed");
    size_t n = sizeof out - z_->s.avail_out;
    open_->csize += n;
    TRY(emit(std::string_view(out, n)));
    // A full output buffer may hide more pending output, so without finish the loop ends only when
    // the input is used up and room is left over. When finishing, only Z_STREAM_END will do.
    // Z_BUF_ERROR is no failure here; it can come back when the previous round exactly filled the
    // buffer.
    if (finish ? rc == Z_STREAM_END : (z_->s.avail_in == 0 && z_->s.avail_out != 0)) break;
  }
  return {};
}

base::Error StreamWriter::Write(std::string_view data) {
  if (failed_) return failed_;
  if (!open_) return base::Error::New("zip: no open member");
  while (!data.empty()) {
    // zlib counts in 32 bits; feed it in slices.
    std::string_view part = data.substr(0, 1u << 30);
    data.remove_prefix(part.size());
    // The checksum covers the uncompressed bytes and carries on from the previous slice, starting
    // at 0 for a new member.
    open_->crc = static_cast<uint32_t>(
        crc32_z(open_->crc, reinterpret_cast<const Bytef*>(part.data()), part.size()));
    open_->usize += part.size();
    // The descriptor's size fields are 32 bits wide. The test comes before this slice is sent, and
    // the error is kept because the member can no longer be completed.
    if (open_->usize >= kMax32) return failed_ = base::Error::New("zip: member too large for this writer");
    if (open_->method == 8) {
      TRY(deflateChunk(part, false));
    } else {
      open_->csize += part.size();
      TRY(emit(part));
    }
  }
  return {};
}

base::Error StreamWriter::End() {
  if (failed_) return failed_;
  if (!open_) return {};
  if (open_->method == 8) TRY(deflateChunk({}, true));
  // The compressed size is final only after deflate has flushed its tail, so it is tested here and
  // not in Write.
  if (open_->csize >= kMax32) return failed_ = base::Error::New("zip: member too large for this writer");
  std::string d;
  put32(d, kDescriptorSig);
  put32(d, open_->crc);
  put32(d, static_cast<uint32_t>(open_->csize));
  put32(d, static_cast<uint32_t>(open_->usize));
  // The member must be in done_ with its final sizes, or Close would leave it out of the
  // directory.
  done_.push_back(std::move(*open_));
  open_.reset();
  return emit(d);
}

base::Error StreamWriter::Add(std::string_view name, std::string_view data, Method m,
                              std::optional<base::Time> modified) {
  TRY(Begin(name, m, modified));
  TRY(Write(data));
  return End();
}

base::Error StreamWriter::Close() {
  if (failed_) return failed_;
  if (closed_) return {};
  TRY(End());
  const uint64_t cdStart = offset_;
  std::string cd;
  for (const auto& mb : done_) {
    // The value 0xFFFFFFFF itself marks a field moved to the zip64 extra, so an offset equal to it
    // already counts as far. The eight-byte offset then goes into that extra.
    const bool far = mb.offset >= kMax32;
    std::string extra = mb.unixTime ? extTime(*mb.unixTime) : std::string();
    if (far) {
      put16(extra, kZip64Tag);
      put16(extra, 8);
      put64(extra, mb.offset);
    }
    put32(cd, kCentralSig);
    put16(cd, kMadeByUnix | (far ? kVersion45 : kVersion20));
    put16(cd, far ? kVersion45 : kVersion20);
    put16(cd, kFlagDescriptor | kFlagUTF8);
    put16(cd, mb.method);
    put16(cd, mb.dosTime);
    put16(cd, mb.dosDate);
    put32(cd, mb.crc);
    put32(cd, static_cast<uint32_t>(mb.csize));
    put32(cd, static_cast<uint32_t>(mb.usize));
    put16(cd, static_cast<uint16_t>(mb.name.size()));
    put16(cd, static_cast<uint16_t>(extra.size()));
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    // The upper 16 bits of the external attributes hold the Unix mode, matching the "made by Unix"
    // version field.
    put32(cd, kRegularFileMode << 16);
    put32(cd, far ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(mb.offset));
    cd += mb.name;
    cd += extra;
    // Sends the directory in pieces of about 1 MiB, so that an archive with very many members does
    // not need it whole in memory.
    if (cd.size() >= 1 << 20) {
      TRY(emit(cd));
      cd.clear();
    }
  }
  TRY(emit(cd));
  const uint64_t cdSize = offset_ - cdStart;
  const uint64_t count = done_.size();
  std::string end;
  if (count >= 0xFFFF || cdStart >= kMax32 || cdSize >= kMax32) {
    const uint64_t end64At = offset_;
    put32(end, kEnd64Sig);
    // Length of the rest of this record: 2 + 2 + 4 + 4 + 4 * 8 = 44 bytes, without the signature
    // and this field. It must change with the fields below.
    put64(end, 44);
    put16(end, kMadeByUnix | kVersion45);
    put16(end, kVersion45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, cdSize);
    put64(end, cdStart);
    put32(end, kEnd64LocatorSig);
    put32(end, 0);
    put64(end, end64At);
    put32(end, 1);
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  // Values too large for the classic record are capped to all ones, which sends readers to the
  // zip64 record: 70000 members give 0xFFFF here and 70000 there.
  put16(end, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put16(end, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
  put32(end, static_cast<uint32_t>(std::min<uint64_t>(cdSize, kMax32)));
  put32(end, static_cast<uint32_t>(std::min<uint64_t>(cdStart, kMax32)));
  put16(end, 0);
  TRY(emit(end));
  closed_ = true;
  return {};
}

}  // namespace vellumar::zip
