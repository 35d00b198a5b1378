// Both programs write to peers that may go away at any moment: the engine's
// and the install server's sockets, and the pipe the command line prints
// into (`vellumar ... | head`). Such a write must fail with EPIPE and be
// handled where it happened; SIGPIPE's default action would end the whole
// process instead (the engine, its console and every request with it).
#pragma once

#include <csignal>

namespace vellumar::app {

// Called first thing in main, before any thread starts. Where the system
// has no SIGPIPE there is nothing to do.
inline void IgnoreBrokenPipe() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace vellumar::app
