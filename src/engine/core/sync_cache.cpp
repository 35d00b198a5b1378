/*
 * Runs keyed refreshes so that concurrent callers can share a run, and remembers when a key last
 * succeeded. sync checks that time, joins or starts a flight, and blocks in wait while a detached
 * thread in runWorker records the time, publishes the outcome and wakes the waiters. Generation
 * counters, raised by invalidate, clearAll and forced calls, keep an earlier run from marking its
 * key fresh. mu_ guards the maps and counters, and each flight has its own mutex; where both are
 * held, mu_ is taken first. App IDs, labels and inspection results are plain lookups beside this.
 */
#include "engine/core/sync_cache.h"

#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"

namespace vellumar::engine {

namespace {

// A whole decimal number with an optional sign; nullopt for anything else
// (also on overflow, which then is no duration either and is ignored).
std::optional<int64_t> wholeNumber(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Rejects empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tests before multiplying, so v never passes INT64_MAX and the negation below cannot
    // overflow. With v at 922337203685477580 a next digit of 7 is accepted and 8 is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Shared by getAppID and setAppIDs, so case and surrounding blanks do not matter. A blank bundle
// ID becomes an empty key, which both refuse.
std::string appIDKey(std::string_view bundleID) { return base::ToLower(base::TrimSpace(bundleID)); }

}  // namespace

// nullopt means no usable setting, while zero means caching is off, so callers must keep the two
// apart. A bare number counts as seconds: 90 gives 90 s and -3 gives zero. Other text goes to
// ParseDuration.
std::optional<base::Duration> parseCacheTTLText(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (v.empty()) return std::nullopt;
  std::string lower = base::ToLower(v);
  if (lower == "0" || lower == "off" || lower == "false" || lower == "disabled") return base::Duration::zero();
  if (auto n = wholeNumber(v)) {
    if (*n <= 0) return base::Duration::zero();
    // Seconds beyond what nanoseconds hold are as good as forever.
    constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
    // The clamp comes before the conversion, which would otherwise overflow: 9223372037 is cut to
    // 9223372036 seconds.
    return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(std::min(*n, kMaxSeconds)));
  }
  auto d = base::ParseDuration(v);
  if (!d.ok()) return std::nullopt;
  if (*d <= base::Duration::zero()) return base::Duration::zero();
  return *d;
}

std::optional<base::Duration> parseCacheTTLOverride() { return parseCacheTTLText(base::getenvCompat("CACHE_TTL")); }

remoteSyncCache::remoteSyncCache(Clock now) : now_(std::move(now)) {}

// Cancels the context that the workers' contexts derive from, then blocks until the last has
// finished. Workers are detached and use this object, so it must outlive them; a refresh that
// ignores cancellation delays the return.
void remoteSyncCache::shutdown() {
  life_.Cancel();
  std::unique_lock lock(mu_);
  workersDone_.wait(lock, [&] { return workers_ == 0; });
}

// Called with mu_ held, so an injected clock must not call back into this cache.
base::Time remoteSyncCache::now() const { return now_ ? now_() : base::Time::Now(); }

// Returns true when the recorded time is fresh enough and false after a refresh has succeeded,
// whether started or joined here. A joining call's own refresh is dropped unused.
base::Result<bool> remoteSyncCache::sync(const base::Context& ctx, const std::string& key, base::Duration freshness,
                                         bool forced, Refresh refresh) {
  if (auto err = ctx.Err()) return err;
  std::unique_lock lock(mu_);
  if (!forced && freshness > base::Duration::zero()) {
    // Entries hold the completion time, not an expiry, so each call applies its own limit: a 40 s
    // old entry serves a 60 s caller but not a 30 s one.
    if (auto it = entries_.find(key); it != entries_.end() && now().Sub(it->second) < freshness) return true;
  }
  auto running = flights_.find(key);
  if (running != flights_.end() && !(forced && !running->second->forced)) {
    // Join: an unforced call joins any run, a forced one only a forced run.
    auto f = running->second;
    lock.unlock();
    return wait(ctx, f);
  }
  // The old time goes at once, so a failed forced run leaves the key stale. Raising the generation
  // also stops a superseded run from recording its time.
  if (forced) {
    entries_.erase(key);
    keyGen_[key]++;
  }
  auto f = std::make_shared<syncFlight>();
  f->forced = forced;
  // A running unforced flight is superseded here; it finishes on its own.
  flights_[key] = f;
  // Read after the forced increment above, so this run's own snapshot still matches when it ends.
  uint64_t allGen = allGen_;
  uint64_t keyGen = keyGen_[key];
  // Counted under mu_ before the thread exists, so shutdown cannot miss it; the catch block undoes
  // the count and the flight.
  workers_++;
  try {
    std::thread([this, key, freshness, f, allGen, keyGen, refresh = std::move(refresh)]() mutable {
      runWorker(std::move(key), freshness, std::move(f), allGen, keyGen, std::move(refresh));
    }).detach();
  } catch (const std::system_error& e) {
    workers_--;
    if (auto it = flights_.find(key); it != flights_.end() && it->second == f) flights_.erase(it);
    return base::Errorf("start refresh: {}", e.what());
  }
  lock.unlock();
  return wait(ctx, f);
}

base::Result<bool> remoteSyncCache::wait(const base::Context& ctx, const std::shared_ptr<syncFlight>& f) {
  // The callback holds the flight, so it stays valid whenever it runs.
  auto reg = ctx.OnCancel([f] {
    std::lock_guard l(f->m);
    f->cv.notify_all();
  });
  std::unique_lock l(f->m);
  auto ended = [&] { return f->done || ctx.Done(); };
  f->waiters++;
  if (auto deadline = ctx.Deadline()) f->cv.wait_until(l, *deadline, ended);
  else f->cv.wait(l, ended);
  f->waiters--;
  // The outcome is checked before the context, so a result that arrives together with a
  // cancellation is still delivered.
  if (f->done) {
    if (f->err) return f->err;
    return false;
  }
  l.unlock();
  if (auto err = ctx.Err()) return err;
  // Reached when the timed wait hit the deadline before the context itself reported an error.
  return base::ErrDeadlineExceeded;
}

void remoteSyncCache::runWorker(std::string key, base::Duration freshness, std::shared_ptr<syncFlight> f,
                                uint64_t allGen, uint64_t keyGen, Refresh refresh) {
  // Not the caller's cancellation: a refresh half-written into the state
  // finishes even when the request that started it went away.
  auto ctx = life_.WithTimeout(kSyncWorkerDeadline);
  base::Error err;
  // An exception leaving a detached thread would terminate the process, so it becomes the flight's
  // error instead.
  try {
    err = refresh(ctx);
  } catch (const std::exception& e) {
    err = base::Errorf("refresh {}: {}", key, e.what());
  } catch (...) {
    err = base::Errorf("refresh {}: unknown exception", key);
  }
  std::lock_guard lock(mu_);
  // A time is recorded only for a successful run with caching on and neither generation changed.
  // If invalidate moved the key from 4 to 5 meanwhile, waiters still get the result but the key
  // stays stale.
  if (!err && freshness > base::Duration::zero() && allGen_ == allGen) {
    auto g = keyGen_.find(key);
    uint64_t current = g == keyGen_.end() ? 0 : g->second;
    if (current == keyGen) entries_[key] = now();
  }
  // A forced call may have put its own flight under this key, so only this run's flight is
  // removed.
  if (auto it = flights_.find(key); it != flights_.end() && it->second == f) flights_.erase(it);
  {
    std::lock_guard fl(f->m);
    f->err = std::move(err);
    f->done = true;
  }
  f->cv.notify_all();
  ctx.Cancel();
  // Signalled with mu_ held, so shutdown cannot see zero until this thread releases the lock.
  if (--workers_ == 0) workersDone_.notify_all();
}

// Also raises the generation of keys without an entry, since a refresh for them may be running.
// App IDs are untouched.
void remoteSyncCache::invalidate(std::initializer_list<std::string_view> keys) {
  std::lock_guard lock(mu_);
  for (auto k : keys) {
    if (k.empty()) continue;
    std::string key(k);
    entries_.erase(key);
    meta_.erase(key);
    keyGen_[key]++;
  }
}

void remoteSyncCache::invalidate(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& key : keys) {
    if (key.empty()) continue;
    entries_.erase(key);
    meta_.erase(key);
    keyGen_[key]++;
  }
}

void remoteSyncCache::clearAll() {
  std::lock_guard lock(mu_);
  // Raising allGen_ disqualifies every running worker, which is what allows keyGen_ to be emptied
  // and restart from 0. Flights stay registered and finish normally.
  allGen_++;
  entries_.clear();
  meta_.clear();
  appIDs_.clear();
  appIDListingsAtClear_ = appIDListings_;
  keyGen_.clear();
}

std::optional<std::string> remoteSyncCache::getAppID(std::string_view bundleID) const {
  std::string key = appIDKey(bundleID);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = appIDs_.find(key);
  if (it == appIDs_.end() || !now().Before(it->second.expiresAt)) return std::nullopt;
  return it->second.id;
}

void remoteSyncCache::setAppIDs(const std::map<std::string, std::string>& pairs, base::Duration ttl) {
  if (ttl <= base::Duration::zero()) return;
  std::lock_guard lock(mu_);
  // Counts the listing even if no pair is stored; a ttl of zero or less returns earlier and is not
  // counted.
  appIDListings_++;
  base::Time exp = now().Add(ttl);
  for (const auto& [bundle, id] : pairs) {
    std::string key = appIDKey(bundle);
    if (key.empty() || id.empty()) continue;
    appIDs_[key] = cachedAppID{id, exp};
  }
}

uint64_t remoteSyncCache::appIDListings() const {
  std::lock_guard lock(mu_);
  return appIDListings_;
}

// mark is an earlier appIDListings value. With mark 3, a listing raises the count to 4 and gives
// true; after clearAll it is false until a fifth listing.
bool remoteSyncCache::appIDsListedSince(uint64_t mark) const {
  std::lock_guard lock(mu_);
  return appIDListings_ > mark && appIDListings_ > appIDListingsAtClear_;
}

std::string remoteSyncCache::getMeta(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = meta_.find(key);
  return it == meta_.end() ? std::string() : it->second;
}

void remoteSyncCache::setMeta(std::string_view key, std::string_view label) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  // An empty label deletes the entry, matching getMeta, which returns an empty string for a
  // missing key.
  if (label.empty()) {
    if (auto it = meta_.find(key); it != meta_.end()) meta_.erase(it);
    return;
  }
  meta_[std::string(key)] = std::string(label);
}

size_t remoteSyncCache::inFlight() const {
  std::lock_guard lock(mu_);
  return workers_;
}

// Copies the flight pointer and releases mu_ before locking f->m, so the two locks are not nested
// here.
size_t remoteSyncCache::waitingOn(std::string_view key) const {
  std::shared_ptr<syncFlight> f;
  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    if (it == flights_.end()) return 0;
    f = it->second;
  }
  std::lock_guard l(f->m);
  return f->waiters;
}

std::shared_ptr<const inspect::Result> inspectCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// Null is ignored, so a null from get means a miss. At the limit the whole map is emptied, even if
// key is already present; results callers still hold stay alive through their shared_ptr.
void inspectCache::set(const std::string& key, std::shared_ptr<const inspect::Result> result) {
  if (!result) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxInspectEntries) entries_.clear();
  entries_[key] = std::move(result);
}

size_t inspectCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vellumar::engine
