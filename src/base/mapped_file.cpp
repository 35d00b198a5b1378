/*
 * Maps a whole file for reading, with one body per platform behind the same three error prefixes.
 * Open takes the size from the open handle, maps that many bytes and closes the handle, since the
 * mapping stays valid without it. From then on the object alone owns the mapping: a move hands it
 * over and the destructor releases it.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "base/win/wide.h"
#else
#include <sys/mman.h>
#endif

#include "base/file.h"

namespace vellumar::base {

#ifdef _WIN32

// Opened with every sharing right, so the file may still be renamed into
// place while the view is up, as on Linux.
Result<MappedFile> MappedFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", path, win::ErrnoOf(GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    int e = win::ErrnoOf(GetLastError());
    CloseHandle(h);
    return OsError("stat", path, e);
  }
  MappedFile m;
  m.size_ = static_cast<size_t>(size.QuadPart);
  // A zero-length mapping is an error on both platforms, so an empty file leaves data_ null, which
  // the destructor skips.
  if (m.size_ > 0) {
    // The view keeps the mapping and the file open once both handles go.
    HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* p = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, m.size_) : nullptr;
    // Read before CloseHandle, which may overwrite it; covers a failure of either call above.
    DWORD e = GetLastError();
    if (mapping) CloseHandle(mapping);
    if (p == nullptr) {
      CloseHandle(h);
      return OsError("map", path, win::ErrnoOf(e));
    }
    m.data_ = static_cast<const char*>(p);
  }
  CloseHandle(h);
  return m;
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

#else

Result<MappedFile> MappedFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(fd);
    return OsError("stat", path, e);
  }
  MappedFile m;
  m.size_ = static_cast<size_t>(st.st_size);
  if (m.size_ > 0) {
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return OsError("map", path, e);
    }
    m.data_ = static_cast<const char*>(p);
  }
  ::close(fd);
  return m;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

#endif

// Empties the source, so its destructor unmaps nothing and the pages are released once.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

}  // namespace vellumar::base
