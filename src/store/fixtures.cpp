/*
 * Removes the demo records from a State, or puts them back, editing the caller's object in place.
 * Stripping goes by fixed id lists, so a user's own records stay. Refilling takes its records from
 * a seed State, given by the caller or built by seed(), and moves them over without replacing a
 * record already there.
 */
#include <algorithm>
#include <span>
#include <string_view>

#include "store/seed.h"

namespace vellumar::store {
namespace {

using Ids = std::span<const std::string_view>;

// These lists must cover the ids that seed() hands out: a record seeded under an id not listed
// here would survive StripDemoFixtures.
constexpr std::string_view kDemoAccounts[]{"acct_demo"};
constexpr std::string_view kDemoTeams[]{"A1B2C3D4E5", "F6G7H8J9K0"};
constexpr std::string_view kDemoCertificates[]{"cert_dev_01", "cert_dist_01", "cert_push_01", "cert_mac_01"};
constexpr std::string_view kDemoBundles[]{"bundle_demo", "bundle_shop", "bundle_widget"};
constexpr std::string_view kDemoDevices[]{"device_01", "device_02", "device_03"};
constexpr std::string_view kDemoProfiles[]{"profile_dev_01", "profile_store_01", "profile_adhoc_01",
                            "profile_shop_dev"};
constexpr std::string_view kDemoApps[]{"app_demo", "app_shop"};
constexpr std::string_view kDemoBuilds[]{"build_100", "build_110"};
constexpr std::string_view kDemoBetaGroups[]{"beta_internal"};
constexpr std::string_view kDemoPushChannels[]{"push_channel_01"};

bool isIn(std::string_view id, Ids ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Drops the records whose id is a demo id of this list, keeping the order of
// the rest; true when anything was dropped.
template <class T>
bool strip(std::vector<T>& list, Ids ids) {
  auto before = list.size();
  std::erase_if(list, [&](const T& r) { return isIn(r.ID, ids); });
  return list.size() != before;
}

// All or nothing: a list holding a single record of its own gets none of the demo ones, and from
// is left moved-from once it is taken.
template <class T>
void fillIfEmpty(std::vector<T>& list, std::vector<T>& from) {
  if (list.empty()) list = std::move(from);
}

}  // namespace

bool StripDemoFixtures(State* st) {
  if (!st) return false;
  bool changed = false;
  // The account this id names is removed just below, so the selection is cleared with it and no
  // other account is picked.
  if (st->ActiveAccountID == kDemoAccountID) {
    st->ActiveAccountID.clear();
    changed = true;
  }
  // Bitwise or: every list is stripped, whatever the earlier ones did.
  changed |= strip(st->Accounts, kDemoAccounts);
  changed |= strip(st->Teams, kDemoTeams);
  changed |= strip(st->Certificates, kDemoCertificates);
  changed |= strip(st->Bundles, kDemoBundles);
  changed |= strip(st->Devices, kDemoDevices);
  changed |= strip(st->Profiles, kDemoProfiles);
  changed |= strip(st->Apps, kDemoApps);
  changed |= strip(st->Builds, kDemoBuilds);
  changed |= strip(st->BetaGroups, kDemoBetaGroups);
  changed |= strip(st->PushChannels, kDemoPushChannels);
  return changed;
}

void EnsureDemoFixturesWithSeed(State* st, std::optional<State> seedState) {
  if (!st) return;
  const bool hasDemoAccount = std::any_of(st->Accounts.begin(), st->Accounts.end(),
                                          [](const model::Account& a) { return a.ID == kDemoAccountID; });
  // Leaves before seed() is called, which spares the key generations. One app with any id is
  // enough; a demo account without apps is filled up again.
  if (hasDemoAccount && !st->Apps.empty()) {
    if (st->ActiveAccountID.empty()) st->ActiveAccountID = std::string(kDemoAccountID);
    return;
  }
  if (!seedState) seedState = seed();
  State& sd = *seedState;

  // Seeded accounts go in front and the existing ones follow in their old order.
  if (!hasDemoAccount) {
    std::vector<model::Account> accounts = std::move(sd.Accounts);
    accounts.insert(accounts.end(), std::make_move_iterator(st->Accounts.begin()),
                    std::make_move_iterator(st->Accounts.end()));
    st->Accounts = std::move(accounts);
  }
  if (st->ActiveAccountID.empty()) st->ActiveAccountID = std::string(kDemoAccountID);

  // These views point into the strings of st->Teams. Growing that vector during the search could
  // leave them dangling, so missing teams are gathered in add and appended afterwards.
  std::vector<std::string_view> teamIDs;
  for (const auto& t : st->Teams) teamIDs.push_back(t.ID);
  std::vector<model::Team> add;
  for (auto& t : sd.Teams) {
    if (std::find(teamIDs.begin(), teamIDs.end(), t.ID) == teamIDs.end()) add.push_back(std::move(t));
  }
  for (auto& t : add) st->Teams.push_back(std::move(t));

  fillIfEmpty(st->Apps, sd.Apps);
  fillIfEmpty(st->Certificates, sd.Certificates);
  fillIfEmpty(st->Bundles, sd.Bundles);
  fillIfEmpty(st->Devices, sd.Devices);
  fillIfEmpty(st->Profiles, sd.Profiles);
  fillIfEmpty(st->Builds, sd.Builds);
  fillIfEmpty(st->BetaGroups, sd.BetaGroups);
  fillIfEmpty(st->PushChannels, sd.PushChannels);
}

}  // namespace vellumar::store
