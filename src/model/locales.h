// The locales App Store Connect keeps store texts in. A locale that comes
// from outside (a request, an archive) names a localization record, a
// remote resource and, on export, a folder; only these may.
#pragma once

#include <string_view>

namespace vellumar::model {

// Whether locale is one of the store's locales, letters in any case ("en-us"
// is "en-US"); surrounding spaces and anything else are not.
bool IsStoreLocale(std::string_view locale);

}  // namespace vellumar::model
