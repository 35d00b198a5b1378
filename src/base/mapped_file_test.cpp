/*
 * Checks MappedFile against real files in a fresh test directory: the bytes survive a rename of
 * the mapped file and a move of the object, an empty file opens successfully with no bytes, and a
 * missing one gives an error that wraps ErrNotExist and names the path.
 */
#include "base/mapped_file.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "testutil/temp_dir.h"

namespace vellumar::base {
namespace {

// The screenshot upload keeps its spooled file under its final name while
// the image is still mapped: the move must succeed and the bytes stay.
TEST(MappedFile, BytesStayWhileTheFileIsMovedOverAnother) {
  std::string dir = testutil::NewTestDir("mapped");
  // The explicit length keeps the zero byte at offset 8 and the two after it; a plain C string
  // would stop at 8 bytes.
  std::string binary("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
  ASSERT_FALSE(WriteFile(dir + "/图.upload", binary, 0600));
  ASSERT_FALSE(WriteFile(dir + "/图.png", "old", 0600));
  auto m = MappedFile::Open(dir + "/图.upload");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->bytes(), binary);
  ASSERT_EQ(MoveReplace(dir + "/图.upload", dir + "/图.png"), 0);
  EXPECT_EQ(m->bytes(), binary);
  auto moved = ReadFile(dir + "/图.png");
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(*moved, binary);
  MappedFile taken = std::move(*m);
  EXPECT_EQ(taken.bytes(), binary);
  // The result still holds an object, but the move emptied it.
  EXPECT_TRUE(m->bytes().empty());
}

TEST(MappedFile, EmptyAndMissingFiles) {
  std::string dir = testutil::NewTestDir("mapped");
  ASSERT_FALSE(WriteFile(dir + "/empty", "", 0600));
  auto empty = MappedFile::Open(dir + "/empty");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->bytes().empty());
  auto missing = MappedFile::Open(dir + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().message();
  // rfind from position 0 can match only at the start, making this a prefix check.
  EXPECT_EQ(missing.error().message().rfind("open " + dir + "/missing: ", 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace vellumar::base
