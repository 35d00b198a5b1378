/*
 * Runs one holder at a time per key. A key has a map slot only while someone holds or awaits it:
 * acquire creates or joins the slot, and whoever brings its count to zero erases it. The Guard
 * from acquire clears the held flag when released and wakes the waiters. Unsettled marks live in a
 * separate set under their own mutex and do not depend on a key being held.
 */
#include "engine/core/keyed_locks.h"

#include <utility>

namespace vellumar::engine {

keyedLocks::Guard& keyedLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // The old key goes first: once owner_ and key_ are overwritten, its slot could no longer be
    // found and would stay held.
    release();
    owner_ = std::move(o.owner_);
    key_ = std::move(o.key_);
  }
  return *this;
}

void keyedLocks::Guard::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu);
    auto it = owner_->slots.find(key_);
    if (it != owner_->slots.end()) {
      it->second.held = false;
      if (--it->second.users == 0) owner_->slots.erase(it);
    }
  }
  // Waiters of different keys share this one variable, so waking just one could pick a waiter for
  // another key and leave the right one asleep.
  owner_->released.notify_all();
  owner_.reset();
}

base::Result<keyedLocks::Guard> keyedLocks::acquire(const base::Context& ctx, std::string_view key) {
  // The callback takes the lock before it signals, so a cancellation that
  // lands between the waiter's check and its sleep is not lost; it holds the
  // shared state, which may outlive this call.
  std::weak_ptr<keyedLocksState> weak = s_;
  auto reg = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard lock(s->mu); }
      s->released.notify_all();
    }
  });
  std::unique_lock lock(s_->mu);
  auto it = s_->slots.try_emplace(std::string(key)).first;
  // The reference survives the unlocked wait: map nodes do not move, and the count added here
  // keeps the slot from being erased.
  auto& sl = it->second;
  ++sl.users;
  auto ready = [&] { return !sl.held || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) s_->released.wait_until(lock, *deadline, ready);
  else s_->released.wait(lock, ready);
  if (sl.held || ctx.Done()) {
    base::Error err = ctx.Err();
    // The wait can reach the deadline before the context reports an error of its own.
    if (!err) err = base::ErrDeadlineExceeded;
    if (--sl.users == 0) s_->slots.erase(it);
    return err;
  }
  sl.held = true;
  Guard g;
  g.owner_ = s_;
  g.key_ = it->first;
  return g;
}

size_t keyedLocks::busyKeys() const {
  std::lock_guard lock(s_->mu);
  return s_->slots.size();
}

size_t keyedLocks::users(std::string_view key) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->slots.find(key);
  return it == s_->slots.end() ? 0 : it->second.users;
}

void keyedLocks::markUnsettled(const std::string& key) {
  std::lock_guard lk(unsettledMu_);
  unsettled_.insert(key);
}

bool keyedLocks::unsettled(const std::string& key) const {
  std::lock_guard lk(unsettledMu_);
  return unsettled_.count(key) > 0;
}

void keyedLocks::settle(const std::string& key) {
  std::lock_guard lk(unsettledMu_);
  unsettled_.erase(key);
}

}  // namespace vellumar::engine
