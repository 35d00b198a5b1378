// Inspection of a generated app package of about 1 GiB: wall time and peak
// memory of InspectFile, beside `unzip -p` extracting the same Info.plist
// and main executable to /dev/null as the reference.
//
//   inspect_bench [size-MiB=1024] [store|deflate=store] [dir=$TMPDIR or /tmp]
// (deflate makes a more realistic archive but takes minutes to generate)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "inspect/inspect.h"
#include "inspect/test_fixtures.h"
#include "plist/property_list.h"
#include "zip/zip.h"

using namespace vellumar;
namespace fx = vellumar::inspect::fixtures;

namespace {

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Runs fn in a child; answers its wall time and peak resident set (KiB).
template <class F>
std::pair<double, long> measured(F fn) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  double wall = seconds(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return {wall, ru.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  bool deflate = argc > 2 && std::strcmp(argv[2], "deflate") == 0;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = argc > 3 ? argv[3] : (tmp && *tmp ? tmp : "/tmp");
  dir += "/inspect-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/Bench.ipa";

  // The executable: a universal image with two slices, each signed, the
  // second one holding nearly all of the bytes; the rest is filler that
  // compresses about as well as machine code does.
  auto root = fx::MakeCert("Bench Root", true, nullptr, "", 1);
  auto leaf = fx::MakeCert("Apple Distribution: Bench", false, &root, "BENCHTEAM1", 2);
  std::string sig = fx::Superblob(fx::SignCMS(leaf, {root.cert.get()}, "cd", true));
  const uint64_t exeSize = mib << 20;
  std::string small = fx::Thin({.cpu = 0x01000007, .signature = sig});
  std::string bigHead = fx::Thin({.cpu = 0x0100000C, .cryptID = 0, .signature = sig});
  bigHead.resize(bigHead.size() - sig.size());
  const uint64_t slice2 = 1 << 20;
  const uint64_t slice2Size = exeSize - slice2;
  fx::set32(bigHead, bigHead.size() - 16 + 8, static_cast<uint32_t>(slice2Size - sig.size()), true);
  std::string fat;
  fx::put32(fat, 0xCAFEBABE, false);
  fx::put32(fat, 2, false);
  for (auto [cpu, off, size] : {std::tuple<uint32_t, uint64_t, uint64_t>{0x01000007, 4096, small.size()},
                                {0x0100000C, slice2, slice2Size}}) {
    fx::put32(fat, cpu, false);
    fx::put32(fat, 0, false);
    fx::put32(fat, static_cast<uint32_t>(off), false);
    fx::put32(fat, static_cast<uint32_t>(size), false);
    fx::put32(fat, 14, false);
  }
  auto produce = [&](uint64_t off, char* buf, size_t n) -> size_t {
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = off + i;
      buf[i] = static_cast<char>((p * 2654435761u >> 13) % 7 == 0 ? (p >> 3) & 0xFF : 0);
    }
    auto overlay = [&](uint64_t at, const std::string& part) {
      uint64_t lo = std::max(off, at), hi = std::min<uint64_t>(off + n, at + part.size());
      if (lo < hi) std::memcpy(buf + (lo - off), part.data() + (lo - at), hi - lo);
    };
    overlay(0, fat);
    overlay(4096, small);
    overlay(slice2, bigHead);
    overlay(exeSize - sig.size(), sig);
    return n;
  };

  auto t0 = std::chrono::steady_clock::now();
  {
    auto w = zip::Writer::Create(path);
    if (!w) { std::fprintf(stderr, "%s\n", w.error().message().c_str()); return 1; }
    plist::Dict info{{"CFBundleIdentifier", plist::Value("com.example.bench")},
                     {"CFBundleExecutable", plist::Value("Bench")},
                     {"CFBundleShortVersionString", plist::Value("1.0")},
                     {"CFBundleVersion", plist::Value("42")}};
    (void)w->Add("Payload/Bench.app/Info.plist", *plist::ToBinary(plist::Value(info)));
    for (int i = 0; i < 2000; ++i)
      (void)w->Add("Payload/Bench.app/Assets/file" + std::to_string(i) + ".png", std::string(512, 'a' + i % 26));
    for (int i = 0; i < 20; ++i)
      (void)w->Add("Payload/Bench.app/Frameworks/F" + std::to_string(i) + ".framework/F" + std::to_string(i), "x");
    std::string profileXML = *plist::ToXML(plist::Value(plist::Dict{{"Name", plist::Value("Bench")}}));
    (void)w->Add("Payload/Bench.app/embedded.mobileprovision", fx::SignCMS(leaf, {}, profileXML, false));
    auto err = w->AddStream("Payload/Bench.app/Bench", exeSize, produce,
                            deflate ? zip::Writer::Method::Deflate : zip::Writer::Method::Store);
    if (!err) err = w->Close();
    if (err) { std::fprintf(stderr, "%s\n", err.message().c_str()); return 1; }
  }
  double gen = seconds(t0);
  uint64_t fileSize = std::filesystem::file_size(path);
  std::printf("archive: %.1f MiB on disk, executable %llu MiB %s, generated in %.1f s\n",
              fileSize / 1048576.0, static_cast<unsigned long long>(mib), deflate ? "deflated" : "stored", gen);

  auto [wall, rss] = measured([&] {
    auto r = inspect::InspectFile("Bench.ipa", path, "");
    if (!r) { std::fprintf(stderr, "%s\n", r.error().message().c_str()); return 1; }
    if (r->SigningCertificates.size() != 2) { std::fprintf(stderr, "certs missing\n"); return 1; }
    return 0;
  });
  auto [uwall, urss] = measured([&] {
    std::string cmd = "unzip -p '" + path + "' Payload/Bench.app/Info.plist Payload/Bench.app/Bench > /dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  });
  std::printf("InspectFile:   %8.3f s  peak RSS %7.1f MiB\n", wall, rss / 1024.0);
  std::printf("unzip -p:      %8.3f s  (reference)\n", uwall);
  std::printf("ratio inspect/unzip: %.2f\n", wall / uwall);
  std::filesystem::remove_all(dir);
  return 0;
}
