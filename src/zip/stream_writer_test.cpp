/*
 * Checks the streamed archives from both ends. One test builds a sample archive in memory and
 * compares what this library's Archive, Python's zipfile and unzip make of it; the other lets the
 * sink fail and checks that the writer stays failed. A base::Error converts to true when it holds
 * an error, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "zip/stream_writer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testutil/shell.h"
#include "testutil/temp_dir.h"
#include "zip/zip.h"

namespace vellumar::zip {
namespace {

using testutil::RunShell;
using testutil::ShellQuote;

// The bytes depend only on n, so the test can build the expected content again instead of keeping
// a copy.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) % 253);
  return s;
}

// An archive with a stored member written in pieces, a deflated text, an
// empty member and a non-ASCII name.
std::string sample(base::Time when) {
  std::string out;
  StreamWriter w([&](std::string_view b) {
    out.append(b);
    return base::Error();
  });
  EXPECT_FALSE(w.Begin("shots/a.png", StreamWriter::Method::Store, when));
  std::string img = pattern(200000);
  // 7000 does not divide 200000: 28 full pieces are followed by one of 4000, which substr shortens
  // by itself. The checksum must come out right across all 29 writes.
  for (size_t at = 0; at < img.size(); at += 7000) EXPECT_FALSE(w.Write(std::string_view(img).substr(at, 7000)));
  EXPECT_FALSE(w.End());
  EXPECT_FALSE(w.Add("texts/描述.txt", std::string(50000, 'x') + "end", StreamWriter::Method::Deflate, std::nullopt));
  EXPECT_FALSE(w.Add("texts/empty.txt", "", StreamWriter::Method::Deflate, std::nullopt));
  EXPECT_FALSE(w.Close());
  return out;
}

TEST(StreamWriter, ReadBackByLibraryAndIndependentTools) {
  SKIP_WITHOUT_POSIX_SHELL();
  // The second is even on purpose: DOS time keeps steps of two, so 26 is stored as 13 and reads
  // back as 26, while 27 would not survive.
  base::Time when = base::Time::Date(2026, 3, 14, 15, 9, 26);
  std::string bytes = sample(when);

  auto a = Archive::OpenBytes(bytes);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->Entries().size(), 3u);
  EXPECT_EQ(a->Entries()[0].name, "shots/a.png");
  EXPECT_EQ(a->Entries()[0].method, 0);
  EXPECT_EQ(a->Entries()[1].method, 8);
  auto img = a->ReadEntry(0, 1 << 20);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(*img, pattern(200000));
  auto txt = a->ReadEntry(1, 1 << 20);
  ASSERT_TRUE(txt.ok());
  EXPECT_EQ(*txt, std::string(50000, 'x') + "end");

  std::string dir = testutil::NewTestDir("zipstream");
  std::string path = dir + "/s.zip";
  std::ofstream(path, std::ios::binary) << bytes;
  // Python checks every checksum while it reads; flag bit 3 is the data
  // descriptor, bit 11 the UTF-8 name.
  auto py = RunShell("python3 -c " + ShellQuote(
                         "import zipfile,sys\n"
                         "z=zipfile.ZipFile(sys.argv[1])\n"
                         "assert z.testzip() is None\n"
                         "for i in z.infolist(): print(i.filename, i.compress_type, hex(i.flag_bits), i.date_time, i.file_size)\n") +
                     " " + ShellQuote(path));
  ASSERT_EQ(py.code, 0) << py.out;
  // 0x808 is the descriptor bit 0x8 plus the UTF-8 bit 0x800. Members without a time have zero
  // date fields, which Python prints as 1980 with month and day 0. The text's size is 50000 + 3.
  EXPECT_EQ(py.out,
            "shots/a.png 0 0x808 (2026, 3, 14, 15, 9, 26) 200000\n"
            "texts/描述.txt 8 0x808 (1980, 0, 0, 0, 0, 0) 50003\n"
            "texts/empty.txt 8 0x808 (1980, 0, 0, 0, 0, 0) 0\n");
  auto zi = RunShell("unzip -tq " + ShellQuote(path));
  EXPECT_EQ(zi.code, 0) << zi.out;
}

TEST(StreamWriter, SinkFailureEndsTheArchive) {
  int calls = 0;
  StreamWriter w([&](std::string_view) {
    return ++calls > 1 ? base::Error::New("peer went away") : base::Error();
  });
  EXPECT_FALSE(w.Begin("a.txt", StreamWriter::Method::Store, std::nullopt));
  auto err = w.Write("data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "peer went away");
  EXPECT_TRUE(w.Close());
  // The first call took the local header and the second refused the data. Close returned the kept
  // error without calling the sink again, so the count stays at 2.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vellumar::zip
