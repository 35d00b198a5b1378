// The POSIX calls the sources use that Windows' C runtime lacks or spells
// differently, declared for every Windows translation unit: the toolchain
// file forces this header in, so portable code keeps its one spelling.
// What cannot be expressed as a call here (sockets, processes, the data
// folder, atomic replace) has its own seam in base/ instead.
#pragma once

#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
#ifndef O_PATH
#define O_PATH 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
// No symbolic links or sockets in the file system as the C runtime sees it.
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef S_IFLNK
#define S_IFLNK 0120000  // the Unix value, as ZIP entries made on Unix carry it
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) 0
#endif
#ifndef SYNC_FILE_RANGE_WRITE
#define SYNC_FILE_RANGE_WRITE 2
#endif
#ifndef F_GETFL
#define F_GETFL 3
#define F_SETFL 4
#endif
#ifndef EDQUOT
#define EDQUOT 10069  // WSAEDQUOT; the C runtime never reports it
#endif

#ifdef __cplusplus
extern "C++" {
// Windows has no mode bits beyond read-only; the profile folder's per-user
// ACL protects what 0600 protects elsewhere.
int fchmod(int fd, mode_t mode);
int fsync(int fd);
ssize_t pread(int fd, void* buf, size_t n, off_t off);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);
char* mkdtemp(char* tmpl);
// mkstemp's file (binary, 0600 where modes exist), not inherited by child
// processes when flags carry O_CLOEXEC.
int mkostemp(char* tmpl, int flags);
// Descriptor flags: only O_NONBLOCK exists on Linux descriptors the sources
// set this way, and Windows files have no such state, so F_GETFL reads 0
// and F_SETFL does nothing.
int fcntl(int fd, int cmd, long arg = 0);
// mkdir and lstat take paths of any length (see base/win/wide.h, FilePath).
int mkdir(const char* path, mode_t mode);
int lstat(const char* path, struct stat* st);
ssize_t readlink(const char* path, char* buf, size_t n);
// The full path of what exists at path (malloc'd when resolved is null).
char* realpath(const char* path, char* resolved);
inline time_t timegm(struct tm* t) { return _mkgmtime(t); }
// The fields HTTP dates use (%a %d %b %Y %H %M %S, blanks, literals).
char* strptime(const char* s, const char* format, struct tm* t);
// An empty value removes the variable on Windows, as an unset one.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
// Only a hint to start writing early; the later fsync does the real work.
inline int sync_file_range(int, off_t, off_t, unsigned) { return 0; }
}
#endif

#endif  // _WIN32
