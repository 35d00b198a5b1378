/*
 * Looks up listing records by scanning the state in stored order, and handles the names and
 * lifetime of the files that belong to them. Lookups yield indexes that fit only the state they
 * were computed on, so the copying functions search and copy within one View call. On the file
 * side, ids are checked as stems before a folder is searched, client names are rewritten rather
 * than refused, and a file is deleted only after a scan for records still naming its id.
 */
#include "engine/apps/listing_files.h"

#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 names, pass; as a negative signed
// char they would fall below 0x20 and count as control characters.
bool reservedChar(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
         c == '<' || c == '>' || c == '|';
}

constexpr size_t kMaxStoredNameBytes = 150;

}  // namespace

listingPos findVersionPos(const store::State& st, std::string_view versionID) {
  for (size_t a = 0; a < st.Apps.size(); a++)
    for (size_t v = 0; v < st.Apps[a].Versions.size(); v++)
      if (st.Apps[a].Versions[v].ID == versionID) return {static_cast<int>(a), static_cast<int>(v), -1};
  return {};
}

listingPos findLocalizationPos(const store::State& st, std::string_view locID) {
  for (size_t a = 0; a < st.Apps.size(); a++)
    for (size_t v = 0; v < st.Apps[a].Versions.size(); v++) {
      const auto& locs = st.Apps[a].Versions[v].Localizations;
      for (size_t l = 0; l < locs.size(); l++)
        if (locs[l].ID == locID) return {static_cast<int>(a), static_cast<int>(v), static_cast<int>(l)};
    }
  return {};
}

namespace {

// Empty when s is null or nothing matches. The copy is made inside the callback because st is only
// a reference lent to it; View's own result is dropped, as out already tells the outcome.
std::optional<listingCopy> copyAt(const store::Store* s, listingPos (*find)(const store::State&, std::string_view),
                                  std::string_view id) {
  std::optional<listingCopy> out;
  if (s) (void)s->View([&](const store::State& st) -> base::Error {
    listingPos pos = find(st, id);
    if (!pos.found()) return {};
    out.emplace(listingCopy{appWithoutVersions(st.Apps[pos.app]), st.Apps[pos.app].Versions[pos.ver], pos.loc});
    return {};
  });
  return out;
}

}  // namespace

std::optional<listingCopy> copyVersionAt(const store::Store* s, std::string_view versionID) {
  return copyAt(s, findVersionPos, versionID);
}

std::optional<listingCopy> copyLocalizationAt(const store::Store* s, std::string_view locID) {
  return copyAt(s, findLocalizationPos, locID);
}

bool safeFileStem(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxStoredNameBytes) return false;
  return std::none_of(id.begin(), id.end(), [](char c) { return reservedChar(static_cast<unsigned char>(c)); });
}

std::string safeStoredFileName(std::string_view clientName) {
  auto cut = clientName.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? clientName : clientName.substr(cut + 1);
  std::string out;
  for (char c : last) out.push_back(reservedChar(static_cast<unsigned char>(c)) ? '_' : c);
  if (out.size() > kMaxStoredNameBytes) {
    // out[n] is the first byte cut off. While it is a UTF-8 continuation byte (10xxxxxx) the cut
    // would split a character, so n steps back: with 149 ASCII bytes and then a two-byte
    // character, out[150] is its second byte, n becomes 149 and the whole character goes.
    size_t n = kMaxStoredNameBytes;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xc0) == 0x80) n--;  // keep whole characters
    out.resize(n);
  }
  // Reached with an empty name when the client sent nothing or a path ending in a separator, such
  // as "photos/".
  if (out.empty() || out == "." || out == "..") return "upload";
  return out;
}

std::string withoutDataDir(const std::string& text, const std::string& dataDir) {
  return withoutFolder(text, dataDir);
}

std::string screenshotsDir(const std::string& dataDir) { return base::JoinPath(dataDir, "screenshots"); }

std::string reviewAttachmentsDir(const std::string& dataDir) { return base::JoinPath(dataDir, "review_attachments"); }

std::vector<std::string> screenshotFiles(const std::string& dir, std::string_view id) {
  std::vector<std::string> out;
  if (!safeFileStem(id)) return out;
  auto entries = base::ListDir(dir);
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    std::string_view name(e.name);
    // The dot must follow the id directly, so id "12" does not pick up "123.png"; the size test
    // also drops a bare "12." with no extension.
    if (name.size() <= id.size() + 1 || !base::HasPrefix(name, id) || name[id.size()] != '.') continue;
    // Ids may contain dots themselves: "a.b.png" belongs to id "a.b", not to "a".
    if (name.substr(id.size() + 1).find('.') != std::string_view::npos) continue;
    out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool screenshotStillUsed(const store::State& st, std::string_view id, std::string_view exceptLocID) {
  for (const auto& app : st.Apps)
    for (const auto& ver : app.Versions)
      for (const auto& loc : ver.Localizations) {
        if (!exceptLocID.empty() && loc.ID == exceptLocID) continue;
        for (const auto& set : loc.ScreenshotSets)
          for (const auto& s : set.Screenshots)
            if (s.ID == id) return true;
        for (const auto& set : loc.PreviewSets)
          for (const auto& p : set.Previews)
            if (p.ID == id) return true;
      }
  // In-app purchases hold the screenshot's route, not its id, so the whole string is rebuilt and
  // compared exactly. exceptLocID has no effect on this check.
  std::string url = std::string(model::kScreenshotRoutePrefix) + std::string(id) + "/file";
  return std::any_of(st.IAPs.begin(), st.IAPs.end(), [&](const model::IAP& iap) { return iap.ReviewScreenshot == url; });
}

bool previewStillUsed(const store::State& st, std::string_view id, std::string_view exceptLocID) {
  for (const auto& app : st.Apps)
    for (const auto& ver : app.Versions)
      for (const auto& loc : ver.Localizations) {
        if (!exceptLocID.empty() && loc.ID == exceptLocID) continue;
        for (const auto& set : loc.PreviewSets)
          for (const auto& p : set.Previews)
            if (p.ID == id) return true;
      }
  return false;
}

void removeUnlessStillUsed(const store::Store* s, const std::string& path, std::string_view id,
                           bool (*stillUsed)(const store::State&, std::string_view, std::string_view)) {
  bool used = false;
  (void)s->View([&](const store::State& st) {
    // The empty exceptLocID leaves no localization out of the search. Unlike in copyAt, s must not
    // be null here.
    used = stillUsed(st, id, {});
    return base::Error();
  });
  if (!used) (void)base::RemoveFile(path);
}

}  // namespace vellumar::engine
