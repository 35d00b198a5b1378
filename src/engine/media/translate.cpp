// Localization translation: texts of one locale of a version filled into
// other locales, from the request or from the chat-completion service.
#include "engine/media/translate.h"

#include <mutex>

#include "base/strings.h"
#include "base/worker_group.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/state_reply.h"
#include "engine/media/media_services.h"
#include "engine/media/translate_routes.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;

// The handler matches translated texts to fields by key and drops a key that has no source text,
// so a reply with renamed or translated keys would lose those texts. The prompt therefore insists
// on the same keys.
constexpr std::string_view kSystemPrompt =
    "You translate App Store listing metadata. Return ONLY a JSON object with exactly the same keys, translated "
    "into the requested locale. Do not add commentary.";
constexpr int64_t kTranslateReplyMax = 4194304;  // 4 MiB
// The bound holds for one request: the worker group is created inside the handler, so two
// translate requests running together can have six calls open.
constexpr size_t kTranslateParallel = 3;
constexpr size_t kTranslatePushParallel = 4;

// Used when the request names no fields. support_url can be handled as well, but a caller has to
// list it in fields.
const std::vector<std::string> kDefaultTranslateFields = {"name",     "subtitle",         "description",
                                                          "keywords", "promotional_text", "whats_new"};

// One message of the conversation. translateFieldsWithClient sends two: the system instructions
// and a user message that carries the locales and the texts.
struct chatMessage {
  std::string Role, Content;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("role", &chatMessage::Role), Field("content", &chatMessage::Content)};
  }
};
VELLUMAR_JSON_DECLARE(chatMessage);
VELLUMAR_JSON_DEFINE(chatMessage);

// The body of a service call. The fields are written in the order JsonFields lists them, and a
// test compares the body as one exact string, so reordering them is visible there.
struct chatRequest {
  std::string Model;
  double Temperature = 0.2;
  std::vector<chatMessage> Messages;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("model", &chatRequest::Model), Field("temperature", &chatRequest::Temperature),
                      Field("messages", &chatRequest::Messages)};
  }
};
VELLUMAR_JSON_DECLARE(chatRequest);
VELLUMAR_JSON_DEFINE(chatRequest);

// The service's answer: the text of the first choice.
base::Result<std::string> firstChoiceContent(std::string_view body) {
  auto v = json::Parse(body);
  // A body that does not parse leaves choices null, so it ends in the same error as a body without
  // a list of choices.
  const json::Value* choices = v.ok() ? v->find("choices") : nullptr;
  const json::Array* list = choices ? choices->asArray() : nullptr;
  if (!list || list->empty()) return base::Error::New("unexpected translation response");
  const json::Value& first = list->front();
  if (!first.isObject() && !first.isNull()) return base::Error::New("unexpected translation response");
  const json::Value* msg = first.find("message");
  // A missing or null message, like missing or null content below, is read as empty text and not
  // refused here. Empty text is not JSON, so parseTranslatedObject then turns it into an error.
  if (!msg || msg->isNull()) return std::string();
  if (!msg->isObject()) return base::Error::New("unexpected translation response");
  const json::Value* content = msg->find("content");
  if (!content || content->isNull()) return std::string();
  const std::string* s = content->asString();
  if (!s) return base::Error::New("unexpected translation response");
  return *s;
}

// Reads the model's answer as a flat object of texts. A JSON null counts as "nothing translated"
// and gives an empty map, while a single value that is not a text fails the whole reply:
// {"name":1} is an error, not an object with name left out.
base::Result<std::map<std::string, std::string>> parseTranslatedObject(std::string_view text) {
  auto invalid = [](std::string_view why) {
    return base::Errorf("translation response is not valid JSON: {}", why);
  };
  auto v = json::Parse(text);
  if (!v.ok()) return invalid(v.error().message());
  std::map<std::string, std::string> out;
  if (v->isNull()) return out;
  const json::Object* o = v->asObject();
  if (!o) return invalid("the reply is not a JSON object of texts");
  for (const auto& [k, val] : *o) {
    const std::string* s = val.asString();
    if (!s) return invalid(fmt::format("the value of {} is not a text", base::Quote(k)));
    out[k] = *s;
  }
  return out;
}

// The text with every occurrence of the key replaced by its mask.
std::string withoutKey(std::string text, std::string_view key) {
  key = base::TrimSpace(key);
  // An empty key would be found at every position and replaced by an empty mask, so the loop below
  // would not end.
  if (key.empty()) return text;
  const std::string mask = maskSecretKey(key);
  // The search goes on behind the inserted mask. A key such as "****" is its own mask, and looking
  // again from the same position would find it forever.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size()))
    text.replace(at, key.size(), mask);
  return text;
}

// The request body. Translations maps a target locale to an object of field texts and stays raw
// JSON, because an entry may be null or hold values that are not texts; givenTexts sorts those out
// later.
struct translateRequest {
  std::string SourceLocale;
  std::vector<std::string> TargetLocales, Fields;
  bool Overwrite = false;
  json::Object Translations;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("source_locale", &translateRequest::SourceLocale),
                      Field("target_locales", &translateRequest::TargetLocales),
                      Field("fields", &translateRequest::Fields),
                      Field("overwrite", &translateRequest::Overwrite),
                      Field("translations", &translateRequest::Translations)};
  }
};
VELLUMAR_JSON_DECLARE(translateRequest);
VELLUMAR_JSON_DEFINE(translateRequest);

// The texts a caller gave for one locale (values that are not texts are
// passed over).
std::map<std::string, std::string> givenTexts(const json::Value* entry) {
  std::map<std::string, std::string> out;
  // An absent entry and one that is not an object both end as an empty map, so the caller needs no
  // separate check.
  const json::Object* o = entry ? entry->asObject() : nullptr;
  if (!o) return out;
  for (const auto& [k, v] : *o)
    if (const std::string* s = v.asString()) out[k] = *s;
  return out;
}

// The planned result for one target. preview is the complete localization with the new texts
// already in it, which is what gets pushed; changed names the fields that were set, so that the
// store update can touch just those.
struct computedTranslation {
  std::string locale;
  model::Localization preview;
  std::vector<std::string> changed;
  bool created = false;
};

}  // namespace

// Returns a copy of the text. An unknown name gives the same empty string as an empty field, so
// the result alone cannot tell the two apart.
std::string localizationField(const model::Localization& loc, std::string_view field) {
  if (field == "name") return loc.Name;
  if (field == "subtitle") return loc.Subtitle;
  if (field == "description") return loc.Description;
  if (field == "keywords") return loc.Keywords;
  if (field == "promotional_text") return loc.PromotionalText;
  if (field == "whats_new") return loc.WhatsNew;
  if (field == "support_url") return loc.SupportURL;
  return {};
}

// Unlike the getter, this reports an unknown name: it returns false and leaves the localization as
// it was. Both functions compare the names exactly, including case.
bool setLocalizationField(model::Localization& loc, std::string_view field, std::string text) {
  if (field == "name") loc.Name = std::move(text);
  else if (field == "subtitle") loc.Subtitle = std::move(text);
  else if (field == "description") loc.Description = std::move(text);
  else if (field == "keywords") loc.Keywords = std::move(text);
  else if (field == "promotional_text") loc.PromotionalText = std::move(text);
  else if (field == "whats_new") loc.WhatsNew = std::move(text);
  else if (field == "support_url") loc.SupportURL = std::move(text);
  else return false;
  return true;
}

std::map<std::string, std::string> localizationFieldValues(const std::vector<std::string>& fields,
                                                           const model::Localization& loc) {
  // These names must stay in step with the two if-chains above. A field added there but not here
  // would be passed over silently when a request asks for it.
  static const std::vector<std::string_view> known = {"name",     "subtitle",         "description", "keywords",
                                                      "promotional_text", "whats_new", "support_url"};
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    if (std::find(known.begin(), known.end(), f) == known.end()) continue;
    std::string text = localizationField(loc, f);
    // Blank texts are left out, so a source field holding just spaces is not sent for translation.
    // The map sorts by name and merges repeated names, which makes the request's field order
    // irrelevant.
    if (!base::IsBlank(text)) out[f] = std::move(text);
  }
  return out;
}

// Sends the source map as JSON inside the user message and reads the reply in three steps: the
// HTTP status, the text of the first choice, then the object in that text. Failure at any step
// returns an error and no partial map. The returned keys are not compared with the source here;
// the handler does that.
base::Result<std::map<std::string, std::string>> translateFieldsWithClient(
    const base::Context& ctx, const net::Client& client, const std::string& address, const std::string& key,
    const std::string& model, const std::string& sourceLocale, const std::string& targetLocale,
    const std::map<std::string, std::string>& source) {
  // This JSON is encoded a second time when the whole body is marshalled, because it travels
  // inside a message string.
  std::string sourceJSON = TRY(json::Marshal(source));
  chatRequest body;
  body.Model = model;
  body.Messages = {{"system", std::string(kSystemPrompt)},
                   {"user", fmt::format("Target locale: {}\nSource locale: {}\nJSON:\n{}", targetLocale, sourceLocale,
                                        sourceJSON)}};
  std::string text = TRY(json::Marshal(body));
  net::ClientRequest req = net::ClientRequest::JSON("POST", address, std::move(text));
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
  req.maxBody = kTranslateReplyMax;  // a longer reply is cut there
  auto rep = client.Do(ctx, req);
  if (!rep.ok()) return rep.error();
  // Services often quote the key they refused in the error body, and this
  // text ends up in a reply: only the key's mask may travel.
  if (rep->status >= 400) return base::Errorf("HTTP {}: {}", rep->status, withoutKey(rep->body, key));
  std::string content = TRY(firstChoiceContent(rep->body));
  std::string_view c = base::TrimSpace(content);
  // Models often wrap JSON in a code fence. The labelled form has to be tried first: removing just
  // the three backticks from "```json" would leave "json" in front of the object. After the label
  // is gone the text starts with a line break, so the second check does not match.
  if (base::HasPrefix(c, "```json")) c.remove_prefix(7);
  if (base::HasPrefix(c, "```")) c.remove_prefix(3);
  if (base::HasSuffix(c, "```")) c.remove_suffix(3);
  return parseTranslatedObject(base::TrimSpace(c));
}

void TranslateHandlers::registerRoutes(RouteTable& t) {
  t.route("POST /api/account/versions/{id}/localizations/translate", this,
          &TranslateHandlers::handleLocalizationTranslate);
}

// Works in stages: copy the version, refuse bad input, collect the texts, build previews, push
// them in live mode, then store. Everything up to the push works on copies, so an error in an
// earlier stage leaves the store as it was.
void TranslateHandlers::handleLocalizationTranslate(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  translateRequest req;
  if (auto err = decodeJSON(r, req)) return writeErrCodeWithLogs(w, 400, "", err.message(), {});

  model::Settings settings;
  std::optional<model::Version> ver;
  model::App app;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      settings = st.Settings;
      for (const auto& a : st.Apps)
        for (const auto& v : a.Versions)
          if (!ver && v.ID == id) {
            // A clone is taken because the service calls and the push run after View has returned.
            // The loops run to the end, but the first match is the one kept.
            ver = store::Clone(v);
            app = appWithoutVersions(a);
          }
      return {};
    });
  }
  if (!ver) return writeErrCodeWithLogs(w, 404, "", "version not found", {});
  if (ver->Localizations.empty()) return writeErrCodeWithLogs(w, 400, "", "该版本还没有任何本地化内容", {});
  // The source locale is compared exactly and is not trimmed, so "en-us" does not find "en-US" and
  // gets a 400. Without one, the version's first localization is the source.
  std::string sourceLocale = req.SourceLocale.empty() ? ver->Localizations.front().Locale : req.SourceLocale;
  const model::Localization* source = nullptr;
  for (const auto& l : ver->Localizations)
    if (l.Locale == sourceLocale) source = &l;  // the last one wins
  if (!source) return writeErrCodeWithLogs(w, 400, "", "源语言 " + sourceLocale + " 不存在", {});
  if (req.TargetLocales.empty()) return writeErrCodeWithLogs(w, 400, "", "target_locales is required", {});
  auto sourceTexts = localizationFieldValues(req.Fields.empty() ? kDefaultTranslateFields : req.Fields, *source);
  if (sourceTexts.empty()) return writeErrCodeWithLogs(w, 400, "", "源语言没有可翻译的字段", {});
  const translateConfig cfg = resolveTranslateConfig(settings);

  std::vector<std::string> targets;
  bool needService = false;
  for (const auto& raw : req.TargetLocales) {
    std::string t = base::TrimSpaceCopy(raw);
    // Blank targets and the source locale are dropped quietly. For source en-US, the list "
    // zh-Hans ", "en-US", "" leaves the one target zh-Hans.
    if (t.empty() || t == sourceLocale) continue;
    targets.push_back(t);
    auto it = req.Translations.find(t);
    // One target without given texts is enough to refuse the whole request when no service is
    // configured. The check sits in this loop so that the 501 comes before any call is made.
    if (it == req.Translations.end() || it->second.isNull()) {
      if (!cfg.configured())
        return writeErrCodeWithLogs(w, 501, "",
                                    "未配置翻译服务：请设置 VELLUMAR_TRANSLATE_URL / VELLUMAR_TRANSLATE_KEY，或在请求的 "
                                    "translations 字段中直接提供译文",
                                    {});
      needService = true;
    }
  }

  // Sized before the workers start and not resized while they run. Worker i writes results[i] and
  // no other element, so no lock is needed.
  std::vector<std::map<std::string, std::string>> results(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    auto it = req.Translations.find(targets[i]);
    results[i] = givenTexts(it == req.Translations.end() ? nullptr : &it->second);
  }
  if (needService) {
    auto client = eng_.sharedHTTPClient(60s);
    if (!client.ok()) return writeErrCodeWithLogs(w, 502, "", "翻译服务调用失败：" + client.error().message(), {});
    // One failed call turns the whole request into a 502, so the remaining calls have no use once
    // an error is known.
    base::WorkerGroup group(kTranslateParallel, r.Ctx, /*cancelOnFirstError=*/true);
    for (size_t i = 0; i < targets.size(); ++i) {
      auto it = req.Translations.find(targets[i]);
      bool given = it != req.Translations.end() && it->second.asObject() && !it->second.asObject()->empty();
      if (given) continue;
      // i is captured by value because the loop moves on while the task runs. The other captures
      // are references and stay valid, since Wait below is reached before any of them goes out of
      // scope.
      group.Go([&, i](const base::Context& ctx) -> base::Error {
        auto got = translateFieldsWithClient(ctx, *client, cfg.effectiveURL, cfg.effectiveKey, cfg.effectiveModel,
                                             sourceLocale, targets[i], sourceTexts);
        if (!got.ok()) return got.error();
        results[i] = std::move(got).value();
        return {};
      });
    }
    if (auto err = group.Wait()) return writeErrCodeWithLogs(w, 502, "", "翻译服务调用失败：" + err.message(), {});
  }

  // Only requested fields with a source text, and no blank translation.
  for (auto& m : results)
    std::erase_if(m, [&](const auto& kv) { return !sourceTexts.contains(kv.first) || base::IsBlank(kv.second); });

  const bool demo = eng_.IsDemo();
  std::vector<computedTranslation> computed;
  std::vector<size_t> toPush;
  for (size_t i = 0; i < targets.size(); ++i) {
    computedTranslation c;
    c.locale = targets[i];
    auto found = std::find_if(ver->Localizations.begin(), ver->Localizations.end(),
                              [&](const auto& l) { return l.Locale == targets[i]; });
    if (found != ver->Localizations.end()) {
      c.preview = *found;
    } else {
      auto newID = model::NewID(model::kPrefixLocalization);
      if (!newID.ok()) return writeErrCodeWithLogs(w, 500, "", newID.error().message(), {});
      // The ID is made before the push, so the pushed localization and the one appended to the
      // store carry the same ID.
      c.preview.ID = *newID;
      c.preview.Locale = targets[i];
      c.created = true;
    }
    for (const auto& [field, text] : results[i]) {
      // Without overwrite a field is filled if it is strictly empty. A text of one space counts as
      // present and stays, although the blank test for translations would drop it.
      if (!req.Overwrite && !localizationField(c.preview, field).empty()) continue;
      setLocalizationField(c.preview, field, text);
      c.changed.push_back(field);
    }
    // computed.size() is the index this entry gets in the next line. A target without changes is
    // not pushed, and in demo mode none is.
    if (!demo && !c.changed.empty()) toPush.push_back(computed.size());
    computed.push_back(std::move(c));
  }

  if (!toPush.empty()) {
    std::vector<model::Localization> locs;
    for (size_t i : toPush) locs.push_back(computed[i].preview);
    // The push comes before the store update, so a refusal by App Store Connect returns here with
    // the stored texts unchanged.
    if (auto err = pushTranslatedLocalizations(eng_, r.Ctx, app, *ver, locs))
      return writeAppleErrWithLogs(w, "App Store Connect 同步翻译结果失败：", err, {});
  }

  json::Array translated;
  base::Error saveErr;
  if (eng_.Store) {
    saveErr = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      translated.clear();
      // The version is looked up again by ID, because the clone was taken before the slow calls
      // and the stored state may have changed since.
      model::Version* live = nullptr;
      for (auto& a : st.Apps)
        for (auto& v : a.Versions)
          if (!live && v.ID == id) live = &v;
      if (!live) return store::ErrNoStateChange;
      for (const auto& c : computed) {
        auto it = std::find_if(live->Localizations.begin(), live->Localizations.end(),
                               [&](const auto& l) { return l.Locale == c.locale; });
        if (it != live->Localizations.end()) {
          // Copying just the changed fields, not the whole preview, keeps edits made to other
          // fields while the calls were running.
          for (const auto& f : c.changed) setLocalizationField(*it, f, localizationField(c.preview, f));
        } else {
          // Reached when the stored version has no localization for the target locale, so the
          // whole preview goes in.
          live->Localizations.push_back(c.preview);
        }
        json::Array fields;
        for (const auto& f : c.changed) fields.push_back(json::Value(f));
        json::Object o;
        o["locale"] = json::Value(c.locale);
        o["fields"] = json::Value(std::move(fields));
        o["created"] = json::Value(c.created);
        translated.push_back(json::Value(std::move(o)));
      }
      return {};
    });
  }
  // Done before saveErr is looked at: the push has already happened in live mode, so these entries
  // can be out of date even if the save failed.
  eng_.syncCache.invalidate({"localizations:" + id, "versions:" + app.ID, "app_info:" + app.ID});
  if (saveErr) return writeErrCodeWithLogs(w, 500, "", saveErr.message(), {});

  json::Object out;
  out["source_locale"] = json::Value(sourceLocale);
  out["translated"] = json::Value(std::move(translated));
  // cfg also holds the key, so the address and model are picked out one by one. The provider reads
  // "request" when no service is configured.
  out["provider"] = json::Value(cfg.configured() ? cfg.effectiveURL : std::string("request"));
  out["model"] = json::Value(cfg.effectiveModel);
  out["mode"] = json::Value(modeName(demo));
  writeData(w, 200, json::Value(std::move(out)));
}

}  // namespace vellumar::engine
