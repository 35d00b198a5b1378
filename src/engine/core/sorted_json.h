// Records written the way a free-form value writes them: every object's
// keys in ascending byte order, at every depth. Replies that hold records
// beside other members have always had that form (they were put together
// as json::Value trees), and clients may compare them as text; writing it
// straight from the records gives the same bytes without a write, a parse
// and a second write of everything answered on every request.
//
// Reads only what it is handed: safe under the store's shared lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/writer.h"

namespace vellumar::engine {

template <class T>
void writeSorted(json::Writer& w, const T& v);

namespace sorted_json_detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isTextMap : std::false_type {};
template <class T, class Cmp, class A>
struct isTextMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

// The written members of a record, in ascending order of their keys; each
// entry writes its member (or nothing, where the codec leaves it out).
template <class R>
struct sortedFields {
  using WriteFn = void (*)(json::Writer&, const R&);
  static constexpr auto fields = R::JsonFields();
  static constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(fields)>>;

  template <size_t I>
  static void writeOne(json::Writer& w, const R& rec) {
    constexpr auto f = std::get<I>(fields);
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr ((f.flags & json::ReadOnly) != 0) {
      return;
    } else {
      const M& v = rec.*(f.member);
      if ((f.flags & json::OmitEmpty) && json::Codec<M>::empty(v)) return;
      // The key as written, encoded once: large replies write it per record.
      static const std::string key = json::detail::encodeKey(f.key);
      w.EncodedKey(key);
      writeSorted(w, v);
    }
  }

  template <size_t... I>
  static std::array<WriteFn, N> make(std::index_sequence<I...>) {
    std::array<std::pair<std::string_view, WriteFn>, N> byKey{{{std::get<I>(fields).key, &writeOne<I>}...}};
    std::stable_sort(byKey.begin(), byKey.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::array<WriteFn, N> out{};
    for (size_t i = 0; i < N; i++) out[i] = byKey[i].second;
    return out;
  }

  static const std::array<WriteFn, N>& order() {
    static const std::array<WriteFn, N> o = make(std::make_index_sequence<N>{});
    return o;
  }
};

}  // namespace sorted_json_detail

// Writes v as json::Write(valueOf(v)) would: records with their keys
// sorted, lists and optional values as the codec writes them, maps in byte
// order of their keys, everything else through the codec.
template <class T>
void writeSorted(json::Writer& w, const T& v) {
  using namespace sorted_json_detail;
  if constexpr (json::JsonRecord<T>) {
    w.BeginObject();
    for (auto fn : sortedFields<T>::order()) fn(w, v);
    w.EndObject();
  } else if constexpr (isVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) writeSorted(w, x);
    w.EndArray();
  } else if constexpr (std::is_pointer_v<T>) {
    // A pick of records left where they are stored.
    if (v) writeSorted(w, *v);
    else w.Null();
  } else if constexpr (isOptional<T>::value) {
    if (v) writeSorted(w, *v);
    else w.Null();
  } else if constexpr (isTextMap<T>::value) {
    // A map may order its keys its own way (without regard to case, say).
    std::vector<const typename T::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
    w.BeginObject();
    for (const auto* e : entries) {
      w.Key(e->first);
      writeSorted(w, e->second);
    }
    w.EndObject();
  } else {
    json::WriteTo(w, v);
  }
}

// The text of writeSorted(v) alone; fails only on a number that is not
// finite.
template <class T>
base::Result<std::string> sortedText(const T& v) {
  std::string out;
  json::Writer w(out);
  writeSorted(w, v);
  if (w.error()) return w.error();
  return out;
}

// An object reply put together member by member, in ascending order of
// the keys (the caller's to keep): fixed parts as text encoded once, the
// rest written sorted straight from the records.
class sortedObject {
 public:
  sortedObject() { w_.BeginObject(); }
  sortedObject(const sortedObject&) = delete;
  sortedObject& operator=(const sortedObject&) = delete;

  sortedObject& raw(std::string_view key, std::string_view json) {
    w_.Key(key);
    w_.Raw(json);
    return *this;
  }
  template <class T>
  sortedObject& member(std::string_view key, const T& v) {
    w_.Key(key);
    writeSorted(w_, v);
    return *this;
  }
  // A list, or null when it has no entries.
  template <class T>
  sortedObject& listOrNull(std::string_view key, const std::vector<T>& v) {
    w_.Key(key);
    if (v.empty()) {
      w_.Null();
      return *this;
    }
    // Room for the list as large as the last ones of its kind ran, so a
    // large reply is not copied over and over as it grows.
    static std::atomic<size_t> perEntry{0};
    const size_t start = out_.size();
    out_.reserve(start + v.size() * perEntry.load(std::memory_order_relaxed) + 64);
    writeSorted(w_, v);
    perEntry.store((out_.size() - start) / v.size() + 1, std::memory_order_relaxed);
    return *this;
  }
  // The text; the object is spent.
  base::Result<std::string> done() {
    w_.EndObject();
    if (w_.error()) return w_.error();
    return std::move(out_);
  }

 private:
  std::string out_;
  json::Writer w_{out_};
};

}  // namespace vellumar::engine
