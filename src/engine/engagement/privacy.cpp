// An app's privacy labels: the data it collects, whether it tracks, and a
// local mark of having published them. The stored declaration is the only
// source; Apple's copy is written (through the web session) and never read
// back.
#include "engine/engagement/privacy.h"

#include <algorithm>
#include <optional>

#include "apple/asc.h"
#include "apple/iris.h"
#include "base/strings.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "json/writer.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Absent (or null) members leave the stored values alone.
struct dataUsagesBody {
  std::optional<bool> Collected, Tracking;
  std::optional<std::vector<model::DataUsageItem>> Items;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("collected", &dataUsagesBody::Collected), Field("tracking", &dataUsagesBody::Tracking),
                      Field("items", &dataUsagesBody::Items)};
  }
};
VELLUMAR_JSON_DECLARE(dataUsagesBody);
VELLUMAR_JSON_DEFINE(dataUsagesBody);

model::AppPrivacy emptyPrivacy(const std::string& appID) {
  model::AppPrivacy p;
  p.AppID = appID;
  return p;
}

bool anyTracking(const std::vector<model::DataUsageItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const model::DataUsageItem& i) { return i.UsedForTracking; });
}

// The app's declaration, appended when it has none yet.
model::AppPrivacy& privacyOf(store::State& st, const std::string& appID) {
  for (auto& p : st.AppPrivacies)
    if (p.AppID == appID) return p;
  st.AppPrivacies.push_back(emptyPrivacy(appID));
  return st.AppPrivacies.back();
}

bool hasApp(const store::State& st, std::string_view id) {
  return std::any_of(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == id; });
}

// The flags follow the entries: a declaration with entries has collected
// data, and one with an entry used for tracking tracks.
void applyDataUsages(model::AppPrivacy& p, const dataUsagesBody& body, base::Time now) {
  if (body.Items) {
    p.Items = *body.Items;
    p.Collected = !p.Items.empty();
    p.Tracking = anyTracking(p.Items);
  }
  if (body.Collected) p.Collected = *body.Collected;
  if (body.Tracking) p.Tracking = *body.Tracking;
  if (!p.Items.empty()) p.Collected = true;
  if (anyTracking(p.Items)) p.Tracking = true;
  p.UpdatedAt = now;
}

// {"data": record, "logs": [...]}: a success that still has something to
// tell (what was not sent to Apple).
void writeDataWithLogs(net::ResponseWriter& w, const model::AppPrivacy& rec, const std::vector<std::string>& logs) {
  if (logs.empty()) return writeData(w, 200, rec);
  auto data = json::Marshal(rec);
  if (!data.ok()) return writeErr(w, 500, data.error().message());
  std::string body = "{\"data\":" + *data + ",\"logs\":";
  json::Writer jw(body);
  jw.BeginArray();
  for (const auto& l : logs) jw.String(l);
  jw.EndArray();
  body += "}\n";
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

constexpr std::string_view kNoSessionLog = "当前账号没有可用的 App Store Connect 网页会话：隐私标签只保存在本地，未发布到 Apple";
constexpr std::string_view kFlagsOnlyLog = "请求未包含数据类型：只更新了本地的收集与跟踪标记，未发送到 Apple";

}  // namespace

void PrivacyHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/data-usages", this, &PrivacyHandlers::handleDataUsages);
  t.route("PUT /api/account/apps/{id}/data-usages", this, &PrivacyHandlers::handleDataUsagesUpdate);
  t.route("POST /api/account/apps/{id}/privacy/publish", this, &PrivacyHandlers::handlePrivacyPublish);
  t.route("POST /api/account/apps/{id}/privacy/unpublish", this, &PrivacyHandlers::handlePrivacyUnpublish);
}

void PrivacyHandlers::handleDataUsages(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  bool found = false;
  model::AppPrivacy out = emptyPrivacy(appID);
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) {
      found = hasApp(st, appID);
      for (const auto& p : st.AppPrivacies)
        if (p.AppID == appID) {
          out = p;
          break;
        }
      return base::Error();
    });
  }
  if (!found) return writeErr(w, 404, "app not found");
  writeData(w, 200, out);
}

void PrivacyHandlers::handleDataUsagesUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id");
  dataUsagesBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::vector<std::string> logs;
  remoteWrite kit(eng_, w, r, "App Store Connect 更新隐私标签失败：");
  if (!eng_.IsDemo()) {
    auto iris = eng_.irisOrHybridClient(&r);
    if (!iris.ok()) {
      // Without a web session the labels are kept here until they can be
      // published; the reply says so.
      logs.emplace_back(kNoSessionLog);
      eng_.addLog("warn", "privacy", "{}: {}", appID, kNoSessionLog);
    } else if (!body.Items) {
      // A flags-only change must not empty Apple's declaration, and the
      // flags alone are not something Apple takes.
      logs.emplace_back(kFlagsOnlyLog);
    } else {
      // Apple knows the app by its own id; a local one would address
      // nothing (or somebody else's app).
      auto app = appRecordInState(eng_.Store, appID);
      if (!app) return writeErr(w, 404, "app not found");
      std::string remoteID = app->ID;
      if (remoteID.empty() || base::HasPrefix(remoteID, "app_")) {
        auto api = eng_.ascClient();
        if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
        auto id = eng_.resolveRemoteAppID(r.Ctx, *api.client, *app);
        if (!id.ok()) return writeAppleErrWithLogs(w, "", id.error(), {});
        remoteID = *id;
      }
      std::vector<apple::IrisDataUsage> usages;
      usages.reserve(body.Items->size());
      for (const auto& it : *body.Items)
        usages.push_back({it.Category, it.Purposes, it.LinkedToUser, it.UsedForTracking});
      // The declaration is replaced whole, so a retry sends the same; the
      // web services offer no read to settle an unknown outcome, which is
      // answered as such with nothing stored.
      if (auto err = kit.changeVia([&] { return iris.client->UpdateAppDataUsages(r.Ctx, remoteID, usages); }, nullptr))
        return kit.fail(err);
      kit.did("published the data usages of app " + remoteID);
    }
  }
  model::AppPrivacy out;
  base::Time now = base::Time::Now().UTC();
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            if (!hasApp(st, appID)) return errNotFound;
            auto& p = privacyOf(st, appID);
            applyDataUsages(p, body, now);
            out = p;
            return {};
          },
          "app not found"))
    return;
  writeDataWithLogs(w, out, logs);
}

void PrivacyHandlers::handlePrivacyPublish(net::ResponseWriter& w, net::Request& r) {
  setPrivacyPublished(w, r, true);
}

void PrivacyHandlers::handlePrivacyUnpublish(net::ResponseWriter& w, net::Request& r) {
  setPrivacyPublished(w, r, false);
}

void PrivacyHandlers::setPrivacyPublished(net::ResponseWriter& w, net::Request& r, bool published) {
  std::string appID = r.PathValue("id");
  model::AppPrivacy out;
  base::Time now = base::Time::Now().UTC();
  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    if (!hasApp(st, appID)) return errNotFound;
    auto& p = privacyOf(st, appID);
    p.Published = published;
    if (published) {
      p.PublishedAt = now;
    } else {
      p.PublishedAt.reset();
    }
    p.UpdatedAt = now;
    out = p;
    return {};
  })
                               : errNotFound;
  // A failed save is 500 without a path of this machine.
  if (err) return writeMutateErr(eng_, w, err, "app not found");
  writeData(w, 200, out);
}

}  // namespace vellumar::engine
