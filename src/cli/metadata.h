// The local metadata tree: offline checks, reading a tree or its archive,
// and packing a tree into the archive the engine's import reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vellumar::cli {

// The issues of a metadata folder (or the folder above it) or archive, in
// byte order; empty when valid. A read failure is the only issue.
std::vector<std::string> validateMetadataDir(const std::string& path);
// Entry name ("metadata/<locale>/<field>.txt") to the file's text.
base::Result<std::map<std::string, std::string>> readMetadataFiles(const std::string& path);
// Packs the metadata folder and the screenshots folder into output,
// without the archive names in leaveOut.
base::Error zipBundleInternal(const std::string& metadataDir, const std::string& screenshotsDir,
                              const std::string& output, bool packMetadata, bool packScreenshots,
                              const std::set<std::string>* leaveOut = nullptr);
// One image of the screenshots the same folders pack: its archive name
// ("screenshots/<locale>/<display type>/<file>") and its file.
struct BundleScreenshot {
  std::string name;
  std::string path;
};
// The screenshots zipBundleInternal packs for these folders, in archive order.
base::Result<std::vector<BundleScreenshot>> bundleScreenshots(const std::string& metadataDir,
                                                              const std::string& screenshotsDir, bool packMetadata);
bool isScreenshotImage(const std::string& name);
// Walks a screenshots folder as the packer does; the first entry it would
// refuse (a link, a FIFO, a device, a name that is no UTF-8) is the error.
base::Error checkScreenshotsTree(const std::string& dir);
// A file of the user's metadata or screenshot trees (no link, regular, at
// most maxBytes); a refusal is a validation error naming the file.
base::Result<std::string> readTreeFile(const std::string& path, uint64_t maxBytes);

}  // namespace vellumar::cli
