// Customer-facing names and descriptions of a purchase per locale. Live
// reads ask App Store Connect every time and keep a copy on the record;
// writes reach App Store Connect first, entry by entry, each stored as soon
// as App Store Connect has it, the record then holding App Store Connect's
// whole list.
#include <algorithm>
#include <utility>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/commerce/commerce_services.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/text_limits.h"
#include "store/store.h"
#include "engine/core/state_reply.h"

namespace vellumar::engine {

using model::IAPLocalization;

namespace {

struct iapLocEntry {
  std::string ID, Locale, Name, Description;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("id", &iapLocEntry::ID), Field("locale", &iapLocEntry::Locale),
                      Field("name", &iapLocEntry::Name), Field("description", &iapLocEntry::Description)};
  }
};
VELLUMAR_JSON_DECLARE(iapLocEntry);
VELLUMAR_JSON_DEFINE(iapLocEntry);

struct iapLocBody {
  std::vector<iapLocEntry> Localizations;
  std::string Locale, Name, Description;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("localizations", &iapLocBody::Localizations), Field("locale", &iapLocBody::Locale),
                      Field("name", &iapLocBody::Name), Field("description", &iapLocBody::Description)};
  }
};
VELLUMAR_JSON_DECLARE(iapLocBody);
VELLUMAR_JSON_DEFINE(iapLocBody);

// The entries a write asks for, trimmed (ids as sent); the refusal text
// when there are none or one lacks a locale or name.
base::Result<std::vector<iapLocEntry>> writeEntries(const iapLocBody& body) {
  std::vector<iapLocEntry> entries;
  if (!body.Localizations.empty()) {
    entries = body.Localizations;
  } else if (!base::IsBlank(body.Locale)) {
    entries.push_back({"", body.Locale, body.Name, body.Description});
  } else {
    return base::Error::New("locale or localizations is required");
  }
  for (auto& e : entries) {
    e.Locale = base::TrimSpaceCopy(e.Locale);
    e.Name = base::TrimSpaceCopy(e.Name);
    e.Description = base::TrimSpaceCopy(e.Description);
    if (e.Locale.empty() || e.Name.empty()) return base::Error::New("each localization requires locale and name");
    if (auto bad = firstTextTooLong({{"locale", e.Locale}, {"name", e.Name}, {"description", e.Description, true}});
        !bad.empty())
      return base::Error::New(bad);
  }
  return entries;
}

// The purchase's localizations at App Store Connect; a 404 is none.
base::Result<std::vector<apple::ASCResource>> listIAPLocalizations(const remoteWrite& kit, const std::string& iapID) {
  auto listed = kit.asc().ListIAPLocalizations(kit.ctx(), iapID);
  if (!listed.ok() && apple::IsASCStatus(listed.error(), 404)) return std::vector<apple::ASCResource>{};
  return listed;
}

// The attributes a write sends.
json::Object sentAttributes(const apple::ASCWrite& write) {
  const json::Value* attrs = write.body ? write.body->find("data") : nullptr;
  attrs = attrs ? attrs->find("attributes") : nullptr;
  return attrs && attrs->asObject() ? *attrs->asObject() : json::Object{};
}

// A localization as App Store Connect holds it after a write: what it held
// before with what was sent laid over, then whatever its reply says.
apple::ASCResource merged(apple::ASCResource before, const json::Object& sent, const apple::ASCResource& reply) {
  for (const auto& [k, v] : sent) before.Attributes[k] = v;
  if (!reply.ID.empty()) before.ID = reply.ID;
  for (const auto& [k, v] : reply.Attributes) before.Attributes[k] = v;
  return before;
}

IAPLocalization localizationOf(const apple::ASCResource& res) {
  auto a = res.Attrs<apple::InAppPurchaseLocalizationAttrs>();
  return {res.ID, a.Locale, a.Name, a.Description};
}

std::vector<IAPLocalization> localizationsOf(const std::vector<apple::ASCResource>& listed) {
  std::vector<IAPLocalization> out;
  out.reserve(listed.size());
  for (const auto& res : listed) out.push_back(localizationOf(res));
  return out;
}

}  // namespace

std::vector<IAPLocalization> upsertIAPLocSlice(const std::vector<IAPLocalization>& list, std::string_view id,
                                               std::string_view locale, std::string_view name,
                                               std::string_view description) {
  std::vector<IAPLocalization> out = list;
  auto it = std::find_if(out.begin(), out.end(),
                         [&](const IAPLocalization& l) { return base::EqualFold(l.Locale, locale); });
  if (it == out.end()) {
    out.push_back({std::string(id), std::string(locale), std::string(name), std::string(description)});
    return out;
  }
  if (!id.empty()) it->ID = id;
  if (!name.empty()) it->Name = name;
  it->Description = description;
  return out;
}

void IAPHandlers::handleIAPLocalizationsGet(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  auto rec = findStoredIAP(eng_.Store, appID, iapID, &appFound);
  if (!appFound) return writeErr(w, 404, "app not found");
  if (!rec) return writeErr(w, 404, "iap not found");

  if (!iapLiveRule(eng_.IsDemo(), iapID)) {
    if (rec->Localizations.empty() && (!rec->DisplayName.empty() || !rec->Description.empty())) {
      // Shown, not stored: a purchase made before it had localizations
      // still tells the console what its customers see.
      IAPLocalization l;
      l.Locale = "en-US";
      l.Name = base::FirstNonEmpty({rec->DisplayName, rec->ReferenceName});
      l.Description = rec->Description;
      return writeData(w, 200, std::vector<IAPLocalization>{l});
    }
    return writeData(w, 200, rec->Localizations);
  }

  auto api = eng_.ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  std::vector<IAPLocalization> out;
  auto listed = api.client->ListIAPLocalizations(r.Ctx, iapID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 获取内购本地化失败：", listed.error(), {});
  if (listed.ok())
    for (const auto& res : *listed)
      out.push_back(localizationOf(res));
  if (eng_.Store)
    (void)eng_.Store->Mutate([&](store::State& st) -> base::Error {
      for (auto& p : st.IAPs)
        if (p.AppID == appID && p.ID == iapID) {
          p.Localizations = out;
          return {};
        }
      return store::ErrNoStateChange;
    });
  writeData(w, 200, out);
}

void IAPHandlers::handleIAPLocalizationsUpsert(net::ResponseWriter& w, net::Request& r) {
  iapLocBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  auto entries = writeEntries(body);
  if (!entries.ok()) return writeErr(w, 400, entries.error().message());
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  if (!findStoredIAP(eng_.Store, appID, iapID, &appFound) || !appFound) return writeErr(w, 404, "iap not found");

  remoteWrite kit(eng_, w, r, "App Store Connect 更新内购本地化失败：");
  model::IAP changed;
  // Stores the localizations as they stand and, when the purchase has no
  // display name yet, the first entry's name.
  auto storeList = [&](const std::vector<IAPLocalization>& list) {
    return kit.store(
        [&](store::State& st) -> base::Error {
          model::IAP* p = iapIn(st, appID, iapID);
          if (!p) return errNotFound;
          p->Localizations = list;
          if (p->DisplayName.empty()) p->DisplayName = entries->front().Name;
          changed = store::Clone(*p);
          return {};
        },
        errNotFound.message());
  };

  if (iapLiveRule(eng_.IsDemo(), iapID)) {
    if (!kit.connect()) return;
    // The localizations App Store Connect has, read fresh: the entries
    // update or join them, and the store takes the whole list, so a text a
    // colleague changed elsewhere is learnt rather than kept stale.
    auto listed = listIAPLocalizations(kit, iapID);
    if (!listed.ok()) return kit.fail(listed.error());
    std::vector<apple::ASCResource> remote = std::move(*listed);
    for (const auto& e : *entries) {
      auto at = std::find_if(remote.begin(), remote.end(),
                             [&](const apple::ASCResource& l) { return base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, e.Locale); });
      apple::ASCResource saved;
      if (at != remote.end()) {
        auto write = apple::writes::UpdateIAPLocalization(at->ID, e.Name, e.Description);
        json::Object sent = sentAttributes(write);
        auto err = kit.change(write, [&] { return kit.holds("/v1/inAppPurchaseLocalizations/" + base::PathEscape(at->ID), sent); },
                              {}, &saved);
        if (err) return kit.fail(err);
        *at = merged(*at, sent, saved);
      } else {
        bool first = true;
        auto made = kit.createOnce(
            "iaploc:" + iapID,
            [&]() -> base::Result<std::optional<apple::ASCResource>> {
              // The listing above is the first look; after an unknown
              // outcome App Store Connect is asked again.
              if (std::exchange(first, false)) return std::optional<apple::ASCResource>();
              auto again = TRY(listIAPLocalizations(kit, iapID));
              for (auto& l : again)
                if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, e.Locale)) return std::optional(std::move(l));
              return std::optional<apple::ASCResource>();
            },
            apple::writes::CreateIAPLocalization(iapID, e.Locale, e.Name, e.Description));
        if (!made.ok()) return kit.fail(made.error());
        apple::ASCResource fresh;
        fresh.Type = "inAppPurchaseLocalizations";
        fresh.Attributes["locale"] = e.Locale;
        remote.push_back(merged(fresh, sentAttributes(apple::writes::CreateIAPLocalization(iapID, e.Locale, e.Name,
                                                                                          e.Description)),
                                *made));
      }
      kit.did("saved the " + e.Locale + " localization of in-app purchase " + iapID);
      // Each entry App Store Connect took is stored at once: a failure of a
      // later one leaves the store agreeing with it.
      if (!storeList(localizationsOf(remote))) return;
    }
  } else {
    // Local ids are made before the Mutate: the callback must not fail half-way.
    for (auto& e : *entries) {
      if (!e.ID.empty()) continue;
      auto id = base::NewLocalID("iaploc");
      if (!id.ok()) return writeErr(w, 500, id.error().message());
      e.ID = *id;
    }
    auto stored = findStoredIAP(eng_.Store, appID, iapID);
    if (!stored) return writeErr(w, 404, "iap not found");
    if (!kit.store(
            [&](store::State& st) -> base::Error {
              model::IAP* p = iapIn(st, appID, iapID);
              if (!p) return errNotFound;
              for (const auto& e : *entries)
                p->Localizations = upsertIAPLocSlice(p->Localizations, e.ID, e.Locale, e.Name, e.Description);
              if (p->DisplayName.empty()) p->DisplayName = entries->front().Name;
              changed = store::Clone(*p);
              return {};
            },
            errNotFound.message()))
      return;
  }
  kit.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, changed);
}

}  // namespace vellumar::engine
