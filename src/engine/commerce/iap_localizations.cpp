// Customer-facing names and descriptions of a purchase per locale. Live
// reads ask App Store Connect every time and keep a copy on the record;
// writes reach App Store Connect first, entry by entry, then merge into the
// record in one Mutate.
#include <algorithm>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/commerce/iaps.h"
#include "engine/commerce/iaps_internal.h"
#include "engine/core/envelope.h"
#include "engine/core/server.h"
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

void Server::handleIAPLocalizationsGet(net::ResponseWriter& w, net::Request& r) {
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  auto rec = findStoredIAP(Store, appID, iapID, &appFound);
  if (!appFound) return writeErr(w, 404, "app not found");
  if (!rec) return writeErr(w, 404, "iap not found");

  if (!iapLiveRule(IsDemo(), iapID)) {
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

  auto api = ascClient();
  if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
  std::vector<IAPLocalization> out;
  auto listed = api.client->ListIAPLocalizations(r.Ctx, iapID);
  if (!listed.ok() && !apple::IsASCStatus(listed.error(), 404))
    return writeAppleErrWithLogs(w, "App Store Connect 获取内购本地化失败：", listed.error(), {});
  if (listed.ok())
    for (const auto& res : *listed)
      out.push_back({res.ID, res.AttrString("locale"), res.AttrString("name"), res.AttrString("description")});
  if (Store)
    (void)Store->Mutate([&](store::State& st) -> base::Error {
      for (auto& p : st.IAPs)
        if (p.AppID == appID && p.ID == iapID) {
          p.Localizations = out;
          return {};
        }
      return store::ErrNoStateChange;
    });
  writeData(w, 200, out);
}

void Server::handleIAPLocalizationsUpsert(net::ResponseWriter& w, net::Request& r) {
  iapLocBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  auto entries = writeEntries(body);
  if (!entries.ok()) return writeErr(w, 400, entries.error().message());
  std::string appID = r.PathValue("id"), iapID = r.PathValue("iapId");
  bool appFound = false;
  if (!findStoredIAP(Store, appID, iapID, &appFound) || !appFound) return writeErr(w, 404, "iap not found");

  if (iapLiveRule(IsDemo(), iapID)) {
    auto api = ascClient();
    if (!api.ok()) return writeAppleErrWithLogs(w, "", api.err, {});
    for (auto& e : *entries) {
      auto saved = api.client->UpsertIAPLocalization(r.Ctx, iapID, e.Locale, e.Name, e.Description);
      if (!saved.ok())
        return writeAppleErrWithLogs(w, "App Store Connect 更新内购本地化失败：", saved.error(), {});
      if (!saved->ID.empty()) e.ID = saved->ID;
    }
  }
  // Local ids are made before the Mutate: the callback must not fail half-way.
  for (auto& e : *entries) {
    if (!e.ID.empty()) continue;
    auto id = base::NewLocalID("iaploc");
    if (!id.ok()) return writeErr(w, 500, id.error().message());
    e.ID = *id;
  }
  model::IAP changed;
  auto err = mutateStoredIAP(Store, appID, iapID, [&](model::IAP& p) {
    for (const auto& e : *entries) p.Localizations = upsertIAPLocSlice(p.Localizations, e.ID, e.Locale, e.Name, e.Description);
    if (p.DisplayName.empty()) p.DisplayName = entries->front().Name;
  }, changed);
  if (base::Is(err, store::ErrSaveFailed)) return writeStoreErr(w, Store, err);
  if (err) return writeErr(w, 404, err.message());
  syncCache.invalidate({iapsSyncKey(appID)});
  writeData(w, 200, changed);
}

}  // namespace vellumar::engine
