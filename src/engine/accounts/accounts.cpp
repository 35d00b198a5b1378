// Who is signed in: the identity of the active account, the saved accounts
// with switching and deletion, and sign-out.
#include "engine/accounts/accounts.h"

#include <algorithm>

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/gateway.h"
#include "engine/accounts/account_services.h"
#include "store/seed.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// A sentinel, so that writeAccountErr can tell a missing account from a store failure with
// base::Is.
const base::Error errAccountNotFound = base::Error::Sentinel("account not found");

// Accounts, active id and teams read together in one view.
struct accountView {
  std::vector<model::Account> accounts;
  std::string activeID;
  std::vector<model::Team> teams;
  // Returns a copy, or nothing when the active id matches no account in this view.
  std::optional<model::Account> active() const {
    if (const auto* a = findAccount(accounts, activeID)) return *a;
    return std::nullopt;
  }
};

// One View fills all three fields, so the active id and the list belong to the same state. A null
// store gives an empty view, which the read routes answer like an empty list.
accountView readAccounts(const store::Store* st) {
  accountView v;
  if (!st) return v;
  (void)st->View([&](const store::State& s) -> base::Error {
    v.accounts = s.Accounts;
    v.activeID = s.ActiveAccountID;
    v.teams = s.Teams;
    return {};
  });
  return v;
}

json::Value accountOrNull(const std::optional<model::Account>& a) { return a ? valueOf(*a) : json::Value(); }

// A store failure of these routes: the not-found sentinel is 404, anything
// else 500 with its text.
void writeAccountErr(net::ResponseWriter& w, const base::Error& err) {
  writeErr(w, base::Is(err, errAccountNotFound) ? 404 : 500, err.message());
}

}  // namespace

// The {id} in a pattern is the name the handlers pass to PathValue, so the two must change
// together.
void AccountHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/identity", this, &AccountHandlers::handleIdentity);
  t.route("GET /api/accounts", this, &AccountHandlers::handleAccounts);
  t.route("POST /api/accounts/{id}/activate", this, &AccountHandlers::handleAccountActivate);
  t.route("DELETE /api/accounts/{id}", this, &AccountHandlers::handleAccountDelete);
  t.route("GET /api/account", this, &AccountHandlers::handleAccount);
  t.route("POST /api/logout", this, &AccountHandlers::handleLogout);
}

// Being signed out is a normal answer here: status 200 with a null account. handleAccount answers
// the same situation with 401.
void AccountHandlers::handleIdentity(net::ResponseWriter& w, net::Request&) {
  auto v = readAccounts(eng_.Store);
  json::Object o;
  o["account"] = accountOrNull(v.active());
  o["teams"] = valueOf(v.teams);
  o["mode"] = modeName(eng_.IsDemo());
  writeData(w, 200, json::Value(std::move(o)));
}

void AccountHandlers::handleAccount(net::ResponseWriter& w, net::Request&) {
  auto v = readAccounts(eng_.Store);
  auto active = v.active();
  if (!active) return writeErr(w, 401, "no active account");
  json::Object o;
  o["account"] = valueOf(*active);
  o["teams"] = valueOf(v.teams);
  writeData(w, 200, json::Value(std::move(o)));
}

void AccountHandlers::handleAccounts(net::ResponseWriter& w, net::Request&) {
  auto v = readAccounts(eng_.Store);
  json::Object o;
  o["accounts"] = valueOf(v.accounts);
  o["active_account_id"] = v.activeID;
  o["teams"] = valueOf(v.teams);
  writeData(w, 200, json::Value(std::move(o)));
}

// Makes the account active and stamps its last use in one Mutate. An unknown id gives 404, and so
// does a missing store.
void AccountHandlers::handleAccountActivate(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  bool live = !eng_.IsDemo();
  bool changed = false;
  model::Account result;
  base::Error err = eng_.Store ? base::Error() : errAccountNotFound;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      auto it = std::find_if(st.Accounts.begin(), st.Accounts.end(), [&](const model::Account& a) { return a.ID == id; });
      if (it == st.Accounts.end()) return errAccountNotFound;
      // Choosing the account that is already active fills the answer but leaves LastUsedAt and the
      // caches alone, as changed stays false.
      if (st.ActiveAccountID == id) {
        result = *it;
        return store::ErrNoStateChange;
      }
      std::string previous = st.ActiveAccountID;
      it->LastUsedAt = base::Time::Now().UTC();
      st.ActiveAccountID = id;
      result = *it;
      if (live && !previous.empty()) store::ClearRemoteCaches(st);
      if (live) applyAccountTeam(st.Teams, result);
      changed = true;
      return {};
    });
  }
  if (err) return writeAccountErr(w, err);
  // Runs after the switch has been stored; a failed switch has already returned above and leaves
  // the engine's caches untouched.
  if (changed) eng_.invalidateAllCaches();
  json::Object o;
  o["account"] = valueOf(result);
  writeData(w, 200, json::Value(std::move(o)));
}

// Removes the record and, if it was the active one, picks a successor in the same Mutate, so the
// active id is not left pointing at a deleted account.
void AccountHandlers::handleAccountDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  bool live = !eng_.IsDemo();
  base::Error err = eng_.Store ? base::Error() : errAccountNotFound;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      auto it = std::find_if(st.Accounts.begin(), st.Accounts.end(), [&](const model::Account& a) { return a.ID == id; });
      if (it == st.Accounts.end()) return errAccountNotFound;
      st.Accounts.erase(it);
      // Deleting an account that is not active changes neither the active id nor the stored remote
      // caches.
      if (st.ActiveAccountID != id) return {};
      st.ActiveAccountID.clear();
      // The first remaining account takes over, but live mode skips the demo account. With A
      // active and the demo account and B behind it, deleting A activates B; if only the demo
      // account remains, nobody is signed in.
      for (const auto& a : st.Accounts) {
        if (live && a.ID == store::kDemoAccountID) continue;
        st.ActiveAccountID = a.ID;
        break;
      }
      if (live) store::ClearRemoteCaches(st);
      return {};
    });
  }
  // A missing store also returns here, as errAccountNotFound, so the Store dereference below is
  // reached only with a store. The secret goes after the record: had the Mutate failed, the
  // account would still have its key and session.
  if (err) return writeAccountErr(w, err);
  // The record is gone; a secret left behind is only unreachable, so its
  // removal failing does not fail the request.
  (void)eng_.Store->SetAccountSecret(id, model::AccountSecret{});
  eng_.invalidateAllCaches();
  json::Object o;
  o["deleted"] = id;
  writeData(w, 200, json::Value(std::move(o)));
}

// Only clears the active id. The account and its secret stay saved, so handleAccountActivate can
// bring it back without a new sign-in.
void AccountHandlers::handleLogout(net::ResponseWriter& w, net::Request&) {
  std::string previous;
  if (eng_.Store) {
    auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      previous = st.ActiveAccountID;
      // Logging out twice is no error for the callback: there is nothing to clear, and previous
      // stays empty.
      if (previous.empty()) return store::ErrNoStateChange;
      st.ActiveAccountID.clear();
      return {};
    });
    if (err) return writeErr(w, 500, err.message());
  }
  eng_.invalidateAllCaches();
  json::Object o;
  o["logged_out"] = true;
  // Tells the client which account was signed out; empty when none was active or there is no
  // store.
  o["previous_account_id"] = previous;
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
