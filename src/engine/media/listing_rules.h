// What a metadata tree may hold: one table of the rules a tree's files are
// held to (the engine's metadata import reads no more than its own caps,
// App Store Connect keeps no more screenshots in a set and takes only the
// sizes of a display type), and one check of a tree's files against it.
// The command line's validation, its release preflight, the release's plan
// and the release itself all refuse by this check, so they refuse the same
// files with the same words.
//
// The table is constant and the check reads only the files it is given:
// safe from any thread without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media/metadata_archive.h"

namespace vellumar::engine {

// The bounds, taken from the import's own caps so that the two never drift.
struct listingLimits {
  size_t files = kMetadataMembersMax;        // members of one archive
  int64_t textBytes = kMetadataTextMax;      // one metadata text
  int64_t textsBytes = kMetadataTextsMax;    // all metadata texts together
  int64_t imageBytes = kMetadataImageMax;    // one screenshot
  int64_t archiveBytes = kMetadataArchiveMax;  // the archive as sent
  size_t shotsPerSet = kScreenshotsPerSetMax;  // screenshots of one set
};
inline constexpr listingLimits kListingLimits{};

enum class listingReason {
  link,
  notRegularFile,
  nameNotUTF8,
  cannotRead,
  tooManyFiles,
  textTooLarge,
  textsTooLarge,
  archiveTooLarge,
  unknownDisplayType,
  imageTooLarge,
  notAnImage,
  unreadableImage,
  wrongSize,
  setFull,
};

struct listingRule {
  listingReason reason;
  std::string_view code;  // as JSON output names it
  // True: the tree is refused and nothing of it is sent. False: only this
  // file is left out (a release sends the rest and names it).
  bool wholeTree;
};
// One row per reason, in the enumeration's order.
extern const std::array<listingRule, 14> kListingRules;
const listingRule& listingRuleOf(listingReason reason);

// One file of a tree, under the name the archive gives it
// ("metadata/<locale>/<field>.txt", "screenshots/<locale>/<display type>/<file>").
struct listingFile {
  std::string name;
  std::string path;  // the file on disk, named in the refusals
};

struct listingRefusal {
  std::string name;  // the archive name; empty for a refusal of the whole tree
  std::string path;
  listingReason reason;
  std::string message;  // the words every command shows

  const listingRule& rule() const { return listingRuleOf(reason); }
  bool wholeTree() const { return rule().wholeTree; }
};

// Checks the files of one archive, in archive order: each file alone
// (kind, name, size, a screenshot's display type, format and pixel size),
// then each set's count and the archive's totals over the files that are
// not left out. Links are never followed; an image is sized from its
// header alone. Never fails: a file that cannot be read is a refusal.
std::vector<listingRefusal> checkListingFiles(const std::vector<listingFile>& files,
                                              const listingLimits& limits = kListingLimits);

}  // namespace vellumar::engine
