// TestFlight test notes of a build ("what to test", one text per locale)
// and its submission to beta app review. Live mode works against App Store
// Connect and keeps a copy on the stored build. A build that App Store
// Connect cannot know yet (an upload placeholder, a demo build) is never
// sent: its notes are read locally, and a live change to it is refused
// rather than reported as done.
#include "engine/engagement/beta_notes.h"

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/uuid.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/remote_rows_internal.h"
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

constexpr std::string_view kBetaNotesType = "betaBuildLocalizations";

// Whether the build is stored, under an app other than appID.
bool buildOfAnotherApp(const store::Store* s, const std::string& appID, const std::string& bid) {
  return findInState<Build>(s, &store::State::Builds,
                            [&](const Build& b) { return b.ID == bid && b.AppID != appID; })
      .has_value();
}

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

void BetaNoteHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps/{id}/builds/{bid}/beta-notes", this, &BetaNoteHandlers::handleBetaBuildNotesGet);
  t.route("PUT /api/account/apps/{id}/builds/{bid}/beta-notes", this, &BetaNoteHandlers::handleBetaBuildNotesUpsert);
  t.route("POST /api/account/apps/{id}/builds/{bid}/beta-submit", this, &BetaNoteHandlers::handleBetaBuildSubmit);
}

void BetaNoteHandlers::handleBetaBuildNotesGet(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), bid = r.PathValue("bid");
  if (!appInState(eng_.Store, appID)) return writeErr(w, 404, "app not found");
  std::optional<Build> stored = findBuild(eng_.Store, appID, bid);
  if (eng_.IsDemo() || model::IsLocalBuildID(bid)) {
    if (!stored) return writeErr(w, 404, "build not found");
    json::Object out{{"build_id", bid}, {"notes", notesValue(stored->BetaNotes)},
                     {"beta_review_state", stored->BetaReviewState}};
    return writeData(w, 200, json::Value(std::move(out)));
  }
  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  auto locs = api.client->ListBetaBuildLocalizations(r.Ctx, bid);
  if (!locs.ok() && !apple::IsASCStatus(locs.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 获取 TestFlight 测试说明失败：", locs.error(), {});
  std::map<std::string, std::string> notes;
  if (locs.ok()) {
    for (const auto& l : *locs)
      if (auto a = l.Attrs<apple::BetaBuildLocalizationAttrs>(); !a.Locale.empty()) notes[a.Locale] = a.WhatsNew;
  }
  // A copy for offline reading; the reply does not depend on it.
  if (eng_.Store) {
    (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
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

void BetaNoteHandlers::handleBetaBuildNotesUpsert(net::ResponseWriter& w, net::Request& r) {
  betaNotesBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  std::string appID = r.PathValue("id"), bid = r.PathValue("bid");
  std::string locale = base::IsBlank(body.Locale) ? std::string("en-US") : body.Locale;
  std::string text = !base::IsBlank(body.WhatsNew) ? body.WhatsNew : body.Notes;
  if (base::IsBlank(text)) return writeErr(w, 400, "whats_new is required");
  if (!appInState(eng_.Store, appID)) return writeErr(w, 404, "app not found");
  // A build stored under another app: nothing is sent.
  if (buildOfAnotherApp(eng_.Store, appID, bid)) return writeErr(w, 404, "build not found");
  bool demo = eng_.IsDemo();
  remoteWrite kit(eng_, w, r, "App Store Connect 保存 TestFlight 测试说明失败：");
  // What App Store Connect holds after the change, every locale of it.
  std::optional<std::map<std::string, std::string>> held;
  if (!demo) {
    if (model::IsLocalBuildID(bid)) return writeErr(w, 409, notYetRemote(bid, "保存 TestFlight 测试说明"));
    if (!kit.connect()) return;
    std::vector<apple::ASCResource> listed;
    rows::localeWrite lw{
        .key = "beta_notes:" + bid + ":" + base::ToLower(locale),
        .locale = locale,
        .list = [&] { return kit.asc().ListBetaBuildLocalizations(kit.ctx(), bid); },
        .create = apple::writes::CreateBetaBuildLocalization(bid, locale, text),
        .update = [](const std::string& id,
                     const json::Object& attrs) { return apple::writes::PatchResource(kBetaNotesType, id, attrs); },
        .path = [](const std::string& id) { return "/v1/betaBuildLocalizations/" + base::PathEscape(id); },
        .attrs = json::Object{{"whatsNew", text}},
    };
    auto saved = rows::localeOnce(kit, lw, &listed);
    if (!saved.ok()) return kit.fail(saved.error());
    kit.did("saved the " + locale + " notes of build " + bid);
    held.emplace();
    for (const auto& l : listed)
      if (auto a = l.Attrs<apple::BetaBuildLocalizationAttrs>(); !a.Locale.empty() && !base::EqualFold(a.Locale, locale))
        (*held)[a.Locale] = a.WhatsNew;
  }
  std::optional<Build> after;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            Build* b = findBuild(st, appID, bid);
            if (!b) return demo ? errNotFound : store::ErrNoStateChange;
            // The other locales as App Store Connect lists them now (one
            // added on the website included).
            if (held) {
              // A locale keeps the spelling the store knows it by.
              std::map<std::string, std::string> next;
              for (const auto& [heldLocale, heldText] : *held) {
                std::string key = heldLocale;
                for (const auto& [storedLocale, unused] : b->BetaNotes)
                  if (base::EqualFold(storedLocale, heldLocale)) key = storedLocale;
                next[key] = heldText;
              }
              b->BetaNotes = std::move(next);
            }
            b->BetaNotes[locale] = text;
            after = store::Clone(*b);
            return {};
          },
          "build not found"))
    return;
  kit.invalidate({buildsKey(appID)});
  json::Object out{{"build_id", bid}, {"locale", locale}, {"whats_new", text}, {"build", buildValue(after)}};
  writeData(w, 200, json::Value(std::move(out)));
}

void BetaNoteHandlers::handleBetaBuildSubmit(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), bid = r.PathValue("bid");
  if (!appInState(eng_.Store, appID)) return writeErr(w, 404, "app not found");
  if (buildOfAnotherApp(eng_.Store, appID, bid)) return writeErr(w, 404, "build not found");
  auto local = base::NewLocalID("betasub");
  if (!local.ok()) return writeErr(w, 500, local.error().message());
  std::string submissionID = *local;
  std::string state(kBetaReviewWaiting);
  bool demo = eng_.IsDemo();
  remoteWrite kit(eng_, w, r, "App Store Connect 提交 Beta 审核失败：");
  if (!demo) {
    if (model::IsLocalBuildID(bid)) return writeErr(w, 409, notYetRemote(bid, "提交 Beta 审核"));
    if (!kit.connect()) return;
    // A build is submitted once: a submission App Store Connect holds
    // already (a lost reply, a retry) is the answer.
    auto sub = kit.createOnce(
        "beta_submission:" + bid,
        [&]() -> base::Result<std::optional<apple::ASCResource>> {
          auto listed = kit.asc().DoListAll(
              kit.ctx(), "/v1/betaAppReviewSubmissions?filter[build]=" + base::QueryEscape(bid) + "&limit=1");
          if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404)) return listed.error();
          if (!listed.ok() || listed->Data.empty()) return std::optional<apple::ASCResource>();
          return std::optional(std::move(listed->Data.front()));
        },
        apple::writes::SubmitBetaAppReview(bid));
    if (!sub.ok()) return kit.fail(sub.error());
    if (!base::IsBlank(sub->ID)) submissionID = sub->ID;
    if (std::string s = sub->Attrs<apple::BetaAppReviewSubmissionAttrs>().BetaReviewState; !base::IsBlank(s)) state = s;
    kit.did("submitted build " + bid + " to beta review");
  }
  std::optional<Build> after;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            Build* b = findBuild(st, appID, bid);
            if (!b) return demo ? errNotFound : store::ErrNoStateChange;
            b->BetaReviewState = state;
            after = store::Clone(*b);
            return {};
          },
          "build not found"))
    return;
  kit.invalidate({buildsKey(appID)});
  json::Object out{{"submission_id", submissionID}, {"build_id", bid}, {"beta_review_state", state},
                   {"build", buildValue(after)}};
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
