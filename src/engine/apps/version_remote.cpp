// Remote version operations: find (or, on an explicit create, make) the App
// Store Connect version of a stored one, push attributes with the phased
// release and the review notes, submit for review, ask for the release,
// cancel reviews. They work on the caller's copies and never touch the
// store; every write goes through a remoteWriter, so a creation adopts what
// App Store Connect already holds and an unknown outcome is settled by a
// fresh read. A request already made is never undone.
#include "engine/apps/version_remote.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/strings.h"
#include "base/url.h"
#include "engine/apps/versions.h"
#include "engine/core/gateway.h"
#include "engine/core/remote_write.h"
#include "engine/core/context.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Turns " paused " into "PAUSED". The state tests below compare against upper-case literals, so
// text has to pass through here first.
std::string upperTrim(std::string_view s) { return base::ToUpper(base::TrimSpace(s)); }

// Expects text already put through upperTrim. False is not an error: pushPhasedRelease takes it to
// mean that the text names no state.
bool validPhasedState(std::string_view s) {
  return s == "INACTIVE" || s == "ACTIVE" || s == "PAUSED" || s == "COMPLETE";
}

// The section of one App Store Connect version's creation.
std::string remoteVersionKey(std::string_view remoteAppID, std::string_view platform, std::string_view versionString) {
  // remoteVersion passes the platform from wantedPlatform, so a version with no platform anywhere
  // and one marked "IOS" get the same key.
  return fmt::format("asc_version:{}:{}:{}", remoteAppID, platform, versionString);
}

// UNRESOLVED_ISSUES is left out on purpose of the flow below: submitVersionRemote reuses such a
// submission as an open one, and cancelReviewRemote passes it by.
bool submittedState(std::string_view state) { return state == "WAITING_FOR_REVIEW" || state == "IN_REVIEW"; }

// A version whose release was asked for: released, or on its way.
bool releasedState(std::string_view state) {
  // The names come from two vocabularies, because remoteVersionState may answer from appStoreState
  // or from appVersionState.
  return state == "READY_FOR_SALE" || state == "PROCESSING_FOR_APP_STORE" || state == "READY_FOR_DISTRIBUTION";
}

std::string submissionPath(std::string_view id) { return "/v1/reviewSubmissions/" + base::PathEscape(id); }

// Reached through the version, so it can be read before the detail's own id is known. Updates go
// to the detail's own path instead.
std::string reviewDetailPath(std::string_view versionID) {
  return remoteVersionPath(versionID) + "/appStoreReviewDetail";
}

// Drops the value and keeps the outcome; success becomes an empty Error, which tests false in an
// if.
base::Error errorOf(const base::Result<apple::ASCResource>& r) { return r.ok() ? base::Error() : r.error(); }

}  // namespace

// remoteVersion wraps this under a message with the version string, so test for it with base::Is
// and not by comparing text.
const base::Error errRemoteVersionMissing = base::Error::Sentinel("version not on App Store Connect");

// The version's own platform wins over the app's. The same normalization is applied to what App
// Store Connect answers in submitVersionRemote; without it, two spellings of one platform would
// not match.
std::string wantedPlatform(const model::App& app, const model::Version& ver) {
  return apple::NormalizeBuildPlatform(base::FirstNonEmpty({ver.Platform, app.Platform, "IOS"}));
}

// The text comes back as answered, neither trimmed nor upper-cased; pushPhasedRelease and
// publishVersionRemote do that before they compare it.
std::string remoteVersionState(const apple::ASCResource& v) {
  auto a = v.Attrs<apple::AppStoreVersionStateAttrs>();
  return base::FirstNonEmpty({a.AppStoreState, a.AppVersionState, kNewVersionState});
}

std::string remoteVersionPath(std::string_view remoteVersionID) {
  return "/v1/appStoreVersions/" + base::PathEscape(remoteVersionID);
}

base::Result<std::optional<apple::ASCResource>> readRemoteResource(const base::Context& ctx, const apple::ASC& api,
                                                                   const std::string& path) {
  apple::ASCResourceWithIncluded got;
  base::Error err = api.DoInto(ctx, "GET", path, nullptr, got);
  // This test has to precede the general one: a 404 is an error too, and returning it would make a
  // missing phased release or review detail fail the calls that are meant to create it.
  if (apple::IsASCStatus(err, 404)) return std::optional<apple::ASCResource>();
  if (err) return err;
  if (got.Data.ID.empty()) return std::optional<apple::ASCResource>();
  return std::optional(std::move(got.Data));
}

// Attributes of r that attrs does not name are ignored, and an empty attrs is held by any
// resource. With {"notes": null}, a missing, null or "" value passes; with {"notes": "Hi"}, only
// an equal value does.
bool holdsAttributes(const apple::ASCResource& r, const json::Object& attrs) {
  for (const auto& [name, want] : attrs) {
    auto it = r.Attributes.find(name);
    bool absent = it == r.Attributes.end() || it->second.isNull() ||
                  (it->second.isString() && it->second.asString()->empty());
    if (want.isNull()) {
      // A null asks for the attribute to be cleared, so any remaining value means the change has
      // not landed.
      if (!absent) return false;
    } else if (it == r.Attributes.end() || !(it->second == want)) {
      return false;
    }
  }
  return true;
}

base::Error changeAttributes(const base::Context& ctx, const remoteWriter& w, const apple::ASCWrite& write,
                             const std::string& path, const json::Object& attrs, apple::ASCResource* reply) {
  // The path serves only the check; the request's own target is inside write. Both must name the
  // same resource, or the check would judge a different one.
  return w.change(
      ctx, write,
      [&]() -> base::Result<bool> {
        // A failed read leaves the check as an error through TRY, and a resource that is gone
        // gives false, so neither is taken for a change that landed.
        auto now = TRY(readRemoteResource(ctx, w.asc(), path));
        return now && holdsAttributes(*now, attrs);
      },
      {}, reply);
}

base::Result<std::optional<apple::ASCResource>> findRemoteVersion(const base::Context& ctx, const apple::ASC& api,
                                                                  const std::string& remoteAppID,
                                                                  const model::App& app, const model::Version& ver) {
  auto list = api.ListAppStoreVersions(ctx, remoteAppID);
  // A failed listing must stay an error. As nullopt it would read as "not listed", on which
  // remoteVersion creates a version and liveVersion has the stored one dropped.
  if (!list.ok()) return list.error();
  return ascVersionMatch(*list, ver.ID, base::TrimSpace(ver.VersionString), wantedPlatform(app, ver));
}

// Both modes resolve the client and the remote app id first, then share one lookup. Without create
// its answer is final; with create it becomes the check that createOnce uses to adopt an existing
// version.
base::Result<remoteVersionResult> remoteVersion(EngineContext& eng, const base::Context& ctx, bool create,
                                                const model::App& app, const model::Version& ver) {
  auto api = eng.ascClient();
  if (!api.ok()) return api.err;
  auto appID = eng.resolveRemoteAppID(ctx, *api.client, app);
  if (!appID.ok()) return appID.error();
  auto find = [&] { return findRemoteVersion(ctx, *api.client, *appID, app, ver); };
  if (!create) {
    // Two layers to unwrap: a failed result means the listing could not be read, while an empty
    // optional means it was read and lacks the version. Only the second is
    // errRemoteVersionMissing.
    auto found = find();
    if (!found.ok()) return found.error();
    if (!*found)
      return base::Error::Wrap(fmt::format("App Store Connect 中未找到版本 {}", ver.VersionString),
                               errRemoteVersionMissing);
    return remoteVersionResult{api.client, std::move(**found), false};
  }
  std::string platform = wantedPlatform(app, ver);
  // A blank release type becomes MANUAL, so a version made here waits for a release request such
  // as publishVersionRemote sends.
  std::string releaseType = base::FirstNonEmpty({ver.ReleaseType, "MANUAL"});
  // Parallel creates of one version string make it once; a version made on
  // the website (or by a create whose reply was lost) is adopted.
  remoteWriter w(eng.writeLocks, api.client);
  bool created = false;
  auto got = w.createOnce(ctx, remoteVersionKey(*appID, platform, ver.VersionString), find,
                          apple::writes::CreateAppStoreVersion(*appID, ver.VersionString, platform, releaseType),
                          &created);
  if (!got.ok()) return got.error();
  return remoteVersionResult{api.client, std::move(*got), created};
}

bool liveVersion(EngineContext& eng, remoteWrite& kit, net::ResponseWriter& w, const model::App& app,
                 const model::Version& ver, apple::ASCResource& out) {
  // This comes first because the client and remote app id used below are taken from the kit once
  // it has succeeded.
  if (!kit.remoteApp(app.ID)) return false;
  auto found = findRemoteVersion(kit.ctx(), kit.asc(), kit.remoteAppID(), app, ver);
  // A listing that failed proves nothing about the version, so it ends in kit.fail and the stored
  // record stays. Only a listing that was read and lacks the version reaches refuseMissingVersion.
  if (!found.ok()) {
    kit.fail(found.error());
    return false;
  }
  if (*found) {
    out = std::move(**found);
    return true;
  }
  refuseMissingVersion(eng, kit, w, app, ver);
  return false;
}

// Call this only after a listing was read and did not contain the version, since for an id without
// the local prefix it erases the stored record.
void refuseMissingVersion(EngineContext& eng, remoteWrite& kit, net::ResponseWriter& w, const model::App& app,
                          const model::Version& ver) {
  // An id with the local prefix gets its 409 here, before the store is touched, so the stored
  // version is kept.
  if (model::HasLocalPrefix(ver.ID, model::kPrefixVersion))
    return writeErr(w, 409, fmt::format("version {} is not on App Store Connect", ver.VersionString));
  // Deleted on the website (App Store Connect's listing, just read, lacks
  // it): it goes here too, and nothing makes it again. A failed save still
  // answers 409; the next listing drops it.
  if (eng.Store)
    if (auto err = eng.Store->Mutate([&](store::State& st) -> base::Error {
          // App and version are looked up again by id, because app and ver are the caller's copies
          // and erasing has to act on the state held by the store.
          for (auto& a : st.Apps) {
            if (a.ID != app.ID) continue;
            auto gone = std::find_if(a.Versions.begin(), a.Versions.end(),
                                     [&](const model::Version& v) { return v.ID == ver.ID; });
            // The version may already be gone, for example through a parallel request. The break
            // leads to ErrNoStateChange, which is not logged as a failure.
            if (gone == a.Versions.end()) break;
            a.Versions.erase(gone);
            return {};
          }
          return store::ErrNoStateChange;
        });
        err && !base::Is(err, store::ErrNoStateChange))
      eng.addLog("warn", "versions", "dropping version {} of app {} failed: {}", ver.ID, app.ID, err.message());
  // Runs whether the record was erased, was already gone or could not be saved, so later reads of
  // these lists do not rest on cached data that still shows the version.
  kit.invalidate({versionsKey(app.ID), "apps", "localizations:" + ver.ID});
  writeErr(w, 409, fmt::format("version {} is no longer on App Store Connect", ver.VersionString));
}

base::Error pushVersionAttributes(const base::Context& ctx, const remoteWriter& w, const std::string& versionID,
                                  const json::Object& attrs) {
  // With nothing to change, no request is sent at all.
  if (attrs.empty()) return {};
  return changeAttributes(ctx, w, apple::writes::UpdateAppStoreVersion(versionID, attrs), remoteVersionPath(versionID),
                          attrs);
}

// One read of the present state picks the action. Blank text deletes what exists; with nothing
// there, any other text creates; with something there, only a valid state that differs is sent. So
// "PHASED_RELEASE" leaves a PAUSED release paused, while "active" changes it to ACTIVE.
base::Error pushPhasedRelease(const base::Context& ctx, const remoteWriter& w, const std::string& versionID,
                              std::string_view text, std::string_view versionState) {
  std::string wanted = upperTrim(text);
  std::string path = remoteVersionPath(versionID) + "/appStoreVersionPhasedRelease";
  // Used for the first read and again as the check of each write below. It goes through the
  // version because the phased release's id is known only after a read.
  auto current = [&] { return readRemoteResource(ctx, w.asc(), path); };
  auto now = current();
  if (!now.ok()) return now.error();
  if (wanted.empty()) {
    if (!*now) return {};
    // Already gone counts as done.
    return w.change(
        ctx, apple::writes::DeletePhasedRelease((*now)->ID),
        [&]() -> base::Result<bool> { return !TRY(current()).has_value(); }, {404});
  }
  bool valid = validPhasedState(wanted);
  // A valid state is created as given. For "PHASED_RELEASE" the version decides: READY_FOR_SALE
  // starts it ACTIVE, while PREPARE_FOR_SUBMISSION starts it INACTIVE.
  if (!*now) {
    // Any other text (the sync's "PHASED_RELEASE" marker) switches it on.
    std::string state = valid ? wanted : (upperTrim(versionState) == "READY_FOR_SALE" ? "ACTIVE" : "INACTIVE");
    return errorOf(w.createOnce(ctx, "asc_phased_release:" + versionID, current,
                                apple::writes::CreatePhasedRelease(versionID, state)));
  }
  if (!valid || upperTrim((*now)->Attrs<apple::PhasedReleaseAttrs>().PhasedReleaseState) == wanted) return {};
  // After an unknown outcome the update counts as done only if the release still exists and shows
  // the wanted state.
  return w.change(ctx, apple::writes::UpdatePhasedRelease((*now)->ID, wanted), [&]() -> base::Result<bool> {
    auto again = TRY(current());
    return again && upperTrim(again->Attrs<apple::PhasedReleaseAttrs>().PhasedReleaseState) == wanted;
  });
}

// Creation is tried first and doubles as the lookup. If the version has a detail with notes "Old"
// and attrs asks for "New", createOnce hands back the existing one, made stays false, and the
// update follows.
base::Result<apple::ASCResource> upsertRemoteReviewDetail(const base::Context& ctx, const remoteWriter& w,
                                                          const std::string& versionID, const json::Object& attrs,
                                                          bool* created) {
  std::string path = reviewDetailPath(versionID);
  auto find = [&] { return readRemoteResource(ctx, w.asc(), path); };
  bool made = false;
  auto detail = w.createOnce(ctx, "asc_review_detail:" + versionID, find,
                             apple::writes::CreateReviewDetail(versionID, attrs), &made);
  // Set before the error test, so the caller's flag has a value on every way out.
  if (created) *created = made;
  // The order matters: the detail may be read only after ok() is known. One just made already
  // carries attrs, and one that holds them needs no update.
  if (!detail.ok() || made || holdsAttributes(*detail, attrs)) return detail;
  apple::ASCResource reply;
  if (auto err = changeAttributes(ctx, w, apple::writes::UpdateReviewDetail(detail->ID, attrs),
                                  "/v1/appStoreReviewDetails/" + base::PathEscape(detail->ID), attrs, &reply))
    return err;
  // A reply without an id carries no resource. The detail read earlier is then returned with the
  // written attributes laid over it, which spares another request.
  if (!reply.ID.empty()) return reply;
  for (const auto& [k, v] : attrs) detail->Attributes[k] = v;
  return detail;
}

// Each of these fields is overwritten without condition, so an earlier text in info does not
// survive an empty one from App Store Connect.
void reviewInfoFromRemote(const apple::ASCResource& detail, model::ReviewDetailInfo& info) {
  info.ID = detail.ID;
  auto a = detail.Attrs<apple::ReviewDetailAttrs>();
  info.ContactFirstName = a.ContactFirstName;
  info.ContactLastName = a.ContactLastName;
  info.ContactPhone = a.ContactPhone;
  info.ContactEmail = a.ContactEmail;
  info.DemoAccountName = a.DemoAccountName;
  info.DemoAccountPassword = a.DemoAccountPassword;
  info.DemoAccountRequired = a.DemoAccountRequired;
}

base::Error pushReviewNotes(const base::Context& ctx, const remoteWriter& w, const std::string& versionID,
                            std::string_view notes) {
  std::string text(base::TrimSpace(notes));
  if (!text.empty()) return errorOf(upsertRemoteReviewDetail(ctx, w, versionID, json::Object{{"notes", text}}));
  // Clearing reads first, because the upsert would otherwise create a detail merely to hold empty
  // notes.
  auto detail = readRemoteResource(ctx, w.asc(), reviewDetailPath(versionID));
  if (!detail.ok()) return detail.error();
  if (!*detail || (*detail)->Attrs<apple::ReviewDetailAttrs>().Notes.empty()) return {};
  // The null matches holdsAttributes, which accepts cleared notes whether they come back missing,
  // null or as an empty text.
  return errorOf(upsertRemoteReviewDetail(ctx, w, versionID, json::Object{{"notes", json::Value()}}));
}

// For both optionals, nullopt means "leave alone" and an empty text means "switch off" or "clear".
// The steps run in order and the first failure ends the call; steps already sent stay in effect.
base::Error updateVersionFullRemote(EngineContext& eng, const base::Context& ctx, const json::Object& attributes,
                                    const std::optional<std::string>& phasedRelease,
                                    const std::optional<std::string>& reviewNotes, const model::App& app,
                                    const model::Version& ver) {
  // Tested before remoteVersion, so an empty update succeeds without a client or a lookup.
  if (attributes.empty() && !phasedRelease && !reviewNotes) return {};
  auto rv = remoteVersion(eng, ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  remoteWriter w(eng.writeLocks, rv->api);
  const std::string& id = rv->version.ID;
  if (auto err = pushVersionAttributes(ctx, w, id, attributes)) return err;
  if (phasedRelease)
    if (auto err = pushPhasedRelease(ctx, w, id, *phasedRelease, remoteVersionState(rv->version))) return err;
  if (reviewNotes)
    if (auto err = pushReviewNotes(ctx, w, id, *reviewNotes)) return err;
  return {};
}

// The order is fixed: look for a submission already sent with this version, then take an open one
// or create it, add the version as an item, and submit. Errors before a submission is chosen come
// with an empty id.
submitResult submitVersionRemote(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                 const model::Version& ver) {
  auto rv = remoteVersion(eng, ctx, false, app, ver);
  if (!rv.ok()) return {"", rv.error()};
  const apple::ASC& api = *rv->api;
  remoteWriter w(eng.writeLocks, rv->api);
  const std::string& versionID = rv->version.ID;
  auto appID = eng.resolveRemoteAppID(ctx, api, app);
  if (!appID.ok()) return {"", appID.error()};
  std::string platform = wantedPlatform(app, ver);

  auto holdsVersion = [&](const std::string& subID) {
    auto items = api.ListReviewSubmissionItems(ctx, subID);
    if (!items.ok()) return false;
    // An item has an id of its own, so the version is recognized through the item's
    // appStoreVersion relationship.
    for (const auto& it : *items)
      if (it.RelID("appStoreVersion") == versionID) return true;
    return false;
  };
  // A submission that names no platform is accepted for any.
  auto samePlatform = [&](const apple::ASCResource& s) {
    std::string p = s.Attrs<apple::ReviewSubmissionAttrs>().Platform;
    return p.empty() || apple::NormalizeBuildPlatform(p) == platform;
  };
  // Takes the first match in listing order. It serves the first listing and, inside createOnce, a
  // later one, so both apply the same rule.
  auto reusable = [&](const std::vector<apple::ASCResource>& subs) -> std::optional<apple::ASCResource> {
    for (const auto& s : subs) {
      std::string state = upperTrim(s.Attrs<apple::ReviewSubmissionAttrs>().State);
      if ((state == "READY_FOR_REVIEW" || state == "UNRESOLVED_ISSUES") && samePlatform(s)) return s;
    }
    return std::nullopt;
  };

  // Without the listing nothing can be reused, and a second open
  // submission is refused: nothing is sent.
  auto subs = api.ListReviewSubmissions(ctx, *appID);
  if (!subs.ok()) return {"", subs.error()};
  // A submission already sent with this version in it is this request
  // done before (a run that stopped after submitting): nothing to send.
  for (const auto& s : *subs) {
    // State and platform are tested first because holdsVersion costs a request; submissions that
    // fail those tests are never asked for their items.
    if (submittedState(upperTrim(s.Attrs<apple::ReviewSubmissionAttrs>().State)) && samePlatform(s) &&
        holdsVersion(s.ID))
      return {s.ID, {}, true};
  }
  std::string submissionID;
  if (auto open = reusable(*subs)) {
    submissionID = open->ID;
  } else {
    // The key holds app and platform but no version, so parallel submissions of two versions on
    // one platform meet in one section and do not each open a submission.
    auto made = w.createOnce(
        ctx, "asc_review_submission:" + *appID + ":" + platform,
        [&]() -> base::Result<std::optional<apple::ASCResource>> {
          // Lists afresh, since a submission may have been opened after subs was read.
          auto again = api.ListReviewSubmissions(ctx, *appID);
          if (!again.ok()) return again.error();
          return reusable(*again);
        },
        apple::writes::CreateReviewSubmission(*appID, platform));
    if (!made.ok()) return {"", made.error()};
    submissionID = made->ID;
  }
  // The key joins submission and version, and the check looks for the version among the items, so
  // a retry after a lost reply does not add it twice.
  auto item = w.createOnce(
      ctx, "asc_review_item:" + submissionID + ":" + versionID,
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        auto items = api.ListReviewSubmissionItems(ctx, submissionID);
        if (!items.ok()) return items.error();
        for (const auto& it : *items)
          if (it.RelID("appStoreVersion") == versionID) return std::optional(it);
        return std::optional<apple::ASCResource>();
      },
      apple::writes::AddReviewSubmissionItem(submissionID, versionID));
  // A 409 here does not end the request: the submit below is still sent, and its outcome is what
  // the caller gets. Other errors return with the submission id.
  if (!item.ok() && !apple::IsASCStatus(item.error(), 409)) return {submissionID, item.error()};
  // If the outcome is unknown, a fresh read showing WAITING_FOR_REVIEW or IN_REVIEW counts as
  // submitted; a submission that is gone does not.
  auto err = w.change(ctx, apple::writes::SubmitReview(submissionID), [&]() -> base::Result<bool> {
    auto now = TRY(readRemoteResource(ctx, api, submissionPath(submissionID)));
    return now && submittedState(upperTrim(now->Attrs<apple::ReviewSubmissionAttrs>().State));
  });
  return {submissionID, err};
}

base::Result<std::string> publishVersionRemote(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                               const model::Version& ver) {
  auto rv = remoteVersion(eng, ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  remoteWriter w(eng.writeLocks, rv->api);
  const std::string& id = rv->version.ID;
  // A version already released (this request's retry, or a release asked
  // for on the website) has nothing left to ask: nothing is sent.
  auto released = [&]() -> base::Result<std::optional<apple::ASCResource>> {
    auto now = TRY(readRemoteResource(ctx, w.asc(), remoteVersionPath(id)));
    // The blank resource only tells createOnce that there is nothing left to make. Its empty id
    // becomes the result of this function.
    if (now && releasedState(upperTrim(remoteVersionState(*now)))) return std::optional(apple::ASCResource{});
    return std::optional<apple::ASCResource>();
  };
  auto req = w.createOnce(ctx, "asc_release_request:" + id, released,
                          apple::writes::CreateVersionReleaseRequest(id));
  if (!req.ok()) return req.error();
  // An empty text is a success too: the version was already released, so there is no request id to
  // give.
  return req->ID;
}

// Works on the whole app: submissions are chosen by state alone, with no filter on platform or
// version.
cancelResult cancelReviewRemote(EngineContext& eng, const base::Context& ctx, const model::App& app) {
  auto api = eng.ascClient();
  if (!api.ok()) return {0, api.err};
  auto appID = eng.resolveRemoteAppID(ctx, *api.client, app);
  if (!appID.ok()) return {0, appID.error()};
  auto subs = api.client->ListReviewSubmissions(ctx, *appID);
  if (!subs.ok()) return {0, subs.error()};
  remoteWriter w(eng.writeLocks, api.client);
  cancelResult out;
  for (const auto& s : *subs) {
    if (!submittedState(upperTrim(s.Attrs<apple::ReviewSubmissionAttrs>().State))) continue;
    auto err = w.change(ctx, apple::writes::CancelReviewSubmission(s.ID), [&]() -> base::Result<bool> {
      auto now = TRY(readRemoteResource(ctx, w.asc(), submissionPath(s.ID)));
      // Here a missing submission counts as done, the reverse of the check after a submit, since
      // the aim is only that it no longer waits or is in review.
      return !now || !submittedState(upperTrim(now->Attrs<apple::ReviewSubmissionAttrs>().State));
    });
    // The first failure stops the loop. With three submitted and the second failing, the result is
    // cancelled 1 with the error set, and the third is not tried.
    if (err) {
      out.err = err;
      return out;
    }
    ++out.cancelled;
  }
  return out;
}

}  // namespace vellumar::engine
