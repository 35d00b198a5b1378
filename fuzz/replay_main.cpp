// Runs a fuzz target over saved inputs without libFuzzer, so the test build
// (g++, AddressSanitizer and UBSan) replays every seed corpus as one of its
// own tests. Arguments are files or folders; a folder's regular files are
// fed in name order. Any crash or sanitizer report fails the run, as it
// would under libFuzzer's -runs=0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool feed(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so a read past its end is caught.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  static const uint8_t none[1] = {0};
  LLVMFuzzerTestOneInput(exact.empty() ? none : exact.data(), exact.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t fed = 0;
  bool ok = true;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(arg, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) ok = feed(f) && ok, fed++;
    } else {
      ok = feed(arg) && ok;
      fed++;
    }
  }
  // The empty input is every target's first case under libFuzzer too.
  static const uint8_t none[1] = {0};
  LLVMFuzzerTestOneInput(none, 0);
  std::printf("replay: %zu inputs\n", fed);
  return ok ? 0 : 1;
}
