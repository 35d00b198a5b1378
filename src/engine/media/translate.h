// Translation of localization texts through a chat-completion service: the
// service's settings (address, key, model) with their one resolution rule,
// and the service call itself.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/record.h"
#include "engine/core/settings.h"
#include "json/value.h"
#include "model/account.h"
#include "model/app.h"
#include "net/client.h"

namespace vellumar::engine {

// The service used when only a key is configured (a build setting).
#ifndef VELLUMAR_DEFAULT_TRANSLATE_URL
#define VELLUMAR_DEFAULT_TRANSLATE_URL "https://api.openai.com/v1/chat/completions"
#endif
inline constexpr std::string_view kDefaultTranslateURL = VELLUMAR_DEFAULT_TRANSLATE_URL;
inline constexpr std::string_view kDefaultTranslateModel = "gpt-4o-mini";
// The advanced-settings entries of the address and model (the entry where
// older state documents kept the key in the clear, and advString, are the
// settings family's: core/settings.h).
inline constexpr std::string_view kTranslateURLKey = "translate_url";
inline constexpr std::string_view kTranslateModelKey = "translate_model";
// The only form of a key any reply shows.
std::string maskSecretKey(std::string_view key);
// The stored key: the secret, else the legacy advanced entry.
std::string storedTranslateKey(const model::Settings& s);

// The stored values, the environment's, and the effective configuration.
// Holds the key: never log it or put it into a reply.
struct translateConfig {
  std::string url, model, key;            // stored
  std::string envURL, envKey, envModel;   // environment
  std::string effectiveURL, effectiveKey, effectiveModel;
  bool configured() const { return !effectiveURL.empty(); }
};
// Reads the environment now (never cached).
translateConfig resolveTranslateConfig(const model::Settings& s);
// The settings page's object: no key, only its mask.
json::Value translateSettingsObject(const translateConfig& c);

struct translateSettingsUpdate {
  std::string URL, APIKey, Model;
  bool ClearAPIKey = false;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("url", &translateSettingsUpdate::URL),
        Field("api_key", &translateSettingsUpdate::APIKey),
        Field("model", &translateSettingsUpdate::Model),
        Field("clear_api_key", &translateSettingsUpdate::ClearAPIKey),
    };
  }
};
VELLUMAR_JSON_DECLARE(translateSettingsUpdate);
// Applies an update to the stored settings (inside a store mutation); the
// legacy clear-text entry leaves the advanced map either way.
void applyTranslateSettingsUpdate(model::Settings& s, const translateSettingsUpdate& u);

// The localization's texts of the named fields that are not blank.
std::map<std::string, std::string> localizationFieldValues(const std::vector<std::string>& fields,
                                                           const model::Localization& loc);
// Sets one named field; false for a name that is none of the seven.
bool setLocalizationField(model::Localization& loc, std::string_view field, std::string text);
std::string localizationField(const model::Localization& loc, std::string_view field);

// One service call: the source texts into the target locale. The address
// is used as given; an empty key sends no Authorization header.
base::Result<std::map<std::string, std::string>> translateFieldsWithClient(
    const base::Context& ctx, const net::Client& client, const std::string& address, const std::string& key,
    const std::string& model, const std::string& sourceLocale, const std::string& targetLocale,
    const std::map<std::string, std::string>& source);

}  // namespace vellumar::engine
