// The web console embedded in the programs: the built console tree, made
// from the frontend at build time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "net/file_server.h"

namespace vellumar::webui {

// The console files: index.html, logo.svg and assets/.
std::shared_ptr<net::FileSystem> Tree();
// The same files by name (relative, "/" between parts), for a host that
// copies or digests the whole tree; the contents live as long as the program.
const std::map<std::string, std::string_view>& Files();

// Hands the tree to the engine as its embedded console source; call before
// the first engine is built.
void RegisterEmbedded();

}  // namespace vellumar::webui
