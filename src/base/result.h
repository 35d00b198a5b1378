// Result<T>: a value or an Error. Our own type rather than std::expected,
// which clang-14 cannot compile from libstdc++.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vellumar::base {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use Error for operations without a value");

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    assert(err_ && "Result built from a nil Error");
    if (!err_) err_ = Error::New("internal: result without value or error");
  }
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result<T>>)
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

namespace detail {
inline void tryTake(Error&&) {}
inline void tryTake(Error&) {}
inline void tryTake(const Error&) {}
template <typename T>
T tryTake(Result<T>&& r) { return std::move(r).value(); }
template <typename T>
T tryTake(Result<T>& r) { return std::move(r).value(); }
}  // namespace detail

}  // namespace vellumar::base

// TRY(expr): evaluates a Result<T> or an Error; on error returns that error
// from the enclosing function (which returns Result<U> or Error), else yields
// the value (nothing for an Error).
#define TRY(expr)                                                     \
  ({                                                                  \
    auto&& vellumar_try_r_ = (expr);                                  \
    if (!vellumar_try_r_.error().ok()) return vellumar_try_r_.error(); \
    ::vellumar::base::detail::tryTake(std::move(vellumar_try_r_));    \
  })
