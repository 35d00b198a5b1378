// Store media on large videos: (1) how many bytes measuring a 500 MiB MP4
// (ftyp, a 64-bit mdat, moov at the end) reads through the validator's
// reader; (2) the engine's resident size while a 500 MiB app preview is
// uploaded to it over loopback by curl (demo mode), against the aim of
// the form parser's in-memory threshold (32 MiB) plus 32 MiB.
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

using namespace vellumar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSize = int64_t{500} << 20;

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

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// ftyp, mdat with a 64-bit size over almost all of the file, moov/trak/tkhd
// (version 0, 886 by 1920) at the end.
bool writeVideo(const std::string& path) {
  std::string ftyp = be32(24) + "ftypisom" + be32(0x200) + "isomavc1";
  std::string tkhdBody(84, '\0');
  tkhdBody.replace(76, 4, be32(886u << 16));
  tkhdBody.replace(80, 4, be32(1920u << 16));
  std::string tkhd = be32(8 + tkhdBody.size()) + "tkhd" + tkhdBody;
  std::string trak = be32(8 + tkhd.size()) + "trak" + tkhd;
  std::string moov = be32(8 + trak.size()) + "moov" + trak;
  uint64_t mdatSize = uint64_t(kSize) - ftyp.size() - moov.size();
  std::string mdatHead = be32(1) + "mdat" + be32(uint32_t(mdatSize >> 32)) + be32(uint32_t(mdatSize));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string chunk(1 << 20, 'v');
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
  std::printf("asset_media_bench: validating a 500 MiB MP4 (64-bit mdat, moov last)\n");
  std::printf("  result %s %lldx%lld; %d reads, %llu bytes read (aim: at most 1 MiB), %.3f ms\n",
              v.ok() ? v->Group.c_str() : v.error().message().c_str(), v.ok() ? (long long)v->Width : 0LL,
              v.ok() ? (long long)v->Height : 0LL, reads, (unsigned long long)readBytes, ms);

  // (2) Preview upload memory.
  std::string data = *dir + "/data";
  (void)base::MkdirAll(data, 0700);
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
  auto eng = engine::Server::New(s->get(), true, "127.0.0.1:0", "/nonexistent-ui");
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "asset_media_bench: start: %s\n", err.message().c_str());
    return 1;
  }
  std::string url = "http://" + eng->ListenAddr() + "/api/account/version-localizations/loc_1/previews";
  auto [rssBefore, hwmBefore] = rssKiB();
  t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open((*dir + "/reply").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    std::string form = "file=@" + video + ";type=video/mp4";
    ::execlp("curl", "curl", "-s", "--noproxy", "*", "-w", "\n%{http_code}", "-F", form.c_str(), url.c_str(),
             (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto [rssAfter, hwmAfter] = rssKiB();
  auto reply = base::ReadFile(*dir + "/reply");
  std::string httpCode = reply.ok() ? reply->substr(reply->rfind('\n') + 1) : "?";
  bool recorded = false;
  (void)s->get()->View([&](const store::State& st) {
    recorded = !st.Apps[0].Versions[0].Localizations[0].PreviewSets.empty();
    return base::Error();
  });
  auto files = recorded ? "recorded" : "not recorded";
  std::printf("asset_media_bench: 500 MiB app preview upload to the engine by curl (demo mode, loopback)\n");
  std::printf("  %.2f s, %.1f MiB/s; curl exit %d, HTTP %s; preview %s\n", secs, 500.0 / secs, WEXITSTATUS(status),
              httpCode.c_str(), files);
  std::printf("  resident %.1f MiB after (%.1f before); peak %.1f MiB (%.1f before): growth %.1f MiB (aim: at most 64 MiB)\n",
              rssAfter / 1024.0, rssBefore / 1024.0, hwmAfter / 1024.0, hwmBefore / 1024.0,
              (hwmAfter - hwmBefore) / 1024.0);
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  eng.reset();
  s->reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
