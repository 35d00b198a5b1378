// The end of a review: the manual release of an approved version and the
// withdrawal of a version from review. Live, App Store Connect acts first
// and decides; in demo mode a small state machine on the stored version
// does.
#include "engine/apps/publication.h"

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/apps/app_services.h"
#include "engine/apps/version_remote.h"
#include "engine/apps/versions.h"
#include "engine/core/envelope.h"
#include "engine/core/context.h"
#include "store/store.h"
#include "engine/core/state_reply.h"

namespace vellumar::engine {

namespace {

// Serves two version actions that share one course: snapshot the version, call App Store Connect
// unless in demo mode, store the new state through moveVersionState, invalidate cached lists, and
// reply with the changed version. The remote call comes first, so its failure leaves the stored
// state alone. In demo mode the state predicates decide instead, and a refused state becomes a
// 400. The reply structs are filled along the way and written only after the store step has
// succeeded.
struct publishReply {
  model::Version Version;
  // Can default to true because error paths return before this reply is written.
  bool Published = true;
  // Stays empty in demo mode, where no remote request is made, and is then omitted from the JSON.
  std::string ReleaseRequestID;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("version", &publishReply::Version), Field("published", &publishReply::Published),
                      Field("release_request_id", &publishReply::ReleaseRequestID, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(publishReply);
VELLUMAR_JSON_DEFINE(publishReply);

struct cancelReply {
  model::Version Version;
  bool Cancelled = true;
  // Remains 0 in demo mode and is still written, unlike the optional release id of the other
  // reply.
  int RemoteCanceled = 0;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("version", &cancelReply::Version), Field("cancelled", &cancelReply::Cancelled),
                      Field("remote_canceled", &cancelReply::RemoteCanceled)};
  }
};
VELLUMAR_JSON_DECLARE(cancelReply);
VELLUMAR_JSON_DEFINE(cancelReply);

// READY_FOR_SALE is accepted too, so publishing an already published version again in demo mode
// succeeds instead of being refused.
bool publishable(std::string_view s) {
  return s == "IN_REVIEW" || s == "WAITING_FOR_REVIEW" || s == "PENDING_DEVELOPER_RELEASE" || s == "READY_FOR_SALE";
}
// Differs from publishable by leaving out READY_FOR_SALE: a version on sale has no review to
// withdraw from.
bool inReview(std::string_view s) {
  return s == "WAITING_FOR_REVIEW" || s == "IN_REVIEW" || s == "PENDING_DEVELOPER_RELEASE";
}

}  // namespace

void PublicationHandlers::registerRoutes(RouteTable& t) {
  t.route("POST /api/account/versions/{id}/publish", this, &PublicationHandlers::handleVersionPublish);
  t.route("POST /api/account/versions/{id}/cancel-review", this, &PublicationHandlers::handleVersionCancelReview);
}

// The shared end of both routes: the new state stored (in demo mode only
// when allowed) and the changed version handed back.
base::Result<model::Version> PublicationHandlers::moveVersionState(std::string_view id, bool demo, std::string_view to,
                                                                   bool (*allowed)(std::string_view),
                                                                   std::string_view refusal) {
  model::Version edited;
  // Without a store the result is errNotFound, which both callers turn into a 404.
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findVersion(st, id);
    if (!pos) return errNotFound;
    model::Version& v = st.Apps[pos->app].Versions[pos->version];
    // Live mode skips this check because App Store Connect has already accepted the action. The
    // refusal has one placeholder for the current state: "DRAFT" gives "version state DRAFT cannot
    // be published". It is a runtime argument, hence fmt::runtime, and the finished text goes
    // through "{}" so that it isn't parsed as a format again.
    if (demo && !allowed(v.State)) return base::Errorf("{}", fmt::format(fmt::runtime(refusal), v.State));
    v.State = to;
    // Cloned after the change and inside the mutation, so the caller gets the new state without
    // holding a reference into the store.
    edited = store::Clone(v);
    return {};
  })
                               : errNotFound;
  if (err) return err;
  return edited;
}

void PublicationHandlers::handleVersionPublish(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  model::App app;
  // This copy serves the remote call and the cache key; moveVersionState finds the version afresh
  // by its id.
  auto ver = snapshotVersion(eng_, id, &app);
  if (!ver) return writeErr(w, 404, "version not found");
  bool demo = eng_.IsDemo();
  publishReply reply;
  if (!demo) {
    auto req = publishVersionRemote(eng_, r.Ctx, app, *ver);
    if (!req.ok()) return writeAppleErrWithLogs(w, "App Store Connect 手动发布失败：", req.error(), {});
    reply.ReleaseRequestID = *req;
  }
  auto moved = moveVersionState(id, demo, "READY_FOR_SALE", publishable, "version state {} cannot be published");
  // Still possible after the snapshot succeeded, if the version was removed in between.
  if (!moved.ok() && base::Is(moved.error(), errNotFound)) return writeErr(w, 404, "version not found");
  // Must precede the general case below, which would report a failed save as a 400 with the blame
  // on the request.
  if (!moved.ok() && base::Is(moved.error(), store::ErrSaveFailed)) return writeStoreErr(w, eng_.Store, moved.error());
  if (!moved.ok()) return writeErr(w, 400, moved.error().message());
  reply.Version = std::move(*moved);
  // Both the app's version list and the app list are dropped, so neither is served with the old
  // state. Reached only once the new state is stored.
  eng_.syncCache.invalidate(std::vector<std::string>{versionsKey(app.ID), "apps"});
  writeData(w, 200, reply);
}

void PublicationHandlers::handleVersionCancelReview(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  model::App app;
  auto ver = snapshotVersion(eng_, id, &app);
  if (!ver) return writeErr(w, 404, "version not found");
  bool demo = eng_.IsDemo();
  cancelReply reply;
  if (!demo) {
    // Receives the app and not the version; the count it returns goes into the reply as
    // remote_canceled.
    auto res = cancelReviewRemote(eng_, r.Ctx, app);
    if (res.err) return writeAppleErrWithLogs(w, "App Store Connect 撤回审核失败：", res.err, {});
    reply.RemoteCanceled = res.cancelled;
  }
  // The version returns to PREPARE_FOR_SUBMISSION. In demo mode a version that inReview rejects,
  // such as one on sale, keeps its state and the request ends in a 400.
  auto moved = moveVersionState(id, demo, "PREPARE_FOR_SUBMISSION", inReview,
                                "version state {} has no active review to cancel");
  if (!moved.ok() && base::Is(moved.error(), errNotFound)) return writeErr(w, 404, "version not found");
  if (!moved.ok() && base::Is(moved.error(), store::ErrSaveFailed)) return writeStoreErr(w, eng_.Store, moved.error());
  if (!moved.ok()) return writeErr(w, 400, moved.error().message());
  reply.Version = std::move(*moved);
  eng_.syncCache.invalidate(std::vector<std::string>{versionsKey(app.ID), "apps"});
  writeData(w, 200, reply);
}

}  // namespace vellumar::engine
