// Runs an outside program to its end or to its context's end, whichever
// comes first, with its output captured. The program and everything it
// starts run in a process group of their own, so a deadline ends them all:
// a tool that forks a helper cannot hold the caller past its bound, nor
// outlive it. The platform part is the one RunProcess function; everything
// a caller needs is in these declarations. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vellumar::base {

struct ProcessOptions {
  // Standard error goes into the output too; otherwise it is dropped.
  bool withStderr = false;
  // Output kept at most; the rest is read and dropped, so a chatty tool
  // never blocks on a full pipe.
  size_t maxOutput = 4u << 20;
};

// The program's output. Errors: the context's error when it ended first
// (the whole group is then killed), "fork/exec <path>: <reason>" when it
// could not start, "signal: <name>" when it was killed, "exit status N"
// for a non-zero exit (the output rides along as the error's std::string
// payload). The program never sees a shell; its standard input is empty.
// Once the program itself has exited, what it left running is killed and
// output still held open by such leftovers is not waited for.
Result<std::string> RunProcess(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               const ProcessOptions& opts = {});

// Hands an http(s) URL to the desktop's browser (xdg-open on Linux, the
// shell's URL handler on Windows) without waiting for it; false when it
// could not be started. Nothing but an http:// or https:// URL is passed on.
bool OpenURL(const std::string& url);

}  // namespace vellumar::base
