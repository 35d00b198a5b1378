// TestFlight groups, testers, build notes and beta review; customer reviews
// and responses; the full App Review detail and its attachments.
#include "apple/asc.h"
#include "apple/asc_internal.h"
#include "base/strings.h"
#include "base/url.h"

namespace vellumar::apple {

using ascint::listData;
using ascint::rels1;
using ascint::seg;
using ascint::single;

// --- TestFlight ------------------------------------------------------------------

base::Result<ASCListResult> ASC::ListBetaGroups(const base::Context& ctx, std::string_view appID) const {
  // The query-escaped app id turns a space into a plus sign, so "A 1" filters as "A+1". The
  // testers and builds included here are capped at 50 per group, so a bigger group shows only part
  // of its members. ListBetaGroupTesters and ListBetaGroupBuilds read the members of one group on
  // their own.
  return DoListAll(ctx, "/v1/betaGroups?filter[app]=" + base::QueryEscape(appID) +
                            "&limit=200&include=betaTesters,builds&limit[betaTesters]=50&limit[builds]=50");
}

// Builds the request without sending it; ASC::CreateBetaGroup sends it. For an internal group both
// public link arguments are ignored, whatever they hold: internal with a link and a limit of 25
// still sends hasAccessToAllBuilds and no link attribute. The name goes out as given, surrounding
// spaces included.
ASCWrite writes::CreateBetaGroup(std::string_view appID, std::string_view name, bool internal,
                                 bool publicLinkEnabled, int64_t publicLinkLimit, bool feedbackEnabled) {
  json::Object attrs{{"feedbackEnabled", feedbackEnabled},
                     {"isInternalGroup", internal},
                     {"name", std::string(name)}};
  if (internal) {
    // Internal testers see every build; public links exist only for
    // external groups.
    attrs["hasAccessToAllBuilds"] = true;
  } else {
    // Sent for an external group even when false, so the request states the link setting outright.
    attrs["publicLinkEnabled"] = publicLinkEnabled;
    // A limit of zero or less means a link without a limit, and then neither limit attribute is
    // sent. With the link off, a limit of 25 is dropped as well.
    if (publicLinkEnabled && publicLinkLimit > 0) {
      // The switch and the number go together: the number is not sent without the switch that puts
      // it into force.
      attrs["publicLinkLimitEnabled"] = true;
      attrs["publicLinkLimit"] = publicLinkLimit;
    }
  }
  // The app is a to-one relationship, so its data is a single object and not an array.
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v1/betaGroups", ascCreate("betaGroups", &attrs, &rels)};
}

// The id in the path says it all, so the request has no body.
ASCWrite writes::DeleteBetaGroup(std::string_view id) { return {"DELETE", "/v1/betaGroups/" + seg(id), std::nullopt}; }

// Creates a tester and puts it into the group in one request. The email is sent exactly as given,
// while the names are trimmed and left out when blank: a first name of three spaces with a last
// name of " Doe " sends only lastName "Doe".
ASCWrite writes::AddBetaTester(std::string_view groupID, std::string_view email, std::string_view firstName,
                               std::string_view lastName) {
  json::Object attrs{{"email", std::string(email)}};
  if (std::string_view f = base::TrimSpace(firstName); !f.empty()) attrs["firstName"] = std::string(f);
  if (std::string_view l = base::TrimSpace(lastName); !l.empty()) attrs["lastName"] = std::string(l);
  // betaGroups is a to-many relationship, so its data must be an array even for this one group;
  // rels1 would give a single object.
  json::Object rels{{"betaGroups", json::Object{{"data", json::Array{ascLinkage("betaGroups", groupID)}}}}};
  return {"POST", "/v1/betaTesters", ascCreate("betaTesters", &attrs, &rels)};
}

// Ends the membership only; the tester itself is not deleted. The body of this DELETE names the
// tester, so whatever sends the request must keep the body.
ASCWrite writes::RemoveBetaTesterFromGroup(std::string_view groupID, std::string_view testerID) {
  return {"DELETE", "/v1/betaGroups/" + seg(groupID) + "/relationships/betaTesters",
          ascint::linkageList("betaTesters", {std::string(testerID)})};
}

// For a tester that already exists and whose id is known, for instance from
// FindBetaTestersByEmail. Path and body equal those of the removal; the method alone tells the two
// apart.
ASCWrite writes::AddBetaTesterToGroup(std::string_view groupID, std::string_view testerID) {
  return {"POST", "/v1/betaGroups/" + seg(groupID) + "/relationships/betaTesters",
          ascint::linkageList("betaTesters", {std::string(testerID)})};
}

base::Result<std::vector<ASCResource>> ASC::FindBetaTestersByEmail(const base::Context& ctx,
                                                                   std::string_view email) const {
  std::string given(base::TrimSpace(email)), lower = base::ToLower(given);
  // Each form is escaped on its own, which leaves the comma between them as the separator of two
  // filter values. An address already in lower case is sent once.
  std::string values = base::QueryEscape(given) + (lower == given ? "" : "," + base::QueryEscape(lower));
  return listData(*this, ctx, "/v1/betaTesters?filter[email]=" + values + "&limit=200");
}

ASCWrite writes::AddBuildToBetaGroup(std::string_view groupID, std::string_view buildID) {
  return {"POST", "/v1/betaGroups/" + seg(groupID) + "/relationships/builds",
          ascint::linkageList("builds", {std::string(buildID)})};
}

base::Result<ASCResource> ASC::CreateBetaGroup(const base::Context& ctx, std::string_view appID, std::string_view name,
                                               bool internal, bool publicLinkEnabled, int64_t publicLinkLimit,
                                               bool feedbackEnabled) const {
  return Send(ctx, writes::CreateBetaGroup(appID, name, internal, publicLinkEnabled, publicLinkLimit, feedbackEnabled));
}

base::Error ASC::DeleteBetaGroup(const base::Context& ctx, std::string_view id) const {
  // The call has no resource to hand back, so only the error of the reply is kept; an empty one
  // means success.
  return Send(ctx, writes::DeleteBetaGroup(id)).error();
}

base::Result<ASCResource> ASC::AddBetaTester(const base::Context& ctx, std::string_view groupID,
                                             std::string_view email, std::string_view firstName,
                                             std::string_view lastName) const {
  return Send(ctx, writes::AddBetaTester(groupID, email, firstName, lastName));
}

base::Error ASC::RemoveBetaTesterFromGroup(const base::Context& ctx, std::string_view groupID,
                                           std::string_view testerID) const {
  return Send(ctx, writes::RemoveBetaTesterFromGroup(groupID, testerID)).error();
}

base::Error ASC::AddBuildToBetaGroup(const base::Context& ctx, std::string_view groupID,
                                     std::string_view buildID) const {
  return Send(ctx, writes::AddBuildToBetaGroup(groupID, buildID)).error();
}

base::Result<std::vector<ASCResource>> ASC::ListBetaGroupTesters(const base::Context& ctx,
                                                                 std::string_view groupID) const {
  return listData(*this, ctx, "/v1/betaGroups/" + seg(groupID) + "/betaTesters?limit=200");
}

base::Result<std::vector<ASCResource>> ASC::ListBetaGroupBuilds(const base::Context& ctx,
                                                                std::string_view groupID) const {
  return listData(*this, ctx, "/v1/betaGroups/" + seg(groupID) + "/builds?limit=200");
}

base::Result<std::vector<ASCResource>> ASC::ListBetaBuildLocalizations(const base::Context& ctx,
                                                                       std::string_view buildID) const {
  return listData(*this, ctx, "/v1/builds/" + seg(buildID) + "/betaBuildLocalizations?limit=50");
}

// Both the locale and the text are attributes of a new localization. The upsert below hands over
// the text alone and passes the locale separately, because a patch of an existing localization
// carries only whatsNew.
ASCWrite writes::CreateBetaBuildLocalization(std::string_view buildID, std::string_view locale,
                                             std::string_view whatsNew) {
  json::Object attrs{{"locale", std::string(locale)}, {"whatsNew", std::string(whatsNew)}};
  json::Object rels = rels1("build", "builds", buildID);
  return {"POST", "/v1/betaBuildLocalizations", ascCreate("betaBuildLocalizations", &attrs, &rels)};
}

base::Result<ASCResource> ASC::UpsertBetaBuildLocalization(const base::Context& ctx, std::string_view buildID,
                                                           std::string_view locale,
                                                           std::string_view whatsNew) const {
  // An empty text is sent too: it clears the notes of that locale.
  return upsertLocalization(ctx, ListBetaBuildLocalizations(ctx, buildID), "betaBuildLocalizations", "build",
                            "builds", buildID, locale, json::Object{{"whatsNew", std::string(whatsNew)}});
}

ASCWrite writes::SubmitBetaAppReview(std::string_view buildID) {
  json::Object rels = rels1("build", "builds", buildID);
  // A submission has no attributes: the null pointer leaves that key out of the body, and the
  // build relationship is all it carries.
  return {"POST", "/v1/betaAppReviewSubmissions", ascCreate("betaAppReviewSubmissions", nullptr, &rels)};
}

base::Result<ASCResource> ASC::SubmitBetaAppReview(const base::Context& ctx, std::string_view buildID) const {
  return Send(ctx, writes::SubmitBetaAppReview(buildID));
}

// --- customer reviews ------------------------------------------------------------

base::Result<ASCListResult> ASC::ListCustomerReviews(const base::Context& ctx, std::string_view appID,
                                                     std::string_view rating, std::string_view territory) const {
  // Newest reviews come first, and the responses to them arrive as included resources of the same
  // listing.
  std::string q = "?limit=200&include=response&sort=-createdDate";
  // A blank rating adds no filter, so reviews of every rating are listed.
  if (std::string_view r = base::TrimSpace(rating); !r.empty()) q += "&filter[rating]=" + base::QueryEscape(r);
  std::string t = base::ToUpper(base::TrimSpace(territory));
  // A blank territory and "all" in any letter case both mean no filter. Otherwise the code is sent
  // trimmed and in upper case: " jpn " becomes "JPN".
  if (!t.empty() && t != "ALL") q += "&filter[territory]=" + base::QueryEscape(t);
  return DoListAll(ctx, "/v1/apps/" + seg(appID) + "/customerReviews" + q);
}

// The text is sent untrimmed, so a caller that wants it tidied does that first.
ASCWrite writes::RespondCustomerReview(std::string_view reviewID, std::string_view text) {
  json::Object attrs{{"responseBody", std::string(text)}};
  json::Object rels = rels1("review", "customerReviews", reviewID);
  return {"POST", "/v1/customerReviewResponses", ascCreate("customerReviewResponses", &attrs, &rels)};
}

base::Result<ASCResource> ASC::RespondCustomerReview(const base::Context& ctx, std::string_view reviewID,
                                                     std::string_view text) const {
  return Send(ctx, writes::RespondCustomerReview(reviewID, text));
}

// --- App Review detail -------------------------------------------------------------

base::Result<ASCResource> ASC::UpsertReviewDetailFull(const base::Context& ctx, std::string_view versionID,
                                                      const json::Object& attributes) const {
  // This read decides the write. A detail with an id is patched, a 404 or a reply without a detail
  // leads to a creation, and any other error is returned before anything is written.
  auto current = GetAppStoreVersionReviewDetail(ctx, versionID);
  if (current.ok() && !current->ID.empty()) {
    // A failed patch is returned to the caller and does not fall through to the creation below.
    auto updated = TRY(Send(ctx, writes::UpdateReviewDetail(current->ID, attributes)));
    // A patch may be answered without a body, for example with a 204. The caller then gets the
    // detail as it was read, with its id but with the attributes from before the patch.
    if (updated.ID.empty()) return std::move(*current);
    return updated;
  }
  // Only "there is none yet" leads to a creation; any other failed read
  // could hide an existing detail.
  if (!current.ok() && !IsASCStatus(current.error(), 404)) return current.error();
  // Reached after a 404 and also after a successful read whose data was null.
  return Send(ctx, writes::CreateReviewDetail(versionID, attributes));
}

base::Result<std::vector<ASCResource>> ASC::ListReviewAttachments(const base::Context& ctx,
                                                                  std::string_view reviewDetailID) const {
  return listData(*this, ctx, "/v1/appStoreReviewDetails/" + seg(reviewDetailID) + "/appStoreReviewAttachments?limit=50");
}

namespace {
// Shared by the reserve, commit and delete requests, which must name the same resource type.
// UploadReviewAttachment spells out the same string, so a change has to be made there too.
constexpr std::string_view kAttachmentType = "appStoreReviewAttachments";
}  // namespace

// First of two writes around the transfer: the reservation states name and size, and the commit
// later takes the id of the reserved attachment and the MD5 of its bytes.
ASCWrite writes::ReserveReviewAttachment(std::string_view reviewDetailID, std::string_view fileName,
                                         int64_t fileSize) {
  return ascint::reserveAssetWrite(kAttachmentType, "appStoreReviewDetail", "appStoreReviewDetails", reviewDetailID,
                                   fileName, fileSize);
}

ASCWrite writes::CommitReviewAttachment(std::string_view id, std::string_view md5) {
  return ascint::commitAssetWrite(kAttachmentType, id, md5);
}

ASCWrite writes::DeleteReviewAttachment(std::string_view id) { return ascint::deleteAssetWrite(kAttachmentType, id); }

// Runs the whole attachment upload in one call. It needs the id of an existing review detail, such
// as the one UpsertReviewDetailFull returns, and not the id of the version.
base::Result<ASCResource> ASC::UploadReviewAttachment(const base::Context& ctx, std::string_view reviewDetailID,
                                                      std::string_view fileName, const UploadSource& file) const {
  return uploadAsset3Step(ctx, "appStoreReviewAttachments", "appStoreReviewDetail", "appStoreReviewDetails",
                          reviewDetailID, fileName, file);
}

}  // namespace vellumar::apple
