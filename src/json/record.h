// The record codec. A record is a plain struct that lists its JSON fields
// once:
//
//   struct Team {
//     std::string ID;
//     std::vector<std::string> Roles;
//     bool FreeAccount = false;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field("id", &Team::ID),
//                         json::Field("roles", &Team::Roles, json::OmitEmpty),
//                         json::Field("free_account", &Team::FreeAccount)};
//     }
//   };
//   VELLUMAR_JSON_DECLARE(Team);        // in the header, after the struct
//   VELLUMAR_JSON_DEFINE(Team);         // in exactly one .cpp file
//
// Members left out of JsonFields() are never written or read; each one is
// named in the record's JsonKeptOut() (secrets kept in a side map, values
// derived when the state loads), so that a member added without a field
// descriptor fails to compile, naming the record:
//
//     static constexpr auto JsonKeptOut() { return std::tuple{&Team::Password}; }
//
// Writing: members in table order, ReadOnly ones never; OmitEmpty skips empty text, 0, false,
// absent optionals and empty lists/maps; times and nested records are never
// omitted; an empty list or map without the mark is written as [] / {}.
// Reading: exact key first, then ASCII case-insensitive; unknown keys
// skipped; null or missing leaves the field empty (a null inside a list or
// map reads as an empty element); a wrong JSON type fails the whole read,
// with an error naming the record and key ("json: Team.roles: cannot read
// string as array").
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "json/node.h"
#include "json/value.h"
#include "json/writer.h"

namespace vellumar::json {

inline constexpr unsigned OmitEmpty = 1;
// Read but never written: a member whose value now lives elsewhere (a
// secret side map), still read so that older documents keep it.
inline constexpr unsigned ReadOnly = 2;

template <class R, class M>
struct FieldDesc {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view key, M R::*member, unsigned flags = 0) {
  return FieldDesc<R, M>{key, member, flags};
}

template <class T>
struct Codec;  // encode / decode / empty for one C++ type

namespace detail {
base::Error typeError(std::string_view got, std::string_view want);
base::Error fieldError(std::string_view record, std::string_view key, const base::Error& inner);
bool keyEqualFold(std::string_view a, std::string_view b);
// A key as the writer puts it before a member's value: "\"key\":".
std::string encodeKey(std::string_view key);
}  // namespace detail

template <class T>
concept JsonRecord = requires { T::JsonFields(); };

namespace detail {

// Converts to any member type, in unevaluated aggregate initialisation only:
// the most initialisers a record takes is its number of members.
struct AnyMember {
  // Declared only: never called, so neither constexpr nor inline (g++
  // warns of an inline function used but never defined).
  template <class T>
  operator T&() const&& noexcept;
  template <class T>
  operator T&&() const&& noexcept;
};

template <class T, size_t... I>
constexpr bool takesInitialisers(std::index_sequence<I...>) {
  return requires { T{((void)I, AnyMember{})...}; };
}

template <class T, size_t N = 0>
constexpr size_t memberCount() {
  if constexpr (N < 256 && takesInitialisers<T>(std::make_index_sequence<N + 1>{}))
    return memberCount<T, N + 1>();
  else
    return N;
}

template <class A, class B>
constexpr bool sameMember(A a, B b) {
  if constexpr (std::is_same_v<A, B>) return a == b;
  else return false;
}

template <size_t I, class Tuple, size_t... J>
constexpr bool listedBefore(const Tuple& t, std::index_sequence<J...>) {
  return (false || ... || sameMember(std::get<J>(t), std::get<I>(t)));
}

template <class Tuple, size_t... I>
constexpr size_t distinctMembers(const Tuple& t, std::index_sequence<I...>) {
  return (size_t{0} + ... + (listedBefore<I>(t, std::make_index_sequence<I>{}) ? 0 : 1));
}

template <class T>
constexpr auto keptOut() {
  if constexpr (requires { T::JsonKeptOut(); }) return T::JsonKeptOut();
  else return std::tuple<>{};
}

// The distinct members a record's tables name: a member read under an older
// key as well is listed twice but counted once.
template <class T>
constexpr size_t describedMembers() {
  auto all = std::tuple_cat(
      std::apply([](const auto&... f) { return std::tuple{f.member...}; }, T::JsonFields()),
      keptOut<T>());
  return distinctMembers(all, std::make_index_sequence<std::tuple_size_v<decltype(all)>>{});
}

// A record that extends another (using JsonBase = Base;) lists the base's
// fields in its own table; the base is one initialiser and checked on its own.
template <class T>
constexpr bool recordComplete() {
  if constexpr (!std::is_aggregate_v<T>) return false;
  else if constexpr (requires { typename T::JsonBase; })
    return memberCount<T>() == 1 + describedMembers<T>() - describedMembers<typename T::JsonBase>();
  else return memberCount<T>() == describedMembers<T>();
}

}  // namespace detail

// --- scalar codecs -----------------------------------------------------------

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.String(v); }
  static bool empty(const std::string& v) { return v.empty(); }
  static base::Error decode(const Node& n, std::string& out) {
    if (n.isNull()) { out.clear(); return {}; }
    std::string_view s;
    if (!n.getString(s)) return detail::typeError(n.kindName(), "string");
    out.assign(s);
    return {};
  }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.Bool(v); }
  static bool empty(bool v) { return !v; }
  static base::Error decode(const Node& n, bool& out) {
    if (n.isNull()) { out = false; return {}; }
    if (!n.getBool(out)) return detail::typeError(n.kindName(), "bool");
    return {};
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static void encode(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) w.Uint(static_cast<uint64_t>(v));
    else w.Int(static_cast<int64_t>(v));
  }
  static bool empty(I v) { return v == 0; }
  static base::Error decode(const Node& n, I& out) {
    if (n.isNull()) { out = 0; return {}; }
    if constexpr (std::is_unsigned_v<I>) {
      uint64_t u = 0;
      if (!n.getUint(u)) return detail::typeError(n.kindName(), "unsigned integer");
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return detail::typeError("number out of range", "integer");
      out = static_cast<I>(u);
      return {};
    }
    int64_t v = 0;
    if (!n.getInt(v)) return detail::typeError(n.kindName(), "integer");
    if constexpr (sizeof(I) < sizeof(int64_t)) {
      if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return detail::typeError("number out of range", "integer");
    }
    out = static_cast<I>(v);
    return {};
  }
};

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) { w.Number(v); }
  static bool empty(double v) { return v == 0; }
  static base::Error decode(const Node& n, double& out) {
    if (n.isNull()) { out = 0; return {}; }
    if (!n.getNumber(out)) return detail::typeError(n.kindName(), "number");
    return {};
  }
};

template <>
struct Codec<base::Time> {
  static void encode(Writer& w, const base::Time& v) { w.String(v.Format()); }
  static bool empty(const base::Time&) { return false; }  // times are never omitted
  static base::Error decode(const Node& n, base::Time& out);
};

template <>
struct Codec<Value> {
  static void encode(Writer& w, const Value& v) { w.Write(v); }
  // Free-form objects are maps: empty when null or without entries.
  static bool empty(const Value& v) {
    if (auto o = v.asObject()) return o->empty();
    if (auto a = v.asArray()) return a->empty();
    return v.isNull();
  }
  static base::Error decode(const Node& n, Value& out) {
    out = n.toValue();
    return {};
  }
};

// --- containers --------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::encode(w, *v); else w.Null();
  }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static base::Error decode(const Node& n, std::optional<T>& out) {
    if (n.isNull()) { out.reset(); return {}; }
    T tmp{};
    if (auto e = Codec<T>::decode(n, tmp)) return e;
    out = std::move(tmp);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& x : v) Codec<T>::encode(w, x);
    w.EndArray();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static base::Error decode(const Node& n, std::vector<T>& out) {
    out.clear();
    if (n.isNull()) return {};
    if (n.kind() != Node::Kind::Array) return detail::typeError(n.kindName(), "array");
    out.reserve(n.size());
    auto it = n.elements();
    Node e;
    while (it.next(e)) {
      out.emplace_back();
      if (auto err = Codec<T>::decode(e, out.back())) return err;
    }
    return {};
  }
};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
  using M = std::map<std::string, T, Cmp>;
  static void encode(Writer& w, const M& v) {
    w.BeginObject();  // std::map iterates in byte order of the keys
    for (const auto& [k, x] : v) {
      w.Key(k);
      Codec<T>::encode(w, x);
    }
    w.EndObject();
  }
  static bool empty(const M& v) { return v.empty(); }
  static base::Error decode(const Node& n, M& out) {
    out.clear();
    if (n.isNull()) return {};
    if (n.kind() != Node::Kind::Object) return detail::typeError(n.kindName(), "object");
    auto it = n.members();
    std::string_view k;
    Node e;
    while (it.next(k, e)) {
      T tmp{};
      if (auto err = Codec<T>::decode(e, tmp)) return err;
      out.insert_or_assign(std::string(k), std::move(tmp));
    }
    return {};
  }
};

// --- records -----------------------------------------------------------------
// Records are encoded through the ADL hooks jsonEncode/jsonDecode that
// VELLUMAR_JSON_DECLARE declares, so the field-table templates are
// instantiated once, in the record's own .cpp file.

template <JsonRecord T>
struct Codec<T> {
  static void encode(Writer& w, const T& v) { jsonEncode(w, v); }
  static bool empty(const T&) { return false; }
  static base::Error decode(const Node& n, T& out) {
    if (n.isNull()) return {};
    return jsonDecode(n, out);
  }
};

namespace detail {

// The field keys of R as written: quoted, escaped and followed by ":".
template <class R>
const std::string* encodedKeys() {
  static constexpr auto fields = R::JsonFields();
  static const auto keys = std::apply(
      [](const auto&... f) {
        return std::array<std::string, sizeof...(f)>{encodeKey(f.key)...};
      },
      fields);
  return keys.data();
}

template <class R>
void encodeRecord(Writer& w, const R& rec) {
  static constexpr auto fields = R::JsonFields();
  const std::string* keys = encodedKeys<R>();
  w.BeginObject();
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              const M& v = rec.*(f.member);
              const std::string& key = keys[i++];
              if (f.flags & ReadOnly) return;
              if ((f.flags & OmitEmpty) && Codec<M>::empty(v)) return;
              w.EncodedKey(key);
              Codec<M>::encode(w, v);
            }(),
            ...);
      },
      fields);
  w.EndObject();
}

template <class R>
struct FieldTable {
  using DecodeFn = base::Error (*)(const Node&, R&);
  struct Entry {
    std::string_view key;
    DecodeFn decode;
  };
  static constexpr auto fields = R::JsonFields();
  static constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(fields)>>;

  template <size_t I>
  static base::Error decodeOne(const Node& n, R& rec) {
    constexpr auto f = std::get<I>(fields);
    using M = typename std::decay_t<decltype(f)>::Member;
    M& dst = rec.*(f.member);
    if (n.isNull()) {
      dst = M{};
      return {};
    }
    return Codec<M>::decode(n, dst);
  }

  template <size_t... I>
  static constexpr std::array<Entry, N> make(std::index_sequence<I...>) {
    return {Entry{std::get<I>(fields).key, &decodeOne<I>}...};
  }
  static constexpr std::array<Entry, N> entries = make(std::make_index_sequence<N>{});
};

template <class R>
base::Error decodeRecord(const Node& n, R& rec, std::string_view name) {
  using Table = FieldTable<R>;
  if (n.kind() != Node::Kind::Object) return typeError(n.kindName(), "object");
  rec = R{};
  auto it = n.members();
  std::string_view key;
  Node val;
  // Members usually come in table order: try the entry after the last hit
  // before scanning.
  size_t next = 0;
  while (it.next(key, val)) {
    const typename Table::Entry* hit = nullptr;
    if (next < Table::N && Table::entries[next].key == key) {
      hit = &Table::entries[next];
    } else {
      for (const auto& e : Table::entries) {
        if (e.key == key) { hit = &e; break; }
      }
    }
    if (!hit) {
      for (const auto& e : Table::entries) {
        if (keyEqualFold(e.key, key)) { hit = &e; break; }
      }
    }
    if (!hit) continue;
    next = static_cast<size_t>(hit - Table::entries.data()) + 1;
    if (auto err = hit->decode(val, rec)) return fieldError(name, hit->key, err);
  }
  return {};
}

}  // namespace detail

// --- entry points ------------------------------------------------------------

// Writes v (a record or any supported type) as one JSON value.
template <class T>
void WriteTo(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}

// Compact JSON of v; fails only on a non-finite number.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  // The size of the last text of this type sizes the buffer: a repeated
  // write of a large document (the state) then grows no buffer twice.
  static std::atomic<size_t> sizeHint{0};
  std::string out;
  out.reserve(sizeHint.load(std::memory_order_relaxed));
  Writer w(out);
  Codec<T>::encode(w, v);
  if (w.error()) return w.error();
  if (out.capacity() > 2 * out.size() + 4096) out.shrink_to_fit();
  sizeHint.store(out.size() + out.size() / 16, std::memory_order_relaxed);
  return out;
}

// Reads v from a parsed node under the reading rules.
template <class T>
base::Error ReadFrom(const Node& n, T& v) {
  return Codec<T>::decode(n, v);
}

// Parses text and reads a T from it.
template <class T>
base::Result<T> Unmarshal(std::string_view text) {
  auto doc = TRY(Document::Parse(text));
  T v{};
  if (auto e = Codec<T>::decode(doc.root(), v)) return e;
  return v;
}

// Free-form form of a record (through its JSON text).
template <class T>
base::Result<Value> ToValue(const T& v) {
  auto text = TRY(Marshal(v));
  return Parse(text);
}

// A copy of a record with the given members left at their defaults: every
// member the record's tables name (fields and kept-out ones alike) is copied,
// so a member added later is copied without anyone remembering this place.
template <JsonRecord T, class... Skip>
T CopyWithout(const T& src, Skip... skip) {
  static_assert(detail::recordComplete<T>(), "json: CopyWithout needs a record whose tables name every member");
  T out{};
  auto copy = [&](auto member) {
    if ((detail::sameMember(member, skip) || ...)) return;
    out.*member = src.*member;
  };
  std::apply([&](const auto&... f) { (copy(f.member), ...); }, T::JsonFields());
  std::apply([&](const auto&... m) { (copy(m), ...); }, detail::keptOut<T>());
  return out;
}

// --- refreshes ---------------------------------------------------------------
// A record that a remote list refreshes names the members the list gives
// (JsonRemote()) and the ones only this machine knows (JsonLocal()):
//
//     static constexpr auto JsonRemote() { return std::tuple{&IAP::ID, &IAP::Name}; }
//     static constexpr auto JsonLocal() { return std::tuple{&IAP::PricePoint}; }
//
// With JsonKeptOut() they name every member once, or KeepLocal fails to
// compile: a member added later is either refreshed or kept, never lost
// to a merge nobody remembered.

namespace detail {

template <class M>
bool blank(const M& v) {
  if constexpr (std::is_same_v<M, base::Time>) return v.IsZero();
  else return Codec<M>::empty(v);
}

template <class T>
constexpr bool refreshComplete() {
  constexpr auto remote = T::JsonRemote();
  constexpr auto local = T::JsonLocal();
  constexpr auto all = std::tuple_cat(remote, local, keptOut<T>());
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(all)>>;
  return std::is_aggregate_v<T> && distinctMembers(all, std::make_index_sequence<n>{}) == n &&
         n == memberCount<T>();
}

}  // namespace detail

template <class T>
concept RefreshedRecord = requires {
  T::JsonRemote();
  T::JsonLocal();
};

// fresh, as a remote list gives it, takes the stored record's local-only
// members wherever it has none of its own (an empty text, list or map, 0,
// false, a zero time).
template <RefreshedRecord T>
void KeepLocal(T& fresh, const T& stored) {
  static_assert(detail::refreshComplete<T>(),
                "json: a refreshed record must name each member once in JsonRemote(), JsonLocal() or JsonKeptOut()");
  std::apply(
      [&](const auto&... m) {
        ((detail::blank(fresh.*m) ? void(fresh.*m = stored.*m) : void()), ...);
      },
      T::JsonLocal());
}

// A record from a free-form value (through its JSON text).
template <class T>
base::Result<T> FromValue(const Value& v) {
  auto text = TRY(Write(v));
  return Unmarshal<T>(text);
}

}  // namespace vellumar::json

#define VELLUMAR_JSON_DECLARE(T)                                      \
  void jsonEncode(::vellumar::json::Writer& w, const T& v);           \
  ::vellumar::base::Error jsonDecode(const ::vellumar::json::Node& n, T& v)

#define VELLUMAR_JSON_DEFINE(T)                                              \
  [[maybe_unused]] void jsonEncode(::vellumar::json::Writer& w, const T& v) {                 \
    static_assert(::vellumar::json::detail::recordComplete<T>(),             \
                  "json: " #T " has a member that is neither in JsonFields() " \
                  "nor in JsonKeptOut()");                                   \
    ::vellumar::json::detail::encodeRecord(w, v);                            \
  }                                                                          \
  [[maybe_unused]] ::vellumar::base::Error jsonDecode(const ::vellumar::json::Node& n, T& v) { \
    return ::vellumar::json::detail::decodeRecord(n, v, #T);                 \
  }
