// Project initialisation and diagnosis: `init` (with the unpacking of an
// exported metadata archive) and `doctor`.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vellumar::cli {

// No member of an exported archive is larger than this; a bigger one is an
// error, never a file written shortened.
inline constexpr size_t kMaxMetadataMemberBytes = 32u << 20;

struct UnpackedMetadata {
  std::vector<std::string> paths;  // cleaned, "/"-separated, archive order
  bool screenshots = false;        // any of them under screenshots/
};

// Unpacks the metadata/ and screenshots/ members of an export into dest.
// Only regular files are written (mode 0644, replacing what is there):
// folders, link members, names that climb out of dest or are absolute, and
// every other part of the export are skipped; links are never followed.
base::Result<UnpackedMetadata> unpackMetadataZip(const std::string& archivePath, const std::string& dest);

base::Error cmdInit(const std::vector<std::string>& args);
base::Error cmdDoctor(const std::vector<std::string>& args);

}  // namespace vellumar::cli
