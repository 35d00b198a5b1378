/*
 * Exercises translation from the single service call up to the HTTP routes, with local servers in
 * place of the chat service and App Store Connect. FakeChat answers over real HTTP and records
 * what it received, so the tests can compare request bodies, headers and the number of overlapping
 * calls. The TranslateRoutes fixture runs on seeded state, while TranslateLive adds the push and
 * its order before the store update. A theme running through the route tests is that the
 * configured key reaches the chat service but stays out of replies and logs.
 */
#include "engine/media/translate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"
#include "store/seed.h"
#include "testutil/http_pool.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::Harness;
using testing::TestStore;

// Longer than eight characters, so its mask keeps both ends and reads "sk-t****cdef". The tests
// look for the full text in replies, logs and pushed requests.
constexpr const char* kKey = "sk-test-0123456789abcdef";

// A chat-completion service on 127.0.0.1: answers each request with what
// `answer` makes of its body, records bodies and headers, and counts the
// requests in flight. With `hold`, a request waits until as many are in
// flight as can still arrive (at most `hold`), so overlapping calls are
// seen overlapping.
class FakeChat {
 public:
  using Answer = std::function<std::pair<int, std::string>(const json::Value& body)>;
  // With the default hold of 0 a request is answered without waiting, and expected is not used.
  explicit FakeChat(Answer answer, int hold = 0, int expected = 0)
      : answer_(std::move(answer)), hold_(hold), expected_(expected) {
    testutil::UseTestDefaults(srv_, 32);
    // One request per connection, so stopping never waits out a keep-alive.
    srv_.set_keep_alive_max_count(1);
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::Parse(req.body);
      {
        // The lock covers the recording and the counting together. The wait below releases it,
        // which lets the other requests get in and be counted.
        std::unique_lock lk(mu_);
        bodies_.push_back(req.body);
        auths_.push_back(req.get_header_value("Authorization"));
        ++started_;
        ++inflight_;
        maxInflight_ = std::max(maxInflight_, inflight_);
        cv_.notify_all();
        // With hold 3 and expected 7, the first requests wait for three in flight. Once six have
        // finished, min(3, 1) is 1, so the last one does not wait for company that cannot come.
        // The ten-second limit turns missing overlap into a failed expectation instead of a hang.
        if (hold_ > 0)
          cv_.wait_for(lk, 10s, [&] { return inflight_ >= std::min(hold_, expected_ - finished_); });
      }
      // Runs without the lock, so answers can overlap; an Answer must therefore cope with being
      // called from several threads.
      auto [status, text] = answer_(body.ok() ? *body : json::Value());
      {
        std::lock_guard lk(mu_);
        // The count drops before the reply goes out. If it dropped later, the caller could start
        // its next request while this one still counted, and maxInflight_ would come out too high.
        --inflight_;
        ++finished_;
        cv_.notify_all();
      }
      res.status = status;
      res.set_content(text, "application/json");
    });
    // The system picks a free port, so several FakeChat objects can exist at once, as in the test
    // that starts a second one for a short key.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Waits for the server to be running before a test uses URL(), and gives up after ten seconds.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!srv_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~FakeChat() {
    // stop() makes listen_after_bind return, so the join can finish. The thread uses srv_ and has
    // to end before the members are destroyed.
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  // Returns a copy made under the lock, because server threads may still be appending; auths()
  // does the same.
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::vector<std::string> auths() {
    std::lock_guard lk(mu_);
    return auths_;
  }
  int maxInflight() {
    std::lock_guard lk(mu_);
    return maxInflight_;
  }

 private:
  Answer answer_;
  int hold_, expected_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_, auths_;
  int started_ = 0, finished_ = 0, inflight_ = 0, maxInflight_ = 0;
};

// Builds the smallest reply firstChoiceContent accepts: one choice with a message. The content
// becomes a JSON string, so quotes and line breaks in it are escaped.
std::string chatReply(const std::string& content) {
  json::Object msg{{"role", json::Value("assistant")}, {"content", json::Value(content)}};
  json::Object choice{{"message", json::Value(msg)}};
  json::Object o{{"choices", json::Value(json::Array{json::Value(choice)})}};
  return json::Write(json::Value(o)).value();
}

// Translates every source text by prefixing the target locale.
std::pair<int, std::string> echoTranslation(const json::Value& body) {
  // The message at index 1 is the user message; the system prompt comes before it.
  std::string user = body.find("messages")->asArray()->at(1).find("content")->stringOr("");
  // "Target locale: " has 15 characters. For "Target locale: fr-FR" the line break is at 20, so
  // five characters from 15 on give "fr-FR". Changing the wording of the user message in
  // translateFieldsWithClient breaks this.
  std::string target = user.substr(15, user.find('\n') - 15);
  // Skips the six characters of "JSON:" and its line break; the rest of the message is the source
  // object.
  auto src = json::Parse(user.substr(user.find("JSON:\n") + 6));
  json::Object out;
  for (const auto& [k, v] : *src->asObject()) out[k] = json::Value(target + ":" + v.stringOr(""));
  // The answer is fenced, so tests using this helper also pass through the fence removal.
  return {200, chatReply("```json\n" + json::Write(json::Value(out)).value() + "\n```")};
}

// Pins the exact request and shows that a reply may lack keys: description is sent, just name
// comes back, and the call still succeeds.
TEST(TranslateCall, RequestBodyAndReplyReading) {
  FakeChat chat([](const json::Value&) { return std::pair{200, chatReply("```json\n{\"name\": \"Nom\"}\n```")}; });
  net::Client client;
  auto got = translateFieldsWithClient(base::Context::Background(), client, chat.URL(), "k-1", "m-1", "en-US", "fr-FR",
                                       {{"name", "Name <b>"}, {"description", "Desc"}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"name", "Nom"}}));
  ASSERT_EQ(chat.bodies().size(), 1u);
  // description comes before name because the source map is sorted. The angle brackets are escaped
  // in the inner JSON, and the backslash of that escape is escaped again in the outer body.
  EXPECT_EQ(chat.bodies()[0],
            "{\"model\":\"m-1\",\"temperature\":0.2,\"messages\":[{\"role\":\"system\",\"content\":\"You translate App "
            "Store listing metadata. Return ONLY a JSON object with exactly the same keys, translated into the "
            "requested locale. Do not add commentary.\"},{\"role\":\"user\",\"content\":\"Target locale: "
            "fr-FR\\nSource locale: en-US\\nJSON:\\n{\\\"description\\\":\\\"Desc\\\",\\\"name\\\":\\\"Name "
            "\\\\u003cb\\\\u003e\\\"}\"}]}");
  EXPECT_EQ(chat.auths()[0], "Bearer k-1");

  auto noKey = translateFieldsWithClient(base::Context::Background(), client, chat.URL(), "", "m", "en", "fr", {});
  ASSERT_TRUE(noKey.ok());
  // The second request is at index 1. A missing header is recorded as an empty string.
  EXPECT_EQ(chat.auths()[1], "");
}

// Runs one reply per row through a real call. Error rows give just the start of the message,
// because the parser's own explanation follows it. The upper-case label fails since the fence
// removal knows lower-case "json" alone, and the choice without a message fails later than the
// missing list, when its empty text is parsed.
TEST(TranslateCall, ReplyShapes) {
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string wantErr;  // empty: success
    std::map<std::string, std::string> want;
  } cases[] = {
      {"plain object", 200, chatReply("{\"name\":\"A\"}"), "", {{"name", "A"}}},
      {"fence without label", 200, chatReply("```\n{\"name\":\"B\"}\n```"), "", {{"name", "B"}}},
      {"null content value", 200, chatReply("null"), "", {}},
      {"upper-case label", 200, chatReply("```JSON\n{\"name\":\"C\"}\n```"), "translation response is not valid JSON: ", {}},
      {"number value", 200, chatReply("{\"name\":1}"), "translation response is not valid JSON: ", {}},
      {"401", 401, "{\"error\":\"bad key\"}", "HTTP 401: {\"error\":\"bad key\"}", {}},
      {"no choices", 200, "{}", "unexpected translation response", {}},
      {"empty choices", 200, "{\"choices\":[]}", "unexpected translation response", {}},
      {"choice without message", 200, "{\"choices\":[{}]}", "translation response is not valid JSON: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets its own server, so nothing recorded for one row carries over to the next.
    FakeChat chat([&](const json::Value&) { return std::pair{c.status, c.body}; });
    auto got = translateFieldsWithClient(base::Context::Background(), net::Client(), chat.URL(), "", "m", "en", "fr",
                                         {{"name", "x"}});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.wantErr)) << got.error().message();
    }
  }
}

// Checks the mask at its limits, eight characters being the longest key that is starred out fully,
// then how address, key and model fall back.
TEST(TranslateSettings, MaskAndEffectiveConfiguration) {
  EXPECT_EQ(maskSecretKey("abcdefghijkl"), "abcd****ijkl");
  EXPECT_EQ(maskSecretKey(" abcdefgh "), "********");
  EXPECT_EQ(maskSecretKey("abc"), "***");
  EXPECT_EQ(maskSecretKey("  "), "");

  // Both prefixes of each variable are covered, so values from the machine running the test cannot
  // leak in. The one variable that is set has spaces around it, to show that they are trimmed.
  EnvGuard env({{"VELLUMAR_TRANSLATE_URL", nullptr}, {"BRINDLECART_TRANSLATE_URL", nullptr},
                {"VELLUMAR_TRANSLATE_KEY", nullptr}, {"BRINDLECART_TRANSLATE_KEY", " env-key "},
                {"VELLUMAR_TRANSLATE_MODEL", nullptr}, {"BRINDLECART_TRANSLATE_MODEL", nullptr}});
  model::Settings s;
  auto c = resolveTranslateConfig(s);
  // No address is set anywhere, so the key from the environment alone brings in the default one.
  EXPECT_EQ(c.effectiveURL, std::string(kDefaultTranslateURL));
  EXPECT_TRUE(base::HasSuffix(c.effectiveURL, "/v1/chat/completions"));
  EXPECT_EQ(c.effectiveKey, "env-key");
  EXPECT_EQ(c.effectiveModel, "gpt-4o-mini");
  auto o = translateSettingsObject(c);
  // The defaults passed to boolOr are the opposite of the expected values, so a missing entry
  // fails the test too.
  EXPECT_EQ(o["has_api_key"].boolOr(true), false);
  EXPECT_EQ(o["configured"].boolOr(false), true);
  EXPECT_EQ(o["env_fallback"]["key_set"].boolOr(false), true);

  s.Advanced["translate_url"] = json::Value(42);  // not a text: no address
  s.Advanced["translate_model"] = json::Value(" m2 ");
  // With the key gone as well, nothing is left to select a service. The model still resolves to
  // the trimmed stored value, which by itself does not count as configured.
  env.Set("BRINDLECART_TRANSLATE_KEY", nullptr);
  c = resolveTranslateConfig(s);
  EXPECT_EQ(c.effectiveURL, "");
  EXPECT_FALSE(c.configured());
  EXPECT_EQ(c.effectiveModel, "m2");
}

// Route tests on the seeded state with the translation variables cleared, so a service is
// configured just when a test stores one.
class TranslateRoutes : public ::testing::Test {
 protected:
  TranslateRoutes()
      : env_({{"VELLUMAR_TRANSLATE_URL", nullptr}, {"BRINDLECART_TRANSLATE_URL", nullptr},
              {"VELLUMAR_TRANSLATE_KEY", nullptr}, {"BRINDLECART_TRANSLATE_KEY", nullptr},
              {"VELLUMAR_TRANSLATE_MODEL", nullptr}, {"BRINDLECART_TRANSLATE_MODEL", nullptr}}),
        ts_(store::seed()),
        h_({.store = ts_.get()}) {}
  testing::Reply put(const std::string& body) { return h_.send("PUT", "/api/settings/translate", body); }
  testing::Reply translate(const std::string& body) {
    return h_.send("POST", "/api/account/versions/ver_100/localizations/translate", body);
  }
  // Declaration order matters: the environment is cleared before the store and harness are built,
  // and put back after they are gone.
  EnvGuard env_;
  TestStore ts_;
  Harness h_;
};

// Follows one key through storing, sending its mask back and clearing, and looks at the replies,
// the state in memory and the file on disk.
TEST_F(TranslateRoutes, KeyIsStoredAsSecretAndOnlyMasked) {
  auto rep = put(std::string("{\"url\":\" http://127.0.0.1:1/x \",\"api_key\":\"") + kKey + "\",\"model\":\"m\"}");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["api_key_masked"].stringOr(""), "sk-t****cdef");
  EXPECT_EQ(rep.data()["url"].stringOr(""), "http://127.0.0.1:1/x");
  EXPECT_EQ(ts_.snapshot().Settings.TranslateAPIKey, kKey);

  // The mask sent back keeps the key; the stored document holds it only in
  // its side field, never in the settings.
  rep = put("{\"url\":\"http://127.0.0.1:1/x\",\"api_key\":\"sk-t****cdef\"}");
  ASSERT_EQ(rep.status, 200);
  // The second update left the model out, and that removed it. The default "?" tells an empty
  // model from a missing one.
  EXPECT_EQ(rep.data()["model"].stringOr("?"), "");
  EXPECT_EQ(ts_.snapshot().Settings.TranslateAPIKey, kKey);
  auto doc = base::ReadFile(ts_.dir() + "/state.json");
  ASSERT_TRUE(doc.ok());
  auto parsed = json::Parse(*doc);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["translate_secret"].stringOr(""), kKey);
  EXPECT_FALSE(base::Contains(json::Write((*parsed)["settings"]).value(), kKey));

  for (const char* path : {"/api/settings/translate", "/api/settings/advanced", "/api/logs"})
    EXPECT_FALSE(base::Contains(h_.get(path).body, kKey)) << path;

  // A new key and the clear flag in one update: the flag wins and the new key is not stored.
  rep = put(std::string("{\"api_key\":\"new-key-123456\",\"clear_api_key\":true}"));
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.data()["has_api_key"].boolOr(true), false);
  EXPECT_EQ(ts_.snapshot().Settings.TranslateAPIKey, "");
  EXPECT_EQ(put("{bad").status, 400);
}

TEST_F(TranslateRoutes, LegacyClearTextKeyMovesIntoTheSecret) {
  // Mutate returns an error that tests true when set, so ASSERT_FALSE means the change was saved.
  ASSERT_FALSE(ts_->Mutate([](store::State& st) {
    st.Settings.Advanced["translate_api_key"] = json::Value(kKey);
    st.Settings.Advanced["upload_concurrency"] = json::Value(3);
    return base::Error();
  }));
  auto adv = h_.get("/api/settings/advanced");
  EXPECT_FALSE(base::Contains(adv.body, kKey));
  EXPECT_TRUE(base::Contains(adv.body, "upload_concurrency"));
  // The key counts as present while it still sits in the advanced map, before any update has moved
  // it.
  EXPECT_EQ(h_.get("/api/settings/translate").data()["has_api_key"].boolOr(false), true);

  // An empty update is enough: it neither sets nor clears the key, so the legacy text moves into
  // the empty secret.
  ASSERT_EQ(put("{}").status, 200);
  auto st = ts_.snapshot();
  EXPECT_EQ(st.Settings.TranslateAPIKey, kKey);
  EXPECT_FALSE(st.Settings.Advanced.contains("translate_api_key"));

  // The whole-map update of the advanced settings keeps it secret as well.
  ASSERT_FALSE(ts_->Mutate([](store::State& st) {
    st.Settings.TranslateAPIKey.clear();
    st.Settings.Advanced["translate_api_key"] = json::Value("older-key-98765");
    return base::Error();
  }));
  ASSERT_EQ(h_.send("PUT", "/api/settings/advanced", "{\"upload_concurrency\":2}").status, 200);
  st = ts_.snapshot();
  EXPECT_EQ(st.Settings.TranslateAPIKey, "older-key-98765");
  EXPECT_FALSE(st.Settings.Advanced.contains("translate_api_key"));
}

// fr-FR has its texts but de-DE has none, and that one gap refuses the request as a whole.
TEST_F(TranslateRoutes, UnconfiguredIs501BeforeAnyCall) {
  auto rep = translate("{\"target_locales\":[\"fr-FR\",\"de-DE\"],\"translations\":{\"fr-FR\":{\"name\":\"Nom\"}}}");
  EXPECT_EQ(rep.status, 501);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "未配置翻译服务")) << rep.message();
  // Texts given for every target need no service.
  rep = translate("{\"target_locales\":[\"fr-FR\"],\"translations\":{\"fr-FR\":{\"name\":\"Nom\",\"bogus\":\"x\"}}}");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // No service address is configured, so the reply names the request as the source of the texts.
  EXPECT_EQ(rep.data()["provider"].stringOr(""), "request");
  auto data = rep.data();
  auto t = data["translated"].asArray();
  ASSERT_TRUE(t && t->size() == 1);
  EXPECT_EQ((*t)[0]["created"].boolOr(false), true);
  auto st = ts_.snapshot();
  // A locale the version did not have is appended, so it is the last localization. "bogus" has no
  // source text and was dropped on the way.
  EXPECT_EQ(st.Apps[0].Versions[0].Localizations.back().Locale, "fr-FR");
  EXPECT_EQ(st.Apps[0].Versions[0].Localizations.back().Name, "Nom");
}

// Seven targets against a limit of three. Because the server holds requests until three overlap,
// the peak must be exactly 3: a lower one would mean too little runs in parallel, a higher one
// that the limit is not kept.
TEST_F(TranslateRoutes, ServiceCallsAtMostThreeAtOnce) {
  const std::vector<std::string> targets = {"fr-FR", "de-DE", "es-ES", "it", "ja", "ko", "pt-BR"};
  FakeChat chat(echoTranslation, /*hold=*/3, /*expected=*/static_cast<int>(targets.size()));
  ASSERT_EQ(put(std::string("{\"url\":\"") + chat.URL() + "\",\"api_key\":\"" + kKey + "\"}").status, 200);
  json::Array list;
  for (const auto& t : targets) list.push_back(json::Value(t));
  // Asking for name alone keeps the texts small and makes the stored result easy to predict.
  json::Object body{{"target_locales", json::Value(list)}, {"fields", json::Value(json::Array{json::Value("name")})}};
  auto rep = translate(json::Write(json::Value(body)).value());
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(chat.maxInflight(), 3);
  EXPECT_EQ(chat.bodies().size(), targets.size());
  for (const auto& a : chat.auths()) EXPECT_EQ(a, std::string("Bearer ") + kKey);
  auto st = ts_.snapshot();
  const auto& locs = st.Apps[0].Versions[0].Localizations;
  // The seeded version has two localizations, so the new ones start at index 2. They are stored in
  // the order of the targets, not in the order the calls finished, hence fr-FR first.
  ASSERT_EQ(locs.size(), 2 + targets.size());
  EXPECT_EQ(locs[2].Name, "fr-FR:Demo App");
  EXPECT_EQ(rep.data()["provider"].stringOr(""), chat.URL());
  EXPECT_FALSE(base::Contains(rep.body, kKey));
  EXPECT_FALSE(base::Contains(h_.get("/api/logs").body, kKey));
}

// A refusing service quotes the key it was given, as real ones do; the 502
// carries the service's text with the key's mask in its place.
FakeChat::Answer refusing(std::string key) {
  // The key is captured by value because the returned function outlives this call. It is quoted
  // twice, so masking just the first occurrence would fail the test.
  return [key](const json::Value&) {
    return std::pair{401, "{\"error\":{\"message\":\"Incorrect API key provided: " + key + ". Key " + key +
                              " is unknown.\"}}"};
  };
}

// Both targets meet the same refusal, so the expected message does not depend on which call fails
// first. The comparison of the apps before and after shows that nothing was stored.
TEST_F(TranslateRoutes, ServiceFailureIs502AndStoresNothing) {
  FakeChat chat(refusing(kKey));
  ASSERT_EQ(put(std::string("{\"url\":\"") + chat.URL() + "\",\"api_key\":\"" + kKey + "\"}").status, 200);
  const auto before = ts_.snapshot().Apps;
  auto rep = translate("{\"target_locales\":[\"fr-FR\",\"de-DE\"]}");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.message(),
            "翻译服务调用失败：HTTP 401: {\"error\":{\"message\":\"Incorrect API key provided: sk-t****cdef. Key "
            "sk-t****cdef is unknown.\"}}");
  EXPECT_FALSE(base::Contains(rep.body, kKey));
  EXPECT_FALSE(base::Contains(h_.get("/api/logs").body, kKey));
  EXPECT_EQ(ts_.snapshot().Apps, before);

  // A short key is masked whole.
  FakeChat shortKey(refusing("sk-1"));
  // The key has four characters, so its mask is "****" with no part of it left readable.
  auto got = translateFieldsWithClient(base::Context::Background(), net::Client(), shortKey.URL(), "sk-1", "m", "en",
                                       "fr", {{"name", "x"}});
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(base::Contains(got.error().message(), "sk-1")) << got.error().message();
  EXPECT_TRUE(base::Contains(got.error().message(), "provided: ****")) << got.error().message();
}

// Live mode: the service's texts are pushed to App Store Connect (version
// texts to the version localization, name and subtitle to the app-info
// localization) before they are stored here. The key goes only to the
// service.
class TranslateLive : public ::testing::Test {
 protected:
  // The members are built in their order of declaration: environment, both servers, store,
  // harness. The body can then connect them and save the service's address through the settings
  // route.
  TranslateLive()
      : env_({{"VELLUMAR_TRANSLATE_URL", nullptr}, {"BRINDLECART_TRANSLATE_URL", nullptr},
              {"VELLUMAR_TRANSLATE_KEY", nullptr}, {"BRINDLECART_TRANSLATE_KEY", nullptr},
              {"VELLUMAR_TRANSLATE_MODEL", nullptr}, {"BRINDLECART_TRANSLATE_MODEL", nullptr}}),
        chat_(echoTranslation),
        ts_(initial()),
        h_({.store = ts_.get(), .demo = false}) {
    testing::connectLive(ts_, h_, asc_);
    testing::putLiveApp(asc_, app(), "asv1");
    // The app info entry gives the push somewhere to send name and subtitle, which do not belong
    // to the version localization.
    asc_.Put("appInfos", "ai-edit", {{"state", "PREPARE_FOR_SUBMISSION"}}, {{"app", fakes::FakeASC::To("apps", "100")}});
    // An EXPECT is used because googletest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(h_.send("PUT", "/api/settings/translate",
                      "{\"url\":\"" + chat_.URL() + "\",\"api_key\":\"" + kKey + "\",\"model\":\"m-live\"}")
                  .status,
              200);
  }
  // en-US comes first and so is the default source, with name, description and keywords set. fr-FR
  // has just a description, which gives one target that is partly filled; de-DE is absent and
  // gives one that has to be created.
  static testing::liveAppSpec app() {
    model::Localization en, fr;
    en.ID = "loc_en";
    en.Locale = "en-US";
    en.Name = "Batch";
    en.Description = "A batch app";
    en.Keywords = "batch";
    fr.ID = "loc_fr";
    fr.Locale = "fr-FR";
    fr.Description = "Déjà là";
    return {.name = "Batch", .bundleID = "com.example.batch",
            .versions = {testing::liveAppVersion("ver_12ab34cd", "1.2", {en, fr})}};
  }
  static store::State initial() { return testing::liveAppState(app()); }
  testing::Reply translate() {
    return h_.send("POST", "/api/account/versions/ver_12ab34cd/localizations/translate",
                   "{\"target_locales\":[\"fr-FR\",\"de-DE\"]}");
  }
  // The attributes App Store Connect received for a locale on a path.
  json::Value sentFor(const std::string& path, const std::string& locale) {
    // Returns the attributes of the first matching request, or a null value if none was sent,
    // which then fails the caller's text comparison.
    for (const auto& r : asc_.Requests("POST", path)) {
      auto v = json::Parse(r.body);
      if (v.ok() && (*v)["data"]["attributes"]["locale"].stringOr("") == locale) return (*v)["data"]["attributes"];
    }
    return json::Value();
  }
  // Searches the reply, the logs, and every body and header the App Store Connect fake received.
  void expectKeyNowhere(const testing::Reply& rep) {
    EXPECT_FALSE(base::Contains(rep.body, kKey));
    EXPECT_FALSE(base::Contains(h_.get("/api/logs").body, kKey));
    for (const auto& r : asc_.Requests()) {
      EXPECT_FALSE(base::Contains(r.body, kKey)) << r.path;
      for (const auto& [k, v] : r.headers) EXPECT_FALSE(base::Contains(v, kKey)) << r.path << " " << k;
    }
  }
  EnvGuard env_;
  fakes::FakeASC asc_;
  FakeChat chat_;
  TestStore ts_;
  Harness h_;
};

// Covers the full live path for one existing and one new locale: two service calls, the push split
// over two resources, then the stored result.
TEST_F(TranslateLive, PushesThenStores) {
  auto rep = translate();
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["mode"].stringOr(""), "live");
  EXPECT_EQ(rep.data()["model"].stringOr(""), "m-live");
  ASSERT_EQ(chat_.bodies().size(), 2u);
  for (const auto& a : chat_.auths()) EXPECT_EQ(a, std::string("Bearer ") + kKey);

  // fr-FR keeps its filled description (overwrite is off) and sends it as it
  // stands; de-DE is new on both sides.
  auto fr = sentFor("/v1/appStoreVersionLocalizations", "fr-FR");
  EXPECT_EQ(fr["keywords"].stringOr(""), "fr-FR:batch");
  EXPECT_EQ(fr["description"].stringOr(""), "Déjà là");
  auto de = sentFor("/v1/appStoreVersionLocalizations", "de-DE");
  EXPECT_EQ(de["description"].stringOr(""), "de-DE:A batch app");
  EXPECT_EQ(sentFor("/v1/appInfoLocalizations", "de-DE")["name"].stringOr(""), "de-DE:Batch");
  EXPECT_EQ(sentFor("/v1/appInfoLocalizations", "fr-FR")["name"].stringOr(""), "fr-FR:Batch");

  auto st = ts_.snapshot();
  const auto& locs = st.Apps[0].Versions[0].Localizations;
  // Two localizations at the start and one created: fr-FR is filled in place at index 1, and de-DE
  // is appended.
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(locs[1].Name, "fr-FR:Batch");
  EXPECT_EQ(locs[1].Description, "Déjà là");
  EXPECT_EQ(locs[2].Locale, "de-DE");
  EXPECT_EQ(locs[2].Keywords, "de-DE:batch");
  expectKeyNowhere(rep);
}

// The service calls succeed and the push of name and subtitle is refused. The apps must then equal
// the earlier snapshot, which holds because the store update comes after the push.
TEST_F(TranslateLive, RefusedPushStoresNothing) {
  asc_.Fail("POST", "/v1/appInfoLocalizations", 500,
            fakes::FakeASC::ErrorBody(500, "UNEXPECTED_ERROR", "app info refused"), -1);
  const auto before = ts_.snapshot().Apps;
  auto rep = translate();
  EXPECT_EQ(rep.status, 502) << rep.body;
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 同步翻译结果失败：")) << rep.message();
  EXPECT_TRUE(base::Contains(rep.message(), "app info refused")) << rep.message();
  EXPECT_EQ(ts_.snapshot().Apps, before);
  expectKeyNowhere(rep);
}

TEST_F(TranslateRoutes, OverwriteMeansEmptyOnlyUnlessAsked) {
  ASSERT_FALSE(ts_->Mutate([](store::State& st) {
    // Index 1 of the seeded version is zh-Hans, the locale the requests below translate into.
    auto& zh = st.Apps[0].Versions[0].Localizations[1];
    zh.Name = " ";  // only spaces: filled
    zh.Subtitle = "";
    return base::Error();
  }));
  // The keywords are blank on purpose: a blank translation is dropped before the overwrite rule is
  // looked at, so it cannot erase a stored text.
  const std::string given =
      "\"translations\":{\"zh-Hans\":{\"name\":\"N\",\"subtitle\":\"S\",\"keywords\":\"  \"}}";
  // Three targets go in and one remains: the first is trimmed, en-US is the source and the last is
  // empty.
  auto rep = translate("{\"target_locales\":[\" zh-Hans \",\"en-US\",\"\"]," + given + "}");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto data = rep.data();
  auto t = data["translated"].asArray();
  ASSERT_TRUE(t && t->size() == 1);
  // Just subtitle was strictly empty. The name of one space counts as filled, and the blank
  // keywords were dropped.
  EXPECT_EQ(json::Write((*t)[0]["fields"]).value(), "[\"subtitle\"]");
  auto zh = ts_.snapshot().Apps[0].Versions[0].Localizations[1];
  EXPECT_EQ(zh.Name, " ");
  EXPECT_EQ(zh.Subtitle, "S");
  // The same texts with overwrite on: now the name is replaced, while the stored keywords still
  // survive the blank translation.
  rep = translate("{\"target_locales\":[\"zh-Hans\"],\"overwrite\":true," + given + "}");
  ASSERT_EQ(rep.status, 200);
  zh = ts_.snapshot().Apps[0].Versions[0].Localizations[1];
  EXPECT_EQ(zh.Name, "N");
  EXPECT_NE(zh.Keywords, "  ");
}

// The rows follow the handler's order of checks. An unknown version is a 404 even though the body
// also lacks targets, and en-us shows that the source locale is compared with case. The last row
// names an unknown field, which leaves no source texts.
TEST_F(TranslateRoutes, Refusals) {
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"ver_nope", "{}", 404, "version not found"},
      {"ver_110", "{\"target_locales\":[\"fr\"]}", 400, "该版本还没有任何本地化内容"},
      {"ver_100", "{\"source_locale\":\"en-us\",\"target_locales\":[\"fr\"]}", 400, "源语言 en-us 不存在"},
      {"ver_100", "{}", 400, "target_locales is required"},
      {"ver_100", "{\"target_locales\":[\"fr\"],\"fields\":[\"bogus\"]}", 400, "源语言没有可翻译的字段"},
  };
  for (const auto& c : cases) {
    auto rep = h_.send("POST", "/api/account/versions/" + c.path + "/localizations/translate", c.body);
    EXPECT_EQ(rep.status, c.status) << c.body;
    EXPECT_EQ(rep.message(), c.message);
  }
}

}  // namespace
}  // namespace vellumar::engine
