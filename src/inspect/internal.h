// The inspection's building blocks, shared by its source files, tests and
// fuzz targets. Not for use outside the inspection.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "certutil/describe.h"
#include "crypto/crypto.h"
#include "json/value.h"
#include "plist/property_list.h"
#include "zip/zip.h"

namespace vellumar::inspect {

// --- value readers -------------------------------------------------------------
// Each takes a possibly missing value (nullptr) and never fails.

std::string anyString(const plist::Value* v);
std::optional<std::vector<std::string>> anyStringSlice(const plist::Value* v);
std::optional<std::vector<int64_t>> anyIntSlice(const plist::Value* v);
bool anyBool(const plist::Value* v);
std::string firstNonEmptyString(std::string_view a, std::string_view b);
std::vector<std::string> sortedKeys(const std::set<std::string>& s);

std::optional<base::Time> timeValue(const plist::Value* v);
std::string anyTimeString(const plist::Value* v);
int64_t daysUntil(const std::optional<base::Time>& t);
int64_t daysUntilAt(const std::optional<base::Time>& t, base::Time now);
// A date's full text form: 2024-05-01 10:00:00 +0000 UTC.
std::string dateText(base::Time t);
// UTC RFC 3339 with whole seconds: 2024-05-01T02:00:00Z.
std::string utcSeconds(base::Time t);

json::Object certInfoMap(const certutil::P12Info& p);
std::vector<std::string> certDERs(const plist::Value* v);
std::pair<json::Array, std::vector<std::string>> summarizeCerts(const plist::Value* v);
json::Array summarizeCertsValue(const plist::Value* v);
json::Value normalize(const plist::Value& v);
json::Object normalizeMap(const plist::Dict& d);

// JSON helpers for optional lists: no list is null, a list (even empty) is
// an array.
json::Value stringList(const std::optional<std::vector<std::string>>& v);
json::Value intList(const std::optional<std::vector<int64_t>>& v);
json::Value stringArray(const std::vector<std::string>& v);

// --- Mach-O and code-signature scan -----------------------------------------------

inline constexpr size_t kMaxFatArchs = 32;
inline constexpr uint64_t kMaxLoadCommands = 4u << 20;
inline constexpr uint64_t kMaxCodeSignature = 16u << 20;
inline constexpr uint32_t kMaxSuperblobIndex = 1024;

struct machoScan {
  std::set<std::string> archs;
  bool encrypted = false;
  uint32_t cryptID = 0;
  bool hasCodeSignature = false;
  uint32_t codeSignatureSize = 0;
  std::vector<certutil::CertSummary> certs;
  std::set<std::string> seenCerts;
};

struct fatSlice {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A compressed executable is read at most this far: kMinExecutableScan
// plus kMaxExecutableRatio times its compressed size (a crafted zero stream
// inflates a thousandfold; real code about threefold).
inline constexpr uint64_t kMinExecutableScan = 64u << 20;
inline constexpr uint64_t kMaxExecutableRatio = 32;
uint64_t executableScanLimit(const zip::EntryInfo& e);

std::string archName(uint32_t cpuType);
// The core of the scan over an already opened stream; false when not a
// single byte could be read.
bool scanMachOStream(zip::Stream& s, machoScan& rec);
bool scanMachOFromZipFile(const zip::Archive& a, size_t index, machoScan& rec);
// Answers the bytes consumed and an error: an empty Error on success,
// ErrEndOfData when the stream held no byte, else the read failure.
std::pair<uint64_t, base::Error> scanThinStream(zip::Stream& s, uint64_t sliceSize,
                                                machoScan& rec);
uint64_t readThinCommandsTail(zip::Stream& s, std::string_view head, uint64_t sliceSize,
                              machoScan& rec);
std::pair<uint32_t, uint32_t> scanThin(std::string_view buf, machoScan& rec);
void parseCodeSignatureBlob(std::string_view blob, machoScan& rec);
std::vector<crypto::Certificate> parseCMSSignedDataCerts(std::string_view der);

extern const base::Error ErrEndOfData;

// A stream over bytes in memory (tests and fuzzing).
class MemoryStream final : public zip::Stream {
 public:
  explicit MemoryStream(std::string_view data, size_t maxChunk = SIZE_MAX)
      : data_(data), maxChunk_(maxChunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t maxChunk_;
};

// --- provisioning profiles ---------------------------------------------------------

base::Result<plist::Dict> decodePlistPayload(std::string_view bytes);
base::Result<json::Object> parseProvision(std::string_view bytes);
std::string classifyProfile(bool provisionsAllDevices, size_t deviceCount, bool getTaskAllow);

// --- IPA -------------------------------------------------------------------------

inline constexpr size_t kMaxZipRead = 64u << 20;
// Bytes that one inspection inflates into memory in all (Info.plist and
// profile, or a package's Distribution and PackageInfo entries), so that a
// small crafted file cannot make it work for minutes or take gigabytes.
// Real files stay far below: those entries are kilobytes.
inline constexpr uint64_t kMaxInflated = 16u << 20;

// What is left of kMaxInflated for one inspection.
struct InflateBudget {
  uint64_t left = kMaxInflated;
  // Takes n bytes; false (taking nothing) when fewer are left.
  bool take(uint64_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
};

// `certs`, when given, receives the signing certificates also written to
// the map, for the caller's Result.
base::Error inspectIPA(std::string_view bytes, json::Object& info,
                       std::vector<certutil::CertSummary>* certs = nullptr);
base::Error inspectIPAReader(const zip::Archive& a, json::Object& info,
                             std::vector<certutil::CertSummary>* certs = nullptr);
std::string readZip(const zip::Archive& a, size_t index);
// The same within a budget: an entry that inflates beyond what is left
// fails with "<entry name> inflates beyond the 16 MiB one inspection may read".
base::Result<std::string> readZip(const zip::Archive& a, size_t index, InflateBudget& budget);
void addComponent(std::set<std::string>& set, std::string_view rest);
std::vector<std::string> urlSchemes(const plist::Dict& d);
json::Object privacyPermissions(const plist::Dict& d);

// --- PKG -------------------------------------------------------------------------

inline constexpr uint64_t kMaxTOCCompressed = 32u << 20;
inline constexpr uint64_t kMaxTOCUncompressed = 64u << 20;
inline constexpr int64_t kMaxXarEntry = 16 << 20;
// Elements (start tags) of one XML document in a package, and file records
// of the TOC: a few kilobytes of zlib can inflate to millions of them, and
// each element costs the parser far more than its bytes. Real TOCs list
// tens of files with about twenty elements each.
inline constexpr uint64_t kMaxXMLElements = 300000;
inline constexpr uint64_t kMaxTOCFiles = 20000;

// Positioned reads; a read that cannot fill the buffer fails.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Error ReadAt(char* buf, size_t n, uint64_t off) const = 0;
};

class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view b) : b_(b) {}
  base::Error ReadAt(char* buf, size_t n, uint64_t off) const override;

 private:
  std::string_view b_;
};

struct xarData {
  int64_t Length = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Encoding;
};

base::Error inspectPKGReader(const ReaderAt& r, int64_t total, json::Object& info,
                             std::vector<certutil::CertSummary>* certs = nullptr);
base::Result<std::string> readXarEntry(const ReaderAt& r, int64_t heapStart, int64_t total,
                                       const std::optional<xarData>& d);
// The same within a budget; an entry beyond what is left fails with
// "xar entries inflate beyond the 16 MiB one inspection may read".
base::Result<std::string> readXarEntry(const ReaderAt& r, int64_t heapStart, int64_t total,
                                       const std::optional<xarData>& d, InflateBudget& budget);
extern const base::Error ErrInflateBudget;

}  // namespace vellumar::inspect
