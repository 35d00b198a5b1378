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
#include "engine/media/listing_rules.h"

namespace vellumar::cli {

// The issues of a metadata folder (or the folder above it) or archive, in
// byte order; empty when valid. A read failure is the only issue.
std::vector<std::string> validateMetadataDir(const std::string& path);
// Entry name ("metadata/<locale>/<field>.txt") to the file's text.
base::Result<std::map<std::string, std::string>> readMetadataFiles(const std::string& path);
// What an archive of the metadata folder and the screenshots folder would
// hold, checked by the rules the engine's import goes by
// (engine/media/listing_rules.h): validation, the release's preflight, its
// plan and the release itself all judge a tree by this.
struct BundleScreenshot {
  std::string name;  // "screenshots/<locale>/<display type>/<file>"
  std::string path;
};
struct BundleCheck {
  // What the listing rules refuse (a link, a file that is no regular file,
  // more than the import reads, a screenshot of the wrong size, a set
  // over full...): any of them refuses the whole tree in every command
  // that sends one, so nothing of a tree validate refuses is sent.
  std::vector<std::string> refusals;
  // The issues of the metadata texts (field lengths, addresses, UTF-8).
  std::vector<std::string> textIssues;
  // The screenshots that go, in archive order.
  std::vector<BundleScreenshot> screenshots;
  // Entry name ("metadata/<locale>/<field>.txt") to text, when packing metadata.
  std::map<std::string, std::string> texts;

  // The refusals, then the text issues: what keeps the tree from being
  // sent, by validate, doctor, the dry run, metadata import and the release
  // alike.
  std::vector<std::string> blocking() const;
};
// The refusal of a tree that blocking() (or refusals) finds wanting: the
// label, each issue, and what to run once they are mended; exit 2.
base::Error treeRefused(const std::string& what, const std::vector<std::string>& issues);
base::Result<BundleCheck> checkTree(const std::string& metadataDir, const std::string& screenshotsDir,
                                      bool packMetadata, bool packScreenshots);
// Packs the metadata folder and the screenshots folder into output,
// without the archive names in leaveOut. A link or what is no regular file
// fails the packing; callers check the tree first (checkTree).
base::Error zipBundleInternal(const std::string& metadataDir, const std::string& screenshotsDir,
                              const std::string& output, bool packMetadata, bool packScreenshots,
                              const std::set<std::string>* leaveOut = nullptr);
bool isScreenshotImage(const std::string& name);
// A file of the user's metadata or screenshot trees (no link, regular, at
// most maxBytes); a refusal is a validation error naming the file.
base::Result<std::string> readTreeFile(const std::string& path, uint64_t maxBytes);

}  // namespace vellumar::cli
