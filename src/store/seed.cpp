/*
 * Builds the demo State: one account with its teams, certificates, bundles, devices, profiles,
 * apps, builds, beta group and push channel. The records refer to each other by plain id strings,
 * so an id changed in one place has to change wherever it is used. seed() works in dependency
 * order: certificates and bundles come first, because each profile document embeds certificate
 * bytes and a bundle identifier. Keys are generated anew and dates are set relative to the current
 * time, so two calls do not give equal states.
 */
#include "store/seed.h"

#include <array>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "certutil/describe.h"
#include "profile/service.h"

namespace vellumar::store {
namespace {

// 64x64 dark rounded squares with a light emblem; "app_demo" and the builds
// share the first, "app_shop" has the second.
constexpr std::string_view kDemoIconSVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">"
    "<rect width=\"64\" height=\"64\" rx=\"14\" fill=\"#1f2937\"/>"
    "<path d=\"M18 40 L32 16 L46 40 Z\" fill=\"#e5e7eb\"/>"
    "<circle cx=\"32\" cy=\"46\" r=\"4\" fill=\"#e5e7eb\"/></svg>";
constexpr std::string_view kShopIconSVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">"
    "<rect width=\"64\" height=\"64\" rx=\"14\" fill=\"#111827\"/>"
    "<rect x=\"18\" y=\"24\" width=\"28\" height=\"22\" rx=\"3\" fill=\"#f3f4f6\"/>"
    "<path d=\"M25 24 a7 7 0 0 1 14 0\" stroke=\"#f3f4f6\" stroke-width=\"3\" fill=\"none\"/></svg>";

std::string svgDataURI(std::string_view svg) {
  return "data:image/svg+xml;base64," + base::Base64Encode(svg);
}

// Holds only literals and a flag, which lets the table below be constexpr.
struct CertRow {
  const char* id;
  const char* name;
  const char* type;
  const char* platform;
  bool cloudBackedUp;
};
// The position in this table ties a row to its slot in made inside seed(), and also sets the order
// of the certificates in the State. Profile rows and the push channel refer to these ids.
constexpr std::array<CertRow, 4> kCertRows{{
    {"cert_dev_01", "dev", "IOS_DEVELOPMENT", "IOS", true},
    {"cert_dist_01", "release", "IOS_DISTRIBUTION", "IOS", false},
    {"cert_push_01", "push", "IOS_PUSH", "IOS", false},
    {"cert_mac_01", "mac-dev", "MAC_APP_DEVELOPMENT", "MAC_OS", false},
}};

// Converts to UTC before splitting into fields, because the trailing Z declares the text to be
// UTC. Fields are zero-padded: 5 March 2026, 07:08:09 UTC becomes 2026-03-05T07:08:09Z.
std::string plistDate(base::Time t) {
  auto c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

model::Localization localization(const char* id, const char* locale, const char* name,
                                 const char* subtitle, const char* description,
                                 const char* keywords, const char* promo, const char* whatsNew) {
  model::Localization l;
  l.ID = id;
  l.Locale = locale;
  l.Name = name;
  l.Subtitle = subtitle;
  l.Description = description;
  l.Keywords = keywords;
  l.PromotionalText = promo;
  l.WhatsNew = whatsNew;
  l.SupportURL = std::string(kDemoSupportURL);
  return l;
}

}  // namespace

// Writes the profile as bare plist XML, with no signature around it. The text is appended piece by
// piece in a fixed key order. Text taken from the arguments goes through EscapeXML, so a name
// holding an ampersand still gives well-formed XML; dates and Base64 data need no escaping.
std::string buildProfilePlist(std::string_view id, std::string_view name,
                              std::string_view bundleIdentifier, std::string_view profileType,
                              std::string_view platform, base::Time expiry,
                              const std::vector<std::string>& deviceIDs,
                              const std::vector<std::string>& certDERs) {
  using profile::EscapeXML;
  std::string out(profile::kPlistPrologue);
  out += "<plist version=\"1.0\">\n<dict>\n";
  // Inserts valueXML as it is, since it carries markup. Neither this helper nor str escapes
  // anything, so the caller has to do it first.
  auto line = [&](std::string_view key, std::string_view valueXML) {
    out += fmt::format("  <key>{}</key>{}\n", key, valueXML);
  };
  auto str = [](std::string_view v) { return fmt::format("<string>{}</string>", v); };
  line("AppIDName", str(EscapeXML(name)));
  line("ApplicationIdentifierPrefix", "<array><string>A1B2C3D4E5</string></array>");
  line("CreationDate", fmt::format("<date>{}</date>", plistDate(base::Time::Now())));
  line("Platform", fmt::format("<array>{}</array>", str(EscapeXML(platform))));
  out += "  <key>DeveloperCertificates</key><array>\n";
  for (const auto& der : certDERs) {
    // An empty DER would otherwise become an empty data element in the certificate array.
    if (der.empty()) continue;
    out += fmt::format("    <data>{}</data>\n", base::Base64Encode(der));
  }
  out += "  </array>\n";
  out += "  <key>Entitlements</key>\n  <dict>\n";
  // The identifier is the team prefix, a dot and the bundle identifier: com.example.demo gives
  // A1B2C3D4E5.com.example.demo, and the fallback * gives the wildcard A1B2C3D4E5.*.
  out += fmt::format("    <key>application-identifier</key><string>A1B2C3D4E5.{}</string>\n",
                     EscapeXML(bundleIdentifier));
  // Upper-casing first makes the test ignore case. IOS_APP_DEVELOPMENT yields true for
  // get-task-allow, while IOS_APP_STORE and IOS_APP_ADHOC yield false.
  bool development = base::Contains(base::ToUpper(profileType), "DEVELOPMENT");
  out += fmt::format("    <key>get-task-allow</key>{}\n", development ? "<true/>" : "<false/>");
  out += "  </dict>\n";
  line("ExpirationDate", fmt::format("<date>{}</date>", plistDate(expiry)));
  line("Name", str(EscapeXML(name)));
  // With no devices the key is left out altogether instead of written with an empty array; the App
  // Store row takes this path.
  if (!deviceIDs.empty()) {
    out += "  <key>ProvisionedDevices</key><array>\n";
    for (const auto& d : deviceIDs) out += fmt::format("    <string>{}</string>\n", EscapeXML(d));
    out += "  </array>\n";
  }
  line("TeamIdentifier", "<array><string>A1B2C3D4E5</string></array>");
  line("TeamName", "<string>Example Studio</string>");
  line("TimeToLive", "<integer>365</integer>");
  line("UUID", str(EscapeXML(id)));
  line("Version", "<integer>1</integer>");
  out += "</dict>\n</plist>\n";
  return out;
}

namespace detail {

// The profile builder of the seed: resolves the bundle identifier and the
// certificates that were made, and writes the profile document.
model::Profile buildDemoProfile(const DemoProfileRow& row, const std::vector<model::Bundle>& bundles,
                            const std::map<std::string, std::string>& certDER, base::Time now) {
  // Stays a wildcard when no bundle has the row's id, so bundles must be filled before this is
  // called.
  std::string identifier = "*";
  for (const auto& b : bundles) {
    if (b.ID == row.bundleRecordID) {
      identifier = b.Identifier;
      break;
    }
  }
  std::vector<std::string> ders;
  for (const auto& id : row.certIDs) {
    // An id without an entry, such as one whose key generation failed, is passed over, and the
    // document is written with the certificates that remain.
    if (auto it = certDER.find(id); it != certDER.end()) ders.push_back(it->second);
  }
  // Computed once and used for both the document and the record, so the two agree on when the
  // profile ends.
  base::Time expiry = now.AddDate(0, 0, row.days);
  std::string doc = buildProfilePlist(row.id, row.name, identifier, row.type, "IOS", expiry,
                                      row.deviceIDs, ders);
  model::Profile p;
  p.ID = row.id;
  p.Name = row.name;
  p.BundleIDID = row.bundleRecordID;
  p.BundleID = identifier;
  p.Type = row.type;
  p.Platform = "IOS";
  p.DeviceIDs = row.deviceIDs;
  p.CertificateIDs = row.certIDs;
  p.Status = "ACTIVE";
  // The same id is written as UUID in the document, which keeps record and content matched.
  p.UUID = row.id;
  p.ExpiresAt = expiry;
  p.CreatedAt = now.AddDate(0, -1, 0);
  p.ContentBase64 = base::Base64Encode(doc);
  return p;
}

}  // namespace detail

State seed() {
  // Read once, so the dates set from it below keep exact distances from one another.
  const base::Time now = base::Time::Now();
  State st;

  model::Account acct;
  acct.ID = std::string(kDemoAccountID);
  acct.Mode = "app";
  acct.AppleID = std::string(kDemoEmail);
  acct.DisplayName = "Demo Developer";
  acct.TeamID = std::string(kDemoTeamID);
  acct.TeamName = std::string(kDemoTeamName);
  acct.LastUsedAt = now;
  acct.Remember = true;
  acct.DeveloperType = "Individual";
  acct.AllAppsVisible = true;
  st.Accounts.push_back(acct);
  st.ActiveAccountID = std::string(kDemoAccountID);

  auto team = [&](const char* id, const char* name, const char* type, bool free) {
    model::Team t;
    t.ID = id;
    t.Name = name;
    t.Type = type;
    t.Status = "active";
    t.AgentEmail = std::string(kDemoEmail);
    t.Roles = {"ADMIN"};
    t.Membership = "ACCOUNT_HOLDER";
    t.FreeAccount = free;
    t.AllAppsVisible = true;
    return t;
  };
  // The first id is also the team prefix written into every profile document by buildProfilePlist.
  // Both ids appear in the demo team list that StripDemoFixtures uses.
  st.Teams.push_back(team("A1B2C3D4E5", "Example Studio", "Company/Organization", false));
  st.Teams.push_back(team("F6G7H8J9K0", "Demo Free Team", "Individual", true));

  st.Settings.UploadMaxMB = model::kDefaultUploadMaxMB;
  st.Settings.Advanced = json::Object{
      {"concurrency", json::Value(4)}, {"chunk_retries", json::Value(3)}, {"default_platform", json::Value("IOS")}};
  st.Settings.Network = json::Object{{"proxy_enabled", json::Value(false)}, {"proxy", json::Value("")}};

  // Certificates: the four key generations run side by side; the rows keep
  // their table order and a row whose generation fails is left out.
  const std::string password = certutil::DefaultP12Password();
  // One slot per row, filled with an error until its worker stores a result. Each worker writes
  // only its own slot, so the array needs no lock.
  std::array<base::Result<certutil::GeneratedP12>, kCertRows.size()> made{
      base::Error::New("not made"), base::Error::New("not made"), base::Error::New("not made"),
      base::Error::New("not made")};
  {
    // The jthread destructors join at the end of this block. Without the inner scope the loop
    // below could read slots that workers are still writing.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < kCertRows.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the workers run. The
      // rest is captured by reference and outlives the threads.
      workers.emplace_back([&, i] {
        // An exception leaving a thread's function would end the process through std::terminate,
        // so it is turned into an error in the slot.
        try {
          made[i] = certutil::GenerateP12(
              fmt::format("Apple Development: Demo Developer ({})", kCertRows[i].id),
              kDemoTeamName, password, 1);
        } catch (...) {
          made[i] = base::Error::New("certificate generation failed");
        }
      });
    }
  }
  // Maps certificate id to DER bytes for buildDemoProfile. Only certificates that were made get an
  // entry.
  std::map<std::string, std::string> certDER;
  for (size_t i = 0; i < kCertRows.size(); ++i) {
    if (!made[i].ok()) continue;
    const auto& row = kCertRows[i];
    const auto& g = *made[i];
    const std::string& der = g.Cert.DER();
    certDER[row.id] = der;
    model::Certificate c;
    c.ID = row.id;
    c.Name = row.name;
    c.DisplayName = row.name;
    c.Type = row.type;
    c.Platform = row.platform;
    c.Status = "ISSUED";
    // The first 16 characters of the SHA-1 fingerprint serve as the serial number shown; it is not
    // read from the certificate. The dates below are likewise set here.
    c.SerialNo = certutil::FingerprintSHA1(der).substr(0, 16);
    c.ExpiresAt = now.AddDate(1, 0, 0);
    c.CreatedAt = now.AddDate(0, -2, 0);
    c.HasP12 = true;
    c.HasCer = false;
    c.CloudBackedUp = row.cloudBackedUp;
    c.P12Base64 = base::Base64Encode(g.P12);
    // The P12 was made with this same password, so the two must stay together for the stored P12
    // to open.
    c.Password = password;
    st.Certificates.push_back(std::move(c));
  }

  auto bundle = [&](const char* id, const char* identifier, const char* name,
                    std::vector<std::string> caps, base::Time created) {
    model::Bundle b;
    b.ID = id;
    b.Identifier = identifier;
    b.Name = name;
    b.Capabilities = std::move(caps);
    b.CreatedAt = created;
    return b;
  };
  st.Bundles.push_back(bundle("bundle_demo", "com.example.demo", "Demo App",
                              {"PUSH_NOTIFICATIONS", "IN_APP_PURCHASE", "APPLE_ID_AUTH"},
                              now.AddDate(0, -3, 0)));
  st.Bundles.push_back(bundle("bundle_shop", "com.example.shop", "Demo Shop", {"PUSH_NOTIFICATIONS"},
                              now.AddDate(0, -2, 0)));
  st.Bundles.push_back(
      bundle("bundle_widget", "com.example.demo.widget", "Demo Widget", {}, now.AddDate(0, -1, 0)));

  auto device = [&](const char* id, const char* name, const char* udid, bool enabled,
                    const char* modelName, base::Time created) {
    model::Device d;
    d.ID = id;
    d.Name = name;
    d.UDID = udid;
    d.Platform = "IOS";
    // Status and Enabled come from the one flag, so they cannot disagree.
    d.Status = enabled ? "ENABLED" : "DISABLED";
    d.Enabled = enabled;
    d.Model = modelName;
    d.CreatedAt = created;
    return d;
  };
  st.Devices.push_back(device("device_01", "Zelka iPhone 15 Pro", "00008120-001A2B3C4D5E6F70", true,
                              "iPhone 15 Pro", now.AddDate(0, -2, 0)));
  st.Devices.push_back(device("device_02", "QA iPad Air", "00008110-000C4D5E6F708192", true,
                              "iPad Air (5th)", now.AddDate(0, -1, 0)));
  st.Devices.push_back(device("device_03", "Old iPhone X", "00008030-000E5F60718293A4", false,
                              "iPhone X", now.AddDate(0, -5, 0)));

  // Bundle, device and certificate ids here must exist in the lists above. The rows leave days
  // out, so it takes the default of DemoProfileRow. The disabled device_03 is in no row.
  const std::vector<detail::DemoProfileRow> profileRows{
      {"profile_dev_01", "Demo App Dev", "bundle_demo", "IOS_APP_DEVELOPMENT",
       {"device_01", "device_02"}, {"cert_dev_01"}},
      {"profile_store_01", "Demo App Store", "bundle_demo", "IOS_APP_STORE", {}, {"cert_dist_01"}},
      {"profile_adhoc_01", "Demo Ad Hoc", "bundle_demo", "IOS_APP_ADHOC",
       {"device_01", "device_02"}, {"cert_dist_01"}},
      {"profile_shop_dev", "Demo Shop Dev", "bundle_shop", "IOS_APP_DEVELOPMENT", {"device_01"},
       {"cert_dev_01"}},
  };
  for (const auto& row : profileRows) st.Profiles.push_back(detail::buildDemoProfile(row, st.Bundles, certDER, now));

  // Not const, so that both localizations can be moved into version 1.0.0 below; they are empty
  // shells after that.
  auto locEN = localization("loc_en", "en-US", "Demo App", "Ship iOS apps without a Mac",
                            "Demo App showcases the Vellumar release workflow: certificates, "
                            "profiles, builds and App Store metadata.",
                            "demo,ios,uploader,release", "Now with one-command release.",
                            "Bug fixes and performance improvements.");
  locEN.ScreenshotSets = {model::ScreenshotSet{"set_en_iphone", "IPHONE_6_7", {}},
                          model::ScreenshotSet{"set_en_ipad", "IPAD_PRO_3GEN_129", {}}};
  auto locZH = localization("loc_zh", "zh-Hans", "示例应用", "无需 Mac 上架 iOS",
                            "示例应用展示 Vellumar 韦拉姆的证书、描述文件、构建与商店信息工作流。",
                            "示例,iOS,上架,发布", "一条命令完成发布。", "修复问题并提升性能。");

  auto version = [&](const char* id, const char* appID, const char* vs, const char* build,
                     const char* state, const char* release, base::Time created) {
    model::Version v;
    v.ID = id;
    v.AppID = appID;
    v.VersionString = vs;
    v.BuildNumber = build;
    v.Platform = "IOS";
    v.State = state;
    v.ReleaseType = release;
    v.CreatedAt = created;
    return v;
  };
  // The build number is what pairs a version with a build: 100 and 110 match build_100 and
  // build_110 further down. The shop version has an empty number because no build is seeded for
  // that app.
  auto v100 = version("ver_100", "app_demo", "1.0.0", "100", "READY_FOR_SALE", "AFTER_APPROVAL",
                      now.AddDate(0, -2, 0));
  v100.Localizations = {std::move(locEN), std::move(locZH)};
  auto v110 = version("ver_110", "app_demo", "1.1.0", "110", "PREPARE_FOR_SUBMISSION", "MANUAL",
                      now.AddDate(0, -1, 0));
  auto v200 = version("ver_shop_200", "app_shop", "2.0.0", "", "PREPARE_FOR_SUBMISSION", "MANUAL", now);

  // Encoded once and kept to the end: app receives a copy, and the build lambda reads it again by
  // reference for each build.
  const std::string demoIcon = svgDataURI(kDemoIconSVG);
  auto app = [&](const char* id, const char* name, const char* bundleID, const char* sku,
                 const char* locale, const char* status, base::Time created, std::string icon) {
    model::App a;
    a.ID = id;
    a.Name = name;
    a.BundleID = bundleID;
    a.SKU = sku;
    a.PrimaryLocale = locale;
    a.Platform = "IOS";
    a.Status = status;
    a.IconURL = std::move(icon);
    a.CreatedAt = created;
    return a;
  };
  auto appDemo = app("app_demo", "Demo App", "com.example.demo", "DEMO001", "en-US", "READY_FOR_SALE",
                     now.AddDate(0, -3, 0), demoIcon);
  // The versions carry app_demo as their AppID, which has to equal the id of the app they are
  // moved into.
  appDemo.Versions = {std::move(v100), std::move(v110)};
  auto appShop = app("app_shop", "Demo Shop", "com.example.shop", "DEMO002", "zh-Hans",
                     "PREPARE_FOR_SUBMISSION", now.AddDate(0, -1, 0), svgDataURI(kShopIconSVG));
  appShop.Versions = {std::move(v200)};
  st.Apps = {std::move(appDemo), std::move(appShop)};

  // nonExempt has three states: true, false, or no answer yet. The caller picks the matching
  // compliance text, here EXEMPT for false and PENDING for no value.
  auto build = [&](const char* id, const char* vs, const char* number, std::optional<bool> nonExempt,
                   const char* compliance, base::Time uploaded, base::Time expires) {
    model::Build b;
    b.ID = id;
    b.AppID = "app_demo";
    b.Version = vs;
    b.BuildNumber = number;
    b.Platform = "IOS";
    b.ProcessingState = "VALID";
    b.UsesNonExemptEncryption = nonExempt;
    b.ComplianceState = compliance;
    b.MinOSVersion = "15.0";
    b.IconURL = demoIcon;
    b.UploadedAt = uploaded;
    b.ExpiresAt = expires;
    return b;
  };
  // Both builds expire three months after upload. With now at 20 June, build_100 runs from 20
  // April to 20 July.
  st.Builds.push_back(build("build_100", "1.0.0", "100", false, "EXEMPT", now.AddDate(0, -2, 0),
                            now.AddDate(0, 1, 0)));
  // The same span shifted by five days: with now at 20 June it was uploaded on 15 June and expires
  // on 15 September.
  st.Builds.push_back(build("build_110", "1.1.0", "110", std::nullopt, "PENDING",
                            now.AddDate(0, 0, -5), now.AddDate(0, 3, -5)));

  model::BetaGroup group;
  group.ID = "beta_internal";
  group.AppID = "app_demo";
  group.Name = "Internal Testers";
  group.Type = "INTERNAL";
  group.FeedbackEnabled = true;
  // Refers to the newer build by id, so renaming build_110 means changing it here as well.
  group.DistributedBuildIDs = {"build_110"};
  group.CreatedAt = now.AddDate(0, -1, 0);
  model::BetaTester tester;
  tester.ID = "tester_demo_1";
  tester.Email = std::string(kDemoTesterEmail);
  tester.FirstName = "QA";
  tester.LastName = "Engineer";
  tester.State = "ACCEPTED";
  tester.AddedAt = now.AddDate(0, -1, 0);
  group.Testers.push_back(std::move(tester));
  st.BetaGroups.push_back(std::move(group));

  model::PushChannel channel;
  channel.ID = "push_channel_01";
  channel.Name = "Demo App Production";
  // Points at the push row of kCertRows. The channel is added whether or not that certificate was
  // made, and BundleID repeats the identifier of bundle_demo.
  channel.CertID = "cert_push_01";
  channel.Env = "production";
  channel.BundleID = "com.example.demo";
  channel.CreatedAt = now.AddDate(0, -1, 0);
  model::PushDevice pushDev;
  pushDev.ID = "push_dev_01";
  pushDev.Token = std::string(kDemoPushToken);
  pushDev.Name = "Zelka iPhone";
  pushDev.CreatedAt = now.AddDate(0, -1, 0);
  channel.Devices.push_back(std::move(pushDev));
  st.PushChannels.push_back(std::move(channel));

  return st;
}

}  // namespace vellumar::store
