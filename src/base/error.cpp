#include "base/error.h"

namespace vellumar::base {

struct Error::Data {
  std::string message;
  Error cause;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Data>(Data{std::move(message), Error()}));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(message), std::move(cause)}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

Error Error::Unwrap() const { return data_ ? data_->cause : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.data_) return !data_;
  for (const Data* d = data_.get(); d; d = d->cause.data_.get()) {
    if (d == target.data_.get()) return true;
  }
  return false;
}

}  // namespace vellumar::base
