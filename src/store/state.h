// The root of everything the system keeps, and the in-memory form of the
// state document state.json.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "model/account.h"
#include "model/app.h"
#include "model/business.h"
#include "model/device.h"
#include "model/signing.h"
#include "model/testflight.h"

namespace vellumar::store {

using model::Account;
using model::AccountSecret;

// One list per kind of record, the active account and the settings. A plain
// value: copying it copies every record at every depth, which is what
// Snapshot and Mutate's backup rely on.
struct State {
  std::vector<model::Account> Accounts;
  std::string ActiveAccountID;
  std::vector<model::Team> Teams;
  std::vector<model::Certificate> Certificates;
  std::vector<model::Profile> Profiles;
  std::vector<model::Device> Devices;
  std::vector<model::Bundle> Bundles;
  std::vector<model::App> Apps;
  std::vector<model::Build> Builds;
  std::vector<model::AppInfo> AppInfos;
  std::vector<model::AppPrice> AppPrices;
  std::vector<model::AppAvailability> Availabilities;
  std::vector<model::BetaGroup> BetaGroups;
  std::vector<model::CustomProductPage> CustomPages;
  std::vector<model::AppExperiment> Experiments;
  std::vector<model::GameCenterConfig> GameCenters;
  std::vector<model::AppPrivacy> AppPrivacies;
  std::vector<model::AppAsset> AppAssets;
  std::vector<model::PushChannel> PushChannels;
  std::vector<model::PushRecord> PushRecords;
  std::vector<model::IAP> IAPs;
  std::vector<model::SubscriptionGroup> SubscriptionGroups;
  std::vector<model::CustomerReview> CustomerReviews;
  std::vector<model::UDIDSession> UDIDSessions;
  std::vector<model::FileRecord> Files;
  // Private keys of certificates no longer in Certificates, paired again
  // when a refresh lists them. Secret: the state document only.
  std::vector<model::ArchivedKey> KeyArchive;
  model::Settings Settings;

  bool operator==(const State&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("accounts", &State::Accounts),
        Field("active_account_id", &State::ActiveAccountID),
        Field("teams", &State::Teams),
        Field("certificates", &State::Certificates),
        Field("profiles", &State::Profiles),
        Field("devices", &State::Devices),
        Field("bundles", &State::Bundles),
        Field("apps", &State::Apps),
        Field("builds", &State::Builds, OmitEmpty),
        Field("app_infos", &State::AppInfos, OmitEmpty),
        Field("app_prices", &State::AppPrices, OmitEmpty),
        Field("availabilities", &State::Availabilities, OmitEmpty),
        Field("beta_groups", &State::BetaGroups, OmitEmpty),
        Field("custom_pages", &State::CustomPages, OmitEmpty),
        Field("experiments", &State::Experiments, OmitEmpty),
        Field("game_centers", &State::GameCenters, OmitEmpty),
        Field("app_privacies", &State::AppPrivacies, OmitEmpty),
        Field("app_assets", &State::AppAssets, OmitEmpty),
        Field("push_channels", &State::PushChannels),
        Field("push_records", &State::PushRecords),
        Field("iaps", &State::IAPs),
        Field("subscription_groups", &State::SubscriptionGroups, OmitEmpty),
        Field("customer_reviews", &State::CustomerReviews, OmitEmpty),
        Field("udid_sessions", &State::UDIDSessions),
        Field("files", &State::Files),
        Field("key_archive", &State::KeyArchive, OmitEmpty),
        Field("settings", &State::Settings),
    };
  }
};
VELLUMAR_JSON_DECLARE(State);

// The three secret members of a certificate as the document stores them.
using CertSecretEntry = std::map<std::string, std::string>;

// The content of state.json: every State member at the top level, then the
// side maps that carry what the records keep out of their JSON.
struct persisted : State {
  using JsonBase = State;
  std::map<std::string, CertSecretEntry> CertSecrets;
  std::map<std::string, std::string> ProfileContent;
  std::map<std::string, std::string> FilePaths;
  // Version id -> App Review demo-account password (review_secrets.cpp).
  std::map<std::string, std::string> ReviewSecrets;
  // The store keeps its two secret maps right here, so a save needs no copy.
  std::map<std::string, model::AccountSecret, std::less<>> AccountSecrets;
  std::map<std::string, std::string, std::less<>> PushSecrets;
  // Settings.TranslateAPIKey while the document is written.
  std::string TranslateSecret;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple_cat(
        State::JsonFields(),
        std::tuple{
            Field("cert_secrets", &persisted::CertSecrets, OmitEmpty),
            Field("profile_content", &persisted::ProfileContent, OmitEmpty),
            Field("file_paths", &persisted::FilePaths, OmitEmpty),
            Field("review_secrets", &persisted::ReviewSecrets, OmitEmpty),
            Field("account_secrets", &persisted::AccountSecrets, OmitEmpty),
            Field("push_secrets", &persisted::PushSecrets, OmitEmpty),
            Field("translate_secret", &persisted::TranslateSecret, OmitEmpty),
        });
  }
};
VELLUMAR_JSON_DECLARE(persisted);

// The demo-account passwords of the versions' App Review information,
// taken into doc.ReviewSecrets before a save (the records keep them out of
// their JSON), and put back into the records after a load. A password a
// record still carries itself (a document written before the side map) is
// kept and moves into the map at the next save.
void collectReviewSecrets(persisted& doc);
void collectReviewSecrets(const State& st, std::map<std::string, std::string>& out);
void applyReviewSecrets(State& st, const std::map<std::string, std::string>& secrets);
void applyReviewSecret(model::Version& v, const std::map<std::string, std::string>& secrets);

// Empties the fifteen account-scoped lists synced from Apple (teams,
// signing assets, apps and what hangs off them) when the active account
// changes; accounts, settings, push channels, files and the other lists stay.
// The private keys of the certificates dropped go to the key archive first.
// Called inside a Mutate callback.
void ClearRemoteCaches(State& st);

// Keeps the private key of a certificate leaving the list in st's key
// archive, in place of an entry for the same certificate; a certificate
// without key material is ignored.
void ArchiveCertificateKey(State& st, const model::Certificate& c);

// Independent deep copy of a state. State is a value type, so this is its
// copy; it is spelled out because every caller relies on the copy sharing
// nothing with the live state.
State cloneState(const State& s);
model::App cloneApp(const model::App& a);
model::Version cloneVersion(const model::Version& v);
json::Object cloneAnyMap(const json::Object& m);
json::Value cloneAnyValue(const json::Value& v);

// Copy of one record through its JSON form; members kept out of JSON are not
// copied. When the record cannot be written or read back, the input is
// returned unchanged.
template <class T>
T Clone(const T& v) {
  auto text = json::Marshal(v);
  if (!text.ok()) return v;
  auto back = json::Unmarshal<T>(*text);
  if (!back.ok()) return v;
  return std::move(back).value();
}

}  // namespace vellumar::store
