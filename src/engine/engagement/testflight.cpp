// TestFlight beta groups of an app, their testers and the builds handed to
// them. Live changes go to App Store Connect first, through the write kit
// (remote_write.h): the group or tester of the path must be stored under the
// path's app before anything is sent, creations adopt what App Store Connect
// already holds under the same name or address, and an unknown outcome is
// settled by a fresh read. The list is refreshed from App Store Connect and
// then replaces the app's groups whole. Ids still carrying their local prefix
// ("beta_", "tester_") are never sent.
#include "engine/engagement/testflight.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_time.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

using model::BetaGroup;
using model::BetaTester;

namespace {

constexpr auto kBetaGroupsFreshness = std::chrono::seconds(30);

std::string betaGroupsKey(std::string_view appID) { return "beta_groups:" + std::string(appID); }

struct betaGroupCreateBody {
  std::string Name, Type;
  bool PublicLinkEnabled = false;
  int64_t PublicLinkLimit = 0;
  std::optional<bool> FeedbackEnabled;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &betaGroupCreateBody::Name), Field("type", &betaGroupCreateBody::Type),
                      Field("public_link_enabled", &betaGroupCreateBody::PublicLinkEnabled),
                      Field("public_link_limit", &betaGroupCreateBody::PublicLinkLimit),
                      Field("feedback_enabled", &betaGroupCreateBody::FeedbackEnabled)};
  }
};
VELLUMAR_JSON_DECLARE(betaGroupCreateBody);
VELLUMAR_JSON_DEFINE(betaGroupCreateBody);

struct betaTesterBody {
  std::string Email, FirstName, LastName;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("email", &betaTesterBody::Email), Field("first_name", &betaTesterBody::FirstName),
                      Field("last_name", &betaTesterBody::LastName)};
  }
};
VELLUMAR_JSON_DECLARE(betaTesterBody);
VELLUMAR_JSON_DEFINE(betaTesterBody);

struct distributeBody {
  std::string BuildID;
  static constexpr auto JsonFields() { return std::tuple{json::Field("build_id", &distributeBody::BuildID)}; }
};
VELLUMAR_JSON_DECLARE(distributeBody);
VELLUMAR_JSON_DEFINE(distributeBody);

bool isLocalGroup(std::string_view gid) { return model::HasLocalPrefix(gid, model::kPrefixBetaGroup); }
bool isLocalTester(std::string_view tid) { return model::HasLocalPrefix(tid, model::kPrefixBetaTester); }

// {"deleted": id}
json::Value deletedReply(const std::string& id) { return json::Value(json::Object{{"deleted", id}}); }

BetaGroup* findGroup(store::State& st, std::string_view appID, std::string_view gid) {
  for (auto& g : st.BetaGroups)
    if (g.AppID == appID && g.ID == gid) return &g;
  return nullptr;
}

std::optional<BetaGroup> storedGroup(const store::Store* s, std::string_view appID, std::string_view gid) {
  return findInState<BetaGroup>(s, &store::State::BetaGroups,
                                [&](const BetaGroup& g) { return g.AppID == appID && g.ID == gid; });
}

BetaTester testerFromRemote(const apple::ASCResource& inc) {
  BetaTester t;
  auto a = inc.Attrs<apple::BetaTesterAttrs>();
  t.ID = inc.ID;
  t.Email = a.Email;
  t.FirstName = a.FirstName;
  t.LastName = a.LastName;
  t.State = a.State;
  if (base::IsBlank(t.State)) t.State = "INVITED";
  return t;
}

// The group as App Store Connect lists it, with every tester and build of
// it: past the 50 a listing includes, the relationship's own list is read.
base::Result<BetaGroup> groupFromRemote(const base::Context& ctx, const apple::ASC& api,
                                        const apple::ASCResource& res, const std::string& appID,
                                        const std::vector<apple::ASCResource>& included) {
  BetaGroup g;
  g.ID = res.ID;
  g.AppID = appID;
  auto a = res.Attrs<apple::BetaGroupAttrs>();
  g.Name = a.Name;
  if (base::IsBlank(g.Name)) g.Name = res.ID;
  g.Type = a.IsInternalGroup ? std::string(model::kBetaGroupInternal) : std::string(model::kBetaGroupExternal);
  g.PublicLinkEnabled = a.PublicLinkEnabled;
  g.FeedbackEnabled = a.FeedbackEnabled;
  g.PublicLink = a.PublicLink;
  g.PublicLinkLimit = a.PublicLinkLimit;
  auto builds = TRY(api.RelatedComplete(ctx, res, "builds", included));
  for (const auto& b : builds) g.DistributedBuildIDs.push_back(b.ID);
  auto testers = TRY(api.RelatedComplete(ctx, res, "betaTesters", included));
  // A linked tester App Store Connect did not describe is left out.
  for (const auto& t : testers)
    if (!t.Attributes.empty()) g.Testers.push_back(testerFromRemote(t));
  g.CreatedAt = parseRemoteTime(a.CreatedDate);
  return g;
}

// The app's groups of this exact name at App Store Connect, whole.
base::Result<std::vector<BetaGroup>> remoteGroupsNamed(const base::Context& ctx, const apple::ASC& api,
                                                       const std::string& remoteAppID, const std::string& appID,
                                                       const std::string& name) {
  // App Store Connect answers 404 for an app without groups, as the refresh reads it.
  auto got = api.ListBetaGroups(ctx, remoteAppID);
  if (!got.ok() && apple::IsASCStatus(got.error(), 404)) return std::vector<BetaGroup>();
  auto listed = TRY(std::move(got));
  std::vector<BetaGroup> out;
  for (const auto& res : listed.Data)
    if (res.Attrs<apple::BetaGroupAttrs>().Name == name) out.push_back(TRY(groupFromRemote(ctx, api, res, appID, listed.Included)));
  return out;
}

// A group of the name is adopted only when it is of the kind asked for:
// internal or external, with the public link (and its limit) the request
// asks for.
adoptOnly<BetaGroup> groupAdoption(const std::string& name, const std::string& type, bool linkOn, int64_t limit) {
  adoptOnly<BetaGroup> rule;
  rule.what = fmt::format("a TestFlight group named {}", base::Quote(name));
  rule.matches = [=](const BetaGroup& have) {
    if (have.Type != type || have.PublicLinkEnabled != linkOn) return false;
    return !linkOn || limit <= 0 || have.PublicLinkLimit == limit;
  };
  rule.describe = [](const BetaGroup& have) {
    return fmt::format("betaGroups {} (name {}, {}, public link {}{})", have.ID, base::Quote(have.Name), have.Type,
                       have.PublicLinkEnabled ? "on" : "off",
                       have.PublicLinkEnabled && have.PublicLinkLimit > 0 ? fmt::format(", limit {}", have.PublicLinkLimit) : "");
  };
  return rule;
}

bool sameAddress(const apple::ASCResource& t, std::string_view email) {
  return base::EqualFold(base::TrimSpace(t.Attrs<apple::BetaTesterAttrs>().Email), email);
}

// The group's tester of this address (any letter case) at App Store
// Connect; a group App Store Connect no longer has is an error.
base::Result<std::optional<apple::ASCResource>> remoteTesterOf(const base::Context& ctx, const apple::ASC& api,
                                                               const std::string& gid, const std::string& email) {
  auto testers = TRY(api.ListBetaGroupTesters(ctx, gid));
  for (auto& t : testers)
    if (sameAddress(t, email)) return std::optional(std::move(t));
  return std::optional<apple::ASCResource>();
}

// The account's tester of this address, in any group or none.
base::Result<std::optional<apple::ASCResource>> knownTester(const base::Context& ctx, const apple::ASC& api,
                                                            const std::string& email) {
  auto got = api.FindBetaTestersByEmail(ctx, email);
  if (!got.ok() && apple::IsASCStatus(got.error(), 404)) return std::optional<apple::ASCResource>();
  for (auto& t : TRY(std::move(got)))
    if (sameAddress(t, email)) return std::optional(std::move(t));
  return std::optional<apple::ASCResource>();
}

// A group deleted on the website (App Store Connect answers 404 for it)
// leaves the store too, and the request is answered as for any group not
// found, instead of reporting Apple's refusal again at every retry.
// A 404 may name another resource of the request (a build): the group's
// own read decides.
bool groupGoneRemotely(const remoteWrite& kit, const base::Error& err, const std::string& gid) {
  if (!apple::IsASCStatus(err, 404)) return false;
  auto there = kit.exists("/v1/betaGroups/" + base::PathEscape(gid));
  return there.ok() && !*there;
}

// Puts g in place of the stored group of its id, or appends it.
void putGroup(store::State& st, const BetaGroup& g) {
  for (auto& have : st.BetaGroups)
    if (have.ID == g.ID) {
      have = g;
      return;
    }
  st.BetaGroups.push_back(g);
}

// Drops the stored group App Store Connect no longer has and answers 404.
void forgetBetaGroup(remoteWrite& kit, net::ResponseWriter& w, const std::string& appID, const std::string& gid) {
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto n = std::erase_if(st.BetaGroups, [&](const BetaGroup& g) { return g.AppID == appID && g.ID == gid; });
            return n ? base::Error() : store::ErrNoStateChange;
          },
          "beta group not found"))
    return;
  kit.invalidate({betaGroupsKey(appID)});
  writeErr(w, 404, "beta group not found");
}

}  // namespace

base::Error BetaGroupHandlers::syncBetaGroupsRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(eng_.Store, appID);
  if (!app) return {};
  auto api = eng_.ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = eng_.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto listed = api.client->ListBetaGroups(ctx, *remoteID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404)) return listed.error();
  apple::ASCListResult groups = listed.ok() ? std::move(*listed) : apple::ASCListResult{};

  std::vector<BetaGroup> fresh;
  fresh.reserve(groups.Data.size());
  for (const auto& res : groups.Data) fresh.push_back(TRY(groupFromRemote(ctx, *api.client, res, appID, groups.Included)));
  return eng_.Store->Mutate([&](store::State& st) -> base::Error {
    std::erase_if(st.BetaGroups, [&](const BetaGroup& g) { return g.AppID == appID; });
    st.BetaGroups.insert(st.BetaGroups.end(), fresh.begin(), fresh.end());
    return {};
  });
}

void BetaGroupHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/beta-groups", this, &BetaGroupHandlers::handleBetaGroups);
  t.route("POST /api/account/apps/{id}/beta-groups", this, &BetaGroupHandlers::handleBetaGroupCreate);
  t.route("DELETE /api/account/apps/{id}/beta-groups/{gid}", this, &BetaGroupHandlers::handleBetaGroupDelete);
  t.route("POST /api/account/apps/{id}/beta-groups/{gid}/testers", this, &BetaGroupHandlers::handleBetaTesterAdd);
  t.route("DELETE /api/account/apps/{id}/beta-groups/{gid}/testers/{tid}", this,
          &BetaGroupHandlers::handleBetaTesterDelete);
  t.route("POST /api/account/apps/{id}/beta-groups/{gid}/distribute", this,
          &BetaGroupHandlers::handleBetaGroupDistribute);
}

void BetaGroupHandlers::handleBetaGroups(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(eng_.Store, id)) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, betaGroupsKey(id), kBetaGroupsFreshness, "App Store Connect 同步 TestFlight 组失败：",
                           [this, id](const base::Context& ctx) { return syncBetaGroupsRemote(ctx, id); }))
      return;
  }
  writeAppRows(w, r, eng_.Store, &store::State::BetaGroups, id);
}

void BetaGroupHandlers::handleBetaGroupCreate(net::ResponseWriter& w, net::Request& r) {
  betaGroupCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string appID = r.PathValue("id");
  std::string name(base::TrimSpace(body.Name));
  if (name.empty()) return writeErr(w, 400, "name is required");
  if (auto msg = textTooLong("name", name); !msg.empty()) return writeErr(w, 400, msg);
  // Upper-cased but not trimmed: " external" is refused.
  std::string type = base::IsBlank(body.Type) ? std::string(model::kBetaGroupExternal) : base::ToUpper(body.Type);
  if (type != model::kBetaGroupInternal && type != model::kBetaGroupExternal)
    return writeErr(w, 400, "type must be INTERNAL or EXTERNAL");
  bool internal = type == model::kBetaGroupInternal;
  bool linkOn = internal ? false : body.PublicLinkEnabled;
  int64_t limit = internal ? 0 : body.PublicLinkLimit;
  bool feedback = body.FeedbackEnabled.value_or(true);
  auto local = base::NewLocalID(model::kPrefixBetaGroup);
  if (!local.ok()) return writeErr(w, 500, local.error().message());

  remoteWrite kit(eng_, w, r, "App Store Connect 创建 TestFlight 组失败：");
  BetaGroup g;
  g.ID = *local;
  g.AppID = appID;
  g.Name = name;
  g.Type = type;
  g.PublicLinkEnabled = linkOn;
  g.PublicLinkLimit = limit;
  g.FeedbackEnabled = feedback;
  g.CreatedAt = base::Time::Now().UTC();
  if (eng_.IsDemo()) {
    if (linkOn) g.PublicLink = BetaJoinBaseURL + std::string(base::TrimPrefix(*local, "beta_"));
  } else {
    if (!kit.remoteApp(appID)) return;
    // App Store Connect holds one group of a name per app: one of this
    // name there (a lost reply's, or one made on the website) is adopted
    // when it is the kind asked for, else the creation is refused.
    bool created = false;
    auto got = kit.createOnce<BetaGroup>(
        "beta_group:" + appID + ":" + name,
        [&] { return remoteGroupsNamed(kit.ctx(), kit.asc(), kit.remoteAppID(), appID, name); },
        groupAdoption(name, type, linkOn, limit),
        apple::writes::CreateBetaGroup(kit.remoteAppID(), name, internal, linkOn, limit, feedback),
        [&](const apple::ASCResource& made) {
          BetaGroup out = g;
          if (!base::IsBlank(made.ID)) out.ID = made.ID;
          out.PublicLink = made.Attrs<apple::BetaGroupAttrs>().PublicLink;
          return out;
        },
        &created);
    if (!got.ok()) return kit.fail(got.error());
    if (created) kit.did("created beta group " + got->ID);
    if (!created || got->ID != g.ID) {
      BetaGroup made = std::move(got).value();
      if (made.CreatedAt.IsZero()) made.CreatedAt = g.CreatedAt;
      g = std::move(made);
    }
  }
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; }))
              return errNotFound;
            putGroup(st, g);
            return {};
          },
          "app not found"))
    return;
  kit.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, store::Clone(g));
}

void BetaGroupHandlers::handleBetaGroupDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid");
  // A group of another app, or none: nothing is sent.
  if (!storedGroup(eng_.Store, appID, gid)) return writeErr(w, 404, "beta group not found");
  remoteWrite kit(eng_, w, r, "App Store Connect 删除 TestFlight 组失败：");
  if (!eng_.IsDemo() && !isLocalGroup(gid)) {
    if (!kit.connect()) return;
    std::string path = "/v1/betaGroups/" + base::PathEscape(gid);
    // Already gone at Apple: the local record still goes.
    auto err = kit.change(apple::writes::DeleteBetaGroup(gid),
                          [&]() -> base::Result<bool> { return !TRY(kit.exists(path)); }, {404});
    if (err) return kit.fail(err);
    kit.did("deleted beta group " + gid);
  }
  bool removed = false;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            removed = std::erase_if(st.BetaGroups, [&](const BetaGroup& g) { return g.AppID == appID && g.ID == gid; }) > 0;
            return removed ? base::Error() : store::ErrNoStateChange;
          },
          "beta group not found"))
    return;
  if (!removed) return writeErr(w, 404, "beta group not found");
  kit.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, deletedReply(gid));
}

void BetaGroupHandlers::handleBetaTesterAdd(net::ResponseWriter& w, net::Request& r) {
  betaTesterBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid");
  std::string email(base::TrimSpace(body.Email));
  if (email.empty() || !base::Contains(email, "@")) return writeErr(w, 400, "valid email is required");
  for (auto [field, value] : {std::pair<std::string_view, std::string_view>{"email", email},
                              {"first_name", body.FirstName},
                              {"last_name", body.LastName}})
    if (auto msg = textTooLong(field, value); !msg.empty()) return writeErr(w, 400, msg);
  auto local = base::NewLocalID(model::kPrefixBetaTester);
  if (!local.ok()) return writeErr(w, 500, local.error().message());
  if (!storedGroup(eng_.Store, appID, gid)) return writeErr(w, 404, "beta group not found");

  BetaTester fresh;
  fresh.ID = *local;
  fresh.Email = email;
  fresh.FirstName = body.FirstName;
  fresh.LastName = body.LastName;
  fresh.State = "INVITED";
  fresh.AddedAt = base::Time::Now().UTC();
  bool remote = !eng_.IsDemo() && !isLocalGroup(gid);
  remoteWrite kit(eng_, w, r, "App Store Connect 添加测试员失败：");
  if (remote) {
    if (!kit.connect()) return;
    bool created = false;
    // One address at a time across the account, in any letter case: App
    // Store Connect keeps one tester per address.
    std::string key = "tester:" + base::ToLower(email);
    if (!kit.oneAtATime(key)) return;
    // Asked of App Store Connect, not of the store: a tester removed on the
    // website is added again; one already in the group (in any letter case,
    // also past the 50 a listing includes) is adopted; one the account
    // knows already (another group's, another app's, removed from this
    // group) joins the group through its relationship; else it is made.
    auto inGroup = remoteTesterOf(kit.ctx(), kit.asc(), gid, email);
    if (!inGroup.ok() && groupGoneRemotely(kit, inGroup.error(), gid)) return forgetBetaGroup(kit, w, appID, gid);
    if (!inGroup.ok()) return kit.fail(inGroup.error());
    base::Result<apple::ASCResource> got = apple::ASCResource();
    if (*inGroup) {
      got = **inGroup;
    } else {
      auto known = knownTester(kit.ctx(), kit.asc(), email);
      if (!known.ok()) return kit.fail(known.error());
      if (*known) {
        std::string tid = (*known)->ID;
        base::Error err = kit.change(apple::writes::AddBetaTesterToGroup(gid, tid), [&] {
          return listsID(kit.asc().ListBetaGroupTesters(kit.ctx(), gid), tid);
        });
        if (err && groupGoneRemotely(kit, err, gid)) return forgetBetaGroup(kit, w, appID, gid);
        if (err) return kit.fail(err);
        kit.did("added tester " + tid + " to beta group " + gid);
        got = **known;
      } else {
        got = kit.createOnce(
            key, [&] { return remoteTesterOf(kit.ctx(), kit.asc(), gid, email); },
            apple::writes::AddBetaTester(gid, email, body.FirstName, body.LastName), &created);
      }
    }
    if (!got.ok() && groupGoneRemotely(kit, got.error(), gid)) return forgetBetaGroup(kit, w, appID, gid);
    if (!got.ok()) return kit.fail(got.error());
    if (!base::IsBlank(got->ID)) fresh.ID = got->ID;
    // The address as App Store Connect keeps it.
    if (std::string kept(base::TrimSpace(got->Attrs<apple::BetaTesterAttrs>().Email)); !kept.empty()) fresh.Email = kept;
    if (created) kit.did("added tester " + fresh.ID + " to beta group " + gid);
  }
  BetaTester out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            BetaGroup* g = findGroup(st, appID, gid);
            if (!g) return errNotFound;
            for (const auto& t : g->Testers) {
              if (!base::EqualFold(t.Email, email)) continue;
              // The stored tester stands when App Store Connect has that very one.
              if (!remote || t.ID == fresh.ID) {
                out = t;
                return store::ErrNoStateChange;
              }
            }
            // A stored tester of this address that App Store Connect no
            // longer has gives way to the one it has now.
            std::erase_if(g->Testers, [&](const BetaTester& t) { return base::EqualFold(t.Email, email) || t.ID == fresh.ID; });
            g->Testers.push_back(fresh);
            out = fresh;
            return {};
          },
          "beta group not found"))
    return;
  kit.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, out);
}

void BetaGroupHandlers::handleBetaTesterDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid"), tid = r.PathValue("tid");
  auto group = storedGroup(eng_.Store, appID, gid);
  if (!group || std::none_of(group->Testers.begin(), group->Testers.end(), [&](const BetaTester& t) { return t.ID == tid; }))
    return writeErr(w, 404, "tester not found");
  remoteWrite kit(eng_, w, r, "App Store Connect 移除测试员失败：");
  if (!eng_.IsDemo() && !isLocalGroup(gid) && !isLocalTester(tid)) {
    if (!kit.connect()) return;
    auto err = kit.change(apple::writes::RemoveBetaTesterFromGroup(gid, tid),
                          [&]() -> base::Result<bool> {
                            return !TRY(listsID(kit.asc().ListBetaGroupTesters(kit.ctx(), gid), tid));
                          },
                          {404});
    if (err) return kit.fail(err);
    kit.did("removed tester " + tid);
  }
  bool removed = false;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            for (auto& g : st.BetaGroups) {
              if (g.AppID != appID || g.ID != gid) continue;
              if (std::erase_if(g.Testers, [&](const BetaTester& t) { return t.ID == tid; }) > 0) removed = true;
            }
            return removed ? base::Error() : store::ErrNoStateChange;
          },
          "tester not found"))
    return;
  if (!removed) return writeErr(w, 404, "tester not found");
  kit.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, deletedReply(tid));
}

void BetaGroupHandlers::handleBetaGroupDistribute(net::ResponseWriter& w, net::Request& r) {
  distributeBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid");
  std::string buildID(base::TrimSpace(body.BuildID));
  if (buildID.empty()) return writeErr(w, 400, "build_id is required");
  remoteWrite kit(eng_, w, r, "App Store Connect 分发构建到测试组失败：");
  if (!eng_.IsDemo() && !isLocalGroup(gid)) {
    // A build App Store Connect has not made yet cannot be handed out;
    // saying it was would be a failure reported as success.
    if (model::IsLocalBuildID(buildID))
      return writeErr(w, 409, fmt::format("构建 {} 尚未在 App Store Connect 处理完成，暂不能分发到测试组；"
                                          "请刷新构建列表获取正式 Build ID 后重试",
                                          buildID));
    if (!storedGroup(eng_.Store, appID, gid)) return writeErr(w, 404, "beta group not found");
    if (!kit.connect()) return;
    auto err = kit.change(apple::writes::AddBuildToBetaGroup(gid, buildID),
                          [&] { return listsID(kit.asc().ListBetaGroupBuilds(kit.ctx(), gid), buildID); });
    if (groupGoneRemotely(kit, err, gid)) return forgetBetaGroup(kit, w, appID, gid);
    if (err) return kit.fail(err);
    kit.did("added build " + buildID + " to beta group " + gid);
  }
  BetaGroup out;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            BetaGroup* g = findGroup(st, appID, gid);
            if (!g) return errNotFound;
            bool had = std::find(g->DistributedBuildIDs.begin(), g->DistributedBuildIDs.end(), buildID) !=
                       g->DistributedBuildIDs.end();
            if (!had) g->DistributedBuildIDs.push_back(buildID);
            out = store::Clone(*g);
            return had ? store::ErrNoStateChange : base::Error();
          },
          "beta group not found"))
    return;
  kit.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
