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

// A path as the wide file calls take it. One whose full form reaches the
// old 260-character limit (MAX_PATH; 248 for folders) is made absolute and
// normalised, then gets the "\\?\" prefix, which lifts the limit without
// the policy Windows keeps off by default (the prefix also turns Windows'
// own normalisation off, hence the normalising first). Shorter paths are
// only widened, so they mean what they always meant.
std::wstring FilePath(std::string_view path);

}  // namespace vellumar::base::win
#endif

#ifdef _WIN32
#include <cstdint>

namespace vellumar::base::win {

// Opens rel ('/'-separated, already free of "." and ".." elements) beneath
// root for reading, as a C runtime descriptor; -1 when the name is one
// Windows reads as something else (an alternate data stream after ':', a
// device such as CON or NUL, an element ending in a dot or a blank, a back
// slash), when it is missing, or when what was opened lies outside root
// (the final path of the open handle is checked, so a link or junction
// leading out is refused).
int OpenBeneath(const std::string& root, std::string_view rel);

// What a descriptor names: a folder, a regular file, or neither (false).
bool DescribeFd(int fd, bool& dir, int64_t& size, int64_t& mtime);

}  // namespace vellumar::base::win
#endif
