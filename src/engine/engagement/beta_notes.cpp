// TestFlight test notes of a build ("what to test", one text per locale)
// and its submission to beta app review. Live mode works against App Store
// Connect and keeps a copy on the stored build. A build that App Store
// Connect cannot know yet (an upload placeholder, a demo build) is never
// sent: its notes are read locally, and a live change to it is refused
// rather than reported as done.
#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
#include "engine/core/state_reply.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

using model::Build;

namespace {

constexpr std::string_view kBetaReviewWaiting = "WAITING_FOR_REVIEW";

std::string buildsKey(std::string_view appID) { return "builds:" + std::string(appID); }

struct betaNotesBody {
  std::string Locale, WhatsNew, Notes;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("locale", &betaNotesBody::Locale), Field("whats_new", &betaNotesBody::WhatsNew),
                      Field("notes", &betaNotesBody::Notes)};
  }
};
VELLUMAR_JSON_DECLARE(betaNotesBody);
VELLUMAR_JSON_DEFINE(betaNotesBody);

std::optional<Build> findBuild(const store::Store* s, const std::string& appID, const std::string& bid) {
  return findInState<Build>(s, &store::State::Builds, [&](const Build& b) { return b.AppID == appID && b.ID == bid; });
}

Build* findBuild(store::State& st, const std::string& appID, const std::string& bid) {
  for (auto& b : st.Builds)
    if (b.AppID == appID && b.ID == bid) return &b;
  return nullptr;
}

json::Value notesValue(const std::map<std::string, std::string>& notes) {
  json::Object o;
  for (const auto& [k, v] : notes) o[k] = v;
  return json::Value(std::move(o));
}

// The build's record after a change, or null when none is stored.
json::Value buildValue(const std::optional<Build>& b) { return b ? valueOf(*b) : json::Value(); }

// Live changes to a build App Store Connect has not made yet cannot reach
// it; saying they were done would be a failure reported as success.
std::string notYetRemote(std::string_view bid, std::string_view what) {
  return fmt::format("构建 {} 尚未在 App Store Connect 处理完成，暂不能{}；请等待构建处理完成后重试", bid, what);
}

}  // namespace

void Server::handleBetaBuildNotesGet(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), bid = r.PathValue("bid");
  if (!appInState(Store, appID)) return writeErr(w, 404, "app not found");
  std::optional<Build> stored = findBuild(Store, appID, bid);
  if (IsDemo() || model::IsLocalBuildID(bid)) {
    if (!stored) return writeErr(w, 404, "build not found");
    json::Object out{{"build_id", bid}, {"notes", notesValue(stored->BetaNotes)},
                     {"beta_review_state", stored->BetaReviewState}};
    return writeData(w, 200, json::Value(std::move(out)));
  }
  auto api = ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto locs = api.client->ListBetaBuildLocalizations(r.Ctx, bid);
  if (!locs.ok() && !apple::IsASCStatus(locs.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 获取 TestFlight 测试说明失败：", locs.error(), {});
  std::map<std::string, std::string> notes;
  if (locs.ok()) {
    for (const auto& l : *locs)
      if (std::string locale = l.AttrString("locale"); !locale.empty()) notes[locale] = l.AttrString("whatsNew");
  }
  // A copy for offline reading; the reply does not depend on it.
  if (Store) {
    (void)Store->Mutate([&](store::State& st) -> base::Error {
      bool changed = false;
      for (auto& b : st.Builds) {
        if (b.AppID != appID || b.ID != bid || b.BetaNotes == notes) continue;
        b.BetaNotes = notes;
        changed = true;
      }
      return changed ? base::Error() : store::ErrNoStateChange;
    });
  }
  json::Object out{{"build_id", bid}, {"notes", notesValue(notes)},
                   {"beta_review_state", stored ? stored->BetaReviewState : std::string()}};
  writeData(w, 200, json::Value(std::move(out)));
}

void Server::handleBetaBuildNotesUpsert(net::ResponseWriter& w, net::Request& r) {
  betaNotesBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string appID = r.PathValue("id"), bid = r.PathValue("bid");
  std::string locale = base::IsBlank(body.Locale) ? std::string("en-US") : body.Locale;
  std::string text = !base::IsBlank(body.WhatsNew) ? body.WhatsNew : body.Notes;
  if (base::IsBlank(text)) return writeErr(w, 400, "whats_new is required");
  if (!appInState(Store, appID)) return writeErr(w, 404, "app not found");
  bool demo = IsDemo();
  if (!demo) {
    if (model::IsLocalBuildID(bid)) return writeErr(w, 409, notYetRemote(bid, "保存 TestFlight 测试说明"));
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto saved = api.client->UpsertBetaBuildLocalization(r.Ctx, bid, locale, text);
    if (!saved.ok())
      return writeAppleErrWithLogs(w, "App Store Connect 保存 TestFlight 测试说明失败：", saved.error(), {});
  }
  std::optional<Build> after;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    Build* b = findBuild(st, appID, bid);
    if (!b) return demo ? errNotFound : store::ErrNoStateChange;
    b->BetaNotes[locale] = text;
    after = store::Clone(*b);
    return {};
  })
                          : (demo ? errNotFound : base::Error());
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "build not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({buildsKey(appID)});
  json::Object out{{"build_id", bid}, {"locale", locale}, {"whats_new", text}, {"build", buildValue(after)}};
  writeData(w, 200, json::Value(std::move(out)));
}

void Server::handleBetaBuildSubmit(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), bid = r.PathValue("bid");
  if (!appInState(Store, appID)) return writeErr(w, 404, "app not found");
  auto local = base::NewLocalID("betasub");
  if (!local.ok()) return writeErr(w, 500, local.error().message());
  std::string submissionID = *local;
  std::string state(kBetaReviewWaiting);
  bool demo = IsDemo();
  if (!demo) {
    if (model::IsLocalBuildID(bid)) return writeErr(w, 409, notYetRemote(bid, "提交 Beta 审核"));
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    auto sub = api.client->SubmitBetaAppReview(r.Ctx, bid);
    if (!sub.ok()) return writeAppleErrWithLogs(w, "App Store Connect 提交 Beta 审核失败：", sub.error(), {});
    if (!base::IsBlank(sub->ID)) submissionID = sub->ID;
    if (std::string s = sub->AttrString("betaReviewState"); !base::IsBlank(s)) state = s;
  }
  std::optional<Build> after;
  base::Error err = Store ? Store->Mutate([&](store::State& st) -> base::Error {
    Build* b = findBuild(st, appID, bid);
    if (!b) return demo ? errNotFound : store::ErrNoStateChange;
    b->BetaReviewState = state;
    after = store::Clone(*b);
    return {};
  })
                          : (demo ? errNotFound : base::Error());
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "build not found");
  if (err) return writeErr(w, 500, err.message());
  syncCache.invalidate({buildsKey(appID)});
  json::Object out{{"submission_id", submissionID}, {"build_id", bid}, {"beta_review_state", state},
                   {"build", buildValue(after)}};
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
