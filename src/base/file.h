// File helpers. Error texts follow "<op> <path>: <reason>".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumar::base {

// Wrapped by errors of a missing file or folder.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");

// Writes data to a temporary file beside path (tmpPath when given, else a
// unique name), flushes it to disk, renames it over path and flushes the
// folder: a crash leaves the old or the new content, never a torn file.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const std::string& tmpPath = "");
// Writes in place (truncating) with the given mode for a new file.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// open(2) of path, flags and mode as there: a descriptor, or -1 with errno
// set. On Windows through the wide call, so names past the old 260
// characters open too (every helper here takes such paths).
int OpenFile(const std::string& path, int flags, mode_t mode = 0);
// Removes a file (not a folder): 0 or the errno of the failure.
int RemoveFile(const std::string& path);
// stat(2) of path, links followed: 0 or the errno of the failure. On
// Windows through the wide call as well: the mode is what the C runtime
// would report (folder 0777, file 0666, 0444 when read-only), times have
// whole seconds.
int StatPath(const std::string& path, struct stat& st);
// lstat(2): a link itself rather than what it names (Windows, whose links
// are reparse points, reports what they name).
int LstatPath(const std::string& path, struct stat& st);
// Whether this process can open path for reading.
bool CanRead(const std::string& path);
// Whether path is a regular file this process may start (Windows: any
// regular file; the caller picks the names Windows starts).
bool CanRun(const std::string& path);
// chmod(2): 0 or the errno. Windows keeps only a read-only mark: a mode
// without any write bit sets it, another clears it.
int ChmodPath(const std::string& path, mode_t mode);
// mkdir(2) of one folder whose parent exists: 0 or the errno.
int MakeDir(const std::string& path, mode_t mode);
// The absolute path of what exists at path, links resolved (Windows: its
// full path); the error names path.
Result<std::string> RealPath(const std::string& path);
// Reads a whole file; more than maxBytes is an error.
Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes = UINT64_MAX);
// Creates path and its missing parents with mode.
Error MkdirAll(const std::string& path, mode_t mode);
// Removes a file or a folder tree; a missing path is not an error.
Error RemoveAll(const std::string& path);
// Creates a new, empty folder "<prefix>-<random>" inside parent (made when
// missing), mode 0700.
Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
Result<uint64_t> FileSize(const std::string& path);
// Flushes a folder's entries to disk. On Windows a folder cannot be flushed;
// MoveReplace writes the rename through instead, and this does nothing.
Error SyncDir(const std::string& dir);
// How long MoveReplace waits on Windows for another program to let go of
// one of the two files.
inline constexpr std::chrono::milliseconds kReplaceWait{10000};
// Renames from over to, replacing an existing file in one step; 0 or the
// errno of the failure, so callers keep their own messages. On Windows,
// where a file another program holds open cannot be replaced (even one
// that lets others delete it: the move is then refused as access denied),
// the move is written through to disk and tried again for up to wait while
// a virus scanner, a backup or sync tool or an indexer holds either file;
// EBUSY when one still held it at the end (EACCES when the files were free
// and the move was refused all the same).
int MoveReplace(const std::string& from, const std::string& to, std::chrono::milliseconds wait = kReplaceWait);
// Waits, for up to wait, while another program holds path open (Windows
// only; elsewhere, and for a missing path, it returns at once): false when
// one still held it at the end. A caller that replaces the file under a
// lock of its own waits here first, before taking that lock.
bool WaitReplaceable(const std::string& path, std::chrono::milliseconds wait = kReplaceWait);
// The programs holding path open as far as the system names them
// ("MsMpEng.exe (pid 4242), OneDrive.exe (pid 77)"), for a message about a
// replace they kept from happening; empty when it names none (always
// outside Windows).
std::string FileHolders(const std::string& path);
// Renames a folder (or a file) to a name not taken yet, as rename(2) does;
// 0 or the errno. On Windows a taken name fails (EEXIST).
int RenamePath(const std::string& from, const std::string& to);
// The entries of a folder, without "." and "..": their names and whether
// each is a folder (a link to one counts as a link, not a folder).
struct DirEntry {
  std::string name;
  bool dir = false;
  bool link = false;
};
Result<std::vector<DirEntry>> ListDir(const std::string& path);
// path made absolute against the working folder, its "." and ".." elements
// resolved and doubled or trailing separators dropped, without asking the
// file system (the path need not exist; links are not followed). On Windows
// this is the system's own reading of a path (either separator; "\\" in
// the result).
std::string AbsolutePath(const std::string& path);
// The folder part of a path ("." when none) and the last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// a and b joined by exactly one "/" (extra slashes where they meet are
// dropped); an empty side gives the other unchanged.
std::string JoinPath(std::string_view a, std::string_view b);
// The user's home folder ($HOME, else the password database; %USERPROFILE%
// on Windows); an error when none names one.
Result<std::string> HomeDir();
// The lower-cased strerror text ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>"; wraps ErrNotExist for ENOENT.
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace vellumar::base
