// TestFlight beta groups of an app, their testers and the builds handed to
// them. Live changes go to App Store Connect first; the list is refreshed
// from there and then replaces the app's groups whole. Ids still carrying
// their local prefix ("beta_", "tester_") are never sent.
#include <algorithm>
#include <cmath>
#include <map>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_time.h"
#include "engine/core/server.h"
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

// An integer as it stands, a fraction toward zero, anything else 0.
int64_t attrWhole(const apple::ASCResource& r, std::string_view name) { return r.AttrInt(name); }

BetaGroup groupFromRemote(const apple::ASCResource& res, const std::string& appID,
                          const std::map<std::string, BetaTester>& testers) {
  BetaGroup g;
  g.ID = res.ID;
  g.AppID = appID;
  g.Name = res.AttrString("name");
  if (base::IsBlank(g.Name)) g.Name = res.ID;
  g.Type = res.AttrBool("isInternalGroup").first ? std::string(model::kBetaGroupInternal)
                                                 : std::string(model::kBetaGroupExternal);
  g.PublicLinkEnabled = res.AttrBool("publicLinkEnabled").first;
  g.FeedbackEnabled = res.AttrBool("feedbackEnabled").first;
  g.PublicLink = res.AttrString("publicLink");
  g.PublicLinkLimit = attrWhole(res, "publicLinkLimit");
  g.DistributedBuildIDs = res.RelIDs("builds");
  for (const auto& tid : res.RelIDs("betaTesters"))
    if (auto it = testers.find(tid); it != testers.end()) g.Testers.push_back(it->second);
  g.CreatedAt = parseRemoteTime(res.AttrString("createdDate"));
  return g;
}

}  // namespace

base::Error Server::syncBetaGroupsRemote(const base::Context& ctx, const std::string& appID) {
  auto app = appRecordInState(Store, appID);
  if (!app) return {};
  auto api = ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto listed = api.client->ListBetaGroups(ctx, *remoteID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404)) return listed.error();
  apple::ASCListResult groups = listed.ok() ? std::move(*listed) : apple::ASCListResult{};

  std::map<std::string, BetaTester> testers;
  for (const auto& inc : groups.Included) {
    if (inc.Type != "betaTesters") continue;
    BetaTester t;
    t.ID = inc.ID;
    t.Email = inc.AttrString("email");
    t.FirstName = inc.AttrString("firstName");
    t.LastName = inc.AttrString("lastName");
    t.State = inc.AttrString("state");
    if (base::IsBlank(t.State)) t.State = "INVITED";
    testers[inc.ID] = std::move(t);
  }
  std::vector<BetaGroup> fresh;
  fresh.reserve(groups.Data.size());
  for (const auto& res : groups.Data) fresh.push_back(groupFromRemote(res, appID, testers));
  return Store->Mutate([&](store::State& st) -> base::Error {
    std::erase_if(st.BetaGroups, [&](const BetaGroup& g) { return g.AppID == appID; });
    st.BetaGroups.insert(st.BetaGroups.end(), fresh.begin(), fresh.end());
    return {};
  });
}

void Server::registerBetaGroupRoutes() {
  route("GET /api/account/apps/{id}/beta-groups", &Server::handleBetaGroups);
  route("POST /api/account/apps/{id}/beta-groups", &Server::handleBetaGroupCreate);
  route("DELETE /api/account/apps/{id}/beta-groups/{gid}", &Server::handleBetaGroupDelete);
  route("POST /api/account/apps/{id}/beta-groups/{gid}/testers", &Server::handleBetaTesterAdd);
  route("DELETE /api/account/apps/{id}/beta-groups/{gid}/testers/{tid}", &Server::handleBetaTesterDelete);
  route("POST /api/account/apps/{id}/beta-groups/{gid}/distribute", &Server::handleBetaGroupDistribute);
}

void Server::handleBetaGroups(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  if (!appInState(Store, id)) return writeErr(w, 404, "app not found");
  if (!IsDemo()) {
    if (!refreshListCached(w, r, betaGroupsKey(id), kBetaGroupsFreshness, "App Store Connect 同步 TestFlight 组失败：",
                           [this, id](const base::Context& ctx) { return syncBetaGroupsRemote(ctx, id); }))
      return;
  }
  std::vector<BetaGroup> out;
  if (Store) {
    (void)Store->View([&](const store::State& st) {
      for (const auto& g : st.BetaGroups)
        if (g.AppID == id) out.push_back(g);
      return base::Error();
    });
  }
  writeData(w, 200, out);
}

void Server::handleBetaGroupCreate(net::ResponseWriter& w, net::Request& r) {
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

  BetaGroup g;
  g.ID = *local;
  if (IsDemo()) {
    if (linkOn) g.PublicLink = BetaJoinBaseURL + std::string(base::TrimPrefix(*local, "beta_"));
  } else {
    auto app = appRecordInState(Store, appID);
    if (!app) return writeErr(w, 404, "app not found");
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto remoteID = resolveRemoteAppID(r.Ctx, *api.client, *app);
    if (!remoteID.ok()) return writeAppleErrWithLogs(w, "", remoteID.error(), {});
    auto created = api.client->CreateBetaGroup(r.Ctx, *remoteID, name, internal, linkOn, limit, feedback);
    if (!created.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建 TestFlight 组失败：", created.error(), {});
    if (!base::IsBlank(created->ID)) g.ID = created->ID;
    g.PublicLink = created->AttrString("publicLink");
  }
  g.AppID = appID;
  g.Name = name;
  g.Type = type;
  g.PublicLinkEnabled = linkOn;
  g.PublicLinkLimit = limit;
  g.FeedbackEnabled = feedback;
  g.CreatedAt = base::Time::Now().UTC();

  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; }))
      return errNotFound;
    st.BetaGroups.push_back(g);
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, store::Clone(g));
}

void Server::handleBetaGroupDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid");
  if (!IsDemo() && !isLocalGroup(gid)) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    // Already gone at Apple: the local record still goes.
    if (auto err = api.client->DeleteBetaGroup(r.Ctx, gid); err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 删除 TestFlight 组失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    removed = std::erase_if(st.BetaGroups, [&](const BetaGroup& g) { return g.AppID == appID && g.ID == gid; }) > 0;
    return removed ? base::Error() : store::ErrNoStateChange;
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  if (!removed) return writeErr(w, 404, "beta group not found");
  syncCache.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, deletedReply(gid));
}

void Server::handleBetaTesterAdd(net::ResponseWriter& w, net::Request& r) {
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
  std::string testerID = *local;
  // One address joins a group once: parallel adds of it (in any letter
  // case) wait here for each other, and the later ones find the tester the
  // first stored.
  std::optional<keyedLocks::Guard> held;
  if (!IsDemo() && !isLocalGroup(gid)) {
    auto guard = writeLocks.acquire(r.Ctx, fmt::format("tester:{}:{}:{}", appID, gid, base::ToLower(email)));
    if (!guard.ok()) return writeAppleErrWithLogs(w, "", guard.error(), {});
    held = std::move(guard).value();
    auto group = storedGroup(Store, appID, gid);
    if (!group) return writeErr(w, 404, "beta group not found");
    for (const auto& t : group->Testers)
      if (base::EqualFold(t.Email, email)) return writeData(w, 200, t);
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto added = api.client->AddBetaTester(r.Ctx, gid, email, body.FirstName, body.LastName);
    if (!added.ok()) return writeAppleErrWithLogs(w, "App Store Connect 添加测试员失败：", added.error(), {});
    if (!base::IsBlank(added->ID)) testerID = added->ID;
  }
  BetaTester out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    BetaGroup* g = findGroup(st, appID, gid);
    if (!g) return errNotFound;
    for (const auto& t : g->Testers) {
      if (!base::EqualFold(t.Email, email)) continue;
      out = t;
      return store::ErrNoStateChange;
    }
    BetaTester t;
    t.ID = testerID;
    t.Email = email;
    t.FirstName = body.FirstName;
    t.LastName = body.LastName;
    t.State = "INVITED";
    t.AddedAt = base::Time::Now().UTC();
    g->Testers.push_back(t);
    out = t;
    return {};
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "beta group not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, out);
}

void Server::handleBetaTesterDelete(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid"), tid = r.PathValue("tid");
  if (!IsDemo() && !isLocalGroup(gid) && !model::HasLocalPrefix(tid, model::kPrefixBetaTester)) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    if (auto err = api.client->RemoveBetaTesterFromGroup(r.Ctx, gid, tid); err && !apple::IsASCStatus(err, 404))
      return writeAppleErrWithLogs(w, "App Store Connect 移除测试员失败：", err, {});
  }
  bool removed = false;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    for (auto& g : st.BetaGroups) {
      if (g.AppID != appID || g.ID != gid) continue;
      if (std::erase_if(g.Testers, [&](const BetaTester& t) { return t.ID == tid; }) > 0) removed = true;
    }
    return removed ? base::Error() : store::ErrNoStateChange;
  })
                          : base::Error();
  if (err) return writeErr(w, 500, err.message());
  if (!removed) return writeErr(w, 404, "tester not found");
  syncCache.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, deletedReply(tid));
}

void Server::handleBetaGroupDistribute(net::ResponseWriter& w, net::Request& r) {
  distributeBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string appID = r.PathValue("id"), gid = r.PathValue("gid");
  std::string buildID(base::TrimSpace(body.BuildID));
  if (buildID.empty()) return writeErr(w, 400, "build_id is required");
  if (!IsDemo() && !isLocalGroup(gid)) {
    // A build App Store Connect has not made yet cannot be handed out;
    // saying it was would be a failure reported as success.
    if (model::IsLocalBuildID(buildID))
      return writeErr(w, 409, fmt::format("构建 {} 尚未在 App Store Connect 处理完成，暂不能分发到测试组；"
                                          "请刷新构建列表获取正式 Build ID 后重试",
                                          buildID));
    if (!storedGroup(Store, appID, gid)) return writeErr(w, 404, "beta group not found");
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    if (auto err = api.client->AddBuildToBetaGroup(r.Ctx, gid, buildID))
      return writeAppleErrWithLogs(w, "App Store Connect 分发构建到测试组失败：", err, {});
  }
  BetaGroup out;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    BetaGroup* g = findGroup(st, appID, gid);
    if (!g) return errNotFound;
    bool had = std::find(g->DistributedBuildIDs.begin(), g->DistributedBuildIDs.end(), buildID) !=
               g->DistributedBuildIDs.end();
    if (!had) g->DistributedBuildIDs.push_back(buildID);
    out = store::Clone(*g);
    return had ? store::ErrNoStateChange : base::Error();
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "beta group not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({betaGroupsKey(appID)});
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
