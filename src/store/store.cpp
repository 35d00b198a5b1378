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
#include <filesystem>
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
  explicit HeldScope(const Store* s) : store(s), outer(tHeld) { tHeld = this; }
  ~HeldScope() { tHeld = outer; }
  HeldScope(const HeldScope&) = delete;
  HeldScope& operator=(const HeldScope&) = delete;
  const Store* store;
  const HeldScope* outer;
};

bool heldHere(const Store* s) {
  for (const HeldScope* h = tHeld; h; h = h->outer)
    if (h->store == s) return true;
  return false;
}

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
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 07077) == 0) return;
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    base::Logf("state: data folder {} stays at mode {:04o}: {}", dir, st.st_mode & 07777, base::ErrnoText(errno));
}

// A state file that exists but cannot be read: the read error, and what the
// user can do when it is a matter of permission.
base::Error explainRead(base::Error err, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return base::OsError("stat", path, errno);
  }
  constexpr std::string_view kMend =
      "move it aside to start again with demo data, or put the state document there";
  if (S_ISREG(st.st_mode)) return {};
  if (!S_ISLNK(st.st_mode))
    return base::Errorf("state file {} is a {}, not a regular file: {}", path, fileKind(st.st_mode), kMend);
  std::string link(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
  link.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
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
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return base::OsError("resolve", path, errno);
  target = real;
  std::free(real);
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
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::unlink(tmp.c_str()) == 0) base::Logf("state: removed {} left by an interrupted save", tmp);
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
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code kind;
    if (!isTrash(it->path().filename().string()) || !it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (auto err = base::RemoveAll(it->path().string())) base::Logf("state: {}", err);
    else base::Logf("state: removed {} left by an interrupted reset", it->path().string());
  }
  // Uploads are spooled into the folder they are kept in as ".upload-" and
  // six random characters until they are accepted; one that is still there
  // now belonged to a request that died with its run.
  for (const char* folder : {"screenshots", "review_attachments"}) {
    for (auto it = std::filesystem::directory_iterator(base::JoinPath(dir, folder), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code kind;
      if (!base::HasPrefix(name, ".upload-") || name.size() != 14 || !it->is_regular_file(kind) ||
          it->is_symlink(kind))
        continue;
      std::error_code gone;
      if (std::filesystem::remove(it->path(), gone)) base::Logf("state: removed {} left by an interrupted upload", name);
    }
    ec.clear();
  }
}

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
size_t listSize(const T& v) {
  if constexpr (isVector<T>::value) return v.size();
  else return 0;
}

constexpr size_t kParallelCopyRecords = 4000;

// The state document, written as it is encoded: the same bytes as
// json::Marshal<persisted>. The lists are cut into pieces of kPieceElements
// elements, encoded by a few threads at once (the save holds the write lock,
// so nothing changes the state meanwhile) and handed to the sink in
// document order as each piece is done, so the disk works while the rest is
// encoded.
constexpr size_t kPieceElements = 512;
constexpr size_t kPieceBytes = size_t{1} << 20;
constexpr size_t kMaxEncoders = 3;
constexpr size_t kParallelPieces = 8;  // about 4,000 records

struct Piece {
  std::function<void(json::Writer&)> encode;  // its values, comma-separated
  std::string* cached = nullptr;  // where its text is kept for the next save
  // "[" and then the values: the bracket is the writer's, left in place
  // (cutting it off would move the whole text), and never written out.
  std::string text;
  base::Error err;
  bool done = false;  // guarded by the plan's mutex
  std::string_view values() const { return std::string_view(text).substr(std::min<size_t>(1, text.size())); }
};

// A piece this large goes to the sink as it is rather than through the
// document buffer, which would only copy it once more.
constexpr size_t kDirectPieceBytes = size_t{64} << 10;

// One field of the document: its encoded key and, for a list, the range
// of pieces holding its elements.
struct FieldPlan {
  std::string key;  // quoted, with its ":"
  bool list = false;
  size_t first = 0, count = 0;  // pieces
};

// Cuts one field into pieces. A list field of the State keeps each piece's
// text in its slot of the cache; a piece whose elements equal those of the
// same piece of ref (the state the cache was last written from) takes its
// text from there instead of being encoded again. Equal records encode to
// equal bytes (every record's == is the defaulted, member-wise one), so the
// document comes out as a fresh encoding would write it.
template <class F, class T>
void addPieces(std::vector<Piece>& pieces, const T& v, const State* ref, std::vector<std::string>* cache,
               std::vector<char>* reused, const F& f) {
  if constexpr (isVector<T>::value) {
    const T* old = nullptr;
    if constexpr (std::is_same_v<typename F::Record, State>)
      if (ref) old = &(ref->*(f.member));
    const size_t count = (v.size() + kPieceElements - 1) / kPieceElements;
    if (cache && cache->size() < count) cache->resize(count);
    if (reused) reused->assign(count, 0);
    for (size_t k = 0, b = 0; b < v.size(); ++k, b += kPieceElements) {
      size_t e = std::min(v.size(), b + kPieceElements);
      Piece p{[&v, b, e](json::Writer& w) {
        for (size_t i = b; i < e; ++i) json::WriteTo(w, v[i]);
      }};
      if (cache) {
        p.cached = &(*cache)[k];
        // The cached piece covers the same elements only when the old list
        // cut it at the same place.
        if (old && std::min(old->size(), b + kPieceElements) == e && !p.cached->empty() &&
            std::equal(v.begin() + b, v.begin() + e, old->begin() + b)) {
          p.text.swap(*p.cached);
          p.done = true;
          if (reused) (*reused)[k] = 1;
        }
      }
      pieces.push_back(std::move(p));
    }
  } else {
    pieces.push_back(Piece{[&v](json::Writer& w) { json::WriteTo(w, v); }});
  }
}

void encodePiece(Piece& p) {
  try {
    p.text.clear();
    json::Writer w(p.text);
    // Inside an array the writer puts the commas between values itself; the
    // opening bracket is the field's, written around the pieces.
    w.BeginArray();
    p.encode(w);
    p.err = w.error();
  } catch (...) {
    p.err = fromException("encode state");
  }
}

base::Error encodeDocument(const persisted& doc, const State* ref, detail::EncodedPieces& kept, std::string& buf,
                           detail::DurableSink& sink) {
  std::vector<Piece> pieces;
  std::vector<FieldPlan> fields;
  size_t position = 0;
  constexpr size_t kFields = std::tuple_size_v<decltype(persisted::JsonFields())>;
  kept.lists.resize(kFields);
  kept.reused.assign(kFields, {});
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::decay_t<decltype(f)>;
              using M = typename F::Member;
              const size_t at = position++;
              const M& v = doc.*(f.member);
              if ((f.flags & json::OmitEmpty) && json::Codec<M>::empty(v)) return;
              FieldPlan fp;
              json::Writer::AppendString(fp.key, f.key);
              fp.key.push_back(':');
              fp.list = isVector<M>::value;
              fp.first = pieces.size();
              constexpr bool keepsPieces = isVector<M>::value && std::is_same_v<typename F::Record, State>;
              addPieces(pieces, v, ref, keepsPieces ? &kept.lists[at] : nullptr,
                        keepsPieces ? &kept.reused[at] : nullptr, f);
              fp.count = pieces.size() - fp.first;
              fields.push_back(std::move(fp));
            }(),
            ...);
      },
      persisted::JsonFields());

  // Every text goes back where it came from whatever happens: the list
  // pieces to their cache slots (the caller trusts them only after a
  // complete save), the others to the pool, so a large document is not
  // encoded into freshly mapped memory every time.
  std::vector<size_t> work;  // the pieces to encode, in document order
  size_t pooled = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.done) continue;
    work.push_back(i);
    if (p.cached) {
      p.text.swap(*p.cached);
    } else {
      if (kept.pool.size() <= pooled) kept.pool.resize(pooled + 1);
      p.text.swap(kept.pool[pooled++]);
    }
  }
  struct GiveBack {
    std::vector<Piece>& pieces;
    std::vector<std::string>& pool;
    ~GiveBack() {
      size_t pooled = 0;
      for (Piece& p : pieces) {
        if (p.cached) {
          p.cached->swap(p.text);
        } else if (pooled < pool.size()) {
          p.text.clear();
          pool[pooled++].swap(p.text);
        }
      }
    }
  } giveBack{pieces, kept.pool};

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<size_t> next{0};  // into work
  std::atomic<bool> stop{false};
  auto takeAndEncode = [&]() -> bool {
    size_t w = next.fetch_add(1);
    if (w >= work.size() || stop.load()) return false;
    Piece& p = pieces[work[w]];
    encodePiece(p);
    {
      std::lock_guard lk(mu);
      p.done = true;
    }
    cv.notify_all();
    return true;
  };
  // Threads pay off only when much is to be encoded; a small document, or a
  // change to a few records, is encoded here.
  const size_t encoders = work.size() < kParallelPieces ? 0 : std::min(kMaxEncoders, work.size() / 4);
  base::WorkerGroup group(std::max<size_t>(encoders, 1));
  for (size_t k = 0; k < encoders; ++k) {
    group.Go([&](const base::Context&) {
      while (takeAndEncode()) {
      }
      return base::Error();
    });
  }
  struct StopOnExit {
    std::atomic<bool>& stop;
    base::WorkerGroup& group;
    ~StopOnExit() {
      stop = true;
      (void)group.Wait();
    }
  } stopOnExit{stop, group};

  // Waits for piece i (encoding the work up to it here when no encoder has
  // taken it yet).
  size_t seen = 0;  // work items up to this one belong to earlier pieces
  auto ready = [&](size_t i) -> Piece& {
    while (seen < work.size() && work[seen] < i) ++seen;
    if (seen < work.size() && work[seen] == i) {
      while (next.load() <= seen && takeAndEncode()) {
      }
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return pieces[i].done; });
    }
    return pieces[i];
  };

  buf.clear();
  buf.push_back('{');
  for (size_t f = 0; f < fields.size(); ++f) {
    const FieldPlan& fp = fields[f];
    if (f > 0) buf.push_back(',');
    buf += fp.key;
    if (fp.list) buf.push_back('[');
    for (size_t i = fp.first; i < fp.first + fp.count; ++i) {
      Piece& p = ready(i);
      if (p.err) return p.err;
      if (i > fp.first) buf.push_back(',');
      std::string_view values = p.values();
      if (values.size() >= kDirectPieceBytes) {
        if (auto e = sink.Write(buf)) return e;
        buf.clear();
        if (auto e = sink.Write(values)) return e;
      } else {
        buf += values;
      }
      if (buf.size() >= kPieceBytes) {
        if (auto e = sink.Write(buf)) return e;
        buf.clear();
      }
    }
    if (fp.list) buf.push_back(']');
  }
  buf.push_back('}');
  return sink.Write(buf);
}

// Brings the backup, which the save just compared the live state against,
// up to the live state: only the pieces the save found changed are copied,
// so a change to a few records costs a few records' copy.
void catchUpBackup(State& backup, const State& live, const detail::EncodedPieces& kept) {
  size_t position = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const size_t at = position++;
              auto& dst = backup.*(f.member);
              const auto& src = live.*(f.member);
              if constexpr (isVector<std::decay_t<decltype(src)>>::value) {
                const std::vector<char>& same = kept.reused[at];
                dst.resize(src.size());
                for (size_t k = 0, b = 0; b < src.size(); ++k, b += kPieceElements) {
                  if (k < same.size() && same[k]) continue;
                  const size_t e = std::min(src.size(), b + kPieceElements);
                  std::copy(src.begin() + b, src.begin() + e, dst.begin() + b);
                }
              } else {
                dst = src;
              }
            }(),
            ...);
      },
      State::JsonFields());
}

// Records in the top-level lists: the size that decides whether a save
// spends threads.
size_t recordCount(const State& st) {
  size_t n = 0;
  std::apply([&](const auto&... f) { ((n += listSize(st.*(f.member))), ...); }, State::JsonFields());
  return n;
}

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
      int cause = ::mkdir(files.c_str(), 0700) == 0 ? 0 : errno;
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
      TRY(s->persistLocked());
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
    if (c.PendingKeyPEM.empty()) c.PendingKeyPEM = get("key");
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
    if (f.Path.empty()) f.Path = base::JoinPath(FilesDir(), model::DefaultFileName(f));
  }
  applyReviewSecrets(st_, doc.ReviewSecrets);
  st_.ReviewSecrets.clear();
  if (st_.Settings.TranslateAPIKey.empty()) st_.Settings.TranslateAPIKey = doc.TranslateSecret;
  st_.TranslateSecret.clear();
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
      d.ReviewSecrets.clear();
      d.TranslateSecret.clear();
    }
  } clear{st_};
  st_.CertSecrets.clear();
  st_.ProfileContent.clear();
  st_.FilePaths.clear();
  for (const auto& c : st_.Certificates) {
    if (c.P12Base64.empty() && c.CerBase64.empty() && c.Password.empty() && c.PendingKeyPEM.empty()) continue;
    CertSecretEntry entry{{"p12", c.P12Base64}, {"cer", c.CerBase64}, {"password", c.Password}};
    // Written only while a key waits for its certificate.
    if (!c.PendingKeyPEM.empty()) entry["key"] = c.PendingKeyPEM;
    st_.CertSecrets.insert_or_assign(c.ID, std::move(entry));
  }
  for (const auto& p : st_.Profiles)
    if (!p.ContentBase64.empty()) st_.ProfileContent.insert_or_assign(p.ID, p.ContentBase64);
  for (const auto& f : st_.Files)
    if (!f.Path.empty()) st_.FilePaths.insert_or_assign(f.ID, f.Path);
  collectReviewSecrets(st_);
  st_.TranslateSecret = st_.Settings.TranslateAPIKey;

  // The pieces kept from the last save are the encoding of the document
  // then written, whose State part the backup equals while it is valid (every
  // change goes through Mutate, which saves it or rolls back to the backup).
  const State* ref = encodedValid_ && backupValid_ ? &backup_ : nullptr;
  encodedValid_ = false;
  const std::string saveDir = savePath_ == path_ ? dir_ : base::DirName(savePath_);
  base::Error err = detail::WriteDurableStream(saveDir, savePath_, savePath_ + ".tmp",
                                               [&](detail::DurableSink& sink) {
    return encodeDocument(st_, ref, encoded_, saveBuf_, sink);
  });
  encodedValid_ = !err;
  return err;
}

base::Error Store::saveLocked() {
  base::Error err;
  try {
    err = persistLocked();
  } catch (...) {
    err = fromException("save state");
  }
  // Same text; the identity tells a failed save from a refusal of the
  // change itself.
  if (err && !base::Is(err, ErrSaveFailed)) return base::Error::Wrap(err.message(), ErrSaveFailed);
  return err;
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
  revision_.fetch_add(1, std::memory_order_acq_rel);
  if (!backupValid_) {
    try {
      backup_ = cloneState(st_);
    } catch (...) {
      return fromException("change state");
    }
    backupValid_ = true;
  }
  base::Error err;
  try {
    err = fn(st_);
  } catch (...) {
    err = fromException("change state");
  }
  if (err) {
    rollbackLocked();
    if (base::Is(err, ErrNoStateChange)) return {};
    return err;
  }
  return saveAndKeepBackupLocked();
}

void Store::rollbackLocked() {
  // The backup becomes the live state at once; the failed state left in
  // its place is no backup, so the next change copies afresh.
  std::swap(static_cast<State&>(st_), backup_);
  backupValid_ = false;
}

base::Error Store::saveAndKeepBackupLocked() {
  // A save that can compare against the backup learns which pieces changed;
  // the backup then catches up by copying just those.
  if (encodedValid_ && backupValid_) {
    if (base::Error saveErr = saveLocked()) {
      rollbackLocked();
      return saveErr;
    }
    try {
      catchUpBackup(backup_, st_, encoded_);
    } catch (...) {
      backupValid_ = false;  // the next call copies afresh
      return {};
    }
    // Checked in the test builds: a backup that missed a change would
    // restore a state that never was.
    assert(backup_ == static_cast<const State&>(st_));
    return {};
  }

  // Otherwise the next call's backup is a copy of the state being saved
  // now. Copying it only reads the live state, as the save does, so the copy
  // runs beside the save (mostly beside the disk's work) instead of before
  // the callback. It goes into the spare copy's storage, whose strings and
  // lists are reused.
  bool copied = false;
  auto copy = [&] {
    try {
      spare_ = static_cast<const State&>(st_);
      copied = true;
    } catch (...) {
      // Nothing kept: the next call copies before its callback.
    }
  };
  std::thread copier;
  if (recordCount(st_) >= kParallelCopyRecords) {
    try {
      copier = std::thread(copy);
    } catch (...) {
    }
  }
  base::Error saveErr = saveLocked();
  if (copier.joinable()) copier.join();
  else if (!saveErr) copy();  // a small state: a thread would cost more than it saves
  if (saveErr) {
    rollbackLocked();
    return saveErr;
  }
  if (copied) {
    std::swap(backup_, spare_);
  } else {
    backupValid_ = false;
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
  const std::string shotsDir = base::JoinPath(dir_, kScreenshotsDir);
  const std::string filesTrash = fmt::format("{}.trash-{}", filesDir, base::Time::Now().UnixNano());
  const std::string shotsTrash = fmt::format("{}.trash-{}", shotsDir, base::Time::Now().UnixNano());
  {
    std::unique_lock lk(mu_);
    revision_.fetch_add(1, std::memory_order_acq_rel);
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
    backupValid_ = false;  // the kept copy is of the state just replaced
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
