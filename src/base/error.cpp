/*
 * Keeps each error as an immutable node behind a shared pointer, linked to its cause. Copies share
 * the node, so its address serves as the error's identity while wrapping adds a new node on top.
 */
#include "base/error.h"

namespace vellumar::base {

struct Error::Data {
  std::string message;
  Error cause;
  std::any payload;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), Error(), {}}));
}

// Identity comes from the new node's address, so two sentinels with equal text do not match each
// other.
Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::move(cause), {}}));
}

Error Error::WithPayload(std::string message, Error cause, std::any payload) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::move(cause), std::move(payload)}));
}

const std::any* Error::rawPayload() const {
  // An empty payload counts as none, which lets Payload() go on to the cause.
  return data_ && data_->payload.has_value() ? &data_->payload : nullptr;
}

const Error* Error::causePtr() const { return data_ ? &data_->cause : nullptr; }

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

Error Error::Unwrap() const { return data_ ? data_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // A target of "no error" matches only "no error", not the end of a cause chain.
  if (!target.data_) return !data_;
  for (const Data* d = data_.get(); d; d = d->cause.data_.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

}  // namespace vellumar::base
