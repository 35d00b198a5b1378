/*
 * Carries out App Store Connect reads and writes for child records, and turns their outcome into a
 * log line or a finished HTTP answer. Changes go through the remoteWrite kit together with a check
 * that reads the resource afresh, so an unknown outcome is settled by what the server holds. A 404
 * is read by context: a resource that is gone, an empty listing, or a delete that is already done.
 * Where a function returns false, the request has been answered and the caller must stop.
 */
#include "engine/engagement/remote_rows_internal.h"

#include "apple/asc_resources.h"
#include "base/strings.h"

namespace vellumar::engine::rows {

base::Result<std::optional<apple::ASCResource>> readResource(const remoteWrite& kit, const std::string& path) {
  apple::ASCSingle one;
  base::Error err = kit.asc().DoInto(kit.ctx(), "GET", path, nullptr, one);
  // This test has to precede the general one, because a 404 is an error as well. The empty
  // optional lets callers tell "gone" from "could not be read".
  if (apple::IsASCStatus(err, 404)) return std::optional<apple::ASCResource>();
  if (err) return err;
  return std::optional(std::move(one.Data));
}

base::Result<bool> attributesHold(const remoteWrite& kit, const std::string& path, const json::Object& attrs,
                                  apple::ASCResource* seen) {
  auto got = TRY(readResource(kit, path));
  if (!got) return false;
  // Only the keys of attrs are compared, so further attributes on the resource don't matter. A
  // wanted key the resource lacks is a mismatch, even when the wanted value is null.
  for (const auto& [key, want] : attrs) {
    auto it = got->Attributes.find(key);
    if (it == got->Attributes.end() || !(it->second == want)) return false;
  }
  // Reached only when everything matched, so a mismatch or a missing resource leaves *seen
  // untouched.
  if (seen) *seen = std::move(*got);
  return true;
}

bool goneRemotely(const remoteWrite& kit, const base::Error& err, const std::string& path) {
  if (!apple::IsASCStatus(err, 404)) return false;
  auto there = kit.exists(path);
  // A failed read counts as "not gone". The caller then reports the original error instead of
  // dropping a stored row on a guess.
  return there.ok() && !*there;
}

bool textMatches(std::string_view have, std::string_view value, bool fold) {
  return fold ? base::EqualFold(have, value) : have == value;
}

// Attributes appear in the order asked for, and absent ones are skipped. With none left, the
// parentheses go too, leaving just type and id.
std::string describeResource(const apple::ASCResource& r, std::initializer_list<std::string_view> attributes) {
  std::string shown;
  for (auto name : attributes) {
    auto it = r.Attributes.find(name);
    if (it == r.Attributes.end()) continue;
    auto text = it->second.isString() ? base::Quote(*it->second.asString()) : json::Write(it->second).value_or("?");
    shown += fmt::format("{}{} {}", shown.empty() ? "" : ", ", name, text);
  }
  return shown.empty() ? fmt::format("{} {}", r.Type, r.ID) : fmt::format("{} {} ({})", r.Type, r.ID, shown);
}

base::Result<std::vector<apple::ASCResource>> emptyOn404(base::Result<std::vector<apple::ASCResource>> listed) {
  if (!listed.ok() && apple::IsASCStatus(listed.error(), 404)) return std::vector<apple::ASCResource>();
  return listed;
}

base::Result<apple::ASCResource> localeOnce(remoteWrite& kit, const localeWrite& lw,
                                            std::vector<apple::ASCResource>* listed, bool* created) {
  bool made = false;
  auto loc = kit.createOnce(
      lw.key,
      [&]() -> base::Result<std::optional<apple::ASCResource>> {
        *listed = TRY(emptyOn404(lw.list()));
        // Letter case is ignored, so a listed "en-US" is adopted for "en-us" instead of a second
        // one being created.
        return firstWith(*listed, &apple::LocalizationAttrs::Locale, lw.locale, true);
      },
      lw.create, &made);
  if (created) *created = made;
  if (!loc.ok() || made) return loc;
  // Collects only what the adopted localization holds otherwise. If it has name A and subtitle C
  // while A and B are wanted, the patch carries subtitle B alone, and with no difference nothing
  // is sent.
  json::Object differ;
  for (const auto& [key, want] : lw.attrs)
    if (auto it = loc->Attributes.find(key); it == loc->Attributes.end() || !(it->second == want)) differ[key] = want;
  if (differ.empty()) return loc;
  std::string path = lw.path(loc->ID);
  if (base::Error err =
          kit.change(lw.update(loc->ID, differ), [&] { return attributesHold(kit, path, differ); }))
    return err;
  // The adopted copy was read before the patch, so the new values are written into it. They are
  // moved out of differ, which is why this must follow the change and its check.
  for (auto& [key, v] : differ) loc->Attributes[key] = std::move(v);
  return loc;
}

bool updateChild(remoteWrite& kit, net::ResponseWriter& w, const apple::ASCWrite& write, const std::string& path,
                 const json::Object& attrs, const std::function<base::Error(store::State&)>& forget,
                 std::string_view parentNotFound, std::string_view notFound, const std::string& cacheKey,
                 std::string doneText, apple::ASCResource* now) {
  base::Error err = kit.change(write, [&] { return attributesHold(kit, path, attrs, now); }, {}, now);
  // Comes before the general error branch, which would otherwise report the 404 as a failure on
  // each retry and leave the stale row in place.
  if (goneRemotely(kit, err, path)) {
    if (!kit.store(forget, parentNotFound)) return false;
    kit.invalidate({cacheKey});
    writeErr(w, 404, notFound);
    return false;
  }
  if (err) {
    kit.fail(err);
    return false;
  }
  kit.did(std::move(doneText));
  return true;
}

bool deleteChild(remoteWrite& kit, net::ResponseWriter& w, bool stored,
                 const std::function<base::Result<std::vector<apple::ASCResource>>()>& listed, const std::string& id,
                 const apple::ASCWrite& write, const std::string& path, std::string_view notFound,
                 std::string doneText) {
  if (!kit.connect()) return false;
  if (!stored) {
    // The store can't vouch for this id, so the parent's own listing decides. Without this, an id
    // belonging to another parent could be deleted through this path.
    auto ours = listsID(emptyOn404(listed()), id);
    if (!ours.ok()) {
      kit.fail(ours.error());
      return false;
    }
    if (!*ours) {
      writeErr(w, 404, notFound);
      return false;
    }
  }
  // The check is inverted: the delete took effect when the path no longer exists. A 404 answer to
  // the delete itself is accepted as done.
  base::Error err = kit.change(write, [&]() -> base::Result<bool> { return !TRY(kit.exists(path)); }, {404});
  if (err) {
    kit.fail(err);
    return false;
  }
  kit.did(std::move(doneText));
  return true;
}

bool readyToServe(EngineContext& eng, net::ResponseWriter& w, net::Request& r, const std::string& appID,
                  const std::string& key, base::Duration freshness, std::string_view prefix,
                  remoteSyncCache::Refresh refresh) {
  if (!appInState(eng.Store, appID)) {
    writeErr(w, 404, "app not found");
    return false;
  }
  // Demo mode short-circuits, so the refresh is not started and the stored rows are served as they
  // are.
  return eng.IsDemo() || eng.refreshListCached(w, r, key, freshness, prefix, std::move(refresh));
}

}  // namespace vellumar::engine::rows
