/*
 * Writes archives with Writer into a scratch folder, reads them back with Archive and compares
 * names, methods, sizes and contents. The first test covers an archive on disk, forward-only
 * reading of one entry and an archive held in memory. The second feeds input that is no archive, a
 * damaged one and a truncated one. A Writer must be closed before its path is opened, since
 * nothing reaches the disk earlier.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zip/zip.h"

namespace vellumar::zip {
namespace {

// The process id in the folder name keeps parallel runs apart; an unset or empty variable falls
// back to /tmp.
std::string tmpPath(const std::string& name) {
  const char* t = std::getenv("VELLUMAR_TEST_TMP");
  std::string dir = std::string(t && *t ? t : "/tmp") + "/zip-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

TEST(Zip, WriteAndReadBack) {
  std::string path = tmpPath("a.zip");
  std::string big(300000, '\0');
  // The pattern repeats only every 251 bytes, so it compresses well, yet content shifted by less
  // than that compares unequal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  {
    auto w = Writer::Create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(w->AddDirectory("Payload/"));
    ASSERT_FALSE(w->Add("Payload/stored", "hello", Writer::Method::Store));
    ASSERT_FALSE(w->Add("Payload/deflated", big));
    ASSERT_FALSE(w->Add("Payload/empty", ""));
    ASSERT_FALSE(w->Add("raw\xff\xfe name", "r"));  // not UTF-8: kept byte for byte
    // Each byte depends on its absolute offset alone, so the content is the same however the
    // writer splits its calls.
    ASSERT_FALSE(w->AddStream("Payload/produced", 1 << 20, [](uint64_t off, char* buf, size_t n) {
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((off + i) & 0xFF);
      return n;
    }));
    ASSERT_FALSE(w->Close());
  }
  // Scoped: Windows removes no file that is still open.
  {
  auto a = Archive::Open(path);
  ASSERT_TRUE(a.ok()) << a.error().message();
  const auto& e = a->Entries();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].name, "Payload/");
  EXPECT_EQ(e[4].name, "raw\xff\xfe name");
  EXPECT_EQ(e[1].method, 0);
  EXPECT_EQ(e[2].method, 8);
  EXPECT_EQ(e[5].size, 1u << 20);
  EXPECT_EQ(*a->ReadEntry(1, 100), "hello");
  EXPECT_EQ(*a->ReadEntry(2, 1 << 30), big);
  EXPECT_EQ(*a->ReadEntry(2, 10), big.substr(0, 10));  // the cap stops reading
  EXPECT_EQ(*a->ReadEntry(3, 10), "");

  auto s = a->OpenEntry(5);
  ASSERT_TRUE(s.ok());
  char buf[4096];
  base::Error err;
  // 1000 bytes are skipped and 4 read, so buf[0] is the byte at offset 1000 (232), and the last
  // Discard finds 1048576 - 1004 = 1047572 bytes left.
  EXPECT_EQ(Discard(**s, 1000, &err), 1000u);
  EXPECT_EQ(ReadFull(**s, buf, 4, &err), 4u);
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 1000 & 0xFF);
  EXPECT_EQ(Discard(**s, 1ull << 40, &err), (1u << 20) - 1004);
  EXPECT_FALSE(err);
  EXPECT_FALSE(a->OpenEntry(99).ok());

  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  auto m = Archive::OpenBytes(bytes);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m->ReadEntry(1, 100), "hello");
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(Zip, BrokenArchives) {
  EXPECT_FALSE(Archive::OpenBytes("").ok());
  EXPECT_FALSE(Archive::OpenBytes("not a zip at all").ok());
  EXPECT_FALSE(Archive::Open("/nonexistent/dir/x.zip").ok());
  std::string path = tmpPath("b.zip");
  {
    auto w = Writer::Create(path);
    ASSERT_FALSE(w->Add("x", std::string(100000, 'a')));
    ASSERT_FALSE(w->Close());
  }
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  f.close();  // Windows removes no file that is still open
  // Corrupt the compressed data: reading fails with an error, not a crash.
  std::string bad = bytes;
  for (size_t i = 40; i < 80 && i < bad.size(); ++i) bad[i] ^= 0x5A;
  auto a = Archive::OpenBytes(bad);
  // Refusing to open, failing to read and returning other bytes are all accepted; only the
  // original content fails the test.
  if (a.ok()) {
    auto r = a->ReadEntry(0, 1 << 20);
    if (r.ok()) { EXPECT_NE(*r, std::string(100000, 'a')); }
  }
  // Truncated archives: the directory is missing.
  EXPECT_FALSE(Archive::OpenBytes(bytes.substr(0, bytes.size() - 30)).ok());
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
}  // namespace vellumar::zip
