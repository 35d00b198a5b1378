#include "plist/property_list.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <limits>

#include "base/encoding.h"

namespace vellumar::plist {
namespace {

// Seconds between the Unix epoch and 2001-01-01T00:00:00Z, the epoch of
// property-list dates.
constexpr int64_t kPlistEpoch = 978307200;

struct NodeDeleter {
  void operator()(void* p) const { if (p) plist_free(static_cast<plist_t>(p)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

base::Error errInvalid() { return base::Error::New("plist: invalid property list"); }

// The library's accessors narrow some values (dates to 32-bit seconds, all
// integers to one unsigned form) while its binary writer keeps them whole;
// a one-object binary list of a node therefore shows the full value. Answers
// the object's bytes (marker first), or nothing.
std::string scalarBytes(plist_t node) {
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(node, &out, &len);
  std::string s = out ? std::string(out, len) : std::string();
  if (out) plist_to_bin_free(out);
  // Header (8), the object, an offset table and the 32-byte trailer.
  if (s.size() < 8 + 1 + 32 || s.compare(0, 8, "bplist00") != 0) return {};
  return s.substr(8, s.size() - 8 - 32);
}

uint64_t beBytes(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The inverse: a node from one binary-list object (marker and payload).
Node nodeFromObject(std::string_view object) {
  std::string s = "bplist00";
  s.append(object);
  s += static_cast<char>(8);  // offset table: the object sits at offset 8
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset width
  trailer[7] = 1;   // reference width
  trailer[15] = 1;  // one object
  trailer[31] = static_cast<char>(8 + object.size());  // table offset
  s += trailer;
  plist_t root = nullptr;
  plist_from_bin(s.data(), static_cast<uint32_t>(s.size()), &root);
  return Node(root);
}

// Seconds since 2001 (with a fraction) as a point in time, to the
// microsecond as the format stores it.
std::optional<base::Time> dateFromSeconds(double d) {
  // About ±290,000 years, beyond which the microsecond count overflows.
  if (!std::isfinite(d) || d < -9.0e12 || d > 9.0e12) return std::nullopt;
  double whole = std::floor(d);
  int64_t s = static_cast<int64_t>(whole);
  int64_t us = std::llround((d - whole) * 1e6);
  if (us >= 1000000) { s += 1; us -= 1000000; }
  return base::Time::Unix(kPlistEpoch + s, us * 1000);
}

base::Result<Value> fromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) return base::Error::New("plist: nesting too deep");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The library keeps integers unsigned; negative values arrive as
      // their two's complement, and only the encoded form (a 16-byte
      // integer) tells a value above 2^63-1 from a negative one.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        std::string obj = scalarBytes(node);
        if (!obj.empty() && static_cast<unsigned char>(obj[0]) == 0x14) return Value(u);
      }
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      uint64_t n = 0;
      const char* s = plist_get_string_ptr(node, &n);
      return Value(s ? std::string(s, n) : std::string());
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t n = 0;
      plist_get_data_val(node, &d, &n);
      std::string out = d ? std::string(d, n) : std::string();
      std::free(d);
      return Value(plist::Data{std::move(out)});
    }
    case PLIST_DATE: {
      // The accessor's 32-bit seconds cover 1932 to 2069 only (beyond, it
      // answers INT32_MIN) and lose the sign of a fraction before 2001; the
      // stored value is a double of seconds since 2001, which the encoded
      // form shows. The accessor is much the cheaper, so it goes first.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      if (sec != std::numeric_limits<int32_t>::min() && (sec > 0 || usec == 0))
        return Value(plist::Date{base::Time::Unix(kPlistEpoch + sec, int64_t{usec} * 1000)});
      std::string obj = scalarBytes(node);
      if (obj.size() < 9 || static_cast<unsigned char>(obj[0]) != 0x33) return errInvalid();
      uint64_t bits = beBytes(std::string_view(obj).substr(1, 8));
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      auto t = dateFromSeconds(d);
      if (!t) return base::Error::New("plist: date out of range");
      return Value(plist::Date{*t});
    }
    case PLIST_ARRAY: {
      Array arr;
      uint32_t n = plist_array_get_size(node);
      arr.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (!item) continue;
        auto v = fromNode(item, depth + 1);
        if (!v) return v.error();
        arr.push_back(std::move(*v));
      }
      return Value(std::move(arr));
    }
    case PLIST_DICT: {
      Dict dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return Value(std::move(dict));
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) { std::free(key); break; }
        std::string k = key ? key : "";
        std::free(key);
        auto v = fromNode(val, depth + 1);
        if (!v) { std::free(it); return v.error(); }
        dict.insert_or_assign(std::move(k), std::move(*v));
      }
      std::free(it);
      return Value(std::move(dict));
    }
    case PLIST_KEY:
    case PLIST_NONE:
    default:
      return Value();
  }
}

// XML keeps whole seconds only; its dates are cut to them before encoding.
base::Result<Node> toNode(const Value& v, int depth, bool wholeSeconds) {
  if (depth > kMaxDepth) return base::Error::New("plist: nesting too deep");
  switch (v.kind()) {
    case Value::Kind::None: return base::Error::New("plist: cannot encode an empty value");
    case Value::Kind::Bool: return Node(plist_new_bool(*v.asBool() ? 1 : 0));
    case Value::Kind::Int: return Node(plist_new_uint(static_cast<uint64_t>(*v.asInt())));
    case Value::Kind::Uint: {
      uint64_t u = *v.asUint();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Node(plist_new_uint(u));
      // Above 2^63-1 only a 16-byte integer keeps the value unsigned.
      std::string obj(1, '\x14');
      obj.append(8, '\0');
      for (int i = 7; i >= 0; --i) obj += static_cast<char>((u >> (8 * i)) & 0xFF);
      Node n = nodeFromObject(obj);
      if (!n) return base::Error::New("plist: cannot encode integer");
      return n;
    }
    case Value::Kind::Real: return Node(plist_new_real(*v.asReal()));
    case Value::Kind::String: return Node(plist_new_string(v.asString()->c_str()));
    case Value::Kind::Data: {
      const auto& d = v.asData()->bytes;
      return Node(plist_new_data(d.data(), d.size()));
    }
    case Value::Kind::Date: {
      const auto& t = v.asDate()->time;
      double d = static_cast<double>(t.UnixSeconds() - kPlistEpoch);
      if (!wholeSeconds) d += t.Nanosecond() / 1e9;
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof d);
      std::string obj(1, '\x33');
      for (int i = 7; i >= 0; --i) obj += static_cast<char>((bits >> (8 * i)) & 0xFF);
      Node n = nodeFromObject(obj);
      if (!n) return base::Error::New("plist: date out of range");
      return n;
    }
    case Value::Kind::Array: {
      Node arr(plist_new_array());
      for (const auto& item : *v.asArray()) {
        auto n = toNode(item, depth + 1, wholeSeconds);
        if (!n) return n.error();
        plist_array_append_item(arr.get(), n->release());
      }
      return arr;
    }
    case Value::Kind::Dict: {
      Node dict(plist_new_dict());
      for (const auto& [k, item] : *v.asDict()) {
        auto n = toNode(item, depth + 1, wholeSeconds);
        if (!n) return n.error();
        plist_dict_set_item(dict.get(), k.c_str(), n->release());
      }
      return dict;
    }
  }
  return base::Error::New("plist: cannot encode value");
}

// The library recurses once per nesting level while it parses; refuse
// inputs that would nest deeper than we are willing to follow before
// handing them over.
bool xmlNestingTooDeep(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; (i = s.find('<', i)) != std::string_view::npos; ++i) {
    std::string_view rest = s.substr(i + 1);
    if (rest.starts_with("dict>") || rest.starts_with("array>")) {
      if (++depth > kMaxDepth) return true;
    } else if (rest.starts_with("/dict>") || rest.starts_with("/array>")) {
      if (depth > 0) --depth;
    }
  }
  return false;
}

// Binary property lists reference objects by index; follow the references
// iteratively to bound the depth the library will recurse to. Answers true
// for inputs we refuse to hand to the library.
// Also refuses lists whose objects, counted once per reference the way the
// library decodes them, exceed kMaxObjects (a few shared arrays nest into
// billions of copies).
bool binaryNestingTooDeep(std::string_view s, uint64_t maxObjects) {
  if (s.size() < 8 + 32) return false;  // the library rejects it itself
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  const unsigned char* trailer = p + n - 32;
  unsigned offSize = trailer[6], refSize = trailer[7];
  auto be = [](const unsigned char* q, unsigned w) {
    uint64_t v = 0;
    for (unsigned i = 0; i < w; ++i) v = (v << 8) | q[i];
    return v;
  };
  uint64_t numObjects = be(trailer + 8, 8), root = be(trailer + 16, 8), tableOff = be(trailer + 24, 8);
  if (offSize == 0 || offSize > 8 || refSize == 0 || refSize > 8) return false;
  if (numObjects == 0 || root >= numObjects || tableOff >= n) return false;
  if (numObjects > (n - tableOff) / offSize) return false;
  // Bounds the bookkeeping below; real property lists stay far under it.
  if (numObjects > (1u << 22)) return true;
  auto objOffset = [&](uint64_t idx) { return be(p + tableOff + idx * offSize, offSize); };
  // Depth-first with an explicit stack and a memo of finished subtrees, so
  // shared subtrees cost one visit; the stack size is the nesting depth.
  struct Frame { uint64_t obj; uint64_t next; uint64_t count; uint64_t refs; uint32_t depth; uint64_t weight; };
  std::vector<Frame> stack;
  std::vector<uint32_t> height(numObjects, 0);  // 0 = not finished
  // Decoded size of each finished subtree, saturating above the cap.
  std::vector<uint64_t> weight(numObjects, 0);
  auto addWeight = [maxObjects](uint64_t a, uint64_t b) { return std::min(a + b, maxObjects + 1); };
  std::vector<uint8_t> onPath(numObjects, 0);
  auto open = [&](uint64_t idx) -> int {  // 0 done, 1 pushed, -1 malformed
    if (idx >= numObjects || onPath[idx]) return -1;
    if (height[idx]) return 0;
    uint64_t off = objOffset(idx);
    if (off >= tableOff) return -1;
    unsigned marker = p[off];
    unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) { height[idx] = 1; weight[idx] = 1; return 0; }
    uint64_t count = marker & 0xF;
    uint64_t pos = off + 1;
    if (count == 0xF) {
      if (pos >= tableOff || (p[pos] >> 4) != 1) return -1;
      unsigned w = 1u << (p[pos] & 0xF);
      if (w > 8 || pos + 1 + w > tableOff) return -1;
      count = be(p + pos + 1, w);
      pos += 1 + w;
    }
    uint64_t perEntry = type == 0xD ? 2 : 1;
    if (count > (tableOff - pos) / refSize / perEntry) return -1;
    // Dictionaries list their keys first; only the values nest.
    uint64_t refs = pos + (type == 0xD ? count * refSize : 0);
    onPath[idx] = 1;
    // A dictionary's keys decode to one node each beside its values.
    stack.push_back({idx, 0, count, refs, 1, 1 + (type == 0xD ? count : 0)});
    return 1;
  };
  if (open(root) < 0) return false;
  while (!stack.empty()) {
    if (stack.size() > static_cast<size_t>(kMaxDepth)) return true;
    Frame& f = stack.back();
    if (f.next >= f.count) {
      uint32_t h = f.depth;
      uint64_t obj = f.obj, w = std::min(f.weight, maxObjects + 1);
      onPath[obj] = 0;
      height[obj] = h;
      weight[obj] = w;
      stack.pop_back();
      if (h > static_cast<uint32_t>(kMaxDepth) || w > maxObjects) return true;
      if (!stack.empty()) {
        stack.back().depth = std::max(stack.back().depth, h + 1);
        stack.back().weight = addWeight(stack.back().weight, w);
      }
      continue;
    }
    uint64_t child = be(p + f.refs + f.next * refSize, refSize);
    ++f.next;
    int r = open(child);
    if (r < 0) return false;
    if (r == 0) {
      Frame& top = stack.back();
      top.depth = std::max(top.depth, height[child] + 1);
      top.weight = addWeight(top.weight, weight[child]);
      if (top.weight > maxObjects) return true;
    }
  }
  return false;
}

// Counts the values of an XML list (every element but keys and the plist
// wrapper) without building anything; true when there are too many.
bool xmlTooManyObjects(std::string_view s, uint64_t maxObjects) {
  uint64_t n = 0;
  for (size_t i = 0; (i = s.find('<', i)) != std::string_view::npos; ++i) {
    std::string_view rest = s.substr(i + 1);
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '!') continue;
    if (rest.starts_with("key>") || rest.starts_with("key/") || rest.starts_with("plist")) continue;
    if (++n > maxObjects) return true;
  }
  return false;
}

// The library asserts (aborting the process) when a text or key holds a NUL
// character; such inputs are refused before they reach it.
bool xmlHasNul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return true;
  for (size_t i = 0; (i = s.find("&#", i)) != std::string_view::npos; i += 2) {
    size_t j = i + 2;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    bool nonzero = false;
    while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) {
      if (!hex && !std::isdigit(static_cast<unsigned char>(s[j]))) break;
      if (s[j] != '0') nonzero = true;
      ++j;
    }
    if (j > start && j < s.size() && s[j] == ';' && !nonzero) return true;
  }
  return false;
}

bool binaryHasNul(std::string_view s) {
  if (s.size() < 8 + 32) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char* trailer = p + n - 32;
  unsigned offSize = trailer[6];
  auto be = [](const unsigned char* q, unsigned w) {
    uint64_t v = 0;
    for (unsigned i = 0; i < w; ++i) v = (v << 8) | q[i];
    return v;
  };
  uint64_t numObjects = be(trailer + 8, 8), tableOff = be(trailer + 24, 8);
  if (offSize == 0 || offSize > 8 || tableOff >= n) return false;
  if (numObjects > (n - tableOff) / offSize) return false;
  for (uint64_t idx = 0; idx < numObjects; ++idx) {
    uint64_t off = be(p + tableOff + idx * offSize, offSize);
    if (off >= n) continue;
    unsigned type = p[off] >> 4;
    if (type != 0x5 && type != 0x6) continue;
    uint64_t count = p[off] & 0xF, pos = off + 1;
    if (count == 0xF) {
      if (pos >= n || (p[pos] >> 4) != 1) continue;
      unsigned w = 1u << (p[pos] & 0xF);
      if (w > 8 || pos + 1 + w > n) continue;
      count = be(p + pos + 1, w);
      pos += 1 + w;
    }
    uint64_t unit = type == 0x6 ? 2 : 1;
    if (count > (n - pos) / unit) continue;
    for (uint64_t i = 0; i < count; ++i) {
      if (unit == 1 ? p[pos + i] == 0 : (p[pos + 2 * i] == 0 && p[pos + 2 * i + 1] == 0)) return true;
    }
  }
  return false;
}

base::Result<Value> finish(plist_t root) {
  if (!root) return errInvalid();
  Node holder(root);
  return fromNode(root, 0);
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  auto d = asDict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

const base::Error ErrTooLarge = base::Error::Sentinel("plist: too large");

base::Result<Value> ParseXML(std::string_view bytes, uint64_t maxObjects) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return errInvalid();
  if (xmlNestingTooDeep(bytes)) return base::Error::Wrap("plist: nesting too deep", ErrTooLarge);
  if (xmlTooManyObjects(bytes, maxObjects))
    return base::Error::Wrap(fmt::format("plist: more than {} objects", maxObjects), ErrTooLarge);
  if (xmlHasNul(bytes)) return base::Error::New("plist: NUL character in text");
  plist_t root = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return finish(root);
}

base::Result<Value> ParseBinary(std::string_view bytes, uint64_t maxObjects) {
  if (bytes.size() < 8 || bytes.size() > std::numeric_limits<uint32_t>::max()) return errInvalid();
  if (binaryNestingTooDeep(bytes, maxObjects))
    return base::Error::Wrap(
        fmt::format("plist: nesting too deep or more than {} objects", maxObjects), ErrTooLarge);
  if (binaryHasNul(bytes)) return base::Error::New("plist: NUL character in text");
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return finish(root);
}

base::Result<Value> Parse(std::string_view bytes, uint64_t maxObjects) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00") return ParseBinary(bytes, maxObjects);
  return ParseXML(bytes, maxObjects);
}

base::Result<std::string> ToXML(const Value& v) {
  auto node = toNode(v, 0, true);
  if (!node) return node.error();
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(node->get(), &out, &len);
  if (!out) return base::Error::New("plist: XML encoding failed");
  std::string s(out, len);
  plist_to_xml_free(out);
  return s;
}

base::Result<std::string> ToBinary(const Value& v) {
  auto node = toNode(v, 0, false);
  if (!node) return node.error();
  char* out = nullptr;  // the library writes nothing unless this starts NULL
  uint32_t len = 0;
  plist_to_bin(node->get(), &out, &len);
  if (!out) return base::Error::New("plist: binary encoding failed");
  std::string s(out, len);
  plist_to_bin_free(out);
  return s;
}

json::Value ToJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return json::Value();
    case Value::Kind::Bool: return json::Value(*v.asBool());
    case Value::Kind::Int: return json::Value(*v.asInt());
    case Value::Kind::Uint: return json::Value(*v.asUint());
    case Value::Kind::Real: {
      double d = *v.asReal();
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case Value::Kind::String: return json::Value(*v.asString());
    case Value::Kind::Date: {
      auto t = v.asDate()->time.UTC();
      return json::Value(base::Time::Unix(t.UnixSeconds()).Format());
    }
    case Value::Kind::Data: return json::Value(base::Base64Encode(v.asData()->bytes));
    case Value::Kind::Array: {
      json::Array a;
      a.reserve(v.asArray()->size());
      for (const auto& x : *v.asArray()) a.push_back(ToJSON(x));
      return json::Value(std::move(a));
    }
    case Value::Kind::Dict: {
      json::Object o;
      for (const auto& [k, x] : *v.asDict()) o.emplace(k, ToJSON(x));
      return json::Value(std::move(o));
    }
  }
  return json::Value();
}

Value FromJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return Value();
    case json::Value::Kind::Bool: return Value(*v.asBool());
    case json::Value::Kind::Number: {
      if (v.isInteger()) {
        if (auto i = v.asInt64()) return Value(*i);
        if (auto u = v.asUint64()) return Value(*u);
      }
      double d = *v.asNumber();
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
        return Value(static_cast<int64_t>(d));
      return Value(d);
    }
    case json::Value::Kind::String: return Value(*v.asString());
    case json::Value::Kind::Array: {
      Array a;
      for (const auto& x : *v.asArray()) a.push_back(FromJSON(x));
      return Value(std::move(a));
    }
    case json::Value::Kind::Object: {
      Dict d;
      for (const auto& [k, x] : *v.asObject()) d.emplace(k, FromJSON(x));
      return Value(std::move(d));
    }
  }
  return Value();
}

}  // namespace vellumar::plist
