// Throttling and single flight of remote refreshes, and the small cache of
// package inspection results.
//
// In live mode most list reads first refresh the stored records from Apple.
// remoteSyncCache decides whether a refresh is due (a freshness window per
// key), runs at most one refresh per key at a time (later readers wait for
// it), runs it detached from the request so that a closed browser tab does
// not abort a half-written sync, and forgets freshness when data changes.
//
// Both caches provide their own synchronization and are safe for concurrent
// use from any thread. remoteSyncCache's lock is held only around map work,
// never while a refresh runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace vellumar::inspect {
struct Result;
}

namespace vellumar::engine {

// A refresh worker's own time limit: it does not share the caller's
// cancellation, so it may outlive the request that started it.
inline constexpr std::chrono::seconds kSyncWorkerDeadline{90};

// The freshness override from VELLUMAR_CACHE_TTL (else BRINDLECART_CACHE_TTL),
// or nullopt when it is not in force. Zero turns throttling off.
std::optional<base::Duration> parseCacheTTLOverride();
// The same rules on a given text (trimmed first).
std::optional<base::Duration> parseCacheTTLText(std::string_view text);

class remoteSyncCache {
 public:
  using Clock = std::function<base::Time()>;
  using Refresh = std::function<base::Error(const base::Context&)>;

  // now: the cache's clock (tests inject one); empty means base::Time::Now.
  explicit remoteSyncCache(Clock now = nullptr);
  // Cancels the running refresh workers and waits for them to end, so none
  // outlives the engine whose state it writes. Later syncs run their
  // refresh with an already cancelled context.
  void shutdown();
  ~remoteSyncCache() { shutdown(); }
  remoteSyncCache(const remoteSyncCache&) = delete;
  remoteSyncCache& operator=(const remoteSyncCache&) = delete;

  // Serves the key from cache when it was refreshed less than freshness ago
  // (and not forced); else runs refresh once for everybody asking, waiting
  // for it or for ctx to end. The value is "served from cache". A forced
  // call never joins an unforced run: it supersedes it.
  base::Result<bool> sync(const base::Context& ctx, const std::string& key, base::Duration freshness, bool forced,
                          Refresh refresh);

  // Forgets the keys' freshness and labels; a run in flight for one of them
  // will not mark it fresh. Empty keys are skipped.
  void invalidate(std::initializer_list<std::string_view> keys);
  void invalidate(const std::vector<std::string>& keys);
  // Forgets everything (freshness, labels, app IDs, generations).
  void clearAll();

  // App Store Connect app IDs by bundle ID (trimmed, lower-cased).
  std::optional<std::string> getAppID(std::string_view bundleID) const;
  void setAppIDs(const std::map<std::string, std::string>& pairs, base::Duration ttl);
  // Complete listings stored by setAppIDs so far (a mark), and whether one
  // was stored after the mark and not forgotten since: a bundle ID missing
  // from the cache then is missing from the account.
  uint64_t appIDListings() const;
  bool appIDsListedSince(uint64_t mark) const;

  // Source label of a key ("portal", "asc" ...); empty when none.
  std::string getMeta(std::string_view key) const;
  // An empty label deletes it; an empty key is ignored.
  void setMeta(std::string_view key, std::string_view label);

  // Refresh workers running now, and the callers waiting on the key's
  // current flight (tests and diagnostics).
  size_t inFlight() const;
  size_t waitingOn(std::string_view key) const;

 private:
  // One refresh of a key. done and err are guarded by the flight's own
  // lock so that a waiter's cancellation callback can wake it without the
  // cache's lock.
  struct syncFlight {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;   // GUARDED_BY(m)
    base::Error err;     // GUARDED_BY(m)
    size_t waiters = 0;  // GUARDED_BY(m)
    bool forced = false;  // set before the flight is published
  };
  struct cachedAppID {
    std::string id;
    base::Time expiresAt;
  };

  base::Result<bool> wait(const base::Context& ctx, const std::shared_ptr<syncFlight>& f);
  void runWorker(std::string key, base::Duration freshness, std::shared_ptr<syncFlight> f, uint64_t allGen,
                 uint64_t keyGen, Refresh refresh);
  base::Time now() const;

  mutable std::mutex mu_;
  std::map<std::string, base::Time, std::less<>> entries_;  // GUARDED_BY(mu_)
  std::map<std::string, std::string, std::less<>> meta_;    // GUARDED_BY(mu_)
  std::map<std::string, uint64_t, std::less<>> keyGen_;     // GUARDED_BY(mu_)
  uint64_t allGen_ = 0;                                     // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<syncFlight>, std::less<>> flights_;  // GUARDED_BY(mu_)
  std::map<std::string, cachedAppID, std::less<>> appIDs_;  // GUARDED_BY(mu_)
  uint64_t appIDListings_ = 0;                              // GUARDED_BY(mu_)
  uint64_t appIDListingsAtClear_ = 0;                       // GUARDED_BY(mu_)
  Clock now_;

  // Workers running (each one a detached thread), and the context they all
  // descend from, cancelled on destruction.
  size_t workers_ = 0;  // GUARDED_BY(mu_)
  std::condition_variable workersDone_;
  base::Context life_ = base::Context::Background().WithCancel();
};

// Package inspection results by key; at most 64, emptied whole when full.
// Provides its own synchronization. Results are shared read-only.
inline constexpr size_t kMaxInspectEntries = 64;

class inspectCache {
 public:
  std::shared_ptr<const inspect::Result> get(const std::string& key) const;
  // A missing result is not stored.
  void set(const std::string& key, std::shared_ptr<const inspect::Result> result);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const inspect::Result>, std::less<>> entries_;  // GUARDED_BY(mu_)
};

}  // namespace vellumar::engine
