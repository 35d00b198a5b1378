// Store-media upload validation on a large video: a 500 MiB MP4 laid out as
// a muxer writes it (ftyp, a 64-bit mdat holding the media, moov at the
// end) is measured through a counting reader over the file. Prints the
// bytes read, the reads made and the time taken; the file is sparse, so
// the run needs no 500 MiB of disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "apple/asc_media.h"
#include "base/file.h"
#include "engine/media/asset_library.h"

using namespace vellumar;

namespace {

constexpr uint64_t kSize = uint64_t{500} << 20;

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
std::string box(std::string_view type, const std::string& payload) {
  return be32(uint32_t(8 + payload.size())) + std::string(type) + payload;
}

std::string moov() {
  std::string tkhd(76, '\0');
  tkhd[3] = 3;
  tkhd += be32(1080u << 16) + be32(1920u << 16);
  std::string mvhd(100, '\0');
  return box("moov", box("mvhd", mvhd) + box("trak", box("tkhd", tkhd) + box("mdia", box("hdlr", std::string(24, '\0')))));
}

}  // namespace

int main() {
  std::string dir = base::MakeTempDir("/tmp", "media-bench").value();
  std::string path = dir + "/big.mp4";
  std::string head = box("ftyp", "isom" + be32(0x200) + "isomiso2avc1mp41");
  std::string tail = moov();
  uint64_t mdatSize = kSize - head.size() - tail.size();
  head += be32(1) + "mdat" + be64(mdatSize);
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  if (fd < 0 || ::pwrite(fd, head.data(), head.size(), 0) != ssize_t(head.size()) ||
      ::pwrite(fd, tail.data(), tail.size(), off_t(kSize - tail.size())) != ssize_t(tail.size())) {
    std::perror("write");
    return 1;
  }
  uint64_t bytesRead = 0, reads = 0;
  engine::byteReader reader = [&](uint64_t off, size_t n, std::string& out) {
    if (off > kSize) return false;
    n = size_t(std::min<uint64_t>(n, kSize - off));
    out.resize(n);
    ssize_t got = ::pread(fd, out.data(), n, off_t(off));
    if (got < 0) return false;
    out.resize(size_t(got));
    bytesRead += uint64_t(got);
    ++reads;
    return true;
  };
  auto specs = apple::DefaultAssetSpecs();
  auto start = std::chrono::steady_clock::now();
  auto v = engine::validateAssetUploadSource(specs, "big.mp4", "video/mp4", "", "", "", kSize, reader);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  (void)base::RemoveAll(dir);
  if (!v) {
    std::fprintf(stderr, "validation failed: %s\n", v.error().message().c_str());
    return 1;
  }
  std::printf("validate 500 MiB MP4: %dx%d %s, read %llu bytes in %llu reads (limit 1048576), %.3f ms\n",
              int(v->Width), int(v->Height), v->Group.c_str(), (unsigned long long)bytesRead,
              (unsigned long long)reads, ms);
  return bytesRead <= (1u << 20) && v->Width > 0 ? 0 : 1;
}
