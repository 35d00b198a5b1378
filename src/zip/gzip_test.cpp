/*
 * Compresses four inputs with GzipMember, writes each result to a temporary directory and has
 * outside readers unpack it. A reader that is not installed is passed over, so on a bare machine
 * just the size and magic byte checks run.
 */
#include "zip/gzip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testutil/shell.h"
#include "testutil/temp_dir.h"

namespace vellumar::zip {
namespace {

std::string run(const std::string& cmd) { return testutil::RunShell(cmd).out; }

// What the gzip tool and Python's gzip module read back from our member is
// the input, byte for byte, for empty, short, incompressible and very
// repetitive inputs.
TEST(Gzip, IndependentReadersGetTheInputBack) {
  SKIP_WITHOUT_POSIX_SHELL();
  std::string noise(300000, '\0');
  uint32_t x = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same noise on each run. The top byte of x
  // is taken because the low bits of such a generator repeat quickly.
  for (auto& c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"short", "{\"data\":[]}\n"},
      {"noise", noise},
      {"repetitive", std::string(1 << 20, 'a')},
  };
  std::string dir = testutil::NewTestDir("gzip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = GzipMember(c.data);
    ASSERT_TRUE(gz.ok()) << gz.error().message();
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    std::string path = dir + "/" + c.name + ".gz";
    std::ofstream(path, std::ios::binary) << *gz;
    if (!run("command -v gzip").empty()) EXPECT_TRUE(run("gzip -dc " + path) == c.data);
    if (!run("command -v python3").empty())
      EXPECT_TRUE(run("python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],\"rb\").read()))' " +
                      path) == c.data);
    // 1048576 repeated bytes must shrink below 10485, which shows that the data was really
    // compressed.
    if (c.data.size() > 1000 && std::string_view(c.name) == "repetitive") EXPECT_LT(gz->size(), c.data.size() / 100);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellumar::zip
