// Translation service settings: the stored and environment values, the
// effective configuration and the settings page's two routes.
#include "base/env.h"
#include "base/strings.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/media/translate.h"
#include "engine/media/translate_routes.h"
#include "store/store.h"

namespace vellumar::engine {

VELLUMAR_JSON_DEFINE(translateSettingsUpdate);

// Trims first, then keeps four characters at both ends of a key longer than eight: "abcdefghijkl"
// becomes "abcd****ijkl". Eight characters or fewer become stars throughout, since two ends of
// four would show all of them.
std::string maskSecretKey(std::string_view key) {
  key = base::TrimSpace(key);
  if (key.empty()) return {};
  if (key.size() > 8) return std::string(key.substr(0, 4)) + "****" + std::string(key.substr(key.size() - 4));
  return std::string(key.size(), '*');
}

std::string storedTranslateKey(const model::Settings& s) {
  std::string key = base::TrimSpaceCopy(s.TranslateAPIKey);
  // A secret made of spaces counts as missing, so the legacy entry is used then too.
  return key.empty() ? advString(s.Advanced, kLegacyTranslateKeyKey) : key;
}

// Address, key and model are resolved separately, the stored value before the environment's, so a
// stored address can be combined with a key from the environment.
translateConfig resolveTranslateConfig(const model::Settings& s) {
  translateConfig c;
  c.url = advString(s.Advanced, kTranslateURLKey);
  c.model = advString(s.Advanced, kTranslateModelKey);
  c.key = storedTranslateKey(s);
  c.envURL = base::getenvCompat("TRANSLATE_URL");
  c.envKey = base::getenvCompat("TRANSLATE_KEY");
  c.envModel = base::getenvCompat("TRANSLATE_MODEL");
  c.effectiveURL = c.url.empty() ? c.envURL : c.url;
  c.effectiveKey = c.key.empty() ? c.envKey : c.key;
  // A key alone is enough to use the default service. With neither address nor key the address
  // stays empty, and configured() is false.
  if (c.effectiveURL.empty() && !c.effectiveKey.empty()) c.effectiveURL = std::string(kDefaultTranslateURL);
  c.effectiveModel = base::FirstNonEmpty({c.model, c.envModel, kDefaultTranslateModel});
  return c;
}

json::Value translateSettingsObject(const translateConfig& c) {
  json::Object env;
  env["url_set"] = json::Value(!c.envURL.empty());
  env["key_set"] = json::Value(!c.envKey.empty());
  env["model"] = json::Value(c.envModel);
  json::Object o;
  o["url"] = json::Value(c.url);
  o["model"] = json::Value(c.model);
  // The mask and has_api_key describe the stored key. A key that comes from the environment shows
  // up as key_set below.
  o["api_key_masked"] = json::Value(maskSecretKey(c.key));
  o["has_api_key"] = json::Value(!c.key.empty());
  o["configured"] = json::Value(c.configured());
  o["effective_url"] = json::Value(c.effectiveURL);
  o["effective_model"] = json::Value(c.effectiveModel);
  o["env_fallback"] = json::Value(std::move(env));
  return json::Value(std::move(o));
}

// Address and model are replaced as a whole: a field missing from the request arrives empty and
// removes the stored entry. The key is different, as an empty one keeps what is stored.
void applyTranslateSettingsUpdate(model::Settings& s, const translateSettingsUpdate& u) {
  auto& adv = s.Advanced;
  auto put = [&](std::string_view key, const std::string& raw) {
    std::string v = base::TrimSpaceCopy(raw);
    if (v.empty()) {
      if (auto it = adv.find(key); it != adv.end()) adv.erase(it);
    } else {
      adv[std::string(key)] = json::Value(std::move(v));
    }
  };
  put(kTranslateURLKey, u.URL);
  put(kTranslateModelKey, u.Model);
  // A key still kept in the clear moves into the secret, unless this
  // update sets or clears the key itself.
  std::string legacy = advString(adv, kLegacyTranslateKeyKey);
  if (auto it = adv.find(kLegacyTranslateKeyKey); it != adv.end()) adv.erase(it);
  // Clearing wins over a key sent in the same update and also discards the legacy text, which has
  // already left the map.
  if (u.ClearAPIKey) {
    s.TranslateAPIKey.clear();
    return;
  }
  std::string key = base::TrimSpaceCopy(u.APIKey);
  // Text containing four stars in a row is taken for the mask the page was shown, such as
  // "sk-t****cdef", and leaves the stored key alone.
  if (!key.empty() && !base::Contains(key, "****")) {
    s.TranslateAPIKey = std::move(key);
  } else if (base::IsBlank(s.TranslateAPIKey) && !legacy.empty()) {
    s.TranslateAPIKey = std::move(legacy);
  }
}

void TranslateHandlers::registerSettingsRoutes(RouteTable& t) {
  t.route("GET /api/settings/translate", this, &TranslateHandlers::handleSettingsTranslateGet);
  t.route("PUT /api/settings/translate", this, &TranslateHandlers::handleSettingsTranslateUpdate);
}

// Copies the settings inside View and resolves them afterwards. Without a store the default
// settings are used, so just the environment and built-in values count.
json::Value TranslateHandlers::translateConfigSnapshot() {
  model::Settings settings;
  if (eng_.Store) (void)eng_.Store->View([&](const store::State& st) -> base::Error {
    settings = st.Settings;
    return {};
  });
  return translateSettingsObject(resolveTranslateConfig(settings));
}

void TranslateHandlers::handleSettingsTranslateGet(net::ResponseWriter& w, net::Request&) {
  writeData(w, 200, translateConfigSnapshot());
}

void TranslateHandlers::handleSettingsTranslateUpdate(net::ResponseWriter& w, net::Request& r) {
  translateSettingsUpdate req;
  if (auto err = decodeJSON(r, req)) {
    writeErrCodeWithLogs(w, 400, "", err.message(), {});
    return;
  }
  if (eng_.Store) {
    auto err = eng_.Store->Mutate([&](store::State& st) {
      applyTranslateSettingsUpdate(st.Settings, req);
      return base::Error();
    });
    if (err) {
      writeErrCodeWithLogs(w, 500, "", err.message(), {});
      return;
    }
  }
  // The settings are read again for the answer, so the reply shows the merged result and not the
  // request's own values.
  writeData(w, 200, translateConfigSnapshot());
}

}  // namespace vellumar::engine
