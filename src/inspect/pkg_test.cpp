/*
 * Feeds the installer package reader with XAR archives built in memory and checks the facts map or
 * the error text that comes back. TocBuilder gathers the stored bytes of entries in one heap while
 * it writes the XML that points into it, and fixtures::Xar joins the two into file bytes. Those
 * bytes go to inspectPKGReader through inspectBytes, or through Inspect, the entry point. A broken
 * header or TOC fails the whole read, while a single entry that cannot be read is skipped.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "inspect/inspect.h"
#include "inspect/tool_fixtures.h"
#include "inspect/internal.h"
#include "inspect/test_fixtures.h"

namespace vellumar::inspect {
namespace {

// Builds a TOC and heap: each stored file is appended to the heap and gets
// a <data> element; `encoding` picks how it is stored.
struct TocBuilder {
  // Stored bytes of the entries, back to back. Offsets in the TOC count from its start, so bytes
  // may be appended but not moved once data() has handed out an offset.
  std::string heap;
  std::string files;
  // Goes into the TOC ahead of the files; left unset, the archive reads as unsigned.
  std::string signature;

  // A label without a branch here is written with the content as it is, which lets the bzip2 case
  // plant bytes of its own. "gzip-bytes" returns early because the label in the TOC must differ
  // from the one passed in.
  std::string data(std::string_view content, const std::string& encoding) {
    std::string stored;
    // Real packages hold zlib streams under the gzip label; "gzip-bytes"
    // stores a true gzip stream under that label.
    if (encoding == "application/x-gzip") stored = fixtures::Zlib(content);
    else if (encoding == "gzip-bytes") return data(content, "application/x-gzip", fixtures::Gzip(content));
    else if (encoding == "application/zlib" || encoding == "application/x-deflate") stored = fixtures::Zlib(content);
    else stored = std::string(content);
    return data(content, encoding, stored);
  }
  // The offset is taken before the append: with 10 bytes already in the heap and 4 stored, the
  // element says offset 10, length 4. Length counts stored bytes and size the unpacked content.
  // Calls joined with + in one expression may run in either order, which moves entries within the
  // heap but keeps each offset true to its own bytes.
  std::string data(std::string_view content, const std::string& encoding, const std::string& stored) {
    size_t off = heap.size();
    heap += stored;
    return "<data><length>" + std::to_string(stored.size()) + "</length><offset>" +
           std::to_string(off) + "</offset><size>" + std::to_string(content.size()) +
           "</size><encoding style=\"" + encoding + "\"/></data>";
  }
  // Inner is either a data element or further file elements, so a directory is made by nesting
  // calls. The name goes into the XML unescaped and must not hold markup characters.
  std::string file(const std::string& name, const std::string& type, const std::string& inner) {
    return "<file><name>" + name + "</name><type>" + type + "</type>" + inner + "</file>";
  }
  std::string toc() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xar><toc>" + signature + files +
           "</toc></xar>";
  }
  // Call this after files and signature are set, since the XML is composed at this moment from
  // what the builder holds.
  std::string archive() const { return fixtures::Xar({.tocXML = toc(), .heap = heap}); }
};

// Facts are collected in a local map and returned only on success. TRY passes the reader's error
// on, so a half-filled map does not reach the test.
base::Result<json::Object> inspectBytes(const std::string& bytes) {
  json::Object info;
  BytesReaderAt r(bytes);
  TRY(inspectPKGReader(r, static_cast<int64_t>(bytes.size()), info));
  return info;
}

// Rows spoil one thing each, so the expected text shows which check stopped the read. The rows for
// the size caps sit one past them: 32 MiB + 1 for the packed TOC and 64 MiB + 1 for the unpacked
// one.
TEST(PKG, HeaderAndTOCErrors) {
  const std::string goodTOC = "<xar><toc></toc></xar>";
  // With the 40 filler bytes this makes 44, enough to pass the size check that stops the 20-byte
  // row, so the magic is what fails.
  std::string zipBytes("PK\x03\x04", 4);
  zipBytes.append(40, 'z');
  struct Case {
    std::string what, bytes, want;
  } cases[] = {
      {"20-byte file", std::string(20, 'x'), "pkg: file too small"},
      {"zip named .pkg", zipBytes, "pkg: invalid XAR magic"},
      {"header size 16", fixtures::Xar({.tocXML = goodTOC, .headerSize = 16}), "pkg: invalid XAR header size 16"},
      {"header size 5000", fixtures::Xar({.tocXML = goodTOC, .headerSize = 5000}), "pkg: invalid XAR header size 5000"},
      {"TOC length 0", fixtures::Xar({.tocXML = goodTOC, .tocLenOverride = 0}), "pkg: XAR TOC size out of range"},
      {"TOC length above 32 MiB", fixtures::Xar({.tocXML = goodTOC, .tocLenOverride = (32u << 20) + 1}),
       "pkg: XAR TOC size out of range"},
      {"uncompressed above 64 MiB", fixtures::Xar({.tocXML = goodTOC, .tocRawOverride = (64u << 20) + 1}),
       "pkg: XAR TOC size out of range"},
      {"TOC past the end", fixtures::Xar({.tocXML = goodTOC, .tocLenOverride = 1000}), "pkg: XAR TOC exceeds file size"},
      {"TOC not zlib", fixtures::Xar({.tocXML = goodTOC, .tocBytes = std::string("plain xml here")}),
       "pkg: decompress XAR TOC: zlib: invalid header"},
      {"TOC one byte", fixtures::Xar({.tocXML = goodTOC, .tocBytes = std::string("x")}),
       "pkg: decompress XAR TOC: unexpected EOF"},
      {"TOC truncated stream", fixtures::Xar({.tocXML = goodTOC, .tocBytes = fixtures::Zlib(goodTOC).substr(0, 8)}),
       "pkg: read XAR TOC XML: unexpected EOF"},
      {"TOC XML broken", fixtures::Xar({.tocXML = "<xar><toc>", .heap = ""}), "pkg: parse XAR TOC XML: "},
      {"TOC bad number", fixtures::Xar({.tocXML = "<xar><toc><file><name>a</name><data><length>x1</length></data></file></toc></xar>"}),
       "pkg: parse XAR TOC XML: "},
  };
  for (const auto& c : cases) {
    auto r = inspectBytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    // A wanted text that ends in a space is only a prefix, because the XML parser's own words
    // follow it. The other rows must match in full.
    if (c.want.back() == ' ') EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.what << ": " << r.error().message();
    else EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  // Through the entry point, the same texts come back.
  auto r = Inspect("x.pkg", std::string(20, 'x'), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pkg: file too small");
}

TEST(PKG, ProductArchive) {
  TocBuilder t;
  // Padding around the title and around the comma is dropped, and the architectures come back
  // sorted: "x86_64 , arm64" gives arm64, then x86_64.
  std::string dist =
      "<?xml version=\"1.0\"?><installer-gui-script minSpecVersion=\"2\">"
      "<title> Example App </title>"
      "<options hostArchitectures=\"x86_64 , arm64\"/>"
      "<product id=\"com.example.app\" version=\"2.0\"/>"
      "<pkg-ref id=\"com.example.pkg\" version=\"9.9\"/>"
      "</installer-gui-script>";
  std::string pinfo =
      "<pkg-info identifier=\"com.example.pkg\" version=\"1.0\" install-location=\"/Applications\">"
      "<payload numberOfFiles=\"3\" installKBytes=\"10\"/>"
      "<bundle id=\"com.example.bundle\" path=\"./Example.app\" CFBundleVersion=\"200\"/>"
      "</pkg-info>";
  // The Payload element is written by hand: one stored byte is said to unpack to 5000. The
  // payload_size of 5000 therefore comes from the size field and not from unpacking the payload.
  t.files = t.file("Distribution", "file", t.data(dist, "application/octet-stream")) +
            t.file("App.pkg", "directory",
                   t.file("PackageInfo", "file", t.data(pinfo, "application/x-gzip")) +
                       t.file("Payload", "file", "<data><length>1</length><offset>0</offset><size>5000</size></data>") +
                       t.file("Scripts", "file", t.data("x", "application/zlib")));
  auto info = inspectBytes(t.archive());
  ASSERT_TRUE(info.ok()) << info.error().message();
  const auto& m = *info;
  EXPECT_EQ(m.at("bundle_id"), json::Value("com.example.app"));
  EXPECT_EQ(m.at("version"), json::Value("2.0"));
  EXPECT_EQ(m.at("build"), json::Value("200"));
  EXPECT_EQ(m.at("bundle_name"), json::Value("Example App"));
  EXPECT_EQ(m.at("display_name"), json::Value("Example App"));
  // Nothing in the archive names a platform, so this value is supplied by the reader itself.
  EXPECT_EQ(m.at("supported_platforms"), json::Value(json::Array{json::Value("MacOSX")}));
  EXPECT_EQ(m.at("architectures"), json::Value(json::Array{json::Value("arm64"), json::Value("x86_64")}));
  // Directories count too: Distribution, App.pkg, PackageInfo, Payload and Scripts make five.
  EXPECT_EQ(m.at("file_count"), json::Value(5));
  const auto& pkg = *m.at("pkg").asObject();
  EXPECT_EQ(pkg.at("format"), json::Value("xar"));
  EXPECT_EQ(pkg.at("has_distribution"), json::Value(true));
  EXPECT_EQ(pkg.at("has_package_info"), json::Value(true));
  EXPECT_EQ(pkg.at("components"), json::Value(json::Array{json::Value("App.pkg")}));
  EXPECT_EQ(pkg.at("payload_size"), json::Value(5000));
  EXPECT_EQ(pkg.at("install_location"), json::Value("/Applications"));
  EXPECT_EQ(pkg.at("xar_signed"), json::Value(false));
  // Without a signature the key is left out, not set to null or to an empty list.
  EXPECT_EQ(m.count("signing_certificates"), 0u);
}

TEST(PKG, ComponentPackageAndArchitectures) {
  TocBuilder t;
  // With no Distribution the facts come from here: the bundle path "./Example.app" gives the name
  // "Example", the package identifier gives the id, and with no CFBundleVersion the build repeats
  // version 1.5. The bundle is found although it sits inside bundle-version.
  std::string pinfo =
      "<pkg-info identifier=\"com.example.c\" version=\"1.5\">"
      "<bundle-version><bundle id=\"\" path=\"./Example.app\"/></bundle-version></pkg-info>";
  t.files = t.file("PackageInfo", "file", t.data(pinfo, "application/x-deflate")) +
            t.file("Payload", "file", "<data><length>1</length><offset>0</offset><size>7</size></data>");
  auto m = inspectBytes(t.archive());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->at("bundle_name"), json::Value("Example"));
  EXPECT_EQ(m->at("display_name"), json::Value("Example"));
  EXPECT_EQ(m->at("bundle_id"), json::Value("com.example.c"));
  EXPECT_EQ(m->at("version"), json::Value("1.5"));
  EXPECT_EQ(m->at("build"), json::Value("1.5"));
  // Unknown architectures are an empty array, so the key is present even when no Distribution
  // lists them.
  EXPECT_EQ(m->at("architectures"), json::Value(json::Array{}));
  const auto& pkg = *m->at("pkg").asObject();
  EXPECT_EQ(pkg.at("has_distribution"), json::Value(false));
  EXPECT_EQ(pkg.at("payload_size"), json::Value(7));
  EXPECT_EQ(pkg.at("components"), json::Value(json::Array{}));  // a top-level Payload names none

  // Commas and blanks both separate, alone or in runs, and the trailing commas of the last form
  // add no empty entry.
  for (const char* archs : {"arm64,x86_64", "x86_64 , arm64", " arm64  x86_64,,"}) {
    TocBuilder d;
    std::string dist = std::string("<x><options hostArchitectures=\"") + archs + "\"/></x>";
    d.files = d.file("Distribution", "file", d.data(dist, ""));
    auto r = inspectBytes(d.archive());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at("architectures"), json::Value(json::Array{json::Value("arm64"), json::Value("x86_64")})) << archs;
  }
}

// The package tools write zlib streams under the gzip label; true gzip
// streams under it still read.
TEST(PKG, GzipLabelIsDecidedByTheFirstBytes) {
  // There is no product element in this test, so the id comes from the bundle, com.example.z.app,
  // ahead of the package's com.example.z. The version still comes from pkg-info and the build, 31,
  // from the bundle.
  std::string pinfo =
      "<pkg-info identifier=\"com.example.z\" version=\"3.1\" install-location=\"/Applications\">"
      "<bundle id=\"com.example.z.app\" path=\"./Zed.app\" CFBundleVersion=\"31\"/></pkg-info>";
  std::string dist = "<x><title>Zed</title><options hostArchitectures=\"arm64,x86_64\"/></x>";
  struct Case {
    const char* what;
    std::string pinfo, dist;
  } cases[] = {
      {"zlib 78 9c", fixtures::Zlib(pinfo, 6), fixtures::Zlib(dist, 6)},
      {"zlib 78 da", fixtures::Zlib(pinfo, 9), fixtures::Zlib(dist, 9)},
      {"gzip", fixtures::Gzip(pinfo), fixtures::Gzip(dist)},
  };
  // Levels 6 and 9 must give different second header bytes, 9c and da. These checks keep the first
  // two rows from quietly testing the same stream header.
  ASSERT_EQ(cases[0].pinfo.substr(0, 2), std::string("\x78\x9c", 2));
  ASSERT_EQ(cases[1].pinfo.substr(0, 2), std::string("\x78\xda", 2));
  for (const auto& c : cases) {
    TocBuilder t;
    // The three-argument data() keeps the label fixed while the stored bytes change by row. The
    // plain text passed first serves only for the size field.
    t.files = t.file("Distribution", "file", t.data(dist, "application/x-gzip", c.dist)) +
              t.file("Zed.pkg", "directory",
                     t.file("PackageInfo", "file", t.data(pinfo, "application/x-gzip", c.pinfo)));
    auto m = inspectBytes(t.archive());
    ASSERT_TRUE(m.ok()) << c.what << ": " << m.error().message();
    EXPECT_EQ(m->at("bundle_id"), json::Value("com.example.z.app")) << c.what;
    EXPECT_EQ(m->at("version"), json::Value("3.1")) << c.what;
    EXPECT_EQ(m->at("build"), json::Value("31")) << c.what;
    EXPECT_EQ(m->at("bundle_name"), json::Value("Zed")) << c.what;
    EXPECT_EQ(m->at("architectures"), json::Value(json::Array{json::Value("arm64"), json::Value("x86_64")})) << c.what;
    EXPECT_EQ(m->at("pkg").asObject()->at("install_location"), json::Value("/Applications")) << c.what;
  }
}

// The archive is a stored constant that TocBuilder had no part in, so the reader is also held to a
// layout other than the one the helper writes.
TEST(PKG, ArchiveWrittenByBsdtar) {
  auto r = Inspect("Zed.pkg", std::string(fixtures::kBsdtarProductPkg), "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& m = r->Info;
  EXPECT_EQ(m.at("bundle_id"), json::Value("com.example.zed"));
  EXPECT_EQ(m.at("version"), json::Value("4.2"));
  EXPECT_EQ(m.at("build"), json::Value("420"));
  EXPECT_EQ(m.at("bundle_name"), json::Value("Zed Editor"));
  EXPECT_EQ(m.at("architectures"), json::Value(json::Array{json::Value("arm64"), json::Value("x86_64")}));
  EXPECT_EQ(m.at("file_count"), json::Value(4));
  const auto& pkg = *m.at("pkg").asObject();
  EXPECT_EQ(pkg.at("install_location"), json::Value("/Applications"));
  EXPECT_EQ(pkg.at("components"), json::Value(json::Array{json::Value("Zed.pkg")}));
  EXPECT_EQ(pkg.at("payload_size"), json::Value(200));
}

TEST(PKG, EntriesThatAreSkipped) {
  TocBuilder t;
  // If the bzip2 entry were decoded, "T" would turn up as bundle_name.
  std::string dist = "<x><title>T</title></x>";
  // The length 16777217 is one byte over 16 MiB. The last offset, 9223372036854775800, is 7 below
  // the largest int64, so adding the length of 10 to it would overflow. The PackageInfo entry
  // borrows the first 4 heap bytes, a stream cut off just after it begins.
  t.files =
      // bzip2 is not decoded: stored bytes fail as XML and count for nothing.
      t.file("Distribution", "file", t.data(fixtures::Zlib(dist), "application/x-bzip2")) +
      // Out of bounds, negative, too large, absent length.
      t.file("Distribution", "file", "<data><length>10</length><offset>99999</offset></data>") +
      t.file("Distribution", "file", "<data><length>10</length><offset>-1</offset></data>") +
      t.file("Distribution", "file", "<data><length>16777217</length><offset>0</offset></data>") +
      t.file("Distribution", "file", "<data><length>0</length><offset>0</offset></data>") +
      t.file("Distribution", "file",
             "<data><length>10</length><offset>9223372036854775800</offset></data>") +
      // Broken gzip stream.
      t.file("PackageInfo", "file", "<data><length>4</length><offset>0</offset><encoding style=\"application/x-gzip\"/></data>");
  auto m = inspectBytes(t.archive());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->at("bundle_name"), json::Value(""));
  // Presence is decided by the names in the TOC, so both flags are true although none of the
  // entries could be read.
  EXPECT_EQ(m->at("pkg").asObject()->at("has_distribution"), json::Value(true));
  EXPECT_EQ(m->at("pkg").asObject()->at("has_package_info"), json::Value(true));

  // Ten bytes stand for a whole file whose heap starts at 2. An entry of length 5 at offset 8
  // would cover bytes 10 to 14 and lies outside. With INT64_MAX as the offset, adding the heap
  // start would overflow, so the bounds check has to hold without that sum.
  BytesReaderAt r(std::string_view("0123456789"));
  struct Case {
    // The initialisers give length, offset, size and encoding, in that order.
    xarData d;
    const char* want;
  } cases[] = {{{0, 0, 0, ""}, "invalid xar entry bounds"},
               {{(16 << 20) + 1, 0, 0, ""}, "invalid xar entry bounds"},
               {{1, -1, 0, ""}, "invalid xar entry bounds"},
               {{5, 8, 0, ""}, "xar entry out of bounds"},
               {{5, INT64_MAX, 0, ""}, "xar entry out of bounds"}};
  for (const auto& c : cases) {
    auto e = readXarEntry(r, 2, 10, c.d);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message(), c.want);
  }
  // An entry without a data element gets the same error as one of zero length.
  EXPECT_EQ(readXarEntry(r, 0, 10, std::nullopt).error().message(), "invalid xar entry bounds");
  // Heap start 2 plus offset 1 is file byte 3, and three bytes from there are "345". The padded,
  // mixed-case label still yields the stored bytes unchanged.
  EXPECT_EQ(*readXarEntry(r, 2, 10, xarData{3, 1, 3, " Application/Octet-Stream "}), "345");
}

// Five certificate elements yield two certificates: the repeat of the first is dropped, and so are
// the text that is not Base64 and the Base64 that holds no certificate. The order of first
// appearance is kept.
TEST(PKG, SignatureCertificates) {
  auto a = fixtures::MakeCert("Developer ID Installer: A", false, nullptr, "AAAAAAAAAA", 5);
  auto b = fixtures::MakeCert("Developer ID CA", true, nullptr, "", 6);
  std::string aB64 = base::Base64Encode(fixtures::DER(a.cert.get()));
  std::string wrapped;
  // Breaks the Base64 every 64 characters with a newline, a tab and a space, as pretty-printed XML
  // would. The second copy is left unbroken, so the two match only once the white space is out of
  // the way.
  for (size_t i = 0; i < aB64.size(); i += 64) wrapped += aB64.substr(i, 64) + "\n\t ";
  TocBuilder t;
  t.signature = "<signature style=\"RSA\"><KeyInfo><X509Data>"
                "<X509Certificate>" + wrapped + "</X509Certificate>"
                "<X509Certificate>" + base::Base64Encode(fixtures::DER(b.cert.get())) + "</X509Certificate>"
                "<X509Certificate>" + aB64 + "</X509Certificate>"
                "<X509Certificate>not base64</X509Certificate>"
                "<X509Certificate>" + base::Base64Encode("not a cert") + "</X509Certificate>"
                "</X509Data></KeyInfo></signature>";
  std::string bytes = t.archive();
  auto r = Inspect("Signed.pkg", bytes, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->SigningCertificates.size(), 2u);
  EXPECT_EQ(r->SigningCertificates[0].CommonName, "Developer ID Installer: A");
  EXPECT_EQ(r->SigningCertificates[1].CommonName, "Developer ID CA");
  EXPECT_EQ(r->Info.at("pkg").asObject()->at("xar_signed"), json::Value(true));
  // The same two certificates must appear in the facts map and in the result's own list.
  EXPECT_EQ(r->Info.at("signing_certificates").asArray()->size(), 2u);

  TocBuilder bad;
  // A signature element alone makes the package count as signed. With no readable certificate
  // inside, the list stays empty and the key is left out, yet the read succeeds.
  bad.signature = "<signature><KeyInfo><X509Data><X509Certificate>?!?</X509Certificate></X509Data></KeyInfo></signature>";
  auto r2 = Inspect("Bad.pkg", bad.archive(), "");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Info.at("pkg").asObject()->at("xar_signed"), json::Value(true));
  EXPECT_EQ(r2->Info.count("signing_certificates"), 0u);
  EXPECT_TRUE(r2->SigningCertificates.empty());
}

// Small crafted packages that used to inflate for hours or take gigabytes
// end with a clear error.
TEST(PKG, CraftedPackagesAreRefusedPromptly) {
  // With the enclosing xar and toc tags the count is 300003, over the cap of 300000. The repeated
  // tags pack so well that the file stays small.
  std::string elements = "<xar><toc>";
  for (int i = 0; i < 300001; ++i) elements += "<a/>";
  elements += "</toc></xar>";
  struct Case {
    const char* what;
    std::string bytes, want;
  } cases[] = {
      {"entries all pointing at one bomb", fixtures::BombPkg(2000),
       "pkg: xar entries inflate beyond the 16 MiB one inspection may read"},
      {"TOC of 20001 records", fixtures::ManyRecordsPkg(20001),
       "pkg: parse XAR TOC XML: more than 20000 file records"},
      {"TOC of 300001 elements", fixtures::Xar({.tocXML = elements}),
       "pkg: parse XAR TOC XML: more than 300000 elements"},
  };
  for (const auto& c : cases) {
    // Holds the inputs under 1 MiB, which shows that the refusal comes from what they unpack to
    // and not from their own size.
    EXPECT_LT(c.bytes.size(), 1u << 20) << c.what;
    auto r = Inspect("crafted.pkg", c.bytes, "");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  // Within the caps the same shapes still read.
  EXPECT_TRUE(inspectBytes(fixtures::BombPkg(1, 8)).ok());
  // The cap is inclusive: 20000 records pass where 20001 fail.
  auto m = inspectBytes(fixtures::ManyRecordsPkg(20000));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->at("file_count"), json::Value(20000));

  // A Distribution of too many elements is skipped like any unreadable one.
  TocBuilder t;
  // The element cap that is fatal in the TOC costs only the entry here. The search goes on to the
  // next Distribution, so the name is "Small" and not "Big".
  std::string dist = "<x><title>Big</title>";
  for (int i = 0; i < 300001; ++i) dist += "<a/>";
  dist += "</x>";
  t.files = t.file("Distribution", "file", t.data(dist, "application/x-gzip")) +
            t.file("Distribution", "file", t.data("<x><title>Small</title></x>", "application/x-gzip"));
  auto skipped = inspectBytes(t.archive());
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(skipped->at("bundle_name"), json::Value("Small"));
}

TEST(PKG, TruncationsNeverCrash) {
  TocBuilder t;
  t.files = t.file("Distribution", "file", t.data("<x><title>T</title></x>", "application/x-gzip"));
  std::string bytes = t.archive();
  // Tries each prefix from the empty input to the whole archive. The results are dropped because
  // only a crash would count as failure here.
  for (size_t n = 0; n <= bytes.size(); ++n) (void)inspectBytes(bytes.substr(0, n));
  // Detected by content when the name says nothing.
  auto r = Inspect("installer", bytes, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Kind, "pkg");
  EXPECT_EQ(r->Info.at("bundle_name"), json::Value("T"));
}

}  // namespace
}  // namespace vellumar::inspect
