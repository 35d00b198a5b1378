// App packages: the bundle's Info.plist, its components from the archive's
// directory, the embedded profile and the streamed main executable.
#include <algorithm>

#include "base/strings.h"
#include "certutil/describe.h"
#include "inspect/internal.h"
#include "json/record.h"

namespace vellumar::inspect {

using base::HasPrefix;
using base::HasSuffix;

namespace {

// Reads at most `max` bytes of an entry; `more` tells whether the entry
// holds further bytes beyond them.
std::string readZipUpTo(const zip::Archive& a, size_t index, size_t max, bool* more) {
  // Set first, so that the early returns below leave a defined answer.
  if (more) *more = false;
  auto s = a.OpenEntry(index);
  if (!s) return "";
  std::string out;
  // The directory's size sizes the buffer (growing it costs fresh pages);
  // a lying size only costs up to the cap.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(a.Entries()[index].size, max)));
  char buf[64 * 1024];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    auto r = (*s)->Read(buf, want);
    if (!r || *r == 0) return out;  // a failure keeps what arrived before it
    out.append(buf, *r);
  }
  // Reached only when `max` bytes were read. One more byte tells an entry of exactly `max` bytes,
  // where this read gives 0, from a longer one.
  if (more) {
    char one;
    auto r = (*s)->Read(&one, 1);
    *more = r && *r > 0;
  }
  return out;
}

}  // namespace

// Gives no sign of trouble: an entry that cannot be opened yields an empty string, and one longer
// than kMaxZipRead is cut there.
std::string readZip(const zip::Archive& a, size_t index) {
  return readZipUpTo(a, index, kMaxZipRead, nullptr);
}

base::Result<std::string> readZip(const zip::Archive& a, size_t index, InflateBudget& budget) {
  // After a 9 MiB Info.plist the budget has 7 MiB left, so the next entry is read up to 7 MiB.
  // With nothing left `max` is 0 and the one-byte probe alone decides: an empty entry passes, any
  // other is refused.
  size_t max = static_cast<size_t>(std::min<uint64_t>(kMaxZipRead, budget.left));
  bool more = false;
  std::string out = readZipUpTo(a, index, max, &more);
  // Only running out of budget is an error. An entry that stops at kMaxZipRead itself is returned
  // cut, as in the overload without a budget.
  if (more && max < kMaxZipRead)
    return base::Errorf("{} inflates beyond the {} MiB one inspection may read",
                        a.Entries()[index].name, kMaxInflated >> 20);
  // Cannot be refused, since `out` holds at most `max` bytes and `max` is no larger than what is
  // left.
  budget.take(out.size());
  return out;
}

// Keeps the first path element: "X.framework/Info.plist" adds "X.framework", and the set folds the
// many files of one component into one name. The folder's own entry leaves an empty rest and is
// skipped.
void addComponent(std::set<std::string>& set, std::string_view rest) {
  size_t slash = rest.find('/');
  std::string_view part = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (part.empty() || part == ".DS_Store") return;
  set.emplace(part);
}

// Collects the schemes of all URL types into one sorted list. Duplicates stay, and types that are
// not dictionaries or have no schemes are passed over.
std::vector<std::string> urlSchemes(const plist::Dict& d) {
  std::vector<std::string> out;
  auto it = d.find("CFBundleURLTypes");
  if (it == d.end() || !it->second.asArray()) return out;
  for (const auto& t : *it->second.asArray()) {
    auto td = t.asDict();
    if (!td) continue;
    auto s = td->find("CFBundleURLSchemes");
    if (s == td->end()) continue;
    if (auto list = anyStringSlice(&s->second))
      out.insert(out.end(), list->begin(), list->end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps usage texts only; a matching key whose value is not a string is dropped.
json::Object privacyPermissions(const plist::Dict& d) {
  json::Object out;
  for (const auto& [k, v] : d) {
    if (HasPrefix(k, "NS") && HasSuffix(k, "UsageDescription") && v.asString())
      out[k] = *v.asString();
  }
  return out;
}

base::Error inspectIPA(std::string_view bytes, json::Object& info,
                       std::vector<certutil::CertSummary>* certs) {
  auto a = zip::Archive::OpenBytes(bytes);
  if (!a) return base::Wrapf("read ipa: {}", a.error());
  return inspectIPAReader(*a, info, certs);
}

// Works in two passes over the directory: the first picks the bundle, the second finds the files
// under its prefix. Each error return comes before the first write to `info`, so a failed
// inspection leaves the map as it was; keep new failures above that point.
base::Error inspectIPAReader(const zip::Archive& a, json::Object& info,
                             std::vector<certutil::CertSummary>* certs) {
  const auto& entries = a.Entries();
  std::optional<std::string> mainPrefix, fallbackPrefix;
  std::optional<size_t> mainPlist, fallbackPlist;
  bool codesignDir = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // Looks at the whole archive, before the bundle is known, so a signed framework is enough to
    // set it.
    if (HasSuffix(name, "_CodeSignature/CodeResources")) codesignDir = true;
    if (!HasPrefix(name, "Payload/") || !HasSuffix(name, ".app/Info.plist")) continue;
    std::string prefix = name.substr(0, name.size() - std::string_view("Info.plist").size());
    // Skips the 8 characters of "Payload/". "A.app/Info.plist" then has one slash and is top
    // level; "A.app/Watch/W.app/Info.plist" has three and can only be the fallback.
    std::string_view rest = std::string_view(name).substr(8);
    bool topLevel = std::count(rest.begin(), rest.end(), '/') == 1;
    if (topLevel && !mainPrefix) {
      mainPrefix = prefix;
      mainPlist = i;
    } else if (!topLevel && !fallbackPrefix) {
      fallbackPrefix = prefix;
      fallbackPlist = i;
    }
  }
  if (!mainPrefix && !fallbackPrefix)
    return base::Error::New("ipa: Payload/*.app/Info.plist not found");
  const std::string prefix = mainPrefix ? *mainPrefix : *fallbackPrefix;
  const size_t plistIndex = mainPrefix ? *mainPlist : *fallbackPlist;

  // Shared by Info.plist and the profile, so the limit holds for their sum and not for each alone.
  InflateBudget budget;
  plist::Dict infoPlist;
  auto plistBytes = readZip(a, plistIndex, budget);
  if (!plistBytes) return base::Wrapf("ipa: {}", plistBytes.error());
  if (!plistBytes->empty()) {
    auto v = plist::Parse(*plistBytes);
    // An unreadable Info.plist only leaves its members empty; one refused
    // for its size is reported, since the app's facts would silently vanish.
    if (!v && v.error().Is(plist::ErrTooLarge))
      return base::Wrapf("ipa: {}: {}", entries[plistIndex].name, v.error());
    if (v && v->asDict()) infoPlist = std::move(*v->asDict());
  }
  // clear() alone would keep the buffer, up to 16 MiB, allocated through the profile read and the
  // executable scan.
  plistBytes->clear();
  plistBytes->shrink_to_fit();
  // Answers nullptr for a missing key, which the value readers accept. The pointer leads into
  // `infoPlist`, which must not change while one is in use.
  auto get = [&](std::string_view k) -> const plist::Value* {
    auto it = infoPlist.find(k);
    return it == infoPlist.end() ? nullptr : &it->second;
  };

  std::string executable = anyString(get("CFBundleExecutable"));
  // Without CFBundleExecutable the folder name stands in: "Payload/Demo.app/" gives "Demo".
  if (executable.empty()) {
    std::string_view p = base::TrimPrefix(prefix, "Payload/");
    executable = std::string(base::TrimSuffix(p, ".app/"));
  }

  std::optional<size_t> profileEntry, exeEntry;
  std::set<std::string> frameworks, extensions, watchApps, appClips;
  const std::string profileName = prefix + "embedded.mobileprovision";
  const std::string exeName = prefix + executable;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    if (!HasPrefix(name, prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // Exact names are tested before the folders. Where an archive lists the same name twice the
    // later entry wins, unlike the choice of bundle, where the first does. The numbers passed to
    // substr are the lengths of the folder names with their slash.
    if (name == profileName) profileEntry = i;
    else if (name == exeName) exeEntry = i;
    else if (HasPrefix(rest, "Frameworks/")) addComponent(frameworks, rest.substr(11));
    else if (HasPrefix(rest, "PlugIns/")) addComponent(extensions, rest.substr(8));
    else if (HasPrefix(rest, "Watch/")) addComponent(watchApps, rest.substr(6));
    else if (HasPrefix(rest, "AppClips/")) addComponent(appClips, rest.substr(9));
  }

  std::string profileBytes;
  if (profileEntry) {
    auto b = readZip(a, *profileEntry, budget);
    if (!b) return base::Wrapf("ipa: {}", b.error());
    profileBytes = std::move(*b);
  }

  machoScan scan;
  // Stays false both when the entry is missing and when not one byte of it could be read.
  bool found = exeEntry && scanMachOFromZipFile(a, *exeEntry, scan);

  std::string bundle(base::TrimPrefix(prefix, "Payload/"));
  if (!bundle.empty() && bundle.back() == '/') bundle.pop_back();

  info["app_bundle"] = bundle;
  info["bundle_id"] = anyString(get("CFBundleIdentifier"));
  info["bundle_name"] = anyString(get("CFBundleName"));
  info["display_name"] = anyString(get("CFBundleDisplayName"));
  info["version"] = anyString(get("CFBundleShortVersionString"));
  info["build"] = anyString(get("CFBundleVersion"));
  info["executable"] = executable;
  info["minimum_os"] =
      firstNonEmptyString(anyString(get("MinimumOSVersion")), anyString(get("LSMinimumSystemVersion")));
  info["supported_platforms"] = stringList(anyStringSlice(get("CFBundleSupportedPlatforms")));
  info["device_family"] = intList(anyIntSlice(get("UIDeviceFamily")));
  info["architectures"] = stringArray(sortedKeys(scan.archs));
  info["fairplay_encrypted"] = scan.encrypted;
  info["fairplay_cryptid"] = static_cast<uint64_t>(scan.cryptID);
  json::Object cs;
  cs["load_command"] = scan.hasCodeSignature;
  cs["size"] = static_cast<uint64_t>(scan.codeSignatureSize);
  cs["codesign_dir"] = codesignDir;
  info["code_signature"] = std::move(cs);
  if (!scan.certs.empty()) {
    auto v = json::ToValue(scan.certs);
    if (v) info["signing_certificates"] = std::move(*v);
    if (certs) *certs = scan.certs;
  }
  info["privacy_permissions"] = privacyPermissions(infoPlist);
  auto schemes = urlSchemes(infoPlist);
  // No schemes gives null, while the component lists below give an empty array.
  info["url_schemes"] = schemes.empty() ? json::Value() : stringArray(schemes);
  info["background_modes"] = stringList(anyStringSlice(get("UIBackgroundModes")));
  info["frameworks"] = stringArray(sortedKeys(frameworks));
  info["app_extensions"] = stringArray(sortedKeys(extensions));
  info["watch_apps"] = stringArray(sortedKeys(watchApps));
  info["app_clips"] = stringArray(sortedKeys(appClips));
  // Counts directory entries as well as files, over the whole archive.
  info["file_count"] = static_cast<int64_t>(entries.size());
  if (!profileBytes.empty()) {
    auto prov = parseProvision(profileBytes);
    // A profile that does not parse becomes a member of the map; the other facts are still
    // reported.
    if (prov) info["mobileprovision"] = std::move(*prov);
    else info["mobileprovision_error"] = prov.error().message();
  } else {
    info["mobileprovision_error"] = "IPA 未内嵌 embedded.mobileprovision";
  }
  if (!found) info["macho_error"] = "未找到主程序可执行文件";
  return {};
}

}  // namespace vellumar::inspect
