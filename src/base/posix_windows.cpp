// Windows bodies of the POSIX calls declared in base/win/posix.h and the
// shim headers beside it.
#ifdef _WIN32

#include <windows.h>
#include <bcrypt.h>
#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>

#include <cwctype>
#include <string>

#include "base/win/posix.h"
#include "base/win/wide.h"

// Every descriptor the program opens is binary: the C runtime's default text
// mode turns \n into \r\n on writes and ends reads at the first ^Z. The
// startup code takes the default from _CRT_fmode; setting it at static
// initialisation as well covers a runtime that reads it earlier.
extern "C" {
int _CRT_fmode = _O_BINARY;
}
[[maybe_unused]] static const int gBinaryMode = (_fmode = _O_BINARY, 0);

int fchmod(int fd, mode_t) { return _get_osfhandle(fd) == -1 ? (errno = EBADF, -1) : 0; }

int fsync(int fd) { return _commit(fd); }

namespace {
ssize_t positioned(int fd, void* buf, size_t n, off_t off, bool write) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  BOOL ok = write ? WriteFile(h, buf, want, &got, &ov) : ReadFile(h, buf, want, &got, &ov);
  if (!ok) {
    DWORD e = GetLastError();
    if (!write && e == ERROR_HANDLE_EOF) return 0;
    errno = e == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return static_cast<ssize_t>(got);
}
}  // namespace

ssize_t pread(int fd, void* buf, size_t n, off_t off) { return positioned(fd, buf, n, off, false); }
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return positioned(fd, const_cast<void*>(buf), n, off, true);
}

namespace {
// Tries names made from tmpl, whose last six characters must be the
// placeholder "XXXXXX", with six random letters or digits in its place,
// until create takes one (0 or more) or fails for a reason other than the
// name being taken. The name tried last stays in tmpl. -1 with errno set
// on failure.
template <class Create>
int tryUniqueNames(char* tmpl, Create create) {
  size_t len = strlen(tmpl);
  if (len < 6 || strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (BCryptGenRandom(nullptr, r, sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      errno = EIO;
      return -1;
    }
    for (int i = 0; i < 6; ++i) tmpl[len - 6 + i] = kAlphabet[r[i] % 36];
    int got = create(tmpl);
    if (got >= 0 || errno != EEXIST) return got;
  }
  errno = EEXIST;
  return -1;
}
}  // namespace

char* mkdtemp(char* tmpl) {
  return tryUniqueNames(tmpl, [](const char* name) { return mkdir(name, 0700); }) == 0 ? tmpl : nullptr;
}

int mkostemp(char* tmpl, int flags) {
  return tryUniqueNames(tmpl, [flags](const char* name) {
    return _wopen(vellumar::base::win::FilePath(name).c_str(),
                  _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | (flags & O_CLOEXEC), _S_IREAD | _S_IWRITE);
  });
}

int fcntl(int fd, int cmd, long) {
  if (_get_osfhandle(fd) == -1) {
    errno = EBADF;
    return -1;
  }
  if (cmd == F_GETFL || cmd == F_SETFL) return 0;
  errno = EINVAL;
  return -1;
}

int mkdir(const char* path, mode_t) {
  if (CreateDirectoryW(vellumar::base::win::FilePath(path).c_str(), nullptr)) return 0;
  errno = vellumar::base::win::ErrnoOf(GetLastError());
  return -1;
}

// What the C runtime's stat reports, read through the wide call (so long
// paths work): a folder is 0777, a file 0666 or 0444 when read-only, with
// the execute bits of the names Windows runs. No links: Windows' own are
// reparse points, which this reports as what they point at.
int lstat(const char* path, struct stat* st) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  std::wstring w = vellumar::base::win::FilePath(path);
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a)) {
    errno = vellumar::base::win::ErrnoOf(GetLastError());
    return -1;
  }
  *st = {};
  bool dir = a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  unsigned mode = dir ? (_S_IFDIR | 0777) : (_S_IFREG | ((a.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666));
  if (!dir) {
    size_t dot = w.rfind(L'.');
    std::wstring ext = dot == std::wstring::npos ? L"" : w.substr(dot);
    for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
    if (ext == L".exe" || ext == L".com" || ext == L".bat" || ext == L".cmd") mode |= 0111;
  }
  st->st_mode = static_cast<decltype(st->st_mode)>(mode);
  st->st_nlink = 1;
  st->st_size = dir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow);
  auto seconds = [](const FILETIME& f) {
    uint64_t t = (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    return static_cast<time_t>(static_cast<int64_t>(t / 10000000ULL) - 11644473600LL);
  };
  st->st_mtime = seconds(a.ftLastWriteTime);
  st->st_atime = seconds(a.ftLastAccessTime);
  st->st_ctime = seconds(a.ftCreationTime);
  return 0;
}

char* realpath(const char* path, char* resolved) {
  std::wstring w = vellumar::base::win::Widen(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = n ? GetFullPathNameW(w.c_str(), n, full.data(), nullptr) : 0;
  if (n == 0) {
    errno = vellumar::base::win::ErrnoOf(GetLastError());
    return nullptr;
  }
  full.resize(n);
  std::string out = vellumar::base::win::Narrow(full);
  struct stat st;
  if (lstat(out.c_str(), &st) != 0) return nullptr;  // realpath names what exists
  if (resolved) {
    if (out.size() >= 260) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    memcpy(resolved, out.c_str(), out.size() + 1);
    return resolved;
  }
  return _strdup(out.c_str());
}

ssize_t readlink(const char*, char*, size_t) {
  errno = EINVAL;  // what POSIX answers for a file that is not a link
  return -1;
}

ssize_t getrandom(void* buf, size_t n, unsigned) {
  size_t chunk = n > 0x10000000 ? 0x10000000 : n;
  if (BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(chunk),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(chunk);
}

int flock(int fd, int op) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED ov{};
  if (op & LOCK_UN) {
    if (UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov)) return 0;
    errno = EINVAL;
    return -1;
  }
  DWORD flags = (op & LOCK_EX ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (op & LOCK_NB ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov)) return 0;
  DWORD e = GetLastError();
  errno = (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) ? EWOULDBLOCK : EINVAL;
  return -1;
}

namespace {
const char* const kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

// A day or month name, full or its first three letters, any case.
const char* name(const char* s, const char* const* names, int count, int* out) {
  for (int i = 0; i < count; ++i) {
    size_t full = strlen(names[i]);
    if (_strnicmp(s, names[i], full) == 0) return *out = i, s + full;
    if (_strnicmp(s, names[i], 3) == 0) return *out = i, s + 3;
  }
  return nullptr;
}

const char* number(const char* s, int maxDigits, int lo, int hi, int* out) {
  while (*s == ' ') ++s;
  int v = 0, n = 0;
  while (n < maxDigits && *s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0'), ++n;
  if (n == 0 || v < lo || v > hi) return nullptr;
  *out = v;
  return s;
}
}  // namespace

char* strptime(const char* s, const char* f, struct tm* t) {
  while (s && *f) {
    if (*f == ' ') {
      while (*s == ' ' || *s == '\t') ++s;
      ++f;
      continue;
    }
    if (*f != '%') {
      if (*s++ != *f++) return nullptr;
      continue;
    }
    int v = 0;
    switch (f[1]) {
      case 'a': s = name(s, kDays, 7, &t->tm_wday); break;
      case 'b': s = name(s, kMonths, 12, &t->tm_mon); break;
      case 'd': s = number(s, 2, 1, 31, &t->tm_mday); break;
      case 'Y': s = number(s, 4, 0, 9999, &v), t->tm_year = v - 1900; break;
      case 'H': s = number(s, 2, 0, 23, &t->tm_hour); break;
      case 'M': s = number(s, 2, 0, 59, &t->tm_min); break;
      case 'S': s = number(s, 2, 0, 61, &t->tm_sec); break;
      default: return nullptr;
    }
    f += 2;
  }
  return const_cast<char*>(s);
}

#endif  // _WIN32

#ifdef _WIN32
#include "base/win/wide.h"

namespace vellumar::base::win {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {
bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }
}  // namespace

std::wstring FilePath(std::string_view path) {
  // Short enough for every call without the prefix (CreateDirectory takes
  // up to 248 characters).
  constexpr size_t kShortEnough = 240;
  std::wstring w = Widen(path);
  bool absolute = (w.size() >= 3 && w[1] == L':' && separator(w[2])) ||
                  (w.size() >= 2 && separator(w[0]) && separator(w[1]));
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\") || (absolute && w.size() < kShortEnough)) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.size() < kShortEnough) return w;
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  // \\server\share\... becomes \\?\UNC\server\share\...
  if (separator(full[0]) && separator(full[1])) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int ErrnoOf(unsigned long e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

}  // namespace vellumar::base::win
#endif  // _WIN32
