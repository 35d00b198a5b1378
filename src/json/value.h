// Free-form JSON values: the "free-form object" members of records and any
// reply whose shape is not a record. Objects keep their keys sorted by bytes,
// which is also the order the writer emits them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vellumar::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(Num::Real(d)) {}
  Value(int i) : v_(Num::Int(i)) {}
  Value(int64_t i) : v_(Num::Int(i)) {}
  Value(uint64_t i) : v_(Num::Uint(i)) {}
  // Every other integer type (unsigned, long long, short ...), which would
  // otherwise be ambiguous among the overloads above.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(std::is_signed_v<I> ? Num::Int(static_cast<int64_t>(i))
                                      : Num::Uint(static_cast<uint64_t>(i))) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) : v_(std::move(a)) {}
  Value(json::Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Typed access; nullptr when the value is of another kind.
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  // Every number as a double (the nearest one for integers beyond 2^53).
  const double* asNumber() const { auto p = std::get_if<Num>(&v_); return p ? &p->d : nullptr; }
  // Integers are kept exactly: a number written or parsed as an integer
  // answers its exact value when it fits the type; a real answers only
  // when it is whole and fits.
  std::optional<int64_t> asInt64() const;
  std::optional<uint64_t> asUint64() const;
  // True for a number held as an integer (not a real).
  bool isInteger() const { auto p = std::get_if<Num>(&v_); return p && p->rep != Num::kReal; }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const json::Array* asArray() const { return std::get_if<json::Array>(&v_); }
  const json::Object* asObject() const { return std::get_if<json::Object>(&v_); }
  json::Array* asArray() { return std::get_if<json::Array>(&v_); }
  json::Object* asObject() { return std::get_if<json::Object>(&v_); }

  // Convenience readers with a fallback for a missing or mistyped value.
  bool boolOr(bool def) const { auto p = asBool(); return p ? *p : def; }
  double numberOr(double def) const { auto p = asNumber(); return p ? *p : def; }
  std::string stringOr(std::string_view def) const { auto p = asString(); return p ? *p : std::string(def); }

  // Object member lookup; nullptr when not an object or no such key.
  const Value* find(std::string_view key) const;
  // Object member access; turns a null value into an empty object first.
  Value& operator[](std::string_view key);
  // Appends to an array; turns a null value into an empty array first.
  void push_back(Value v);

  // Numbers compare by value: 5, 5.0 and an unsigned 5 are equal.
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  struct Num {
    enum Rep : uint8_t { kReal, kInt, kUint };
    double d = 0;
    Rep rep = kReal;
    uint64_t bits = 0;  // the exact integer (two's complement for kInt)
    static Num Real(double v) { return Num{v, kReal, 0}; }
    static Num Int(int64_t v) { return Num{static_cast<double>(v), kInt, static_cast<uint64_t>(v)}; }
    static Num Uint(uint64_t v) { return Num{static_cast<double>(v), kUint, v}; }
    bool operator==(const Num& o) const;
  };
  std::variant<std::monostate, bool, Num, std::string, json::Array, json::Object> v_;
};

// Parses one JSON text (RFC 8259; trailing content is an error).
base::Result<Value> Parse(std::string_view text);

// Compact JSON of a value under the writer's rules; fails on a non-finite
// number.
base::Result<std::string> Write(const Value& v);

// Two-space indented JSON (the command-line program's data output). The
// input is any valid compact or indented JSON text; key order is kept.
base::Result<std::string> Indent(std::string_view json, std::string_view indent = "  ");

}  // namespace vellumar::json
