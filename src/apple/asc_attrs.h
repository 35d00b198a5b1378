// Typed attributes of App Store Connect resources. A resource's attributes
// are listed once, as a struct with the record codec's field table:
//
//   struct BetaTesterAttrs {
//     std::string Email;
//     std::string State;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field("email", &BetaTesterAttrs::Email),
//                         json::Field("state", &BetaTesterAttrs::State)};
//     }
//   };
//   auto a = resource.Attrs<BetaTesterAttrs>();   // a.Email, a.State
//
// so a misspelt attribute is a member that does not exist (a compile error),
// and a member left out of the table fails the codec's completeness check.
//
// Reading keeps the rules the engine has always read attributes by, as one
// reply's odd value must not fail the whole reply: the exact key only; a
// key that is missing, null or of another JSON type reads as empty.
//   std::string          a string, else ""
//   bool                 a boolean, else false
//   int64_t              a number, truncated toward zero (clamped), else 0
//   std::optional<T>     set when the key holds T's JSON type (string,
//                        boolean or number), read as above
//   ASCSent<T>           sent: the key is there (null included); value as T
//   json::Value          the value as sent; null when missing
//   a nested struct      an object read by these rules; empty otherwise
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/record.h"
#include "json/value.h"

namespace vellumar::apple {

// An attribute whose presence counts whatever it holds.
template <class T>
struct ASCSent {
  T value{};
  bool sent = false;
};

namespace detail {

// A number attribute as an integer: truncated toward zero, clamped to the
// range; 0 for anything else.
int64_t attrInteger(const json::Value& v);

template <class M>
struct attrReader;

template <>
struct attrReader<std::string> {
  static bool holds(const json::Value& v) { return v.isString(); }
  static void read(const json::Value* v, std::string& out) {
    if (v && v->isString()) out = *v->asString();
  }
};

template <>
struct attrReader<bool> {
  static bool holds(const json::Value& v) { return v.isBool(); }
  static void read(const json::Value* v, bool& out) {
    if (v && v->isBool()) out = *v->asBool();
  }
};

template <>
struct attrReader<int64_t> {
  static bool holds(const json::Value& v) { return v.isNumber(); }
  static void read(const json::Value* v, int64_t& out) {
    if (v) out = attrInteger(*v);
  }
};

template <>
struct attrReader<json::Value> {
  static void read(const json::Value* v, json::Value& out) {
    if (v) out = *v;
  }
};

template <class T>
struct attrReader<std::optional<T>> {
  static void read(const json::Value* v, std::optional<T>& out) {
    if (!v || !attrReader<T>::holds(*v)) return;
    T tmp{};
    attrReader<T>::read(v, tmp);
    out = std::move(tmp);
  }
};

template <class T>
struct attrReader<ASCSent<T>> {
  static void read(const json::Value* v, ASCSent<T>& out) {
    out.sent = v != nullptr;
    attrReader<T>::read(v, out.value);
  }
};

template <json::JsonRecord T>
T readAttributes(const json::Object& attrs);

template <json::JsonRecord T>
struct attrReader<T> {
  static void read(const json::Value* v, T& out) {
    if (v && v->isObject()) out = readAttributes<T>(*v->asObject());
  }
};

template <json::JsonRecord T>
T readAttributes(const json::Object& attrs) {
  static_assert(json::detail::recordComplete<T>(),
                "asc: an attribute struct has a member that is not in its JsonFields()");
  T out{};
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              auto it = attrs.find(f.key);
              attrReader<M>::read(it == attrs.end() ? nullptr : &it->second, out.*(f.member));
            }(),
            ...);
      },
      T::JsonFields());
  return out;
}

}  // namespace detail

// The attributes object read as T.
template <json::JsonRecord T>
T ReadAttributes(const json::Object& attrs) {
  return detail::readAttributes<T>(attrs);
}

}  // namespace vellumar::apple
