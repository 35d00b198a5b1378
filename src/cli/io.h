// Where the command-line program writes and reads. Everything goes through
// these hooks so that tests can capture the streams of one run in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::cli {

void writeOut(std::string_view text);  // standard output
void writeErr(std::string_view text);  // standard error
// Text that came from the engine (or through it from a peer), made safe to
// print on a terminal: control characters (C0, DEL and C1, also as UTF-8)
// are dropped, so a reply cannot move the cursor, retitle the window or
// hide what was printed before it. multiLine keeps line feeds and tabs,
// and a carriage return before a line feed.
std::string terminalSafe(std::string_view text, bool multiLine);
// The first failed write of standard output in this process ("write
// /dev/stdout: no space left on device"); nil while none failed. Output that
// did not arrive makes the command a failure, whatever it returned.
base::Error stdoutWriteError();
// Reads standard input to its end, at most maxBytes.
base::Result<std::string> readStdinAll(size_t maxBytes);
// Reads one line of standard input (without its line end); an error at the
// end of input with nothing read.
base::Result<std::string> readStdinLine();
// Packages and other files sent to the engine as they stand: far beyond
// any package App Store Connect takes, but not a whole disk.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{32} << 30;

// Wrapped by every refusal of openUserFile that is about the file itself
// (a link, a FIFO, a device, a folder, too large), as opposed to one the
// system reported; callers treat it as bad input (exit 2).
inline const base::Error ErrRefusedFile = base::Error::Sentinel("refused file");

// How a file of the user's (an argument, a variable, a file of a tree)
// may be opened.
struct UserFileRules {
  uint64_t maxBytes = 0;   // larger files are refused
  bool refuseLinks = false;  // files of the metadata and screenshot trees
};
// Opens a file that the user named, or that lies in the user's trees, for
// reading: the open itself does not block (a FIFO cannot hold the command),
// only a regular file within the bound is taken, and with refuseLinks a
// symbolic link at the path is refused. Each message names the file. The
// caller owns the returned descriptor, which reads in blocking mode.
base::Result<int> openUserFile(const std::string& path, const UserFileRules& rules);
// The whole of such a file, read through the descriptor that was checked.
base::Result<std::string> readUserFile(const std::string& path, const UserFileRules& rules);
// The whole of a local file named by the user (project file, key file,
// code file): readUserFile without the link rule.
base::Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);
// True when standard input is an interactive terminal.
bool stdinIsTTY();

// Replaces the streams for the lifetime of the object (tests).
class CaptureIO {
 public:
  explicit CaptureIO(std::string input = "", bool tty = false);

  ~CaptureIO();
  CaptureIO(const CaptureIO&) = delete;
  CaptureIO& operator=(const CaptureIO&) = delete;
  std::string out, err;
  // Standard input as the run sees it.
  std::string in_;
  size_t pos_ = 0;
  bool tty_;
};

}  // namespace vellumar::cli
