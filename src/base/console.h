// Text for the user: what the programs write on standard output and error.
#pragma once

#include <string_view>

namespace vellumar::base {

// Writes all of text (UTF-8) to the descriptor; 0, or the errno of the
// write that failed. Where the descriptor is a Windows console, the text
// reaches it as UTF-16: a console shows bytes in its own code page (437 on
// an English system), which turns Chinese UTF-8 into other letters, while
// characters reach it whatever its code page. A UTF-8 sequence split
// between two calls is joined before it is shown. Pipes and files get the
// bytes unchanged on every system. Safe from any thread.
int WriteText(int fd, std::string_view text);

}  // namespace vellumar::base
