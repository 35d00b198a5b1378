// The signing preparation that `signing` and the release steps share.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "cli/cli.h"
#include "cli/client.h"
#include "json/value.h"

namespace vellumar::cli {

struct PreparedCert {
  std::string id, path, password;
  json::Object manifest;  // id, path, password
};
struct PreparedProfile {
  std::string id, path;
  json::Object manifest;  // id, uuid, path, expires_at
};
struct SigningResult {
  std::string p12Path, password, profilePath, manifestPath;
  json::Object manifest;
};

// Reuses the first usable certificate with a stored key, else (create) has
// the engine make one; downloads it as distribution.p12.
base::Result<PreparedCert> prepareCertificate(const Client& c, const std::string& bundleID,
                                              const std::string& certType, const std::string& platform,
                                              const std::string& outDir, bool create);
// create: the engine's ensure route; otherwise the first usable listed one.
base::Result<PreparedProfile> prepareProfile(const Client& c, const std::string& project, const std::string& bundleID,
                                             const std::string& profileType, const std::string& platform,
                                             const std::string& certID, const std::string& outDir, bool create);
// Merges members into outDir/manifest.json (mode 0600); the whole manifest
// and its path.
base::Result<std::pair<json::Object, std::string>> writeSigningManifest(const std::string& outDir,
                                                                        const json::Object& members);
// The signing command without its output.
base::Result<SigningResult> runSigning(const Args& args);

}  // namespace vellumar::cli
