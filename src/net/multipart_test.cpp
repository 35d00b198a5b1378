// The streaming multipart reader: a body written by Python's urllib3, the
// same body handed over one byte per read, LF-only line breaks, a
// preamble, and the errors of truncated or malformed bodies.
#include "net/multipart.h"

#include <gtest/gtest.h>

#include "net/body_testutil.h"

namespace vellumar::net {
namespace {

// urllib3.encode_multipart_formdata([("note", "hello"), ("file",
// ("devices.csv", "Name,UDID\r\nA,00008120-001A2B3C4D5E6F70\r\n", "text/csv"))],
// boundary="a7b3c9d1e5f20000")
const std::string kUrllib3Body =
    "--a7b3c9d1e5f20000\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
    "--a7b3c9d1e5f20000\r\nContent-Disposition: form-data; name=\"file\"; filename=\"devices.csv\"\r\n"
    "Content-Type: text/csv\r\n\r\nName,UDID\r\nA,00008120-001A2B3C4D5E6F70\r\n\r\n--a7b3c9d1e5f20000--\r\n";

struct Part {
  std::string name, file, data;
  bool operator==(const Part&) const = default;
};

base::Result<std::vector<Part>> readAll(const std::string& body, const std::string& boundary, size_t step) {
  auto r = Request::Make("POST", "/upload");
  if (!r.ok()) return r.error();
  r->body = std::make_shared<DribbleBody>(body, step);
  MultipartReader reader(*r, boundary);
  std::vector<Part> out;
  for (;;) {
    MultipartPart p;
    auto more = reader.NextPart(p);
    if (!more.ok()) return more.error();
    if (!*more) return out;
    Part part{p.FormName, p.FileName, ""};
    if (auto err = reader.ReadPart(part.data, 1 << 20)) return err;
    out.push_back(std::move(part));
  }
}

TEST(Multipart, ReadsAnIndependentWritersBodyInAnyPieces) {
  std::vector<Part> want{{"note", "", "hello"},
                         {"file", "devices.csv", "Name,UDID\r\nA,00008120-001A2B3C4D5E6F70\r\n"}};
  for (size_t step : {size_t(1), size_t(7), size_t(1 << 20)}) {
    auto got = readAll(kUrllib3Body, "a7b3c9d1e5f20000", step);
    ASSERT_TRUE(got.ok()) << step << " " << got.error().message();
    EXPECT_EQ(*got, want) << step;
  }
}

TEST(Multipart, PreambleLFLinesEmptyPartsAndUnreadParts) {
  std::string body = "ignored preamble\n--b\nContent-Disposition: form-data; name=\"a\"\n\n\n--b\n"
                     "Content-Disposition: form-data; name=b; filename=\"x \\\"y\\\".txt\"\n\nline1\nline2\n--b--";
  auto got = readAll(body, "b", 3);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Part>{{"a", "", ""}, {"b", "x \"y\".txt", "line1\nline2"}}));

  // Parts skipped without reading still leave the reader at the next one.
  auto r = Request::Make("POST", "/upload");
  r->body = StringBody(kUrllib3Body);
  MultipartReader reader(*r, "a7b3c9d1e5f20000");
  MultipartPart p;
  ASSERT_TRUE(*reader.NextPart(p));
  ASSERT_TRUE(*reader.NextPart(p));
  EXPECT_EQ(p.FileName, "devices.csv");
  EXPECT_FALSE(*reader.NextPart(p));
  EXPECT_FALSE(*reader.NextPart(p));
}

TEST(Multipart, Errors) {
  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"no delimiter at all", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever ends", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data", "multipart: NextPart: EOF"},
      {"--bogus\r\n\r\nx\r\n--b--", "multipart: expecting a new Part; got a malformed delimiter line"},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--", "multipart: malformed MIME header line: no colon here"},
  };
  for (const auto& c : cases) {
    auto got = readAll(c.body, "b", 5);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().message(), c.message) << c.body;
  }
}

TEST(MultipartBoundary, ContentTypes) {
  EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*MultipartBoundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\""), "a b:c");
  EXPECT_EQ(MultipartBoundary("multipart/form-data").error().message(), "no multipart boundary param in Content-Type");
  EXPECT_EQ(MultipartBoundary("text/plain; boundary=x").error().message(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"open").error().message(),
            "mime: invalid media parameter");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')).error().message(),
            "multipart: boundary is too long");
}

}  // namespace
}  // namespace vellumar::net
