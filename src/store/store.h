// The state store: the one owner of the live State and of the data folder.
// Handlers read it with View or Snapshot and change it only through Mutate;
// every successful change is on disk before Mutate returns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "store/durable.h"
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

// Opens the data folder (DataDir() when empty): creates "files", takes the
// folder's lock, and loads state.json or writes a fresh demo seed when there
// is none. The store holds the lock until it is destroyed.
base::Result<std::unique_ptr<Store>> Open(std::string dir);

// A Store is safe for concurrent use by any number of threads and provides
// its own synchronization: one writer-preferring reader/writer lock (mu_)
// guards the live state and both secret maps. View, Snapshot, AccountSecret
// and PushSecret take it shared; Mutate, the secret setters and Reset take
// it exclusively, and the save runs under it, so saves never overlap. Dir
// and FilesDir need no lock (fixed at Open).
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
  base::Error Mutate(const std::function<base::Error(State&)>& fn);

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

  // Writes the state document; the caller holds the write lock or owns the
  // store alone.
  base::Error persistLocked();
  // persistLocked with any exception turned into the error it stands for.
  base::Error saveLocked();
  // Puts the backup in place of the live state.
  void rollbackLocked();
  // Saves a changed state and keeps a copy of it as the next backup; a
  // failed save rolls back.
  base::Error saveAndKeepBackupLocked();
  // Fills the records' secret members from a just-read document's side maps.
  void rehydrate(const persisted& doc);

  mutable WriterPreferringMutex mu_;
  // Moved under the write lock before the state is touched.
  std::atomic<uint64_t> revision_{0};
  const std::string dir_;   // fixed at Open; no lock
  const std::string path_;  // fixed at Open; no lock
  // The file a save replaces: path_, or the regular file that path_ links
  // to, so a linked state file stays linked. Fixed at Open; no lock.
  std::string savePath_;
  detail::DirLock lock_;    // held for the store's lifetime
  // The live state, held in its document form: the two secret maps
  // (account and push secrets) are its AccountSecrets and PushSecrets, and
  // the other side maps are filled only while a save writes them.
  // Guarded by mu_.
  persisted st_;
  // The state as last committed, kept ready as the next Mutate's backup
  // (valid when backupValid_), and a spare copy whose storage the next
  // backup reuses. A full backup per change either way; keeping it ready
  // lets the copy run beside the save. Guarded by mu_.
  State backup_;
  State spare_;
  bool backupValid_ = false;
  // The encoding buffer of saves, reused so a large document does not map
  // fresh memory on every save. Guarded by mu_.
  std::string saveBuf_;
  // The encoded pieces of the document last written (valid when
  // encodedValid_): a save re-encodes only the pieces whose records changed.
  // Guarded by mu_.
  detail::EncodedPieces encoded_;
  bool encodedValid_ = false;
};

}  // namespace vellumar::store
