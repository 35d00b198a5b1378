#include "inspect/image_size.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"

namespace vellumar::inspect {

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);

uint32_t be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint32_t be16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 8 | static_cast<unsigned char>(d[at + 1]);
}

uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 | static_cast<unsigned char>(d[at]);
}

int32_t le32(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return static_cast<int32_t>(v);
}

// IHDR is the first chunk, except in Apple's CgBI files, where one CgBI
// chunk comes before it.
base::Result<ImageHeader> readPNG(std::string_view d) {
  size_t at = kPNGSignature.size();
  for (int chunk = 0; chunk < 2; chunk++) {
    if (d.size() < at + 8) return base::Error::New("png: header cut short");
    uint32_t length = be32(d, at);
    std::string_view type = d.substr(at + 4, 4);
    if (type == "CgBI" && chunk == 0) {
      // length, type, data, CRC
      if (d.size() < at + 12 || length > d.size() - at - 12) return base::Error::New("png: header cut short");
      at += 12 + length;
      continue;
    }
    if (type != "IHDR") return base::Error::New("png: missing IHDR");
    if (length != 13) return base::Error::New("png: bad IHDR length");
    if (d.size() < at + 16) return base::Error::New("png: header cut short");
    uint32_t w = be32(d, at + 8), h = be32(d, at + 12);
    // The format allows at most 2^31-1 pixels a side.
    if (w > 0x7fffffffu || h > 0x7fffffffu) return base::Error::New("png: invalid dimensions");
    return ImageHeader{"png", static_cast<int64_t>(w), static_cast<int64_t>(h)};
  }
  return base::Error::New("png: missing IHDR");
}

// A start-of-frame marker: C0 to CF less DHT (C4), JPG (C8) and DAC (CC).
bool isSOF(unsigned char m) { return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc; }

// Bytes of an image seen through a window of at most kWindow bytes that
// moves with the reads, so a header far into a large file costs a few
// reads, never the whole file.
class windowedBytes {
 public:
  windowedBytes(uint64_t size, const ImageByteReader& read) : size_(size), read_(read) {}
  uint64_t size() const { return size_; }
  // The byte at pos; false past the end or on a read failure.
  bool at(uint64_t pos, unsigned char& out) {
    if (pos >= size_ || !cover(pos, 1)) return false;
    out = static_cast<unsigned char>(win_[pos - start_]);
    return true;
  }
  // n bytes at pos (n at most kWindow), or an empty view when they are not all there.
  std::string_view span(uint64_t pos, size_t n) {
    if (pos > size_ || size_ - pos < n || !cover(pos, n)) return {};
    return std::string_view(win_).substr(pos - start_, n);
  }

 private:
  static constexpr size_t kWindow = 65536;
  bool cover(uint64_t pos, size_t n) {
    if (pos >= start_ && pos - start_ + n <= win_.size()) return true;
    size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - pos));
    if (!read_(pos, want, win_) || win_.size() < n) {
      win_.clear();
      return false;
    }
    start_ = pos;
    return true;
  }
  uint64_t size_;
  const ImageByteReader& read_;
  std::string win_;
  uint64_t start_ = 0;
};

// Walks the segments up to the first frame header, jumping over segment
// payloads; every step moves forward, so the walk ends within the data.
base::Result<ImageHeader> readJPEG(windowedBytes& d) {
  uint64_t at = 2;
  unsigned char c = 0;
  while (d.at(at, c)) {
    if (c != 0xff) {
      // Stray bytes between segments: look for the next marker.
      at++;
      continue;
    }
    while (d.at(at, c) && c == 0xff) at++;  // fill bytes
    if (at >= d.size() || !d.at(at, c)) break;
    unsigned char m = c;
    at++;
    if (m == 0x00 || m == 0x01 || m == 0xd8 || (m >= 0xd0 && m <= 0xd7)) continue;  // no length
    if (m == 0xd9 || m == 0xda) return base::Error::New("jpeg: no frame header before the image data");
    std::string_view len = d.span(at, 2);
    if (len.empty()) break;
    uint32_t length = be16(len, 0);
    if (length < 2) return base::Error::New("jpeg: bad segment length");
    if (isSOF(m)) {
      if (length < 8) return base::Error::New("jpeg: bad frame header length");
      std::string_view frame = d.span(at, 7);
      if (frame.empty()) break;
      return ImageHeader{"jpeg", static_cast<int64_t>(be16(frame, 5)), static_cast<int64_t>(be16(frame, 3))};
    }
    at += length;
  }
  return base::Error::New("jpeg: header cut short");
}

// The formats other than JPEG have their header in the first bytes.
constexpr size_t kLeadBytes = 4096;

base::Result<ImageHeader> readLead(std::string_view d) {
  if (HasPNGSignature(d)) return readPNG(d);
  if (d.size() >= 10 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a"))
    return ImageHeader{"gif", le16(d, 6), le16(d, 8)};
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return ImageHeader{"webp", 0, 0};
  if (d.size() >= 4 && (d.substr(0, 4) == std::string_view("II*\0", 4) || d.substr(0, 4) == std::string_view("MM\0*", 4)))
    return ImageHeader{"tiff", 0, 0};
  if (d.size() >= 26 && d.substr(0, 2) == "BM") {
    // Only the known info-header sizes, so that a text starting "BM" is no bitmap.
    int32_t info = le32(d, 14);
    if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124) {
      if (info == 12) return ImageHeader{"bmp", le16(d, 18), le16(d, 20)};
      int64_t w = le32(d, 18), h = le32(d, 22);
      return ImageHeader{"bmp", w, h < 0 ? -h : h};
    }
  }
  return base::Error::New("image: unknown format");
}

}  // namespace

bool HasPNGSignature(std::string_view data) { return data.substr(0, kPNGSignature.size()) == kPNGSignature; }

bool HasJPEGSignature(std::string_view data) { return data.substr(0, 3) == std::string_view("\xff\xd8\xff", 3); }

base::Result<ImageHeader> ReadImageHeaderAt(uint64_t size, const ImageByteReader& read) {
  std::string lead;
  if (!read(0, static_cast<size_t>(std::min<uint64_t>(size, kLeadBytes)), lead)) return base::Error::New("image: read failed");
  if (lead.size() >= 2 && lead.substr(0, 2) == std::string_view("\xff\xd8", 2)) {
    windowedBytes bytes(size, read);
    return readJPEG(bytes);
  }
  return readLead(lead);
}

base::Result<ImageHeader> ReadImageHeader(std::string_view d) {
  return ReadImageHeaderAt(d.size(), [d](uint64_t off, size_t n, std::string& out) {
    if (off > d.size()) return false;
    out.assign(d.substr(static_cast<size_t>(off), n));
    return true;
  });
}

}  // namespace vellumar::inspect
