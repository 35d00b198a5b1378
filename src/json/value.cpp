/*
 * Reads, edits, compares, parses, prints and indents free-form JSON values. Numbers of different
 * representations are compared, and reals converted to integers, through __int128, which holds
 * both 64-bit ranges without rounding. Parse and Indent both run Document::Parse first; Parse then
 * copies the tree into a Value, while Indent goes over the original text again, so key order and
 * number spelling survive.
 */
#include "json/value.h"

#include <climits>
#include <cstdint>

#include "json/node.h"
#include "json/writer.h"

namespace vellumar::json {

namespace {

// The exact integer a number stands for, when it stands for one.
std::optional<__int128> exactInteger(double d) {
  // 2^64 bounds every integer the two integer forms can hold.
  if (!(d >= -18446744073709551616.0 && d <= 18446744073709551616.0)) return std::nullopt;
  // The cast drops the fraction, so 2.5 becomes 2 and fails the comparison below, while 5.0
  // passes. The range test must come first, since casting NaN or an oversized double is undefined.
  __int128 i = static_cast<__int128>(d);
  if (static_cast<double>(i) != d) return std::nullopt;
  return i;
}

}  // namespace

// Comparing bits alone would be wrong: int64 -1 and UINT64_MAX share the same 64 bits but widen to
// different __int128 values.
bool Value::Num::operator==(const Num& o) const {
  auto exact = [](const Num& n) -> std::optional<__int128> {
    if (n.rep == kInt) return static_cast<__int128>(static_cast<int64_t>(n.bits));
    if (n.rep == kUint) return static_cast<__int128>(n.bits);
    return exactInteger(n.d);
  };
  // Two reals compare as doubles, because exactInteger refuses fractions and large values such as
  // 1e300.
  if (rep == kReal && o.rep == kReal) return d == o.d;
  auto a = exact(*this), b = exact(o);
  return a && b && *a == *b;
}

std::optional<int64_t> Value::asInt64() const {
  const auto* n = std::get_if<Num>(&v_);
  if (!n) return std::nullopt;
  if (n->rep == Num::kInt) return static_cast<int64_t>(n->bits);
  if (n->rep == Num::kUint) {
    if (n->bits > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n->bits);
  }
  auto i = exactInteger(n->d);
  // The limits are checked in 128 bits, so the real 9223372036854775808.0, one above INT64_MAX, is
  // refused before the narrowing cast.
  if (!i || *i < INT64_MIN || *i > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*i);
}

std::optional<uint64_t> Value::asUint64() const {
  const auto* n = std::get_if<Num>(&v_);
  if (!n) return std::nullopt;
  if (n->rep == Num::kUint) return n->bits;
  if (n->rep == Num::kInt) {
    if (static_cast<int64_t>(n->bits) < 0) return std::nullopt;
    return n->bits;
  }
  auto i = exactInteger(n->d);
  if (!i || *i < 0 || *i > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

const Value* Value::find(std::string_view key) const {
  const auto* o = asObject();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Any value that is not an object is discarded here, not just null.
  if (!isObject()) v_ = json::Object{};
  auto& o = std::get<json::Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (!isArray()) v_ = json::Array{};
  std::get<json::Array>(v_).push_back(std::move(v));
}

base::Result<Value> Parse(std::string_view text) {
  auto doc = TRY(Document::Parse(text));
  return doc.root().toValue();
}

base::Result<std::string> Write(const Value& v) {
  std::string out;
  Writer w(out);
  w.Write(v);
  // The writer carries on after a non-finite number, so its error has to be checked before the
  // text is returned.
  if (w.error()) return w.error();
  return out;
}

base::Result<std::string> Indent(std::string_view json, std::string_view indent) {
  // Validate first, so the reformatting below may trust the structure.
  TRY(Document::Parse(json));
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  const size_t n = json.size();
  for (size_t i = 0; i < n; ++i) {
    char c = json[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"': {
        // A backslash skips two bytes, so the quote in \" does not end the string, and punctuation
        // inside strings never reaches the switch.
        size_t j = i + 1;
        while (j < n && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{': case '[': {
        // An empty container stays on one line: {} and [].
        size_t j = i + 1;
        while (j < n && (json[j] == ' ' || json[j] == '\t' || json[j] == '\n' || json[j] == '\r')) ++j;
        char close = c == '{' ? '}' : ']';
        if (j < n && json[j] == close) {
          out.push_back(c);
          out.push_back(close);
          i = j;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}': case ']':
        // Depth drops before the line break, which lines the closing bracket up with the line that
        // opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vellumar::json
