/*
 * Wraps libzip for reading and writing archives. Archive opens a file or a byte buffer, lists the
 * entries once, and then hands out streams or whole contents by index. Writer only registers
 * sources when entries are added; libzip pulls their data and writes the file during Close. Both
 * keep the libzip handle in an Impl whose destructor discards it, so an early return leaves no
 * open handle and a Writer dropped without Close commits nothing. libzip's errors are turned into
 * base::Error with a "zip:" prefix.
 */
#include "zip/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/file.h"
#ifdef _WIN32
#include "base/win/wide.h"
#endif

namespace vellumar::zip {
namespace {

base::Error errorOf(zip_error_t* ze, std::string_view what) {
  // The text belongs to the error record, so it is copied here before a caller such as
  // releaseError frees the record.
  std::string msg = zip_error_strerror(ze);
  return base::Errorf("zip: {}{}{}", what, what.empty() ? "" : ": ", msg);
}

// For an error record the caller set up: converts it and releases it.
base::Error releaseError(zip_error_t* ze, std::string_view what) {
  base::Error e = errorOf(ze, what);
  zip_error_fini(ze);
  return e;
}

// For the code zip_open leaves behind when it fails.
base::Error openError(int code, std::string_view what) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  return releaseError(&ze, what);
}

// Opens the archive at path. On Windows through libzip's wide source with
// the long-path form of path, as every file call of ours goes there: its
// own opening by name takes the narrow calls, which stop at 260 characters.
zip_t* openPath(const std::string& path, int flags, int& code) {
#ifdef _WIN32
  zip_error_t ze;
  zip_error_init(&ze);
  std::wstring w = base::win::FilePath(path);
  zip_t* za = nullptr;
  if (zip_source_t* src = zip_source_win32w_create(w.c_str(), 0, -1, &ze)) {
    za = zip_open_from_source(src, flags, &ze);
    // Only a successful open takes over the source; after a failure it is still ours to free.
    if (!za) zip_source_free(src);
  }
  // The code must be read before the record is finalised on the next line.
  code = za ? 0 : zip_error_code_zip(&ze);
  zip_error_fini(&ze);
  return za;
#else
  return zip_open(path.c_str(), flags, &code);
#endif
}

base::Error archiveError(zip_t* za, std::string_view what) {
  return errorOf(zip_get_error(za), what);
}

class EntryStream final : public Stream {
 public:
  explicit EntryStream(zip_file_t* f) : f_(f) {}
  ~EntryStream() override { if (f_) zip_fclose(f_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // One read is capped at 1 GiB, so a caller may get fewer bytes than it asked for before the
    // end. ReadFull loops for that reason.
    if (n > (1u << 30)) n = 1u << 30;
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return errorOf(zip_file_get_error(f_), "read entry");
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* f_;
};

}  // namespace

// Reads until n bytes are in buf, the stream ends or a read fails. A short count alone does not
// tell the last two apart: err is written only on failure, so the caller should pass one that
// starts out empty.
size_t ReadFull(Stream& s, char* buf, size_t n, base::Error* err) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(buf + got, n - got);
    if (!r) {
      if (err) *err = r.error();
      return got;
    }
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// Skips by reading into a scratch buffer, so it works on any Stream without seeking: 100000 bytes
// take a request for 65536 and then, if that was met in full, one for 34464. The count and err
// behave as in ReadFull.
uint64_t Discard(Stream& s, uint64_t n, base::Error* err) {
  char buf[64 * 1024];
  uint64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, n - done));
    auto r = s.Read(buf, want);
    if (!r) {
      if (err) *err = r.error();
      return done;
    }
    if (*r == 0) break;
    done += *r;
  }
  return done;
}

struct Archive::Impl {
  zip_t* za = nullptr;
  ~Impl() { if (za) zip_discard(za); }
};

Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

static base::Result<std::vector<EntryInfo>> listEntries(zip_t* za) {
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) return base::Error::New("zip: cannot read the directory");
  std::vector<EntryInfo> out;
  // The count comes from the file, so the space reserved up front is limited; the vector still
  // grows past it if needed.
  out.reserve(static_cast<size_t>(std::min<zip_int64_t>(n, 1 << 20)));
  for (zip_int64_t i = 0; i < n; ++i) {
    EntryInfo e;
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) e.name = name;
    zip_stat_t st;
    zip_stat_init(&st);
    // A failed lookup leaves the defaults in place, but the entry is still added. Positions in the
    // vector must equal libzip's indexes, because OpenEntry passes its index straight on.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) == 0) {
      if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
      if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
      if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // The upper 16 bits are a Unix mode only if the entry was made on Unix, so the system is
    // tested before the link type.
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0)
      e.symlink = opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
    out.push_back(std::move(e));
  }
  return out;
}

// The library takes zero bytes for an empty archive; a reader of outside
// files must not, or an empty upload would pass for a ZIP archive.
static base::Error errEmpty() { return base::Error::New("zip: not a valid zip file"); }

base::Result<Archive> Archive::Open(const std::string& path) {
  struct stat st{};
  // If the stat call fails, the open below is left to report the reason.
  if (base::StatPath(path, st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return errEmpty();
  int code = 0;
  zip_t* za = openPath(path, ZIP_RDONLY, code);
  if (!za) return openError(code, "");
  Archive a;
  a.impl_ = std::make_unique<Impl>();
  a.impl_->za = za;
  a.entries_ = TRY(listEntries(za));
  return a;
}

base::Result<Archive> Archive::OpenBytes(std::string_view bytes) {
  if (bytes.empty()) return errEmpty();
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip neither to copy nor to free the buffer. The caller must keep bytes alive
  // and unchanged for as long as the archive or its streams are read.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) return releaseError(&ze, "");
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    zip_source_free(src);
    return releaseError(&ze, "");
  }
  zip_error_fini(&ze);
  Archive a;
  a.impl_ = std::make_unique<Impl>();
  a.impl_->za = za;
  a.entries_ = TRY(listEntries(za));
  return a;
}

base::Result<std::unique_ptr<Stream>> Archive::OpenEntry(size_t index) const {
  if (!impl_ || !impl_->za) return base::Error::New("zip: archive closed");
  if (index >= entries_.size()) return base::Error::New("zip: no such entry");
  zip_file_t* f = zip_fopen_index(impl_->za, index, 0);
  if (!f) return archiveError(impl_->za, "open entry");
  return std::unique_ptr<Stream>(new EntryStream(f));
}

base::Result<std::string> Archive::ReadEntry(size_t index, size_t maxBytes) const {
  auto s = TRY(OpenEntry(index));
  std::string out;
  // The size recorded in the archive serves only as a hint for reserving, limited to 1 MiB; the
  // loop goes by what the stream delivers. An entry longer than maxBytes comes back cut to that
  // length without an error.
  size_t hint = static_cast<size_t>(std::min<uint64_t>(entries_[index].size, maxBytes));
  out.reserve(std::min<size_t>(hint, 1 << 20));
  char buf[64 * 1024];
  while (out.size() < maxBytes) {
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    auto r = s->Read(buf, want);
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

// Drops the handle but keeps the entry list; OpenEntry then reports a closed archive.
void Archive::Close() { impl_.reset(); }

// --- writing -----------------------------------------------------------------

struct Writer::Impl {
  zip_t* za = nullptr;
  ~Impl() { if (za) zip_discard(za); }
};

Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

base::Result<Writer> Writer::Create(const std::string& path) {
  int code = 0;
  zip_t* za = openPath(path, ZIP_CREATE | ZIP_TRUNCATE, code);
  if (!za) return openError(code, "create");
  Writer w;
  w.impl_ = std::make_unique<Impl>();
  w.impl_->za = za;
  return w;
}

static base::Error addSource(zip_t* za, std::string_view name, zip_source_t* src,
                             Writer::Method m) {
  std::string n(name);
  // With the overwrite flag, a second entry of the same name replaces the first. On failure the
  // source stays with us and is freed here.
  zip_int64_t idx = zip_file_add(za, n.c_str(), src, ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return archiveError(za, "add entry");
  }
  // From here on the archive owns the source, so a failure must not free it again.
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                               m == Writer::Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
    return archiveError(za, "set compression");
  return {};
}

base::Error Writer::Add(std::string_view name, std::string_view data, Method m) {
  if (!impl_) return base::Error::New("zip: writer closed");
  // An empty buffer is passed as null: the library would not free it.
  void* copy = nullptr;
  if (!data.empty()) {
    // libzip reads the data only at Close, when the caller's bytes may be gone, so the entry needs
    // its own copy.
    copy = std::malloc(data.size());
    if (!copy) return base::Error::New("zip: out of memory");
    std::memcpy(copy, data.data(), data.size());
  }
  // The final 1 hands the copy to the source, which frees it with malloc's counterpart. Only when
  // no source was made does the copy remain ours.
  zip_source_t* src = zip_source_buffer(impl_->za, copy, data.size(), 1);
  if (!src) {
    std::free(copy);
    return archiveError(impl_->za, "add entry");
  }
  return addSource(impl_->za, name, src, m);
}

base::Error Writer::AddDirectory(std::string_view name) {
  if (!impl_) return base::Error::New("zip: writer closed");
  std::string n(name);
  if (zip_dir_add(impl_->za, n.c_str(), 0) < 0) return archiveError(impl_->za, "add directory");
  return {};
}

namespace {
// Lives on the heap from AddStream until libzip sends ZIP_SOURCE_FREE, because the producer is
// called long after AddStream has returned.
struct ProducerState {
  Writer::Producer produce;
  uint64_t size = 0;
  uint64_t pos = 0;
  zip_error_t err;
};

zip_int64_t producerCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* st = static_cast<ProducerState*>(ud);
  switch (cmd) {
    // Opening starts again at 0, so a producer must be able to deliver from the position it is
    // given.
    case ZIP_SOURCE_OPEN: st->pos = 0; return 0;
    case ZIP_SOURCE_READ: {
      uint64_t left = st->size - st->pos;
      size_t want = static_cast<size_t>(std::min<uint64_t>(len, left));
      if (want == 0) return 0;
      size_t got = st->produce(st->pos, static_cast<char*>(data), want);
      // A count above the request is cut down, which keeps pos from passing size; otherwise the
      // subtraction for left would wrap to a huge number.
      if (got > want) got = want;
      st->pos += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* s = static_cast<zip_stat_t*>(data);
      zip_stat_init(s);
      // The size is announced before any data is read; the valid bit tells libzip that this field
      // is filled in.
      s->size = st->size;
      s->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&st->err, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&st->err);
      // The last command for a source. It also arrives through zip_source_free in addSource, so a
      // failed add releases the state too.
      delete st;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&st->err, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}
}  // namespace

base::Error Writer::AddStream(std::string_view name, uint64_t size, Producer produce, Method m) {
  if (!impl_) return base::Error::New("zip: writer closed");
  // The producer runs during Close, so whatever it refers to must live until then.
  auto* st = new ProducerState{std::move(produce), size, 0, {}};
  zip_error_init(&st->err);
  zip_source_t* src = zip_source_function(impl_->za, producerCallback, st);
  if (!src) {
    // No source exists yet, so ZIP_SOURCE_FREE will not come and the state is released by hand.
    zip_error_fini(&st->err);
    delete st;
    return archiveError(impl_->za, "add entry");
  }
  return addSource(impl_->za, name, src, m);
}

base::Error Writer::Close() {
  if (!impl_) return base::Error::New("zip: writer closed");
  if (zip_close(impl_->za) != 0) {
    auto e = archiveError(impl_->za, "write");
    return e;  // Impl's destructor discards the half-written archive
  }
  // A successful zip_close has already freed the handle; without this line Impl's destructor would
  // discard it a second time.
  impl_->za = nullptr;
  impl_.reset();
  return {};
}

}  // namespace vellumar::zip
