// The write steps the custom page, experiment, Game Center, review and
// build-note handlers share on top of the write kit (core/remote_write.h):
// the stored row of the path's own app, fresh reads that settle what a
// change left at App Store Connect, look-ups for creations, and the delete
// and forget sequences of an app's row. Functions only; none keeps state.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apple/asc.h"
#include "base/error.h"
#include "base/result.h"
#include "engine/core/context.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/engagement/store_pages_internal.h"
#include "json/value.h"
#include "net/http.h"
#include "store/store.h"

namespace vellumar::engine::rows {

// The stored row of list with exactly this app and id (a copy); none for a
// row of another app.
template <class T>
std::optional<T> appRow(const store::Store* s, std::vector<T> store::State::*list, std::string_view appID,
                        std::string_view id) {
  return findInState<T>(s, list, [&](const T& v) { return v.AppID == appID && v.ID == id; });
}

template <class T>
T* appRowIn(std::vector<T>& list, std::string_view appID, std::string_view id) {
  for (auto& v : list)
    if (v.AppID == appID && v.ID == id) return &v;
  return nullptr;
}

// Puts rec in place of the row of its app and id, or appends it.
template <class T>
void putAppRow(std::vector<T>& list, T rec) {
  if (T* have = appRowIn(list, rec.AppID, rec.ID)) {
    *have = std::move(rec);
    return;
  }
  list.push_back(std::move(rec));
}

// The app's rows become fresh, in one Mutate; other apps' rows keep their
// place and order.
template <class T>
base::Error replaceAppRows(store::Store* s, std::vector<T> store::State::*list, std::string_view appID,
                           std::vector<T> fresh) {
  if (!s) return {};
  return s->Mutate([&](store::State& st) -> base::Error {
    auto& rows = st.*list;
    std::erase_if(rows, [&](const T& v) { return v.AppID == appID; });
    rows.insert(rows.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    return {};
  });
}

// The read side of an app's rows: 404 for an app not stored; live, the
// family's refresh through the sync cache first (forced by "refresh=1").
// False when the request ended there, answered.
bool readyToServe(EngineContext& eng, net::ResponseWriter& w, net::Request& r, const std::string& appID,
                  const std::string& key, base::Duration freshness, std::string_view prefix,
                  remoteSyncCache::Refresh refresh);

// A family's refresh of an app's rows: the app's App Store Connect id, the
// listing (App Store Connect's 404: no rows), each listed resource made a
// row by makeRow(resource, remote app id), and the app's stored rows
// replaced in one Mutate. An app not stored is no failure.
template <class T, class List, class Make>
base::Error refreshAppRows(EngineContext& eng, const base::Context& ctx, std::vector<T> store::State::*list,
                           const std::string& appID, List listRemote, Make makeRow) {
  auto app = appRecordInState(eng.Store, appID);
  if (!app) return {};
  auto api = eng.ascClient();
  if (!api.ok()) return api.err;
  auto remoteID = eng.resolveRemoteAppID(ctx, *api.client, *app);
  if (!remoteID.ok()) return remoteID.error();
  auto listed = listRemote(*api.client, *remoteID);
  if (!listed.ok()) return apple::IsASCStatus(listed.error(), 404) ? base::Error() : listed.error();
  std::vector<T> fresh;
  fresh.reserve(listed->size());
  for (const auto& res : *listed) fresh.push_back(makeRow(res, *remoteID));
  return replaceAppRows(eng.Store, list, appID, std::move(fresh));
}

// A fresh read of one resource: none when App Store Connect answers 404
// (it is gone); its other errors as they are.
base::Result<std::optional<apple::ASCResource>> readResource(const remoteWrite& kit, const std::string& path);

// Whether every attribute of attrs reads back at path as given: the check
// of an update's unknown outcome. The read lands in *seen (when given), so
// the store can take what App Store Connect holds now.
base::Result<bool> attributesHold(const remoteWrite& kit, const std::string& path, const json::Object& attrs,
                                  apple::ASCResource* seen = nullptr);

// Whether err is App Store Connect's 404 for the resource at path itself
// (a fresh read finds it gone), not for another one the request names.
bool goneRemotely(const remoteWrite& kit, const base::Error& err, const std::string& path);

// The look-up of a creation over a listing already read for the request:
// its first call answers from that listing, every later one (after an
// unknown outcome) reads it again through relist. pick chooses the object
// in a listing; none: there is none.
template <class Pick>
auto listedOnce(std::vector<apple::ASCResource> listed,
                std::function<base::Result<std::vector<apple::ASCResource>>()> relist, Pick pick) {
  return [listed = std::move(listed), relist = std::move(relist), pick = std::move(pick),
          first = true]() mutable -> base::Result<std::optional<apple::ASCResource>> {
    if (!first) listed = TRY(relist());
    first = false;
    return pick(listed);
  };
}

// The first resource of list whose text attribute (a member of its
// attribute struct) equals value (letter case ignored when fold).
bool textMatches(std::string_view have, std::string_view value, bool fold);
// Every resource of list whose text attribute equals value, in list order:
// what a creation under adoptOnly judges.
template <class A>
std::vector<apple::ASCResource> allWith(const std::vector<apple::ASCResource>& list, std::string A::*attr,
                                        std::string_view value, bool fold = false) {
  std::vector<apple::ASCResource> out;
  for (const auto& r : list)
    if (textMatches(r.Attrs<A>().*attr, value, fold)) out.push_back(r);
  return out;
}
// "<type> <id>" and the attributes named, as a conflict names what it
// found: `inAppPurchases 6400 (productId "p", inAppPurchaseType "CONSUMABLE")`.
std::string describeResource(const apple::ASCResource& r, std::initializer_list<std::string_view> attributes);
// Whether the stored row of this app and id was made through the engine
// (created_at set): what an earlier attempt of a creation left, not a row
// learnt from App Store Connect.
template <class Row>
bool madeHere(const store::Store* st, std::vector<Row> store::State::*rows, std::string_view appID,
              std::string_view id) {
  bool made = false;
  if (st)
    (void)st->View([&](const store::State& s) {
      for (const auto& row : s.*rows)
        if (row.AppID == appID && row.ID == id && !row.CreatedAt.IsZero()) made = true;
      return base::Error();
    });
  return made;
}
template <class A>
std::optional<apple::ASCResource> firstWith(const std::vector<apple::ASCResource>& list, std::string A::*attr,
                                            std::string_view value, bool fold = false) {
  for (const auto& r : list)
    if (textMatches(r.Attrs<A>().*attr, value, fold)) return r;
  return std::nullopt;
}

// One localization of a locale under a parent, made or brought to attrs
// once. App Store Connect holds one per locale (letter case ignored): the
// one it lists is adopted and patched with those of attrs it holds
// otherwise; else create is sent. A 404 listing reads as empty (nothing
// made yet); a parent gone for good refuses the creation.
struct localeWrite {
  std::string key;  // serialises racing creations of this locale
  std::string locale;
  std::function<base::Result<std::vector<apple::ASCResource>>()> list;
  apple::ASCWrite create;
  std::function<apple::ASCWrite(const std::string& id, const json::Object& attrs)> update;
  std::function<std::string(const std::string& id)> path;  // read back after an unknown outcome
  json::Object attrs;
};
// *listed ends as the latest listing read (without a localization made
// now); *created tells whether this call made it.
base::Result<apple::ASCResource> localeOnce(remoteWrite& kit, const localeWrite& lw,
                                            std::vector<apple::ASCResource>* listed, bool* created = nullptr);

// A listing that App Store Connect answers 404 for as empty.
base::Result<std::vector<apple::ASCResource>> emptyOn404(base::Result<std::vector<apple::ASCResource>> listed);

// The update of a child record (a page's localization, an experiment's
// treatment), settled after an unknown outcome by a fresh read of path
// (landing in *now when given). Deleted on the website: forget takes it
// out of the store and the answer is 404 notFound. False when the request
// was answered.
bool updateChild(remoteWrite& kit, net::ResponseWriter& w, const apple::ASCWrite& write, const std::string& path,
                 const json::Object& attrs, const std::function<base::Error(store::State&)>& forget,
                 std::string_view parentNotFound, std::string_view notFound, const std::string& cacheKey,
                 std::string doneText, apple::ASCResource* now = nullptr);

// The remote delete of a child record. One the store has not learnt yet
// is deleted only when App Store Connect lists it under its parent
// (listed; else 404 notFound, nothing sent); one already gone there counts
// as deleted. False when the request was answered.
bool deleteChild(remoteWrite& kit, net::ResponseWriter& w, bool stored,
                 const std::function<base::Result<std::vector<apple::ASCResource>>()>& listed, const std::string& id,
                 const apple::ASCWrite& write, const std::string& path, std::string_view notFound,
                 std::string doneText);

// The delete of an app's stored row (a custom page, an experiment): 404
// notFound with nothing sent when the path's app has no such row; then the
// remote step (none for a row made here), which settles itself through the
// kit; then the row leaves the store and cacheKey is invalidated.
template <class T>
void deleteAppRow(remoteWrite& kit, net::ResponseWriter& w, store::Store* s, std::vector<T> store::State::*list,
                  const std::string& appID, const std::string& id, std::string_view notFound,
                  const std::function<base::Error()>& remote, const std::string& cacheKey, const std::string& doneText) {
  if (!appRow(s, list, appID, id)) return writeErr(w, 404, notFound);
  if (remote) {
    if (!kit.connect()) return;
    if (base::Error err = remote()) return kit.fail(err);
    kit.did(doneText);
  }
  bool removed = false;
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            removed = std::erase_if(st.*list, [&](const T& v) { return v.AppID == appID && v.ID == id; }) > 0;
            return removed ? base::Error() : store::ErrNoStateChange;
          },
          notFound))
    return;
  if (!removed) return writeErr(w, 404, notFound);
  kit.invalidate({cacheKey});
  pages::writeDeleted(w, id);
}

// A stored row App Store Connect no longer has (deleted on the website)
// leaves the store; the request is answered 404 notFound, as for a row that
// was never stored, instead of reporting Apple's refusal at every retry.
template <class T>
void forgetAppRow(remoteWrite& kit, net::ResponseWriter& w, std::vector<T> store::State::*list,
                  const std::string& appID, const std::string& id, std::string_view notFound,
                  const std::string& cacheKey) {
  if (!kit.store(
          [&](store::State& st) -> base::Error {
            auto n = std::erase_if(st.*list, [&](const T& v) { return v.AppID == appID && v.ID == id; });
            return n ? base::Error() : store::ErrNoStateChange;
          },
          notFound))
    return;
  kit.invalidate({cacheKey});
  writeErr(w, 404, notFound);
}

}  // namespace vellumar::engine::rows
