#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <vector>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/worker_group.h"
#include "json/record.h"
#include "store/seed.h"

namespace vellumar::store {

const base::Error ErrNoStateChange = base::Error::Sentinel("no state change");
const base::Error ErrSaveFailed = base::Error::Sentinel("could not save the state");

namespace {

// On Windows another program (a virus scanner, a backup or sync tool) that
// holds the state file open keeps a save from replacing it. A save waits
// for it here, before the store's lock, so readers are not held up while it
// does; the replace itself waits again, bounded, should one come back.
void waitForStateFile(const std::string& path) {
  if (base::WaitReplaceable(path, detail::CurrentReplaceWaits().beforeLock)) return;
  std::string holders = base::FileHolders(path);
  base::Logf("state: {} is still held open by {}; saving all the same", path,
             holders.empty() ? std::string("another program") : holders);
}

// A change that could not be written, the state put back. Same text; the
// identity tells a failed save from a refusal of the change itself.
base::Error saveFailed(const base::Error& err) {
  if (err && !base::Is(err, ErrSaveFailed)) return base::Error::Wrap(err.message(), ErrSaveFailed);
  return err;
}

// Test builds check every change that declares its scope against the
// whole state.
#ifdef NDEBUG
constexpr bool kCheckScopes = false;
#else
constexpr bool kCheckScopes = true;
#endif

constexpr const char* kStateFile = "state.json";
constexpr const char* kLockFile = "state.lock";
constexpr const char* kFilesDir = "files";
constexpr const char* kScreenshotsDir = "screenshots";

// What an exception from a callback turns into: the call fails like one
// whose callback returned an error.
base::Error fromException(std::string_view op) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return base::Errorf("{}: out of memory", op);
  } catch (const std::exception& e) {
    return base::Errorf("{}: {}", op, e.what());
  } catch (...) {
    return base::Errorf("{}: unknown exception", op);
  }
}

// The stores whose lock this thread holds, innermost last. A callback that
// calls its store again would wait for itself forever (the lock is not
// re-entrant); such calls are refused, and nested reads go through without
// locking again since the thread already holds the lock. The scopes chain
// through the stack, so the thread-local is a plain pointer: a thread-local
// with a destructor crashes threads as they end on Windows.
struct HeldScope;
thread_local const HeldScope* tHeld = nullptr;

bool heldHere(const Store* s);

struct HeldScope {
  HeldScope(const Store* s, bool reading) : store(s), outer(tHeld), reading(reading) { tHeld = this; }
  ~HeldScope() { tHeld = outer; }
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;
  const Store* store;
  const HeldScope* outer;
  bool reading;  // inside View: the state seen is the committed one
};

const HeldScope* heldScope(const Store* s) {
  for (const HeldScope* h = tHeld; h; h = h->outer)
    if (h->store == s) return h;
  return nullptr;
}

bool heldHere(const Store* s) { return heldScope(s) != nullptr; }

base::Error reentered() {
  return base::Error::New("state store called again from inside one of its own callbacks");
}

void applySettingDefaults(State& st) {
  if (st.Settings.UploadMaxMB == 0) st.Settings.UploadMaxMB = model::kDefaultUploadMaxMB;
  // Advanced and Network are objects by type; an absent or null member has
  // already been read as an empty one.
}

// The data folder holds every secret of the state: it is the user's alone,
// also when an older build or the user made it wider. Only the others' bits
// go; an owner who made it read-only keeps it so.
void makePrivate(const std::string& dir) {
  struct stat st{};
  if (base::StatPath(dir, st) != 0 || (st.st_mode & 07077) == 0) return;
  if (int err = base::ChmodPath(dir, st.st_mode & 0700))
    base::Logf("state: data folder {} stays at mode {:04o}: {}", dir, st.st_mode & 07777, base::ErrnoText(err));
}

// A state file that exists but cannot be read: the read error, and what the
// user can do when it is a matter of permission.
base::Error explainRead(base::Error err, const std::string& path) {
  int fd = base::OpenFile(path, O_RDONLY | O_CLOEXEC);
  int cause = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  if (cause != EACCES && cause != EPERM) return err;
  return base::Error::Wrap(
      fmt::format("{} (the state file cannot be read by this user: fix its owner or mode)", err.message()), err);
}

std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Only a regular file (or a link to one) is read as the state document: a
// named pipe would hold the start for ever, a device would be read without
// end, and a dangling link taken for a missing file would get demo data
// written over the document it names. missing is set when nothing is there
// at all; target is the file that saves replace.
base::Error checkStateFile(const std::string& path, bool& missing, std::string& target) {
  missing = false;
  target = path;
  struct stat st{};
  if (int err = base::LstatPath(path, st)) {
    if (err == ENOENT) {
      missing = true;
      return {};
    }
    return base::OsError("stat", path, err);
  }
  constexpr std::string_view kMend =
      "move it aside to start again with demo data, or put the state document there";
  if (S_ISREG(st.st_mode)) return {};
  if (!S_ISLNK(st.st_mode))
    return base::Errorf("state file {} is a {}, not a regular file: {}", path, fileKind(st.st_mode), kMend);
  std::string link(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
  link.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (int err = base::StatPath(path, st)) {
    if (err == ENOENT)
      return base::Errorf("state file {} is a symbolic link to {}, which does not exist: restore {} or point the "
                          "link at the state document (remove the link to start again with demo data)",
                          path, link, link);
    return base::OsError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode))
    return base::Errorf("state file {} is a symbolic link to {}, a {}, not a regular file: point the link at the "
                        "state document, or {}",
                        path, link, fileKind(st.st_mode), kMend);
  auto real = base::RealPath(path);
  if (!real.ok()) return real.error();
  target = *real;
  return {};
}

// What an earlier run killed half way may have left behind: the temporary
// file of a save that never reached its rename, and the folders a reset
// had moved aside but not yet deleted. Nothing the state refers to lives
// in them and nobody else would ever remove them. The caller holds the
// folder's lock, so no other store is writing there meanwhile. Only what
// is ours is removed: a regular file for the save, real folders (not links)
// named as a reset names them.
void removeStaleTemporaries(const std::string& dir, const std::string& savePath) {
  const std::string tmp = savePath + ".tmp";
  struct stat st{};
  if (base::LstatPath(tmp, st) == 0 && S_ISREG(st.st_mode)) {
    if (base::RemoveFile(tmp) == 0) base::Logf("state: removed {} left by an interrupted save", tmp);
    else base::Logf("state: cannot remove {}: {}", tmp, base::ErrnoText(errno));
  }
  auto isTrash = [](std::string_view name) {
    for (std::string_view prefix : {"files.trash-", "screenshots.trash-"}) {
      if (!base::HasPrefix(name, prefix) || name.size() == prefix.size()) continue;
      std::string_view stamp = name.substr(prefix.size());
      return std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
  };
  if (auto entries = base::ListDir(dir); entries.ok()) {
    for (const auto& e : *entries) {
      if (!isTrash(e.name) || !e.dir || e.link) continue;
      std::string path = base::JoinPath(dir, e.name);
      if (auto err = base::RemoveAll(path)) base::Logf("state: {}", err);
      else base::Logf("state: removed {} left by an interrupted reset", path);
    }
  }
  // Uploads are spooled into the folder they are kept in as ".upload-" and
  // six random characters until they are accepted; one that is still there
  // now belonged to a request that died with its run.
  for (const char* folder : {"screenshots", "review_attachments"}) {
    std::string kept = base::JoinPath(dir, folder);
    auto entries = base::ListDir(kept);
    if (!entries.ok()) continue;
    for (const auto& e : *entries) {
      if (!base::HasPrefix(e.name, ".upload-") || e.name.size() != 14 || e.dir || e.link) continue;
      std::string path = base::JoinPath(kept, e.name);
      struct stat st{};
      if (base::LstatPath(path, st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (base::RemoveFile(path) == 0) base::Logf("state: removed {} left by an interrupted upload", e.name);
    }
  }
}

// A save hands the file its pieces in writes of at most kSaveParts pieces
// or about kSaveWrite bytes.
constexpr size_t kSaveParts = 512;
constexpr size_t kSaveWrite = size_t{4} << 20;

}  // namespace

std::string DataDir() {
  for (const char* name : {"VELLUMAR_HOME", "BRINDLECART_HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  const char* home = std::getenv(base::kHomeEnv);
  if (home && *home) return base::JoinPath(home, ".vellumar");
  return ".vellumar";
}

Store::Store(std::string dir, detail::DirLock lock)
    : dir_(std::move(dir)), path_(base::JoinPath(dir_, kStateFile)), savePath_(path_), lock_(std::move(lock)) {}

Store::~Store() = default;

std::string Store::FilesDir() const { return base::JoinPath(dir_, kFilesDir); }

base::Result<std::unique_ptr<Store>> Open(std::string dir) {
  try {
    if (dir.empty()) dir = DataDir();
    const std::string files = base::JoinPath(dir, kFilesDir);
    if (base::Error err = base::MkdirAll(files, 0700)) {
      // Ask once more for the cause, so a folder the user can mend says so.
      int cause = base::MakeDir(files, 0700);
      return detail::Explain(std::move(err), cause, dir);
    }
    makePrivate(dir);
    // Two stores writing one state.json would silently drop each other's
    // changes, so the folder is held exclusively for the store's lifetime.
    auto lock = TRY(detail::DirLock::Acquire(dir, base::JoinPath(dir, kLockFile)));
    std::unique_ptr<Store> s(new Store(dir, std::move(lock)));

    bool missing = false;
    TRY(checkStateFile(s->path_, missing, s->savePath_));
    removeStaleTemporaries(dir, s->savePath_);
    if (missing) {
      static_cast<State&>(s->st_) = seed();
      TRY(s->encoded_.Build(s->st_));
      s->side_ = TRY(detail::EncodeSideMaps(s->st_, s->st_.AccountSecrets, s->st_.PushSecrets));
      TRY(s->saveDocument(s->encoded_, nullptr, s->side_));
      return s;
    }
    auto data = base::ReadFile(s->path_);
    if (!data.ok()) return explainRead(data.error(), s->path_);
    auto doc = json::Unmarshal<persisted>(*data);
    if (!doc.ok())
      return base::Wrapf("read state: {} is not a valid state document: {} (repair it, or move it aside to "
                         "start again with demo data)",
                         s->path_, doc.error());
    s->st_ = std::move(doc).value();
    // An all-empty account secret is never kept.
    std::erase_if(s->st_.AccountSecrets, [](const auto& kv) { return kv.second.Empty(); });
    detail::Rehydrate(s->st_, s->st_, s->FilesDir());
    s->st_.CertSecrets.clear();
    s->st_.ProfileContent.clear();
    s->st_.FilePaths.clear();
    s->st_.ReviewSecrets.clear();
    s->st_.TranslateSecret.clear();
    applySettingDefaults(s->st_);
    // Encoded once here, so the first change costs what every later one does.
    TRY(s->encoded_.Build(s->st_));
    s->side_ = TRY(detail::EncodeSideMaps(s->st_, s->st_.AccountSecrets, s->st_.PushSecrets));
    return s;
  } catch (...) {
    return fromException("open store");
  }
}

base::Error Store::saveDocument(const detail::EncodedState& enc, const detail::Pending* p,
                                const detail::SideParts& side) {
  base::Error err;
  try {
    const std::string saveDir = savePath_ == path_ ? dir_ : base::DirName(savePath_);
    err = detail::WriteDurableStream(saveDir, savePath_, savePath_ + ".tmp", [&](detail::DurableSink& sink) {
      // The kept pieces go to the file as they lie, a batch at a time.
      base::Error writeErr;
      std::vector<std::string_view>& batch = saveParts_;
      size_t bytes = 0;
      batch.clear();
      auto flush = [&] {
        if (!writeErr && !batch.empty()) writeErr = sink.WriteParts(batch);
        batch.clear();
        bytes = 0;
      };
      auto out = [&](std::string_view t) {
        if (writeErr || t.empty()) return;
        batch.push_back(t);
        bytes += t.size();
        if (batch.size() >= kSaveParts || bytes >= kSaveWrite) flush();
      };
      out("{");
      enc.Emit(p, out);
      for (const auto& part : side)
        if (part) out(*part);
      out("}");
      flush();
      return writeErr;
    });
  } catch (...) {
    err = fromException("save state");
  }
  return saveFailed(err);
}

base::Error Store::reloadCommittedLocked() {
  try {
    std::string text = "{";
    encoded_.Emit(nullptr, [&](std::string_view t) { text.append(t); });
    for (const auto& part : side_)
      if (part) text += *part;
    text.push_back('}');
    auto doc = json::Unmarshal<persisted>(text);
    if (!doc.ok()) return doc.error();
    detail::Rehydrate(*doc, *doc, FilesDir());
    static_cast<State&>(st_) = std::move(static_cast<State&>(*doc));
    return {};
  } catch (...) {
    return fromException("read back the committed state");
  }
}

base::Error Store::View(const std::function<base::Error(const State&)>& fn) const {
  if (heldHere(this)) return reentered();
  std::shared_lock lk(mu_);
  HeldScope held(this, true);
  try {
    return fn(st_);
  } catch (...) {
    return fromException("view state");
  }
}

State Store::Snapshot() const {
  if (heldHere(this)) return cloneState(st_);
  std::shared_lock lk(mu_);
  return cloneState(st_);
}

base::Error Store::Mutate(const std::function<base::Error(State&)>& fn) { return mutate(nullptr, fn); }

base::Error Store::Mutate(const Scope& scope, const std::function<base::Error(State&)>& fn) {
  return mutate(&scope, fn);
}

void Store::reachApps(const Scope& scope, detail::Reach& reach) const {
  if (scope.appIDs_.empty() && scope.versionIDs_.empty()) return;
  for (size_t i = 0; i < st_.Apps.size(); ++i) {
    const model::App& app = st_.Apps[i];
    bool named = std::find(scope.appIDs_.begin(), scope.appIDs_.end(), app.ID) != scope.appIDs_.end();
    for (size_t j = 0; j < app.Versions.size() && !named && !scope.versionIDs_.empty(); ++j)
      named = std::find(scope.versionIDs_.begin(), scope.versionIDs_.end(), app.Versions[j].ID) !=
              scope.versionIDs_.end();
    if (named) reach.apps.push_back(i);
  }
}

base::Error Store::mutate(const Scope* scope, const std::function<base::Error(State&)>& fn) {
  if (heldHere(this)) return reentered();
  waitForStateFile(savePath_);
  std::lock_guard writing(writeMu_);
  // Declared first, so the records a change replaced, the pieces and the
  // replies kept of the state before are destroyed after the lock is
  // released.
  std::vector<Kept> stale;
  auto dropKept = [&] {
    std::lock_guard kl(keptMu_);
    std::move(kept_.begin(), kept_.end(), std::back_inserter(stale));
    kept_.clear();
  };
  detail::Pending p;
  detail::SideParts side;
  {
    std::unique_lock lk(mu_);
    revision_.fetch_add(1, std::memory_order_acq_rel);
    // Where the change may reach: the apps a scope names are looked for
    // before the callback and after it, so that one that renames an app is
    // still followed.
    std::optional<detail::Reach> reach;
    try {
      if (scope && !scope->everything_) {
        reach.emplace();
        reach->whole = scope->fields_;
        reachApps(*scope, *reach);
      }
    } catch (...) {
      return fromException("change state");
    }
    base::Error refused;  // the callback's own error, returned as it is
    {
      HeldScope held(this, false);
      try {
        refused = fn(st_);
      } catch (...) {
        refused = fromException("change state");
      }
    }
    base::Error unsaved;  // the change cannot be written: a failed save
    base::Error broken;
    try {
      if (reach) {
        reachApps(*scope, *reach);
        std::sort(reach->apps.begin(), reach->apps.end());
        reach->apps.erase(std::unique(reach->apps.begin(), reach->apps.end()), reach->apps.end());
        if constexpr (kCheckScopes) {
          // A change that touched more than it declared would be saved in
          // part: it is undone whole and refused, for its tests to see.
          if (std::string where = encoded_.Outside(st_, *reach); !where.empty()) {
            base::Logf("state: a change declared its scope but changed \"{}\" outside it; it is undone", where);
            unsaved = base::Errorf("the change reached outside its declared scope (\"{}\")", where);
            reach.reset();
          }
        }
      }
      // What changed is found by digest and encoded now, with readers held
      // off; then the committed records go back in place, so that readers
      // see the committed state while the change is written.
      p = encoded_.Diff(st_, !refused && !unsaved, reach ? &*reach : nullptr);
      if (!refused && !unsaved) unsaved = p.err;
      if (!refused && !unsaved) {
        // Only the side maps drawn from records that changed are encoded again.
        auto made = detail::EncodeSideMaps(st_, st_.AccountSecrets, st_.PushSecrets, &side_, &p, false);
        if (made.ok()) side = std::move(made).value();
        else unsaved = made.error();
      }
      broken = encoded_.Restore(st_, p, side_, FilesDir());
    } catch (...) {
      broken = fromException("change state");
    }
    // The state readers now see is the committed one, but records read
    // back from text need not be the very same values.
    dropKept();
    if (broken) {
      // The state is no longer what any document says: it is read back
      // from the committed encoding, and the change fails.
      if (base::Error again = reloadCommittedLocked())
        base::Logf("state: cannot read back the committed state: {}", again);
      return saveFailed(broken);
    }
    if (refused) {
      if (base::Is(refused, ErrNoStateChange)) return {};
      return refused;
    }
    if (unsaved) return saveFailed(unsaved);
  }
  // Only writers wait for the disk: readers go on with the committed state.
  base::Error err = saveDocument(encoded_, &p, side);
  if (err) return err;
  std::unique_lock lk(mu_);
  revision_.fetch_add(1, std::memory_order_acq_rel);
  dropKept();
  encoded_.Commit(p);
  side_.swap(side);
  try {
    encoded_.Reapply(st_, p);
  } catch (...) {
    // The document holds the change; the state is read back from it.
    if (base::Error again = reloadCommittedLocked())
      base::Logf("state: cannot read back the committed state: {}", again);
  }
  return {};
}

std::optional<EncodedJSON> Store::Encoded(const State& st, const model::App* app) const {
  if (!readsCommitted(st) || !app) return std::nullopt;
  const size_t n = st_.Apps.size();
  if (app < st_.Apps.data() || app >= st_.Apps.data() + n || encoded_.Apps() != n) return std::nullopt;
  return encoded_.App(static_cast<size_t>(app - st_.Apps.data()));
}

std::optional<EncodedJSON> Store::Encoded(const State& st, const std::vector<model::Version>* versions) const {
  if (!readsCommitted(st) || !versions || encoded_.Apps() != st_.Apps.size()) return std::nullopt;
  for (size_t i = 0; i < st_.Apps.size(); ++i)
    if (&st_.Apps[i].Versions == versions) return encoded_.Versions(i);
  return std::nullopt;
}

std::optional<EncodedJSON> Store::Encoded(const State& st, const model::Version* version) const {
  if (!readsCommitted(st) || !version || encoded_.Apps() != st_.Apps.size()) return std::nullopt;
  for (size_t i = 0; i < st_.Apps.size(); ++i) {
    const auto& vs = st_.Apps[i].Versions;
    if (version >= vs.data() && version < vs.data() + vs.size())
      return encoded_.Version(i, static_cast<size_t>(version - vs.data()));
  }
  return std::nullopt;
}

namespace {
// Replies kept at once, and the most text they may hold together.
constexpr size_t kKeptReplies = 64;
constexpr size_t kKeptBytes = size_t{32} << 20;
}  // namespace

std::optional<EncodedJSON> Store::KeptReply(const State& st, std::string_view key) const {
  if (!readsCommitted(st)) return std::nullopt;
  std::lock_guard lk(keptMu_);
  for (const Kept& k : kept_)
    if (k.key == key) {
      EncodedJSON e;
      e.add(k.text, *k.text);
      return e;
    }
  return std::nullopt;
}

void Store::KeepReply(const State& st, std::string key, std::shared_ptr<const std::string> text) const {
  if (!readsCommitted(st) || !text || text->size() > kKeptBytes) return;
  std::lock_guard lk(keptMu_);
  std::erase_if(kept_, [&](const Kept& k) { return k.key == key; });
  kept_.push_back(Kept{std::move(key), std::move(text)});
  size_t bytes = 0;
  for (const Kept& k : kept_) bytes += k.text->size();
  while (!kept_.empty() && (kept_.size() > kKeptReplies || bytes > kKeptBytes)) {
    bytes -= kept_.front().text->size();
    kept_.erase(kept_.begin());
  }
}

void Store::dropKeptReplies() {
  std::lock_guard lk(keptMu_);
  kept_.clear();
}

bool Store::readsCommitted(const State& st) const {
  const HeldScope* h = heldScope(this);
  return h && h->reading && &st == static_cast<const State*>(&st_);
}

model::AccountSecret Store::AccountSecret(std::string_view accountID) const {
  std::shared_lock<WriterPreferringMutex> lk;
  if (!heldHere(this)) lk = std::shared_lock(mu_);
  auto it = st_.AccountSecrets.find(accountID);
  if (it == st_.AccountSecrets.end()) return {};
  return it->second;
}

template <class Map>
base::Error Store::setSecret(Map persisted::*member, std::string_view id, const typename Map::mapped_type* value) {
  if (heldHere(this)) return reentered();
  waitForStateFile(savePath_);
  std::lock_guard writing(writeMu_);
  try {
    // Only writers change the maps, and this one holds them: read without
    // the lock, changed in a copy, put in place once the copy is on disk.
    Map next = st_.*member;
    std::string key(id);
    if (value) next.insert_or_assign(key, *value);
    else next.erase(key);
    base::Result<detail::SideParts> side = [&] {
      if constexpr (std::is_same_v<Map, decltype(persisted::AccountSecrets)>)
        return detail::EncodeSideMaps(st_, next, st_.PushSecrets, &side_, nullptr, true);
      else
        return detail::EncodeSideMaps(st_, st_.AccountSecrets, next, &side_, nullptr, true);
    }();
    if (!side.ok()) return side.error();
    if (base::Error err = saveDocument(encoded_, nullptr, *side)) return err;
    std::unique_lock lk(mu_);
    (st_.*member).swap(next);
    side_.swap(*side);
    return {};
  } catch (...) {
    return fromException("save secret");
  }
}

base::Error Store::SetAccountSecret(std::string_view accountID, const model::AccountSecret& secret) {
  return setSecret(&persisted::AccountSecrets, accountID, secret.Empty() ? nullptr : &secret);
}

base::Error Store::DeleteAccountSecret(std::string_view accountID) {
  return SetAccountSecret(accountID, model::AccountSecret{});
}

std::string Store::PushSecret(std::string_view channelID) const {
  std::shared_lock<WriterPreferringMutex> lk;
  if (!heldHere(this)) lk = std::shared_lock(mu_);
  auto it = st_.PushSecrets.find(channelID);
  return it == st_.PushSecrets.end() ? std::string() : it->second;
}

base::Error Store::SetPushSecret(std::string_view channelID, std::string_view keyText) {
  const std::string text(keyText);
  return setSecret(&persisted::PushSecrets, channelID, keyText.empty() ? nullptr : &text);
}

base::Error Store::DeletePushSecret(std::string_view channelID) { return SetPushSecret(channelID, ""); }

base::Error Store::Reset() {
  if (heldHere(this)) return reentered();
  // The seed's key generation is slow: build and encode it before taking
  // any lock.
  State fresh;
  detail::EncodedState enc;
  detail::SideParts side;
  try {
    fresh = seed();
    if (base::Error err = enc.Build(fresh)) return err;
    side = TRY(detail::EncodeSideMaps(fresh, {}, {}));
  } catch (...) {
    return fromException("reset state");
  }
  const std::string filesDir = FilesDir();
  const std::string shotsDir = base::JoinPath(dir_, kScreenshotsDir);
  const std::string filesTrash = fmt::format("{}.trash-{}", filesDir, base::Time::Now().UnixNano());
  const std::string shotsTrash = fmt::format("{}.trash-{}", shotsDir, base::Time::Now().UnixNano());
  waitForStateFile(savePath_);
  {
    std::lock_guard writing(writeMu_);
    // Until the seed's document is in place the store keeps the old state
    // and every file it points to, as the document on disk still does.
    if (base::Error err = saveDocument(enc, nullptr, side)) return err;
    std::unique_lock lk(mu_);
    revision_.fetch_add(1, std::memory_order_acq_rel);
    dropKeptReplies();
    std::swap(static_cast<State&>(st_), fresh);
    st_.AccountSecrets.clear();
    st_.PushSecrets.clear();
    std::swap(encoded_, enc);
    side_.swap(side);
    // Moving aside happens under the lock so no upload lands in a folder
    // that is about to be deleted; the slow deletion runs after it.
    // A folder that cannot be moved stays where it is, with its content.
    (void)base::RenamePath(filesDir, filesTrash);
    (void)base::MkdirAll(filesDir, 0700);
    (void)base::RenamePath(shotsDir, shotsTrash);
  }
  (void)base::RemoveAll(filesTrash);
  (void)base::RemoveAll(shotsTrash);
  return {};
}

}  // namespace vellumar::store
