// File helpers. Error texts follow "<op> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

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
// Renames from over to, replacing an existing file in one step; 0 or the
// errno of the failure, so callers keep their own messages. On Windows the
// move is written through to disk and retried for a moment while another
// program (a virus scanner, an indexer) holds the old file open.
int MoveReplace(const std::string& from, const std::string& to);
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
