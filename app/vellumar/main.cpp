/*
 * Ignores the write signals, hands hostEngine to the command line as its engine host, then runs
 * it.
 */
#include "../write_signals.h"
#include "cli/cli.h"
#include "cli/web.h"

namespace vellumar::app {
base::Error hostEngine(const cli::WebHostRequest& req);
}

int main(int argc, char** argv) {
  vellumar::app::IgnoreWriteSignals();
  vellumar::cli::setEngineHost(vellumar::app::hostEngine);
  return vellumar::cli::main(argc, argv);
}
