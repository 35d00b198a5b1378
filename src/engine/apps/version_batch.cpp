// Store texts and screenshots of one version written to App Store Connect:
// the batch for a request's workers, and the one-locale write that needs
// no batch. Nothing here touches the store; callers record the outcome.
#include "engine/apps/version_batch.h"

#include "apple/asc_resources.h"
#include "apple/asc_writes.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/worker_group.h"
#include "engine/apps/app_info.h"
#include "engine/apps/media_sets.h"
#include "engine/apps/version_remote.h"
#include "engine/core/remote_write.h"
#include "engine/core/context.h"

namespace vellumar::engine {

using apple::ASCResource;

namespace {

// The id is escaped as one path segment, and limit=200 keeps the number of pages down.
std::string versionLocalizationsPath(std::string_view remoteVersionID) {
  return "/v1/appStoreVersions/" + base::PathEscape(remoteVersionID) + "/appStoreVersionLocalizations?limit=200";
}

// name and subtitle as the app-info localization gets them: trimmed, only
// those that are not blank.
json::Object appInfoTextAttributes(std::string_view name, std::string_view subtitle) {
  // A blank value is left out and not sent as empty, so it does not clear the text held there. Two
  // blank values give an empty object, which upsertLocalizationRemote takes as nothing to write.
  json::Object attrs;
  if (auto n = base::TrimSpace(name); !n.empty()) attrs["name"] = std::string(n);
  if (auto s = base::TrimSpace(subtitle); !s.empty()) attrs["subtitle"] = std::string(s);
  return attrs;
}

}  // namespace

// Empty texts are left out, so an update does not clear what App Store Connect holds, and an empty
// result tells callers that there is nothing to send. Values go out untrimmed: a text of spaces
// counts as filled here, unlike a name or subtitle. Those two are missing because they belong to
// the app-info localization.
json::Object versionLocalizationAttributes(const model::Localization& loc) {
  json::Object attrs;
  auto put = [&](const char* name, const std::string& text) {
    if (!text.empty()) attrs[name] = text;
  };
  put("description", loc.Description);
  put("keywords", loc.Keywords);
  put("promotionalText", loc.PromotionalText);
  put("supportUrl", loc.SupportURL);
  put("whatsNew", loc.WhatsNew);
  return attrs;
}

// The record takes App Store Connect's id. Name and Subtitle stay empty, as this resource does not
// carry them, so a caller that needs them has to get them elsewhere.
model::Localization localizationFromRemote(const apple::ASCResource& r) {
  model::Localization rec;
  rec.ID = r.ID;
  auto a = r.Attrs<apple::VersionLocalizationTextAttrs>();
  rec.Locale = a.Locale;
  rec.Description = a.Description;
  rec.Keywords = a.Keywords;
  rec.PromotionalText = a.PromotionalText;
  rec.WhatsNew = a.WhatsNew;
  rec.SupportURL = a.SupportURL;
  return rec;
}

// One spelling for map and lock keys: " en-US" and "EN-us" both become "en-us". ensureSetsListed
// uses it for display types too.
std::string localeKey(std::string_view locale) { return base::ToLower(base::TrimSpace(locale)); }

std::string appInfoLocalizationPath(std::string_view id) {
  return "/v1/appInfoLocalizations/" + base::PathEscape(id);
}

std::string versionLocalizationPath(std::string_view id) {
  return "/v1/appStoreVersionLocalizations/" + base::PathEscape(id);
}

// Has three outcomes that callers must keep apart: an error when the listing failed, an empty
// optional when no localization has the locale, and the resource itself. Only the empty optional
// may lead to a creation; taking a failed listing for it would risk a second localization. Entries
// without an id are passed over, since later requests need one.
base::Result<std::optional<apple::ASCResource>> findRemoteVersionLocalization(const base::Context& ctx,
                                                                              const apple::ASC& api,
                                                                              const std::string& remoteVersionID,
                                                                              std::string_view locale) {
  auto listed = api.DoListAll(ctx, versionLocalizationsPath(remoteVersionID));
  if (!listed.ok()) return listed.error();
  for (auto& l : listed->Data)
    if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, base::TrimSpace(locale)) && !l.ID.empty())
      return std::optional(std::move(l));
  return std::optional<ASCResource>();
}

// The app has no app-info record to hold names and subtitles: they are
// skipped, not refused.
const base::Error errNoAppInfo = base::Error::Sentinel("no app info record");

// Starts with empty maps. newRemoteVersionBatch fills them before it hands the batch to anyone.
remoteVersionBatch::remoteVersionBatch(keyedLocks& sections, std::shared_ptr<apple::ASC> client,
                                       std::string remoteVersionID)
    : locks(sections), asc(std::move(client)), remoteVerID(std::move(remoteVersionID)) {}

// Sleeps until the flight is done or the context is over, and returns whether the flight is done.
// An outcome that arrives together with a cancellation is therefore still used. All flights share
// one condition variable, so a waiter also wakes for flights of others, and the predicate sends it
// back to sleep.
template <class Flight>
bool remoteVersionBatch::awaitFlight(const base::Context& ctx, const std::shared_ptr<Flight>& f) {
  // The callback takes the lock before it signals, so a cancellation that
  // lands between the waiter's check and its sleep is not lost; it holds
  // the shared state, not the batch, as it may run after the waiter left.
  std::weak_ptr<syncState> weak = sync_;
  auto reg = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard lock(s->mu); }
      s->changed.notify_all();
    }
  });
  std::unique_lock lock(sync_->mu);
  auto over = [&] { return f->done || ctx.Done(); };
  // With a deadline the wait ends by itself at that time, even if nobody signals.
  if (auto deadline = ctx.Deadline()) sync_->changed.wait_until(lock, *deadline, over);
  else sync_->changed.wait(lock, over);
  return f->done;
}

// Lets one caller per key do the work while others with the same key wait for its outcome.
// remembered and remember run with sync_->mu held and must not lock it again; work runs without
// it.
template <class Remembered, class Work, class Remember>
base::Result<std::string> remoteVersionBatch::singleFlight(const base::Context& ctx,
                                                           std::map<std::string, std::shared_ptr<idFlight>>& flights,
                                                           const std::string& key, Remembered&& remembered,
                                                           Work&& work, Remember&& remember) {
  std::shared_ptr<idFlight> f;
  {
    std::lock_guard lock(sync_->mu);
    // The remembered id and the running flight are looked up under one lock. The finishing caller
    // stores the id and erases its flight in one locked step too, so a newcomer finds one or the
    // other and does not start the same work again.
    if (std::string id = remembered(); !id.empty()) return id;
    if (auto it = flights.find(key); it != flights.end()) {
      f = it->second;
    } else {
      f = std::make_shared<idFlight>();
      flights.emplace(key, f);
      // An empty f marks this caller as the one that does the work. The flight itself stays in the
      // map for others to find.
      f.reset();
    }
  }
  if (f) {
    // Someone else is at it: their outcome is ours, unless we must leave.
    if (!awaitFlight(ctx, f)) return ctx.Err();
    // Read without the lock: once done is set, nothing writes to the flight any more.
    if (f->err) return f->err;
    return f->id;
  }
  // No lock is held during the requests, so work for other locales and display types goes on
  // meanwhile.
  base::Result<std::string> got = work();
  {
    std::lock_guard lock(sync_->mu);
    auto it = flights.find(key);
    f = it->second;
    if (got.ok()) {
      remember(*got);
      f->id = *got;
    } else {
      // A failure goes to those already waiting but is not remembered. The flight is erased below,
      // so the next call with this key tries again.
      f->err = got.error();
    }
    f->done = true;
    flights.erase(it);
  }
  // Wakes all waiters, because those of other flights sleep on the same condition and waking just
  // one could pick the wrong one.
  sync_->changed.notify_all();
  return got;
}

// Gives the remote id of the locale's version localization and makes it if there is none. The
// update flag is false here: one that already exists keeps its texts, while a new one is created
// with the texts of loc.
base::Result<std::string> remoteVersionBatch::ensureVersionLocID(const base::Context& ctx,
                                                                 const model::Localization& loc) {
  std::string key = localeKey(loc.Locale);
  // singleFlight passes on only the id, but locByLocale keeps the whole resource. This variable
  // carries it from the work to the remembering, which run in the same call.
  ASCResource created;
  return singleFlight(
      ctx, locFlights, key,
      [&] {
        auto it = locByLocale.find(key);
        return it == locByLocale.end() ? std::string() : it->second.ID;
      },
      [&]() -> base::Result<std::string> {
        // Another request may have made it since the batch listed them.
        auto made = upsertRemoteVersionLocalization(locks, ctx, *asc, remoteVerID, loc, false);
        if (!made.ok()) return made.error();
        created = std::move(*made);
        return created.ID;
      },
      [&](const std::string&) { locByLocale[key] = created; });
}

// Lists the sets of a localization once and keeps them in setsByLoc. It follows the same pattern
// as singleFlight, but remembers a whole map in place of one id.
base::Error remoteVersionBatch::ensureSetsListed(const base::Context& ctx, const std::string& versionLocID) {
  std::shared_ptr<setsFlight> f;
  {
    std::lock_guard lock(sync_->mu);
    // The key being there means "listed", even with an empty map, so a localization without sets
    // is not listed again.
    if (setsByLoc.contains(versionLocID)) return {};
    if (auto it = setsListFlights.find(versionLocID); it != setsListFlights.end()) {
      f = it->second;
    } else {
      setsListFlights.emplace(versionLocID, std::make_shared<setsFlight>());
    }
  }
  if (f) {
    if (!awaitFlight(ctx, f)) return ctx.Err();
    return f->err;
  }
  auto listed = asc->ListScreenshotSets(ctx, versionLocID);
  std::map<std::string, std::string> sets;
  if (listed.ok()) {
    for (const auto& s : *listed) {
      // Lower-cased to match the key ensureSetID looks up: APP_IPHONE_67 is kept as app_iphone_67.
      std::string type = localeKey(s.Attrs<apple::ScreenshotSetTypeAttrs>().ScreenshotDisplayType);
      if (type.empty() || s.ID.empty()) continue;
      sets[type] = s.ID;
    }
  }
  {
    std::lock_guard lock(sync_->mu);
    auto it = setsListFlights.find(versionLocID);
    f = it->second;
    if (listed.ok()) {
      // Copied here and moved on the next line; the other way round would remember an empty map. A
      // failed listing is not remembered, so a later call lists again.
      setsByLoc[versionLocID] = sets;
      f->sets = std::move(sets);
    } else {
      f->err = listed.error();
    }
    f->done = true;
    setsListFlights.erase(it);
  }
  sync_->changed.notify_all();
  return f->err;
}

// The listing has to come first, as the lookup below reads only what it remembered. If the type is
// missing, ensureRemoteScreenshotSet lists once more in its own section, which finds a set another
// request has made since.
base::Result<std::string> remoteVersionBatch::ensureSetID(const base::Context& ctx, const std::string& versionLocID,
                                                          std::string_view ascDisplayType) {
  if (auto err = ensureSetsListed(ctx, versionLocID)) return err;
  // The flight key joins both parts, such as "<localization id>|app_iphone_67", so different types
  // of one localization can be made side by side.
  std::string typeKey = base::ToLower(ascDisplayType);
  return singleFlight(
      ctx, setCreateFlights, versionLocID + "|" + typeKey,
      [&] {
        auto loc = setsByLoc.find(versionLocID);
        if (loc == setsByLoc.end()) return std::string();
        auto it = loc->second.find(typeKey);
        return it == loc->second.end() ? std::string() : it->second;
      },
      [&]() { return ensureRemoteScreenshotSet(locks, ctx, *asc, versionLocID, ascDisplayType); },
      [&](const std::string& id) { setsByLoc[versionLocID][typeKey] = id; });
}

// Writes the version texts first, then name and subtitle. With nothing to write it returns without
// a request. A locale with only a name or subtitle gets no version localization here, whereas
// upsertLocalizationRemote makes one.
base::Error remoteVersionBatch::upsertLocalization(const base::Context& ctx, const model::Localization& loc) {
  json::Object attrs = versionLocalizationAttributes(loc);
  bool texts = !base::IsBlank(loc.Name) || !base::IsBlank(loc.Subtitle);
  if (attrs.empty() && !texts) return {};
  if (!attrs.empty()) {
    std::string key = localeKey(loc.Locale), id;
    {
      // The lock covers only the lookup. The id is copied out, so the request below can run while
      // other workers change the map.
      std::lock_guard lock(sync_->mu);
      if (auto it = locByLocale.find(key); it != locByLocale.end()) id = it->second.ID;
    }
    if (!id.empty()) {
      if (auto err = changeAttributes(ctx, remoteWriter(locks, asc), apple::writes::UpdateAppStoreVersionLocalization(id, attrs),
                                      versionLocalizationPath(id), attrs))
        return err;
    } else {
      // The batch does not know this locale, but another request may have made it since the
      // listing. With the update flag true, one found now also gets the new texts.
      auto made = upsertRemoteVersionLocalization(locks, ctx, *asc, remoteVerID, loc, true);
      if (!made.ok()) return made.error();
      std::lock_guard lock(sync_->mu);
      // Remembered, so a later screenshot upload for this locale finds it without another lookup.
      locByLocale[key] = std::move(*made);
    }
  }
  if (texts) return upsertAppInfoTexts(ctx, loc);
  return {};
}

base::Error remoteVersionBatch::upsertAppInfoTexts(const base::Context& ctx, const model::Localization& loc) {
  // Without a known app-info record the name and subtitle have nowhere to go.
  if (appInfoID.empty()) return {};
  json::Object attrs = appInfoTextAttributes(loc.Name, loc.Subtitle);
  std::string key = localeKey(loc.Locale), id;
  {
    std::lock_guard lock(sync_->mu);
    if (auto it = appInfoLocByLocale.find(key); it != appInfoLocByLocale.end()) id = it->second.ID;
  }
  if (!id.empty())
    return changeAttributes(ctx, remoteWriter(locks, asc), apple::writes::UpdateAppInfoLocalization(id, attrs),
                            appInfoLocalizationPath(id), attrs);
  // remoteAppID is filled whenever appInfoID is: newRemoteVersionBatch sets it together with the
  // listing that appInfoID is picked from.
  auto made = upsertRemoteAppInfoLocalization(locks, ctx, *asc, remoteAppID, loc.Locale, attrs);
  // The lookup lists the app infos afresh and may find none by now. That counts as skipped, as it
  // does at the top.
  if (!made.ok()) return base::Is(made.error(), errNoAppInfo) ? base::Error() : made.error();
  std::lock_guard lock(sync_->mu);
  appInfoLocByLocale[key] = std::move(*made);
  return {};
}

// For an image already in memory; the overload below does the work for any source.
base::Result<std::string> remoteVersionBatch::uploadScreenshot(const base::Context& ctx, std::string_view displayType,
                                                               std::string_view fileName,
                                                               const model::Localization& loc,
                                                               std::string_view bytes) {
  return uploadScreenshot(ctx, displayType, fileName, loc, apple::UploadSource::Bytes(bytes));
}

// Three steps, each needing the id from the one before: the localization, the set for the display
// type, the file. A failure ends the upload there, but what was already made stays on App Store
// Connect and is found by the next attempt.
base::Result<std::string> remoteVersionBatch::uploadScreenshot(const base::Context& ctx, std::string_view displayType,
                                                               std::string_view fileName,
                                                               const model::Localization& loc,
                                                               const apple::UploadSource& source) {
  auto locID = ensureVersionLocID(ctx, loc);
  if (!locID.ok()) return locID.error();
  auto setID = ensureSetID(ctx, *locID, apple::ASCDisplayType(displayType));
  if (!setID.ok()) return setID.error();
  // The set is read before anything is sent: the same image already there
  // (an earlier attempt's whose reply was lost) is adopted, not doubled.
  mediaJob job;
  job.setID = *setID;
  job.fileName = std::string(fileName);
  job.source = source;
  // TRY returns the error if the source cannot be hashed, before the file itself is sent.
  job.md5 = base::ToLower(TRY(source.MD5Hex()));
  TRY(placeMediaFile(locks, remoteWriter(locks, *asc), ctx, mediaKind::Screenshot, job));
  // Filled in by placeMediaFile, whether the image was sent now or found in the set.
  return job.remoteID;
}

// ---- over the engine context ----

base::Result<std::unique_ptr<remoteVersionBatch>> newRemoteVersionBatch(EngineContext& eng, const base::Context& ctx,
                                                                        const model::App& app,
                                                                        const model::Version& ver) {
  auto rv = remoteVersion(eng, ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  auto batch = std::make_unique<remoteVersionBatch>(eng.writeLocks, rv->api, rv->version.ID);
  // Refers to the client that rv holds, so rv must live until both tasks below are done.
  const apple::ASC& api = *rv->api;

  // Both prefetches at once; each writes only its own slot. The app-info
  // half may fail: names and subtitles are then skipped, not refused.
  std::optional<base::Result<apple::ASCListResult>> locs;
  std::optional<apple::ASCListResult> infos;
  {
    base::WorkerGroup group(2, ctx);
    group.Go([&](const base::Context& c) {
      locs = api.DoListAll(c, versionLocalizationsPath(batch->remoteVerID));
      // The group is told of no error, so a failed listing does not count against the other task.
      // The error stays in locs and is returned after the wait.
      return base::Error();
    });
    group.Go([&](const base::Context& c) {
      auto appID = eng.resolveRemoteAppID(c, api, app);
      if (!appID.ok()) return base::Error();
      if (auto listed = api.ListAppInfos(c, *appID); listed.ok()) {
        infos = std::move(*listed);
        // Written by the task and read only after Wait, when no other thread has the batch yet.
        // The same holds for the maps filled below without a lock.
        batch->remoteAppID = *appID;
      }
      return base::Error();
    });
    (void)group.Wait();
  }
  // Still empty if the task never ran, as can happen when the context ends first. The context's
  // own error is then the one to report.
  if (!locs) return ctx.Err() ? ctx.Err() : base::Errorf("version localizations were not listed");
  if (!locs->ok()) return locs->error();
  for (auto& l : (*locs)->Data)
    if (std::string key = localeKey(l.Attrs<apple::LocalizationAttrs>().Locale); !key.empty()) batch->locByLocale[key] = std::move(l);
  if (infos) {
    if (auto info = pickAppInfoResource(infos->Data)) {
      batch->appInfoID = info->ID;
      for (auto& l : filterAppInfoLocalizations(*info, infos->Included))
        if (std::string key = localeKey(l.Attrs<apple::LocalizationAttrs>().Locale); !key.empty())
          batch->appInfoLocByLocale[key] = std::move(l);
    }
  }
  return batch;
}

// The same write for a single locale, with no batch to remember anything: each call finds the
// version and the localizations anew.
base::Error upsertLocalizationRemote(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                     const model::Version& ver, const model::Localization& loc) {
  json::Object attrs = versionLocalizationAttributes(loc);
  bool texts = !base::IsBlank(loc.Name) || !base::IsBlank(loc.Subtitle);
  if (attrs.empty() && !texts) return {};
  auto rv = remoteVersion(eng, ctx, false, app, ver);
  if (!rv.ok()) return rv.error();
  const apple::ASC& api = *rv->api;
  // Also with no texts: a locale with only a name or subtitle still gets
  // its version localization.
  if (auto made = upsertRemoteVersionLocalization(eng.writeLocks, ctx, api, rv->version.ID, loc, true); !made.ok())
    return made.error();
  if (!texts) return {};
  json::Object infoAttrs = appInfoTextAttributes(loc.Name, loc.Subtitle);
  if (infoAttrs.empty()) return {};
  // A failure to find the app is returned here, while newRemoteVersionBatch drops it and skips
  // names and subtitles.
  auto appID = eng.resolveRemoteAppID(ctx, api, app);
  if (!appID.ok()) return appID.error();
  auto done = upsertRemoteAppInfoLocalization(eng.writeLocks, ctx, api, *appID, loc.Locale, infoAttrs);
  return done.ok() || base::Is(done.error(), errNoAppInfo) ? base::Error() : done.error();
}

// Creations two requests (or a request and a batch) could race are made
// under a section keyed by what they make; each lists again inside it, so
// the second finds what the first made.

base::Result<ASCResource> upsertRemoteVersionLocalization(keyedLocks& locks, const base::Context& ctx,
                                                          const apple::ASC& api, const std::string& remoteVersionID,
                                                          const model::Localization& loc, bool update) {
  // Finds or creates the localization in a section for this version and locale, then updates it if
  // that is wanted. The section key uses localeKey, so "en-US" and "EN-us" wait for each other.
  json::Object attrs = versionLocalizationAttributes(loc);
  remoteWriter w(locks, api);
  bool created = false;
  auto got = w.createOnce(
      ctx, "asc_version_loc:" + remoteVersionID + ":" + localeKey(loc.Locale),
      [&] { return findRemoteVersionLocalization(ctx, api, remoteVersionID, loc.Locale); },
      apple::writes::CreateAppStoreVersionLocalization(remoteVersionID, loc.Locale, &attrs), &created);
  if (!got.ok()) return got.error();
  // A localization created just now already carries attrs, so only one that was found may need an
  // update. None is sent if it holds these values already.
  if (update && !created && !attrs.empty() && !holdsAttributes(*got, attrs)) {
    if (auto err = changeAttributes(ctx, w, apple::writes::UpdateAppStoreVersionLocalization(got->ID, attrs),
                                    versionLocalizationPath(got->ID), attrs))
      return err;
    // changeAttributes gives back only an error, so the copy is brought in line by hand. The batch
    // keeps it in locByLocale.
    for (const auto& [k, v] : attrs) got->Attributes[k] = v;
  }
  return got;
}

// The section key is lower-cased and the comparison ignores case, so two spellings of a display
// type share one section and one set.
base::Result<std::string> ensureRemoteScreenshotSet(keyedLocks& locks, const base::Context& ctx, const apple::ASC& api,
                                                    const std::string& remoteLocID, std::string_view ascDisplayType) {
  auto set = remoteWriter(locks, api).createOnce(
      ctx, "asc_screenshot_set:" + remoteLocID + ":" + base::ToLower(ascDisplayType),
      [&]() -> base::Result<std::optional<ASCResource>> {
        auto sets = api.ListScreenshotSets(ctx, remoteLocID);
        if (!sets.ok()) return sets.error();
        for (auto& s : *sets)
          if (base::EqualFold(s.Attrs<apple::ScreenshotSetTypeAttrs>().ScreenshotDisplayType, ascDisplayType) && !s.ID.empty())
            return std::optional(std::move(s));
        return std::optional<ASCResource>();
      },
      apple::writes::CreateScreenshotSet(remoteLocID, ascDisplayType));
  if (!set.ok()) return set.error();
  return set->ID;
}

base::Result<std::vector<ASCResource>> remoteAppInfoLocalizations(const base::Context& ctx, const apple::ASC& api,
                                                                  const ASCResource& info,
                                                                  const std::vector<ASCResource>& included) {
  // A listing without the relationship's linkage names none: every included
  // one is the app info's.
  if (!info.Relationships.contains("appInfoLocalizations")) return filterAppInfoLocalizations(info, included);
  return api.RelatedComplete(ctx, info, "appInfoLocalizations", included);
}

// infoID is set as soon as the app info is picked, even if the locale is then not found, because
// that is when the creation needs it. A missing app info is an error and not an empty optional,
// which would lead to a creation with no parent.
base::Result<std::optional<ASCResource>> findRemoteAppInfoLocalization(const base::Context& ctx, const apple::ASC& api,
                                                                       const std::string& remoteAppID,
                                                                       std::string_view locale, std::string* infoID) {
  auto infos = api.ListAppInfos(ctx, remoteAppID);
  if (!infos.ok()) return infos.error();
  auto info = pickAppInfoResource(infos->Data);
  if (!info) return errNoAppInfo;
  if (infoID) *infoID = info->ID;
  for (auto& l : TRY(remoteAppInfoLocalizations(ctx, api, *info, infos->Included)))
    if (base::EqualFold(l.Attrs<apple::LocalizationAttrs>().Locale, base::TrimSpace(locale))) return std::optional(std::move(l));
  return std::optional<ASCResource>();
}

base::Result<ASCResource> upsertRemoteAppInfoLocalization(keyedLocks& locks, const base::Context& ctx,
                                                          const apple::ASC& api, const std::string& remoteAppID,
                                                          std::string_view locale, const json::Object& attrs) {
  // The app info is known once the lookup has run; the creation is
  // described after it.
  std::string infoID;
  auto find = [&] { return findRemoteAppInfoLocalization(ctx, api, remoteAppID, locale, &infoID); };
  remoteWriter w(locks, api);
  bool created = false;
  // The creation is passed as a lambda, so it is built after find has filled infoID. Built in
  // place, as for the version localization, it would carry an empty id.
  auto got = w.createOnce(
      ctx, "asc_app_info_loc:" + remoteAppID + ":" + localeKey(locale), find,
      [&] { return apple::writes::CreateAppInfoLocalization(infoID, locale, &attrs); }, &created);
  if (!got.ok()) return got.error();
  // There is no update flag as in the version localization's upsert: a localization that was found
  // gets the new texts unless it holds them already.
  if (!created && !holdsAttributes(*got, attrs)) {
    if (auto err = changeAttributes(ctx, w, apple::writes::UpdateAppInfoLocalization(got->ID, attrs),
                                    appInfoLocalizationPath(got->ID), attrs))
      return err;
    for (const auto& [k, v] : attrs) got->Attributes[k] = v;
  }
  return got;
}

}  // namespace vellumar::engine
