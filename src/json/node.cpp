#include "json/node.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "json/utf8.h"

namespace vellumar::json {

namespace dom = simdjson::dom;

// The views are stored as raw bytes so that this library's users never see
// simdjson; each of them is a (document, tape index) pair, trivially copied.

namespace {

template <class T, size_t N>
void store(unsigned char (&raw)[N], const T& v) {
  static_assert(sizeof(T) <= N && std::is_trivially_copyable_v<T>);
  std::memcpy(raw, &v, sizeof(T));
}

template <class T, size_t N>
T load(const unsigned char (&raw)[N]) {
  static_assert(sizeof(T) <= N && std::is_trivially_copyable_v<T>);
  // simdjson's views have no default constructor usable here; build one from
  // the stored bytes.
  alignas(T) unsigned char buf[sizeof(T)];
  std::memcpy(buf, raw, sizeof(T));
  return *std::launder(reinterpret_cast<T*>(buf));
}

// An iterator never started (of a node that is no container) iterates
// nothing; its stored document pointer (the first member of every simdjson
// view) is then zero.
template <size_t N>
bool unset(const unsigned char (&raw)[N]) {
  const void* p = nullptr;
  std::memcpy(&p, raw, sizeof p);
  return p == nullptr;
}

std::string_view reason(simdjson::error_code e) {
  switch (e) {
    case simdjson::EMPTY: return "unexpected end of JSON input";
    case simdjson::TAPE_ERROR: return "invalid JSON structure";
    case simdjson::DEPTH_ERROR: return "JSON nested too deeply";
    case simdjson::STRING_ERROR: return "invalid string";
    case simdjson::UNCLOSED_STRING: return "unterminated string";
    case simdjson::T_ATOM_ERROR: return "invalid literal (expected true)";
    case simdjson::F_ATOM_ERROR: return "invalid literal (expected false)";
    case simdjson::N_ATOM_ERROR: return "invalid literal (expected null)";
    case simdjson::NUMBER_ERROR: return "invalid number";
    case simdjson::NUMBER_OUT_OF_RANGE: return "number out of range";
    case simdjson::UTF8_ERROR: return "invalid UTF-8 in input";
    case simdjson::UNESCAPED_CHARS: return "control character in string";
    case simdjson::CAPACITY: return "document too large";
    case simdjson::MEMALLOC: return "out of memory";
    default: return simdjson::error_message(e);
  }
}


int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// The parser refuses three things that JSON from other writers does contain
// and that readers here take anyway: integers beyond 64 bits (our own writer
// prints 1e20 as 100000000000000000000), lone UTF-16 surrogate escapes and
// invalid UTF-8 inside strings. This rewrites them into what they read as
// elsewhere (a float, U+FFFD, U+FFFD); everything else is copied unchanged,
// so a text that was broken for another reason still fails.
std::string relaxed(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  const auto* u = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    char c = in[i];
    if (c == '"') {
      out.push_back(c);
      ++i;
      while (i < n) {
        c = in[i];
        if (c == '"') {
          out.push_back(c);
          ++i;
          break;
        }
        if (c == '\\') {
          int cp = (i + 1 < n && in[i + 1] == 'u') ? hex4(in, i + 2) : -1;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            int lo = (i + 7 < n && in[i + 6] == '\\' && in[i + 7] == 'u') ? hex4(in, i + 8) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              out.append(in.substr(i, 12));
              i += 12;
            } else {
              out.append("\\ufffd");
              i += 6;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.append("\\ufffd");
            i += 6;
          } else {
            size_t k = std::min<size_t>(2, n - i);
            out.append(in.substr(i, k));
            i += k;
          }
          continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
          size_t len = detail::utf8Sequence(u, n, i);
          if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
          } else {
            out.append(in.substr(i, len));
            i += len;
          }
          continue;
        }
        out.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto digits = [&](size_t j) {
        while (j < n && in[j] >= '0' && in[j] <= '9') ++j;
        return j;
      };
      size_t j = digits(i + (c == '-'));
      size_t intEnd = j;
      // The whole number token, fraction and exponent included, so that the
      // digits of a long fraction are never taken for an integer.
      if (j < n && in[j] == '.') j = digits(j + 1);
      if (j < n && (in[j] == 'e' || in[j] == 'E')) {
        ++j;
        if (j < n && (in[j] == '+' || in[j] == '-')) ++j;
        j = digits(j);
      }
      bool isFloat = j != intEnd;
      std::string_view tok = in.substr(i, j - i);
      out.append(tok);
      i = j;
      if (!isFloat && tok.size() >= 19) {
        bool fits;
        if (c == '-') {
          int64_t v;
          fits = std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc();
        } else {
          uint64_t v;
          fits = std::from_chars(tok.data(), tok.data() + tok.size(), v).ec == std::errc();
        }
        if (!fits) out.append(".0");
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Where a text that failed to parse first stops being JSON: the byte
// offset, or npos when the scan finds nothing (the parser refused it for a
// reason of its own, such as depth or size). It runs only on the failure
// path, so the fast parser needs no position tracking. What relaxed()
// mends (long integers, lone surrogates, bytes that are not UTF-8) passes
// here too, so the offset points at the fault that made the parse fail.
size_t syntaxErrorAt(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  auto ws = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // At a quote: past the closing quote, or false with i at the fault.
  auto str = [&]() -> bool {
    ++i;
    while (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= n) {
        i = n;
        return false;
      }
      char e = s[i + 1];
      if (e == 'u') {
        for (size_t k = 2; k < 6; ++k)
          if (i + k >= n || !isHex(s[i + k])) return false;
        i += 6;
      } else if (std::strchr("\"\\/bfnrt", e) && e != 0) {
        i += 2;
      } else {
        return false;
      }
    }
    return false;
  };
  auto number = [&]() -> bool {
    if (s[i] == '-') ++i;
    if (i >= n || !isDigit(s[i])) return false;
    if (s[i] == '0') ++i;
    else
      while (i < n && isDigit(s[i])) ++i;
    if (i < n && s[i] == '.') {
      ++i;
      if (i >= n || !isDigit(s[i])) return false;
      while (i < n && isDigit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n || !isDigit(s[i])) return false;
      while (i < n && isDigit(s[i])) ++i;
    }
    return true;
  };
  auto literal = [&](std::string_view word) -> bool {
    for (char w : word) {
      if (i >= n || s[i] != w) return false;
      ++i;
    }
    return true;
  };
  // After "{" or ",": a member name and its colon.
  auto key = [&]() -> bool {
    ws();
    if (i >= n || s[i] != '"' || !str()) return false;
    ws();
    if (i >= n || s[i] != ':') return false;
    ++i;
    return true;
  };
  std::vector<char> open;  // '{' and '[' still open
  for (;;) {
    // One value.
    ws();
    if (i >= n) return i;
    char c = s[i];
    bool scalar = true;
    if (c == '{' || c == '[') {
      ++i;
      ws();
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        open.push_back(c);
        if (c == '{' && !key()) return i;
        scalar = false;
      }
    } else if (c == '"') {
      if (!str()) return i;
    } else if (c == '-' || isDigit(c)) {
      if (!number()) return i;
    } else if (c == 't' || c == 'f' || c == 'n') {
      size_t at = i;
      if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return at;
    } else {
      return i;
    }
    if (!scalar) continue;
    // What follows a complete value: closers, then a comma or the end.
    for (;;) {
      ws();
      if (open.empty()) return i < n ? i : std::string_view::npos;
      if (i >= n) return i;
      char top = open.back();
      if (s[i] == (top == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
        continue;
      }
      if (s[i] != ',') return i;
      ++i;
      if (top == '{' && !key()) return i;
      break;
    }
  }
}

// " at line L, column C (byte N)" for the failure of a parse, or "".
std::string whereItFailed(std::string_view text) {
  size_t at = syntaxErrorAt(text);
  if (at == std::string_view::npos) return {};
  size_t line = 1, col = 1;
  for (size_t k = 0; k < at && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(col) + " (byte " + std::to_string(at) + ")";
}

}  // namespace

static_assert(sizeof(dom::element) <= 16 && std::is_trivially_copyable_v<dom::element>);
static_assert(sizeof(dom::object::iterator) <= 16 &&
              std::is_trivially_copyable_v<dom::object::iterator>);
static_assert(sizeof(dom::array::iterator) <= 16 &&
              std::is_trivially_copyable_v<dom::array::iterator>);

namespace {
Node::Kind kindOf(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: return Node::Kind::Array;
    case dom::element_type::OBJECT: return Node::Kind::Object;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return Node::Kind::Number;
    case dom::element_type::STRING: return Node::Kind::String;
    case dom::element_type::BOOL: return Node::Kind::Bool;
    case dom::element_type::NULL_VALUE: return Node::Kind::Null;
  }
  return Node::Kind::Null;
}
}  // namespace

void Node::assign(const void* element) {
  const auto& e = *static_cast<const dom::element*>(element);
  store(raw_, e);
  kind_ = kindOf(e);
}

std::string_view Node::kindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

bool Node::getBool(bool& out) const {
  if (kind_ != Kind::Bool) return false;
  return load<dom::element>(raw_).get_bool().get(out) == simdjson::SUCCESS;
}

bool Node::getNumber(double& out) const {
  if (kind_ != Kind::Number) return false;
  return load<dom::element>(raw_).get_double().get(out) == simdjson::SUCCESS;
}

bool Node::getInt(int64_t& out) const {
  if (kind_ != Kind::Number) return false;
  auto e = load<dom::element>(raw_);
  // Only integer literals: "1.0" or "1e3" are not integers.
  if (e.type() != dom::element_type::INT64) return false;
  return e.get_int64().get(out) == simdjson::SUCCESS;
}

bool Node::getUint(uint64_t& out) const {
  if (kind_ != Kind::Number) return false;
  auto e = load<dom::element>(raw_);
  if (e.type() == dom::element_type::UINT64) return e.get_uint64().get(out) == simdjson::SUCCESS;
  if (e.type() != dom::element_type::INT64) return false;
  int64_t v = 0;
  if (e.get_int64().get(v) != simdjson::SUCCESS || v < 0) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool Node::getString(std::string_view& out) const {
  if (kind_ != Kind::String) return false;
  return load<dom::element>(raw_).get_string().get(out) == simdjson::SUCCESS;
}

bool Node::MemberIter::next(std::string_view& key, Node& value) {
  if (unset(cur_)) return false;
  auto cur = load<dom::object::iterator>(cur_);
  auto end = load<dom::object::iterator>(end_);
  if (!(cur != end)) return false;
  key = cur.key();
  dom::element v = cur.value();
  value.assign(&v);
  ++cur;
  store(cur_, cur);
  return true;
}

bool Node::ElemIter::next(Node& value) {
  if (unset(cur_)) return false;
  auto cur = load<dom::array::iterator>(cur_);
  auto end = load<dom::array::iterator>(end_);
  if (!(cur != end)) return false;
  dom::element v = *cur;
  value.assign(&v);
  ++cur;
  store(cur_, cur);
  return true;
}

Node::MemberIter Node::members() const {
  MemberIter it;
  if (kind_ != Kind::Object) return it;
  dom::object obj;
  if (load<dom::element>(raw_).get_object().get(obj) != simdjson::SUCCESS) return it;
  store(it.cur_, obj.begin());
  store(it.end_, obj.end());
  return it;
}

Node::ElemIter Node::elements() const {
  ElemIter it;
  if (kind_ != Kind::Array) return it;
  dom::array arr;
  if (load<dom::element>(raw_).get_array().get(arr) != simdjson::SUCCESS) return it;
  store(it.cur_, arr.begin());
  store(it.end_, arr.end());
  return it;
}

size_t Node::size() const {
  if (kind_ != Kind::Array && kind_ != Kind::Object) return 0;
  auto e = load<dom::element>(raw_);
  dom::array arr;
  if (e.get_array().get(arr) == simdjson::SUCCESS) return arr.size();
  dom::object obj;
  if (e.get_object().get(obj) == simdjson::SUCCESS) return obj.size();
  return 0;
}

Value Node::toValue() const {
  switch (kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: {
      bool b = false;
      getBool(b);
      return Value(b);
    }
    case Kind::Number: {
      int64_t i = 0;
      if (getInt(i)) return Value(i);
      uint64_t u = 0;
      if (getUint(u)) return Value(u);
      double d = 0;
      getNumber(d);
      return Value(d);
    }
    case Kind::String: {
      std::string_view s;
      getString(s);
      return Value(s);
    }
    case Kind::Array: {
      Array a;
      a.reserve(size());
      auto it = elements();
      Node e;
      while (it.next(e)) a.push_back(e.toValue());
      return Value(std::move(a));
    }
    case Kind::Object: {
      Object o;
      auto it = members();
      std::string_view k;
      Node e;
      // Duplicate keys: the last one wins, as in the record reader.
      while (it.next(k, e)) o.insert_or_assign(std::string(k), e.toValue());
      return Value(std::move(o));
    }
  }
  return Value();
}

namespace {

// Parsers are reused: a new one allocates (and first touches) buffers the
// size of each text, which cost several times the parse itself. Each
// thread keeps one parser for small texts; one parser for large texts (the
// state document) is shared, so their memory is held once, not per thread.
// Small parsers wait in a short shared pool rather than in thread-locals: a
// thread-local with a destructor crashes threads as they end on Windows, and
// the pool keeps no parser for threads that are gone.
constexpr size_t kSmallParser = 1u << 20;
constexpr size_t kLargeParser = 256u << 20;
constexpr size_t kSmallPool = 16;

std::mutex smallMu;
std::vector<std::unique_ptr<dom::parser>> smallParsers;  // guarded by smallMu

std::mutex largeMu;
std::unique_ptr<dom::parser> largeParser;  // guarded by largeMu

std::unique_ptr<dom::parser> takeParser(size_t textSize) {
  std::unique_ptr<dom::parser> p;
  if (textSize <= kSmallParser) {
    std::lock_guard lock(smallMu);
    if (!smallParsers.empty()) {
      p = std::move(smallParsers.back());
      smallParsers.pop_back();
    }
  } else {
    std::lock_guard lock(largeMu);
    p = std::move(largeParser);
  }
  return p ? std::move(p) : std::make_unique<dom::parser>();
}

void giveParser(std::unique_ptr<dom::parser> p) {
  if (!p) return;
  size_t cap = p->capacity();
  if (cap <= kSmallParser) {
    std::lock_guard lock(smallMu);
    if (smallParsers.size() < kSmallPool) smallParsers.push_back(std::move(p));
  } else if (cap <= kLargeParser) {
    std::lock_guard lock(largeMu);
    if (!largeParser || largeParser->capacity() < cap) largeParser = std::move(p);
  }
}

}  // namespace

struct Document::Impl {
  std::unique_ptr<dom::parser> owned;
  dom::parser& parser;
  dom::element root;
  explicit Impl(size_t textSize) : owned(takeParser(textSize)), parser(*owned) {}
  ~Impl() { giveParser(std::move(owned)); }
};

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

base::Result<Document> Document::Parse(std::string_view text) {
  Document doc;
  try {
    doc.impl_ = std::make_unique<Impl>(text.size());
    auto err = doc.impl_->parser.parse(text.data(), text.size(), true).get(doc.impl_->root);
    if (err == simdjson::NUMBER_ERROR || err == simdjson::STRING_ERROR ||
        err == simdjson::UTF8_ERROR) {
      std::string again = relaxed(text);
      if (again != text &&
          doc.impl_->parser.parse(again.data(), again.size(), true).get(doc.impl_->root) ==
              simdjson::SUCCESS)
        return doc;
    }
    if (err != simdjson::SUCCESS) return base::Errorf("json: {}{}", reason(err), whereItFailed(text));
  } catch (const std::bad_alloc&) {
    return base::Error::New("json: out of memory");
  } catch (const std::exception& e) {
    return base::Errorf("json: {}", e.what());
  }
  return doc;
}

Node Document::root() const {
  Node n;
  if (impl_) n.assign(&impl_->root);
  return n;
}

}  // namespace vellumar::json
