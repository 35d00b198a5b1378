// The format and pixel size of an image, read from its header alone: the
// pixel data is never decoded, so any size of image costs the same few
// bytes of reading. PNG (also Apple's CgBI variant) and JPEG are sized;
// GIF, BMP, WebP and TIFF are only recognised, so that callers can refuse
// them by name.
//
// Pure functions over the caller's bytes; safe from any thread.
#pragma once

#include <cstdint>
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

// The 8-byte PNG signature and the three bytes every JPEG starts with.
bool HasPNGSignature(std::string_view data);
bool HasJPEGSignature(std::string_view data);

}  // namespace vellumar::inspect
