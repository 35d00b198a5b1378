// Where the command-line program writes and reads. Everything goes through
// these hooks so that tests can capture the streams of one run in memory.
#pragma once

#include <cstddef>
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
// The whole of a local file named by the user (project file, key file,
// code file). Only a regular file of at most maxBytes is read; the test
// opens without blocking, so a FIFO at the path cannot hold the command.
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
