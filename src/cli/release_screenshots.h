// The screenshots a release sends, compared with what the version's sets
// already show.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cli/client.h"
#include "cli/metadata.h"

namespace vellumar::cli {

// One image of the local tree as the import reads it.
struct ReleaseScreenshot {
  std::string name;  // archive name
  std::string path;
  std::string locale, displayType, fileName;
  std::string checksum;  // MD5, lower-case hex
  int64_t size = 0;
};

struct ReleaseScreenshotPlan {
  std::set<std::string> inPlace;  // archive names their set already shows, complete
  size_t toSend = 0;
  // (localization ID, screenshot ID) of reservations that failed uploads
  // of the files to send left in their sets.
  std::vector<std::pair<std::string, std::string>> leftovers;
};

// The checksums of the images an archive of these files holds; a file that
// cannot be read is refused by name.
base::Result<std::vector<ReleaseScreenshot>> readReleaseScreenshots(const std::vector<BundleScreenshot>& files);
// Which images the version's sets already hold (read afresh from the engine).
base::Result<ReleaseScreenshotPlan> planReleaseScreenshots(const Client& c, const std::string& versionID,
                                                           const std::vector<ReleaseScreenshot>& local);
// Deletes the plan's leftovers, one request each.
base::Error removeReleaseLeftovers(const Client& c, const ReleaseScreenshotPlan& plan);
// Puts every set that holds images of the tree into the tree's order; the
// number of sets reordered.
base::Result<size_t> orderReleaseScreenshots(const Client& c, const std::string& versionID,
                                             const std::vector<ReleaseScreenshot>& local);

}  // namespace vellumar::cli
