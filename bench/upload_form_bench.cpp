// Upload forms that cost little to send and used to cost the engine a lot:
// (1) the header bomb, one file part whose header is 40 MB of "a:b" lines;
// (2) 300 MiB of plain fields (300 fields of 1 MiB). Each is sent by curl,
// streamed from a file, to the engine over loopback (demo mode), to the
// file store's upload and to the asset upload; printed are the reply and
// the engine's peak resident growth during the request (aim: at most
// 40 MiB), with the peak reset before each case.
//
// curl runs as a child process, so the figures are the engine's alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/file.h"
#include "engine/core/server.h"
#include "store/store.h"

#include "peak_memory.h"
#include "smoke.h"

using namespace vellumar;
using bench::resetPeak;
using bench::statusKiB;
using Clock = std::chrono::steady_clock;

namespace {

bool writeBody(const std::string& path, bool bomb) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (bomb) {
    f << "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bomb.ipa\"\r\n";
    std::string lines;
    for (int i = 0; i < 1 << 16; i++) lines += "a:b\r\n";
    for (int i = 0; i < bench::sized(128, 8); i++) f << lines;  // 40 MiB of header lines
    f << "\r\nPK\r\n--b--\r\n";
  } else {
    std::string value(1 << 20, 'v');
    for (int i = 0; i < bench::sized(300, 20); i++)
      f << "--b\r\nContent-Disposition: form-data; name=\"field" << i << "\"\r\n\r\n" << value << "\r\n";
    f << "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n\r\nPNG\r\n--b--\r\n";
  }
  return f.good();
}

struct sent {
  std::string status;
  std::string body;
  double secs = 0;
  double growthMiB = 0;
};

sent post(const std::string& url, const std::string& bodyFile, const std::string& replyFile) {
  sent out;
  long before = statusKiB("VmRSS:");
  resetPeak();
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(replyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::execlp("curl", "curl", "-s", "--noproxy", "*", "-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=b",
             "-H", "Expect:", "-T", bodyFile.c_str(), "-w", "\n%{http_code}", url.c_str(), (char*)nullptr);
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  out.growthMiB = (statusKiB("VmHWM:") - before) / 1024.0;
  auto reply = base::ReadFile(replyFile);
  if (reply.ok()) {
    auto nl = reply->rfind('\n');
    out.status = reply->substr(nl + 1);
    out.body = reply->substr(0, nl);
    if (out.body.size() > 110) out.body = out.body.substr(0, 110) + "...";
  }
  return out;
}

}  // namespace

int main() {
  auto dir = base::MakeTempDir("/tmp", "upload-form-bench");
  if (!dir.ok()) return 1;
  // One app for the asset upload; no demo seed.
  const std::string data = base::JoinPath(*dir, "data");
  if (base::MkdirAll(data, 0700) ||
      base::WriteFile(base::JoinPath(data, "state.json"), R"({"apps":[{"id":"100","bundle_id":"com.example.bench"}]})",
                      0600))
    return 1;
  auto opened = store::Open(data);
  if (!opened.ok()) return 1;
  std::unique_ptr<store::Store> s = std::move(opened).value();
  auto eng = engine::Server::New(s.get(), true, "127.0.0.1:0", "/nonexistent-ui");
  if (auto err = eng->Start()) {
    std::fprintf(stderr, "upload_form_bench: start: %s\n", err.message().c_str());
    return 1;
  }
  const std::string base = "http://" + eng->ListenAddr();
  const struct {
    const char* name;
    bool bomb;
  } bodies[] = {{"header bomb (40 MiB of a:b part header lines)", true}, {"300 MiB of form fields", false}};
  const char* routes[] = {"/api/files", "/api/account/apps/100/assets/upload"};
  std::printf("upload_form_bench: hostile upload forms to the engine by curl (demo mode, loopback)\n");
  for (const auto& b : bodies) {
    std::string bodyFile = *dir + "/body";
    if (!writeBody(bodyFile, b.bomb)) {
      std::fprintf(stderr, "upload_form_bench: cannot write %s\n", bodyFile.c_str());
      return 1;
    }
    for (const char* route : routes) {
      auto r = post(base + route, bodyFile, *dir + "/reply");
      std::printf("  %-46s -> %-36s HTTP %s in %.2f s, peak growth %.1f MiB (aim: at most 40 MiB)\n      %s\n",
                  b.name, route, r.status.c_str(), r.secs, r.growthMiB, r.body.c_str());
    }
    ::unlink(bodyFile.c_str());
  }
  (void)eng->Stop(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  eng.reset();
  s.reset();
  (void)base::RemoveAll(*dir);
  return 0;
}
