// The screenshots a release sends: the local tree compared with the sets
// the version already shows, so that a re-run sends only what is missing,
// reservations a failed upload left behind go first, and every set ends in
// the order of the tree.
#include "cli/release_screenshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/store_util.h"
#include "crypto/crypto.h"

namespace vellumar::cli {

namespace {

// As the import bounds an image.
constexpr uint64_t kMaxShotBytes = engine::kListingLimits.imageBytes;

// App Store Connect's states of a screenshot whose bytes never arrived.
bool isReservation(std::string_view state) { return state == "AWAITING_UPLOAD" || state == "FAILED"; }

struct storedShot {
  std::string id, fileName, state, checksum;
  int64_t size = 0;
};
struct storedSet {
  std::string localizationID, setID, displayType;
  std::vector<storedShot> shots;
};

// locale + "/" + display type, as the archive names them.
std::string groupKey(std::string_view locale, std::string_view displayType) {
  return std::string(locale) + "/" + std::string(displayType);
}

// The version's sets by group. A locale that only differs in case is the
// same App Store Connect localization; an exact match is preferred.
base::Result<std::map<std::string, storedSet>> readStoredSets(const Client& c, const std::string& versionID,
                                                              bool refresh) {
  std::string path = "/api/account/versions/" + seg(versionID) + "/localizations";
  if (refresh) path += "?refresh=1";
  auto raw = call(c, "GET", path);
  if (!raw.ok()) return raw.error();
  auto v = dataValue(*raw);
  if (!v.ok()) return v.error();
  std::map<std::string, storedSet> out;
  const json::Value* locs = v->find("localizations");
  if (!locs || !locs->isArray()) return out;
  for (const auto& loc : *locs->asArray()) {
    const json::Value* sets = loc.find("screenshot_sets");
    if (!sets || !sets->isArray()) continue;
    for (const auto& set : *sets->asArray()) {
      storedSet s;
      s.localizationID = textOf(loc, "id");
      s.setID = textOf(set, "id");
      s.displayType = textOf(set, "display_type");
      if (const json::Value* shots = set.find("screenshots"); shots && shots->isArray()) {
        for (const auto& shot : *shots->asArray()) {
          const json::Value* size = shot.find("size");
          s.shots.push_back({textOf(shot, "id"), textOf(shot, "file_name"), textOf(shot, "state"),
                             base::ToLower(textOf(shot, "source_file_checksum")),
                             size && size->isNumber() ? static_cast<int64_t>(*size->asNumber()) : 0});
        }
      }
      // The first set of a display type is the one the import fills.
      out.try_emplace(groupKey(textOf(loc, "locale"), s.displayType), std::move(s));
    }
  }
  return out;
}

const storedSet* setFor(const std::map<std::string, storedSet>& sets, const std::string& locale,
                        const std::string& displayType) {
  if (auto it = sets.find(groupKey(locale, displayType)); it != sets.end()) return &it->second;
  for (const auto& [key, set] : sets) {
    size_t cut = key.rfind('/');
    if (key.substr(cut + 1) == displayType && base::EqualFold(key.substr(0, cut), locale)) return &set;
  }
  return nullptr;
}

// A stored screenshot stands for a local file when their checksums agree;
// one stored without a checksum (made before checksums were kept) when its
// name and size do.
bool sameImage(const storedShot& s, const ReleaseScreenshot& f) {
  if (!s.checksum.empty()) return s.checksum == f.checksum;
  return s.fileName == f.fileName && s.size == f.size;
}

base::Result<std::string> fileChecksum(const std::string& path, int64_t& size) {
  auto fd = openUserFile(path, UserFileRules{kMaxShotBytes, true});
  if (!fd.ok()) return validationErr("{}", fd.error());
  struct stat st{};
  if (::fstat(*fd, &st) != 0) {
    auto err = base::OsError("stat", path, errno);
    ::close(*fd);
    return err;
  }
  auto sum = crypto::DigestFile(crypto::Hash::MD5, *fd, st.st_size);
  ::close(*fd);
  if (!sum.ok()) return base::Errorf("读取截图 {} 失败: {}", path, sum.error().message());
  size = st.st_size;
  return base::HexEncode(*sum);
}

}  // namespace

base::Result<std::vector<ReleaseScreenshot>> readReleaseScreenshots(const std::vector<BundleScreenshot>& files) {
  std::vector<ReleaseScreenshot> out;
  for (const auto& f : files) {
    // screenshots/<locale>/<display type>/<file>; the import reads no other.
    auto parts = base::Split(std::string_view(f.name).substr(std::string_view("screenshots/").size()), "/");
    if (parts.size() != 3) continue;
    ReleaseScreenshot shot;
    shot.name = f.name;
    shot.path = f.path;
    shot.locale = base::TrimSpaceCopy(parts[0]);
    shot.displayType = base::TrimSpaceCopy(parts[1]);
    shot.fileName = std::string(parts[2]);
    if (shot.locale.empty() || shot.displayType.empty()) continue;
    shot.checksum = TRY(fileChecksum(f.path, shot.size));
    out.push_back(std::move(shot));
  }
  return out;
}

base::Result<ReleaseScreenshotPlan> planReleaseScreenshots(const Client& c, const std::string& versionID,
                                                           const std::vector<ReleaseScreenshot>& local) {
  ReleaseScreenshotPlan plan;
  if (local.empty()) return plan;
  // Read afresh: in live mode the comparison must see what App Store
  // Connect holds now, not a listing of a minute ago.
  auto sets = TRY(readStoredSets(c, versionID, true));
  std::map<const storedSet*, std::vector<bool>> used;
  for (const auto& f : local) {
    const storedSet* set = setFor(sets, f.locale, f.displayType);
    bool inPlace = false;
    if (set) {
      auto& taken = used.try_emplace(set, set->shots.size(), false).first->second;
      for (size_t i = 0; i < set->shots.size() && !inPlace; ++i) {
        const auto& s = set->shots[i];
        if (taken[i] || isReservation(s.state) || !sameImage(s, f)) continue;
        taken[i] = true;
        inPlace = true;
      }
    }
    if (inPlace) {
      plan.inPlace.insert(f.name);
      continue;
    }
    ++plan.toSend;
    if (!set) continue;
    // What a failed upload of this file left in its set goes before a new
    // copy is sent, so the set never shows the two side by side.
    for (const auto& s : set->shots) {
      if (!isReservation(s.state)) continue;
      if (s.fileName != f.fileName && (s.checksum.empty() || s.checksum != f.checksum)) continue;
      if (std::none_of(plan.leftovers.begin(), plan.leftovers.end(),
                       [&](const auto& l) { return l.second == s.id; }))
        plan.leftovers.emplace_back(set->localizationID, s.id);
    }
  }
  return plan;
}

base::Error removeReleaseLeftovers(const Client& c, const ReleaseScreenshotPlan& plan) {
  for (const auto& [locID, shotID] : plan.leftovers) {
    TRY(call(c, "DELETE", "/api/account/version-localizations/" + seg(locID) + "/screenshots/" + seg(shotID)));
  }
  return {};
}

base::Result<size_t> orderReleaseScreenshots(const Client& c, const std::string& versionID,
                                             const std::vector<ReleaseScreenshot>& local) {
  if (local.empty()) return size_t{0};
  auto sets = TRY(readStoredSets(c, versionID, false));
  // Each set's screenshots in the tree's order; what the tree does not
  // hold keeps its place after them.
  std::map<const storedSet*, std::vector<std::string>> wanted;
  std::map<const storedSet*, std::vector<bool>> used;
  for (const auto& f : local) {
    const storedSet* set = setFor(sets, f.locale, f.displayType);
    if (!set) continue;
    auto& taken = used.try_emplace(set, set->shots.size(), false).first->second;
    for (size_t i = 0; i < set->shots.size(); ++i) {
      const auto& s = set->shots[i];
      if (taken[i] || isReservation(s.state) || !sameImage(s, f)) continue;
      taken[i] = true;
      wanted[set].push_back(s.id);
      break;
    }
  }
  size_t reordered = 0;
  for (auto& [set, ids] : wanted) {
    const auto& taken = used[set];
    for (size_t i = 0; i < set->shots.size(); ++i)
      if (!taken[i]) ids.push_back(set->shots[i].id);
    std::vector<std::string> now;
    for (const auto& s : set->shots) now.push_back(s.id);
    if (ids == now) continue;
    json::Array order;
    for (const auto& id : ids) order.push_back(json::Value(id));
    json::Object body{{"screenshot_ids", json::Value(std::move(order))},
                      {"set_id", set->setID},
                      {"display_type", set->displayType}};
    TRY(call(c, "PUT", "/api/account/version-localizations/" + seg(set->localizationID) + "/screenshots/reorder",
             json::Value(std::move(body))));
    ++reordered;
  }
  return reordered;
}

}  // namespace vellumar::cli
