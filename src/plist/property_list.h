// Property lists (XML and binary) as plain values. The value model keeps
// every type a property list can carry, so callers can tell dates and byte
// strings from texts; conversion to and from json::Value is lossy only where
// JSON has no such type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/value.h"

namespace vellumar::plist {

class Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

// A byte string (<data>), kept apart from text.
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};

// A point in time (<date>), always UTC.
struct Date {
  base::Time time;
  bool operator==(const Date& o) const { return time.Equal(o.time); }
};

class Value {
 public:
  enum class Kind { None, Bool, Int, Uint, Real, String, Date, Data, Array, Dict };

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(UintBox{v}) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(plist::Date d) : v_(d) {}
  Value(plist::Data d) : v_(std::move(d)) {}
  Value(plist::Array a) : v_(std::move(a)) {}
  Value(plist::Dict d) : v_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::None; }

  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* asUint() const { auto p = std::get_if<UintBox>(&v_); return p ? &p->v : nullptr; }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const plist::Date* asDate() const { return std::get_if<plist::Date>(&v_); }
  const plist::Data* asData() const { return std::get_if<plist::Data>(&v_); }
  const plist::Array* asArray() const { return std::get_if<plist::Array>(&v_); }
  const plist::Dict* asDict() const { return std::get_if<plist::Dict>(&v_); }
  plist::Array* asArray() { return std::get_if<plist::Array>(&v_); }
  plist::Dict* asDict() { return std::get_if<plist::Dict>(&v_); }

  // Dictionary member; nullptr when not a dictionary or no such key.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  struct UintBox {
    uint64_t v;
    bool operator==(const UintBox&) const = default;
  };
  std::variant<std::monostate, bool, int64_t, UintBox, double, std::string, plist::Date,
               plist::Data, plist::Array, plist::Dict>
      v_;
};

// Decodes an XML or a binary property list (chosen by the "bplist00"
// marker). Integers come back signed unless they exceed the signed range.
// Nesting deeper than kMaxDepth, or more than maxObjects objects, is refused
// rather than decoded.
inline constexpr int kMaxDepth = 512;
// Objects a property list may hold (a binary list's shared objects count
// once per reference, as they are decoded). Far above any real Info.plist
// or profile; a crafted list of millions of <true/> would take gigabytes,
// and the library decodes some values (dates) slowly enough that this many
// already take a good part of a second.
inline constexpr uint64_t kMaxObjects = 65536;
// Matches (by Is) the error of a list refused for its nesting or size.
extern const base::Error ErrTooLarge;

base::Result<Value> Parse(std::string_view bytes, uint64_t maxObjects = kMaxObjects);
base::Result<Value> ParseXML(std::string_view bytes, uint64_t maxObjects = kMaxObjects);
base::Result<Value> ParseBinary(std::string_view bytes, uint64_t maxObjects = kMaxObjects);

// Encodes a value; a None value cannot be encoded.
base::Result<std::string> ToXML(const Value& v);
base::Result<std::string> ToBinary(const Value& v);

// JSON view: dates become RFC 3339 text, byte strings padded standard
// Base64, None becomes null.
json::Value ToJSON(const Value& v);
// From JSON: numbers with no fraction that fit 64 bits become integers,
// others reals; null becomes None.
Value FromJSON(const json::Value& v);

}  // namespace vellumar::plist
