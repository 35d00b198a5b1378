#include "inspect/image_size.h"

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

// Walks the segments up to the first frame header; every step moves
// forward, so the walk ends within the data.
base::Result<ImageHeader> readJPEG(std::string_view d) {
  size_t at = 2;
  while (at < d.size()) {
    if (static_cast<unsigned char>(d[at]) != 0xff) {
      // Stray bytes between segments: look for the next marker.
      at++;
      continue;
    }
    while (at < d.size() && static_cast<unsigned char>(d[at]) == 0xff) at++;  // fill bytes
    if (at >= d.size()) break;
    unsigned char m = static_cast<unsigned char>(d[at++]);
    if (m == 0x00 || m == 0x01 || m == 0xd8 || (m >= 0xd0 && m <= 0xd7)) continue;  // no length
    if (m == 0xd9 || m == 0xda) return base::Error::New("jpeg: no frame header before the image data");
    if (d.size() < at + 2) break;
    uint32_t length = be16(d, at);
    if (length < 2) return base::Error::New("jpeg: bad segment length");
    if (isSOF(m)) {
      if (length < 8) return base::Error::New("jpeg: bad frame header length");
      if (d.size() < at + 7) break;
      return ImageHeader{"jpeg", static_cast<int64_t>(be16(d, at + 5)), static_cast<int64_t>(be16(d, at + 3))};
    }
    at += length;
  }
  return base::Error::New("jpeg: header cut short");
}

}  // namespace

bool HasPNGSignature(std::string_view data) { return data.substr(0, kPNGSignature.size()) == kPNGSignature; }

bool HasJPEGSignature(std::string_view data) { return data.substr(0, 3) == std::string_view("\xff\xd8\xff", 3); }

base::Result<ImageHeader> ReadImageHeader(std::string_view d) {
  if (HasPNGSignature(d)) return readPNG(d);
  if (d.size() >= 2 && d.substr(0, 2) == std::string_view("\xff\xd8", 2)) return readJPEG(d);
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

}  // namespace vellumar::inspect
