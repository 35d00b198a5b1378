// Free-form JSON values: the "free-form object" members of records and any
// reply whose shape is not a record. Objects keep their keys sorted by bytes,
// which is also the order the writer emits them in.
#pragma once

#include <cstdint>
#include <map>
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
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(int64_t i) : v_(static_cast<double>(i)) {}
  Value(uint64_t i) : v_(static_cast<double>(i)) {}
  // Every other integer type (unsigned, long long, short ...), which would
  // otherwise be ambiguous among the overloads above.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(static_cast<double>(i)) {}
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
  const double* asNumber() const { return std::get_if<double>(&v_); }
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

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, double, std::string, json::Array, json::Object> v_;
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
