// Helpers of the sign-in, team and API-key tests: a small seeded state, a
// fake clock, JSON text quoting and message checks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/strings.h"
#include "base/time.h"
#include "json/value.h"
#include "model/account.h"
#include "store/state.h"

namespace vellumar::engine::testing {

inline model::Team team(std::string id, std::string name, std::string type = "Company/Organization") {
  model::Team t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Type = std::move(type);
  t.Status = "active";
  return t;
}

// One active account "acct_seed" (seed@example.com, mode app) of the
// demo-seed team, two teams, and one record in each of three lists (two
// of them account-scoped).
inline store::State seededState() {
  store::State st;
  model::Account a;
  a.ID = "acct_seed";
  a.Mode = "app";
  a.AppleID = "seed@example.com";
  a.DisplayName = "Seed";
  a.TeamID = "A1B2C3D4E5";
  a.TeamName = "Demo Team";
  a.LastUsedAt = base::Time::Date(2025, 1, 1, 0, 0, 0);
  st.Accounts.push_back(a);
  st.ActiveAccountID = a.ID;
  st.Teams = {team("A1B2C3D4E5", "Demo Team"), team("F6G7H8J9K0", "Demo Team 2")};
  addSyncedRecords(st);
  return st;
}

// A text as a JSON string literal.
inline std::string jsonText(std::string_view s) {
  auto v = json::Write(json::Value(std::string(s)));
  return v.ok() ? *v : std::string("\"\"");
}

// want is the exact message, or a prefix when it ends in "…".
inline void expectMessage(const std::string& got, const std::string& want) {
  const std::string ell = "…";
  if (want.size() >= ell.size() && want.compare(want.size() - ell.size(), ell.size(), ell) == 0) {
    std::string prefix = want.substr(0, want.size() - ell.size());
    EXPECT_TRUE(base::HasPrefix(got, prefix)) << "got: " << got << "\nwant prefix: " << prefix;
  } else {
    EXPECT_EQ(got, want);
  }
}

// A clock tests move by hand; shared with the objects that read it.
struct FakeClock {
  base::Time now = base::Time::Date(2026, 3, 1, 12, 0, 0);
  std::shared_ptr<base::Time> cell = std::make_shared<base::Time>(now);
  std::function<base::Time()> fn() {
    auto c = cell;
    return [c] { return *c; };
  }
  void advance(base::Duration d) {
    now = now.Add(d);
    *cell = now;
  }
};

}  // namespace vellumar::engine::testing
