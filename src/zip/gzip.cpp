/*
 * Deflates a whole buffer in memory into one gzip member. The output string is sized from zlib's
 * own bound, then a loop hands over input and lends output space until deflate reports the end of
 * the stream. The string is finally cut to the bytes written.
 */
#include "zip/gzip.h"

#include <zlib.h>

#include <limits>

namespace vellumar::zip {

base::Result<std::string> GzipMember(std::string_view data, int level) {
  z_stream z{};
  // 15 + 16: the largest window, framed as gzip rather than zlib.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Error::New("gzip: cannot start the compressor");
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  size_t left = data.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    // zlib counts in uInt: feed a very large input in pieces.
    if (z.avail_in == 0 && left > 0) {
      uInt piece = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
      z.avail_in = piece;
      left -= piece;
    }
    size_t used = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - out.data());
    if (used == out.size()) {
      out.resize(out.size() * 2);
      // resize may move the buffer, so the write pointer is rebuilt from the count of bytes used.
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    }
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, std::numeric_limits<uInt>::max()));
    // left reaches 0 once the last piece is in avail_in, and from then on deflate is told to
    // finish.
    rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  size_t used = static_cast<size_t>(reinterpret_cast<char*>(z.next_out) - out.data());
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Error::New("gzip: compression failed");
  out.resize(used);
  return out;
}

}  // namespace vellumar::zip
