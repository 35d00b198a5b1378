#include "base/file.h"
#include "store/store.h"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/record.h"
#include "store/seed.h"

namespace vellumar::store {

const base::Error ErrNoStateChange = base::Error::Sentinel("no state change");

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kLockFile = "state.lock";
constexpr const char* kFilesDir = "files";
constexpr const char* kScreenshotsDir = "screenshots";

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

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
// locking again since the thread already holds the lock.
thread_local std::vector<const Store*> tHeld;

bool heldHere(const Store* s) { return std::find(tHeld.begin(), tHeld.end(), s) != tHeld.end(); }

// Sets one entry of a secret map (erases it when value is null) and saves;
// a failed save puts the entry back as it was, so memory never runs ahead of
// the file.
template <class Map, class Save>
base::Error setOrErase(Map& m, std::string_view id, const typename Map::mapped_type* value, Save save) {
  std::optional<typename Map::mapped_type> old;
  if (auto it = m.find(id); it != m.end()) old = it->second;
  std::string key(id);
  if (value) m.insert_or_assign(key, *value);
  else m.erase(key);
  base::Error err = save();
  if (err) {
    if (old) m.insert_or_assign(key, *old);
    else m.erase(key);
  }
  return err;
}

struct HeldScope {
  explicit HeldScope(const Store* s) { tHeld.push_back(s); }
  ~HeldScope() { tHeld.pop_back(); }
};

base::Error reentered() {
  return base::Error::New("state store called again from inside one of its own callbacks");
}

void applySettingDefaults(State& st) {
  if (st.Settings.UploadMaxMB == 0) st.Settings.UploadMaxMB = model::kDefaultUploadMaxMB;
  // Advanced and Network are objects by type; an absent or null member has
  // already been read as an empty one.
}

}  // namespace

std::string DataDir() {
  for (const char* name : {"VELLUMAR_HOME", "BRINDLECART_HOME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  const char* home = std::getenv("HOME");
  if (home && *home) return join(home, ".vellumar");
  return ".vellumar";
}

Store::Store(std::string dir, detail::DirLock lock)
    : dir_(std::move(dir)), path_(join(dir_, kStateFile)), lock_(std::move(lock)) {}

Store::~Store() = default;

std::string Store::FilesDir() const { return join(dir_, kFilesDir); }

base::Result<std::unique_ptr<Store>> Open(std::string dir) {
  try {
    if (dir.empty()) dir = DataDir();
    TRY(base::MkdirAll(join(dir, kFilesDir), 0700));
    // Two stores writing one state.json would silently drop each other's
    // changes, so the folder is held exclusively for the store's lifetime.
    auto lock = TRY(detail::DirLock::Acquire(dir, join(dir, kLockFile)));
    std::unique_ptr<Store> s(new Store(dir, std::move(lock)));

    auto data = base::ReadFile(s->path_);
    if (!data.ok()) {
      if (!base::Is(data.error(), base::ErrNotExist)) return data.error();
      static_cast<State&>(s->st_) = seed();
      TRY(s->persistLocked());
      return s;
    }
    auto doc = json::Unmarshal<persisted>(*data);
    if (!doc.ok()) return base::Wrapf("read state: {}", doc.error());
    s->st_ = std::move(doc).value();
    // An all-empty account secret is never kept.
    std::erase_if(s->st_.AccountSecrets, [](const auto& kv) { return kv.second.Empty(); });
    s->rehydrate(s->st_);
    s->st_.CertSecrets.clear();
    s->st_.ProfileContent.clear();
    s->st_.FilePaths.clear();
    applySettingDefaults(s->st_);
    return s;
  } catch (...) {
    return fromException("open store");
  }
}

void Store::rehydrate(const persisted& doc) {
  for (auto& c : st_.Certificates) {
    auto it = doc.CertSecrets.find(c.ID);
    if (it == doc.CertSecrets.end()) continue;
    auto get = [&](const char* key) -> std::string {
      auto f = it->second.find(key);
      return f == it->second.end() ? std::string() : f->second;
    };
    if (c.P12Base64.empty()) c.P12Base64 = get("p12");
    if (c.CerBase64.empty()) c.CerBase64 = get("cer");
    if (!c.CerBase64.empty()) c.HasCer = true;
    if (c.Password.empty()) c.Password = get("password");
  }
  for (auto& p : st_.Profiles) {
    if (!p.ContentBase64.empty()) continue;
    auto it = doc.ProfileContent.find(p.ID);
    if (it != doc.ProfileContent.end()) p.ContentBase64 = it->second;
  }
  for (auto& f : st_.Files) {
    if (!f.Path.empty()) continue;
    auto it = doc.FilePaths.find(f.ID);
    if (it != doc.FilePaths.end()) f.Path = it->second;
    if (f.Path.empty()) f.Path = join(FilesDir(), model::DefaultFileName(f));
  }
}

base::Error Store::persistLocked() {
  // The side maps exist only while the document is written: the records
  // themselves hold the secrets between saves.
  struct ClearSideMaps {
    persisted& d;
    ~ClearSideMaps() {
      d.CertSecrets.clear();
      d.ProfileContent.clear();
      d.FilePaths.clear();
    }
  } clear{st_};
  st_.CertSecrets.clear();
  st_.ProfileContent.clear();
  st_.FilePaths.clear();
  for (const auto& c : st_.Certificates) {
    if (c.P12Base64.empty() && c.CerBase64.empty() && c.Password.empty()) continue;
    st_.CertSecrets.insert_or_assign(
        c.ID, CertSecretEntry{{"p12", c.P12Base64}, {"cer", c.CerBase64}, {"password", c.Password}});
  }
  for (const auto& p : st_.Profiles)
    if (!p.ContentBase64.empty()) st_.ProfileContent.insert_or_assign(p.ID, p.ContentBase64);
  for (const auto& f : st_.Files)
    if (!f.Path.empty()) st_.FilePaths.insert_or_assign(f.ID, f.Path);

  auto text = json::Marshal<persisted>(st_);
  if (!text.ok()) return text.error();
  return detail::WriteDurable(dir_, path_, path_ + ".tmp", *text);
}

base::Error Store::saveLocked() {
  try {
    return persistLocked();
  } catch (...) {
    return fromException("save state");
  }
}

base::Error Store::View(const std::function<base::Error(const State&)>& fn) const {
  if (heldHere(this)) return reentered();
  std::shared_lock lk(mu_);
  HeldScope held(this);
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

base::Error Store::Mutate(const std::function<base::Error(State&)>& fn) {
  if (heldHere(this)) return reentered();
  std::unique_lock lk(mu_);
  HeldScope held(this);
  State backup;
  try {
    backup = cloneState(st_);
  } catch (...) {
    return fromException("change state");
  }
  base::Error err;
  try {
    err = fn(st_);
  } catch (...) {
    err = fromException("change state");
  }
  if (err) {
    static_cast<State&>(st_) = std::move(backup);
    if (base::Is(err, ErrNoStateChange)) return {};
    return err;
  }
  base::Error saveErr = saveLocked();
  if (saveErr) {
    static_cast<State&>(st_) = std::move(backup);
    return saveErr;
  }
  return {};
}

model::AccountSecret Store::AccountSecret(std::string_view accountID) const {
  std::shared_lock<WriterPreferringMutex> lk;
  if (!heldHere(this)) lk = std::shared_lock(mu_);
  auto it = st_.AccountSecrets.find(accountID);
  if (it == st_.AccountSecrets.end()) return {};
  return it->second;
}

base::Error Store::SetAccountSecret(std::string_view accountID, const model::AccountSecret& secret) {
  if (heldHere(this)) return reentered();
  std::unique_lock lk(mu_);
  return setOrErase(st_.AccountSecrets, accountID, secret.Empty() ? nullptr : &secret, [this] { return saveLocked(); });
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
  if (heldHere(this)) return reentered();
  std::unique_lock lk(mu_);
  const std::string text(keyText);
  return setOrErase(st_.PushSecrets, channelID, keyText.empty() ? nullptr : &text, [this] { return saveLocked(); });
}

base::Error Store::DeletePushSecret(std::string_view channelID) { return SetPushSecret(channelID, ""); }

base::Error Store::Reset() {
  if (heldHere(this)) return reentered();
  // The seed's key generation is slow: build it before taking the lock.
  State fresh;
  try {
    fresh = seed();
  } catch (...) {
    return fromException("reset state");
  }
  const std::string filesDir = FilesDir();
  const std::string shotsDir = join(dir_, kScreenshotsDir);
  const std::string filesTrash = fmt::format("{}.trash-{}", filesDir, base::Time::Now().UnixNano());
  const std::string shotsTrash = fmt::format("{}.trash-{}", shotsDir, base::Time::Now().UnixNano());
  {
    std::unique_lock lk(mu_);
    State oldState = std::move(static_cast<State&>(st_));
    auto oldAccounts = std::move(st_.AccountSecrets);
    auto oldPush = std::move(st_.PushSecrets);
    static_cast<State&>(st_) = std::move(fresh);
    st_.AccountSecrets.clear();
    st_.PushSecrets.clear();
    base::Error err = saveLocked();
    if (err) {
      // The document still describes the old state and its files, so the
      // store keeps that state and every file it points to.
      static_cast<State&>(st_) = std::move(oldState);
      st_.AccountSecrets = std::move(oldAccounts);
      st_.PushSecrets = std::move(oldPush);
      return err;
    }
    // Moving aside happens under the lock so no upload lands in a folder
    // that is about to be deleted; the slow deletion runs after it.
    if (std::rename(filesDir.c_str(), filesTrash.c_str()) != 0) {
      // The folder stays where it is, with its content.
    }
    (void)base::MkdirAll(filesDir, 0700);
    (void)std::rename(shotsDir.c_str(), shotsTrash.c_str());
  }
  (void)base::RemoveAll(filesTrash);
  (void)base::RemoveAll(shotsTrash);
  return {};
}

}  // namespace vellumar::store
