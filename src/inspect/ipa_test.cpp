/*
 * Builds small archives in a scratch directory, runs inspectIPA, Inspect or InspectFile on them
 * and compares the members of the resulting map. makeZip turns a list of entries into archive
 * bytes and inspectZip adds the inspection for cases that must succeed; cases that must fail call
 * inspectIPA directly to see the error. The order of entries matters in several tests, because the
 * choice of bundle and profile depends on it. The last test writes an archive of more than 4 GiB
 * and measures in a child process how much memory its inspection takes, with holes punched into
 * the file during writing to spare the disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "inspect/inspect.h"
#include "inspect/internal.h"
#include "inspect/test_fixtures.h"
#include "testutil/child_memory.h"

namespace vellumar::inspect {
namespace {

// Creates the directory on every call, so it comes back if a test has removed it, as the large
// archive test does.
std::string tmpDir() {
  const char* t = std::getenv("VELLUMAR_TEST_TMP");
  std::string base = t && *t ? t : "/tmp";
  std::filesystem::create_directories(base);
  std::string dir = base + "/inspect-ipa-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// One archive member. A name that ends in a slash becomes a directory and its data is ignored.
struct Entry {
  std::string name;
  std::string data;
};

// Takes the result without a check, so the dictionary must be one that can be written as XML.
std::string infoPlist(plist::Dict d) { return *plist::ToXML(plist::Value(std::move(d))); }

// Writes an archive with the given entries and answers its bytes.
std::string makeZip(const std::vector<Entry>& entries) {
  // Gives each archive of this process its own file name; the process id in the directory
  // separates it from other processes.
  static int n = 0;
  std::string path = tmpDir() + "/z" + std::to_string(n++) + ".zip";
  auto w = zip::Writer::Create(path);
  EXPECT_TRUE(w.ok());
  for (const auto& e : entries) {
    // The writer's calls answer an Error that tests true on failure, hence EXPECT_FALSE for
    // success here and below.
    if (!e.name.empty() && e.name.back() == '/') EXPECT_FALSE(w->AddDirectory(e.name));
    else EXPECT_FALSE(w->Add(e.name, e.data));
  }
  EXPECT_FALSE(w->Close());
  std::string bytes;
  {
    std::ifstream f(path, std::ios::binary);  // closed before the file goes (Windows)
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::remove(path);
  return bytes;
}

// For inputs that must be accepted. A failure is recorded but does not stop the test, which then
// goes on with whatever is in the map.
json::Object inspectZip(const std::vector<Entry>& entries) {
  json::Object info;
  auto err = inspectIPA(makeZip(entries), info);
  EXPECT_FALSE(err) << err.message();
  return info;
}

// Small crafted archives whose entries inflate to far more than they hold
// end with a clear error instead of minutes of work and gigabytes.
TEST(IPA, CraftedEntriesAreRefusedPromptly) {
  // `want` is the complete message, including the entry it blames. In the last case two entries of
  // 9 MiB each fit alone but not together: the first leaves 7 MiB, so the profile is the one
  // refused.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {"Info.plist of 70000 <true/>",
       {{"Payload/A.app/Info.plist", fixtures::TruePlist(70000)}},
       "ipa: Payload/A.app/Info.plist: plist: more than 65536 objects"},
      {"Info.plist beyond the budget",
       {{"Payload/A.app/Info.plist", std::string((16u << 20) + 1, ' ')}},
       "ipa: Payload/A.app/Info.plist inflates beyond the 16 MiB one inspection may read"},
      {"Info.plist and profile together beyond the budget",
       {{"Payload/A.app/Info.plist", std::string(9u << 20, ' ')},
        {"Payload/A.app/embedded.mobileprovision", std::string(9u << 20, ' ')}},
       "ipa: Payload/A.app/embedded.mobileprovision inflates beyond the 16 MiB one inspection may read"},
  };
  for (const auto& c : cases) {
    std::string zip = makeZip(c.entries);
    // Makes sure the input really is small, so that the refusal is about the inflated size and not
    // the archive's own.
    EXPECT_LT(zip.size(), 1u << 20) << c.what;
    json::Object info;
    auto err = inspectIPA(zip, info);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message(), c.want) << c.what;
  }
  // An executable of zeros deflated a thousandfold, signed at its far end:
  // the scan stops before inflating all of it and reports what it read.
  {
    // Has to exceed the scan limit of 64 MiB plus 32 times the compressed size. 80 MiB of zeros
    // deflate to very roughly 80 KiB, which adds only a few MiB to the limit, so the scan ends
    // before the signature.
    const uint64_t exeSize = 80u << 20;
    auto root = fixtures::MakeCert("Bomb Root", true);
    std::string sig = fixtures::Superblob(fixtures::SignCMS(root, {}, "cd", true));
    std::string exe = fixtures::Thin({.signature = sig});
    const uint32_t sigAt = static_cast<uint32_t>(exeSize - sig.size());
    // The signature command is the last 16 bytes before the signature, and its data offset lies 8
    // bytes into it. It is pointed at `sigAt` while the old signature is still attached, because
    // the position is counted back from the end that includes it.
    fixtures::set32(exe, exe.size() - sig.size() - 16 + 8, sigAt, true);
    exe.resize(exe.size() - sig.size());
    // Fills the gap with zeros up to `sigAt`, so that the signature appended next ends exactly at
    // `exeSize`.
    exe.resize(sigAt, '\0');
    exe += sig;
    const std::string plist = infoPlist({{"CFBundleExecutable", plist::Value("B")}});
    std::string zip = makeZip({{"Payload/B.app/Info.plist", plist}, {"Payload/B.app/B", exe}});
    EXPECT_LT(zip.size(), 1u << 20);
    json::Object info;
    ASSERT_FALSE(inspectIPA(zip, info));
    // The load commands sit at the start and are read, so the signature is known to exist. Its
    // certificates lie beyond the limit and are missing, yet the scan counts as having found the
    // executable.
    EXPECT_EQ(info.at("code_signature").asObject()->at("load_command"), json::Value(true));
    EXPECT_EQ(info.count("signing_certificates"), 0u);
    EXPECT_EQ(info.count("macho_error"), 0u);
    // Stored, the same executable is read to its end.
    EXPECT_EQ(executableScanLimit({.size = exeSize, .compressedSize = exeSize, .method = 0}), UINT64_MAX);
    // For a compressed entry of 1 MiB the limit is 64 + 32 = 96 MiB.
    EXPECT_EQ(executableScanLimit({.size = exeSize, .compressedSize = 1u << 20, .method = 8}),
              kMinExecutableScan + 32 * (1u << 20));
  }

  // Just below the object cap still reads.
  auto info = inspectZip({{"Payload/A.app/Info.plist", fixtures::TruePlist(1000)}});
  EXPECT_EQ(info.at("app_bundle"), json::Value("A.app"));
}

// A top-level bundle wins wherever it is listed; among bundles of the same rank the first in the
// directory wins, not the first by name.
TEST(IPA, BundleChoice) {
  // All bundles share one Info.plist, so app_bundle alone shows which was chosen.
  const std::string p = infoPlist({{"CFBundleIdentifier", plist::Value("id")}});
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* bundle;
  } cases[] = {
      {"top level wins over a nested one listed first",
       {{"Payload/A.app/Watch/W.app/Info.plist", p}, {"Payload/A.app/Info.plist", p}}, "A.app"},
      {"top level listed first", {{"Payload/A.app/Info.plist", p}, {"Payload/A.app/Watch/W.app/Info.plist", p}}, "A.app"},
      {"only the nested one", {{"Payload/A.app/Watch/W.app/Info.plist", p}}, "A.app/Watch/W.app"},
      {"two top-level bundles: first listed", {{"Payload/Z.app/Info.plist", p}, {"Payload/B.app/Info.plist", p}}, "Z.app"},
      {"two nested: first listed", {{"Payload/X/B.app/Info.plist", p}, {"Payload/X/A.app/Info.plist", p}}, "X/B.app"},
  };
  for (const auto& c : cases) {
    auto info = inspectZip(c.entries);
    EXPECT_EQ(info.at("app_bundle"), json::Value(c.bundle)) << c.what;
  }
  // Near misses: a folder without the .app ending, a bundle outside Payload/, and a lower-case
  // "payload/", as names are compared by exact case.
  for (const std::vector<Entry>& none :
       {std::vector<Entry>{{"Payload/A/Info.plist", p}}, std::vector<Entry>{{"A.app/Info.plist", p}},
        std::vector<Entry>{{"payload/A.app/Info.plist", p}}}) {
    json::Object info;
    auto err = inspectIPA(makeZip(none), info);
    EXPECT_EQ(err.message(), "ipa: Payload/*.app/Info.plist not found");
  }
  json::Object info;
  // Empty input must fail on opening too, rather than pass as an archive without entries.
  for (const char* notZip : {"definitely not a zip archive", ""}) {
    auto err = inspectIPA(notZip, info);
    EXPECT_TRUE(err.message().starts_with("read ipa: ")) << err.message();
  }
}

TEST(IPA, InfoPlistMembersAndComponents) {
  // Leaves out CFBundleExecutable and MinimumOSVersion on purpose, to exercise their fallbacks.
  // Some values have an unexpected shape: a single string where a list is usual, a usage
  // description that is a number, and a URL type that is no dictionary.
  plist::Dict d{
      {"CFBundleIdentifier", plist::Value("com.example.app")},
      {"CFBundleName", plist::Value("Example")},
      {"CFBundleDisplayName", plist::Value("Example!")},
      {"CFBundleShortVersionString", plist::Value("1.2")},
      {"CFBundleVersion", plist::Value("34")},
      {"LSMinimumSystemVersion", plist::Value("12.0")},
      {"CFBundleSupportedPlatforms", plist::Value("iPhoneOS")},
      {"UIDeviceFamily", plist::Value(plist::Array{plist::Value(int64_t{1}), plist::Value(int64_t{2})})},
      {"NSCameraUsageDescription", plist::Value("camera")},
      {"NSFooUsageDescription", plist::Value(int64_t{3})},
      {"NSUsageDescriptionX", plist::Value("no")},
      {"CFBundleURLTypes",
       plist::Value(plist::Array{
           plist::Value(plist::Dict{{"CFBundleURLSchemes", plist::Value(plist::Array{plist::Value("b"), plist::Value("a")})}}),
           plist::Value("not a dict"),
           plist::Value(plist::Dict{{"CFBundleURLSchemes", plist::Value("a")}})})},
      {"UIBackgroundModes", plist::Value(plist::Array{plist::Value("audio")})},
  };
  auto info = inspectZip({
      {"Payload/", ""},
      {"Payload/Demo.app/", ""},
      {"Payload/Demo.app/Info.plist", infoPlist(d)},
      {"Payload/Demo.app/Demo", fixtures::Thin({.cryptID = 1})},
      {"Payload/Demo.app/Frameworks/X.framework/X", "x"},
      {"Payload/Demo.app/Frameworks/X.framework/Info.plist", "x"},
      {"Payload/Demo.app/Frameworks/libz.dylib", "x"},
      {"Payload/Demo.app/Frameworks/X.framework/_CodeSignature/CodeResources", "x"},
      {"Payload/Demo.app/PlugIns/.DS_Store", "x"},
      {"Payload/Demo.app/PlugIns/Share.appex/Share", "x"},
      {"Payload/Demo.app/Watch/W.app/W", "x"},
      {"Payload/Demo.app/AppClips/Clip.app/Clip", "x"},
      {"Payload/Other.app/Frameworks/Y.framework/Y", "x"},
  });
  EXPECT_EQ(info.at("app_bundle"), json::Value("Demo.app"));
  EXPECT_EQ(info.at("bundle_id"), json::Value("com.example.app"));
  EXPECT_EQ(info.at("bundle_name"), json::Value("Example"));
  EXPECT_EQ(info.at("display_name"), json::Value("Example!"));
  EXPECT_EQ(info.at("version"), json::Value("1.2"));
  EXPECT_EQ(info.at("build"), json::Value("34"));
  EXPECT_EQ(info.at("executable"), json::Value("Demo"));  // from the folder name
  EXPECT_EQ(info.at("minimum_os"), json::Value("12.0"));
  // A lone string is read as a list of one.
  EXPECT_EQ(info.at("supported_platforms"), json::Value(json::Array{json::Value("iPhoneOS")}));
  EXPECT_EQ(info.at("device_family"), json::Value(json::Array{json::Value(1), json::Value(2)}));
  EXPECT_EQ(info.at("architectures"), json::Value(json::Array{json::Value("arm64")}));
  EXPECT_EQ(info.at("fairplay_encrypted"), json::Value(true));
  EXPECT_EQ(info.at("fairplay_cryptid"), json::Value(1));
  const auto& cs = *info.at("code_signature").asObject();
  EXPECT_EQ(cs.at("load_command"), json::Value(false));
  EXPECT_EQ(cs.at("codesign_dir"), json::Value(true));  // inside a framework alone
  EXPECT_EQ(info.count("signing_certificates"), 0u);
  json::Object perms{{"NSCameraUsageDescription", json::Value("camera")}};
  // The numeric NSFooUsageDescription is dropped for its type, and NSUsageDescriptionX because the
  // key does not end in "UsageDescription".
  EXPECT_EQ(info.at("privacy_permissions"), json::Value(perms));
  // The first URL type gives "b" and "a", the third a plain "a"; sorted and with duplicates kept
  // that is a, a, b.
  EXPECT_EQ(info.at("url_schemes"),
            json::Value(json::Array{json::Value("a"), json::Value("a"), json::Value("b")}));
  EXPECT_EQ(info.at("background_modes"), json::Value(json::Array{json::Value("audio")}));
  // Three files of X.framework count once, and Y.framework is absent because it belongs to
  // Other.app, outside the chosen prefix.
  EXPECT_EQ(info.at("frameworks"),
            json::Value(json::Array{json::Value("X.framework"), json::Value("libz.dylib")}));
  // .DS_Store directly under PlugIns is not taken for an extension.
  EXPECT_EQ(info.at("app_extensions"), json::Value(json::Array{json::Value("Share.appex")}));
  EXPECT_EQ(info.at("watch_apps"), json::Value(json::Array{json::Value("W.app")}));
  EXPECT_EQ(info.at("app_clips"), json::Value(json::Array{json::Value("Clip.app")}));
  // All 13 entries passed in, among them the two directories and the file of Other.app.
  EXPECT_EQ(info.at("file_count"), json::Value(13));
  EXPECT_EQ(info.at("mobileprovision_error"), json::Value("IPA 未内嵌 embedded.mobileprovision"));
  EXPECT_EQ(info.count("mobileprovision"), 0u);
  EXPECT_EQ(info.count("macho_error"), 0u);
}

// Damaged parts must leave the rest of the report intact: the inspection succeeds and the faults
// show up as empty members or as *_error texts.
TEST(IPA, MissingAndBrokenPieces) {
  // Unreadable Info.plist, no executable: empty members, macho_error.
  auto info = inspectZip({{"Payload/Demo.app/Info.plist", "<not a plist"},
                          {"Payload/Demo.app/embedded.mobileprovision", "<?xml but nothing"}});
  EXPECT_EQ(info.at("bundle_id"), json::Value(""));
  EXPECT_EQ(info.at("executable"), json::Value("Demo"));
  // Lists read from Info.plist are null when the key is missing, whereas those gathered from the
  // archive or the scan, checked below, are empty arrays. Readers of the JSON see the difference.
  EXPECT_TRUE(info.at("supported_platforms").isNull());
  EXPECT_TRUE(info.at("device_family").isNull());
  EXPECT_TRUE(info.at("url_schemes").isNull());
  EXPECT_TRUE(info.at("background_modes").isNull());
  EXPECT_EQ(info.at("architectures"), json::Value(json::Array{}));
  EXPECT_EQ(info.at("privacy_permissions"), json::Value(json::Object{}));
  EXPECT_EQ(info.at("frameworks"), json::Value(json::Array{}));
  EXPECT_EQ(info.at("macho_error"), json::Value("未找到主程序可执行文件"));
  ASSERT_TRUE(info.at("mobileprovision_error").isString());
  EXPECT_TRUE(info.at("mobileprovision_error").asString()->starts_with("provisioning profile: "));

  // An empty executable counts as not found; a 5-byte one is found.
  for (auto [data, missing] : {std::pair{std::string(), true}, std::pair{std::string("12345"), false}}) {
    auto i = inspectZip({{"Payload/A.app/Info.plist", infoPlist({{"CFBundleExecutable", plist::Value("Run")}})},
                         {"Payload/A.app/Run", data}});
    // Five bytes are no valid executable, but macho_error only tells whether anything could be
    // read, so it is absent for them.
    EXPECT_EQ(i.count("macho_error"), missing ? 1u : 0u);
    EXPECT_EQ(i.at("executable"), json::Value("Run"));
  }
}

// Runs the whole path through Inspect: a universal executable signed in both slices, an embedded
// profile, and the copy of the certificates into the Result.
TEST(IPA, SignedExecutableAndEmbeddedProfile) {
  auto root = fixtures::MakeCert("Root", true, nullptr, "", 1);
  auto leaf = fixtures::MakeCert("Apple Distribution: X", false, &root, "ABCDE12345", 2);
  std::string sig = fixtures::Superblob(fixtures::SignCMS(leaf, {root.cert.get()}, "cd", true));
  // The x86_64 slice comes first, so the sorted order of the architectures checked below cannot
  // come from the file's order. Both slices carry the same signature.
  std::string exe = fixtures::Fat({{0x01000007, fixtures::Thin({.cpu = 0x01000007, .signature = sig})},
                                   {0x0100000C, fixtures::Thin({.cpu = 0x0100000C, .signature = sig})}});
  std::string profile = fixtures::SignCMS(
      leaf, {}, *plist::ToXML(plist::Value(plist::Dict{{"Name", plist::Value("Embedded")},
                                                        {"ProvisionsAllDevices", plist::Value(true)}})),
      false);
  // Two entries share the profile's name and the unreadable one comes first; the test passes only
  // if the later one is used.
  std::string ipa = makeZip({{"Payload/A.app/Info.plist",
                              infoPlist({{"CFBundleExecutable", plist::Value("A")},
                                         {"MinimumOSVersion", plist::Value("15.0")},
                                         {"LSMinimumSystemVersion", plist::Value("12.0")}})},
                             {"Payload/A.app/A", exe},
                             {"Payload/A.app/embedded.mobileprovision", "stale"},
                             {"Payload/A.app/embedded.mobileprovision", profile}});
  auto r = Inspect("A.ipa", ipa, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Kind, "ipa");
  EXPECT_EQ(r->Size, static_cast<int64_t>(ipa.size()));
  const auto& info = r->Info;
  // MinimumOSVersion takes precedence when both keys are present.
  EXPECT_EQ(info.at("minimum_os"), json::Value("15.0"));
  EXPECT_EQ(info.at("architectures"), json::Value(json::Array{json::Value("arm64"), json::Value("x86_64")}));
  EXPECT_EQ(info.at("code_signature").asObject()->at("load_command"), json::Value(true));
  // The size of one signature, not the sum over both slices.
  EXPECT_EQ(info.at("code_signature").asObject()->at("size"), json::Value(static_cast<uint64_t>(sig.size())));
  // Leaf and root appear in each slice, yet two certificates are expected and not four, as
  // repeated ones are reported once.
  ASSERT_EQ(r->SigningCertificates.size(), 2u);
  EXPECT_EQ(r->SigningCertificates[0].CommonName, "Apple Distribution: X");
  EXPECT_EQ(r->SigningCertificates[0].TeamID, "ABCDE12345");
  EXPECT_EQ(r->SigningCertificates[1].CommonName, "Root");
  ASSERT_TRUE(info.at("signing_certificates").isArray());
  EXPECT_EQ(info.at("signing_certificates").asArray()->size(), 2u);
  ASSERT_TRUE(info.count("mobileprovision"));
  // ProvisionsAllDevices in the profile is what makes it "Enterprise".
  EXPECT_EQ(info.at("mobileprovision").asObject()->at("type"), json::Value("Enterprise"));
  EXPECT_EQ(info.count("mobileprovision_error"), 0u);
  auto text = json::Marshal(*r);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"signing_certificates\":[{\"common_name\":\"Apple Distribution: X\""),
            std::string::npos);
}

#ifndef _WIN32  // hole punching and the forked measurement are Linux's

// GCC announces AddressSanitizer by a macro, Clang through __has_feature. The inner test is nested
// because a preprocessor without __has_feature could not parse it on the same line as the
// defined() check.
bool underASan() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Keeps a multi-GiB fixture archive from taking its size in disk: while the
// archive is written, the all-zero stretch of its big entry is punched out of
// the file behind the writer (the archive reads the same, as holes read as
// zeros). The writer builds the archive in a temporary file beside `path`,
// found on the first call.
class ZeroPuncher {
 public:
  // `zeroFrom` and `zeroTo` are offsets within the entry, not the file. The caller vouches that
  // the entry holds only zeros between them, since whatever is there gets erased.
  ZeroPuncher(std::string path, std::string entryName, uint64_t zeroFrom, uint64_t zeroTo)
      : path_(std::move(path)), entry_(std::move(entryName)), zeroFrom_(zeroFrom), zeroTo_(zeroTo) {}
  ~ZeroPuncher() {
    if (fd_ >= 0) ::close(fd_);
  }
  ZeroPuncher(const ZeroPuncher&) = delete;
  ZeroPuncher& operator=(const ZeroPuncher&) = delete;

  // The writer is producing the entry at `entryOff`: everything well before
  // it is on disk.
  void Produced(uint64_t entryOff) {
    // The lag stays clear of bytes the writer may not have written out yet: a late write into a
    // hole would allocate the space again. The step keeps the number of system calls low.
    constexpr uint64_t kLag = 32ull << 20, kStep = 256ull << 20, kPage = 4096;
    // The first hole therefore comes once entryOff reaches 256 + 32 = 288 MiB. A failure is final
    // and turns later calls into no-ops; the archive is then just written in full.
    if (failed_ || entryOff < done_ + kStep + kLag) return;
    // Opened only now because the writer's temporary file must exist, with the entry's local
    // header already in it.
    if (fd_ < 0 && !open()) return;
    // Rounds the start up and the end down to whole pages, since only whole pages give back disk
    // space. Where one hole ends and the next begins a single page may stay allocated.
    uint64_t from = (dataStart_ + std::max(zeroFrom_, done_) + kPage - 1) / kPage * kPage;
    uint64_t to = (dataStart_ + std::min(zeroTo_, entryOff - kLag)) / kPage * kPage;
    // KEEP_SIZE leaves the file's length alone, so the writer's positions stay valid.
    if (to > from && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                                 static_cast<off_t>(to - from)) != 0) {
      failed_ = true;
      return;
    }
    // Clamped to the end of the zero stretch, so that the slice and signature after it are never
    // punched.
    done_ = std::min(zeroTo_, entryOff - kLag);
  }
  bool Punched() const { return !failed_ && done_ > 0; }

 private:
  // Finds the temporary file by its name, which is the archive's name followed by a dot and more,
  // then works out where the entry's data starts. Any failure also sets failed_, so the search is
  // not repeated for each block.
  bool open() {
    namespace fs = std::filesystem;
    const std::string stem = fs::path(path_).filename().string() + ".";
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      if (e.path().filename().string().starts_with(stem)) fd_ = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd_ < 0) return failed_ = true, false;
    // The entry's data follows its local header: signature, fixed fields,
    // name, extra field.
    std::string head(1 << 16, '\0');
    // 64 KiB are enough because only a small Info.plist precedes the large entry in this archive.
    ssize_t n = ::pread(fd_, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The name might also occur in other data, so a match counts only when a local header's
    // signature stands 30 bytes before it, 30 being the length of the header's fixed part.
    size_t name = head.find(entry_);
    while (name != std::string::npos && (name < 30 || head.compare(name - 30, 4, "PK\x03\x04") != 0))
      name = head.find(entry_, name + 1);
    if (name == std::string::npos || name + entry_.size() > head.size()) return failed_ = true, false;
    auto le16 = [&](size_t at) { return static_cast<uint64_t>(static_cast<uint8_t>(head[at])) |
                                        static_cast<uint64_t>(static_cast<uint8_t>(head[at + 1])) << 8; };
    // The extra field's length is stored 28 bytes into the header. With a header at 200, the
    // 19-byte name at 230 and an extra field of, say, 20 bytes, the data starts at 269.
    dataStart_ = name + entry_.size() + le16(name - 30 + 28);
    return true;
  }

  std::string path_, entry_;
  uint64_t zeroFrom_, zeroTo_;
  int fd_ = -1;
  uint64_t dataStart_ = 0, done_ = 0;
  bool failed_ = false;
};

// Tries it out, as support depends on the file system: writes 64 KiB, punches out the first half
// and removes the probe file again.
bool canPunchHoles(const std::string& dir) {
  std::string probe = dir + "/punch-probe";
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string block(1 << 16, 'x');
  bool ok = ::pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size()) &&
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 15) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

#endif

// An IPA of several GiB whose executable is one large stored entry: the
// inspection streams it and stays within a small, fixed memory budget.
TEST(IPA, MultiGigabyteArchiveInBoundedMemory) {
#ifdef _WIN32
  SKIP_WITHOUT_FORK();
#else
  const uint64_t exeSize = (4ull << 30) + (512ull << 20);  // 4.5 GiB: needs ZIP64
  auto root = fixtures::MakeCert("Root", true, nullptr, "", 1);
  auto leaf = fixtures::MakeCert("Apple Distribution: Big", false, &root, "BIGTEAM123", 2);
  std::string sig = fixtures::Superblob(fixtures::SignCMS(leaf, {root.cert.get()}, "cd", true));
  // A universal image with one slice high up in the entry; the slice's
  // signature is its last bytes, so nearly the whole entry is skipped by
  // reading and discarding.
  std::string slice = fixtures::Thin({.cryptID = 0, .signature = sig});
  // Takes the signature off the generated image; it is put back at the very end of the slice when
  // the entry is produced.
  slice.resize(slice.size() - sig.size());
  const size_t sigCmd = slice.size() - 16;  // the signature command comes last
  // The slice starts 64 MiB before the end, above 4 GiB, so its offset does not fit in 32 bits and
  // needs the 64-bit form of the universal header.
  const uint64_t sliceOff = exeSize - (64ull << 20);
  const uint64_t sliceSize = exeSize - sliceOff;
  // The offset counts from the start of the slice, not of the entry: 64 MiB less the signature's
  // length, so that the signature ends with the slice.
  fixtures::set32(slice, sigCmd + 8, static_cast<uint32_t>(sliceSize - sig.size()), true);
  std::string fatHead;
  // Builds the 40-byte universal header in big-endian order: magic and slice count, then CPU type
  // and subtype, 64-bit offset and size, the alignment as a power of two, and a reserved word.
  fixtures::put32(fatHead, 0xCAFEBABF, false);
  fixtures::put32(fatHead, 1, false);
  fixtures::put32(fatHead, 0x0100000C, false);
  fixtures::put32(fatHead, 0, false);
  fixtures::put64(fatHead, sliceOff, false);
  fixtures::put64(fatHead, sliceSize, false);
  fixtures::put32(fatHead, 14, false);
  fixtures::put32(fatHead, 0, false);

  std::string dir = tmpDir();
  // Other tests share the disk: without holes this one holds 4.5 GiB for a
  // while, which a small disk may not have.
  if (!canPunchHoles(dir) && std::filesystem::space(dir).available < exeSize + (2ull << 30))
    GTEST_SKIP() << "neither holes nor 6.5 GiB free in " << dir;
  std::string path = dir + "/big.ipa";
  // The stretch between the universal header and the slice is all zeros, which is what the puncher
  // requires.
  ZeroPuncher holes(path, "Payload/Big.app/Big", fatHead.size(), sliceOff);
  {
    auto w = zip::Writer::Create(path);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE(w->Add("Payload/Big.app/Info.plist", infoPlist({{"CFBundleIdentifier", plist::Value("com.big")}})));
    // Generates the entry block by block as the writer asks for it, so the test never holds
    // gigabytes itself.
    auto produce = [&](uint64_t off, char* buf, size_t n) -> size_t {
      // Called before the block is filled: at this point the bytes before `off` have been handed
      // to the writer, but none from `off` on.
      holes.Produced(off);
      std::memset(buf, 0, n);
      // Copies the part of `part` that falls into this block. For a block at 0 and the 40-byte
      // header, lo is 0 and hi is 40; a part that spans two blocks is copied in two pieces, and
      // one outside leaves lo >= hi.
      auto overlay = [&](uint64_t at, std::string_view part) {
        uint64_t lo = std::max(off, at), hi = std::min(off + n, at + part.size());
        if (lo < hi) std::memcpy(buf + (lo - off), part.data() + (lo - at), hi - lo);
      };
      overlay(0, fatHead);
      overlay(sliceOff, slice);
      overlay(exeSize - sig.size(), sig);
      return n;
    };
    // Stored, not deflated: the zeros must reach the file as zeros for the holes to read back the
    // same, and a compressed entry would fall under the scan limit.
    ASSERT_FALSE(w->AddStream("Payload/Big.app/Big", exeSize, produce, zip::Writer::Method::Store));
    ASSERT_FALSE(w->Close());
  }
  // Holes do not reduce the reported file size, so this holds with and without them.
  ASSERT_GT(std::filesystem::file_size(path), exeSize);
  RecordProperty("zero_stretch_punched", holes.Punched() ? "yes" : "no");

  // Measure in a fresh child so earlier tests do not count.
  auto child = testutil::RunInChild([&]() -> std::string {
    // Peak memory never goes down, so the difference is what the inspection adds to the highest
    // use so far.
    long before = testutil::PeakRSSKiB();
    auto r = InspectFile("Big.ipa", path, "");
    long after = testutil::PeakRSSKiB();
    if (!r.ok()) return "error " + r.error().message();
    // The child can only hand back text, so the values travel as five fields split by spaces;
    // their order must match the sscanf below.
    return std::to_string(after - before) + " " + std::to_string(after) + " " +
           std::to_string(r->SigningCertificates.size()) + " " + std::to_string(r->Size) + " " +
           json::Write(r->Info.at("bundle_id")).value_or("?");
  });
  // Comes before the checks on the child, so that a failing one does not leave the huge file
  // behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(child.exited);
  const std::string& out = child.text;
  ASSERT_FALSE(out.starts_with("error")) << out;
  long growth = 0, peak = 0, certs = 0;
  long long size = 0;
  char id[64] = {0};
  // %63s leaves room for the terminating zero in id[64]. The id arrives as JSON text, hence the
  // quotes in the comparison below.
  ASSERT_EQ(std::sscanf(out.c_str(), "%ld %ld %ld %lld %63s", &growth, &peak, &certs, &size, id), 5) << out;
  // Both certificates sit in the last bytes of the entry, so finding them proves the scan got all
  // the way there.
  EXPECT_EQ(certs, 2);
  EXPECT_GT(size, static_cast<long long>(exeSize));
  EXPECT_STREQ(id, "\"com.big\"");
  // The inspection itself may grow the process by well under 64 MiB. Under
  // AddressSanitizer every allocation also pays for shadow memory and a
  // quarantine, so the bound there is doubled.
  const long budgetKiB = (underASan() ? 128 : 64) * 1024;
  // Recorded even when the test passes, so that a slow rise in memory can be seen before the bound
  // is hit.
  RecordProperty("peak_growth_kib", std::to_string(growth));
  EXPECT_LT(growth, budgetKiB) << "peak " << peak << " KiB";
#endif
}

}  // namespace
}  // namespace vellumar::inspect
