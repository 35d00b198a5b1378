// A state shaped like a large team's: apps whose current version carries
// store texts in many locales, each with screenshot sets, an older version
// with a few, and around them builds, TestFlight groups, purchases,
// reviews, devices, certificates and profiles. About 0.5 MB an app with 40
// locales, so 200 apps make a state of about 100 MB. Texts are varied
// words (CJK in the CJK locales), deterministic for a given shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/state.h"

namespace vellumar::bench {

// Builds a large synthetic store state in memory for benchmarks to save and serve. One generator,
// seeded from the requested shape, is passed by reference through every builder, so equal
// arguments give the same state and each draw depends on those before it. The top-level builder
// adds account-wide records first, then app by app: bundle and profile, two versions with their
// localizations and screenshot sets, and finally builds and purchases. Records refer to each other
// by ID strings assembled from the same indices, so an ID format must change everywhere at once.
class TextSource {
 public:
  // The added 1 keeps seed 0 from giving a zero state, which the shifts and XORs in next() could
  // never leave.
  explicit TextSource(uint64_t seed) : x_(seed * 2654435761u + 1) {}
  uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }
  // The length is counted in bytes, not characters: words are added until it is reached, so the
  // result may run past it by part of a word, and 0 gives an empty string. Han characters take
  // three bytes each in UTF-8, so 1500 bytes hold somewhat under 500 of them. Some Latin entries
  // contain quotes, which a JSON writer has to escape.
  std::string words(size_t chars, bool cjk) {
    static const char* latin[] = {"release", "build",  "faster", "sync",     "photos", "offline", "widget",
                                  "privacy", "share",  "dark",   "mode",     "export", "backup",  "calendar",
                                  "notes",   "travel", "budget", "improved", "fixes",  "new",     "&",
                                  "<beta>",  "\"pro\"", "team",  "focus",    "timer",  "shortcuts"};
    static const char* han[] = {"更快", "同步", "照片", "离线", "小组件", "隐私", "分享", "深色模式", "导出", "备份"};
    std::string out;
    while (out.size() < chars) {
      // No separator is drawn before the first word; after that about one in eleven ends a
      // sentence.
      if (!out.empty()) out += (next() % 11 == 0) ? ". " : " ";
      out += cjk ? han[next() % (sizeof han / sizeof *han)] : latin[next() % (sizeof latin / sizeof *latin)];
    }
    return out;
  }
  // Takes one draw per digit, so changing a length here shifts all the values generated after it.
  std::string hex(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    while (out.size() < n) out.push_back(digits[next() % 16]);
    return out;
  }

 private:
  uint64_t x_;
};

// Built once on first use and shared by reference. The order matters: an older version takes the
// first four entries, en-US to en-CA.
inline const std::vector<std::string>& benchLocales() {
  static const std::vector<std::string> l = {
      "en-US", "en-GB", "en-AU", "en-CA", "fr-FR", "fr-CA", "de-DE", "es-ES", "es-MX", "it",    "ja",  "ko",    "zh-Hans",
      "zh-Hant", "pt-BR", "pt-PT", "ru",    "nl-NL", "sv",    "da",    "fi",    "no",    "pl",    "tr",  "ar-SA", "he",
      "hi",    "th",    "vi",    "id",    "ms",    "cs",    "sk",    "hu",    "ro",    "hr",    "el",  "uk",    "ca",
      "en-IN"};
  return l;
}

// The version ID must begin with a four-character prefix, which is cut off for the localization's
// own ID: "ver_7_0" with "en-US" gives "loc_7_0_en-US". The read route benchmark requests that ID
// literally.
inline model::Localization benchLocalization(TextSource& t, const std::string& versionID, const std::string& locale,
                                             base::Time at) {
  const bool cjk = locale == "ja" || locale == "ko" || locale.rfind("zh", 0) == 0;
  model::Localization l;
  l.ID = "loc_" + versionID.substr(4) + "_" + locale;
  l.Locale = locale;
  l.Name = t.words(24, cjk);
  l.Subtitle = t.words(28, cjk);
  // The addition binds tighter than the conditional, so only non-CJK text gets the random part,
  // 3000 to 3999 bytes; CJK text is fixed at 1500 and skips that draw.
  l.Description = t.words(cjk ? 1500 : 3000 + t.next() % 1000, cjk);
  l.Keywords = t.words(90, cjk);
  l.PromotionalText = t.words(150, cjk);
  l.WhatsNew = t.words(400 + t.next() % 800, cjk);
  l.SupportURL = "https://support.example.com/" + locale;
  // Three sets of six give 18 screenshots per localization. They are records only: the size and
  // checksum are random values, with no image behind them.
  for (const char* type : {"IPHONE_6_7", "IPHONE_6_5", "IPAD_PRO_3GEN_129"}) {
    model::ScreenshotSet set{"set_" + l.ID + "_" + type, type, {}};
    for (int s = 0; s < 6; s++) {
      model::Screenshot shot;
      shot.ID = "shot_" + t.hex(8);
      shot.FileName = "screen_" + std::to_string(s) + "_" + locale + ".png";
      shot.Size = static_cast<int64_t>(200000 + t.next() % 900000);
      shot.State = "COMPLETE";
      shot.URL = "https://is1-ssl.mzstatic.example/image/thumb/Purple/" + t.hex(32) + "/{w}x{h}bb.{f}";
      shot.Width = 1290;
      shot.Height = 2796;
      shot.CreatedAt = at;
      shot.SourceFileChecksum = t.hex(32);
      set.Screenshots.push_back(std::move(shot));
    }
    l.ScreenshotSets.push_back(std::move(set));
  }
  return l;
}

// apps apps with `locales` localizations in the current version (at most
// 40) and 4 in the previous one.
inline store::State realisticState(int apps, int locales = 40) {
  store::State st;
  const base::Time at = base::Time::Date(2025, 6, 1, 12, 0, 0);
  // The shape is the seed: 200 apps with 40 locales give 200 * 7919 + 40 = 1583840.
  TextSource t(static_cast<uint64_t>(apps) * 7919 + static_cast<uint64_t>(locales));
  const auto& all = benchLocales();
  st.Accounts.push_back(model::Account{.ID = "acct_1", .Mode = "apikey", .DisplayName = "Release Team"});
  st.ActiveAccountID = "acct_1";
  // Initializers in braces are evaluated left to right, so the serial number is drawn before the
  // longer P12 text and the output stays repeatable.
  for (int i = 0; i < 10; i++)
    st.Certificates.push_back(model::Certificate{.ID = "cert_" + std::to_string(i), .Name = "Distribution",
                                                 .Type = "IOS_DISTRIBUTION", .Platform = "IOS", .Status = "ISSUED",
                                                 .SerialNo = t.hex(16), .ExpiresAt = at, .CreatedAt = at,
                                                 .P12Base64 = t.hex(3000), .Password = "secret"});
  for (int i = 0; i < 200; i++)
    st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(i), .Name = "iPhone " + std::to_string(i),
                                       .UDID = "00008120-" + t.hex(16), .Platform = "IOS", .Status = "ENABLED",
                                       .Enabled = true, .Model = "iPhone 15 Pro", .CreatedAt = at});
  // With the default 40 locales each app gets 44 localizations and so 792 screenshots, which make
  // up most of its size.
  for (int a = 0; a < apps; a++) {
    model::App app;
    app.ID = "app_" + std::to_string(a);
    app.Name = "App " + std::to_string(a);
    app.BundleID = "com.example.app" + std::to_string(a);
    app.SKU = "SKU" + std::to_string(a);
    app.PrimaryLocale = "en-US";
    app.Platform = "IOS";
    app.Status = "READY_FOR_SALE";
    app.CreatedAt = at;
    st.Bundles.push_back(model::Bundle{.ID = "bundle_" + std::to_string(a), .Identifier = app.BundleID,
                                       .Name = app.Name, .Capabilities = {"PUSH_NOTIFICATIONS"}, .CreatedAt = at});
    st.Profiles.push_back(model::Profile{.ID = "profile_" + std::to_string(a), .Name = app.Name + " Store",
                                         .BundleIDID = "bundle_" + std::to_string(a), .BundleID = app.BundleID,
                                         .Type = "IOS_APP_STORE", .Platform = "IOS", .Status = "ACTIVE",
                                         .UUID = t.hex(32), .ExpiresAt = at, .CreatedAt = at,
                                         .ContentBase64 = t.hex(8000)});
    // Index 0 is the current version, so it comes first in the app's list and its ID ends in "_0".
    for (int v = 0; v < 2; v++) {
      model::Version ver;
      ver.ID = "ver_" + std::to_string(a) + "_" + std::to_string(v);
      ver.AppID = app.ID;
      ver.VersionString = v == 0 ? "2.4.0" : "2.3.1";
      ver.Platform = "IOS";
      ver.State = v == 0 ? "PREPARE_FOR_SUBMISSION" : "READY_FOR_SALE";
      ver.ReleaseType = "MANUAL";
      ver.Copyright = "2025 Example Studio";
      ver.CreatedAt = at;
      const int n = v == 0 ? locales : std::min(locales, 4);
      // The modulo keeps the index inside the list, but a count above 40 would start again at
      // en-US and repeat localization IDs within the version.
      for (int l = 0; l < n; l++) ver.Localizations.push_back(benchLocalization(t, ver.ID, all[l % all.size()], at));
      ver.ReviewInfo.emplace();
      ver.ReviewInfo->ContactEmail = "review@example.com";
      ver.ReviewInfo->DemoAccountName = "reviewer";
      ver.ReviewInfo->DemoAccountPassword = "reviewer-pass";
      ver.ReviewInfo->Notes = t.words(300, false);
      app.Versions.push_back(std::move(ver));
    }
    // The app is moved from here, so the builds and purchases below form its ID again from the
    // index instead of reading app.ID.
    st.Apps.push_back(std::move(app));
    for (int b = 0; b < 10; b++)
      st.Builds.push_back(model::Build{.ID = "build_" + std::to_string(a) + "_" + std::to_string(b),
                                       .AppID = "app_" + std::to_string(a), .Version = "2.4.0",
                                       .BuildNumber = std::to_string(100 + b), .Platform = "IOS",
                                       .ProcessingState = "VALID", .UploadedAt = at, .ExpiresAt = at});
    for (int i = 0; i < 5; i++) {
      model::IAP p;
      p.ID = "iap_" + std::to_string(a) + "_" + std::to_string(i);
      p.AppID = "app_" + std::to_string(a);
      p.ProductID = "com.example.app" + std::to_string(a) + ".pack" + std::to_string(i);
      p.ReferenceName = "Pack " + std::to_string(i);
      p.Type = "CONSUMABLE";
      st.IAPs.push_back(std::move(p));
    }
  }
  st.Settings.UploadMaxMB = 1024;
  return st;
}

}  // namespace vellumar::bench
