// Inspection of a generated app package of about 1 GiB: wall time and peak
// memory of InspectFile, beside `unzip -p` extracting the same Info.plist
// and main executable to /dev/null as the reference.
//
//   inspect_bench [size-MiB=1024] [store|deflate=store] [dir=$TMPDIR or /tmp]
// (deflate makes a more realistic archive but takes minutes to generate)
//
//   inspect_bench hostile [dir]
// inspects small crafted files (each under 1 MiB) that inflate to gigabytes
// of work, printing wall time, peak memory and the answer of each.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/inspect.h"
#include "inspect/test_fixtures.h"
#include "plist/property_list.h"
#include "zip/zip.h"
#include "smoke.h"

using namespace vellumar;
namespace fx = vellumar::inspect::fixtures;

namespace {

// Runs in one of two modes. The default mode writes a large signed app archive, then times its
// inspection and an `unzip` of the same entries, each in a forked child so that memory is reported
// per child. The hostile mode writes the crafted files first, then starts this same program again
// for each file and parses the single line it prints, so the output format and its reader must
// change together. Both modes work in a directory named after the process id and remove it at the
// end of a full run.
double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Runs fn in a child; answers its wall time and peak resident set (KiB).
template <class F>
std::pair<double, long> measured(F fn) {
  // The clock starts before the fork and stops after the wait, so process start and exit count
  // towards the wall time.
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, which
  // could otherwise print pending output twice. The result of fn becomes the exit status, so fn
  // must return 0 for success.
  if (pid == 0) _exit(fn());
  int status = 0;
  struct rusage ru {};
  // wait4 reports the resources of this particular child, whereas getrusage with RUSAGE_CHILDREN
  // would mix in the children measured earlier.
  wait4(pid, &status, 0, &ru);
  double wall = seconds(t0);
  // A failed child ends the whole benchmark, so a figure is never printed for work that did not
  // finish.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed (status %d)\n", status);
    std::exit(1);
  }
  return {wall, ru.ru_maxrss};
}

// Answers 0 on success and 1 on failure, so callers test for a nonzero result.
int writeFile(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 1;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result matters too: buffered data may fail to reach the disk only at this point.
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

// Peak resident memory of this process so far, in KiB.
long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  // VmHWM is the kernel's high-water mark of resident memory, so memory already freed still
  // counts. If the line is not found, the answer stays 0.
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Inspects one file and prints "seconds peak-KiB answer".
int inspectOne(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = inspect::InspectFile(std::filesystem::path(path).filename().string(), path, "");
  double secs = seconds(t0);
  // hostile() reads this line back as a number, a number and the remaining text. An error message
  // is a normal answer here, which is why the function returns 0 either way.
  std::printf("%.3f %ld %s\n", secs, peakKiB(), r ? "ok" : r.error().message().c_str());
  return 0;
}

int hostile(const std::string& self, const std::string& base) {
  const std::string dir = base + "/inspect-hostile-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name, what;
  };
  std::vector<Case> cases;
  // The bytes are written at once, so the view may point into a temporary that dies after the
  // call. Cases are reported in the order they are added.
  auto add = [&](const std::string& name, const std::string& what, std::string_view bytes) {
    if (writeFile(dir + "/" + name, bytes)) std::exit(1);
    cases.push_back({name, what});
  };
  add("bomb.pkg", "20000 Distribution entries on one 16 MiB zlib bomb", fx::BombPkg(20000));
  add("records.pkg", "TOC of 1.3 M file records", fx::ManyRecordsPkg(1300000));
  // At 4 bytes per element the loop builds 64 MB of XML.
  add("elements.pkg", "TOC of 16 M empty elements", [] {
        std::string t = "<xar><toc>";
        for (int i = 0; i < 16000000; ++i) t += "<a/>";
        return fx::Xar({.tocXML = t + "</toc></xar>"});
      }());
  // Builds a one-app archive around the given plist. An exeSize of 0 leaves out the executable.
  auto ipa = [&](const std::string& name, const std::string& what, std::string_view plist,
                 uint64_t exeSize) {
    std::string path = dir + "/" + name;
    auto w = zip::Writer::Create(path);
    if (!w) std::exit(1);
    (void)w->Add("Payload/H.app/Info.plist", plist);
    if (exeSize) {
      // A thin image whose signature lies at the far end of zeros.
      std::string head = fx::Thin({.signature = std::string(64, 's')});
      uint64_t sigAt = exeSize - 64;
      // The patched field lies 8 bytes into the 16 that precede the signature, where a Mach-O code
      // signature command keeps its data offset. For 1000 MiB the value is 1048576000 - 64 =
      // 1048575936, which still fits in 32 bits.
      fx::set32(head, head.size() - 64 - 16 + 8, static_cast<uint32_t>(sigAt), true);
      // The signature is cut off only after the patch, because the patch position is counted from
      // the end of the image that still has it.
      head.resize(head.size() - 64);
      auto produce = [head, sigAt](uint64_t off, char* buf, size_t n) -> size_t {
        std::memset(buf, 0, n);
        // Only blocks starting inside the head copy anything, and the count is capped at what is
        // left of it. Everything else stays zero from the memset.
        if (off < head.size()) std::memcpy(buf, head.data() + off, std::min(n, size_t(head.size() - off)));
        (void)sigAt;
        return n;
      };
      (void)w->AddStream("Payload/H.app/H", exeSize, produce, zip::Writer::Method::Deflate);
    }
    // A true result from Close is an error. The case is listed only once the archive is complete.
    if (w->Close()) std::exit(1);
    cases.push_back({name, what});
  };
  // The name H must match the entry Payload/H.app/H written by the lambda above, since the plist
  // is what points to the executable.
  std::string exePlist = *plist::ToXML(plist::Value(plist::Dict{{"CFBundleExecutable", plist::Value("H")}}));
  ipa("true.ipa", "Info.plist of 9 M <true/>", fx::TruePlist(9000000), 0);
  ipa("spaces.ipa", "Info.plist of 60 MiB of spaces", std::string(60u << 20, ' '), 0);
  ipa("strings.ipa", "Info.plist of 58 K keys and long strings, 15.7 MB", [] {
        std::string x = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
        for (int i = 0; i < 58000; ++i)
          x += "<key>k" + std::to_string(i) + "</key><string>" + std::string(240, 'a' + i % 26) + "</string>";
        return x + "</dict></plist>";
      }(), 0);
  ipa("dates.ipa", "Info.plist of 65 K dates beyond 2069", [] {
        std::string x = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>";
        for (int i = 0; i < 65000; ++i) x += "<date>2100-01-01T00:00:00Z</date>";
        return x + "</array></plist>";
      }(), 0);
  ipa("exe.ipa", "executable of 1000 MiB zeros, signature at its end", exePlist, 1000ull << 20);

  std::printf("%-13s %9s %8s %10s  %s\n", "file", "size", "seconds", "peak MiB", "answer");
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name;
    auto size = std::filesystem::file_size(path);
    // A fresh process per file, so that its peak memory is the inspection's.
    std::string cmd = "'" + self + "' inspect-one '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[1024] = {0};
    // A child that prints nothing leaves an empty line, and the row then shows zeros and an empty
    // answer.
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
    double secs = 0;
    long kib = 0;
    int used = 0;
    // %n stores how many characters were consumed, so the answer is whatever follows. For "0.012
    // 5120 ok" it stores 11 and the answer is "ok".
    std::sscanf(line, "%lf %ld %n", &secs, &kib, &used);
    std::string answer = line + used;
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    std::printf("%-13s %8.0fK %8.3f %10.1f  %s (%s)\n", c.name.c_str(), size / 1024.0, secs,
                kib / 1024.0, answer.c_str(), c.what.c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each row appear as soon as it is ready, even when the output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 2 && std::strcmp(argv[1], "inspect-one") == 0) return inspectOne(argv[2]);
  if (argc > 1 && std::strcmp(argv[1], "hostile") == 0) {
    const char* tmp = std::getenv("TMPDIR");
    // The link is resolved here because inside the shell started by popen, /proc/self/exe would
    // name the shell.
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    return hostile(self, argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp"));
  }
  // The size has to exceed 1 MiB by more than the signature, because the second slice starts at 1
  // MiB, and stay below 4096 MiB, because the slice fields are 32 bits wide.
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::sized<uint64_t>(1024, 16);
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
  // The signature is removed from the head because it belongs at the far end of the slice; the
  // 16-byte command that locates it is then last.
  bigHead.resize(bigHead.size() - sig.size());
  const uint64_t slice2 = 1 << 20;
  const uint64_t slice2Size = exeSize - slice2;
  // The offset counts from the start of the slice, not of the file. It must agree with the place
  // where produce puts the signature: slice2 + slice2Size - sig.size() equals exeSize -
  // sig.size().
  fx::set32(bigHead, bigHead.size() - 16 + 8, static_cast<uint32_t>(slice2Size - sig.size()), true);
  std::string fat;
  // Universal headers are big-endian, hence false here, while the thin images are patched with
  // true.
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
  // The content depends only on the offset, so the writer may ask for blocks of any size. The
  // parts are captured by reference and must outlive AddStream.
  auto produce = [&](uint64_t off, char* buf, size_t n) -> size_t {
    for (size_t i = 0; i < n; ++i) {
      uint64_t p = off + i;
      buf[i] = static_cast<char>((p * 2654435761u >> 13) % 7 == 0 ? (p >> 3) & 0xFF : 0);
    }
    // Copies the overlap of the block and the part, if there is one. With off 0, n 8192 and a
    // 1000-byte part at 4096, lo is 4096, hi is 5096 and 1000 bytes are copied.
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
    // Close runs only if the large entry was written, so err keeps the first failure.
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
    // Guards against a fast but incomplete inspection: two certificates are expected, matching the
    // leaf and root given to SignCMS.
    if (r->SigningCertificates.size() != 2) { std::fprintf(stderr, "certs missing\n"); return 1; }
    return 0;
  });
  auto [uwall, urss] = measured([&] {
    std::string cmd = "unzip -p '" + path + "' Payload/Bench.app/Info.plist Payload/Bench.app/Bench > /dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  });
  std::printf("InspectFile:   %8.3f s  peak RSS %7.1f MiB\n", wall, rss / 1024.0);
  std::printf("unzip -p:      %8.3f s  (reference)\n", uwall);
  // A value below 1 means the inspection was faster than unzip.
  std::printf("ratio inspect/unzip: %.2f\n", wall / uwall);
  std::filesystem::remove_all(dir);
  return 0;
}
