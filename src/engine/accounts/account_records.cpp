// The account edits every sign-in path ends in: find or create the account
// and make it active, attach an Apple web session, record the teams Apple
// reported, re-activate a saved API key. One Mutate per edit; secrets only
// through the store's secret setters. A failed Mutate leaves the state as
// it was; of these edits only the account's own is reported to the sign-in
// flow (an account with no id), which then fails.
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/accounts/account_services.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/gateway.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// "acct_" and the first 8 characters of a new UUID.
std::string newAccountID() {
  auto id = base::NewLocalID("acct");
  // The fallback keeps the usual shape of the id: the low 32 bits of the clock, padded to 8 hex
  // digits.
  if (id.ok()) return *id;
  // The kernel's random source failing is not worth losing a sign-in for.
  return fmt::format("acct_{:08x}", static_cast<uint32_t>(base::Time::Now().UnixNano()));
}

}  // namespace

// A known Apple ID keeps its record and id; only its mode, display name and last use are updated,
// and empty request fields leave the stored values alone. Without a store the result has no id,
// which callers must treat as failure.
model::Account upsertAccount(EngineContext& eng, const loginRequest& req) {
  bool live = !eng.IsDemo();
  model::Account out;
  if (!eng.Store) return out;
  base::Time now = base::Time::Now().UTC();
  auto err = eng.Store->Mutate([&](store::State& st) -> base::Error {
    std::string previous = st.ActiveAccountID;
    for (auto& a : st.Accounts) {
      // An empty Apple ID matches nothing: API-key accounts have none.
      if (req.AppleID.empty() || a.AppleID != req.AppleID) continue;
      a.Mode = base::FirstNonEmpty({req.Mode, a.Mode});
      a.LastUsedAt = now;
      a.DisplayName = base::FirstNonEmpty({req.DisplayName, a.DisplayName});
      st.ActiveAccountID = a.ID;
      // Copied after the edits, so the caller sees the account as it is being stored. The remote
      // caches are dropped only if another account was active before.
      out = a;
      if (live && previous != a.ID) store::ClearRemoteCaches(st);
      if (live) applyAccountTeam(st.Teams, out);
      return {};
    }
    if (live && !previous.empty()) store::ClearRemoteCaches(st);
    model::Account a;
    a.ID = newAccountID();
    a.Mode = req.Mode;
    a.AppleID = req.AppleID;
    a.KeyID = req.KeyID;
    a.IssuerID = req.IssuerID;
    a.Remember = req.Remember;
    a.APIKeyFile = req.APIKeyFile;
    a.DisplayName = base::FirstNonEmpty({req.DisplayName, req.AppleID, "App Store Connect"});
    // In demo mode a new account takes the first team of the list; a live one starts without a
    // team and gets it in a later step.
    if (!live && !st.Teams.empty()) {
      a.TeamID = st.Teams.front().ID;
      a.TeamName = st.Teams.front().Name;
    }
    a.LastUsedAt = now;
    st.Accounts.push_back(a);
    st.ActiveAccountID = a.ID;
    out = std::move(a);
    return {};
  });
  if (err) {
    // Nothing was recorded: the caller answers the sign-in as failed.
    base::Logf("engine: record account: {}", err);
    // The callback may already have filled out before the save failed, so returning out would
    // present an unsaved account as a real one.
    return {};
  }
  return out;
}

void attachAppleSession(EngineContext& eng, const std::string& accountID, std::string_view mode,
                        const std::string& cookies, const std::string& trustTokens, bool freeTeam) {
  if (!eng.Store) return;
  // The stored secret is read first and then changed, because SetAccountSecret takes the whole
  // record: starting from an empty one would lose the account's private key.
  model::AccountSecret secret = eng.Store->AccountSecret(accountID);
  secret.PortalCookies = cookies;
  // Blank trust tokens mean "none supplied" and keep the old ones, which attachPortalSession
  // relies on when it passes "". Cookies are replaced even by an empty string, and
  // HasPortalSession then becomes false.
  if (!base::IsBlank(trustTokens)) secret.TrustTokens = trustTokens;
  if (auto err = eng.Store->SetAccountSecret(accountID, secret)) base::Logf("engine: store session: {}", err);
  auto err = eng.Store->Mutate([&](store::State& st) -> base::Error {
    model::Account* a = findAccount(st.Accounts, accountID);
    if (!a) return store::ErrNoStateChange;
    if (!mode.empty()) a->Mode = std::string(mode);
    a->HasPortalSession = !cookies.empty();
    // Only ever raised here: a call with freeTeam false leaves an earlier true in place.
    if (freeTeam) a->HasFreeTeam = true;
    return {};
  });
  if (err) base::Logf("engine: record session flags: {}", err);
}

void attachPortalSession(EngineContext& eng, const std::string& accountID, const std::string& cookies,
                         const std::vector<model::Team>& teams) {
  attachAppleSession(eng, accountID, model::kModeWeb, cookies, "", false);
  applyLivePortalTeams(eng, accountID, teams);
}

void applyLivePortalTeams(EngineContext& eng, const std::string& accountID, const std::vector<model::Team>& teams) {
  // The check for an empty list also protects the teams.front() calls below.
  if (!eng.Store || teams.empty()) return;
  auto err = eng.Store->Mutate([&](store::State& st) -> base::Error {
    for (const auto& t : teams) upsertTeam(st.Teams, t);
    model::Account* a = findAccount(st.Accounts, accountID);
    // Returns success and not ErrNoStateChange, because the team list has already been changed
    // above.
    if (!a) return {};
    // An account without a team takes the first one reported. One that has a team keeps it and
    // only gets a newer name: with T2 stored and T1, T2 reported, it stays on T2.
    if (a->TeamID.empty()) {
      a->TeamID = teams.front().ID;
      a->TeamName = teams.front().Name;
      return {};
    }
    for (const auto& t : teams)
      if (t.ID == a->TeamID && !t.Name.empty()) {
        a->TeamName = t.Name;
        break;
      }
    return {};
  });
  if (err) base::Logf("engine: record teams: {}", err);
}

model::Account refreshAccount(const EngineContext& eng, const std::string& accountID) {
  if (!eng.Store) return {};
  model::Account out;
  (void)eng.Store->View([&](const store::State& st) -> base::Error {
    if (const auto* a = findAccount(st.Accounts, accountID)) out = *a;
    return {};
  });
  return out;
}

// Works in three steps: find the key in a View, check it with Apple, then activate the account in
// a Mutate. The network check sits between the two store calls, so neither is held open while
// Apple answers.
savedKeyActivation activateSavedAPIKey(EngineContext& eng, const base::Context& ctx, const loginRequest& req) {
  savedKeyActivation out;
  if (!eng.Store) return out;
  bool demo = eng.IsDemo();
  std::optional<model::Account> picked;
  std::string key;
  (void)eng.Store->View([&](const store::State& snap) -> base::Error {
    for (const auto& a : snap.Accounts) {
      if (a.KeyID != req.KeyID) continue;
      std::string stored(base::TrimSpace(eng.Store->AccountSecret(a.ID).P8PEM));
      // An account with the right key id but no stored key is passed over, so a later one with the
      // same id can still be picked.
      if (stored.empty()) continue;
      picked = a;
      key = std::move(stored);
      break;
    }
    return {};
  });
  if (!picked) return out;
  std::string teamID = picked->TeamID, teamName = picked->TeamName;
  if (!demo) {
    auto team = verifyASCKeyLive(eng, ctx, picked->KeyID, picked->IssuerID, key,
                                 base::FirstNonEmpty({req.TeamID, picked->TeamID}),
                                 base::FirstNonEmpty({req.TeamName, picked->TeamName}));
    if (!team.ok()) {
      // found together with err tells the caller that a saved key exists but failed its check;
      // found false means there was none to use.
      out.found = true;
      out.err = team.error();
      return out;
    }
    teamID = team->ID;
    teamName = team->Name;
  }
  base::Time now = base::Time::Now().UTC();
  auto err = eng.Store->Mutate([&](store::State& st) -> base::Error {
    // Looked up again by id, since the account may have been deleted during the check. In that
    // case found stays false.
    model::Account* a = findAccount(st.Accounts, picked->ID);
    if (!a) return store::ErrNoStateChange;
    std::string previous = st.ActiveAccountID;
    a->LastUsedAt = now;
    if (!teamID.empty()) {
      a->TeamID = teamID;
      // The verified name wins, then the stored one, then one made from the id, such as "Team T1".
      a->TeamName = base::FirstNonEmpty({teamName, a->TeamName, "Team " + teamID});
    }
    st.ActiveAccountID = a->ID;
    out.found = true;
    out.account = *a;
    if (!demo && previous != a->ID) store::ClearRemoteCaches(st);
    if (!demo) applyAccountTeam(st.Teams, out.account);
    return {};
  });
  if (err) base::Logf("engine: activate saved key: {}", err);
  return out;
}

}  // namespace vellumar::engine
