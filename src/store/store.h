// The state store: the one owner of the live State and of the data folder.
// Handlers read it with View or Snapshot and change it only through Mutate;
// every successful change is on disk before Mutate returns.
#pragma once

#include <atomic>
#include <bitset>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "store/durable.h"
#include "store/encoded.h"
#include "store/rwlock.h"
#include "store/state.h"

namespace vellumar::store {

// Returned by a Mutate callback (or wrapped in its error) to end the call
// without writing: the callback's changes are undone and Mutate succeeds.
extern const base::Error ErrNoStateChange;
// Matched (base::Is) by the error of a change whose save failed (the state
// was put back); the text is the save's own. Any other error of Mutate is
// the callback's refusal.
extern const base::Error ErrSaveFailed;

// The default data folder: VELLUMAR_HOME, then BRINDLECART_HOME (as set,
// untrimmed), else ".vellumar" in the user's home folder, else ".vellumar".
std::string DataDir();

class Store;

// What a change may touch, declared with Mutate: finding what the change
// changed then hashes that alone, not the whole state, so that readers
// wait for it the less. Members of the state whole (Of(&State::Devices)),
// and apps by id (App, AppOfVersion: the app with its versions and
// localizations, but not the apps list's length or order); And adds to a
// scope. A change that touches anything else must not declare a scope.
// Test builds check every declared scope against the whole state: a
// change that reached outside it is logged, undone and refused as a
// failed save.
class Scope {
 public:
  template <class M>
  static Scope Of(M State::*member) {
    return Scope().And(member);
  }
  // The whole state: the same as no scope.
  static Scope All() {
    Scope s;
    s.everything_ = true;
    return s;
  }
  static Scope App(std::string_view appID) { return Scope().AndApp(appID); }
  // The app (or apps) holding a version with this id.
  static Scope AppOfVersion(std::string_view versionID) { return Scope().AndAppOfVersion(versionID); }

  template <class M>
  Scope& And(M State::*member) {
    const size_t field = detail::FieldIndex(member);
    if (field < detail::kStateFields) fields_.set(field);
    else everything_ = true;
    return *this;
  }
  Scope& AndApp(std::string_view appID) {
    appIDs_.emplace_back(appID);
    return *this;
  }
  Scope& AndAppOfVersion(std::string_view versionID) {
    versionIDs_.emplace_back(versionID);
    return *this;
  }

 private:
  friend class Store;
  std::bitset<detail::kStateFields> fields_;
  std::vector<std::string> appIDs_, versionIDs_;
  bool everything_ = false;
};

// Opens the data folder (DataDir() when empty): creates "files", takes the
// folder's lock, and loads state.json or writes a fresh demo seed when there
// is none. The store holds the lock until it is destroyed; a folder another
// store holds already is ErrInUse.
base::Result<std::unique_ptr<Store>> Open(std::string dir);

// A Store is safe for concurrent use by any number of threads and provides
// its own synchronization. Writers (Mutate, the secret setters, Reset) go
// one at a time (writeMu_), so saves never overlap. One writer-preferring
// reader/writer lock (mu_) guards the live state and both secret maps:
// View, Snapshot, AccountSecret and PushSecret take it shared; a writer
// takes it exclusively only while its callback runs and its change is
// worked out, and again to put the saved change in place, never while the
// disk writes and syncs. Meanwhile readers see the committed state: a
// change becomes visible only once it is durable, and one whose save fails
// is never seen. Dir and FilesDir need no lock (fixed at Open).
//
// Callbacks run under the store's lock, which is not re-entrant: from inside
// one, Snapshot, AccountSecret and PushSecret are served under the lock
// already held, and every other call on the same store is refused with an
// error rather than waiting for itself.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::string& Dir() const { return dir_; }
  std::string FilesDir() const;

  // Runs fn on the live state under the read lock and returns exactly its
  // error. fn must only read and keep no reference after it returns.
  base::Error View(const std::function<base::Error(const State&)>& fn) const;

  // A deep copy of the live state; the caller owns it.
  State Snapshot() const;

  // A number that moves on every Mutate and Reset, whether or not it
  // changed anything. Read inside View, it names the state that View sees:
  // the same number there means the same state, so a reader can keep what
  // it derived from the state without comparing. Takes no lock.
  uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }

  // Runs fn on the live state under the write lock, then saves. A callback
  // error (or exception), or a failed save, restores the state as it was
  // before the call; ErrNoStateChange ends without writing and without error.
  // A callback's own error comes back as it is; so does the save's.
  base::Error Mutate(const std::function<base::Error(State&)>& fn);
  // The same for a change that touches only what scope names.
  base::Error Mutate(const Scope& scope, const std::function<base::Error(State&)>& fn);

  // The JSON text the store keeps of a record of the committed state: an
  // app, an app's versions list, or one version. Only for a caller inside
  // View that names a record of the state View handed it (nothing
  // otherwise, as for a copy); the text is the record's json::Marshal
  // form and stays valid, unchanged, after View returns.
  std::optional<EncodedJSON> Encoded(const State& st, const model::App* app) const;
  std::optional<EncodedJSON> Encoded(const State& st, const std::vector<model::Version>* versions) const;
  std::optional<EncodedJSON> Encoded(const State& st, const model::Version* version) const;

  // A reply a caller inside View built from the state View handed it,
  // kept under key until the committed state changes (a few at a time):
  // readers of the same reply then share one encoding. KeptReply answers
  // nothing outside View or once the state has changed.
  std::optional<EncodedJSON> KeptReply(const State& st, std::string_view key) const;
  void KeepReply(const State& st, std::string key, std::shared_ptr<const std::string> text) const;

  // Secrets beside the state; the readers return copies.
  model::AccountSecret AccountSecret(std::string_view accountID) const;
  base::Error SetAccountSecret(std::string_view accountID, const model::AccountSecret& secret);
  base::Error DeleteAccountSecret(std::string_view accountID);
  std::string PushSecret(std::string_view channelID) const;
  base::Error SetPushSecret(std::string_view channelID, std::string_view keyText);
  base::Error DeletePushSecret(std::string_view channelID);

  // Returns the store to a freshly seeded state with no secrets, and clears
  // the uploaded files and screenshots once that state is saved.
  base::Error Reset();

 private:
  friend base::Result<std::unique_ptr<Store>> Open(std::string dir);
  Store(std::string dir, detail::DirLock lock);

  // Writes the state document: the state's members from enc (with p's
  // changes in place), then the side maps. The caller is the one writer.
  base::Error saveDocument(const detail::EncodedState& enc, const detail::Pending* p, const detail::SideParts& side);
  // Puts the committed state (as encoded) in place of the live one; under
  // the exclusive lock, for a change that could not be undone otherwise.
  base::Error reloadCommittedLocked();
  // Sets or (value null) removes one entry of a secret map, once the
  // document with it is on disk.
  template <class Map>
  base::Error setSecret(Map persisted::*member, std::string_view id, const typename Map::mapped_type* value);
  bool readsCommitted(const State& st) const;
  base::Error mutate(const Scope* scope, const std::function<base::Error(State&)>& fn);
  // Adds to reach the apps scope names in the live state.
  void reachApps(const Scope& scope, detail::Reach& reach) const;

  mutable WriterPreferringMutex mu_;
  // Held by the one writer from its callback until its change is in place.
  std::mutex writeMu_;
  // Moved under the write lock before the state is touched.
  std::atomic<uint64_t> revision_{0};
  const std::string dir_;   // fixed at Open; no lock
  const std::string path_;  // fixed at Open; no lock
  // The file a save replaces: path_, or the regular file that path_ links
  // to, so a linked state file stays linked. Fixed at Open; no lock.
  std::string savePath_;
  detail::DirLock lock_;    // held for the store's lifetime
  // The live state, held in its document form: the two secret maps
  // (account and push secrets) are its AccountSecrets and PushSecrets; the
  // other side maps stay empty. Guarded by mu_; changed only by the writer
  // holding writeMu_, which may read it without mu_.
  persisted st_;
  // The committed document as encoded: the state's pieces and the side-map
  // members. Read under mu_ (or by the writer); changed under mu_
  // exclusively, by the writer.
  detail::EncodedState encoded_;
  detail::SideParts side_;
  // Replies kept for the committed state; emptied whenever it changes.
  struct Kept {
    std::string key;
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex keptMu_;
  mutable std::vector<Kept> kept_;  // guarded by keptMu_, newest last
  void dropKeptReplies();
  // The pieces of a write being gathered. Guarded by writeMu_.
  std::vector<std::string_view> saveParts_;
};

}  // namespace vellumar::store
