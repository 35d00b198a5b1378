#include "inspect/image_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "inspect/image_fixtures.h"
#include "testutil/images.h"

namespace vellumar::inspect {
namespace {

using namespace fixtures;

struct headerCase {
  const char* name;
  std::string data;
  std::string format;
  int64_t width, height;
};

// A JPEG as phones write them: an Exif APP1 segment first and fill bytes
// before a marker, in front of ImageMagick's own segments.
std::string withExifAndFill(std::string_view jpeg) {
  std::string app1 = std::string("\xff\xe1\x00\x10", 4) + std::string("Exif\0\0", 6) + std::string(8, 'x');
  std::string out(jpeg.substr(0, 2));
  out += app1;
  out += std::string("\xff\xff", 2);  // fill bytes before the next marker
  out += jpeg.substr(2);
  return out;
}

TEST(ImageHeader, ReadsTheSizeOfImagesFromOtherTools) {
  std::string big = testutil::PythonPNG(1290, 2796);
  ASSERT_FALSE(big.empty()) << "python3 must be able to write the fixture";
  std::string cgbi = testutil::PythonPNG(1242, 2208, /*cgbi=*/true);
  ASSERT_FALSE(cgbi.empty());
  std::vector<headerCase> cases{
      {"python png", big, "png", 1290, 2796},
      {"python cgbi png", cgbi, "png", 1242, 2208},
      {"magick png", std::string(kMagickPNG17x9), "png", 17, 9},
      {"magick jpeg", std::string(kMagickJPEG17x9), "jpeg", 17, 9},
      {"magick progressive jpeg", std::string(kMagickProgressiveJPEG17x9), "jpeg", 17, 9},
      {"exif and fill bytes", withExifAndFill(kMagickJPEG17x9), "jpeg", 17, 9},
      {"gif", std::string(kMagickGIF5x3), "gif", 5, 3},
      {"bmp", std::string(kMagickBMP7x4), "bmp", 7, 4},
      {"webp", std::string(kMagickWebP6x2), "webp", 0, 0},
  };
  for (const auto& c : cases) {
    auto h = ReadImageHeader(c.data);
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().message();
    EXPECT_EQ(h->Format, c.format) << c.name;
    EXPECT_EQ(h->Width, c.width) << c.name;
    EXPECT_EQ(h->Height, c.height) << c.name;
  }
}

TEST(ImageHeader, OnlyTheHeaderIsRead) {
  // The pixel data after the header may be anything, even missing.
  std::string png = testutil::PythonPNG(1290, 2796);
  ASSERT_GT(png.size(), 33u);
  auto h = ReadImageHeader(png.substr(0, 33));
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Width, 1290);
  std::string jpeg(kMagickJPEG17x9);
  size_t sof = jpeg.find(std::string("\xff\xc0", 2));
  ASSERT_NE(sof, std::string::npos);
  auto j = ReadImageHeader(jpeg.substr(0, sof + 9));
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(j->Height, 9);
}

// Through a reader, a large file is sized from a few reads at its start
// and, for a JPEG, from its segment headers: the pixel data is never asked
// for, and no read is larger than one window.
TEST(ImageHeader, ReaderReadsOnlyHeaders) {
  // Three 64 KiB segments (ICC-profile sized) before the frame header, and
  // 16 MiB of scan data behind it.
  std::string jpeg(kMagickJPEG17x9);
  std::string app2 = std::string("\xff\xe2\xff\xff", 4) + std::string(65533, 'p');
  std::string big = jpeg.substr(0, 2) + app2 + app2 + app2 + jpeg.substr(2) + std::string(16 << 20, '\x5a');
  std::string png = testutil::PythonPNG(1290, 2796) + std::string(16 << 20, '\0');
  ASSERT_GT(png.size(), size_t{16 << 20});
  struct {
    const char* name;
    const std::string& data;
    int64_t width, height;
    uint64_t maxRead;  // bytes asked for in all
  } cases[] = {{"jpeg", big, 17, 9, 5 * 65536}, {"png", png, 1290, 2796, 4096}};
  for (const auto& c : cases) {
    uint64_t asked = 0;
    size_t largest = 0;
    auto h = ReadImageHeaderAt(c.data.size(), [&](uint64_t off, size_t n, std::string& out) {
      asked += n;
      largest = std::max(largest, n);
      if (off > c.data.size()) return false;
      out.assign(std::string_view(c.data).substr(off, n));
      return true;
    });
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().message();
    EXPECT_EQ(h->Width, c.width) << c.name;
    EXPECT_EQ(h->Height, c.height) << c.name;
    EXPECT_LE(asked, c.maxRead) << c.name;
    EXPECT_LE(largest, size_t{65536}) << c.name;
  }
  // A failing reader is a failure, not a size.
  EXPECT_FALSE(ReadImageHeaderAt(1 << 20, [](uint64_t, size_t, std::string&) { return false; }).ok());
}

// Every cut of a real file before its size is complete fails, never reads
// past the end (the sanitizers watch) and never makes up a size.
TEST(ImageHeader, TruncatedHeadersFail) {
  std::string png = testutil::PythonPNG(64, 32, true);
  std::string jpeg(kMagickProgressiveJPEG17x9);
  size_t sof = jpeg.find(std::string("\xff\xc2", 2));
  ASSERT_NE(sof, std::string::npos);
  struct {
    std::string data;
    size_t complete;  // bytes needed for the size
  } files[] = {{png, 8 + 16 + 16}, {jpeg, sof + 9}};
  for (const auto& f : files) {
    for (size_t n = 0; n < f.complete; n++) {
      auto h = ReadImageHeader(f.data.substr(0, n));
      EXPECT_FALSE(h.ok()) << "cut at " << n;
    }
  }
}

TEST(ImageHeader, BrokenAndForeignData) {
  std::string png = testutil::PythonPNG(20, 10);
  ASSERT_FALSE(png.empty());
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string d = png;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  struct {
    const char* name;
    std::string data;
  } bad[] = {
      {"empty", ""},
      {"text", "hello, this is no image at all"},
      {"text starting BM", "BM but a note about bitmaps, long enough to read"},
      {"png without IHDR", patched(12, "IDAT")},
      {"png with a long IHDR", patched(8, std::string("\x00\x00\x00\x0e", 4))},
      {"png wider than the format allows", patched(16, "\x80\x00\x00\x01")},
      {"jpeg with the scan before a frame", std::string("\xff\xd8\xff\xda\x00\x02", 6)},
      {"jpeg with a zero-length segment", std::string("\xff\xd8\xff\xe0\x00\x00\xff\xc0", 8)},
      {"jpeg that ends", std::string("\xff\xd8\xff\xd9", 4)},
  };
  for (const auto& b : bad) EXPECT_FALSE(ReadImageHeader(b.data).ok()) << b.name;

  // Zero sides are stated, not refused: the caller decides what they mean.
  auto zero = ReadImageHeader(patched(16, std::string("\x00\x00\x00\x00", 4)));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->Width, 0);
  EXPECT_EQ(zero->Height, 10);
  // The largest legal side is read as it stands.
  auto wide = ReadImageHeader(patched(16, "\x7f\xff\xff\xff"));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->Width, 2147483647);
}

TEST(ImageHeader, Signatures) {
  std::string png = testutil::PythonPNG(2, 2);
  EXPECT_TRUE(HasPNGSignature(png));
  EXPECT_TRUE(HasPNGSignature(png.substr(0, 8)));
  EXPECT_FALSE(HasPNGSignature(png.substr(0, 7)));
  EXPECT_FALSE(HasPNGSignature(kMagickJPEG17x9));
  EXPECT_TRUE(HasJPEGSignature(kMagickJPEG17x9));
  EXPECT_TRUE(HasJPEGSignature(std::string("\xff\xd8\xff", 3)));
  EXPECT_FALSE(HasJPEGSignature(std::string("\xff\xd8", 2)));
  EXPECT_FALSE(HasJPEGSignature(png));
}

}  // namespace
}  // namespace vellumar::inspect
