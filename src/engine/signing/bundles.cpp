// Bundle IDs and their capabilities: list with remote refresh, create (with
// the capabilities set on App Store Connect), read, rename and capability
// changes, delete, and the capability catalogue.
#include "apple/asc_resources.h"
#include "engine/signing/bundles.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "apple/asc.h"
#include "apple/freesign.h"
#include "apple/portal.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/signing/profile_types.h"
#include "engine/core/state_reply.h"
#include "engine/signing/signing_services.h"
#include "engine/core/static_tables.h"
#include "store/store.h"

namespace vellumar::engine {

using model::Bundle;

namespace {

// Serves the bundle ID routes and keeps the stored bundle list in step with Apple. Listing goes
// through syncBundlesRemote, which fetches from the service the active account can use and merges
// the answer into the state. Create, update and delete call Apple first and change the store
// second, so a refused remote call leaves the stored list as it was. Demo mode skips the remote
// half. A successful write invalidates the cached sync, so that the next listing does not rely on
// an older fetch.
json::Object capabilityRow(const char* key, const char* title, const char* description) {
  return json::Object{{"key", key}, {"title", title}, {"description", description}};
}

constexpr auto kBundlesFreshness = std::chrono::seconds(60);
// Shared by the list handler and the write handlers; with differing keys a write would no longer
// expire the cached sync.
constexpr std::string_view kBundlesKey = "bundles";

}  // namespace

// Keys are spelled the way normalizeBundleCapabilityType returns them. The handlers below do not
// check requested capabilities against this table, so a type missing here is still passed on.
const std::vector<json::Object> bundleCapabilities = {
    capabilityRow("PUSH_NOTIFICATIONS", "Push Notifications", "Receive remote notifications through APNs."),
    capabilityRow("IN_APP_PURCHASE", "In-App Purchase", "Sell virtual goods and subscriptions."),
    capabilityRow("APPLE_ID_AUTH", "Sign in with Apple", "Offer privacy-preserving sign in."),
    capabilityRow("APPLE_PAY", "Apple Pay", "Accept Apple Pay payments."),
    capabilityRow("ICLOUD", "iCloud", "Store data in CloudKit and iCloud containers."),
    capabilityRow("ASSOCIATED_DOMAINS", "Associated Domains", "Share credentials with your website."),
    capabilityRow("APP_GROUPS", "App Groups", "Share data between app and extensions."),
    capabilityRow("HEALTHKIT", "HealthKit", "Read and write health data."),
    capabilityRow("HOMEKIT", "HomeKit", "Control smart home accessories."),
    capabilityRow("WALLET", "Wallet", "Add passes to Apple Wallet."),
    capabilityRow("GAME_CENTER", "Game Center", "Leaderboards, achievements and multiplayer."),
    capabilityRow("MAPS", "Maps", "Embed Apple Maps in your app."),
    capabilityRow("DATA_PROTECTION", "Data Protection", "Use file-level encryption."),
    capabilityRow("NETWORK_EXTENSIONS", "Network Extensions", "Custom networking extensions."),
};

// Gives the spelling used for comparing and sending: " maps " becomes "MAPS", and
// "sign_in_with_apple" becomes "APPLE_ID_AUTH". Other names are only trimmed and upper-cased, not
// validated.
std::string normalizeBundleCapabilityType(std::string_view name) {
  std::string t = base::ToUpper(base::TrimSpace(name));
  if (t == "SIGN_IN_WITH_APPLE") return "APPLE_ID_AUTH";
  return t;
}

// Blank names are dropped; order and repeats stay, so {"maps", "", "MAPS"} gives {"MAPS", "MAPS"}.
std::vector<std::string> normalizeBundleCapabilities(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::string t = normalizeBundleCapabilityType(n); !t.empty()) out.push_back(std::move(t));
  return out;
}

// Tests the trimmed text only; a caller has to trim the value it goes on to use, as
// handleBundleCreate does.
bool validBundleIdentifier(std::string_view identifier) {
  return bundleIDPattern.Match(base::TrimSpace(identifier));
}

// The remote list decides which bundles exist, and the stored one fills in what the remote answer
// cannot tell. A stored bundle the answer lacks is dropped as deleted, unless it was created at or
// after since.
std::vector<Bundle> mergeBundles(const std::vector<Bundle>& stored, std::vector<Bundle> remote,
                                 bool listsCapabilities, base::Time since) {
  // The maps hold pointers into stored, which must not change until the merge is done. On a
  // repeated key the later entry wins.
  std::map<std::string, const Bundle*> byID, byIdentifier;
  for (const auto& s : stored) {
    byID[s.ID] = &s;
    byIdentifier[base::ToLower(s.Identifier)] = &s;
  }
  std::set<const Bundle*> used;
  for (auto& rec : remote) {
    const Bundle* match = nullptr;
    // The ID is tried first, then the identifier regardless of case. The second try catches a
    // bundle stored under a locally made ID: it is matched to its remote record and takes over
    // Apple's ID.
    if (auto it = byID.find(rec.ID); it != byID.end()) match = it->second;
    else if (auto i = byIdentifier.find(base::ToLower(rec.Identifier)); i != byIdentifier.end()) match = i->second;
    if (!match) continue;
    used.insert(match);
    // An empty list means "none" only when the source reports capabilities; otherwise it means
    // "not told", and the stored ones are kept.
    if (!listsCapabilities && rec.Capabilities.empty()) rec.Capabilities = match->Capabilities;
    if (!match->CreatedAt.IsZero()) rec.CreatedAt = match->CreatedAt;
  }
  // Example: a sync starts at 10:00:00 and a bundle is created at 10:00:02, too late for the
  // fetched answer. It is kept, while a missing one from 09:59 goes. Entries without a creation
  // time are dropped too, as their age is unknown.
  for (const auto& s : stored)
    if (!used.contains(&s) && !s.CreatedAt.IsZero() && !s.CreatedAt.Before(since)) remote.push_back(s);
  return remote;
}

// ---- refresh ----

base::Error syncBundlesRemote(EngineContext& eng, const base::Context& ctx) {
  if (!eng.Store) return errNotLoggedIn;
  // Taken before the fetch, so that a bundle created while the request is under way counts as
  // newer than the answer.
  base::Time started = base::Time::Now().UTC();
  auto acct = eng.activeAccountRecord();
  std::vector<Bundle> remote;
  bool listsCapabilities = false;
  // Free accounts use their own client; others prefer the App Store Connect API and fall back to
  // the portal when no API client is available.
  if (acct && acct->Mode == model::kModeFree) {
    auto fc = eng.freeProvisionClient();
    if (!fc.ok()) return fc.err;
    auto ids = fc.client->ListAppIDs(ctx, acct->TeamID);
    if (!ids.ok()) return ids.error();
    // Capabilities and creation time stay empty here; mergeBundles copies them from the stored
    // entry.
    for (const auto& a : *ids) remote.push_back(Bundle{a.AppIDID, a.Identifier, base::FirstNonEmpty({a.Name, a.Identifier}), {}, {}});
  } else if (auto api = eng.ascClient(); api.ok()) {
    // The include parameter returns the capability records beside the bundles, which saves a
    // request per bundle.
    auto list = api.client->DoListAll(ctx, "/v1/bundleIds?limit=200&include=bundleIdCapabilities&limit[bundleIdCapabilities]=50");
    if (!list.ok()) return list.error();
    // A bundle refers to its capabilities by record ID, so the types are indexed first. If the
    // included record "c1" has type MAPS, a bundle related to "c1" gets "MAPS"; an ID without an
    // included record is skipped.
    std::map<std::string, std::string> capType;
    for (const auto& inc : list->Included) {
      if (inc.Type != "bundleIdCapabilities") continue;
      std::string t = base::ToUpper(base::TrimSpace(inc.Attrs<apple::BundleIDCapabilityAttrs>().CapabilityType));
      if (!t.empty()) capType[inc.ID] = t;
    }
    for (const auto& r : list->Data) {
      auto a = r.Attrs<apple::BundleIDAttrs>();
      Bundle b{r.ID, a.Identifier, "", {}, {}};
      b.Name = base::FirstNonEmpty({a.Name, b.Identifier});
      for (const auto& id : r.RelIDs("bundleIdCapabilities"))
        if (auto it = capType.find(id); it != capType.end()) b.Capabilities.push_back(it->second);
      remote.push_back(std::move(b));
    }
    // From here an empty capability list is a real answer and may clear the stored one.
    listsCapabilities = true;
  } else {
    auto portal = eng.portalOrHybridClient();
    // With neither client available, the App Store Connect error is the one reported.
    if (!portal.ok()) return api.err;
    auto entries = portal.client->ListBundleIDs(ctx);
    if (!entries.ok()) return entries.error();
    for (const auto& e : *entries) {
      Bundle b;
      b.Identifier = anyString(e, "identifier");
      b.ID = base::FirstNonEmpty({anyString(e, "appIdId"), anyString(e, "id")});
      b.Name = base::FirstNonEmpty({anyString(e, "name"), b.Identifier});
      remote.push_back(std::move(b));
    }
  }
  // The network work is over by now, so the state is changed in one step, and a failed fetch
  // returns before touching it.
  return eng.Store->Mutate([&](store::State& st) -> base::Error {
    st.Bundles = mergeBundles(st.Bundles, std::move(remote), listsCapabilities, started);
    return {};
  });
}

// Enables the wanted capabilities the bundle lacks on App Store Connect and
// disables the ones it has beyond them.
static base::Error syncBundleCapabilitiesASC(const base::Context& ctx, const apple::ASC& api, std::string_view bundleID,
                                              const std::vector<std::string>& wanted) {
  // Works from what Apple has now, not from the stored list, which may be out of date.
  auto current = api.ListBundleIDCapabilities(ctx, bundleID);
  if (!current.ok()) return current.error();
  // Maps type to capability record ID, because enabling takes the type but disabling takes the
  // record ID. Records with a blank type are left out and so are not disabled.
  std::map<std::string, std::string> byType;
  for (const auto& c : *current)
    if (std::string t = base::ToUpper(base::TrimSpace(c.Attrs<apple::BundleIDCapabilityAttrs>().CapabilityType));
        !t.empty())
      byType[t] = c.ID;
  // Example: with MAPS and WALLET present and {"maps", "HOMEKIT"} wanted, HOMEKIT is enabled,
  // WALLET disabled and MAPS left alone. An empty wanted list disables each capability in byType.
  std::set<std::string> want;
  for (const auto& name : wanted) {
    std::string t = normalizeBundleCapabilityType(name);
    // A name given twice is enabled once.
    if (t.empty() || !want.insert(t).second) continue;
    if (byType.contains(t)) continue;
    // Enabling comes first and the first error ends the run, so a refused addition disables
    // nothing. Changes already made are not undone.
    if (auto r = api.EnableBundleIDCapability(ctx, bundleID, t); !r.ok()) return r.error();
  }
  for (const auto& [type, id] : byType) {
    if (want.contains(type)) continue;
    if (auto err = api.DisableBundleIDCapability(ctx, id)) return err;
  }
  return {};
}

// ---- routes ----

void BundleHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/bundle-capabilities", this, &BundleHandlers::handleBundleCapabilities);
  t.route("GET /api/account/bundles", this, &BundleHandlers::handleBundleList);
  t.route("POST /api/account/bundles", this, &BundleHandlers::handleBundleCreate);
  t.route("GET /api/account/bundles/{id}", this, &BundleHandlers::handleBundleGet);
  t.route("PUT /api/account/bundles/{id}", this, &BundleHandlers::handleBundleUpdate);
  t.route("DELETE /api/account/bundles/{id}", this, &BundleHandlers::handleBundleDelete);
}

void BundleHandlers::handleBundleCapabilities(net::ResponseWriter& w, net::Request&) {
  json::Array rows(bundleCapabilities.begin(), bundleCapabilities.end());
  writeData(w, 200, json::Value(std::move(rows)));
}

void BundleHandlers::handleBundleList(net::ResponseWriter& w, net::Request& r) {
  // Demo mode has no remote side, so the list comes straight from the store.
  if (!eng_.IsDemo()) {
    if (!eng_.refreshListCached(w, r, std::string(kBundlesKey), kBundlesFreshness, "Apple Bundle ID 同步失败：",
                           [this](const base::Context& ctx) { return syncBundlesRemote(eng_, ctx); }))
      return;
  }
  // The const auto& return type hands out the list by reference; a plain lambda would return a
  // copy.
  writeStateDataKept(w, r, eng_.Store, [](const store::State& st) -> const auto& { return st.Bundles; });
}

namespace {

struct bundleCreateBody {
  std::string Identifier, Name, Platform;
  std::vector<std::string> Capabilities;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("identifier", &bundleCreateBody::Identifier), Field("name", &bundleCreateBody::Name),
                      Field("platform", &bundleCreateBody::Platform),
                      Field("capabilities", &bundleCreateBody::Capabilities)};
  }
};
VELLUMAR_JSON_DECLARE(bundleCreateBody);
VELLUMAR_JSON_DEFINE(bundleCreateBody);

// An empty Name leaves the name alone, but an empty capability list is a valid wish to remove them
// all. That is why only Capabilities is optional.
struct bundleUpdateBody {
  std::string Name;
  std::optional<std::vector<std::string>> Capabilities;  // absent or null: unchanged
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &bundleUpdateBody::Name), Field("capabilities", &bundleUpdateBody::Capabilities)};
  }
};
VELLUMAR_JSON_DECLARE(bundleUpdateBody);
VELLUMAR_JSON_DEFINE(bundleUpdateBody);

std::string existsMessage(std::string_view identifier) {
  return "bundle identifier already exists: " + std::string(identifier);
}

}  // namespace

void BundleHandlers::handleBundleCreate(net::ResponseWriter& w, net::Request& r) {
  bundleCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // The pairs hold pointers, so the texts are checked without being copied.
  for (auto [field, value] : {std::pair{"name", &body.Name}, std::pair{"identifier", &body.Identifier}})
    if (auto msg = textTooLong(field, *value); !msg.empty()) return writeErr(w, 400, msg);
  std::string identifier = base::TrimSpaceCopy(body.Identifier);
  if (!validBundleIdentifier(identifier))
    return writeErr(w, 400, "invalid bundle identifier: use reverse-DNS, e.g. com.company.app");
  // The identifier stands in for a missing name, both at Apple and in the stored record.
  std::string name = base::FirstNonEmpty({body.Name, identifier});
  // Only the App Store Connect branch sends the platform.
  std::string platform = apple::NormalizeBundlePlatform(body.Platform);
  std::vector<std::string> caps = normalizeBundleCapabilities(body.Capabilities);
  bool demo = eng_.IsDemo();
  // Only demo mode refuses a duplicate up front. In live mode Apple decides, as the stored list
  // may still hold an identifier that was deleted there.
  if (demo && findInState<model::Bundle>(eng_.Store, &store::State::Bundles, [&](const model::Bundle& b) {
        return base::EqualFold(b.Identifier, identifier);
      }))
    return writeErr(w, 409, existsMessage(identifier));

  std::string remoteID;
  if (!demo) {
    auto acct = eng_.activeAccountRecord();
    if (acct && acct->Mode == model::kModeFree) {
      auto fc = eng_.freeProvisionClient(&r);
      if (!fc.ok()) return writeAppleErrWithLogs(w, "", fc.err, {});
      auto made = fc.client->AddAppID(r.Ctx, acct->TeamID, name, identifier);
      if (!made.ok()) return writeAppleErrWithLogs(w, "免费个人账号创建 App ID 失败：", made.error(), {});
      remoteID = made->AppIDID;
    } else if (auto api = eng_.ascClient(); api.ok()) {
      auto made = api.client->CreateBundleID(r.Ctx, name, identifier, platform);
      if (!made.ok()) return writeAppleErrWithLogs(w, "App Store Connect 创建 Bundle ID 失败：", made.error(), {});
      remoteID = made->ID;
      // Only this branch sets capabilities at Apple; on the others the requested ones are just
      // stored.
      if (!caps.empty() && !remoteID.empty()) {
        if (auto err = syncBundleCapabilitiesASC(r.Ctx, *api.client, remoteID, caps))
          return writeAppleErrWithLogs(w, "App Store Connect 配置 Bundle 能力失败：", err, {});
      }
    } else {
      auto portal = eng_.portalOrHybridClient(&r);
      if (!portal.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      auto made = portal.client->CreateBundleID(r.Ctx, name, identifier);
      if (!made.ok()) return writeAppleErrWithLogs(w, "Developer Portal 创建 Bundle ID 失败：", made.error(), {});
      // Either key may carry the ID, and appIdId is preferred when both do.
      remoteID = base::FirstNonEmpty({anyString(*made, "appIdId"), anyString(*made, "id")});
      // The portal answers the new App ID inside "appId"; without reading it
      // the record would carry a local id that Apple does not know.
      auto nested = made->find("appId");
      if (remoteID.empty() && nested != made->end())
        if (const json::Object* o = nested->second.asObject())
          remoteID = base::FirstNonEmpty({anyString(*o, "appIdId"), anyString(*o, "id")});
    }
  }

  Bundle rec;
  // Reached in demo mode, or when the remote answer carried no ID: the record still needs one,
  // since the other routes look bundles up by it. A later sync can replace it through the
  // identifier match.
  if (remoteID.empty()) {
    auto id = base::NewLocalID("bundle");
    if (!id.ok()) return writeErr(w, 500, id.error().message());
    remoteID = *id;
  }
  rec.ID = remoteID;
  rec.Identifier = identifier;
  rec.Name = name;
  rec.Capabilities = caps;
  // mergeBundles compares this time with the start of a sync, so without it a sync already under
  // way would drop the new bundle.
  rec.CreatedAt = base::Time::Now().UTC();
  base::Error err = eng_.Store ? base::Error() : base::Error::New("no state store");
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      for (auto& b : st.Bundles) {
        if (!base::EqualFold(b.Identifier, identifier)) continue;
        // Checked again inside Mutate, because another request may have added the identifier since
        // the first look.
        if (demo) return refuse(409, existsMessage(identifier));
        // Apple accepted it, so the stored entry of that identifier is stale.
        b = rec;
        return {};
      }
      st.Bundles.push_back(rec);
      return {};
    });
  }
  if (err) return writeMutateErr(eng_, w, err, "bundle not found");
  // Done only after the save succeeded; a failed one returns above.
  eng_.syncCache.invalidate({std::string(kBundlesKey)});
  writeData(w, 200, rec);
}

void BundleHandlers::handleBundleGet(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  auto b = findInState<model::Bundle>(eng_.Store, &store::State::Bundles,
                                      [&](const model::Bundle& x) { return x.ID == id; });
  if (b) return writeData(w, 200, *b);
  writeErr(w, 404, "bundle not found");
}

void BundleHandlers::handleBundleUpdate(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  bundleUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (auto msg = textTooLong("name", body.Name); !msg.empty()) return writeErr(w, 400, msg);
  std::string trimmedName = base::TrimSpaceCopy(body.Name);
  // A request that changes nothing skips Apple and goes on to the store lookup, which still
  // answers 404 for an unknown ID.
  if (!eng_.IsDemo() && (body.Capabilities || !trimmedName.empty())) {
    // Updates go through App Store Connect alone; unlike create and delete, there is no
    // free-account or portal branch.
    auto api = eng_.ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    if (!trimmedName.empty()) {
      if (auto err = api.client->UpdateBundleID(r.Ctx, id, trimmedName))
        return writeAppleErrWithLogs(w, "App Store Connect 更新 Bundle 名称失败：", err, {});
    }
    // Tests presence, not content: an empty list gets through and turns the capabilities off.
    if (body.Capabilities) {
      if (auto err = syncBundleCapabilitiesASC(r.Ctx, *api.client, id, *body.Capabilities))
        return writeAppleErrWithLogs(w, "App Store Connect 更新 Bundle 能力失败：", err, {});
    }
  }
  // Serves as both the found flag and the reply. It is a copy because the state's own record
  // should not be used after Mutate returns.
  std::optional<Bundle> changed;
  base::Error err;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      for (auto& b : st.Bundles) {
        if (b.ID != id) continue;
        if (!body.Name.empty()) b.Name = body.Name;
        if (body.Capabilities) b.Capabilities = normalizeBundleCapabilities(*body.Capabilities);
        changed = b;
      }
      return changed ? base::Error() : store::ErrNoStateChange;
    });
  }
  // Must come before the error check: for an unknown ID Mutate's callback returns
  // ErrNoStateChange, which would otherwise be answered with 500 instead of 404. A missing store
  // also ends here.
  if (!changed) return writeErr(w, 404, "bundle not found");
  // Not saved (the state was rolled back): not a success.
  if (err) return writeErr(w, 500, err.message());
  eng_.syncCache.invalidate({std::string(kBundlesKey)});
  writeData(w, 200, *changed);
}

void BundleHandlers::handleBundleDelete(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // Only a bundle ID of this account's list is deleted at Apple.
  if (!findInState<Bundle>(eng_.Store, &store::State::Bundles, [&](const Bundle& b) { return b.ID == id; }))
    return writeErr(w, 404, "bundle not found");
  if (!eng_.IsDemo()) {
    auto acct = eng_.activeAccountRecord();
    // Same choice of service as in create, so the ID goes to the kind of client that would have
    // issued it.
    if (acct && acct->Mode == model::kModeFree) {
      auto fc = eng_.freeProvisionClient(&r);
      if (!fc.ok()) return writeAppleErrWithLogs(w, "", fc.err, {});
      if (auto err = fc.client->DeleteAppID(r.Ctx, acct->TeamID, id))
        return writeAppleErrWithLogs(w, "免费个人账号删除 App ID 失败：", err, {});
    } else if (auto api = eng_.ascClient(); api.ok()) {
      if (auto err = api.client->DeleteBundleID(r.Ctx, id))
        return writeAppleErrWithLogs(w, "App Store Connect 删除 Bundle ID 失败：", err, {});
    } else {
      auto portal = eng_.portalOrHybridClient(&r);
      if (!portal.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
      if (auto err = portal.client->DeleteBundleID(r.Ctx, id))
        return writeAppleErrWithLogs(w, "Developer Portal 删除 Bundle ID 失败：", err, {});
    }
  }
  // Filled in by the callback and read after Mutate, when the state is no longer at hand.
  bool removed = false;
  std::vector<std::string> linked;
  base::Error err;
  if (eng_.Store) {
    err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
      // Looked up anew, since the bundle may have vanished from the state during the remote call.
      removed = std::erase_if(st.Bundles, [&](const Bundle& b) { return b.ID == id; }) > 0;
      if (!removed) return store::ErrNoStateChange;
      // Profiles of the deleted bundle are only reported to the client; their stored records stay.
      for (const auto& p : st.Profiles)
        if (p.BundleIDID == id) linked.push_back(p.ID);
      return {};
    });
  }
  if (err) return writeMutateErr(eng_, w, err, "bundle not found");
  if (!removed) return writeErr(w, 404, "bundle not found");
  // The profile list is expired as well, because profiles refer to the bundle by its ID.
  eng_.syncCache.invalidate({std::string(kBundlesKey), "profiles"});
  json::Object o;
  o["deleted"] = id;
  // With no linked profiles the field is null, not an empty array.
  o["linked_profiles"] = linked.empty() ? json::Value() : valueOf(linked);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
