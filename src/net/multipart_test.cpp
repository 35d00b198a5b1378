// The streaming multipart reader: a body written by Python's urllib3, the
// same body handed over one byte per read, LF-only line breaks, a
// preamble, and the errors of truncated or malformed bodies.
#include "net/multipart.h"

#include <gtest/gtest.h>

#include <mutex>

#include "net/body_testutil.h"
#include "net/server.h"
#include "testutil/shell.h"
#include "testutil/temp_dir.h"

namespace vellumar::net {
namespace {

// urllib3.encode_multipart_formdata([("note", "hello"), ("file",
// ("devices.csv", "Name,UDID\r\nA,00008120-001A2B3C4D5E6F70\r\n", "text/csv"))],
// boundary="a7b3c9d1e5f20000")
const std::string kUrllib3Body =
    "--a7b3c9d1e5f20000\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
    "--a7b3c9d1e5f20000\r\nContent-Disposition: form-data; name=\"file\"; filename=\"devices.csv\"\r\n"
    "Content-Type: text/csv\r\n\r\nName,UDID\r\nA,00008120-001A2B3C4D5E6F70\r\n\r\n--a7b3c9d1e5f20000--\r\n";

// One part as the reader gave it: form name, file name and the data kept. The defaulted comparison
// checks all three members, so a whole list of parts can be compared with one EXPECT_EQ.
struct Part {
  std::string name, file, data;
  bool operator==(const Part&) const = default;
};

// Runs the NextPart and ReadPart loop over body, which DribbleBody hands over in pieces of step
// bytes, and collects the parts in order. The first error ends the loop and becomes the result, so
// parts read before it are dropped and a case in Errors can look at the message alone.
base::Result<std::vector<Part>> readAll(const std::string& body, const std::string& boundary, size_t step) {
  auto r = Request::Make("POST", "/upload");
  if (!r.ok()) return r.error();
  r->body = std::make_shared<DribbleBody>(body, step);
  // The reader holds a reference to the request, so r has to stay alive for as long as the loop
  // runs.
  MultipartReader reader(*r, boundary);
  std::vector<Part> out;
  for (;;) {
    MultipartPart p;
    auto more = reader.NextPart(p);
    if (!more.ok()) return more.error();
    if (!*more) return out;
    Part part{p.FormName, p.FileName, ""};
    // ReadPart drops what lies beyond keep without an error, so data of more than 1 MiB would come
    // back cut short. The bodies passed here have far smaller parts.
    if (auto err = reader.ReadPart(part.data, 1 << 20)) return err;
    out.push_back(std::move(part));
  }
}

// With a step of 1 the line break and delimiter after a part are split at every possible point,
// with 7 at changing points, and with 1 MiB the body comes whole. The CSV data ends in a line
// break of its own, so the expected data keeps that one and loses only the break that belongs to
// the delimiter.
TEST(Multipart, ReadsAnIndependentWritersBodyInAnyPieces) {
  std::vector<Part> want{{"note", "", "hello"},
                         {"file", "devices.csv", "Name,UDID\r\nA,00008120-001A2B3C4D5E6F70\r\n"}};
  for (size_t step : {size_t(1), size_t(7), size_t(1 << 20)}) {
    auto got = readAll(kUrllib3Body, "a7b3c9d1e5f20000", step);
    ASSERT_TRUE(got.ok()) << step << " " << got.error().message();
    EXPECT_EQ(*got, want) << step;
  }
}

// Part a has an empty value: after the blank line that ends its header, the next line break
// already belongs to the delimiter. Part b has an unquoted name, a file name with escaped quotes
// that must come out unescaped, and a line break inside its data. The closing delimiter ends the
// body with no line break after it.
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
  // The value "hello" of the first part is still unread at this call, which has to skip it to find
  // the second part's header.
  ASSERT_TRUE(*reader.NextPart(p));
  EXPECT_EQ(p.FileName, "devices.csv");
  EXPECT_FALSE(*reader.NextPart(p));
  // Asking again after the closing delimiter gives false once more, not an end-of-body error.
  EXPECT_FALSE(*reader.NextPart(p));
}

TEST(Multipart, Errors) {
  struct Case {
    std::string body, message;
  };
  // The first four bodies end at different stages: before any byte, in the preamble, in a part's
  // data and in a part's header. All give the same EOF text. "--bogus" starts with the delimiter
  // "--b" but goes on with "ogus", so it is reported as a malformed delimiter line and not passed
  // over as preamble.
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

// A part's header is capped as a request head is, by lines and by bytes:
// a body of nothing but header lines is refused early, not buffered (as
// an upload of 40 MB of "a:b" lines used to be), and headers within the
// caps (a 10,000-character CJK file name among them) read as before.
TEST(Multipart, PartHeadersAreCappedLikeARequestHead) {
  // The fixed Content-Disposition line counts toward the cap too: 99 further lines make exactly
  // 100 and pass, while 100 further lines make 101 and fail.
  auto body = [](const std::string& headers) {
    return "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.ipa\"\r\n" + headers +
           "\r\ndata\r\n--b--\r\n";
  };
  // Each line is 5 bytes, so 8 << 20 of them make 40 MiB, while 100 of them are only 500 bytes.
  // The line cap is therefore reached long before the byte cap.
  auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += "a:b\r\n";
    return out;
  };
  std::string cjk, longLines;
  // The character takes 3 bytes in UTF-8, so the name is 30,000 bytes long and fits in the 65,536
  // allowed for a header.
  for (int i = 0; i < 10000; i++) cjk += "\xe5\x90\x8d";  // 名
  // Each line is 8,007 bytes with its name and line break. Nine come to 72,063 bytes, over the
  // byte cap, although no single line is too long and the count is far below 100.
  for (int i = 0; i < 9; i++) longLines += "X-" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" when the part reads
  } cases[] = {
      {"99 more lines", body(lines(99)), ""},
      {"100 more lines", body(lines(100)), "multipart: a part has more than 100 header lines"},
      {"the bomb: 40 MB of lines", body(lines(8 << 20)), "multipart: a part has more than 100 header lines"},
      {"a line of 70,000 bytes", body("X-Long: " + std::string(70000, 'v') + "\r\n"),
       "multipart: a part's header is larger than 65536 bytes"},
      {"nine lines of 8,000 bytes", body(longLines), "multipart: a part's header is larger than 65536 bytes"},
      {"a header that never ends", "--b\r\nX-A: " + std::string(200000, 'v'),
       "multipart: a part's header is larger than 65536 bytes"},
      {"a 10,000-character CJK file name",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + cjk + "\"\r\n\r\nd\r\n--b--\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readAll(c.body, "b", 1 << 16);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      // The file name has to survive as well: a header that was accepted but lost its
      // Content-Disposition would fail here.
      EXPECT_FALSE((*got)[0].file.empty());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The bomb is refused after at most one header's worth of reading.
  auto r = Request::Make("POST", "/upload");
  // The test keeps its own pointer to the body, so it can ask afterwards how much the reader took.
  auto bomb = std::make_shared<DribbleBody>(body(lines(8 << 20)), 1 << 16);
  r->body = bomb;
  MultipartReader reader(*r, "b");
  MultipartPart p;
  EXPECT_FALSE(reader.NextPart(p).ok());
  // The line cap is passed within the first 64 KiB piece. The bound of 256 KiB leaves room for
  // reading ahead, yet is a tiny share of the 40 MiB body.
  EXPECT_LT(bomb->Consumed(), 256 << 10);
}

// Plain fields kept in memory cost the form's budget (name, value and a
// share for bookkeeping); past 32 MiB in all the form is refused, however
// the fields are cut. What is only read past, and file parts, cost nothing.
TEST(Multipart, FieldsKeptInMemoryHaveABudget) {
  // Builds a form of plain fields named f0, f1 and so on, each with size bytes of data. Whole
  // parts given in extra go in before the closing delimiter, so they must end with a line break
  // themselves.
  auto form = [](int fields, size_t size, const std::string& extra = "") {
    std::string out;
    for (int i = 0; i < fields; i++)
      out += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
             std::string(size, 'v') + "\r\n";
    return out + extra + "--b--\r\n";
  };
  // At 40 MiB the file alone is larger than the budget, so the last case would be refused if file
  // bytes were counted.
  const std::string bigFile = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ipa\"\r\n\r\n" +
                              std::string(40 << 20, 'F') + "\r\n";
  struct Case {
    const char* name;
    std::string body;
    size_t keep;
    bool refused;
  } cases[] = {
      {"31 fields of 1 MiB", form(31, 1 << 20), 2 << 20, false},
      {"33 fields of 1 MiB", form(33, 1 << 20), 2 << 20, true},
      {"200,000 one-byte fields", form(200000, 1), 16, true},
      {"33 MiB of fields only read past", form(33, 1 << 20), 0, false},
      {"a 40 MiB file and small fields", form(3, 100, bigFile), 64 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request::Make("POST", "/upload");
    r->body = StringBody(c.body);
    MultipartReader reader(*r, "b");
    base::Error err;
    size_t kept = 0;
    for (;;) {
      MultipartPart p;
      auto more = reader.NextPart(p);
      if (!more.ok()) {
        err = more.error();
        break;
      }
      if (!*more) break;
      std::string v;
      // A refusal leaves the loop before the sum below, so kept counts only the fields that
      // ReadPart accepted.
      if ((err = reader.ReadPart(v, c.keep))) break;
      kept += v.size();
    }
    if (!c.refused) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(base::Is(err, ErrFormTooLarge)) << err.message();
    EXPECT_EQ(err.message(), "multipart: the form's fields are larger than 32 MiB in all");
    EXPECT_LE(static_cast<int64_t>(kept), kMaxFormFieldBytes);
    MultipartPart p;
    // The refusal came from ReadPart, but NextPart must return the same error, so a caller cannot
    // go on by moving to the next part.
    EXPECT_TRUE(base::Is(reader.NextPart(p).error(), ErrFormTooLarge)) << "the refusal sticks";
  }
}

// The file name as the client sent it, back slashes and all, from bodies
// written by curl and by Python (urllib3 sends back slashes as they are,
// the email package escapes them): the file store takes the base name.
TEST(Multipart, FileNamesKeepTheirBackSlashes) {
  SKIP_WITHOUT_POSIX_SHELL();  // the bodies come from curl and Python
  const std::string names[] = {"C:\\Users\\x\\evil.ipa", "a/b/c.ipa", "..\\x.ipa", "C:\\a\\b.ipa",
                               std::string(300, 'n') + ".ipa", std::string(10000, 'm') + ".ipa"};
  // The handler runs on the server's side while the test thread clears and compares the list, so
  // each access to seen takes this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  HTTPServer srv([&](ResponseWriter& w, Request& r) {
    auto boundary = MultipartBoundary(r.Header.Get("Content-Type"));
    if (!boundary.ok()) return Error(w, boundary.error().message(), 400);
    MultipartReader reader(r, *boundary);
    MultipartPart p;
    while (true) {
      auto more = reader.NextPart(p);
      if (!more.ok()) return Error(w, more.error().message(), 400);
      if (!*more) break;
      std::lock_guard lock(mu);
      if (!p.FileName.empty()) seen.push_back(p.FileName);
    }
    (void)w.Write("ok");
  });
  // Port 0 lets the system choose a free port, which srv.Port() reports below. An Error is true
  // when it holds a failure, hence ASSERT_FALSE.
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  srv.Serve();
  std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/upload";
  std::string dir = testutil::NewTestDir("net");
  std::string file = dir + "/payload.ipa";
  ASSERT_FALSE(base::WriteFile(file, "PK payload", 0600));
  // The script posts the file in one of two ways. With "urllib3" the library encodes the whole
  // body; otherwise the email package writes only the Content-Disposition header, whose line
  // breaks are turned into CRLF, and the delimiters are put around it by hand.
  const std::string py =
      "import sys, urllib3, urllib.request\n"
      "from email.message import Message\n"
      "url, path, name, how = sys.argv[1:5]\n"
      "data = open(path, 'rb').read()\n"
      "if how == 'urllib3':\n"
      "    body, ctype = urllib3.encode_multipart_formdata({'file': (name, data, 'application/octet-stream')})\n"
      "else:\n"
      "    m = Message()\n"
      "    m.add_header('Content-Disposition', 'form-data', name='file', filename=name)\n"
      "    head = m.as_string().split('\\n\\n')[0].replace('\\n', '\\r\\n')\n"
      "    body = b'--b0undary\\r\\n' + head.encode() + b'\\r\\n\\r\\n' + data + b'\\r\\n--b0undary--\\r\\n'\n"
      "    ctype = 'multipart/form-data; boundary=b0undary'\n"
      "req = urllib.request.Request(url, data=body, headers={'Content-Type': ctype})\n"
      "print(urllib.request.urlopen(req).read().decode(), end='')\n";
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    for (const std::string how : {"curl", "urllib3", "email"}) {
      SCOPED_TRACE(how);
      {
        std::lock_guard lock(mu);
        // Emptied before each upload, so the comparison below sees the name from this writer alone
        // and also catches a part reported twice.
        seen.clear();
      }
      testutil::ShellResult res;
      if (how == "curl")
        res = testutil::RunShell("curl -sS --noproxy '*' -F " + testutil::ShellQuote("file=@" + file + ";filename=" + name) +
                                 " " + url);
      else
        res = testutil::RunShell("python3 -c " + testutil::ShellQuote(py) + " " + url + " " + file + " " +
                                 testutil::ShellQuote(name) + " " + how);
      EXPECT_EQ(res.out, "ok");
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, std::vector<std::string>{name});
    }
  }
  (void)srv.Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  (void)base::RemoveAll(dir);
}

// The media type and the parameter name are matched without regard to case, and a quoted value may
// hold a space and a colon. A boundary of 71 characters is one more than the 70 that RFC 2046
// allows.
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
