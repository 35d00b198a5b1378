// One-at-a-time sections per key, for the engine's read-diff-patch flows
// (availability, price: one per app) and for creations two requests could
// race (a locale, a screenshot set, a tester): the second request waits for
// the first, then finds what the first stored and continues from there
// instead of creating it again.
//
// keyedLocks provides its own synchronization and is safe for concurrent use
// from any thread. Its lock is held only around map work, never while the
// holder of a key works.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vellumar::engine {

class keyedLocks {
 public:
  keyedLocks() = default;
  keyedLocks(const keyedLocks&) = delete;
  keyedLocks& operator=(const keyedLocks&) = delete;

  // Holds one key until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class keyedLocks;
    void release();
    std::shared_ptr<struct keyedLocksState> owner_;
    std::string key_;
  };

  // Waits until nobody holds key, then holds it. Fails with the context's
  // error when ctx ends first (cancelled or past its deadline).
  base::Result<Guard> acquire(const base::Context& ctx, std::string_view key);

  // Keys held or waited for now, and the holder and waiters of one key
  // (tests and diagnostics).
  size_t busyKeys() const;
  size_t users(std::string_view key) const;

  // Creations whose outcome stayed unknown (a lost reply not found yet, a
  // timeout), by their key: what a later attempt under the key finds is
  // taken as that earlier attempt's object. Marked and read by the holder
  // of the key.
  void markUnsettled(const std::string& key);
  bool unsettled(const std::string& key) const;
  void settle(const std::string& key);

 private:
  std::shared_ptr<keyedLocksState> s_ = std::make_shared<keyedLocksState>();
  mutable std::mutex unsettledMu_;
  std::set<std::string> unsettled_;  // guarded by unsettledMu_
};

// Shared between the locks and their guards, so a guard may outlive them.
struct keyedLocksState {
  struct slot {
    bool held = false;
    size_t users = 0;  // the holder and its waiters
  };
  std::mutex mu;
  std::condition_variable released;
  std::map<std::string, slot, std::less<>> slots;  // GUARDED_BY(mu)
};

}  // namespace vellumar::engine
