// The App Store Connect API client: a JSON:API service authenticated with
// an ES256 bearer token per request. Every resource operation is a thin
// layer over Do or DoListAll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple/asc_attrs.h"
#include "apple/asc_writes.h"
#include "apple/asc_media.h"
#include "apple/jwt.h"
#include "base/context.h"
#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "net/client.h"

namespace vellumar::apple {

// Process-wide default of the API's base address (a setting; the engine and
// tests may replace it before making clients).
std::string DefaultASCBaseURL();
void SetDefaultASCBaseURL(std::string url);
inline constexpr std::string_view kASCProductionBaseURL = "https://api.appstoreconnect.apple.com";

inline constexpr int64_t kASCMaxReplyBytes = 8 << 20;
// Pages a list is read to when its first page gives no meta.paging.total
// (200,000 resources at 200 a page); past it the list is incomplete.
inline constexpr int kASCMaxPagesWithoutTotal = 1000;
// Pages past meta.paging.total's count that a list may still grow by
// while it is read, before it counts as endless.
inline constexpr int kASCSlackPages = 10;

// Matched (base::Is) by the failure of a list that could not be read to its
// end (a links.next that repeats, more pages than meta.paging.total allows):
// never judged as a whole list.
inline const base::Error ErrListIncomplete = base::Error::Sentinel("asc: list incomplete");

// One JSON:API resource object.
struct ASCResource {
  std::string Type;
  std::string ID;
  json::Object Attributes;
  std::map<std::string, json::Value> Relationships;  // each kept as sent, read by RelID(s)

  std::string RelID(std::string_view name) const;
  std::vector<std::string> RelIDs(std::string_view name) const;
  // The attributes as the resource's typed struct (see apple/asc_attrs.h).
  template <json::JsonRecord T>
  T Attrs() const {
    return ReadAttributes<T>(Attributes);
  }
  // One attribute by name, under the same rules; for the readers not yet
  // given a typed struct.
  std::string AttrString(std::string_view name) const;
  // (value, present as a boolean)
  std::pair<bool, bool> AttrBool(std::string_view name) const;
  int64_t AttrInt(std::string_view name) const;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &ASCResource::Type), json::Field("id", &ASCResource::ID),
                      json::Field("attributes", &ASCResource::Attributes),
                      json::Field("relationships", &ASCResource::Relationships, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(ASCResource);

struct ASCLinks {
  std::string Next;
  static constexpr auto JsonFields() { return std::tuple{json::Field("next", &ASCLinks::Next)}; }
};
VELLUMAR_JSON_DECLARE(ASCLinks);

struct ASCPaging {
  int64_t Total = -1;  // -1: not given
  int64_t Limit = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("total", &ASCPaging::Total), json::Field("limit", &ASCPaging::Limit)};
  }
};
VELLUMAR_JSON_DECLARE(ASCPaging);

struct ASCListMeta {
  ASCPaging Paging;
  static constexpr auto JsonFields() { return std::tuple{json::Field("paging", &ASCListMeta::Paging)}; }
};
VELLUMAR_JSON_DECLARE(ASCListMeta);

struct ASCList {
  std::vector<ASCResource> Data;
  std::vector<ASCResource> Included;
  ASCLinks Links;
  ASCListMeta Meta;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("data", &ASCList::Data),
                      json::Field("included", &ASCList::Included, json::OmitEmpty),
                      json::Field("links", &ASCList::Links), json::Field("meta", &ASCList::Meta)};
  }
};
VELLUMAR_JSON_DECLARE(ASCList);

// {"data": resource}
struct ASCSingle {
  ASCResource Data;
  static constexpr auto JsonFields() { return std::tuple{json::Field("data", &ASCSingle::Data)}; }
};
VELLUMAR_JSON_DECLARE(ASCSingle);

struct ASCListResult {
  std::vector<ASCResource> Data;
  std::vector<ASCResource> Included;
};

// The bearer-token cache shared by a client and all its copies, and so by
// every thread that uses any of them. It provides its own synchronization:
// mu guards every field but mints and is held for the whole of a token
// request (key parse and signature included), so concurrent requests mint
// at most one token between them; it is never held across a network
// request.
struct ascTokenCache {
  std::mutex mu;
  std::string cachedJWT;                            // guarded by mu
  std::string jwtKeyTag;                            // guarded by mu
  std::string lastPEM;                              // guarded by mu
  std::optional<ECPrivateKey> parsedKey;            // guarded by mu
  std::chrono::system_clock::time_point jwtExp{};   // guarded by mu
  std::atomic<int> mints{0};  // tokens signed so far (diagnostics and tests); atomic, no lock
};

// The Retry-After of App Store Connect for one account: while it runs,
// every request of the account's clients is refused at once (as App Store
// Connect would refuse it: HTTP 429 with the time left) and nothing is
// sent, so a burst of refreshes does not keep the account limited. Shared
// by every client of the account; provides its own synchronization.
class ASCRateHold {
 public:
  // The time the hold ends; the epoch when none runs.
  std::chrono::system_clock::time_point until() const;
  // Holds until at (a later end of an earlier hold stays).
  void holdUntil(std::chrono::system_clock::time_point at);
  void clear();

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point until_{};  // guarded by mu_
};

// One ASCRateHold per account id; provides its own synchronization. The
// holds live as long as the table (not as long as a cached client).
class ASCRateHolds {
 public:
  std::shared_ptr<ASCRateHold> For(const std::string& accountID);
  // Ends every hold (as if every Retry-After had passed).
  void Clear();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ASCRateHold>> holds_;  // guarded by mu_
};

using LogFunc = std::function<void(const std::string& line)>;
using UploadProgress = std::function<void(int64_t sent, int64_t total)>;
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
// Waits d or until ctx ends (then returns its error).
using SleepFunc = std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)>;

struct BuildUploadOptions;
struct AssetReservation;
struct uploadOperation;

// A single resource with the included resources of its reply:
// {"data": resource, "included": [...]}.
struct ASCResourceWithIncluded {
  ASCResource Data;
  std::vector<ASCResource> Included;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("data", &ASCResourceWithIncluded::Data),
                      json::Field("included", &ASCResourceWithIncluded::Included, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(ASCResourceWithIncluded);

// A client is a value. Copies share the token cache (which locks itself)
// and the HTTP client's transport (safe for concurrent use). Once its
// fields are set, one client may serve any number of threads at once: every
// operation is const and changes nothing but the token cache. Fields are
// set only before a client is shared; other settings go on a copy
// (WithLogf). The log callback and the upload progress callback are called
// from worker threads during a build upload (never two at once for one
// upload).
class ASC {
 public:
  vellumar::apple::Key Key;
  std::string BaseURL;
  net::Client Client;
  LogFunc Logf;
  int UploadConcurrency = 0;
  int UploadRetries = 0;
  std::shared_ptr<ascTokenCache> tokens;
  // The account's Retry-After hold (see ASCRateHold); a client of its own
  // when made, shared with the account's other clients by the engine.
  std::shared_ptr<ASCRateHold> hold;
  // Injectable clock and sleep (tests); empty means the real ones.
  ClockFunc Now;
  SleepFunc Sleep;
  // Time limit of one build-upload chunk attempt.
  std::chrono::nanoseconds UploadAttemptTimeout = std::chrono::minutes(5);

  ASC WithLogf(LogFunc f) const;
  template <typename... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (Logf) Logf(fmt::format(f, std::forward<A>(args)...));
  }

  // (token, from cache)
  base::Result<std::pair<std::string, bool>> bearerToken(bool force) const;
  base::Result<std::string> resolveURL(std::string_view target) const;

  // One API request: body written as JSON when given; reply decoded into out
  // when given and not empty. Status >= 400: "asc %s %s: HTTP %d: %s".
  base::Error Do(const base::Context& ctx, std::string_view method, std::string_view target,
                 const json::Value* body = nullptr, std::string* replyBody = nullptr) const;
  template <class T>
  base::Error DoInto(const base::Context& ctx, std::string_view method, std::string_view target,
                     const json::Value* body, T& out) const {
    std::string reply;
    if (auto e = Do(ctx, method, target, body, &reply)) return e;
    if (reply.empty()) return {};
    auto v = json::Unmarshal<T>(reply);
    if (!v.ok()) return decodeError(method, target, v.error());
    out = std::move(*v);
    return {};
  }
  // Sends one described write; the reply's {"data": resource} when it has
  // one, else an empty resource (a 204). Only the engine's write path and
  // the typed write methods below call it.
  base::Result<ASCResource> Send(const base::Context& ctx, const ASCWrite& write) const;
  // Every page from target, following links.next to the end, included
  // resources de-duplicated. Bounded by the first page's meta.paging.total
  // (kASCSlackPages more pages at most, for a list growing meanwhile) or,
  // without one, by kASCMaxPagesWithoutTotal; a next link that repeats or
  // a list past its bound fails with ErrListIncomplete, and a page that
  // fails fails the list: never a short list as if whole.
  base::Result<ASCListResult> DoListAll(const base::Context& ctx, std::string_view target) const;
  // One page only.
  base::Result<ASCList> GetPage(const base::Context& ctx, std::string_view target) const;
  // Every related resource of r's to-many relationship rel. App Store
  // Connect includes at most 50 of them (fewer when limit[rel] asked) and
  // gives their true count in the relationship's meta.paging.total: when
  // the linkage holds them all they are taken from included (nothing is
  // sent; a linked id missing from included comes as a resource with just
  // its type and id), else every page of "/v1/<type>/<id>/<rel>" is read.
  // A list read as complete is complete.
  base::Result<std::vector<ASCResource>> RelatedComplete(const base::Context& ctx, const ASCResource& r,
                                                         std::string_view rel,
                                                         const std::vector<ASCResource>& included) const;

  // --- build upload ---------------------------------------------------------
  base::Result<std::string> UploadIPA(const base::Context& ctx, std::string_view appID,
                                      std::string_view version, std::string_view buildNumber,
                                      std::string_view platform, const std::string& filePath,
                                      UploadProgress progress = nullptr) const;

  // --- apps, builds, icons, review submissions -------------------------------
  base::Result<std::vector<ASCResource>> ListApps(const base::Context& ctx) const;
  base::Result<ASCListResult> ListBuildsWithIncluded(const base::Context& ctx, std::string_view appID) const;
  base::Result<std::vector<ASCResource>> ListBuilds(const base::Context& ctx, std::string_view appID) const;
  base::Result<std::vector<ASCResource>> ListRecentBuildsWithApp(const base::Context& ctx, int limit) const;
  base::Result<std::string> LatestBuildIconForApp(const base::Context& ctx, std::string_view appID) const;
  base::Result<std::string> CreateReviewSubmission(const base::Context& ctx, std::string_view appID,
                                                   std::string_view platform) const;
  base::Result<std::vector<ASCResource>> ListReviewSubmissionItems(const base::Context& ctx,
                                                                   std::string_view submissionID) const;
  base::Error AddReviewSubmissionItem(const base::Context& ctx, std::string_view submissionID,
                                      std::string_view versionID) const;
  base::Error SubmitReview(const base::Context& ctx, std::string_view submissionID) const;

  // --- signing resources --------------------------------------------------------
  // (certificate id, DER); the id is also given with the two content errors.
  struct CreatedCertificate {
    std::string ID;
    std::string DER;
    base::Error Err;
  };
  CreatedCertificate CreateCertificate(const base::Context& ctx, std::string_view csr,
                                       std::string_view certType) const;
  base::Result<std::vector<ASCResource>> ListCertificates(const base::Context& ctx) const;
  base::Error RevokeCertificate(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListDevices(const base::Context& ctx) const;
  base::Result<ASCResource> RegisterDevice(const base::Context& ctx, std::string_view name,
                                           std::string_view udid, std::string_view platform) const;
  base::Result<ASCResource> UpdateDevice(const base::Context& ctx, std::string_view id,
                                         std::string_view name, std::string_view status) const;
  base::Result<std::vector<ASCResource>> ListBundleIDs(const base::Context& ctx) const;
  base::Result<ASCListResult> ListBundleIDsWithIncluded(const base::Context& ctx) const;
  base::Result<ASCResource> CreateBundleID(const base::Context& ctx, std::string_view name,
                                           std::string_view identifier, std::string_view platform) const;
  base::Error UpdateBundleID(const base::Context& ctx, std::string_view id, std::string_view name) const;
  base::Error DeleteBundleID(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListBundleIDCapabilities(const base::Context& ctx,
                                                                  std::string_view bundleID) const;
  base::Result<ASCResource> EnableBundleIDCapability(const base::Context& ctx, std::string_view bundleID,
                                                     std::string_view capabilityType) const;
  base::Error DisableBundleIDCapability(const base::Context& ctx, std::string_view capabilityID) const;
  base::Result<ASCResource> GetProfile(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListProfiles(const base::Context& ctx) const;
  base::Result<ASCListResult> ListProfilesWithIncluded(const base::Context& ctx) const;
  base::Result<ASCResource> CreateProfile(const base::Context& ctx, std::string_view name,
                                          std::string_view profileType, std::string_view bundleID,
                                          const std::vector<std::string>& certificateIDs,
                                          const std::vector<std::string>& deviceIDs) const;
  base::Error DeleteProfile(const base::Context& ctx, std::string_view id) const;

  // --- versions, phased release, review detail, version localizations --------------
  base::Result<std::vector<ASCResource>> ListAppStoreVersions(const base::Context& ctx,
                                                              std::string_view appID) const;
  base::Result<ASCListResult> ListAppStoreVersionsDetailed(const base::Context& ctx,
                                                           std::string_view appID) const;
  base::Result<ASCResource> CreateAppStoreVersion(const base::Context& ctx, std::string_view appID,
                                                  std::string_view versionString, std::string_view platform,
                                                  std::string_view releaseType) const;
  base::Error UpdateAppStoreVersion(const base::Context& ctx, std::string_view id,
                                    const json::Object& attributes) const;
  base::Error AttachBuildToVersion(const base::Context& ctx, std::string_view versionID,
                                   std::string_view buildID) const;
  base::Error UpdateBuildCompliance(const base::Context& ctx, std::string_view buildID,
                                    bool usesNonExemptEncryption) const;
  base::Result<ASCResource> CreatePhasedRelease(const base::Context& ctx, std::string_view versionID,
                                                std::string_view state) const;
  base::Error UpdatePhasedRelease(const base::Context& ctx, std::string_view id, std::string_view state) const;
  base::Error DeletePhasedRelease(const base::Context& ctx, std::string_view id) const;
  base::Result<ASCResource> GetAppStoreVersionReviewDetail(const base::Context& ctx,
                                                           std::string_view versionID) const;
  base::Error CreateOrUpdateReviewDetail(const base::Context& ctx, std::string_view versionID,
                                         std::string_view notes) const;
  base::Result<std::vector<ASCResource>> ListAppStoreVersionLocalizations(const base::Context& ctx,
                                                                          std::string_view versionID) const;
  base::Result<ASCResource> CreateAppStoreVersionLocalization(const base::Context& ctx,
                                                              std::string_view versionID,
                                                              std::string_view locale,
                                                              const json::Object* attributes) const;
  base::Error UpdateAppStoreVersionLocalization(const base::Context& ctx, std::string_view id,
                                                const json::Object& attributes) const;

  // --- apps, app infos, release requests, review submissions ----------------------
  base::Result<ASCResource> GetApp(const base::Context& ctx, std::string_view id) const;
  base::Error UpdateApp(const base::Context& ctx, std::string_view id, const json::Object& attributes) const;
  base::Result<ASCListResult> ListAppInfos(const base::Context& ctx, std::string_view appID) const;
  base::Error UpdateAppInfoCategories(const base::Context& ctx, std::string_view appInfoID,
                                      std::string_view primaryCategoryID,
                                      std::string_view secondaryCategoryID) const;
  // The caller's map gets its "locale" set (it may be null: an empty map is used).
  base::Result<ASCResource> CreateAppInfoLocalization(const base::Context& ctx, std::string_view appInfoID,
                                                      std::string_view locale, json::Object* attributes) const;
  base::Error UpdateAppInfoLocalization(const base::Context& ctx, std::string_view id,
                                        const json::Object& attributes) const;
  base::Error UpdateAgeRatingDeclaration(const base::Context& ctx, std::string_view id,
                                         const json::Object& attributes) const;
  base::Result<std::string> CreateVersionReleaseRequest(const base::Context& ctx,
                                                        std::string_view versionID) const;
  base::Result<std::vector<ASCResource>> ListReviewSubmissions(const base::Context& ctx,
                                                               std::string_view appID) const;
  base::Error CancelReviewSubmission(const base::Context& ctx, std::string_view id) const;

  // --- screenshots and previews (asc_media.cpp) ----------------------------------
  base::Result<std::vector<ASCResource>> ListScreenshotSets(const base::Context& ctx,
                                                            std::string_view localizationID) const;
  base::Result<ASCListResult> ListScreenshotSetsWithScreenshots(const base::Context& ctx,
                                                                std::string_view localizationID) const;
  base::Result<ASCResource> CreateScreenshotSet(const base::Context& ctx, std::string_view localizationID,
                                                std::string_view displayName) const;
  // Every item of a set (screenshots or previews) in the set's order, with
  // fileName, fileSize, sourceFileChecksum and assetDeliveryState.
  base::Result<std::vector<ASCResource>> ListSetScreenshots(const base::Context& ctx, std::string_view setID) const;
  base::Result<std::vector<ASCResource>> ListSetPreviews(const base::Context& ctx, std::string_view setID) const;
  // The new screenshot's id. Operations go one after another, no retry.
  base::Result<std::string> UploadScreenshot(const base::Context& ctx, std::string_view setID,
                                             std::string_view fileName, const UploadSource& file) const;
  base::Error DeleteScreenshot(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListAppPreviewSets(const base::Context& ctx,
                                                            std::string_view localizationID) const;
  base::Result<ASCListResult> ListAppPreviewSetsWithPreviews(const base::Context& ctx,
                                                             std::string_view localizationID) const;
  base::Result<ASCResource> CreateAppPreviewSet(const base::Context& ctx, std::string_view localizationID,
                                                std::string_view displayName) const;
  // The reservation of a preview: its id and upload operations.
  base::Result<AssetReservation> CreateAppPreview(const base::Context& ctx, std::string_view setID,
                                                  std::string_view fileName, int64_t fileSize,
                                                  std::string_view mimeType, std::string_view frameTimeCode) const;
  // The new preview's id; a file source is streamed, never loaded whole.
  base::Result<std::string> UploadAppPreview(const base::Context& ctx, std::string_view setID,
                                             std::string_view fileName, const UploadSource& file,
                                             std::string_view mimeType, std::string_view frameTimeCode) const;
  base::Error DeleteAppPreview(const base::Context& ctx, std::string_view id) const;
  base::Error ReorderAppPreviews(const base::Context& ctx, std::string_view setID,
                                 const std::vector<std::string>& previewIDs) const;
  base::Error ReorderAppScreenshots(const base::Context& ctx, std::string_view setID,
                                    const std::vector<std::string>& screenshotIDs) const;

  // --- generic asset uploads (asc_media.cpp) ------------------------------------------
  // Sends each operation's range in list order; stops at the first failure.
  // The file's MD5 (hex), computed while the ranges are sent.
  base::Result<std::string> uploadAssetChunks(const base::Context& ctx, const std::vector<uploadOperation>& ops,
                                              const UploadSource& file, std::string_view label) const;
  // Reservation, upload and commit of a resource type; the committed resource.
  base::Result<ASCResource> uploadAsset3Step(const base::Context& ctx, std::string_view resourceType,
                                             std::string_view relationshipName, std::string_view relationshipType,
                                             std::string_view relationshipID, std::string_view fileName,
                                             const UploadSource& file) const;

  // The reservation POST /v1/<type> with fileSize, fileName and the extra
  // attributes; the reply's id is required, its operations when asked.
  base::Result<AssetReservation> reserveAssetUpload(const base::Context& ctx, std::string_view resourceType,
                                                    json::Object attributes, const json::Object& relationships,
                                                    bool needOperations) const;
  // The commit PATCH /v1/<type>/<id> (uploaded, the file's MD5 hex, the extra
  // attributes); the reply is decoded only when reply is given.
  base::Error commitAssetUpload(const base::Context& ctx, std::string_view resourceType, std::string_view id,
                                std::string_view md5, const json::Object* extra,
                                ASCResource* reply = nullptr) const;

  // The upload and commit of a reservation already made; when either fails
  // the reservation is deleted again, so the set keeps no empty asset.
  base::Result<std::string> finishReservedUpload(const base::Context& ctx, std::string_view resourceType,
                                                 const AssetReservation& res, const UploadSource& file,
                                                 std::string_view label, const json::Object* extra) const;

  // --- asset specifications and app assets (asc_assets.cpp) ---------------------------
  // The built-in catalogue merged with the app's live specifications.
  AssetSpecsFetch FetchAssetSpecs(const base::Context& ctx, std::string_view appID) const;
  // The new app asset's id. No upload operations: committed at once.
  base::Result<std::string> UploadAppAsset(const base::Context& ctx, std::string_view appID,
                                           std::string_view fileName, std::string_view assetType,
                                           std::string_view group, std::string_view mimeType,
                                           std::string_view sha256, const UploadSource& file) const;
  base::Error AddScreenshotsToSet(const base::Context& ctx, std::string_view setID,
                                  const std::vector<std::string>& screenshotIDs) const;
  base::Error AddPreviewsToSet(const base::Context& ctx, std::string_view setID,
                               const std::vector<std::string>& previewIDs) const;
  base::Result<std::vector<ASCResource>> ListCPPCreativeAssetSets(const base::Context& ctx,
                                                                  std::string_view localizationID) const;
  base::Result<ASCResource> CreateCPPCreativeAssetSet(const base::Context& ctx, std::string_view localizationID,
                                                      std::string_view group) const;
  base::Error AddCreativeAssetsToSet(const base::Context& ctx, std::string_view setID,
                                     const std::vector<std::string>& assetIDs) const;

  // --- in-app purchases, subscriptions, pricing, availability (asc_purchases.cpp) -----
  base::Result<std::vector<ASCResource>> ListIAPsV2(const base::Context& ctx, std::string_view appID) const;
  base::Result<ASCResource> CreateIAPV2(const base::Context& ctx, std::string_view appID, std::string_view productID,
                                        std::string_view name, std::string_view iapType,
                                        std::string_view reviewNote) const;
  base::Error UpdateIAPV2(const base::Context& ctx, std::string_view id, const json::Object& attributes) const;
  base::Error DeleteIAPV2(const base::Context& ctx, std::string_view id) const;
  base::Result<ASCListResult> ListSubscriptionGroups(const base::Context& ctx, std::string_view appID) const;
  base::Error UpdateSubscription(const base::Context& ctx, std::string_view id,
                                 const json::Object& attributes) const;
  base::Error DeleteSubscription(const base::Context& ctx, std::string_view id) const;
  base::Result<ASCResourceWithIncluded> GetAppPriceSchedule(const base::Context& ctx, std::string_view appID) const;
  base::Result<ASCListResult> ListManualPrices(const base::Context& ctx, std::string_view scheduleID) const;
  // Newer path first; a 404 there reads the older one instead.
  base::Result<std::vector<ASCResource>> ListAppPricePoints(const base::Context& ctx, std::string_view appID,
                                                            std::string_view territory) const;
  base::Result<ASCResource> CreateAppPriceSchedule(const base::Context& ctx, std::string_view appID,
                                                   std::string_view baseTerritory,
                                                   std::string_view pricePointID) const;
  base::Result<ASCResourceWithIncluded> GetAppAvailabilityV2(const base::Context& ctx,
                                                             std::string_view appID) const;
  base::Result<ASCListResult> ListTerritoryAvailabilities(const base::Context& ctx,
                                                          std::string_view availabilityID) const;
  base::Error UpdateTerritoryAvailability(const base::Context& ctx, std::string_view id,
                                          const json::Object& attributes) const;
  base::Result<ASCResource> CreateAppAvailabilityV2WithOptions(const base::Context& ctx, std::string_view appID,
                                                               bool availableInNewTerritories, bool available,
                                                               bool preOrder, std::string_view releaseDate,
                                                               const std::vector<std::string>& territories) const;
  base::Result<ASCResource> CreateAppAvailabilityV2(const base::Context& ctx, std::string_view appID,
                                                    bool availableInNewTerritories,
                                                    const std::vector<std::string>& territories) const;
  base::Result<std::vector<ASCResource>> ListIAPLocalizations(const base::Context& ctx,
                                                              std::string_view iapID) const;
  base::Result<ASCResource> UpsertIAPLocalization(const base::Context& ctx, std::string_view iapID,
                                                  std::string_view locale, std::string_view name,
                                                  std::string_view description) const;
  base::Result<std::vector<ASCResource>> ListIAPPricePoints(const base::Context& ctx, std::string_view iapID,
                                                            std::string_view territory) const;
  base::Result<ASCResource> SetIAPPriceSchedule(const base::Context& ctx, std::string_view iapID,
                                                std::string_view baseTerritoryID,
                                                std::string_view pricePointID) const;
  // The purchase's price schedule (404 when it has none) and the manual
  // prices of a schedule with their price points and territories.
  base::Result<ASCResource> GetIAPPriceSchedule(const base::Context& ctx, std::string_view iapID) const;
  base::Result<ASCListResult> ListIAPManualPrices(const base::Context& ctx, std::string_view scheduleID) const;
  base::Result<ASCResource> UploadIAPReviewScreenshot(const base::Context& ctx, std::string_view iapID,
                                                      std::string_view fileName, const UploadSource& file) const;
  // The purchase's review screenshot, finished or awaiting its bytes (404
  // when it has none).
  base::Result<ASCResource> GetIAPReviewScreenshot(const base::Context& ctx, std::string_view iapID) const;
  // The id and upload operations of a reservation App Store Connect
  // answered; an error when either is missing.
  static base::Result<AssetReservation> ReservationOf(const ASCResource& reserved);
  base::Result<ASCResource> CreateSubscriptionGroup(const base::Context& ctx, std::string_view appID,
                                                    std::string_view referenceName) const;

  // --- TestFlight, customer reviews, App Review details (asc_testflight.cpp) ---------
  base::Result<ASCListResult> ListBetaGroups(const base::Context& ctx, std::string_view appID) const;
  base::Result<ASCResource> CreateBetaGroup(const base::Context& ctx, std::string_view appID, std::string_view name,
                                            bool internal, bool publicLinkEnabled, int64_t publicLinkLimit,
                                            bool feedbackEnabled) const;
  base::Error DeleteBetaGroup(const base::Context& ctx, std::string_view id) const;
  base::Result<ASCResource> AddBetaTester(const base::Context& ctx, std::string_view groupID, std::string_view email,
                                          std::string_view firstName, std::string_view lastName) const;
  base::Error RemoveBetaTesterFromGroup(const base::Context& ctx, std::string_view groupID,
                                        std::string_view testerID) const;
  base::Error AddBuildToBetaGroup(const base::Context& ctx, std::string_view groupID,
                                  std::string_view buildID) const;
  // Every tester and every build of a group, all pages (a group listing
  // includes at most 50 of each).
  base::Result<std::vector<ASCResource>> ListBetaGroupTesters(const base::Context& ctx,
                                                              std::string_view groupID) const;
  // The account's testers of this address: GET /v1/betaTesters with
  // filter[email] of the address as given and lower-cased (App Store
  // Connect keeps one tester per address, in whatever case it was first
  // given); the caller compares without regard to case.
  base::Result<std::vector<ASCResource>> FindBetaTestersByEmail(const base::Context& ctx,
                                                                std::string_view email) const;
  base::Result<std::vector<ASCResource>> ListBetaGroupBuilds(const base::Context& ctx,
                                                             std::string_view groupID) const;
  base::Result<ASCListResult> ListCustomerReviews(const base::Context& ctx, std::string_view appID,
                                                  std::string_view rating, std::string_view territory) const;
  base::Result<ASCResource> RespondCustomerReview(const base::Context& ctx, std::string_view reviewID,
                                                  std::string_view text) const;
  base::Result<ASCResource> UpsertReviewDetailFull(const base::Context& ctx, std::string_view versionID,
                                                   const json::Object& attributes) const;
  base::Result<std::vector<ASCResource>> ListReviewAttachments(const base::Context& ctx,
                                                               std::string_view reviewDetailID) const;
  base::Result<ASCResource> UploadReviewAttachment(const base::Context& ctx, std::string_view reviewDetailID,
                                                   std::string_view fileName, const UploadSource& file) const;
  base::Result<std::vector<ASCResource>> ListBetaBuildLocalizations(const base::Context& ctx,
                                                                    std::string_view buildID) const;
  base::Result<ASCResource> UpsertBetaBuildLocalization(const base::Context& ctx, std::string_view buildID,
                                                        std::string_view locale, std::string_view whatsNew) const;
  base::Result<ASCResource> SubmitBetaAppReview(const base::Context& ctx, std::string_view buildID) const;

  // --- Game Center, custom product pages, experiments (asc_pages.cpp) ------------------
  base::Result<ASCResourceWithIncluded> GetGameCenterDetail(const base::Context& ctx, std::string_view appID) const;
  base::Result<ASCResource> CreateGameCenterDetail(const base::Context& ctx, std::string_view appID,
                                                   bool challenges) const;
  base::Error UpdateGameCenterDetail(const base::Context& ctx, std::string_view id, bool challenges) const;
  base::Result<ASCResource> CreateGameCenterLeaderboard(const base::Context& ctx, std::string_view detailID,
                                                        std::string_view referenceName,
                                                        std::string_view vendorIdentifier,
                                                        std::string_view sortOrder) const;
  base::Result<ASCResource> CreateGameCenterAchievement(const base::Context& ctx, std::string_view detailID,
                                                        std::string_view referenceName,
                                                        std::string_view vendorIdentifier, int64_t points) const;
  base::Error UpdateGameCenterLeaderboard(const base::Context& ctx, std::string_view id,
                                          const json::Object& attributes) const;
  base::Error DeleteGameCenterLeaderboard(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListGameCenterLeaderboardLocalizations(const base::Context& ctx,
                                                                                std::string_view id) const;
  base::Result<ASCResource> UpsertGameCenterLeaderboardLocalization(const base::Context& ctx, std::string_view id,
                                                                    std::string_view locale,
                                                                    const json::Object& attributes) const;
  base::Error DeleteGameCenterLeaderboardLocalization(const base::Context& ctx, std::string_view id) const;
  base::Error UpdateGameCenterAchievement(const base::Context& ctx, std::string_view id,
                                          const json::Object& attributes) const;
  base::Error DeleteGameCenterAchievement(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListGameCenterAchievementLocalizations(const base::Context& ctx,
                                                                                std::string_view id) const;
  base::Result<ASCResource> UpsertGameCenterAchievementLocalization(const base::Context& ctx, std::string_view id,
                                                                    std::string_view locale,
                                                                    const json::Object& attributes) const;
  base::Error DeleteGameCenterAchievementLocalization(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListCustomProductPages(const base::Context& ctx,
                                                                std::string_view appID) const;
  base::Result<ASCResource> CreateCustomProductPage(const base::Context& ctx, std::string_view appID,
                                                    std::string_view name) const;
  base::Error UpdateCustomProductPage(const base::Context& ctx, std::string_view id,
                                      const json::Object& attributes) const;
  base::Error DeleteCustomProductPage(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListCustomProductPageVersions(const base::Context& ctx,
                                                                       std::string_view pageID) const;
  base::Result<ASCResource> CreateCustomProductPageVersion(const base::Context& ctx, std::string_view pageID,
                                                           std::string_view deepLink) const;
  base::Result<std::vector<ASCResource>> ListCustomProductPageLocalizations(const base::Context& ctx,
                                                                            std::string_view pageVersionID) const;
  base::Result<ASCResource> CreateCustomProductPageLocalization(const base::Context& ctx,
                                                                std::string_view pageVersionID,
                                                                std::string_view locale,
                                                                std::string_view promotionalText) const;
  base::Result<ASCResource> UpdateCustomProductPageLocalization(const base::Context& ctx, std::string_view id,
                                                                std::string_view promotionalText) const;
  base::Error DeleteCustomProductPageLocalization(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListAppExperiments(const base::Context& ctx, std::string_view appID) const;
  base::Result<ASCResource> CreateAppExperiment(const base::Context& ctx, std::string_view appID,
                                                std::string_view versionID, std::string_view name,
                                                std::string_view platform, int64_t trafficProportion) const;
  base::Error UpdateAppExperiment(const base::Context& ctx, std::string_view id,
                                  const json::Object& attributes) const;
  base::Error DeleteAppExperiment(const base::Context& ctx, std::string_view id) const;
  base::Result<std::vector<ASCResource>> ListExperimentTreatments(const base::Context& ctx,
                                                                  std::string_view experimentID) const;
  base::Result<ASCResource> CreateExperimentTreatment(const base::Context& ctx, std::string_view experimentID,
                                                      std::string_view name, std::string_view appIconName) const;
  base::Result<ASCResource> UpdateExperimentTreatment(const base::Context& ctx, std::string_view id,
                                                      const json::Object& attributes) const;
  base::Error DeleteExperimentTreatment(const base::Context& ctx, std::string_view id) const;

  // --- resource patch and locale upsert (asc_pages.cpp) ------------------------------
  // PATCH /v1/<type>/<id>; the reply's resource (empty when it has none).
  base::Result<ASCResource> patchResource(const base::Context& ctx, std::string_view resourceType,
                                          std::string_view id, const json::Object& attributes) const;
  // Updates the first listed localization of the locale (case-folded) or
  // creates one under the parent.
  base::Result<ASCResource> upsertGameCenterLocalization(const base::Context& ctx, std::string_view listPath,
                                                         std::string_view localizationType,
                                                         std::string_view parentRelationship,
                                                         std::string_view parentType, std::string_view parentID,
                                                         std::string_view locale,
                                                         const json::Object& attributes) const;
  // The locale upsert over an already listed set of localizations (a 404
  // list counts as none): the update sends the attributes, the creation the
  // locale and then the attributes.
  base::Result<ASCResource> upsertLocalization(const base::Context& ctx,
                                               base::Result<std::vector<ASCResource>> listed,
                                               std::string_view localizationType,
                                               std::string_view parentRelationship, std::string_view parentType,
                                               std::string_view parentID, std::string_view locale,
                                               const json::Object& attributes) const;

  std::chrono::system_clock::time_point now() const { return Now ? Now() : std::chrono::system_clock::now(); }
  base::Error sleep(const base::Context& ctx, std::chrono::nanoseconds d) const {
    return Sleep ? Sleep(ctx, d) : ctx.Sleep(d);
  }
  static base::Error decodeError(std::string_view method, std::string_view target, const base::Error& e);
  // "asc %s %s: HTTP %d: %s" with the reply's facts as its ASCError payload.
  static base::Error refusal(std::string_view method, std::string_view target, const net::Response& resp,
                             std::chrono::system_clock::time_point at);
};

// A client with a plain 60 s HTTP client and a new token cache.
ASC NewASC(std::string keyID, std::string issuerID, std::string pem);
// As NewASC, with the HTTP client of net::NewClient(60 s, proxy).
base::Result<ASC> NewASCProxy(std::string keyID, std::string issuerID, std::string pem,
                              std::string_view proxy);

// Whether the error's text names the HTTP status ("HTTP %d:").
bool IsASCStatus(const base::Error& err, int code);
// Whether an experiment refused a treatment bound by the newer relationship
// name (404, 409, 422): an experiment of the older generation, which takes
// the older name.
bool RefusesNewerExperimentLink(const base::Error& err);

// The facts of a refusal by App Store Connect, carried as the payload of the
// error of every request answered with a status other than 2xx (the text
// stays "asc %s %s: HTTP %d: %s"), so callers can tell rate limiting, a
// missing role, a conflict and a bad key apart without reading the text.
struct ASCError {
  int Status = 0;
  std::string Code;     // code of the reply's first error ("ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE"); may be empty
  int64_t RetryAfter = -1;  // seconds to wait, from a Retry-After header; -1 when the reply had none
};
// The refusal err (or an error it wraps) carries; nullptr for any other error.
const ASCError* ASCErrorOf(const base::Error& err);
// The Retry-After header value in whole seconds from now (a number of
// seconds or an HTTP date); -1 when blank or unreadable.
int64_t parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

std::string NormalizeBuildPlatform(std::string_view platform);
std::string NormalizeBundlePlatform(std::string_view platform);
std::string ResolveBuildIconURL(const ASCResource& build);

// --- JSON:API envelopes ---------------------------------------------------------
// {"type": T, "id": ID}
json::Value ascLinkage(std::string_view type, std::string_view id);
// {"data": {"type": T, "id": ID}}
json::Value ascRelationship(std::string_view type, std::string_view id);
// {"data": {"type", "id", ["attributes"], ["relationships"]}}
json::Value ascUpdate(std::string_view type, std::string_view id, const json::Object* attributes,
                      const json::Object* relationships);
// {"data": {"type", ["attributes"], ["relationships"]}}
json::Value ascCreate(std::string_view type, const json::Object* attributes, const json::Object* relationships);

// The image address of a screenshot resource and its own reported size.
struct ScreenshotImage {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
};
ScreenshotImage ResolveScreenshotURL(const ASCResource& screenshot);

// The video and poster-image addresses of a preview resource.
struct PreviewURLs {
  std::string VideoURL;
  std::string ImageURL;
  int64_t Width = 0;
  int64_t Height = 0;
};
PreviewURLs ResolvePreviewURLs(const ASCResource& preview);

// The first named attribute that is a non-blank text, trimmed.
std::string firstStringAttr(const ASCResource& r, std::initializer_list<std::string_view> names);

// One operation of an upload reservation.
struct uploadRequestHeader {
  std::string Name;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &uploadRequestHeader::Name),
                      json::Field("value", &uploadRequestHeader::Value)};
  }
};
VELLUMAR_JSON_DECLARE(uploadRequestHeader);

struct uploadOperation {
  std::string Method;
  std::string URL;
  int64_t Length = 0;
  int64_t Offset = 0;
  std::vector<uploadRequestHeader> RequestHeaders;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("method", &uploadOperation::Method), json::Field("url", &uploadOperation::URL),
                      json::Field("length", &uploadOperation::Length),
                      json::Field("offset", &uploadOperation::Offset),
                      json::Field("requestHeaders", &uploadOperation::RequestHeaders)};
  }
};
VELLUMAR_JSON_DECLARE(uploadOperation);

// An asset reservation: the new resource's id and where its bytes go.
struct AssetReservation {
  std::string ID;
  std::vector<uploadOperation> Operations;
};

// The upload operations of a reservation as App Store Connect answered it
// (attribute uploadOperations); none when it names none.
std::vector<uploadOperation> UploadOperationsOf(const ASCResource& item);

// The request of one upload operation: trimmed method or PUT, canonical
// header names, a "Host" header as the request host, no Authorization. The
// body is the operation's range of fd.
net::ClientRequest buildUploadRequest(const uploadOperation& op, int fd);

// (declared file name, uniform type identifier)
std::pair<std::string, std::string> sanitizeBuildUploadFileName(std::string_view path);

}  // namespace vellumar::apple
