// What the store keeps of the state's JSON between saves: the encoding of
// every record of the committed state, cut into pieces that follow the
// records' nesting (each app with its versions, each version with its
// localizations; small records in runs), each piece with a digest of the
// record it was encoded from. A save hashes the live state, re-encodes only
// the pieces whose digest moved and writes the rest as kept; the committed
// pieces also give back the records a change replaced, so readers can keep
// reading the committed state while the change is written.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "store/state.h"

namespace vellumar::store {

// JSON text of part of the committed state, held as shared immutable
// pieces: it stays valid after the store's lock is released and when the
// state changes meanwhile, costs no copy, and any number of readers can
// write the same pieces at once.
class EncodedJSON {
 public:
  size_t size() const { return size_; }
  const std::vector<std::string_view>& parts() const { return parts_; }
  // The whole text (for tests and small uses).
  std::string str() const;

  // Text that lives as long as the program (separators).
  void addStatic(std::string_view text);
  // Text inside owner, which stays alive with this value.
  void add(const std::shared_ptr<const void>& owner, std::string_view text);
  // Text of an owner already added.
  void addOwned(std::string_view text);

 private:
  std::vector<std::shared_ptr<const void>> owners_;
  std::vector<std::string_view> parts_;
  size_t size_ = 0;
};

namespace detail {

// 128 bits of a record's content: every member, the ones kept out of its
// JSON included.
struct Digest {
  uint64_t a = 0, b = 0;
  bool operator==(const Digest&) const = default;
};

// The digest of one record as the store computes it (exposed for tests).
Digest DigestOf(const model::Certificate& v);
Digest DigestOf(const model::Profile& v);
Digest DigestOf(const model::FileRecord& v);
Digest DigestOf(const model::App& v);
Digest DigestOf(const model::Settings& v);

// One kept piece, immutable once made and shared by every encoding (and
// reply) that holds it. A run of small records: head holds their values
// joined by commas. A nested record (an app, a version): head runs up to
// and including its child list's "[", kids are the children's pieces, tail
// runs from the list's "]" to the record's end (empty when the list is
// left out).
struct Node;
using NodeRef = std::shared_ptr<const Node>;
struct Node {
  Digest hash;
  Digest own;  // a nested record's members but its child list
  std::string head, tail;
  std::vector<NodeRef> kids;
  uint32_t records = 0;  // records of a top-level run
};

// One member of the State as kept: its runs, or for a member that is no
// list one node with its value.
struct FieldCode {
  std::vector<NodeRef> chunks;
  bool omitted = false;  // left out of the document (empty and OmitEmpty)
};

inline constexpr size_t kStateFields = std::tuple_size_v<decltype(State::JsonFields())>;
inline constexpr size_t kSideFields = std::tuple_size_v<decltype(persisted::JsonFields())> - kStateFields;

// The position of a member among the State's (or the document's) members
// as written; SIZE_MAX for one the document does not hold.
template <class R, class M>
size_t FieldIndex(M R::*member) {
  size_t i = 0, found = SIZE_MAX;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::is_same_v<std::decay_t<decltype(f.member)>, M R::*>)
                if (f.member == member) found = i;
              ++i;
            }(),
            ...);
      },
      R::JsonFields());
  return found;
}

// Where a change may have changed the state: members whole, and apps by
// their index in Apps (the app with its versions and localizations; the
// list's length and order stay). Finding what changed looks there alone.
struct Reach {
  std::bitset<kStateFields> whole;
  std::vector<size_t> apps;  // ascending, no repeats
};

// The document's side-map members as written, one text per member
// (",\"cert_secrets\":{...}"; empty when the member is left out), in
// document order; shared, so that a save keeps the unchanged ones without
// a copy.
using SideParts = std::array<std::shared_ptr<const std::string>, kSideFields>;

// A change of the state against the committed encoding: per member whose
// records moved, where the changed records lie, the encoding of the member
// with them (when asked for) and, while the committed records stand in the
// state, the changed ones.
struct FieldChange {
  size_t field = 0;
  size_t at = 0;                    // first changed record
  size_t newCount = 0, oldCount = 0;  // records of the changed middle
  size_t oldChunk = 0, oldChunks = 0;  // the committed runs they replace
  FieldCode code;                   // the member's new encoding
  std::shared_ptr<void> held;       // std::vector<T> (or T) set aside
  // When only some versions or localizations of one app changed, just
  // those are put back: each swaps a changed record with its committed one.
  std::vector<std::function<void(State&)>> swaps;
};

struct Pending {
  std::vector<FieldChange> fields;
  bool encoded = false;
  base::Error err;  // the encoding failed (a number that is not finite)
};

// The committed encoding of the state. Not synchronised: the store reads
// it under its lock (shared) or as its one writer, and changes it only
// under the exclusive lock.
class EncodedState {
 public:
  // Encodes st whole.
  base::Error Build(const State& st);

  // Compares st with the committed encoding and, with encode, encodes the
  // members that changed (reusing every piece whose record is unchanged).
  // With reach, only what it names is compared: the rest is taken to be
  // as committed.
  Pending Diff(const State& st, bool encode, const Reach* reach = nullptr) const;
  // The key of the first member of st that changed outside reach (an app
  // outside it counts under "apps"); empty when none did. Hashes the
  // whole state.
  std::string Outside(const State& st, const Reach& reach) const;

  // Puts the committed records back in st in place of the changed ones,
  // which move into p (for Reapply, or to be destroyed with p outside the
  // lock). side is the committed document's side maps, for the secrets the
  // records carry.
  base::Error Restore(State& st, Pending& p, const SideParts& side, const std::string& filesDir) const;
  // After a save: the changed records take their place again, and the
  // committed ones move into p (destroyed with it).
  void Reapply(State& st, Pending& p) const;
  // Makes p's encoding the committed one.
  void Commit(Pending& p);

  // Writes the state's members of the document, as committed or with p's
  // members in their place, each member's text handed to out in order
  // (separators as static texts).
  void Emit(const Pending* p, const std::function<void(std::string_view)>& out) const;

  // The kept text of the app at index i of the committed Apps, of its
  // versions list, or of version j of it.
  EncodedJSON App(size_t i) const;
  EncodedJSON Versions(size_t i) const;
  EncodedJSON Version(size_t i, size_t j) const;
  size_t Apps() const;

 private:
  std::vector<FieldCode> fields_;
};

// The document's side-map members for the state st with the two secret
// maps. With old (the committed ones) and p, only the members whose
// records p changed are encoded again; with secrets set, the two secret
// maps are (else they are taken from old).
base::Result<SideParts> EncodeSideMaps(const State& st, const decltype(persisted::AccountSecrets)& accounts,
                                       const decltype(persisted::PushSecrets)& push, const SideParts* old = nullptr,
                                       const Pending* p = nullptr, bool secrets = true);

// Fills the secret members of the records in st from a document's side
// maps, and gives file records without a path their default one.
void Rehydrate(State& st, const persisted& doc, const std::string& filesDir);

}  // namespace detail
}  // namespace vellumar::store
