// Store media on large files: (1) how many bytes measuring a 500 MiB MP4
// (ftyp, a 64-bit mdat, moov at the end) reads through the validator's
// reader; (2) the engine's resident size while a 500 MiB app preview is
// uploaded to it over loopback by curl (demo mode), against the aim of
// the form parser's in-memory threshold (32 MiB) plus 32 MiB; (3) the
// engine's peak growth while a 500 MiB PNG (a 1290x2796 header, then its
// data) is uploaded to the asset library (aim: at most 40 MiB); (4) the
// box bomb, 100 MiB of 8-byte MP4 boxes, refused by the validator and by
// the asset upload (aim: under 1 s).
//
// curl runs as a child process, so the peak resident size printed is the
// engine's alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "apple/asc_media.h"
#include "base/file.h"
#include "engine/core/server.h"
#include "engine/media/asset_library.h"
#include "json/record.h"
#include "store/state.h"
#include "store/store.h"
#include "smoke.h"

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

// A count of MiB shifted to bytes: 500 << 20 is 524,288,000. It has to stay below 2 GiB, since
// writePNG puts nearly all of it in one chunk and PNG caps a chunk's length at 2^31 - 1.
const int64_t kSize = bench::sized(int64_t{500}, int64_t{8}) << 20;

// Current and peak resident size of this process, in that order, from the kernel's status file,
// which gives both in KiB. A figure whose line is not found stays -1.
std::pair<long, long> rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  long rss = -1, hwm = -1;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// Four bytes, most significant first, as both MP4 boxes and PNG chunks store their numbers:
// be32(24) is 00 00 00 18.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// ftyp, mdat with a 64-bit size over almost all of the file, moov/trak/tkhd
// (version 0, 886 by 1920) at the end.
bool writeVideo(const std::string& path) {
  // The size counts the whole box: 4 for itself, 8 for "ftypisom", 4 for the minor version and 8
  // for the two brands make 24.
  std::string ftyp = be32(24) + "ftypisom" + be32(0x200) + "isomavc1";
  std::string tkhdBody(84, '\0');
  // Width and height are the last two fields of the 84-byte body, in 16.16 fixed point, hence the
  // shift by 16. The zero first byte makes it version 0; version 1 has longer time fields and
  // other offsets.
  tkhdBody.replace(76, 4, be32(886u << 16));
  tkhdBody.replace(80, 4, be32(1920u << 16));
  std::string tkhd = be32(8 + tkhdBody.size()) + "tkhd" + tkhdBody;
  std::string trak = be32(8 + tkhd.size()) + "trak" + tkhd;
  std::string moov = be32(8 + trak.size()) + "moov" + trak;
  // What is left once the other boxes are counted, so the file is exactly kSize long: moov is 84 +
  // 3 * 8 = 108 bytes, and 524,288,000 - 24 - 108 = 524,287,868.
  uint64_t mdatSize = uint64_t(kSize) - ftyp.size() - moov.size();
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. That size includes
  // this 16-byte header, so the loop below writes 16 bytes less.
  std::string mdatHead = be32(1) + "mdat" + be32(uint32_t(mdatSize >> 32)) + be32(uint32_t(mdatSize));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string chunk(1 << 20, 'v');
  // A short write counts as a failure here and below; nothing is retried.
  bool ok = ::write(fd, ftyp.data(), ftyp.size()) == ssize_t(ftyp.size()) &&
            ::write(fd, mdatHead.data(), mdatHead.size()) == ssize_t(mdatHead.size());
  for (uint64_t left = mdatSize - mdatHead.size(); ok && left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    ok = ::write(fd, chunk.data(), n) == ssize_t(n);
    left -= n;
  }
  ok = ok && ::write(fd, moov.data(), moov.size()) == ssize_t(moov.size());
  ::close(fd);
  return ok;
}

// A CRC-32 as PNG chunks carry it.
uint32_t crc32Of(std::string_view data) {
  // Bit by bit, with no table. 0u - (c & 1u) is all ones when the low bit is set and zero
  // otherwise, so the polynomial is applied without a branch.
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// The CRC covers the type and the body but not the length, so the two are joined first. An empty
// body gives 12 bytes: length, type and CRC.
std::string pngChunk(std::string_view type, std::string_view body) {
  std::string typed = std::string(type) + std::string(body);
  return be32(uint32_t(body.size())) + typed + be32(crc32Of(typed));
}

// A 1290x2796 PNG of kSize bytes: signature, IHDR, one IDAT holding the rest.
bool writePNG(const std::string& path) {
  // The explicit length 5 keeps the zero bytes, which a plain C string would end at. With the two
  // sizes the body is the 13 bytes IHDR must have.
  std::string ihdr = be32(1290) + be32(2796) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string head = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
  // One 12 is the IDAT's own length, type and CRC, the other the empty IEND. The head is 8 + 25 =
  // 33 bytes, so 524,288,000 - 33 - 24 = 524,287,943 remain for data.
  uint64_t idatLen = uint64_t(kSize) - head.size() - 12 - 12;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string idatHead = be32(uint32_t(idatLen)) + "IDAT";
  bool ok = ::write(fd, head.data(), head.size()) == ssize_t(head.size()) &&
            ::write(fd, idatHead.data(), idatHead.size()) == ssize_t(idatHead.size());
  std::string chunk(1 << 20, 'p');
  for (uint64_t left = idatLen; ok && left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    ok = ::write(fd, chunk.data(), n) == ssize_t(n);
    left -= n;
  }
  // The first four bytes fill the IDAT's CRC field with zero, not a sum over the data; IEND's 12
  // bytes then bring the file to kSize.
  std::string tail = be32(0) + pngChunk("IEND", "");
  ok = ok && ::write(fd, tail.data(), tail.size()) == ssize_t(tail.size());
  ::close(fd);
  return ok;
}

// 100 MiB of empty "free" boxes, then a real track header.
bool writeBoxBomb(const std::string& path) {
  std::string boxes;
  // A size of 8 is a header with no body. One MiB holds 131,072 such boxes and is written 100
  // times below: 13,107,200 boxes to step over before moov.
  for (int i = 0; i < (1 << 20) / 8; i++) boxes += be32(8) + "free";
  std::string tkhdBody(84, '\0');
  tkhdBody.replace(76, 4, be32(886u << 16));
  tkhdBody.replace(80, 4, be32(1920u << 16));
  std::string tkhd = be32(8 + tkhdBody.size()) + "tkhd" + tkhdBody;
  std::string trak = be32(8 + tkhd.size()) + "trak" + tkhd;
  std::string moov = be32(8 + trak.size()) + "moov" + trak;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < 100; i++) ok = ::write(fd, boxes.data(), boxes.size()) == ssize_t(boxes.size());
  ok = ok && ::write(fd, moov.data(), moov.size()) == ssize_t(moov.size());
  ::close(fd);
  return ok;
}

// Writing 5 to clear_refs makes Linux set VmHWM back to the current resident size. The stream
// flushes as it is destroyed, so the reset is done when this returns.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// curl posting file as the form's "file" part to url; the HTTP status and
// the seconds it took.
std::pair<std::string, double> curlUpload(const std::string& dir, const std::string& file, const std::string& type,
                                          const std::string& url) {
  // The time runs from before the fork until curl has been reaped, so it includes starting curl
  // and the whole transfer.
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((dir + "/reply").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    std::string form = "file=@" + file + ";type=" + type;
    ::execlp("curl", "curl", "-s", "--noproxy", "*", "-w", "\n%{http_code}", "-F", form.c_str(), url.c_str(),
             (char*)nullptr);
    // Reached only when curl could not be started. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto reply = base::ReadFile(dir + "/reply");
  // curl prints the status after a newline of its own, so the text past the last newline is the
  // status even if the body has several lines. "?" means that the reply could not be read.
  return {reply.ok() ? reply->substr(reply->rfind('\n') + 1) : "?", secs};
}

}  // namespace

int main() {
  auto dir = base::MakeTempDir("/tmp", "asset-media-bench");
  if (!dir.ok()) return 1;
  std::string video = *dir + "/clip.mp4";
  if (!writeVideo(video)) {
    std::fprintf(stderr, "asset_media_bench: cannot write %s\n", video.c_str());
    return 1;
  }

  // (1) Validation reads.
  int fd = ::open(video.c_str(), O_RDONLY);
  uint64_t readBytes = 0;
  int reads = 0;
  // Reads through fd and counts into readBytes and reads, all captured by reference, so step (4)
  // can reuse it by changing them. A read past the end gives a shorter or empty out and still
  // succeeds; only a pread error returns false.
  auto reader = [&](uint64_t off, size_t n, std::string& out) {
    out.resize(n);
    ssize_t k = ::pread(fd, out.data(), n, off_t(off));
    if (k < 0) return false;
    out.resize(size_t(k));
    readBytes += uint64_t(k);
    reads++;
    return true;
  };
  auto t0 = Clock::now();
  auto v = engine::validateAssetUploadSource(apple::DefaultAssetSpecs(), "clip.mp4", "video/mp4", "", "", "",
                                             uint64_t(kSize), reader);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  std::printf("asset_media_bench: validating a %lld MiB MP4 (64-bit mdat, moov last)\n", (long long)(kSize >> 20));
  std::printf("  result %s %lldx%lld; %d reads, %llu bytes read (aim: at most 1 MiB), %.3f ms\n",
              v.ok() ? v->Group.c_str() : v.error().message().c_str(), v.ok() ? (long long)v->Width : 0LL,
              v.ok() ? (long long)v->Height : 0LL, reads, (unsigned long long)readBytes, ms);

  // (2) Preview upload memory.
  std::string data = *dir + "/data";
  (void)base::MkdirAll(data, 0700);
  // The smallest state the uploads need. The ids 100 and loc_1 appear again in the URLs below and
  // must change together with them.
  store::State st;
  model::App app;
  app.ID = "100";
  model::Version ver;
  ver.ID = "ver_1";
  model::Localization loc;
  loc.ID = "loc_1";
  loc.Locale = "en-US";
  ver.Localizations.push_back(loc);
  app.Versions.push_back(ver);
  st.Apps.push_back(app);
  (void)base::WriteFile(data + "/state.json", *json::Marshal(st), 0600);
  auto s = store::Open(data);
  if (!s.ok()) return 1;
  // Port 0 lets the system pick a free port, so the URLs are built from ListenAddr after Start.
  auto eng = engine::Server::New(s->get(), true, "127.0.0.1:0", "/nonexistent-ui");
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "asset_media_bench: start: %s\n", err.message().c_str());
    return 1;
  }
  std::string url = "http://" + eng->ListenAddr() + "/api/account/version-localizations/loc_1/previews";
  // The engine runs in this process, so these figures include it. The peak is not reset here:
  // growth counts only what rises above the highest point so far, validation and startup included.
  auto [rssBefore, hwmBefore] = rssKiB();
  auto [httpCode, secs] = curlUpload(*dir, video, "video/mp4", url);
  auto [rssAfter, hwmAfter] = rssKiB();
  bool recorded = false;
  (void)s->get()->View([&](const store::State& st) {
    // Looks in the store itself, beyond the HTTP status. The indices hold because the state was
    // seeded with one app, one version and one localization.
    recorded = !st.Apps[0].Versions[0].Localizations[0].PreviewSets.empty();
    return base::Error();
  });
  auto files = recorded ? "recorded" : "not recorded";
  std::printf("asset_media_bench: %lld MiB app preview upload to the engine by curl (demo mode, loopback)\n", (long long)(kSize >> 20));
  std::printf("  %.2f s, %.1f MiB/s; HTTP %s; preview %s\n", secs, double(kSize >> 20) / secs, httpCode.c_str(), files);
  std::printf("  resident %.1f MiB after (%.1f before); peak %.1f MiB (%.1f before): growth %.1f MiB (aim: at most 64 MiB)\n",
              rssAfter / 1024.0, rssBefore / 1024.0, hwmAfter / 1024.0, hwmBefore / 1024.0,
              (hwmAfter - hwmBefore) / 1024.0);

  // (3) A 500 MiB PNG into the asset library.
  std::string png = *dir + "/big.png";
  (void)::unlink(video.c_str());
  if (!writePNG(png)) {
    std::fprintf(stderr, "asset_media_bench: cannot write %s\n", png.c_str());
    return 1;
  }
  std::string assetURL = "http://" + eng->ListenAddr() + "/api/account/apps/100/assets/upload";
  // Must come before hwm0 is read; otherwise a higher peak left by step (2) could hide this
  // upload's growth.
  resetPeak();
  long hwm0 = rssKiB().second;
  auto [pngCode, pngSecs] = curlUpload(*dir, png, "image/png", assetURL);
  long hwm1 = rssKiB().second;
  std::printf("asset_media_bench: %lld MiB PNG (1290x2796) asset upload by curl (demo mode, loopback)\n", (long long)(kSize >> 20));
  std::printf("  %.2f s, HTTP %s; peak growth %.1f MiB (aim: at most 40 MiB)\n", pngSecs, pngCode.c_str(),
              (hwm1 - hwm0) / 1024.0);
  (void)::unlink(png.c_str());

  // (4) The box bomb.
  std::string bomb = *dir + "/bomb.mp4";
  if (!writeBoxBomb(bomb)) return 1;
  int bfd = ::open(bomb.c_str(), O_RDONLY);
  uint64_t bombSize = uint64_t(100) << 20;
  // The moov after the boxes: three 8-byte headers (moov, trak, tkhd) and the 84-byte tkhd body,
  // 108 bytes in all. The validator is told this size, so it has to match what writeBoxBomb wrote.
  bombSize += 8 + 8 + 8 + 84;
  reads = 0;
  readBytes = 0;
  // Points the shared reader at the bomb, with its counters just set back to zero.
  fd = bfd;
  t0 = Clock::now();
  auto refused = engine::validateAssetUploadSource(apple::DefaultAssetSpecs(), "bomb.mp4", "video/mp4", "", "", "",
                                                   bombSize, reader);
  double bombMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(bfd);
  // The same file through the engine; this time includes sending 100 MiB, so the validator's own
  // time is taken separately above.
  auto [bombCode, bombSecs] = curlUpload(*dir, bomb, "video/mp4", assetURL);
  std::printf("asset_media_bench: box bomb, 100 MiB of 8-byte MP4 boxes (aim: refused in under 1 s)\n");
  std::printf("  validator: %s in %.1f ms, %d reads; upload: HTTP %s in %.2f s (the body's transfer included)\n",
              refused.ok() ? "accepted" : "refused", bombMs, reads, bombCode.c_str(), bombSecs);

  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  // The engine was given a plain pointer to the store, so it goes first, then the store, and last
  // the folder that holds the store's data.
  eng.reset();
  s->reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
