// The web console embedded in the programs: the built console tree, made
// from the frontend at build time.
#pragma once

#include <memory>

#include "net/file_server.h"

namespace vellumar::webui {

// The console files: index.html, logo.svg and assets/.
std::shared_ptr<net::FileSystem> Tree();

// Hands the tree to the engine as its embedded console source; call before
// the first engine is built.
void RegisterEmbedded();

}  // namespace vellumar::webui
