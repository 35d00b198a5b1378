// The agent skill document.
#pragma once

#include <string>

namespace vellumar::cli {

// The document without front matter.
std::string skillBody();
// The front matter of the "claude" format.
std::string skillFrontMatter();

}  // namespace vellumar::cli
