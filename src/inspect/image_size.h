// The format and pixel size of an image, read from its header alone: the
// pixel data is never decoded, so any size of image costs the same few
// bytes of reading. PNG (also Apple's CgBI variant) and JPEG are sized;
// GIF, BMP, WebP and TIFF are only recognised, so that callers can refuse
// them by name.
//
// Pure functions over the caller's bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::inspect {

struct ImageHeader {
  // "png", "jpeg", "gif", "bmp", "webp" or "tiff".
  std::string Format;
  // As the header states them; 0 for the formats that are only recognised,
  // and for a JPEG whose height is left to a later marker.
  int64_t Width = 0;
  int64_t Height = 0;
};

// The header of the image at the start of data. Fails for bytes of no
// known format, and for a PNG or JPEG whose header is cut short or broken
// (a PNG side above 2^31-1 breaks it too).
base::Result<ImageHeader> ReadImageHeader(std::string_view data);

// Reads up to n bytes at offset into out; false on a read failure.
using ImageByteReader = std::function<bool(uint64_t offset, size_t n, std::string& out)>;
// ReadImageHeader of an image of size bytes that is read through read: a
// few KiB from the start, and for a JPEG the segment headers up to its
// frame header (at most 64 KiB at a time), so a file of any size is sized
// without being held in memory.
base::Result<ImageHeader> ReadImageHeaderAt(uint64_t size, const ImageByteReader& read);

// The 8-byte PNG signature and the three bytes every JPEG starts with.
bool HasPNGSignature(std::string_view data);
bool HasJPEGSignature(std::string_view data);

}  // namespace vellumar::inspect
