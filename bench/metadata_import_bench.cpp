// Metadata imports that cost little to send and used to cost the engine a
// lot of memory: archives made by Python's zipfile whose screenshot members
// are 16 MiB of zeros each, deflated to a few KiB (an archive of a few
// hundred KiB inflates to 240 MiB and more).
//   (1) twelve such imports at once, by curl, to a version that does not
//       exist (aim: peak growth at most 40 MiB);
//   (2) one import of 15 members (240 MiB inflated) to a stored version,
//       and one of 17 members, past the 256 MiB inflated cap (aim: at most
//       64 MiB each).
// Printed are the replies and the engine's peak resident growth, the peak
// reset before each case. curl runs as child processes, so the figures are
// the engine's alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "engine/core/server.h"
#include "json/record.h"
#include "store/seed.h"
#include "store/store.h"

#include "peak_memory.h"
#include "smoke.h"

using namespace vellumar;
using bench::resetPeak;
using bench::statusKiB;
using Clock = std::chrono::steady_clock;

namespace {

bool makeArchive(const std::string& path, int members) {
  std::string cmd = "python3 -c \"import zipfile,sys\n"
                    "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=9)\n"
                    "blob=b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+b'\\\\0'*(16777216-9)\n"
                    "for i in range(int(sys.argv[2])): z.writestr('screenshots/en-US/IPHONE_6_7/%02d.png' % i, "
                    "blob+bytes([i]))\n"
                    "z.close()\" " +
                    path + " " + std::to_string(members);
  return std::system(cmd.c_str()) == 0;
}

pid_t startCurl(const std::string& url, const std::string& bodyFile, const std::string& replyFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(replyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execlp("curl", "curl", "-s", "--noproxy", "*", "-X", "POST", "-H", "Content-Type: application/zip", "-H",
             "Expect:", "--data-binary", ("@" + bodyFile).c_str(), "-w", "\n%{http_code}", url.c_str(),
             (char*)nullptr);
    _exit(127);
  }
  return pid;
}

std::string replyOf(const std::string& replyFile) {
  auto reply = base::ReadFile(replyFile);
  if (!reply.ok()) return "?";
  auto nl = reply->rfind('\n');
  std::string status = reply->substr(nl + 1), body = reply->substr(0, nl);
  if (body.size() > 100) body = body.substr(0, 100) + "...";
  return "HTTP " + status + " " + body;
}

struct figure {
  double secs = 0, growthMiB = 0;
  std::vector<std::string> replies;
};

figure run(const std::string& url, const std::string& archive, const std::string& dir, int parallel) {
  figure out;
  long before = statusKiB("VmRSS:");
  resetPeak();
  auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < parallel; i++) pids.push_back(startCurl(url, archive, dir + "/reply" + std::to_string(i)));
  for (pid_t p : pids) {
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  out.growthMiB = (statusKiB("VmHWM:") - before) / 1024.0;
  for (int i = 0; i < parallel; i++) out.replies.push_back(replyOf(dir + "/reply" + std::to_string(i)));
  return out;
}

}  // namespace

int main() {
  auto dir = base::MakeTempDir("/tmp", "metadata-import-bench");
  if (!dir.ok()) return 1;
  const std::string data = base::JoinPath(*dir, "data");
  if (base::MkdirAll(data, 0700)) return 1;
  {
    auto text = json::Marshal(store::seed());
    if (!text.ok() || base::WriteFile(base::JoinPath(data, "state.json"), *text, 0600)) return 1;
  }
  const std::string fits = *dir + "/fifteen.zip", over = *dir + "/seventeen.zip", twelve = *dir + "/sixteen.zip";
  if (!makeArchive(fits, 15) || !makeArchive(over, 17) || !makeArchive(twelve, 16)) {
    std::fprintf(stderr, "metadata_import_bench: python3 could not write the archives\n");
    return 1;
  }
  auto opened = store::Open(data);
  if (!opened.ok()) return 1;
  std::unique_ptr<store::Store> s = std::move(opened).value();
  auto eng = engine::Server::New(s.get(), true, "127.0.0.1:0", "/nonexistent-ui");
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "metadata_import_bench: start: %s\n", err.message().c_str());
    return 1;
  }
  const std::string base = "http://" + eng->ListenAddr() + "/api/account/versions/";
  auto size = [](const std::string& p) { return base::ReadFile(p).value_or("").size() / 1024; };
  std::printf("metadata_import_bench: metadata imports by curl (demo mode, loopback)\n");

  const int atOnce = bench::sized(12, 2);
  auto missing = run(base + "ver_nope/metadata/import", twelve, *dir, atOnce);
  std::printf("  %d at once to a missing version, %zu KiB archives (256 MiB inflated each): %.2f s, peak growth %.1f "
              "MiB (aim: at most 40 MiB)\n      %s\n",
              atOnce, size(twelve), missing.secs, missing.growthMiB, missing.replies[0].c_str());
  auto one = run(base + "ver_100/metadata/import", fits, *dir, 1);
  std::printf("  one import, %zu KiB archive (240 MiB inflated): %.2f s, peak growth %.1f MiB (aim: at most 64 MiB)\n"
              "      %s\n",
              size(fits), one.secs, one.growthMiB, one.replies[0].c_str());
  auto capped = run(base + "ver_100/metadata/import", over, *dir, 1);
  std::printf("  one import, %zu KiB archive (272 MiB inflated, past the cap): %.2f s, peak growth %.1f MiB (aim: at "
              "most 64 MiB)\n      %s\n",
              size(over), capped.secs, capped.growthMiB, capped.replies[0].c_str());

  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  eng.reset();
  s.reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
