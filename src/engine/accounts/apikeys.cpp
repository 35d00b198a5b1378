// App Store Connect API keys: import (the .p8 text with its ids, or an
// AuthKey JSON document) with its live check and team discovery, the check
// of pasted portal cookies that sign-in shares, and the key list, export,
// deletion and creation of the active account.
//
// The private key text leaves the engine only through the export, which
// exists to hand the key back to its owner.
#include <algorithm>

#include <re2/re2.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/iris.h"
#include "apple/jwt.h"
#include "apple/portal.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "certutil/certutil.h"
#include "certutil/describe.h"
#include "crypto/crypto.h"
#include "engine/accounts/apikeys.h"
#include "engine/core/envelope.h"
#include "engine/core/gateway.h"
#include "net/content_disposition.h"
#include "engine/accounts/account_services.h"
#include "inspect/inspect.h"
#include "store/store.h"

namespace vellumar::engine {

// Brings App Store Connect keys into the store and hands them out again. An import gathers the ids
// and key text, in live mode tries the key against Apple and looks up its team, then writes the
// account record and after it the secret. A creation gets a key through the web client, or makes
// one locally in demo mode, and files it under the active account. List, export and deletion work
// on the active account. Record and secret are separate writes joined by the account id, so their
// order matters; the caches are emptied once both are saved.
VELLUMAR_JSON_DEFINE(apiKeyImportRequest);

namespace {

// One budget for a whole check: verifyASCKeyLive uses a single context for the app listing and the
// team lookup, so a listing that takes 12 s leaves 8 s for the lookup.
constexpr auto kLiveCheckDeadline = std::chrono::seconds(20);

// The AuthKey JSON document: keys read in any letter case.
struct authKeyDocument {
  // Two slots for each value, because key_id and keyId differ by more than letter case.
  // importAPIKey takes the first that isn't empty, snake_case before camelCase.
  std::string KeyID, KeyIDCamel, IssuerID, IssuerIDCamel, TeamID, TeamIDCamel, TeamName, TeamNameCamel;
  // Three names for the private key text, tried in this order.
  std::string Key, PrivateKey, P8;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("key_id", &authKeyDocument::KeyID),       Field("keyId", &authKeyDocument::KeyIDCamel),
        Field("issuer_id", &authKeyDocument::IssuerID), Field("issuerId", &authKeyDocument::IssuerIDCamel),
        Field("team_id", &authKeyDocument::TeamID),     Field("teamId", &authKeyDocument::TeamIDCamel),
        Field("team_name", &authKeyDocument::TeamName), Field("teamName", &authKeyDocument::TeamNameCamel),
        Field("key", &authKeyDocument::Key),            Field("private_key", &authKeyDocument::PrivateKey),
        Field("p8", &authKeyDocument::P8),
    };
  }
};

// The export's JSON form, members in alphabetical order.
struct authKeyExport {
  // The export fills Key and PrivateKey with the same text. authKeyDocument reads all four member
  // names, so an exported document can be imported again.
  std::string IssuerID, Key, KeyID, PrivateKey;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("issuer_id", &authKeyExport::IssuerID), Field("key", &authKeyExport::Key),
                      Field("key_id", &authKeyExport::KeyID), Field("private_key", &authKeyExport::PrivateKey)};
  }
};

struct apiKeyCreateRequest {
  std::string Nickname;
  std::vector<std::string> Roles;
  // Optional, so that a missing all_apps, which counts as true, differs from an explicit false.
  std::optional<bool> AllApps;
  std::string TeamID, TeamName;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("nickname", &apiKeyCreateRequest::Nickname), Field("roles", &apiKeyCreateRequest::Roles),
                      Field("all_apps", &apiKeyCreateRequest::AllApps), Field("team_id", &apiKeyCreateRequest::TeamID),
                      Field("team_name", &apiKeyCreateRequest::TeamName)};
  }
};

VELLUMAR_JSON_DECLARE(authKeyDocument);
VELLUMAR_JSON_DEFINE(authKeyDocument);
VELLUMAR_JSON_DECLARE(authKeyExport);
VELLUMAR_JSON_DEFINE(authKeyExport);
VELLUMAR_JSON_DECLARE(apiKeyCreateRequest);
VELLUMAR_JSON_DEFINE(apiKeyCreateRequest);


// Takes exactly ten characters from A-Z and 0-9: A1B2C3D4E5 fits, while a1b2c3d4e5 or a
// nine-character text doesn't. discoverASCTeam uses it to pick team ids out of fields that can
// hold other text. The pattern is compiled once, on first use.
bool isTeamIDShape(std::string_view s) {
  static const RE2 re("^[A-Z0-9]{10}$", RE2::Quiet);
  return RE2::FullMatch(s, re);
}

std::string defaultKeyFile(std::string_view keyID) { return "AuthKey_" + std::string(keyID) + ".p8"; }
std::string defaultTeamName(std::string_view teamID) { return "Team " + std::string(teamID); }

// Needs an account with a team id, which both callers check first; an empty one would give a team
// with no id and the name "Team ". An account with id TB and no team name gives "Team TB".
model::Team companyTeam(const model::Account& a) {
  model::Team t;
  t.ID = a.TeamID;
  t.Name = base::FirstNonEmpty({a.TeamName, defaultTeamName(a.TeamID)});
  t.Status = model::kTeamStatusActive;
  t.Type = kTeamTypeCompany;
  return t;
}

// A case-sensitive substring search, used by the live checks to recognise status codes inside
// error texts.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

void APIKeyHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apikeys", this, &APIKeyHandlers::handleAPIKeyList);
  t.route("POST /api/account/apikeys/create", this, &APIKeyHandlers::handleAPIKeyCreate);
  t.route("POST /api/account/apikeys/import", this, &APIKeyHandlers::handleAPIKeyImport);
  t.route("GET /api/account/apikeys/export", this, &APIKeyHandlers::handleAPIKeyExport);
  t.route("DELETE /api/account/apikeys", this, &APIKeyHandlers::handleAPIKeyDelete);
}

// ---- import ----

void APIKeyHandlers::handleAPIKeyImport(net::ResponseWriter& w, net::Request& r) {
  apiKeyImportRequest req;
  if (auto err = decodeJSON(r, req)) return writeErr(w, 400, err.message());
  // The pairs point into req, and the first field over its limit ends the request with a 400. The
  // key and JSON texts are not among the fields checked here.
  for (auto [field, value] : {std::pair{"display_name", &req.DisplayName}, std::pair{"key_id", &req.KeyID},
                              std::pair{"issuer_id", &req.IssuerID}, std::pair{"team_id", &req.TeamID},
                              std::pair{"team_name", &req.TeamName}, std::pair{"file_name", &req.FileName}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  auto got = importAPIKey(eng_, r.Ctx, req);
  if (!got.ok()) return writeAuthErr(w, got.error());
  // A successful import makes its account the active one, so answers cached until now may belong
  // to another account.
  eng_.invalidateAllCaches();
  json::Object o;
  o["account"] = valueOf(got->second);
  o["file_name"] = got->first;
  o["validated"] = true;
  o["mode"] = modeName(eng_.IsDemo());
  writeData(w, 200, json::Value(std::move(o)));
}

// Works in four steps: gather the values, check the key, write the account record, save the secret
// under that record's id. An account that already has this key id is updated in place, otherwise a
// new one is added, and either way it becomes active. A failure before the Mutate leaves the store
// as it was. The result pairs the file name with the stored account.
base::Result<std::pair<std::string, model::Account>> importAPIKey(EngineContext& eng, const base::Context& ctx,
                                                                  const apiKeyImportRequest& req) {
  bool demo = eng.IsDemo();
  std::string keyText = base::FirstNonEmpty({req.P8, req.PrivateKey});
  std::string jsonText(base::TrimSpace(req.JSON));
  // A JSON document pasted into the key field is known by its leading "{", since PEM text begins
  // with dashes. It is used only if the JSON field is blank, and keyText is cleared so that the
  // document isn't taken for the key itself further down.
  if (jsonText.empty() && base::HasPrefix(base::TrimSpace(keyText), "{")) {
    jsonText = base::TrimSpaceCopy(keyText);
    keyText.clear();
  }
  std::string keyID = req.KeyID, issuerID = req.IssuerID, teamID = req.TeamID, teamName = req.TeamName;
  if (!jsonText.empty()) {
    auto doc = json::Unmarshal<authKeyDocument>(jsonText);
    if (!doc.ok()) return base::Wrapf("AuthKey JSON 解析失败：{}", doc.error());
    // The request's values go first and the document fills the gaps: with key id K1 in the request
    // and K2 in the document, K1 is used.
    keyID = base::FirstNonEmpty({keyID, doc->KeyID, doc->KeyIDCamel});
    issuerID = base::FirstNonEmpty({issuerID, doc->IssuerID, doc->IssuerIDCamel});
    teamID = base::FirstNonEmpty({teamID, doc->TeamID, doc->TeamIDCamel});
    teamName = base::FirstNonEmpty({teamName, doc->TeamName, doc->TeamNameCamel});
    keyText = base::FirstNonEmpty({keyText, doc->Key, doc->PrivateKey, doc->P8});
  }
  // Trimmed after the merge, so that values from either source lose pasted line breaks, and text
  // made of blanks alone fails the checks below.
  for (std::string* s : {&keyID, &issuerID, &teamID, &teamName, &keyText}) *s = base::TrimSpaceCopy(*s);
  if (keyText.empty()) return base::Error::New("缺少 .p8 私钥内容（PEM）");
  if (keyID.empty()) return base::Error::New("缺少 Key ID");
  if (issuerID.empty()) return base::Error::New("缺少 Issuer ID");
  // Runs before the network check and in demo mode too, so an unusable key is turned down without
  // a request to Apple.
  if (auto err = validateP8(keyText)) return base::Wrapf("API Key 校验失败：{}", err);
  std::string fileName = base::FirstNonEmpty({req.FileName, defaultKeyFile(keyID)});

  if (!demo) {
    // verifyASCKeyLive prefers the id and name passed in to the ones it discovers, so taking over
    // its result keeps what the caller sent. The id can still be empty if nothing was found, hence
    // the checks inside the Mutate.
    auto team = verifyASCKeyLive(eng, ctx, keyID, issuerID, keyText, teamID, teamName);
    if (!team.ok()) return team.error();
    teamID = team->ID;
    teamName = team->Name;
  }
  if (!eng.Store) return base::Error::New("保存账号失败");

  model::Account stored;
  base::Time now = base::Time::Now().UTC();
  auto err = eng.Store->Mutate([&](store::State& st) -> base::Error {
    std::string previous = st.ActiveAccountID;
    for (auto& a : st.Accounts) {
      // The key id decides whether this is a known key: importing it again updates the account
      // that has it instead of adding a second one.
      if (a.KeyID != keyID) continue;
      a.IssuerID = issuerID;
      a.Mode = model::kModeAPIKey;
      a.HasAPIKey = true;
      a.APIKeyFile = fileName;
      a.LastUsedAt = now;
      // Without a team id, the team stored by an earlier import stays.
      if (!teamID.empty()) {
        a.TeamID = teamID;
        a.TeamName = base::FirstNonEmpty({teamName, a.TeamName, defaultTeamName(teamID)});
      }
      // Must follow the team name assignment, as it falls back on that value. A display name
      // stored earlier goes before the team name.
      a.DisplayName = base::FirstNonEmpty({req.DisplayName, a.DisplayName, a.TeamName, "API Key " + keyID});
      st.ActiveAccountID = a.ID;
      // Copied after the fields are set, because the secret write and the reply use this copy
      // outside the lambda.
      stored = a;
      if (!demo) {
        // previous was read before this account was made active, so importing the active account's
        // own key again keeps its synced lists.
        if (previous != a.ID) store::ClearRemoteCaches(st);
        if (!stored.TeamID.empty()) upsertTeam(st.Teams, companyTeam(stored));
      }
      return {};
    }
    std::string tid = teamID, tname = teamName;
    // No lookup ran in demo mode, so the first stored team is used if the request named none.
    if (demo && tid.empty() && !st.Teams.empty()) {
      tid = st.Teams.front().ID;
      tname = st.Teams.front().Name;
    }
    model::Account a;
    a.Mode = model::kModeAPIKey;
    a.Remember = true;
    a.HasAPIKey = true;
    a.KeyID = keyID;
    a.IssuerID = issuerID;
    a.TeamID = tid;
    a.TeamName = tname;
    a.DisplayName = base::FirstNonEmpty({req.DisplayName, tname, "API Key " + keyID});
    a.LastUsedAt = now;
    a.APIKeyFile = fileName;
    if (!demo) {
      // A new account can't be the previous one, so a previous id that isn't empty is enough to
      // mean a switch.
      if (!previous.empty()) store::ClearRemoteCaches(st);
      if (!tid.empty()) upsertTeam(st.Teams, companyTeam(a));
    }
    a.ID = TRY(base::NewLocalID("acct"));
    st.Accounts.push_back(a);
    st.ActiveAccountID = a.ID;
    stored = std::move(a);
    return {};
  });
  if (err) return err;
  // Both paths through the lambda set an account with an id. Without one, the secret below would
  // be filed under no account.
  if (stored.ID.empty()) return base::Error::New("保存账号失败");
  // Loads the existing secret and replaces just the .p8, so portal cookies held by the same
  // account survive. This has to wait for the Mutate, since a new account gets its id there.
  model::AccountSecret secret = eng.Store->AccountSecret(stored.ID);
  secret.P8PEM = keyText;
  if (auto serr = eng.Store->SetAccountSecret(stored.ID, secret)) return serr;
  return std::pair{fileName, stored};
}

// ---- live checks ----

base::Result<discoveredTeam> verifyASCKeyLive(EngineContext& eng, const base::Context& ctx, std::string_view keyID,
                                              std::string_view issuerID, std::string_view p8, std::string_view teamID,
                                              std::string_view teamName) {
  auto api = apple::NewASCProxy(std::string(keyID), std::string(issuerID), std::string(p8), eng.proxySetting());
  if (!api.ok()) return api.error();
  if (!eng.ASCBaseURL.empty()) api->BaseURL = eng.ASCBaseURL;
  // Closes the client's idle connections on each way out, as the client serves this one check. It
  // holds a reference, so it is declared after api and destroyed before it.
  struct closer {
    const apple::ASC& c;
    ~closer() { c.Client.CloseIdleConnections(); }
  } closeAtEnd{*api};
  base::Context checkCtx = ctx.WithTimeout(kLiveCheckDeadline);
  // The listing is a probe: if it succeeds, Apple has accepted the key, and the apps themselves go
  // unused.
  auto apps = api->ListApps(checkCtx);
  if (!apps.ok()) {
    const std::string& text = apps.error().message();
    // The status is looked for in the message text. A 401 or 403 means that the key was refused
    // and gets the errAppleCredentialCheck prefix; other failures, such as a timeout, are reported
    // as a connection problem.
    if (containsAny(text, {"HTTP 401", "HTTP 403"}))
      return base::Wrapf("{}: App Store Connect API Key 认证失败，请检查 Key ID / Issuer ID / .p8 私钥及权限：{}",
                         errAppleCredentialCheck, text);
    return base::Wrapf("App Store Connect 连通性校验失败：{}", apps.error());
  }
  // Runs even if the caller named a team, since the id or the name may be missing. It can't fail
  // the check: finding nothing just leaves the fields empty.
  discoveredTeam found = discoverASCTeam(checkCtx, *api);
  discoveredTeam out;
  out.ID = base::FirstNonEmpty({base::TrimSpace(teamID), found.ID});
  out.Name = base::FirstNonEmpty({base::TrimSpace(teamName), found.Name});
  out.ID = base::TrimSpaceCopy(out.ID);
  out.Name = base::TrimSpaceCopy(out.Name);
  // A1B2C3D4E5 without a name becomes "Team A1B2C3D4E5". Without an id the name stays as it is,
  // perhaps empty.
  if (!out.ID.empty() && out.Name.empty()) out.Name = defaultTeamName(out.ID);
  return out;
}

// Here the team listing is both the probe and the result. An answer without usable teams counts as
// a refused credential, so on success the caller has at least one team.
base::Result<std::vector<model::Team>> verifyPortalCookiesLive(EngineContext& eng, const base::Context& ctx,
                                                               std::string_view cookies) {
  auto portal = apple::NewPortalProxy("", std::string(cookies), eng.proxySetting());
  if (!portal.ok()) return portal.error();
  if (!eng.PortalBaseURL.empty()) (*portal)->BaseURL = eng.PortalBaseURL;
  std::shared_ptr<apple::Portal> client = *portal;
  struct closer {
    std::shared_ptr<apple::Portal> c;
    ~closer() { c->Client.CloseIdleConnections(); }
  } closeAtEnd{client};
  auto listed = client->ListTeams(ctx.WithTimeout(kLiveCheckDeadline));
  if (!listed.ok()) {
    const std::string& text = listed.error().message();
    // An expired session can be reported in words instead of a status code, hence the extra text.
    if (containsAny(text, {"session expired", "HTTP 401", "HTTP 403"}))
      return base::Wrapf("{}: Developer Portal Cookie 验证失败：{}", errAppleCredentialCheck, text);
    return base::Wrapf("Developer Portal Cookie 验证失败：{}", listed.error());
  }
  // Merging into an empty list turns the portal's maps into teams. Maps without an id drop out and
  // repeated ids become one team, so the result can be empty even if the portal sent entries.
  auto teams = mergePortalTeams({}, *listed);
  if (teams.empty())
    return base::Wrapf("{}: Developer Portal Cookie 未返回任何开发团队（Cookie 可能已过期或账号未加入 Apple Developer Program）",
                       errAppleCredentialCheck);
  return teams;
}

// Tries three sources and stops at the first that gives a team id: the subject units of
// certificates, the seed ids of bundle ids, then the team_id of profiles. A failed listing or an
// unreadable entry only moves the search on.
discoveredTeam discoverASCTeam(const base::Context& ctx, const apple::ASC& api) {
  std::string remembered;
  if (auto certs = api.ListCertificates(ctx); certs.ok()) {
    for (const auto& c : *certs) {
      auto der = base::Base64Decode(base::TrimSpace(c.Attrs<apple::CertificateAttrs>().CertificateContent));
      if (!der.ok()) continue;
      auto cert = crypto::Certificate::ParseDER(*der);
      if (!cert.ok()) continue;
      auto orgs = certutil::SubjectOrganizations(*cert);
      std::string org = orgs.empty() ? std::string() : base::TrimSpaceCopy(orgs.front());
      // Keeps the first organisation seen, even from a certificate without a team id. If that one
      // names "Org A" and a bundle id later has the seed A1B2C3D4E5, the result is A1B2C3D4E5 with
      // "Org A".
      if (remembered.empty() && !org.empty()) remembered = org;
      for (const auto& unit : certutil::SubjectOrgUnits(*cert)) {
        std::string u = base::TrimSpaceCopy(unit);
        // The organisation on the same certificate goes before one remembered from an earlier
        // certificate.
        if (isTeamIDShape(u)) return {u, org.empty() ? remembered : org};
      }
    }
  }
  if (auto bundles = api.ListBundleIDs(ctx); bundles.ok()) {
    for (const auto& b : *bundles) {
      std::string seed = base::TrimSpaceCopy(b.Attrs<apple::BundleIDSeedAttrs>().SeedID);
      // Nothing here reads a name from a bundle id, so it can come only from the certificates
      // looked at before.
      if (isTeamIDShape(seed)) return {seed, remembered};
    }
  }
  if (auto profiles = api.ListProfilesWithIncluded(ctx); profiles.ok()) {
    for (const auto& p : profiles->Data) {
      auto bytes = base::Base64Decode(base::TrimSpace(p.Attrs<apple::ProfileAttrs>().ProfileContent));
      if (!bytes.ok()) continue;
      auto info = inspect::Inspect("profile.mobileprovision", *bytes, "");
      if (!info.ok()) continue;
      auto it = info->Info.find("team_id");
      // team_id is expected as an array. A missing member, another type or an empty array skips
      // the profile, which also makes the front() below valid.
      if (it == info->Info.end() || !it->second.asArray() || it->second.asArray()->empty()) continue;
      std::string id = base::TrimSpaceCopy(it->second.asArray()->front().stringOr(""));
      // A profile names its team outright, so any id that isn't blank will do and isTeamIDShape
      // isn't asked.
      if (id.empty()) continue;
      std::string name;
      if (auto n = info->Info.find("team_name"); n != info->Info.end()) name = n->second.stringOr("");
      return {id, base::TrimSpaceCopy(base::FirstNonEmpty({remembered, name}))};
    }
  }
  // A name can come back without an id, so a caller has to test the ID to know whether a team was
  // found.
  return {"", remembered};
}

// ---- list, export, deletion ----

void APIKeyHandlers::handleAPIKeyList(net::ResponseWriter& w, net::Request&) {
  // With nobody signed in this is still a 200, with an empty keys array and no active_account_id.
  // Otherwise the array has at most one entry.
  auto active = eng_.activeAccountRecord();
  json::Object o;
  json::Array keys;
  if (active) {
    std::string key = eng_.Store->AccountSecret(active->ID).P8PEM;
    // Either half is enough for an entry: a key id whose text is gone, or a text without its id.
    // has_key reports whether the text is stored, and the text itself stays out of the reply.
    if (!active->KeyID.empty() || !key.empty()) {
      json::Object e;
      e["account_id"] = active->ID;
      e["key_id"] = active->KeyID;
      e["issuer_id"] = active->IssuerID;
      e["file_name"] = base::FirstNonEmpty({active->APIKeyFile, defaultKeyFile(active->KeyID)});
      e["has_key"] = !key.empty();
      e["team_id"] = active->TeamID;
      keys.emplace_back(std::move(e));
    }
    o["active_account_id"] = active->ID;
  }
  o["keys"] = std::move(keys);
  writeData(w, 200, json::Value(std::move(o)));
}

void APIKeyHandlers::handleAPIKeyExport(net::ResponseWriter& w, net::Request& r) {
  auto active = eng_.activeAccountRecord();
  if (!active) return writeErr(w, 404, "请先登录账号");
  std::string key = eng_.Store->AccountSecret(active->ID).P8PEM;
  if (base::IsBlank(key)) return writeErr(w, 404, errNoASCKey.message());
  // Any value other than "json", whatever its letter case, gives the plain .p8 text.
  std::string format = base::ToLower(base::FirstNonEmpty({r.QueryValue("format"), "p8"}));
  std::string body, type, name;
  if (format == "json") {
    // The values are matched to authKeyExport by position: issuer id, key, key id, then the key
    // again as private_key.
    auto text = json::Marshal(authKeyExport{active->IssuerID, key, active->KeyID, key});
    // If Marshal failed, its error is passed on here, so the one check below covers both steps.
    auto indented = text.ok() ? json::Indent(*text) : text;
    if (!indented.ok()) return writeErr(w, 500, indented.error().message());
    body = std::move(*indented);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    type = "application/json";
    name = "AuthKey_" + active->KeyID + ".json";
  } else {
    body = key;
    type = "application/x-pem-file";
    // Built from the key id and not from the stored APIKeyFile, so a key imported under another
    // file name is still exported as AuthKey_<id>.p8.
    name = defaultKeyFile(active->KeyID);
  }
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Disposition", net::AttachmentDisposition(name));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void APIKeyHandlers::handleAPIKeyDelete(net::ResponseWriter& w, net::Request&) {
  auto active = eng_.activeAccountRecord();
  if (!active) return writeErr(w, 404, "请先登录账号");
  // Only the .p8 is cleared. Portal cookies in the same secret stay, and so does the account,
  // which remains active.
  model::AccountSecret secret = eng_.Store->AccountSecret(active->ID);
  secret.P8PEM.clear();
  // Goes before the record. If the Mutate below then fails, the record still names its key id
  // while the list reports has_key as false.
  if (auto err = eng_.Store->SetAccountSecret(active->ID, secret)) return writeErr(w, 500, err.message());
  // Starts as the copy read above, so the reply has an account to show even if the id is no longer
  // in the store by the time the Mutate runs.
  model::Account updated = *active;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    for (auto& a : st.Accounts) {
      if (a.ID != active->ID) continue;
      a.KeyID.clear();
      a.IssuerID.clear();
      a.APIKeyFile.clear();
      a.HasAPIKey = false;
      updated = a;
    }
    return {};
  });
  if (err) return writeErr(w, 500, err.message());
  eng_.invalidateAllCaches();
  json::Object o;
  o["account"] = valueOf(updated);
  o["deleted"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

// ---- creation ----

namespace {

// A P-256 key made here, for demo mode.
base::Result<apple::IssuedAPIKey> localAPIKey() {
  // App Store Connect tokens are signed with ES256, which needs a P-256 key.
  auto key = TRY(crypto::Key::GenerateEC("P-256"));
  std::string pem = certutil::PrivateKeyPEMAny(key);
  if (pem.empty()) return base::Error::New("encode private key failed");
  apple::IssuedAPIKey out;
  // Five random bytes make ten hex digits, for example 0A1B2C3D4E, the same length as Apple's key
  // ids.
  out.KeyID = base::ToUpper(base::HexEncode(TRY(base::RandomBytes(5))));
  out.IssuerID = TRY(base::NewUUID());
  out.P8PEM = std::move(pem);
  return out;
}

}  // namespace

// Obtains the key first and touches the store afterwards, so a failed creation leaves the saved
// accounts alone. Storing then runs in order: a key to be kept goes under a new id, the records
// change in one Mutate, and the new key text is saved last.
void APIKeyHandlers::handleAPIKeyCreate(net::ResponseWriter& w, net::Request& r) {
  if (!eng_.Store) return writeErr(w, 500, "no state store");
  apiKeyCreateRequest req;
  // An empty body is allowed: it arrives as the error "EOF", and the defaults below apply, with
  // the role ADMIN and access to all apps.
  if (auto err = decodeJSON(r, req); err && err.message() != "EOF") return writeErr(w, 400, err.message());
  for (auto [field, value] : {std::pair{"nickname", &req.Nickname}, std::pair{"team_id", &req.TeamID},
                              std::pair{"team_name", &req.TeamName}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  std::string nickname = base::FirstNonEmpty({req.Nickname, "Vellumar Key"});
  std::vector<std::string> roles = req.Roles.empty() ? std::vector<std::string>{"ADMIN"} : req.Roles;
  bool allApps = req.AllApps.value_or(true);

  apple::IssuedAPIKey issued;
  if (eng_.IsDemo()) {
    auto made = localAPIKey();
    if (!made.ok()) return writeErr(w, 500, made.error().message());
    issued = std::move(*made);
  } else {
    auto web = eng_.irisOrHybridClient(&r);
    if (!web.ok()) return writeAppleErrWithLogs(w, "", web.err, {});
    // Tested before CreateAPIKey, so no key is requested for a free account.
    if (web.account.Mode == model::kModeFree)
      return writeErr(w, 403, "免费个人账号不支持申请 App Store Connect API Key，请使用付费 Apple Developer 账号");
    auto created = web.client->CreateAPIKey(r.Ctx, nickname, roles, allApps);
    if (!created.ok()) return writeAppleErrWithLogs(w, "自动签发 App Store Connect API Key 失败：", created.error(), {});
    issued = std::move(*created);
  }
  std::string fileName = defaultKeyFile(issued.KeyID);
  model::Account stored;
  base::Time now = base::Time::Now().UTC();
  // Apple hands a .p8 out once: a key the active account holds now moves to
  // an account of its own (found again by its key id) before the new key
  // takes its place. Its secret is saved first, so no step loses it.
  std::optional<model::Account> kept;
  // An account without a key id has nothing to move, and the last comparison keeps a key from
  // being set aside in favour of itself.
  if (auto active = eng_.activeAccountRecord(); active && !active->KeyID.empty() && active->KeyID != issued.KeyID) {
    std::string oldKey = eng_.Store->AccountSecret(active->ID).P8PEM;
    // Becomes true if another account has the same key id together with its text, for example from
    // an import; a further copy would be a duplicate. A record whose text is gone doesn't count.
    bool elsewhere = false;
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      for (const auto& a : st.Accounts)
        if (a.ID != active->ID && a.KeyID == active->KeyID && !eng_.Store->AccountSecret(a.ID).P8PEM.empty())
          elsewhere = true;
      return {};
    });
    if (!base::IsBlank(oldKey) && !elsewhere) {
      model::Account k;
      auto id = base::NewLocalID("acct");
      if (!id.ok()) return writeErr(w, 500, id.error().message());
      k.ID = *id;
      k.Mode = model::kModeAPIKey;
      k.Remember = true;
      k.HasAPIKey = true;
      k.KeyID = active->KeyID;
      k.IssuerID = active->IssuerID;
      k.APIKeyFile = base::FirstNonEmpty({active->APIKeyFile, defaultKeyFile(active->KeyID)});
      k.TeamID = active->TeamID;
      k.TeamName = active->TeamName;
      k.DisplayName = "API Key " + active->KeyID;
      k.LastUsedAt = active->LastUsedAt;
      // Just the .p8 is copied. The active account keeps its own secret, cookies included.
      if (auto serr = eng_.Store->SetAccountSecret(k.ID, model::AccountSecret{oldKey, "", ""}))
        return writeErr(w, 500, serr.message());
      // Set only after the secret is saved, so the Mutate can't add this record without its key.
      kept = std::move(k);
    }
  }
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // Has to come before activeAccountIn: push_back may move the vector's elements, which would
    // leave the pointer a dangling.
    if (kept) st.Accounts.push_back(*kept);
    model::Account* a = activeAccountIn(st);
    if (!a) {
      model::Account fresh;
      fresh.ID = TRY(base::NewLocalID("acct"));
      fresh.Mode = model::kModeAPIKey;
      fresh.DisplayName = nickname;
      fresh.Remember = true;
      st.Accounts.push_back(fresh);
      st.ActiveAccountID = fresh.ID;
      // Points at the element in the list, not at the local fresh, so that the assignments below
      // reach the store.
      a = &st.Accounts.back();
    }
    a->KeyID = issued.KeyID;
    // If the new key came without an issuer id, the stored one stays.
    a->IssuerID = base::FirstNonEmpty({issued.IssuerID, a->IssuerID});
    a->HasAPIKey = true;
    a->APIKeyFile = fileName;
    if (!req.TeamID.empty()) a->TeamID = req.TeamID;
    if (!req.TeamName.empty()) a->TeamName = req.TeamName;
    a->LastUsedAt = now;
    stored = *a;
    return {};
  });
  if (err) {
    // The record was not saved, so the secret written for it in advance would belong to no
    // account. The old key is still in the active account's secret.
    if (kept) (void)eng_.Store->DeleteAccountSecret(kept->ID);
    return writeErr(w, 500, err.message());
  }
  // Loading first keeps the account's cookies. This is the write that replaces the old .p8, which
  // by now has an account of its own if it had to be kept.
  model::AccountSecret secret = eng_.Store->AccountSecret(stored.ID);
  secret.P8PEM = issued.P8PEM;
  if (auto serr = eng_.Store->SetAccountSecret(stored.ID, secret)) return writeErr(w, 500, serr.message());
  eng_.invalidateAllCaches();
  // The reply names the key and its file but leaves out the text, which the export route gives.
  json::Object o;
  o["account"] = valueOf(stored);
  o["key_id"] = stored.KeyID;
  o["issuer_id"] = stored.IssuerID;
  o["file_name"] = fileName;
  o["has_key"] = true;
  o["created"] = true;
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
