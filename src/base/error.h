// Error values in the style the rest of the system relies on: an error is a
// message, an optional wrapped cause and an optional identity ("sentinel")
// that survives wrapping. A default-constructed Error means "no error".
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vellumar::base {

class Error {
 public:
  Error() = default;  // no error

  // A plain error with a message.
  static Error New(std::string message);
  // A sentinel: an error whose identity can be matched by Is() through any
  // number of wrappings. Define once (e.g. `inline const Error ErrX =
  // Error::Sentinel("x");`) and compare against that object.
  static Error Sentinel(std::string message);
  // An error whose text is `message` and whose cause is `cause`; Is() and
  // Unwrap() see the cause. This is the `%w` form of the message formats.
  static Error Wrap(std::string message, Error cause);
  // Wrap plus a value for the caller to take back (a pending session, a key
  // that must not be lost); found again with Payload<T>() through wrapping.
  static Error WithPayload(std::string message, Error cause, std::any payload);

  bool ok() const { return !data_; }
  explicit operator bool() const { return static_cast<bool>(data_); }

  // The full text ("" when no error).
  const std::string& message() const;
  std::string_view what() const { return message(); }
  // The wrapped cause (no error when none).
  Error Unwrap() const;
  // True when this error, or any cause below it, has the identity of target.
  bool Is(const Error& target) const;
  // The payload of type T of this error or the nearest cause carrying one;
  // nullptr when none does. The pointer lives as long as this error.
  template <class T>
  const T* Payload() const {
    for (const Error* e = this; e && *e; e = e->causePtr())
      if (const std::any* p = e->rawPayload())
        if (const T* t = std::any_cast<T>(p)) return t;
    return nullptr;
  }

  // Same underlying object (identity), not same text.
  bool SameAs(const Error& other) const { return data_ == other.data_; }

  // Lets the error stand where Result<T>::error() would be asked for, so
  // TRY() works on functions that return Error alone.
  const Error& error() const { return *this; }
  void value() const {}

 private:
  const std::any* rawPayload() const;
  const Error* causePtr() const;
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// Is reports whether err or any error it wraps is target (by identity).
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Errorf formats a new error: Errorf("read state: {}", detail).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

namespace detail {
template <typename T>
const Error* findError(const T&) { return nullptr; }
inline const Error* findError(const Error& e) { return &e; }
}  // namespace detail

// Wrapf formats a message in which one argument is an Error (formatted by
// its text); that error becomes the wrapped cause and stays matchable with
// Is(): Wrapf("read state: {}", err).
template <typename... Args>
Error Wrapf(fmt::format_string<Args...> f, Args&&... args) {
  const Error* cause = nullptr;
  ((cause = cause ? cause : detail::findError(args)), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(text), cause ? *cause : Error());
}

}  // namespace vellumar::base

template <>
struct fmt::formatter<vellumar::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vellumar::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : e.what(), ctx);
  }
};
