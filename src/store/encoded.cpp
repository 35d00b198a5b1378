/*
 * Keeps the JSON of the state as a tree of shared text pieces, each stored with a digest of the
 * records it came from, so that a save re-encodes just the pieces whose digests moved. Build makes
 * the first set; after that Diff compares a live State with the committed pieces and returns a
 * Pending with the changed middle of each changed member. Emit can write the document with that
 * Pending laid over the committed pieces, and Commit then swaps it in. Restore and Reapply move
 * the live State back to the committed records and forward again, and Restore has to run before
 * Commit, since it reads the replaced text from the committed pieces. Secrets stay out of these
 * pieces: EncodeSideMaps writes them as separate parts and Rehydrate puts them back into decoded
 * records.
 */
#include "store/encoded.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <bit>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/file.h"
#include "json/record.h"
#include "json/writer.h"

namespace vellumar::store {

// Reserving the summed size first means the joined text is built with one allocation.
std::string EncodedJSON::str() const {
  std::string out;
  out.reserve(size_);
  for (auto p : parts_) out.append(p);
  return out;
}

// Stores a view without an owner, so the text must outlive the object; the callers here pass
// string literals.
void EncodedJSON::addStatic(std::string_view text) {
  parts_.push_back(text);
  size_ += text.size();
}

// The owner is recorded even when the text is empty: App, Versions and Version use that to pin a
// root node first and then add views into its tree.
void EncodedJSON::add(const std::shared_ptr<const void>& owner, std::string_view text) {
  owners_.push_back(owner);
  addOwned(text);
}

// The text must live inside something an earlier add pinned. A pinned node holds its kids by
// shared pointer, so one owner covers the whole subtree. Empty texts, such as the tail of a leaf,
// are dropped.
void EncodedJSON::addOwned(std::string_view text) {
  if (text.empty()) return;
  parts_.push_back(text);
  size_ += text.size();
}

namespace detail {
namespace {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class K, class T, class C, class A>
struct isMap<std::map<K, T, C, A>> : std::true_type {};
// Depends on a template parameter so that the static_assert using it fires when that branch is
// instantiated, not whenever the template is parsed.
template <class>
inline constexpr bool alwaysFalse = false;

// --- digests ------------------------------------------------------------------
// Two independent multiply-fold lanes: every byte of a record and its
// length reach both, so a record that changed keeps its digest only by a
// chance of about 2^-128.

constexpr uint64_t kK1 = 0xa0761d6478bd642full, kK2 = 0xe7037ed1a0b428dbull, kK3 = 0x8ebc6af09c88c6e3ull,
                   kK4 = 0x589965cc75374cc3ull, kK5 = 0x1d8e4e27c47d124full;

// Multiplies to 128 bits and xors the two halves, so high bits of the product also reach the
// result. For x = y = 2^32 the product is 2^64: the low half is 0, the high half 1, and the result
// is 1.
inline uint64_t fold(uint64_t x, uint64_t y) {
  unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Copies the bytes because p may be unaligned. The value follows the machine's byte order, so
// digests taken on machines of different byte order don't compare.
inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Running state of one digest. Each call folds into what the earlier calls left, so the order of
// calls is part of the result and a new digest needs a fresh Hasher. done() leaves the lanes as
// they are.
struct Hasher {
  uint64_t a = 0x243f6a8885a308d3ull, b = 0x13198a2e03707344ull;

  void word(uint64_t w) {
    a = fold(a ^ w, kK1);
    b = fold(b ^ w ^ kK3, kK2);
  }
  // A text: its 16-byte blocks, the last one (read to the text's end,
  // overlapping the one before) carrying the length too, so that texts
  // differing only in where one ends and the next begins differ.
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Zero padding alone would make "a" and "a" followed by a zero byte the same 16-byte block;
    // the length, mixed into the final step, tells them apart.
    const uint64_t len = static_cast<uint64_t>(n) * kK5;
    if (n <= 16) {
      unsigned char tail[16] = {};
      // An empty view may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (n > 0) std::memcpy(tail, p, n);
      step(load64(tail), load64(tail + 8) ^ len);
      return;
    }
    // Start of the final 16 bytes. With n = 40 it is offset 24: the loop below takes the blocks at
    // 0 and 16, and the last step reads 24 to 39, so bytes 24 to 31 are read twice and none past
    // the end.
    const unsigned char* last = p + n - 16;
    if (n >= 64) {
      // Long texts (descriptions, keys, profiles) go four lanes at a time.
      uint64_t c = a ^ kK3, d = b ^ kK4;
      // Stops early enough to leave the rest to the 16-byte loop. With n = 100, last is offset 84:
      // two rounds cover 0 to 63, the loop takes 64 and 80, and the final step reads 84 to 99.
      while (p + 32 <= last) {
        uint64_t x0 = load64(p), x1 = load64(p + 8), x2 = load64(p + 16), x3 = load64(p + 24);
        a = fold(a ^ x0, x1 ^ kK1);
        b = fold(b ^ x1, x0 ^ kK2);
        c = fold(c ^ x2, x3 ^ kK3);
        d = fold(d ^ x3, x2 ^ kK4);
        p += 32;
      }
      // The extra lanes are folded back into a and b; without this, half of the bytes read above
      // would not affect the digest.
      a ^= fold(c, kK5);
      b ^= fold(d, kK1);
    }
    for (; p < last; p += 16) step(load64(p), load64(p + 8));
    step(load64(last), load64(last + 8) ^ len);
  }
  void step(uint64_t x, uint64_t y) {
    a = fold(a ^ x, y ^ kK1);
    b = fold(b ^ y, x ^ kK2);
  }
  Digest done() const { return Digest{fold(a ^ kK4, kK5), fold(b ^ kK5, kK4)}; }
};

template <class T>
void hashValue(Hasher& h, const T& v);

void hashJSON(Hasher& h, const json::Value& v) {
  // The kind goes in first so that values with no content of their own, such as null, an empty
  // array and an empty object, still differ.
  h.word(static_cast<uint64_t>(v.kind()) + 0x100);
  switch (v.kind()) {
    case json::Value::Kind::Null: break;
    case json::Value::Kind::Bool: h.word(*v.asBool() ? 1 : 2); break;
    case json::Value::Kind::Number:
      // The leading 1, 2 or 3 marks the form of the number. It is needed because the forms share
      // bit patterns: -1 as a signed integer and 18446744073709551615 as an unsigned one are the
      // same 64-bit word.
      if (!v.isInteger()) {
        h.word(1);
        h.word(std::bit_cast<uint64_t>(*v.asNumber()));
      } else if (auto i = v.asInt64()) {
        h.word(2);
        h.word(static_cast<uint64_t>(*i));
      } else {
        h.word(3);
        h.word(v.asUint64().value_or(0));
      }
      break;
    case json::Value::Kind::String: h.bytes(v.asString()->data(), v.asString()->size()); break;
    case json::Value::Kind::Array:
      // The count fixes where the array ends; without it [[1],2] and [[1,2]] would feed nearly the
      // same words.
      h.word(v.asArray()->size());
      for (const auto& e : *v.asArray()) hashJSON(h, e);
      break;
    case json::Value::Kind::Object:
      h.word(v.asObject()->size());
      for (const auto& [k, e] : *v.asObject()) {
        h.bytes(k.data(), k.size());
        hashJSON(h, e);
      }
      break;
  }
}

// The members a record keeps out of its JSON, which its digest must see
// all the same: a change of only a secret is a change to save (and to undo).
template <class T>
void hashSecrets(Hasher& h, const T& v) {
  // A type without a branch here adds nothing. A member that is absent from a record's JsonFields
  // needs a line here, or a change to it alone leaves the digest as it was and Diff reports no
  // change.
  if constexpr (std::is_same_v<T, model::Certificate>) {
    hashValue(h, v.P12Base64);
    hashValue(h, v.CerBase64);
    hashValue(h, v.Password);
    hashValue(h, v.PendingKeyPEM);
  } else if constexpr (std::is_same_v<T, model::Profile>) {
    hashValue(h, v.ContentBase64);
  } else if constexpr (std::is_same_v<T, model::FileRecord>) {
    hashValue(h, v.Path);
  } else if constexpr (std::is_same_v<T, model::Settings>) {
    hashValue(h, v.TranslateAPIKey);
  }
}

template <class T>
void hashValue(Hasher& h, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    h.bytes(v.data(), v.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integral branch, because bool is an integral type too.
    h.word(v ? 1 : 2);
  } else if constexpr (std::is_integral_v<T>) {
    h.word(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Hashes the bit pattern, not the numeric value, so 0.0 and -0.0 count as different.
    h.word(std::bit_cast<uint64_t>(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<T, base::Time>) {
    h.word(static_cast<uint64_t>(v.UnixSeconds()));
    // Packs the nanosecond into the upper 32 bits and the offset into the lower 32. The cast to
    // uint32_t keeps the sign bits of a negative offset out of the nanosecond half. As the offset
    // is hashed, the same instant in another zone gives another digest.
    h.word((static_cast<uint64_t>(static_cast<uint32_t>(v.Nanosecond())) << 32) |
           static_cast<uint32_t>(v.Offset()));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    hashJSON(h, v);
  } else if constexpr (isOptional<T>::value) {
    // The marker separates an absent value from a present one that is empty or zero.
    h.word(v ? 1 : 0);
    if (v) hashValue(h, *v);
  } else if constexpr (isVector<T>::value) {
    h.word(v.size());
    for (const auto& x : v) hashValue(h, static_cast<const typename T::value_type&>(x));
  } else if constexpr (isMap<T>::value) {
    h.word(v.size());
    for (const auto& [k, x] : v) {
      hashValue(h, k);
      hashValue(h, x);
    }
  } else if constexpr (json::JsonRecord<T>) {
    // Read-only members too: they are secrets kept elsewhere in the document.
    std::apply([&](const auto&... f) { (hashValue(h, v.*(f.member)), ...); }, T::JsonFields());
    // hashSecrets covers what the field list above cannot reach, the members that are not in
    // JsonFields.
    hashSecrets(h, v);
  } else {
    static_assert(alwaysFalse<T>, "a member type the store cannot hash");
  }
}

template <class T>
Digest digestOf(const T& v) {
  Hasher h;
  hashValue(h, v);
  return h.done();
}

// The lanes are already well mixed, so a shift and an xor make a good enough bucket number; the
// map still compares whole digests.
struct DigestHash {
  size_t operator()(const Digest& d) const { return static_cast<size_t>(d.a ^ (d.b >> 7)); }
};

// --- nesting ------------------------------------------------------------------
// An app keeps its versions as pieces of their own, a version its
// localizations: what one edit changes is re-encoded, not the app around it.

template <class T>
struct Nest {
  static constexpr bool value = false;
};
// The two specializations below define the nesting: App holds Version, Version holds Localization.
// childrenOf, ownDigest and the two levels of KidIndex follow the same shape and have to change
// together with it.
template <>
struct Nest<model::App> {
  static constexpr bool value = true;
  using Child = model::Version;
};
template <>
struct Nest<model::Version> {
  static constexpr bool value = true;
  using Child = model::Localization;
};

template <class T>
const std::vector<typename Nest<T>::Child>& childrenOf(const T& v) {
  if constexpr (std::is_same_v<T, model::App>) return v.Versions;
  else return v.Localizations;
}

// The kept pieces of the records a change replaces, by digest, per level
// below the top (0: versions, 1: localizations): what is unchanged of a
// changed app is taken from there.
struct KidIndex {
  // Holds shared references, so a piece found here can be put into a new tree without copying its
  // text.
  std::unordered_map<Digest, NodeRef, DigestHash> byLevel[2];
  // For an app piece at level 0 this files its versions under 0 and their localizations under 1,
  // then stops at 2. When two pieces have the same digest the first one stays, which is fine
  // because they stand for the same content.
  void add(const NodeRef& n, int level) {
    if (level >= 2) return;
    for (const auto& k : n->kids) {
      byLevel[level].emplace(k->hash, k);
      add(k, level + 1);
    }
  }
  NodeRef find(const Digest& d, int level) const {
    if (level >= 2) return nullptr;
    auto it = byLevel[level].find(d);
    return it == byLevel[level].end() ? nullptr : it->second;
  }
};

// Every member of a nested record but its child list.
template <class T>
Digest ownDigest(const T& rec) {
  using Child = typename Nest<T>::Child;
  // Leaves out the child list so that restoreInside can tell an edit of the record itself from an
  // edit further down. Read-only members are included, so a change to one of those counts as an
  // edit of the record.
  Hasher h;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if constexpr (!std::is_same_v<M, std::vector<Child>>) hashValue(h, rec.*(f.member));
            }(),
            ...);
      },
      T::JsonFields());
  return h.done();
}

// Appends to out instead of replacing it, which lets encodeRun put several records into one
// string.
template <class T>
base::Error encodeLeaf(const T& v, std::string& out) {
  json::Writer w(out);
  json::WriteTo(w, v);
  return w.error();
}

template <class T>
base::Result<NodeRef> encodeRecord(const T& rec, const Digest& d, const KidIndex& index, int level);

// The same bytes as the record codec writes, with the child list cut out.
template <class T>
base::Result<std::shared_ptr<Node>> encodeNested(const T& rec, const Digest& d, const KidIndex& index, int level) {
  using Child = typename Nest<T>::Child;
  auto node = std::make_shared<Node>();
  node->hash = d;
  node->own = ownDigest(rec);
  std::string& text = node->head;
  json::Writer w(text);
  // The prepared keys run parallel to JsonFields and are picked by position.
  const std::string* keys = json::detail::encodedKeys<T>();
  size_t cut = std::string::npos;
  size_t i = 0;
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              const M& v = rec.*(f.member);
              // The index moves on before the early returns below; skipping it for an omitted
              // member would give the later members the wrong keys.
              const std::string& key = keys[i++];
              if (f.flags & json::ReadOnly) return;
              if ((f.flags & json::OmitEmpty) && json::Codec<M>::empty(v)) return;
              w.EncodedKey(key);
              if constexpr (std::is_same_v<M, std::vector<Child>>) {
                // Writes an empty array and notes the place between its brackets. The text then
                // splits into a head ending in "[" and a tail starting with "]", the tail also
                // taking the members that follow the child list.
                w.BeginArray();
                cut = text.size();
                w.EndArray();
              } else {
                json::Codec<M>::encode(w, v);
              }
            }(),
            ...);
      },
      T::JsonFields());
  w.EndObject();
  if (w.error()) return w.error();
  // The child list was not written, so the head is already the complete record and there are
  // neither kids nor a tail.
  if (cut == std::string::npos) return node;
  node->tail = text.substr(cut);
  text.resize(cut);
  const auto& kids = childrenOf(rec);
  node->kids.reserve(kids.size());
  for (const auto& k : kids) {
    // A hit reuses the kept piece with everything below it. On a miss the child is encoded one
    // level down, where its own children get the same chance, so editing one localization rebuilds
    // that localization and the version and app text around it.
    Digest dk = digestOf(k);
    if (NodeRef kept = index.find(dk, level)) {
      node->kids.push_back(std::move(kept));
      continue;
    }
    auto made = encodeRecord(k, dk, index, level + 1);
    if (!made.ok()) return made.error();
    node->kids.push_back(std::move(made).value());
  }
  return node;
}

template <class T>
base::Result<NodeRef> encodeRecord(const T& rec, const Digest& d, const KidIndex& index, int level) {
  // Does not set the record count: that is given to the top-level pieces, by encodeRun and
  // diffValue, and is what diffList adds up.
  if constexpr (Nest<T>::value) {
    auto made = encodeNested(rec, d, index, level);
    if (!made.ok()) return made.error();
    return NodeRef(std::move(made).value());
  } else {
    auto node = std::make_shared<Node>();
    node->hash = d;
    if (auto e = encodeLeaf(rec, node->head)) return e;
    return NodeRef(std::move(node));
  }
}

// The head of a nested piece ends inside the open child array and the tail closes it, so just the
// commas between kids have to be added here.
void emitNode(const Node& n, const std::function<void(std::string_view)>& out) {
  out(n.head);
  for (size_t k = 0; k < n.kids.size(); ++k) {
    if (k > 0) out(",");
    emitNode(*n.kids[k], out);
  }
  if (!n.tail.empty()) out(n.tail);
}

std::string flatten(const Node& n) {
  std::string s;
  emitNode(n, [&](std::string_view t) { s.append(t); });
  return s;
}

// The same walk as emitNode, but it collects views instead of copying. The caller must have pinned
// n, or a node above it, in e beforehand.
void addNode(EncodedJSON& e, const Node& n) {
  e.addOwned(n.head);
  for (size_t k = 0; k < n.kids.size(); ++k) {
    if (k > 0) e.addStatic(",");
    addNode(e, *n.kids[k]);
  }
  e.addOwned(n.tail);
}

// --- runs ---------------------------------------------------------------------
// Small records go in runs that end where a record's digest says so (about
// one in 32, at most 64 records): an inserted or removed record then moves
// the boundaries of its own run only, and the runs around it keep their
// text. A nested record is a run of its own.

constexpr uint64_t kRunMask = 31;
constexpr size_t kRunMax = 64;
// Below this many records a list is hashed and encoded on the caller's
// thread alone.
constexpr size_t kParallelRecords = 256;

// Threads a large list's work is shared among, the caller's included: every
// processor up to 8, as readers wait while a change is being found.
size_t workers() {
  // hardware_concurrency may return 0 when the number is unknown; the clamp then gives 2.
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  return n;
}

// A stretch of the live list, from first for count records, with a digest over the digests of
// those records.
struct Run {
  Digest hash;
  size_t first = 0, count = 0;
};

// Runs fn(begin, end) over [0, n) in slices of grain records, taken in turn
// by a few threads when n is large. On a busy machine a helper thread may
// start late, or be held up: the caller takes every slice no helper has
// taken and waits only for slices under way, never for a helper to start
// or to end (a helper that comes late finds nothing left and ends).
template <class Fn>
void splitWork(size_t n, size_t minParallel, size_t grain, Fn&& fn) {
  // The short path hands over the whole range in one call, so fn has to cope with a range larger
  // than grain.
  if (n < minParallel) {
    fn(size_t{0}, n);
    return;
  }
  struct Slices {
    std::atomic<size_t> next{0};
    size_t n = 0, grain = 1, total = 0;
    std::function<void(size_t, size_t)> fn;  // called only for a slice taken
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;          // guarded by mu
    std::exception_ptr error;  // guarded by mu: the first slice that threw
    void drain() {
      // fetch_add gives each slice to one thread. Relaxed order is enough because it just hands
      // out numbers; what the slices wrote is published to the caller through the mutex taken
      // below.
      for (size_t b; (b = next.fetch_add(grain, std::memory_order_relaxed)) < n;) {
        std::exception_ptr threw;
        try {
          fn(b, std::min(n, b + grain));
        } catch (...) {
          // The exception is caught so that the slice still counts as done. Otherwise the caller
          // would wait forever, and one leaving a detached thread would end the program.
          threw = std::current_exception();
        }
        std::lock_guard lk(mu);
        if (threw && !error) error = threw;
        if (++done == total) cv.notify_all();
      }
    }
  };
  // Shared ownership, because a helper that starts late may touch this after splitWork has
  // returned.
  auto work = std::make_shared<Slices>();
  work->n = n;
  work->grain = grain;
  // Rounds up. For n = 150 and grain = 64 this gives 213 / 64 = 3 slices: 0 to 64, 64 to 128 and
  // 128 to 150.
  work->total = (n + grain - 1) / grain;
  // Refers to the caller's fn, which is gone once splitWork returns. That holds because the caller
  // waits until every slice is done, and a later helper gets a start at or past n and doesn't call
  // it.
  work->fn = [&fn](size_t b, size_t e) { fn(b, e); };
  const size_t helpers = std::min(workers(), work->total) - 1;
  try {
    for (size_t i = 0; i < helpers; ++i) std::thread([work] { work->drain(); }).detach();
  } catch (...) {
    // No thread to be had: the ones there are and this one take it all.
  }
  work->drain();
  std::unique_lock lk(work->mu);
  work->cv.wait(lk, [&] { return work->done == work->total; });
  // Rethrown after the wait and not earlier, since slices still running use the caller's local
  // variables.
  if (work->error) std::rethrow_exception(work->error);
}

// The digest of a run of one record (a nested record's run).
Digest runOfOne(const Digest& d) {
  // Must stay equal to what runsOf computes for a run of one record, because appRuns and
  // otherAppsMoved compare the result with committed run digests.
  Hasher h;
  h.word(d.a);
  h.word(d.b);
  return h.done();
}

template <class T>
std::vector<Run> runsOf(const std::vector<T>& v) {
  std::vector<Digest> d(v.size());
  // An app is a large record: a few already make the threads pay.
  splitWork(v.size(), Nest<T>::value ? 4 : kParallelRecords, Nest<T>::value ? 1 : 64, [&](size_t b, size_t e) {
    // Slices write separate elements of d, so no lock is needed.
    for (size_t i = b; i < e; ++i) d[i] = digestOf(v[i]);
  });
  std::vector<Run> runs;
  Hasher h;
  size_t first = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    h.word(d[i].a);
    h.word(d[i].b);
    // A run ends at a nested record, at a record whose digest has its low five bits set, at the
    // cap, or at the end of the list. With first = 10, record 73 reaches the cap, as 73 + 1 - 10 =
    // 64. An empty list has no runs.
    if (Nest<T>::value || (d[i].a & kRunMask) == kRunMask || i + 1 - first >= kRunMax || i + 1 == v.size()) {
      runs.push_back(Run{h.done(), first, i + 1 - first});
      // Starting afresh makes a run's digest depend on its own records alone, so a run that merely
      // moved in the list is still recognised.
      h = Hasher();
      first = i + 1;
    }
  }
  return runs;
}

template <class T>
base::Result<NodeRef> encodeRun(const std::vector<T>& v, const Run& r, const KidIndex& index) {
  if constexpr (Nest<T>::value) {
    // The run's digest stands for the record's in the list.
    auto made = encodeNested(v[r.first], r.hash, index, 0);
    if (!made.ok()) return made.error();
    made.value()->records = 1;
    return NodeRef(std::move(made).value());
  } else {
    auto node = std::make_shared<Node>();
    node->hash = r.hash;
    node->records = static_cast<uint32_t>(r.count);
    // The records are joined by commas without enclosing brackets. Emit can then join runs by
    // commas too, and decodeOld adds the brackets when it parses a run by itself.
    for (size_t i = r.first; i < r.first + r.count; ++i) {
      if (i > r.first) node->head.push_back(',');
      if (auto e = encodeLeaf(v[i], node->head)) return e;
    }
    return NodeRef(std::move(node));
  }
}

bool sameRun(const Run& r, const NodeRef& n) { return r.hash == n->hash && r.count == n->records; }

// The runs of the apps as they stand when only the apps at the indices
// given may have changed: the others' are the committed ones.
std::vector<Run> appRuns(const std::vector<model::App>& v, const FieldCode& old, const std::vector<size_t>& changed) {
  // With another length the indices no longer line up with the committed pieces, so everything is
  // hashed again.
  if (v.size() != old.chunks.size()) return runsOf(v);
  std::vector<Run> runs(v.size());
  // Relies on each app being a run of its own, which makes the piece number the same as the app's
  // index.
  for (size_t i = 0; i < v.size(); ++i) runs[i] = Run{old.chunks[i]->hash, i, 1};
  for (size_t i : changed)
    if (i < v.size()) runs[i].hash = runOfOne(digestOf(v[i]));
  return runs;
}

template <class T>
void diffList(const std::vector<T>& v, const std::vector<Run>& runs, const FieldCode& old, bool omitEmpty,
              bool encode, size_t field, Pending& p) {
  // Trims the runs that match at the front (k) and at the back (s); what lies between them on
  // either side is the change.
  const size_t R = runs.size(), O = old.chunks.size();
  const bool omitted = omitEmpty && v.empty();
  size_t k = 0;
  while (k < R && k < O && sameRun(runs[k], old.chunks[k])) ++k;
  // The back match may not reach into the front match. With old runs A, A and new run A, k is 1
  // and s has to stay 0, which leaves one old run as removed.
  size_t s = 0;
  while (s < R - k && s < O - k && sameRun(runs[R - 1 - s], old.chunks[O - 1 - s])) ++s;
  // Matching runs are not enough for an empty list: its key may have to appear or disappear.
  if (k == R && k == O && omitted == old.omitted) return;

  FieldChange c;
  c.field = field;
  // Turns run numbers into record positions. With runs of 20, 30 and 10 records where only the
  // second changed, k and s are 1, at is 20 and newCount is 20 + 30 - 20 = 30. If the change only
  // removes runs, newCount is 0 and at is where they stood.
  c.at = k < R ? runs[k].first : v.size();
  c.newCount = R - s > k ? runs[R - s - 1].first + runs[R - s - 1].count - c.at : 0;
  c.oldChunk = k;
  c.oldChunks = O - s - k;
  for (size_t i = k; i < O - s; ++i) c.oldCount += old.chunks[i]->records;
  // The position and counts are recorded even without encoding, which is what Outside needs to see
  // that something changed.
  if (encode && !p.err) {
    c.code.omitted = omitted;
    // The matched front and back share their pieces with the committed encoding; the slots between
    // them are filled below.
    c.code.chunks.resize(R);
    std::copy(old.chunks.begin(), old.chunks.begin() + static_cast<std::ptrdiff_t>(k), c.code.chunks.begin());
    std::copy(old.chunks.end() - static_cast<std::ptrdiff_t>(s), old.chunks.end(),
              c.code.chunks.end() - static_cast<std::ptrdiff_t>(s));
    // Runs that only moved keep their text; so do the unchanged versions
    // and localizations of a changed app.
    std::unordered_map<Digest, NodeRef, DigestHash> moved;
    KidIndex index;
    // Filled before the threads start and only read by them, so both maps need no lock.
    for (size_t i = k; i < O - s; ++i) {
      moved.emplace(old.chunks[i]->hash, old.chunks[i]);
      if constexpr (Nest<T>::value) index.add(old.chunks[i], 0);
    }
    std::mutex errMu;
    base::Error firstErr;
    // Slices fill separate slots of the piece list; the mutex guards only the first error.
    splitWork(R - s - k, Nest<T>::value ? 4 : 32, 1, [&](size_t b, size_t e) {
      for (size_t i = k + b; i < k + e; ++i) {
        auto it = moved.find(runs[i].hash);
        if (it != moved.end() && it->second->records == runs[i].count) {
          c.code.chunks[i] = it->second;
          continue;
        }
        auto made = encodeRun(v, runs[i], index);
        if (!made.ok()) {
          std::lock_guard lk(errMu);
          if (!firstErr) firstErr = made.error();
          return;
        }
        c.code.chunks[i] = std::move(made).value();
      }
    });
    // After an error some slots are still null, so the code of this Pending must not be emitted or
    // committed.
    if (firstErr) p.err = firstErr;
  }
  p.fields.push_back(std::move(c));
}

template <class T>
void diffValue(const T& v, const FieldCode& old, bool omitEmpty, bool encode, size_t field, Pending& p) {
  const Digest d = digestOf(v);
  const bool omitted = omitEmpty && json::Codec<T>::empty(v);
  // On the first Build there is no piece yet, so the member counts as changed whatever its value.
  if (old.chunks.size() == 1 && old.chunks[0]->hash == d && old.omitted == omitted) return;
  FieldChange c;
  c.field = field;
  c.newCount = 1;
  // Either 0 or 1, as such a member is kept as a single piece; decodeOld reads 0 as the default
  // value.
  c.oldCount = c.oldChunks = old.chunks.size();
  if (encode && !p.err) {
    c.code.omitted = omitted;
    auto node = std::make_shared<Node>();
    node->hash = d;
    node->records = 1;
    // Encoded even when the member is omitted: Emit skips it by the flag, while Restore can still
    // read the value back.
    if (auto e = encodeLeaf(v, node->head)) p.err = e;
    c.code.chunks.push_back(std::move(node));
  }
  p.fields.push_back(std::move(c));
}

// The State member whose records each side map is drawn from (SIZE_MAX:
// the store's own secret maps).
struct SideSource {
  size_t side, state;
};
// The side maps follow the State's members in persisted, hence the subtraction. EncodeSideMaps
// picks entries by position, 0 for certificates up to 4 for the settings, so the order here must
// not change by itself.
const std::array<SideSource, 5>& sideSources() {
  static const std::array<SideSource, 5> s = {{
      {FieldIndex(&persisted::CertSecrets) - kStateFields, FieldIndex(&State::Certificates)},
      {FieldIndex(&persisted::ProfileContent) - kStateFields, FieldIndex(&State::Profiles)},
      {FieldIndex(&persisted::FilePaths) - kStateFields, FieldIndex(&State::Files)},
      {FieldIndex(&persisted::ReviewSecrets) - kStateFields, FieldIndex(&State::Apps)},
      {FieldIndex(&persisted::TranslateSecret) - kStateFields, FieldIndex(&State::Settings)},
  }};
  return s;
}

// Turns a run-time index into a member with its own type: fn is compiled for each member but run
// for the one that matches. An index out of range runs nothing.
template <class F>
void forField(size_t index, F&& fn) {
  size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? fn(f) : void()), ...); }, State::JsonFields());
}

// The committed records of the change's middle, read back from their text
// with their secrets put back from the committed side maps.
// Puts back only what changed inside one app, when its own members and the
// number of its versions stayed (an edit of one localization, say): the
// changed versions, or inside a version whose own members stayed the
// changed localizations, are read back from their kept text. False when
// the app has to be put back whole.
bool restoreInside(model::App& live, const Node& now, const Node& was, size_t i, const persisted& side,
                   FieldChange& c, base::Error& err) {
  // Equal counts in the old tree, the new tree and the live list are what make one index valid in
  // the three of them.
  if (now.own != was.own || now.kids.size() != was.kids.size() || live.Versions.size() != now.kids.size()) return false;
  for (size_t j = 0; j < now.kids.size() && !err; ++j) {
    // Comparing pointers is enough, since encodeNested takes unchanged pieces from the old tree.
    // Of two identical versions it may reuse the first for both; the second is then read back to
    // the same content.
    if (now.kids[j] == was.kids[j]) continue;
    const Node& nv = *now.kids[j];
    const Node& ov = *was.kids[j];
    model::Version& lv = live.Versions[j];
    if (nv.own == ov.own && nv.kids.size() == ov.kids.size() && lv.Localizations.size() == nv.kids.size()) {
      for (size_t l = 0; l < nv.kids.size(); ++l) {
        if (nv.kids[l] == ov.kids[l]) continue;
        // A localization has no kids, so its head is its complete JSON.
        auto old = json::Unmarshal<model::Localization>(ov.kids[l]->head);
        if (!old.ok()) {
          err = old.error();
          return true;
        }
        auto held = std::make_shared<model::Localization>(std::move(lv.Localizations[l]));
        lv.Localizations[l] = std::move(old).value();
        // A swap rather than an assignment, so that running it puts the edited localization back
        // and keeps the committed one in held. The indices hold as long as the lists keep their
        // shape until Reapply.
        c.swaps.push_back([held, i, j, l](State& st) { std::swap(st.Apps[i].Versions[j].Localizations[l], *held); });
      }
      continue;
    }
    auto old = json::Unmarshal<model::Version>(flatten(ov));
    if (!old.ok()) {
      err = old.error();
      return true;
    }
    // The kept text lacks the review secret, so it is put back before the version goes live.
    applyReviewSecret(*old, side.ReviewSecrets);
    auto held = std::make_shared<model::Version>(std::move(lv));
    lv = std::move(old).value();
    c.swaps.push_back([held, i, j](State& st) { std::swap(st.Apps[i].Versions[j], *held); });
  }
  return true;
}

template <class M>
base::Result<M> decodeOld(const FieldCode& old, const FieldChange& c, M State::*member, const persisted& side,
                          const std::string& filesDir) {
  // A State with just this one member filled, so that Rehydrate can be used on it as on a full
  // document.
  State tmp;
  M& out = tmp.*member;
  if constexpr (isVector<M>::value) {
    using T = typename M::value_type;
    out.reserve(c.oldCount);
    for (size_t i = c.oldChunk; i < c.oldChunk + c.oldChunks; ++i) {
      const Node& n = *old.chunks[i];
      if constexpr (Nest<T>::value) {
        auto rec = json::Unmarshal<T>(flatten(n));
        if (!rec.ok()) return rec.error();
        out.push_back(std::move(rec).value());
      } else {
        // A run is bare records joined by commas; the brackets make it a list the parser takes.
        auto recs = json::Unmarshal<M>("[" + n.head + "]");
        if (!recs.ok()) return recs.error();
        std::move(recs->begin(), recs->end(), std::back_inserter(out));
      }
    }
  } else if (c.oldChunks == 1) {
    auto v = json::Unmarshal<M>(old.chunks[0]->head);
    if (!v.ok()) return v.error();
    out = std::move(v).value();
  }
  Rehydrate(tmp, side, filesDir);
  return std::move(out);
}

}  // namespace

Digest DigestOf(const model::Certificate& v) { return digestOf(v); }
Digest DigestOf(const model::Profile& v) { return digestOf(v); }
Digest DigestOf(const model::FileRecord& v) { return digestOf(v); }
Digest DigestOf(const model::App& v) { return digestOf(v); }
Digest DigestOf(const model::Settings& v) { return digestOf(v); }

base::Error EncodedState::Build(const State& st) {
  // Starts from blank fields so that Diff finds everything to encode. If encoding fails, nothing
  // is committed and the fields stay blank.
  fields_.assign(kStateFields, FieldCode{});
  Pending p = Diff(st, true);
  if (p.err) return p.err;
  Commit(p);
  return {};
}

namespace {

// Calls fn(index, field) for each member of the State, in document order.
template <class F>
void eachField(F&& fn) {
  size_t at = 0;
  std::apply([&](const auto&... f) { (fn(at++, f), ...); }, State::JsonFields());
}

// Compares one member whole with its committed encoding.
template <class M>
void diffMember(const M& v, const FieldCode& old, bool omitEmpty, bool encode, size_t field, Pending& p) {
  if constexpr (isVector<M>::value) diffList(v, runsOf(v), old, omitEmpty, encode, field, p);
  else diffValue(v, old, omitEmpty, encode, field, p);
}

// Whether an app outside the given indices (ascending) differs from its
// committed piece, or the list's length moved.
bool otherAppsMoved(const std::vector<model::App>& v, const FieldCode& old, const std::vector<size_t>& given) {
  if (v.size() != old.chunks.size()) return true;
  for (size_t i = 0, k = 0; i < v.size(); ++i) {
    while (k < given.size() && given[k] < i) ++k;
    // The outer and inner index walk together, which needs the given indices in ascending order.
    // With 4 apps and {1, 3} given, apps 0 and 2 are hashed.
    if (k < given.size() && given[k] == i) continue;
    if (runOfOne(digestOf(v[i])) != old.chunks[i]->hash) return true;
  }
  return false;
}

}  // namespace

// Without a reach each member is compared in full. With one, members outside it are not looked at,
// and of the apps just the listed ones are hashed while the length is unchanged; a change
// elsewhere goes unnoticed here, and Outside is what finds it.
Pending EncodedState::Diff(const State& st, bool encode, const Reach* reach) const {
  Pending p;
  p.encoded = encode;
  eachField([&](size_t field, const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    const bool omitEmpty = (f.flags & json::OmitEmpty) != 0;
    const M& v = st.*(f.member);
    if (!reach || reach->whole[field]) return diffMember(v, fields_[field], omitEmpty, encode, field, p);
    if constexpr (std::is_same_v<M, std::vector<model::App>>)
      if (!reach->apps.empty())
        diffList(v, appRuns(v, fields_[field], reach->apps), fields_[field], omitEmpty, encode, field, p);
  });
  return p;
}

// Returns the key of the first member that changed beyond the reach, or an empty string. With app
// indices given, a change to the listed apps is allowed but a changed list length is not.
std::string EncodedState::Outside(const State& st, const Reach& reach) const {
  std::string where;
  eachField([&](size_t field, const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (!where.empty() || reach.whole[field]) return;
    const M& v = st.*(f.member);
    if constexpr (std::is_same_v<M, std::vector<model::App>>) {
      if (!reach.apps.empty()) {
        if (otherAppsMoved(v, fields_[field], reach.apps)) where = f.key;
        return;
      }
    }
    Pending p;
    diffMember(v, fields_[field], (f.flags & json::OmitEmpty) != 0, false, field, p);
    if (!p.fields.empty()) where = f.key;
  });
  return where;
}

// Takes the new records out of the live State, keeps them in p for Reapply, and puts the committed
// ones in their place. The positions in p must still fit st, so nothing may edit the State between
// Diff and this call.
base::Error EncodedState::Restore(State& st, Pending& p, const SideParts& side, const std::string& filesDir) const {
  for (FieldChange& c : p.fields) {
    base::Error err;
    forField(c.field, [&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      // Only the side map this member's records draw their secrets from
      // is read back.
      persisted sideDoc;
      for (const SideSource& src : sideSources()) {
        if (src.state != c.field || !side[src.side] || side[src.side]->empty()) continue;
        // A side part begins with a comma, as in ,"k":{...}; dropping that and adding braces gives
        // an object that parses by itself.
        auto doc = json::Unmarshal<persisted>("{" + side[src.side]->substr(1) + "}");
        if (!doc.ok()) {
          err = doc.error();
          return;
        }
        sideDoc = std::move(doc).value();
      }
      if constexpr (std::is_same_v<M, std::vector<model::App>>) {
        // The fine-grained way needs the new pieces to compare with, so it is taken for an encoded
        // Pending that replaces one app by one app. It leaves held unset and records swaps
        // instead.
        if (p.encoded && !p.err && c.oldChunks == 1 && c.newCount == 1 && c.code.chunks.size() > c.oldChunk &&
            restoreInside(st.Apps[c.at], *c.code.chunks[c.oldChunk], *fields_[c.field].chunks[c.oldChunk], c.at,
                          sideDoc, c, err))
          return;
      }
      auto old = decodeOld(fields_[c.field], c, f.member, sideDoc, filesDir);
      if (!old.ok()) {
        err = old.error();
        return;
      }
      M& live = st.*(f.member);
      if constexpr (isVector<M>::value) {
        // With at = 20, newCount = 30 and oldCount = 28, records 20 to 49 move into held and 28
        // decoded ones take their place.
        auto first = live.begin() + static_cast<std::ptrdiff_t>(c.at);
        auto last = first + static_cast<std::ptrdiff_t>(c.newCount);
        auto held = std::make_shared<M>(std::make_move_iterator(first), std::make_move_iterator(last));
        first = live.erase(first, last);
        live.insert(first, std::make_move_iterator(old->begin()), std::make_move_iterator(old->end()));
        c.held = std::move(held);
      } else {
        c.held = std::make_shared<M>(std::move(live));
        live = std::move(old).value();
      }
    });
    if (err) return base::Wrapf("read back the committed state: {}", err);
  }
  return {};
}

// The reverse of Restore, to be called on the State that Restore left, with its lists not edited
// since.
void EncodedState::Reapply(State& st, Pending& p) const {
  for (FieldChange& c : p.fields) {
    for (auto& swap : c.swaps) swap(st);
    // A change that was restored by swaps is complete at this point.
    if (!c.held) continue;
    forField(c.field, [&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      M& live = st.*(f.member);
      M& held = *std::static_pointer_cast<M>(c.held);
      if constexpr (isVector<M>::value) {
        auto first = live.begin() + static_cast<std::ptrdiff_t>(c.at);
        // Counts by oldCount, because Restore left the committed records at this position.
        auto last = first + static_cast<std::ptrdiff_t>(c.oldCount);
        auto gone = std::make_shared<M>(std::make_move_iterator(first), std::make_move_iterator(last));
        first = live.erase(first, last);
        live.insert(first, std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
        // The committed records that were taken out are kept in p in place of the new ones.
        c.held = std::move(gone);
      } else {
        std::swap(live, held);
      }
    });
  }
}

// Needs a Pending from Diff with encode set and no error, made against the current pieces; without
// encoding, c.code is blank and would wipe the member. Afterwards the new pieces are what the next
// Diff compares with.
void EncodedState::Commit(Pending& p) {
  // The replaced encoding goes into p, to be freed with it.
  for (FieldChange& c : p.fields) std::swap(fields_[c.field], c.code);
}

// Writes the document as it would stand after Commit without changing anything, or as it stands
// when p is null. The enclosing braces are left to the caller, so the side parts, which begin with
// a comma, can follow the members.
void EncodedState::Emit(const Pending* p, const std::function<void(std::string_view)>& out) const {
  std::vector<const FieldCode*> code(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) code[i] = &fields_[i];
  if (p)
    for (const FieldChange& c : p->fields) code[c.field] = &c.code;
  const std::string* keys = json::detail::encodedKeys<State>();
  bool first = true;
  size_t at = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              const size_t field = at++;
              const FieldCode& fc = *code[field];
              if (fc.omitted) return;
              // The comma depends on whether a member was written before, not on the position,
              // since leading members may be omitted.
              if (!first) out(",");
              first = false;
              out(keys[field]);
              if constexpr (isVector<M>::value) {
                out("[");
                for (size_t i = 0; i < fc.chunks.size(); ++i) {
                  if (i > 0) out(",");
                  emitNode(*fc.chunks[i], out);
                }
                out("]");
              } else {
                for (const auto& n : fc.chunks) emitNode(*n, out);
              }
            }(),
            ...);
      },
      State::JsonFields());
}

namespace {
size_t appsField() {
  static const size_t at = [] {
    size_t i = 0, found = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                // The type is checked first because member pointers of different types cannot be
                // compared.
                if constexpr (std::is_same_v<std::decay_t<decltype(f.member)>, decltype(&State::Apps)>)
                  if (f.member == &State::Apps) found = i;
                ++i;
              }(),
              ...);
        },
        State::JsonFields());
    return found;
  }();
  return at;
}
}  // namespace

size_t EncodedState::Apps() const { return fields_.empty() ? 0 : fields_[appsField()].chunks.size(); }

EncodedJSON EncodedState::App(size_t i) const {
  EncodedJSON e;
  const NodeRef& n = fields_[appsField()].chunks.at(i);
  // Pins the app's node, so the views stay valid after a later Commit replaces it.
  e.add(n, {});
  addNode(e, *n);
  return e;
}

EncodedJSON EncodedState::Versions(size_t i) const {
  EncodedJSON e;
  const NodeRef& n = fields_[appsField()].chunks.at(i);
  e.add(n, {});
  // The app's own brackets are in its head and tail together with its other members, so the list
  // gets new ones here. An app without versions gives "[]".
  e.addStatic("[");
  for (size_t k = 0; k < n->kids.size(); ++k) {
    if (k > 0) e.addStatic(",");
    addNode(e, *n->kids[k]);
  }
  e.addStatic("]");
  return e;
}

EncodedJSON EncodedState::Version(size_t i, size_t j) const {
  EncodedJSON e;
  // Pins the version alone, so holding the result does not keep the rest of the app's text alive.
  const NodeRef& n = fields_[appsField()].chunks.at(i)->kids.at(j);
  e.add(n, {});
  addNode(e, *n);
  return e;
}

// Encodes the parts whose source may have changed and shares the others with old. Without old
// everything is encoded; with old but no p, just the account and push parts can be redone, when
// secrets is set.
base::Result<SideParts> EncodeSideMaps(const State& st, const decltype(persisted::AccountSecrets)& accounts,
                                       const decltype(persisted::PushSecrets)& push, const SideParts* old,
                                       const Pending* p, bool secrets) {
  SideParts out;
  if (old) out = *old;
  auto changed = [&](size_t stateField) {
    if (!old) return true;
    if (p)
      for (const FieldChange& c : p->fields)
        if (c.field == stateField) return true;
    return false;
  };
  std::array<bool, kSideFields> redo{};
  for (const SideSource& src : sideSources()) redo[src.side] = changed(src.state);
  redo[FieldIndex(&persisted::AccountSecrets) - kStateFields] = !old || secrets;
  redo[FieldIndex(&persisted::PushSecrets) - kStateFields] = !old || secrets;

  persisted side;
  if (redo[sideSources()[0].side]) {
    for (const auto& c : st.Certificates) {
      // A certificate without secrets gets no entry, and Rehydrate leaves such a certificate as it
      // is.
      if (c.P12Base64.empty() && c.CerBase64.empty() && c.Password.empty() && c.PendingKeyPEM.empty()) continue;
      CertSecretEntry entry{{"p12", c.P12Base64}, {"cer", c.CerBase64}, {"password", c.Password}};
      // Written only while a key waits for its certificate.
      if (!c.PendingKeyPEM.empty()) entry["key"] = c.PendingKeyPEM;
      side.CertSecrets.insert_or_assign(c.ID, std::move(entry));
    }
  }
  if (redo[sideSources()[1].side])
    for (const auto& pr : st.Profiles)
      if (!pr.ContentBase64.empty()) side.ProfileContent.insert_or_assign(pr.ID, pr.ContentBase64);
  if (redo[sideSources()[2].side])
    for (const auto& f : st.Files)
      if (!f.Path.empty()) side.FilePaths.insert_or_assign(f.ID, f.Path);
  if (redo[sideSources()[3].side]) collectReviewSecrets(st, side.ReviewSecrets);
  if (redo[sideSources()[4].side]) side.TranslateSecret = st.Settings.TranslateAPIKey;

  base::Error err;
  const std::string* keys = json::detail::encodedKeys<persisted>();
  size_t at = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              const size_t field = at++;
              if (field < kStateFields || !redo[field - kStateFields]) return;
              // A new string for each redone part, because the old one is still shared with the
              // earlier SideParts. It stays empty when the member is left out, and Restore skips
              // empty parts.
              auto made = std::make_shared<std::string>();
              out[field - kStateFields] = made;
              std::string& text = *made;
              if (f.flags & json::ReadOnly) return;
              // Accounts and push secrets are not part of the State, so they are read from the
              // arguments instead of the map gathered above.
              const M* v = &(side.*(f.member));
              if constexpr (std::is_same_v<M, decltype(persisted::AccountSecrets)>)
                if (f.member == &persisted::AccountSecrets) v = &accounts;
              if constexpr (std::is_same_v<M, decltype(persisted::PushSecrets)>)
                if (f.member == &persisted::PushSecrets) v = &push;
              if ((f.flags & json::OmitEmpty) && json::Codec<M>::empty(*v)) return;
              text.push_back(',');
              text += keys[field];
              json::Writer vw(text);
              json::Codec<M>::encode(vw, *v);
              if (vw.error() && !err) err = vw.error();
            }(),
            ...);
      },
      persisted::JsonFields());
  if (err) return err;
  return out;
}

// Fills in what is empty and leaves a value already in a record alone, so secrets that the records
// carry themselves win over those in the side maps.
void Rehydrate(State& st, const persisted& doc, const std::string& filesDir) {
  for (auto& c : st.Certificates) {
    auto it = doc.CertSecrets.find(c.ID);
    if (it == doc.CertSecrets.end()) continue;
    auto get = [&](const char* key) -> std::string {
      auto f = it->second.find(key);
      return f == it->second.end() ? std::string() : f->second;
    };
    if (c.P12Base64.empty()) c.P12Base64 = get("p12");
    if (c.CerBase64.empty()) c.CerBase64 = get("cer");
    // Set from the content, whether that came from the record or from the side map.
    if (!c.CerBase64.empty()) c.HasCer = true;
    if (c.Password.empty()) c.Password = get("password");
    if (c.PendingKeyPEM.empty()) c.PendingKeyPEM = get("key");
  }
  for (auto& p : st.Profiles) {
    if (!p.ContentBase64.empty()) continue;
    auto it = doc.ProfileContent.find(p.ID);
    if (it != doc.ProfileContent.end()) p.ContentBase64 = it->second;
  }
  for (auto& f : st.Files) {
    if (!f.Path.empty()) continue;
    auto it = doc.FilePaths.find(f.ID);
    if (it != doc.FilePaths.end()) f.Path = it->second;
    // A file without a recorded path falls back to its default name under filesDir, so a path is
    // given even without an entry in the map.
    if (f.Path.empty()) f.Path = base::JoinPath(filesDir, model::DefaultFileName(f));
  }
  applyReviewSecrets(st, doc.ReviewSecrets);
  if (st.Settings.TranslateAPIKey.empty()) st.Settings.TranslateAPIKey = doc.TranslateSecret;
}

}  // namespace detail
}  // namespace vellumar::store
