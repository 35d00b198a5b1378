/*
 * Builds a tree of State nodes in which a child owns its parent and the parent holds the child
 * weakly. Cancelling a node stores the error under its mutex, then wakes the waiters, runs the
 * callbacks and goes down to the children. A deadline is instead copied into the child when it is
 * made and compared with the clock on demand, so its passing runs no callbacks.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace vellumar::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  // Keeps a middle node alive after its Context is dropped: the downward links are weak, and a
  // grandparent's cancel reaches a grandchild through that node.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective (already min'd with parent)
  Error err;                                  // set once on cancel
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;

  // The first reason wins and later calls return at once. Both lists are moved out under the lock
  // and used after its release, because a callback may call Err() or destroy a Registration, which
  // lock the same non-recursive mutex.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(why);
    }
  }

  Error cancelled() {
    std::lock_guard lk(mu);
    return err;
  }
};

namespace {
struct RegState {
  std::weak_ptr<Context::State> ctx;
};
}  // namespace

Context Context::Background() {
  // Each background root is its own node so that cancelling a child of one
  // never reaches unrelated contexts.
  return Context(std::make_shared<State>());
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  {
    // Testing err and adding the child under one lock leaves no gap for a cancel: the child is
    // either in the list cancel() takes or starts out with the error.
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      // Drop expired entries now and then so long-lived parents stay small.
      if (s_->children.size() > 64) {
        std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      }
      s_->children.push_back(child);
      return Context(child);
    }
    child->err = s_->err;
  }
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point at) const {
  Context c = WithCancel();
  if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  return c;
}

void Context::Cancel() const { s_->cancel(ErrCanceled); }

Error Context::Err() const {
  if (Error e = s_->cancelled()) return e;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return Error();
}

bool Context::Done() const { return static_cast<bool>(Err()); }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  if (left < Duration::zero()) left = Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

Error Context::Sleep(Duration d) const {
  auto until = Clock::now() + d;
  bool capped = false;
  // With 3 s left, Sleep(10 s) waits 3 s and then reports the deadline.
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    capped = true;
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return static_cast<bool>(s_->err); });
  if (s_->err) return s_->err;
  lk.unlock();
  if (capped) return ErrDeadlineExceeded;
  return Error();
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lk, *s_->deadline, [&] { return static_cast<bool>(s_->err); });
  } else {
    s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      r.id_ = s_->nextID++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = std::make_shared<RegState>(RegState{s_});
      return r;
    }
  }
  // Runs with the lock released, so fn may use this context; r stays empty and its destructor does
  // nothing.
  fn();
  return r;
}

Context::Registration::~Registration() {
  if (!state_) return;
  auto* rs = static_cast<RegState*>(state_.get());
  if (auto s = rs->ctx.lock()) {
    std::lock_guard lk(s->mu);
    // After a cancel the map is already empty, and erasing an unknown id does nothing.
    s->callbacks.erase(id_);
  }
}

}  // namespace vellumar::base
