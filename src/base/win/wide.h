// UTF-8 ⇄ UTF-16 for the Windows calls that take wide strings, and the
// errno that matches a Windows error code (messages stay those of Linux).
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace vellumar::base::win {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
int ErrnoOf(unsigned long win32Error);

}  // namespace vellumar::base::win
#endif
