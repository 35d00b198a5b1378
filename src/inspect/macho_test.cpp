#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "inspect/internal.h"
#include "inspect/test_fixtures.h"
#include "inspect/tool_fixtures.h"

namespace vellumar::inspect {
namespace {

using fixtures::Fat;
using fixtures::FatEntry;
using fixtures::Thin;
using fixtures::ThinSpec;

// One signer chain shared by the tests: leaf signed by an intermediate
// signed by a root.
struct Chain {
  fixtures::Made root = fixtures::MakeCert("Test Root CA", true, nullptr, "", 1);
  fixtures::Made mid = fixtures::MakeCert("Test WWDR CA", true, &root, "", 2);
  fixtures::Made leaf = fixtures::MakeCert("Apple Distribution: Test", false, &mid, "TEAM123456", 3);
  std::string cms = fixtures::SignCMS(leaf, {mid.cert.get(), root.cert.get()}, "code directory", true);
};
const Chain& chain() {
  static Chain c;
  return c;
}

machoScan scanBytes(std::string_view data, bool* found = nullptr, size_t chunk = SIZE_MAX) {
  machoScan rec;
  MemoryStream s(data, chunk);
  bool f = scanMachOStream(s, rec);
  if (found) *found = f;
  return rec;
}

TEST(MachO, ArchNames) {
  struct Case {
    uint32_t cpu;
    const char* want;
  } cases[] = {{7, "i386"},          {12, "arm"},          {0x01000007, "x86_64"},
               {0x0100000C, "arm64"}, {0x0200000C, "arm64_32"}, {18, "cpu_0x12"},
               {0xFFFFFFFF, "cpu_0xffffffff"}};
  for (const auto& c : cases) EXPECT_EQ(archName(c.cpu), c.want);
}

TEST(MachO, UniversalTwoSlicesSameSignerCountsEachCertOnce) {
  const auto& c = chain();
  std::string sig = fixtures::Superblob(c.cms);
  ThinSpec x86{.cpu = 0x01000007, .signature = sig};
  ThinSpec arm{.cpu = 0x0100000C, .signature = sig, .padding = 10000};
  for (bool is64 : {false, true}) {
    for (size_t chunk : {size_t(SIZE_MAX), size_t(7)}) {  // short reads must not matter
      bool found = false;
      auto rec = scanBytes(Fat({{0x01000007, Thin(x86)}, {0x0100000C, Thin(arm)}}, is64), &found,
                           chunk);
      EXPECT_TRUE(found);
      EXPECT_EQ(rec.archs, (std::set<std::string>{"arm64", "x86_64"}));
      EXPECT_TRUE(rec.hasCodeSignature);
      EXPECT_EQ(rec.codeSignatureSize, sig.size());
      ASSERT_EQ(rec.certs.size(), 3u);
      // Leaves first, then authorities in the order found.
      EXPECT_EQ(rec.certs[0].CommonName, "Apple Distribution: Test");
      EXPECT_EQ(rec.certs[0].TeamID, "TEAM123456");
      // Authorities keep the order in which the CMS blob lists them.
      size_t midAt = c.cms.find(fixtures::DER(c.mid.cert.get()));
      size_t rootAt = c.cms.find(fixtures::DER(c.root.cert.get()));
      ASSERT_NE(midAt, std::string::npos);
      ASSERT_NE(rootAt, std::string::npos);
      EXPECT_EQ(rec.certs[1].CommonName, midAt < rootAt ? "Test WWDR CA" : "Test Root CA");
      EXPECT_EQ(rec.certs[2].CommonName, midAt < rootAt ? "Test Root CA" : "Test WWDR CA");
      EXPECT_EQ(rec.certs[0].SHA256, fixtures::SHA256Hex(fixtures::DER(c.leaf.cert.get())));
      EXPECT_EQ(rec.seenCerts.size(), 3u);
    }
  }
}

TEST(MachO, ThinImagesInEveryWidthAndByteOrder) {
  const auto& c = chain();
  std::string sig = fixtures::Superblob(c.cms);
  for (bool is64 : {false, true}) {
    for (bool little : {false, true}) {
      ThinSpec t{.cpu = 12, .is64 = is64, .little = little, .cryptID = 1, .signature = sig,
                 .padding = 5000};
      auto rec = scanBytes(Thin(t));
      EXPECT_EQ(rec.archs, std::set<std::string>{"arm"}) << is64 << little;
      EXPECT_TRUE(rec.encrypted);
      EXPECT_EQ(rec.cryptID, 1u);
      EXPECT_EQ(rec.certs.size(), 3u);
    }
  }
}

TEST(MachO, FairPlayMarker) {
  struct Case {
    bool is64;
    std::optional<uint32_t> id;
    bool encrypted;
    uint32_t cryptID;
  } cases[] = {{true, 1, true, 1},  {false, 1, true, 1},       {true, 0, false, 0},
               {false, 0, false, 0}, {true, std::nullopt, false, 0}, {true, 7, true, 7}};
  for (const auto& c : cases) {
    auto rec = scanBytes(Thin({.is64 = c.is64, .cryptID = c.id}));
    EXPECT_EQ(rec.encrypted, c.encrypted);
    EXPECT_EQ(rec.cryptID, c.cryptID);
    EXPECT_FALSE(rec.hasCodeSignature);
  }
}

TEST(MachO, FatTableCapsAndSkippedSlices) {
  // 40 announced entries: only the first 32 are read.
  std::vector<FatEntry> many;
  for (uint32_t i = 0; i < 40; ++i) many.push_back({100 + i, Thin({.cpu = 100 + i})});
  auto rec = scanBytes(Fat(many));
  EXPECT_EQ(rec.archs.size(), 32u);
  EXPECT_TRUE(rec.archs.count("cpu_0x83"));   // entry 32 (0x64 + 31)
  EXPECT_FALSE(rec.archs.count("cpu_0x84"));  // entry 33

  // A slice below 28 bytes and one pointing into the fat table: names are
  // recorded, neither slice is scanned.
  std::string sig = fixtures::Superblob(chain().cms);
  auto rec2 = scanBytes(Fat({{7, Thin({.cpu = 0x0100000C, .signature = sig}), 0, 20},
                             {0x01000007, Thin({.cpu = 0x0200000C, .signature = sig}), 8, 0}}));
  EXPECT_EQ(rec2.archs, (std::set<std::string>{"i386", "x86_64"}));
  EXPECT_TRUE(rec2.certs.empty());
  EXPECT_FALSE(rec2.hasCodeSignature);

  // Slices listed out of order are visited in ascending offset order; a
  // slice overlapping one already passed is skipped.
  std::string a = Thin({.cpu = 7, .cryptID = 3});
  std::string b = Thin({.cpu = 12});
  std::string img = Fat({{7, a}, {12, b}});
  // Swap the table entries so the later slice is listed first.
  std::string swapped = img;
  swapped.replace(8, 20, img.substr(28, 20));
  swapped.replace(28, 20, img.substr(8, 20));
  auto rec3 = scanBytes(swapped);
  EXPECT_EQ(rec3.archs, (std::set<std::string>{"arm", "i386"}));
  EXPECT_EQ(rec3.cryptID, 3u);

  // A table that announces more entries than the data holds keeps the whole
  // ones and never reads past the end.
  std::string cut = Fat({{7, a}}, false, false, 5).substr(0, 8 + 20 + 10);
  auto rec4 = scanBytes(cut);
  EXPECT_EQ(rec4.archs, std::set<std::string>{"i386"});

  // Little-endian fat headers are read too.
  auto rec5 = scanBytes(Fat({{7, a}}, false, true));
  EXPECT_EQ(rec5.archs, std::set<std::string>{"i386"});
  EXPECT_EQ(rec5.cryptID, 3u);
}

TEST(MachO, OversizedAndLyingSignatures) {
  // 20 MiB announced: recorded, never read.
  auto rec = scanBytes(Thin({.signature = "x", .sigSizeOverride = 20u << 20}));
  EXPECT_TRUE(rec.hasCodeSignature);
  EXPECT_EQ(rec.codeSignatureSize, 20971520u);
  EXPECT_TRUE(rec.certs.empty());

  // A signature running past the end of the data: recorded, no certs.
  std::string sig = fixtures::Superblob(chain().cms);
  auto rec2 = scanBytes(Thin({.signature = sig.substr(0, 100),
                              .sigSizeOverride = static_cast<uint32_t>(sig.size())}));
  EXPECT_TRUE(rec2.hasCodeSignature);
  EXPECT_TRUE(rec2.certs.empty());

  // Inside a fat slice, a signature past the slice's end is not fetched.
  std::string thin = Thin({.signature = sig, .padding = 8000});
  auto rec3 = scanBytes(Fat({{0x0100000C, thin, 0, thin.size() - 10}}));
  EXPECT_TRUE(rec3.hasCodeSignature);
  EXPECT_TRUE(rec3.certs.empty());

  // Superblob index counts of 0 and 2000 give no certificates.
  for (uint32_t count : {0u, 2000u}) {
    std::string bad = sig;
    fixtures::set32(bad, 8, count, false);
    machoScan r;
    parseCodeSignatureBlob(bad, r);
    EXPECT_TRUE(r.certs.empty()) << count;
  }
  // Slot offsets and lengths that point outside the blob are ignored.
  std::string lying = sig;
  fixtures::set32(lying, 12 + 8 + 4, 0xFFFFFFF0, false);
  machoScan r;
  parseCodeSignatureBlob(lying, r);
  EXPECT_TRUE(r.certs.empty());
  std::string longWrapper = sig;
  size_t wrapAt = longWrapper.find(std::string("\xFA\xDE\x0B\x01", 4));
  fixtures::set32(longWrapper, wrapAt + 4, 0x7FFFFFFF, false);
  parseCodeSignatureBlob(longWrapper, r);
  EXPECT_TRUE(r.certs.empty());
}

TEST(MachO, TinyAndBrokenExecutables) {
  bool found = true;
  scanBytes("", &found);
  EXPECT_FALSE(found);
  auto rec = scanBytes("ABCDE", &found);
  EXPECT_TRUE(found);
  EXPECT_TRUE(rec.archs.empty());

  // Truncated load-command area: scanned as far as it goes.
  std::string t = Thin({.cryptID = 9, .signature = fixtures::Superblob(chain().cms)});
  auto rec2 = scanBytes(t.substr(0, 32 + 10));
  EXPECT_EQ(rec2.archs, std::set<std::string>{"arm64"});
  EXPECT_FALSE(rec2.encrypted);

  // Commands whose size is below 8 or beyond the area end the walk.
  std::string zeroSize = Thin({.cryptID = 9});
  fixtures::set32(zeroSize, 32 + 4, 0, true);
  EXPECT_FALSE(scanBytes(zeroSize).encrypted);
  std::string huge = Thin({.cryptID = 9});
  fixtures::set32(huge, 32 + 4, 0xFFFFFFF0, true);
  EXPECT_FALSE(scanBytes(huge).encrypted);
  // A header claiming 4 billion commands and a huge command area stays
  // bounded by the data present.
  std::string lying = Thin({.cryptID = 9});
  fixtures::set32(lying, 16, 0xFFFFFFFF, true);
  fixtures::set32(lying, 20, 0xFFFFFFFF, true);
  auto rec3 = scanBytes(lying);
  EXPECT_TRUE(rec3.encrypted);

  // Not a Mach-O at all.
  EXPECT_TRUE(scanBytes(std::string(4096, 'z')).archs.empty());
}

TEST(MachO, LeavesComeFirstWhateverTheBlobOrder) {
  const auto& c = chain();
  auto other = fixtures::MakeCert("Second Leaf", false, &c.mid, "", 9);
  std::string cms = fixtures::SignCMSOrdered(
      c.leaf, {c.root.cert.get(), c.leaf.cert.get(), c.mid.cert.get(), other.cert.get()}, "cd");
  auto certs = parseCMSSignedDataCerts(cms);
  ASSERT_EQ(certs.size(), 4u);
  // The encoder may reorder the set; expect leaves, then authorities, each
  // in the order they appear in the blob.
  auto pos = [&](const fixtures::Made& m) { return cms.find(fixtures::DER(m.cert.get())); };
  std::vector<std::pair<size_t, std::string>> leaves{{pos(c.leaf), "leaf"}, {pos(other), "other"}};
  std::vector<std::pair<size_t, std::string>> cas{{pos(c.root), "root"}, {pos(c.mid), "mid"}};
  std::sort(leaves.begin(), leaves.end());
  std::sort(cas.begin(), cas.end());
  std::map<std::string, std::string> byDER{{fixtures::DER(c.leaf.cert.get()), "leaf"},
                                           {fixtures::DER(other.cert.get()), "other"},
                                           {fixtures::DER(c.root.cert.get()), "root"},
                                           {fixtures::DER(c.mid.cert.get()), "mid"}};
  std::vector<std::string> got, want;
  for (const auto& x : certs) got.push_back(byDER[x.DER()]);
  for (auto& l : leaves) want.push_back(l.second);
  for (auto& a : cas) want.push_back(a.second);
  EXPECT_EQ(got, want);
}

// Signatures made by the signing tool are BER with indefinite lengths and
// the wrapper blob is padded with zeros after the envelope.
TEST(MachO, IndefiniteLengthSignatureInsideSuperblob) {
  const auto& c = chain();
  std::string ber = fixtures::SignCMSStreamed(c.leaf, {c.root.cert.get(), c.mid.cert.get()}, "cd");
  ASSERT_EQ(ber.substr(0, 2), std::string("\x30\x80", 2));
  auto direct = parseCMSSignedDataCerts(ber);
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_EQ(direct[0].DER(), fixtures::DER(c.leaf.cert.get()));

  std::string padded = ber + std::string(13, '\0');
  auto rec = scanBytes(Thin({.signature = fixtures::Superblob(padded)}));
  ASSERT_EQ(rec.certs.size(), 3u);
  EXPECT_EQ(rec.certs[0].CommonName, "Apple Distribution: Test");
  EXPECT_EQ(rec.certs[0].TeamID, "TEAM123456");
  std::set<std::string> cas{rec.certs[1].CommonName, rec.certs[2].CommonName};
  EXPECT_EQ(cas, (std::set<std::string>{"Test Root CA", "Test WWDR CA"}));

  // The same signer in both slices of a universal image still counts once.
  std::string slice = Thin({.signature = fixtures::Superblob(ber)});
  auto fat = scanBytes(Fat({{0x01000007, slice}, {0x0100000C, slice}}));
  EXPECT_EQ(fat.certs.size(), 3u);

  // The command-line signing tool's envelope, as it wrote it.
  auto cli = scanBytes(fixtures::kOpensslSignedThin);
  EXPECT_TRUE(cli.hasCodeSignature);
  ASSERT_EQ(cli.certs.size(), 1u);
  EXPECT_EQ(cli.certs[0].CommonName, "Apple Development: Fuzz");

  // Truncations and a missing end-of-contents marker decode to nothing.
  for (size_t n = 0; n < ber.size(); n += 61) EXPECT_TRUE(parseCMSSignedDataCerts(ber.substr(0, n)).empty());
  // Deeply nested indefinite elements are refused without recursing far.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += std::string("\x30\x80", 2);
  EXPECT_TRUE(parseCMSSignedDataCerts(deep).empty());
}

TEST(MachO, CMSCertificateExtraction) {
  const auto& c = chain();
  auto certs = parseCMSSignedDataCerts(c.cms);
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0].DER(), fixtures::DER(c.leaf.cert.get()));
  EXPECT_TRUE(parseCMSSignedDataCerts("").empty());
  EXPECT_TRUE(parseCMSSignedDataCerts(std::string(100, '\x30')).empty());
  // Any truncation gives no certificates and no crash.
  for (size_t n = 0; n < c.cms.size(); n += 97) parseCMSSignedDataCerts(c.cms.substr(0, n));
  // Not signed data (content type changed).
  std::string other = c.cms;
  size_t oid = other.find(std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9));
  ASSERT_NE(oid, std::string::npos);
  other[oid + 8] = 0x03;
  EXPECT_TRUE(parseCMSSignedDataCerts(other).empty());
}

}  // namespace
}  // namespace vellumar::inspect
