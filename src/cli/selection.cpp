/*
 * Settles which account and team the commands act for, from the global options and the credentials
 * in the environment. A saved account that matches is activated; failing that, environment
 * credentials are posted as a login. The team is matched last, against the list read once the
 * account is settled. The payload builder serves both this path and the plan, which reads the same
 * key files but sends no request.
 */
#include "cli/selection.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/errors.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

VELLUMAR_JSON_DEFINE(accountRecord)
VELLUMAR_JSON_DEFINE(accountList)
VELLUMAR_JSON_DEFINE(teamRecord)
VELLUMAR_JSON_DEFINE(teamList)

namespace {

std::string env(const char* name) { return base::getenvCompatUntrimmed(name); }

// The option wins over the variable.
std::string apiKeyFile() { return base::FirstNonEmpty({opts.APIPasswordFile, env("API_KEY_FILE")}); }

std::string p8Key() { return base::FirstNonEmpty({env("P8_PATH"), env("P8")}); }

// Key files are a few hundred bytes; the bound only keeps a wrong path from
// reading a disk.
base::Result<std::string> readWhole(const std::string& path) { return readRegularFile(path, 1u << 20); }

// Marks that a login was just posted. It is not a saved ID, so it must never reach the activate
// request.
const std::string kAutoLoggedIn = "auto-logged-in";

}  // namespace

// Tests the same sources as envCredentialLoginPayload without opening a file, so a true here can
// still end in a read error there. Keep the two in step.
bool hasEnvCredentials() {
  if (!opts.APIPasswordFile.empty()) return true;
  if (!env("API_KEY_FILE").empty()) return true;
  if (!env("KEY_ID").empty() && !env("ISSUER_ID").empty() && !p8Key().empty()) return true;
  return !env("PORTAL_COOKIES").empty();
}

// Takes the first source that is set: key file, then key ID with issuer and P8, then portal
// cookies. A key file that cannot be read is an error and does not fall through to the next
// source. With no source set, found stays false and the payload empty.
base::Result<EnvCredentials> envCredentialLoginPayload() {
  EnvCredentials c;
  std::string keyID = env("KEY_ID"), issuerID = env("ISSUER_ID");
  auto withTeam = [&](json::Object& p) {
    if (!opts.Team.empty()) p["team_id"] = opts.Team;
  };
  if (std::string file = apiKeyFile(); !file.empty()) {
    auto content = readWhole(file);
    if (!content.ok()) return usageErr("读取 API Key 文件失败: {}", content.error());
    std::string text(base::TrimSpace(*content));
    c.payload["mode"] = "apikey";
    c.payload["api_key_file"] = file;
    c.payload["key_id"] = keyID;
    c.payload["issuer_id"] = issuerID;
    withTeam(c.payload);
    c.keyID = keyID;
    // JSON is recognised by its first character or by the file name; other text is sent as the P8
    // key itself.
    if (base::HasPrefix(text, "{") || base::HasSuffix(base::ToLower(file), ".json")) {
      c.payload["api_key_json"] = text;
      // The key_id inside the file replaces the variable's for matching saved accounts only; the
      // payload still carries the variable's. Text that does not parse is sent as it is.
      if (auto doc = json::Parse(text); doc.ok()) {
        if (const json::Value* k = doc->find("key_id"); k && k->isString() && !k->asString()->empty()) {
          c.keyID = *k->asString();
        }
      }
    } else {
      c.payload["p8"] = text;
    }
    c.found = true;
    return c;
  }
  std::string p8Path = env("P8_PATH"), p8Text = env("P8");
  if (!keyID.empty() && !issuerID.empty() && (!p8Path.empty() || !p8Text.empty())) {
    std::string key = p8Text;
    // With both set, the file's content replaces the key given as text.
    if (!p8Path.empty()) {
      auto content = readWhole(p8Path);
      if (!content.ok()) return usageErr("读取 P8 私钥文件失败: {}", content.error());
      key = std::string(base::TrimSpace(*content));
    }
    c.payload["mode"] = "apikey";
    c.payload["key_id"] = keyID;
    c.payload["issuer_id"] = issuerID;
    c.payload["p8"] = key;
    c.payload["api_key_file"] = p8Path;
    withTeam(c.payload);
    c.keyID = keyID;
    c.found = true;
    return c;
  }
  if (std::string cookies = env("PORTAL_COOKIES"); !cookies.empty()) {
    c.appleID = base::FirstNonEmpty({opts.Account, env("APPLE_ID"), kPlaceholderAppleID});
    c.payload["mode"] = "web";
    c.payload["apple_id"] = c.appleID;
    c.payload["portal_cookies"] = cookies;
    withTeam(c.payload);
    c.found = true;
    return c;
  }
  return c;
}

EnvCredentialPlan planEnvCredentials() {
  EnvCredentialPlan p;
  if (!hasEnvCredentials()) return p;
  auto ec = envCredentialLoginPayload();
  // A failed read is kept in err for the caller to show, and found stays false.
  if (!ec.ok()) {
    p.err = ec.error();
    return p;
  }
  p.found = ec->found;
  const json::Value* mode = ec->payload.count("mode") ? &ec->payload.at("mode") : nullptr;
  p.apiKey = mode && mode->stringOr("") == "apikey";
  p.describe = p.apiKey ? "environment API key " + ec->keyID : "environment web session";
  return p;
}

// List order decides before field order: an earlier account whose team name matches beats a later
// one whose Apple ID does. Blank input returns early, as it would otherwise equal an empty field.
std::string matchSavedAccount(const std::vector<accountRecord>& accounts, const std::string& wanted) {
  std::string w = base::ToLower(base::TrimSpace(wanted));
  if (w.empty()) return "";
  for (const auto& a : accounts) {
    for (const std::string* f : {&a.AppleID, &a.ID, &a.KeyID, &a.DisplayName, &a.TeamID, &a.TeamName}) {
      if (base::ToLower(*f) == w) return a.ID;
    }
  }
  return "";
}

base::Error applyGlobalSelection(const Client& c) {
  bool creds = hasEnvCredentials();
  if (!opts.Account.empty() || creds) {
    auto raw = c.Do("GET", "/api/accounts");
    if (!raw.ok()) return classifyRemote(raw.error());
    accountList list;
    TRY(decodeData(*raw, list));
    std::string chosen;
    if (!opts.Account.empty()) chosen = matchSavedAccount(list.Accounts, opts.Account);
    // An account name that matches nothing falls through to the environment credentials when there
    // are some.
    if (chosen.empty() && creds) {
      EnvCredentials ec = TRY(envCredentialLoginPayload());
      if (ec.found) {
        // A saved key is reused instead of logging in again: with AB12 and CD34 saved, key ID cd34
        // picks the second account.
        if (!ec.keyID.empty()) {
          for (const auto& a : list.Accounts) {
            if (a.HasAPIKey && base::EqualFold(a.KeyID, ec.keyID)) { chosen = a.ID; break; }
          }
        } else if (!ec.appleID.empty()) {
          // Cookies given without an Apple ID carry the placeholder, which accepts the first
          // account with a portal session.
          bool placeholder = ec.appleID == kPlaceholderAppleID;
          for (const auto& a : list.Accounts) {
            if (a.HasPortalSession && (placeholder || base::EqualFold(a.AppleID, ec.appleID))) {
              chosen = a.ID;
              break;
            }
          }
        } else if (!list.ActiveAccountID.empty()) {
          for (const auto& a : list.Accounts) {
            if (a.ID == list.ActiveAccountID && a.HasAPIKey) { chosen = a.ID; break; }
          }
        }
        if (chosen.empty()) {
          auto r = c.Do("POST", "/api/login", json::Value(ec.payload));
          if (!r.ok()) return classifyRemote(r.error());
          chosen = kAutoLoggedIn;
        }
      }
    }
    if (!opts.Account.empty() || !chosen.empty()) {
      // Reached when the requested account matched nothing and no login took place.
      if (chosen.empty()) {
        return ExitErrorf(3, fmt::format("未找到账号 {}，请先 login 或在 vellumar.yaml 中修正 account",
                                         base::Quote(opts.Account)));
      }
      if (chosen != kAutoLoggedIn && chosen != list.ActiveAccountID) {
        auto r = c.Do("POST", "/api/accounts/" + base::PathEscape(chosen) + "/activate", json::Value(json::Object{}));
        if (!r.ok()) return classifyRemote(r.error());
      }
    }
  }
  // Comes after the account, since the teams listed are those of the account now active.
  if (!opts.Team.empty()) {
    auto raw = c.Do("GET", "/api/account/teams");
    if (!raw.ok()) return classifyRemote(raw.error());
    teamList list;
    TRY(decodeData(*raw, list));
    std::string wanted = base::ToLower(base::TrimSpace(opts.Team));
    std::string matched;
    bool found = false;
    for (const auto& t : list.Teams) {
      if (base::ToLower(t.ID) == wanted || base::ToLower(t.Name) == wanted) {
        matched = t.ID;
        found = true;
        break;
      }
    }
    if (!found) return ExitErrorf(3, fmt::format("当前账号下未找到团队 {}", base::Quote(opts.Team)));
    if (matched != list.ActiveTeamID) {
      auto r = c.Do("POST", "/api/account/teams/" + base::PathEscape(matched) + "/activate",
                    json::Value(json::Object{}));
      if (!r.ok()) return classifyRemote(r.error());
    }
  }
  return {};
}

}  // namespace vellumar::cli
