// The Content-Disposition header of a download, built in one place so that
// a file name (often the user's own text) can never break the header.
#pragma once

#include <string>
#include <string_view>

namespace vellumar::net {

// "attachment; filename=\"…\"" for fileName: control characters (CR and LF
// included) are dropped, `"` and `\` are escaped, and each non-ASCII
// character stands as "_" in the quoted name. A name with non-ASCII
// characters also gets RFC 6266's filename*=UTF-8''… with the name
// percent-encoded, which browsers prefer.
std::string AttachmentDisposition(std::string_view fileName);

}  // namespace vellumar::net
