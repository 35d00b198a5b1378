// Both programs write where a write may fail at any moment, and such a write
// must fail with an error handled where it happened, never end the process
// (the engine, its console and every request with it) by a signal's default
// action:
// - the engine's and the install server's sockets, and the pipe the command
//   line prints into (`vellumar ... | head`), whose reader may go away:
//   SIGPIPE, the write fails with EPIPE;
// - files under a file-size limit (a shell's `ulimit -f`, a CI runner's or
//   a service manager's limit): SIGXFSZ, the write fails with EFBIG and
//   the upload or the save that made it answers with its error.
#pragma once

#include <csignal>

namespace vellumar::app {

// Called first thing in main, before any thread starts. Where the system
// has neither signal there is nothing to do.
inline void IgnoreWriteSignals() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace vellumar::app
