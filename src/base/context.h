// Context carries a deadline and a cancellation signal down a call tree, as
// every outgoing call and every bounded fan-out takes one. Copies share state;
// children see their parent's cancellation and deadline, never the reverse.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vellumar::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();
  Context() : Context(Background()) {}

  // A child that can be cancelled on its own with Cancel().
  Context WithCancel() const;
  // A child whose deadline is the earlier of `at` and the parent's.
  Context WithDeadline(Clock::time_point at) const;
  Context WithTimeout(Duration d) const { return WithDeadline(Clock::now() + d); }
  // A fresh root that keeps nothing of this context's cancellation or
  // deadline (remote refreshes outlive the request that started them).
  static Context Detached() { return Background(); }

  // Cancels this context and every child made from it. Idempotent.
  void Cancel() const;
  // True once cancelled (here or in an ancestor) or past the deadline.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or no error while still live.
  Error Err() const;
  // The effective deadline (earliest along the chain), if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline; nullopt when there is none.
  std::optional<Duration> Remaining() const;

  // Waits for d, returning early with Err() when the context ends.
  Error Sleep(Duration d) const;
  // Blocks until the context ends (cancel or deadline).
  void Wait() const;

  // Runs fn once when the context ends by cancellation (also an ancestor's).
  // Deadlines are not watched: poll Done() for those. When the context is
  // already cancelled fn runs at once. The returned handle unregisters fn
  // when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();
   private:
    friend class Context;
    std::shared_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vellumar::base
