#include "model/locales.h"

#include "base/strings.h"

namespace vellumar::model {

namespace {

// The console's own list comes first; then the rest App Store Connect
// offers for version, app-info and in-app purchase texts.
constexpr std::string_view kStoreLocales[] = {
    "en-US", "zh-Hans", "zh-Hant", "ja",    "ko",    "fr-FR", "de-DE", "es-ES", "pt-BR", "ru",    "it",
    "nl-NL", "sv",      "da",      "fi",    "no",    "pl",    "tr",    "ar-SA", "he",    "hi",    "th",
    "vi",    "id",      "ms",      "en-GB", "en-AU", "en-CA", "es-MX", "fr-CA", "pt-PT", "ca",    "cs",
    "el",    "hr",      "hu",      "ro",    "sk",    "uk",    "bn-BD", "gu-IN", "kn-IN", "ml-IN", "mr-IN",
    "or-IN", "pa-IN",   "sl-SI",   "ta-IN", "te-IN", "ur-PK",
};

}  // namespace

bool IsStoreLocale(std::string_view locale) {
  for (std::string_view known : kStoreLocales)
    if (base::EqualFold(locale, known)) return true;
  return false;
}

}  // namespace vellumar::model
