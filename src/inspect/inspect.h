// File inspection: what a user-supplied file is (app package, installer
// package, provisioning profile, certificate, PKCS#12 file, property list),
// who signed it, and a free-form map of its facts for the console and the
// command-line program. Keeps no state, touches no network, writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "certutil/describe.h"
#include "json/record.h"
#include "json/value.h"

namespace vellumar::inspect {

// Kind texts.
inline constexpr std::string_view kKindIPA = "ipa";
inline constexpr std::string_view kKindPKG = "pkg";
inline constexpr std::string_view kKindMobileProvision = "mobileprovision";
inline constexpr std::string_view kKindP12 = "p12";
inline constexpr std::string_view kKindCer = "cer";
inline constexpr std::string_view kKindPlist = "plist";
inline constexpr std::string_view kKindZip = "zip";
inline constexpr std::string_view kKindUnknown = "unknown";

struct Result {
  std::string Kind;
  std::string Name;
  int64_t Size = 0;
  std::vector<certutil::CertSummary> SigningCertificates;
  json::Object Info;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("kind", &Result::Kind),
        Field("name", &Result::Name),
        Field("size", &Result::Size),
        Field("signing_certificates", &Result::SigningCertificates, json::OmitEmpty),
        Field("info", &Result::Info),
    };
  }
};
VELLUMAR_JSON_DECLARE(Result);

// The kind from the display name's ending, else from the first bytes.
std::string DetectKind(std::string_view name, std::string_view head);

// Inspects a file on disk; app and installer packages are streamed, the
// other kinds are read whole up to 16 MiB. `password` opens PKCS#12 files.
base::Result<Result> InspectFile(std::string_view name, const std::string& path,
                                 std::string_view password);
// Inspects bytes already in memory.
base::Result<Result> Inspect(std::string_view name, std::string_view bytes,
                             std::string_view password);

}  // namespace vellumar::inspect
