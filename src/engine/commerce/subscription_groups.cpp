// Subscription groups of an app. A live listing always asks App Store
// Connect and replaces the app's stored groups with its answer; a new group
// is made there first. The subscriptions inside the groups are purchases
// (iaps.cpp reads them from the same listing).
#include <algorithm>
#include <optional>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/commerce/commerce_services.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/text_limits.h"
#include "engine/core/state_reply.h"
#include "store/store.h"

namespace vellumar::engine {

using model::SubscriptionGroup;

namespace {

struct groupCreateBody {
  std::string ReferenceName, Name;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("reference_name", &groupCreateBody::ReferenceName), Field("name", &groupCreateBody::Name)};
  }
};
VELLUMAR_JSON_DECLARE(groupCreateBody);
VELLUMAR_JSON_DEFINE(groupCreateBody);

SubscriptionGroup groupRecord(const apple::ASCResource& g, const std::string& appID) {
  SubscriptionGroup rec;
  rec.ID = g.ID;
  rec.AppID = appID;
  rec.ReferenceName = base::FirstNonEmpty({g.Attrs<apple::SubscriptionGroupAttrs>().ReferenceName, g.ID});
  return rec;
}

// The app's group of this exact reference name at App Store Connect.
base::Result<std::optional<SubscriptionGroup>> remoteGroupNamed(const remoteWrite& kit, const std::string& appID,
                                                                const std::string& name) {
  auto listed = kit.asc().ListSubscriptionGroups(kit.ctx(), kit.remoteAppID());
  // App Store Connect answers 404 for an app without groups, as the listing reads it.
  if (!listed.ok() && apple::IsASCStatus(listed.error(), 404)) return std::optional<SubscriptionGroup>();
  if (!listed.ok()) return listed.error();
  for (const auto& g : listed->Data)
    if (g.Attrs<apple::SubscriptionGroupAttrs>().ReferenceName == name) return std::optional(groupRecord(g, appID));
  return std::optional<SubscriptionGroup>();
}

}  // namespace

void IAPHandlers::handleSubscriptionGroupsList(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  auto app = appRecordInState(eng_.Store, appID);
  if (!app) return writeErr(w, 404, "app not found");
  if (eng_.IsDemo()) return writeAppRows(w, r, eng_.Store, &store::State::SubscriptionGroups, appID);

  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto remoteAppID = eng_.resolveRemoteAppID(r.Ctx, *api.client, *app);
  if (!remoteAppID.ok()) return writeAppleErrWithLogs(w, "", remoteAppID.error(), {});
  auto listed = api.client->ListSubscriptionGroups(r.Ctx, *remoteAppID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 获取订阅组失败：", listed.error(), {});
  std::vector<SubscriptionGroup> fresh;
  if (listed.ok())
    for (const auto& g : listed->Data) fresh.push_back(groupRecord(g, appID));
  // The reply is App Store Connect's answer whether or not the copy is saved.
  (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
    std::erase_if(st.SubscriptionGroups, [&](const SubscriptionGroup& g) { return g.AppID == appID; });
    st.SubscriptionGroups.insert(st.SubscriptionGroups.end(), fresh.begin(), fresh.end());
    return {};
  });
  writeData(w, 200, fresh);
}

void IAPHandlers::handleSubscriptionGroupCreate(net::ResponseWriter& w, net::Request& r) {
  groupCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string name = base::FirstNonEmpty({body.ReferenceName, body.Name});
  if (name.empty()) return writeErr(w, 400, "reference_name is required");
  if (auto bad = textTooLong("reference_name", name); !bad.empty()) return writeErr(w, 400, bad);
  auto localID = base::NewLocalID("subgrp");
  if (!localID.ok()) return writeErr(w, 500, localID.error().message());
  std::string appID = r.PathValue("id");

  SubscriptionGroup rec;
  rec.ID = *localID;
  rec.AppID = appID;
  rec.ReferenceName = name;
  rec.CreatedAt = base::Time::Now().UTC();
  remoteWrite kit(eng_, w, r, "App Store Connect 创建订阅组失败：");
  if (!eng_.IsDemo()) {
    if (!kit.remoteApp(appID)) return;
    // App Store Connect holds one group of a reference name per app: a
    // group of this name there (a lost reply's, or one made on the
    // website) is the one asked for.
    bool created = false;
    auto got = kit.createOnce<SubscriptionGroup>(
        "subgrp:" + appID + ":" + name, [&] { return remoteGroupNamed(kit, appID, name); },
        apple::writes::CreateSubscriptionGroup(kit.remoteAppID(), name),
        [&](const apple::ASCResource& made) {
          SubscriptionGroup out = rec;
          out.ID = base::FirstNonEmpty({made.ID, rec.ID});
          return out;
        },
        &created);
    if (!got.ok()) return kit.fail(got.error());
    if (created) kit.did("created subscription group " + got->ID);
    SubscriptionGroup made = std::move(got).value();
    if (made.CreatedAt.IsZero()) made.CreatedAt = rec.CreatedAt;
    rec = std::move(made);
  }
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (std::none_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; }))
              return errNotFound;
            for (auto& have : st.SubscriptionGroups)
              if (have.ID == rec.ID && have.AppID == appID) {
                have = rec;
                return {};
              }
            st.SubscriptionGroups.push_back(rec);
            return {};
          },
          "app not found"))
    return;
  kit.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, rec);
}

}  // namespace vellumar::engine
