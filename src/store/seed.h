// The demo world: a fixed, plausible developer account with real signing
// material, and the two operations that move it in and out of a state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "store/state.h"

namespace vellumar::store {

// Fixed values of the demo world that tests and the engine refer to.
inline constexpr std::string_view kDemoAccountID = "acct_demo";
inline constexpr std::string_view kDemoTeamID = "A1B2C3D4E5";
inline constexpr std::string_view kDemoTeamName = "Example Studio";
inline constexpr std::string_view kDemoEmail = "demo.developer@example.com";
inline constexpr std::string_view kDemoTesterEmail = "qa.engineer@example.com";
inline constexpr std::string_view kDemoSupportURL = "https://example.com/support";
inline constexpr std::string_view kDemoPushToken =
    "4f3c2b1a0e9d8c7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa01";

// A complete demo state with the secret members of its certificates and
// profiles filled. Every call makes new keys, certificates and PKCS#12 files
// (slow: four RSA key generations), so callers build it before taking the
// store's lock. Never fails: a certificate that cannot be made is left out.
State seed();

// The unsigned demo profile document (an XML property list).
std::string buildProfilePlist(std::string_view id, std::string_view name,
                              std::string_view bundleIdentifier, std::string_view profileType,
                              std::string_view platform, base::Time expiry,
                              const std::vector<std::string>& deviceIDs,
                              const std::vector<std::string>& certDERs);

namespace detail {
// One row of the demo profile table.
struct DemoProfileRow {
  std::string id;
  std::string name;
  std::string bundleRecordID;
  std::string type;
  std::vector<std::string> deviceIDs;
  std::vector<std::string> certIDs;
  int days = 365;
};
// The seed's profile builder: the bundle identifier of the row's bundle
// record ("*" when there is none), the DERs of the row's certificates that
// were made (certDER: certificate id to DER), and the profile document.
model::Profile buildDemoProfile(const DemoProfileRow& row, const std::vector<model::Bundle>& bundles,
                                const std::map<std::string, std::string>& certDER, base::Time now);
}  // namespace detail

// Removes every demo record (recognised by id) from the state and clears a
// demo active account. Returns whether anything changed. A null state is
// left alone.
bool StripDemoFixtures(State* st);

// Puts the demo account and teams back and fills each empty demo list from
// the seed (built here when none is given). The seed's lists are taken over,
// not copied. A null state is left alone.
void EnsureDemoFixturesWithSeed(State* st, std::optional<State> seedState);

}  // namespace vellumar::store
