// Resource operations: apps and builds, review submissions, signing
// resources, versions and their localizations, app infos. Each is one Do or
// DoListAll with the path and body App Store Connect expects.
#include <cmath>

#include "apple/asc.h"
#include "apple/asc_internal.h"
#include "apple/asc_resources.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"

namespace vellumar::apple {

using ascint::listData;
using ascint::rels1;
using ascint::seg;
using ascint::single;

// --- platforms and icons ------------------------------------------------------------

std::string NormalizeBuildPlatform(std::string_view platform) {
  // Matching runs on the trimmed, upper-cased name, so " macos " and "MacOS" both end up as
  // "MAC_OS".
  std::string p = base::ToUpper(base::TrimSpace(platform));
  // An empty or all-blank platform counts as iOS, so a caller that leaves it out still gets a
  // valid value. Simulator names fold into their device platform here and in the branches below.
  if (p.empty() || p == "IOS" || p == "IPHONEOS" || p == "IPHONESIMULATOR") return "IOS";
  if (p == "OSX" || p == "MACOS" || p == "MACOSX" || p == "MAC_OS") return "MAC_OS";
  if (p == "TVOS" || p == "TV_OS" || p == "APPLETVOS" || p == "APPLETVSIMULATOR") return "TV_OS";
  if (p == "XROS" || p == "VISIONOS" || p == "VISION_OS" || p == "XRSIMULATOR") return "VISION_OS";
  // A name that none of the branches knows is returned trimmed and upper-cased rather than
  // refused: "watchos" gives "WATCHOS". Callers must not assume the result is one of the four
  // names above.
  return p;
}

// Narrows a platform to the three values used for bundle IDs: UNIVERSAL, MAC_OS or IOS. Whatever
// is neither universal nor a Mac name becomes IOS, so "tvOS" goes to TV_OS in
// NormalizeBuildPlatform and then to IOS here.
std::string NormalizeBundlePlatform(std::string_view platform) {
  std::string p = base::ToUpper(base::TrimSpace(platform));
  // This test has to come first: NormalizeBuildPlatform would hand "UNIVERSAL" back unchanged, and
  // the comparison below would then turn it into IOS.
  if (p == "UNIVERSAL") return "UNIVERSAL";
  return NormalizeBuildPlatform(p) == "MAC_OS" ? "MAC_OS" : "IOS";
}

namespace {

std::string upgradeIconScheme(std::string u) {
  if (u.size() >= 9 && base::HasPrefix(u, "http://is")) return "https://" + u.substr(7);
  return u;
}

int iconSide(const json::Value* v) {
  if (!v || !v->isNumber()) return 256;
  double whole = std::trunc(*v->asNumber());
  // The range is tested on the double before the cast, because casting a double that does not fit
  // an int is undefined. NaN fails both comparisons and falls through to 256.
  if (whole >= 1 && whole <= 255) return static_cast<int>(whole);
  return 256;
}

}  // namespace

// Tries the templated icon attributes in order, then the plain icon URL. The first attribute with
// a non-empty template wins, and an empty result means the build has no usable icon;
// LatestBuildIconForApp relies on that to move on to the next build.
std::string ResolveBuildIconURL(const ASCResource& build) {
  if (build.Attributes.empty()) return {};
  for (std::string_view name : {"iconAssetToken", "imageAsset"}) {
    auto it = build.Attributes.find(name);
    // An attribute of the wrong JSON type is skipped, not treated as an error, so a build whose
    // iconAssetToken is a plain string can still get its icon from imageAsset or from the URL at
    // the end.
    if (it == build.Attributes.end() || !it->second.isObject()) continue;
    const json::Value* tpl = it->second.find("templateUrl");
    if (!tpl || !tpl->isString() || tpl->asString()->empty()) continue;
    int w = iconSide(it->second.find("width"));
    int h = iconSide(it->second.find("height"));
    const std::string& t = *tpl->asString();
    std::string out;
    // One pass from left to right, in which substituted text is not scanned again. compare() near
    // the end of the string sees fewer than 3 characters and simply does not match, so a cut-off
    // "{w" is copied literally. "{w}x{h}.{f}" with sides 256 and 120 gives "256x120.png".
    for (size_t i = 0; i < t.size();) {
      if (t.compare(i, 3, "{w}") == 0) {
        out += std::to_string(w);
        i += 3;
      } else if (t.compare(i, 3, "{h}") == 0) {
        out += std::to_string(h);
        i += 3;
      } else if (t.compare(i, 3, "{f}") == 0) {
        out += "png";
        i += 3;
      } else {
        // Any other character, including the braces of an unknown placeholder, is copied as it
        // stands, and i moves on by one.
        out.push_back(t[i++]);
      }
    }
    return upgradeIconScheme(std::move(out));
  }
  // Trimming has to happen before the scheme upgrade, since a leading space would defeat its
  // prefix test.
  return upgradeIconScheme(std::string(base::TrimSpace(build.Attrs<BuildIconAttrs>().IconURL)));
}

// --- apps, builds, review submissions -----------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListApps(const base::Context& ctx) const {
  // The fields parameter asks for these four attributes only, so code that needs another app
  // attribute must add it here or use GetApp. The limit is a page size: further pages are followed
  // through the reply's next link and joined into one vector.
  return listData(*this, ctx, "/v1/apps?limit=200&fields[apps]=name,bundleId,sku,primaryLocale");
}

// Returns the builds together with their related version resources, newest upload first.
base::Result<ASCListResult> ASC::ListBuildsWithIncluded(const base::Context& ctx, std::string_view appID) const {
  std::string path = "/v1/builds?limit=200&sort=-uploadedDate&include=preReleaseVersion,appStoreVersion";
  // An empty appID leaves the filter out, which lists builds across apps instead of failing. The
  // id is escaped as a query value, so "A 1&2" becomes "A+1%262" and cannot split into a second
  // parameter.
  if (!appID.empty()) path += "&filter[app]=" + base::QueryEscape(appID);
  return DoListAll(ctx, path);
}

// Runs the same request as ListBuildsWithIncluded and keeps just the builds; callers that need the
// related versions must use the other method.
base::Result<std::vector<ASCResource>> ASC::ListBuilds(const base::Context& ctx, std::string_view appID) const {
  auto r = TRY(ListBuildsWithIncluded(ctx, appID));
  return std::move(r.Data);
}

// Fetches a single page through GetPage, so the result never grows past one page, unlike the
// listings built on DoListAll.
base::Result<std::vector<ASCResource>> ASC::ListRecentBuildsWithApp(const base::Context& ctx, int limit) const {
  // An out-of-range limit becomes 200 and is not clamped to the nearest bound: 0 gives 200, and so
  // does 500.
  if (limit < 1 || limit > 200) limit = 200;
  // The build fieldset asks for iconAssetToken but no plain icon URL, so ResolveBuildIconURL has
  // only the template to work with on these results. "app" has to be among the fields as well,
  // because a sparse fieldset also drops relationships that it does not name.
  auto page = TRY(GetPage(ctx, fmt::format("/v1/builds?limit={}&sort=-uploadedDate&include=app&fields[builds]="
                                           "iconAssetToken,app&fields[apps]=bundleId",
                                           limit)));
  return std::move(page.Data);
}

// Looks for an icon on the five newest builds, then on builds attached to up to five App Store
// versions. A failed request is returned as an error, while finding no icon is a success with an
// empty string, so callers have to tell the two apart.
base::Result<std::string> ASC::LatestBuildIconForApp(const base::Context& ctx, std::string_view appID) const {
  // A blank id returns before any request is made; otherwise the filter would be sent with no app
  // in it.
  if (base::IsBlank(appID)) return std::string();
  auto builds = TRY(GetPage(ctx, "/v1/builds?filter[app]=" + base::QueryEscape(appID) + "&limit=5&sort=-uploadedDate"));
  for (const auto& b : builds.Data) {
    auto u = ResolveBuildIconURL(b);
    if (!u.empty()) return u;
  }
  // The second request is made only when no recent build had an icon. Here the id is a path
  // segment and goes through seg, so "A 1" becomes "A%201", not the "A+1" used in the query above.
  auto versions = TRY(GetPage(ctx, "/v1/apps/" + seg(appID) + "/appStoreVersions?limit=5&include=build"));
  for (const auto& r : versions.Included) {
    // The included list can mix resource types, so resources other than builds are passed over
    // even if they carry an icon attribute of their own.
    if (r.Type != "builds") continue;
    auto u = ResolveBuildIconURL(r);
    if (!u.empty()) return u;
  }
  return std::string();
}

// The functions in writes:: only describe a request as method, path and optional body; the ASC
// method of the same name passes that description to Send. A change to a body or path therefore
// belongs here, not in the sending method.
ASCWrite writes::CreateReviewSubmission(std::string_view appID, std::string_view platform) {
  json::Object attrs{{"platform", NormalizeBuildPlatform(platform)}};
  auto rels = rels1("app", "apps", appID);
  return {"POST", "/v1/reviewSubmissions", ascCreate("reviewSubmissions", &attrs, &rels)};
}

// Gives back the new submission's id, which AddReviewSubmissionItem and SubmitReview need next.
base::Result<std::string> ASC::CreateReviewSubmission(const base::Context& ctx, std::string_view appID,
                                                      std::string_view platform) const {
  auto r = TRY(Send(ctx, writes::CreateReviewSubmission(appID, platform)));
  return std::move(r.ID);
}

base::Result<std::vector<ASCResource>> ASC::ListReviewSubmissionItems(const base::Context& ctx,
                                                                      std::string_view submissionID) const {
  return listData(*this, ctx, "/v1/reviewSubmissions/" + seg(submissionID) + "/items?limit=50");
}

// An item has no attributes of its own, only links to the version and to the submission. Both ids
// travel in the body because the POST goes to the top-level collection, not to a path below the
// submission.
ASCWrite writes::AddReviewSubmissionItem(std::string_view submissionID, std::string_view versionID) {
  json::Object rels{{"appStoreVersion", ascRelationship("appStoreVersions", versionID)},
                    {"reviewSubmission", ascRelationship("reviewSubmissions", submissionID)}};
  return {"POST", "/v1/reviewSubmissionItems", ascCreate("reviewSubmissionItems", nullptr, &rels)};
}

// Send returns a Result holding the reply's resource; taking error() drops that resource and
// leaves an error that tests false on success. The other methods here that return base::Error
// after a Send work the same way.
base::Error ASC::AddReviewSubmissionItem(const base::Context& ctx, std::string_view submissionID,
                                         std::string_view versionID) const {
  return Send(ctx, writes::AddReviewSubmissionItem(submissionID, versionID)).error();
}

// Submitting is an attribute change on an existing submission, so it comes after the submission is
// created and its items are added. The id appears twice: escaped in the path and unescaped in the
// body, where JSON:API wants it to name the same resource.
ASCWrite writes::SubmitReview(std::string_view submissionID) {
  json::Object attrs{{"submitted", true}};
  return {"PATCH", "/v1/reviewSubmissions/" + seg(submissionID), ascUpdate("reviewSubmissions", submissionID, &attrs, nullptr)};
}

base::Error ASC::SubmitReview(const base::Context& ctx, std::string_view submissionID) const {
  return Send(ctx, writes::SubmitReview(submissionID)).error();
}

// --- signing resources ------------------------------------------------------------------

ASC::CreatedCertificate ASC::CreateCertificate(const base::Context& ctx, std::string_view csr,
                                               std::string_view certType) const {
  // The result is a struct and not a Result, because an id and an error can be returned together:
  // once the POST has succeeded the certificate exists, even if its content cannot be read.
  CreatedCertificate out;
  json::Object attrs{{"certificateType", std::string(certType)}, {"csrContent", std::string(csr)}};
  auto body = ascCreate("certificates", &attrs, nullptr);
  auto r = single(*this, ctx, "POST", "/v1/certificates", &body);
  if (!r.ok()) {
    out.Err = r.error();
    return out;
  }
  // Set before the content is checked, so that a caller who gets one of the errors below still has
  // the id, for example to pass to RevokeCertificate.
  out.ID = r->ID;
  std::string content = r->Attrs<CertificateAttrs>().CertificateContent;
  if (content.empty()) {
    out.Err = base::Error::New("asc: certificate response missing certificateContent");
    return out;
  }
  // certificateContent is base64 of the DER bytes: "AAEC/w==" decodes to 00 01 02 ff. DER stays
  // empty on every error path.
  auto der = base::Base64Decode(content);
  if (!der.ok()) {
    out.Err = base::Wrapf("asc: decode certificateContent: {}", der.error());
    return out;
  }
  out.DER = std::move(*der);
  return out;
}

base::Result<std::vector<ASCResource>> ASC::ListCertificates(const base::Context& ctx) const {
  return listData(*this, ctx, "/v1/certificates?limit=200");
}

// seg keeps the id within one path segment: "C/1" is sent as "C%2F1" and not as a deeper path.
base::Error ASC::RevokeCertificate(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/certificates/" + seg(id));
}

base::Result<std::vector<ASCResource>> ASC::ListDevices(const base::Context& ctx) const {
  return listData(*this, ctx, "/v1/devices?limit=200");
}

// Devices are registered as either MAC_OS or IOS, so "tvOS" is sent as IOS. The name and udid go
// out exactly as given, surrounding spaces included.
base::Result<ASCResource> ASC::RegisterDevice(const base::Context& ctx, std::string_view name,
                                              std::string_view udid, std::string_view platform) const {
  std::string p = NormalizeBuildPlatform(platform) == "MAC_OS" ? "MAC_OS" : "IOS";
  json::Object attrs{{"name", std::string(name)}, {"platform", p}, {"udid", std::string(udid)}};
  auto body = ascCreate("devices", &attrs, nullptr);
  return single(*this, ctx, "POST", "/v1/devices", &body);
}

base::Result<ASCResource> ASC::UpdateDevice(const base::Context& ctx, std::string_view id, std::string_view name,
                                            std::string_view status) const {
  // With nothing to change, no PATCH is sent. The stub that comes back has only its id filled in;
  // Type and the attributes are empty, so callers cannot read the device's current state from it.
  if (name.empty() && status.empty()) {
    ASCResource r;
    r.ID = std::string(id);
    return r;
  }
  json::Object attrs;
  // An empty argument means "leave unchanged" and its key is left out of the body. It follows that
  // this method cannot set a name to the empty string.
  if (!name.empty()) attrs["name"] = std::string(name);
  if (!status.empty()) attrs["status"] = std::string(status);
  auto body = ascUpdate("devices", id, &attrs, nullptr);
  return single(*this, ctx, "PATCH", "/v1/devices/" + seg(id), &body);
}

base::Result<std::vector<ASCResource>> ASC::ListBundleIDs(const base::Context& ctx) const {
  return listData(*this, ctx, "/v1/bundleIds?limit=200");
}

base::Result<ASCListResult> ASC::ListBundleIDsWithIncluded(const base::Context& ctx) const {
  // The second limit caps how many capabilities are included for each bundle ID, apart from the
  // page size of 200 for the bundle IDs themselves. ListBundleIDCapabilities reads them for a
  // single bundle ID.
  return DoListAll(ctx, "/v1/bundleIds?limit=200&include=bundleIdCapabilities&limit[bundleIdCapabilities]=50");
}

base::Result<ASCResource> ASC::CreateBundleID(const base::Context& ctx, std::string_view name,
                                              std::string_view identifier, std::string_view platform) const {
  json::Object attrs{{"identifier", std::string(identifier)},
                     {"name", std::string(name)},
                     {"platform", NormalizeBundlePlatform(platform)}};
  auto body = ascCreate("bundleIds", &attrs, nullptr);
  return single(*this, ctx, "POST", "/v1/bundleIds", &body);
}

// The name is sent even when empty; there is no "leave unchanged" case as in UpdateDevice.
base::Error ASC::UpdateBundleID(const base::Context& ctx, std::string_view id, std::string_view name) const {
  json::Object attrs{{"name", std::string(name)}};
  auto body = ascUpdate("bundleIds", id, &attrs, nullptr);
  return Do(ctx, "PATCH", "/v1/bundleIds/" + seg(id), &body);
}

base::Error ASC::DeleteBundleID(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/bundleIds/" + seg(id));
}

base::Result<std::vector<ASCResource>> ASC::ListBundleIDCapabilities(const base::Context& ctx,
                                                                     std::string_view bundleID) const {
  return listData(*this, ctx, "/v1/bundleIds/" + seg(bundleID) + "/bundleIdCapabilities?limit=200");
}

base::Result<ASCResource> ASC::EnableBundleIDCapability(const base::Context& ctx, std::string_view bundleID,
                                                        std::string_view capabilityType) const {
  // The type is trimmed and upper-cased but not checked against a list: " push_notifications " is
  // sent as "PUSH_NOTIFICATIONS".
  json::Object attrs{{"capabilityType", base::ToUpper(base::TrimSpace(capabilityType))}};
  auto rels = rels1("bundleId", "bundleIds", bundleID);
  auto body = ascCreate("bundleIdCapabilities", &attrs, &rels);
  return single(*this, ctx, "POST", "/v1/bundleIdCapabilities", &body);
}

// Takes the id of the capability resource, as returned by EnableBundleIDCapability or
// ListBundleIDCapabilities, and neither the bundle ID's id nor the capability type.
base::Error ASC::DisableBundleIDCapability(const base::Context& ctx, std::string_view capabilityID) const {
  return Do(ctx, "DELETE", "/v1/bundleIdCapabilities/" + seg(capabilityID));
}

// Names no sparse fields, so the linked bundle ID, certificates and devices are requested with
// their full attributes, unlike in the list query below.
base::Result<ASCResource> ASC::GetProfile(const base::Context& ctx, std::string_view id) const {
  return single(*this, ctx, "GET", "/v1/profiles/" + seg(id) + "?include=bundleId,certificates,devices", nullptr);
}

namespace {
// Shared by both profile listings so that they ask for the same data. The linked resources are cut
// down to one attribute each, while the profiles' own attributes are not narrowed. At most 50
// certificates and 50 devices are linked per profile, so a longer device list is not complete
// here.
constexpr std::string_view kProfilesList =
    "/v1/profiles?limit=200&include=bundleId,certificates,devices&fields[bundleIds]=identifier"
    "&fields[certificates]=serialNumber&fields[devices]=udid&limit[certificates]=50&limit[devices]=50";
}

base::Result<std::vector<ASCResource>> ASC::ListProfiles(const base::Context& ctx) const {
  return listData(*this, ctx, std::string(kProfilesList));
}

// Pages can repeat the same linked resource; DoListAll joins them so that a device included on
// several pages appears once in Included.
base::Result<ASCListResult> ASC::ListProfilesWithIncluded(const base::Context& ctx) const {
  return DoListAll(ctx, kProfilesList);
}

base::Result<ASCResource> ASC::CreateProfile(const base::Context& ctx, std::string_view name,
                                             std::string_view profileType, std::string_view bundleID,
                                             const std::vector<std::string>& certificateIDs,
                                             const std::vector<std::string>& deviceIDs) const {
  // profileType is passed through without normalizing, so callers must supply the exact App Store
  // Connect name, such as "IOS_APP_STORE".
  json::Object attrs{{"name", std::string(name)}, {"profileType", std::string(profileType)}};
  json::Array certs;
  for (const auto& c : certificateIDs) certs.push_back(ascLinkage("certificates", c));
  // To-one and to-many links differ in shape: bundleId holds a single object under "data",
  // certificates an array. The certificates key is sent even when the list is empty, as "data":
  // [].
  json::Object rels{{"bundleId", ascRelationship("bundleIds", bundleID)},
                    {"certificates", json::Object{{"data", std::move(certs)}}}};
  // Without devices the whole relationship is left out and no empty array is sent, because store
  // profile types such as IOS_APP_STORE carry no device list.
  if (!deviceIDs.empty()) {
    json::Array devs;
    for (const auto& d : deviceIDs) devs.push_back(ascLinkage("devices", d));
    rels["devices"] = json::Object{{"data", std::move(devs)}};
  }
  auto body = ascCreate("profiles", &attrs, &rels);
  return single(*this, ctx, "POST", "/v1/profiles", &body);
}

base::Error ASC::DeleteProfile(const base::Context& ctx, std::string_view id) const {
  return Do(ctx, "DELETE", "/v1/profiles/" + seg(id));
}

// --- versions ---------------------------------------------------------------------------

base::Result<std::vector<ASCResource>> ASC::ListAppStoreVersions(const base::Context& ctx,
                                                                 std::string_view appID) const {
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/appStoreVersions?limit=200");
}

base::Result<ASCListResult> ASC::ListAppStoreVersionsDetailed(const base::Context& ctx,
                                                              std::string_view appID) const {
  // Asks for each version's build, phased release and review detail within the listing, which
  // saves a separate lookup per version.
  return DoListAll(ctx, "/v1/apps/" + seg(appID) +
                            "/appStoreVersions?limit=200&include=build,appStoreVersionPhasedRelease,"
                            "appStoreReviewDetail");
}

// releaseType is sent as given, so an empty argument appears in the body as "" and is not dropped.
// Only the platform is normalized: "macos" becomes "MAC_OS".
ASCWrite writes::CreateAppStoreVersion(std::string_view appID, std::string_view versionString,
                                       std::string_view platform, std::string_view releaseType) {
  json::Object attrs{{"platform", NormalizeBuildPlatform(platform)},
                     {"releaseType", std::string(releaseType)},
                     {"versionString", std::string(versionString)}};
  auto rels = rels1("app", "apps", appID);
  return {"POST", "/v1/appStoreVersions", ascCreate("appStoreVersions", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateAppStoreVersion(const base::Context& ctx, std::string_view appID,
                                                     std::string_view versionString, std::string_view platform,
                                                     std::string_view releaseType) const {
  return Send(ctx, writes::CreateAppStoreVersion(appID, versionString, platform, releaseType));
}

// Just the attributes in the map go into the body, and a PATCH leaves the others as they are;
// callers should pass only what they mean to change.
ASCWrite writes::UpdateAppStoreVersion(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/appStoreVersions/" + seg(id), ascUpdate("appStoreVersions", id, &attributes, nullptr)};
}

base::Error ASC::UpdateAppStoreVersion(const base::Context& ctx, std::string_view id,
                                       const json::Object& attributes) const {
  return Send(ctx, writes::UpdateAppStoreVersion(id, attributes)).error();
}

// This path addresses the relationship itself, so the body is a bare linkage,
// {"data":{"id":"B9","type":"builds"}}, and not the resource document that ascUpdate builds.
ASCWrite writes::AttachBuildToVersion(std::string_view versionID, std::string_view buildID) {
  return {"PATCH", "/v1/appStoreVersions/" + seg(versionID) + "/relationships/build",
          json::Object{{"data", ascLinkage("builds", buildID)}}};
}

ASCWrite writes::DeleteBuildUpload(std::string_view id) {
  // nullopt means that the request has no body at all, as in DeletePhasedRelease.
  return {"DELETE", "/v1/buildUploads/" + seg(id), std::nullopt};
}

base::Error ASC::AttachBuildToVersion(const base::Context& ctx, std::string_view versionID,
                                      std::string_view buildID) const {
  return Send(ctx, writes::AttachBuildToVersion(versionID, buildID)).error();
}

// The flag is sent explicitly in both cases. False is an answer of its own, distinct from an
// attribute that was never set.
ASCWrite writes::UpdateBuildCompliance(std::string_view buildID, bool usesNonExemptEncryption) {
  json::Object attrs{{"usesNonExemptEncryption", usesNonExemptEncryption}};
  return {"PATCH", "/v1/builds/" + seg(buildID), ascUpdate("builds", buildID, &attrs, nullptr)};
}

base::Error ASC::UpdateBuildCompliance(const base::Context& ctx, std::string_view buildID,
                                       bool usesNonExemptEncryption) const {
  return Send(ctx, writes::UpdateBuildCompliance(buildID, usesNonExemptEncryption)).error();
}

ASCWrite writes::CreatePhasedRelease(std::string_view versionID, std::string_view state) {
  // A blank state, including one made only of spaces, falls back to INACTIVE. Any other text is
  // sent untrimmed and unchecked.
  json::Object attrs{{"phasedReleaseState", base::IsBlank(state) ? std::string("INACTIVE") : std::string(state)}};
  auto rels = rels1("appStoreVersion", "appStoreVersions", versionID);
  return {"POST", "/v1/appStoreVersionPhasedReleases", ascCreate("appStoreVersionPhasedReleases", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreatePhasedRelease(const base::Context& ctx, std::string_view versionID,
                                                   std::string_view state) const {
  return Send(ctx, writes::CreatePhasedRelease(versionID, state));
}

// Takes the phased release's own id, not the version's, and has no fallback for a blank state as
// CreatePhasedRelease does.
ASCWrite writes::UpdatePhasedRelease(std::string_view id, std::string_view state) {
  json::Object attrs{{"phasedReleaseState", std::string(state)}};
  return {"PATCH", "/v1/appStoreVersionPhasedReleases/" + seg(id),
          ascUpdate("appStoreVersionPhasedReleases", id, &attrs, nullptr)};
}

base::Error ASC::UpdatePhasedRelease(const base::Context& ctx, std::string_view id, std::string_view state) const {
  return Send(ctx, writes::UpdatePhasedRelease(id, state)).error();
}

ASCWrite writes::DeletePhasedRelease(std::string_view id) {
  return {"DELETE", "/v1/appStoreVersionPhasedReleases/" + seg(id), std::nullopt};
}

base::Error ASC::DeletePhasedRelease(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::DeletePhasedRelease(id)).error();
}

// A version without a review detail can answer 404 here. CreateOrUpdateReviewDetail reads that as
// "none yet", so the error must keep its HTTP status.
base::Result<ASCResource> ASC::GetAppStoreVersionReviewDetail(const base::Context& ctx,
                                                              std::string_view versionID) const {
  return single(*this, ctx, "GET", "/v1/appStoreVersions/" + seg(versionID) + "/appStoreReviewDetail", nullptr);
}

// Creates a detail only when the lookup says there is none (404, or a reply
// without id); any other lookup failure is returned, so a transient error
// never produces a second detail.
ASCWrite writes::CreateReviewDetail(std::string_view versionID, const json::Object& attributes) {
  auto rels = rels1("appStoreVersion", "appStoreVersions", versionID);
  return {"POST", "/v1/appStoreReviewDetails", ascCreate("appStoreReviewDetails", &attributes, &rels)};
}

// The id is that of the review detail. The version is not named in the body, because an update
// does not change the link that was set on creation.
ASCWrite writes::UpdateReviewDetail(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/appStoreReviewDetails/" + seg(id), ascUpdate("appStoreReviewDetails", id, &attributes, nullptr)};
}

base::Error ASC::CreateOrUpdateReviewDetail(const base::Context& ctx, std::string_view versionID,
                                            std::string_view notes) const {
  // Only notes is sent, so updating an existing detail leaves its other attributes, such as
  // contact data, as they were.
  json::Object attrs{{"notes", std::string(notes)}};
  auto found = GetAppStoreVersionReviewDetail(ctx, versionID);
  // The id from the lookup is what the PATCH needs; a successful reply with an empty id falls
  // through to the POST below.
  if (found.ok() && !found->ID.empty()) return Send(ctx, writes::UpdateReviewDetail(found->ID, attrs)).error();
  // Has to stay between the two writes: from here on the lookup either answered 404 or succeeded
  // without an id.
  if (!found.ok() && !IsASCStatus(found.error(), 404)) return found.error();
  return Send(ctx, writes::CreateReviewDetail(versionID, attrs)).error();
}

base::Result<std::vector<ASCResource>> ASC::ListAppStoreVersionLocalizations(const base::Context& ctx,
                                                                             std::string_view versionID) const {
  return listData(*this, ctx, "/v1/appStoreVersions/" + seg(versionID) + "/appStoreVersionLocalizations?limit=200");
}

// attributes may be null, which creates a localization with nothing but its locale.
ASCWrite writes::CreateAppStoreVersionLocalization(std::string_view versionID, std::string_view locale,
                                                   const json::Object* attributes) {
  json::Object attrs = attributes ? *attributes : json::Object{};
  // Set after the copy, so the locale argument wins over a "locale" key in the map:
  // {"locale":"xx"} with the argument "fr-FR" sends "fr-FR". The caller's map is not changed,
  // since attrs is a copy.
  attrs["locale"] = std::string(locale);
  auto rels = rels1("appStoreVersion", "appStoreVersions", versionID);
  return {"POST", "/v1/appStoreVersionLocalizations", ascCreate("appStoreVersionLocalizations", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateAppStoreVersionLocalization(const base::Context& ctx,
                                                                 std::string_view versionID,
                                                                 std::string_view locale,
                                                                 const json::Object* attributes) const {
  return Send(ctx, writes::CreateAppStoreVersionLocalization(versionID, locale, attributes));
}

// The id names one localization, which already belongs to one version and one locale, so neither
// is repeated in the request.
ASCWrite writes::UpdateAppStoreVersionLocalization(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/appStoreVersionLocalizations/" + seg(id),
          ascUpdate("appStoreVersionLocalizations", id, &attributes, nullptr)};
}

base::Error ASC::UpdateAppStoreVersionLocalization(const base::Context& ctx, std::string_view id,
                                                   const json::Object& attributes) const {
  return Send(ctx, writes::UpdateAppStoreVersionLocalization(id, attributes)).error();
}

// --- apps and app infos -----------------------------------------------------------------

base::Result<ASCResource> ASC::GetApp(const base::Context& ctx, std::string_view id) const {
  return single(*this, ctx, "GET", "/v1/apps/" + seg(id), nullptr);
}

ASCWrite writes::UpdateApp(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/apps/" + seg(id), ascUpdate("apps", id, &attributes, nullptr)};
}

base::Error ASC::UpdateApp(const base::Context& ctx, std::string_view id, const json::Object& attributes) const {
  return Send(ctx, writes::UpdateApp(id, attributes)).error();
}

// Brings the categories, localizations and age rating along in one listing. The ids needed by
// UpdateAppInfoLocalization and UpdateAgeRatingDeclaration can be taken from the included
// resources.
base::Result<ASCListResult> ASC::ListAppInfos(const base::Context& ctx, std::string_view appID) const {
  return DoListAll(ctx, "/v1/apps/" + seg(appID) +
                            "/appInfos?limit=10&include=primaryCategory,secondaryCategory,appInfoLocalizations,"
                            "ageRatingDeclaration&limit[appInfoLocalizations]=50");
}

// Blank arguments do not mean the same for both categories. A blank primary is left out and so
// stays unchanged, while a blank secondary is sent as null and clears it; callers who want to keep
// the secondary must pass its current id.
ASCWrite writes::UpdateAppInfoCategories(std::string_view appInfoID, std::string_view primaryCategoryID,
                                         std::string_view secondaryCategoryID) {
  json::Object rels;
  // Only the category ids are trimmed. appInfoID is used as it is, so " AI1 " gives the path
  // segment "%20AI1%20" and the untrimmed id in the body.
  auto primary = base::TrimSpace(primaryCategoryID);
  auto secondary = base::TrimSpace(secondaryCategoryID);
  if (!primary.empty()) rels["primaryCategory"] = ascRelationship("appCategories", primary);
  if (!secondary.empty()) rels["secondaryCategory"] = ascRelationship("appCategories", secondary);
  else rels["secondaryCategory"] = json::Object{{"data", nullptr}};
  return {"PATCH", "/v1/appInfos/" + seg(appInfoID), ascUpdate("appInfos", appInfoID, nullptr, &rels)};
}

base::Error ASC::UpdateAppInfoCategories(const base::Context& ctx, std::string_view appInfoID,
                                         std::string_view primaryCategoryID,
                                         std::string_view secondaryCategoryID) const {
  return Send(ctx, writes::UpdateAppInfoCategories(appInfoID, primaryCategoryID, secondaryCategoryID)).error();
}

ASCWrite writes::CreateAppInfoLocalization(std::string_view appInfoID, std::string_view locale,
                                           const json::Object* attributes) {
  json::Object attrs = attributes ? *attributes : json::Object{};
  attrs["locale"] = std::string(locale);
  auto rels = rels1("appInfo", "appInfos", appInfoID);
  return {"POST", "/v1/appInfoLocalizations", ascCreate("appInfoLocalizations", &attrs, &rels)};
}

// The map is a non-const pointer here, unlike in CreateAppStoreVersionLocalization. It is written
// before the request goes out, so it holds the locale even when the request then fails.
base::Result<ASCResource> ASC::CreateAppInfoLocalization(const base::Context& ctx, std::string_view appInfoID,
                                                         std::string_view locale, json::Object* attributes) const {
  // The caller's map gains the locale, as it always has.
  if (attributes) (*attributes)["locale"] = std::string(locale);
  // The builder sets the locale again on its own copy, which is what puts it in the body when
  // attributes is null.
  return Send(ctx, writes::CreateAppInfoLocalization(appInfoID, locale, attributes));
}

ASCWrite writes::UpdateAppInfoLocalization(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/appInfoLocalizations/" + seg(id), ascUpdate("appInfoLocalizations", id, &attributes, nullptr)};
}

base::Error ASC::UpdateAppInfoLocalization(const base::Context& ctx, std::string_view id,
                                           const json::Object& attributes) const {
  return Send(ctx, writes::UpdateAppInfoLocalization(id, attributes)).error();
}

// Takes the id of the age rating declaration, not that of the app info it belongs to.
ASCWrite writes::UpdateAgeRatingDeclaration(std::string_view id, const json::Object& attributes) {
  return {"PATCH", "/v1/ageRatingDeclarations/" + seg(id), ascUpdate("ageRatingDeclarations", id, &attributes, nullptr)};
}

base::Error ASC::UpdateAgeRatingDeclaration(const base::Context& ctx, std::string_view id,
                                            const json::Object& attributes) const {
  return Send(ctx, writes::UpdateAgeRatingDeclaration(id, attributes)).error();
}

// The request consists of the link to the version alone, hence the null attributes. Creating this
// resource is what asks the App Store to release an approved version that is waiting for its
// developer.
ASCWrite writes::CreateVersionReleaseRequest(std::string_view versionID) {
  auto rels = rels1("appStoreVersion", "appStoreVersions", versionID);
  return {"POST", "/v1/appStoreVersionReleaseRequests", ascCreate("appStoreVersionReleaseRequests", nullptr, &rels)};
}

base::Result<std::string> ASC::CreateVersionReleaseRequest(const base::Context& ctx,
                                                           std::string_view versionID) const {
  // A success reply with an empty body gives an empty id and no error, so an empty string does not
  // mean that the request failed.
  auto r = TRY(Send(ctx, writes::CreateVersionReleaseRequest(versionID)));
  return std::move(r.ID);
}

base::Result<std::vector<ASCResource>> ASC::ListReviewSubmissions(const base::Context& ctx,
                                                                  std::string_view appID) const {
  // Includes submissions in any state, as no state filter is sent; callers looking for an open one
  // have to check the attributes.
  return listData(*this, ctx, "/v1/apps/" + seg(appID) + "/reviewSubmissions?limit=50");
}

// Patches the same resource as SubmitReview and differs only in the attribute, "canceled" instead
// of "submitted". The submission itself is not deleted.
ASCWrite writes::CancelReviewSubmission(std::string_view id) {
  json::Object attrs{{"canceled", true}};
  return {"PATCH", "/v1/reviewSubmissions/" + seg(id), ascUpdate("reviewSubmissions", id, &attrs, nullptr)};
}

base::Error ASC::CancelReviewSubmission(const base::Context& ctx, std::string_view id) const {
  return Send(ctx, writes::CancelReviewSubmission(id)).error();
}

}  // namespace vellumar::apple
