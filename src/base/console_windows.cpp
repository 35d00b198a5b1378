// Console text on Windows: UTF-16 to a console, bytes to everything else.
#ifdef _WIN32

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "base/console.h"
#include "base/win/wide.h"

namespace vellumar::base {

namespace {

int writeBytes(int fd, std::string_view text) {
  while (!text.empty()) {
    int n = ::_write(fd, text.data(), static_cast<unsigned>(std::min<size_t>(text.size(), 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// How many bytes at the end of text start a UTF-8 sequence that the text
// does not finish (0 to 3).
size_t unfinishedTail(std::string_view text) {
  size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

// The start of a sequence split by the last write, per console descriptor.
std::mutex gMu;
std::map<int, std::string> gPending;

int writeConsole(HANDLE h, std::wstring_view w) {
  // Older consoles refuse single writes much above 64 KiB.
  constexpr size_t kChunk = 8192;
  while (!w.empty()) {
    size_t take = std::min(w.size(), kChunk);
    // A surrogate pair stays in one write.
    if (take < w.size() && take > 0 && w[take - 1] >= 0xD800 && w[take - 1] <= 0xDBFF) --take;
    DWORD done = 0;
    if (!WriteConsoleW(h, w.data(), static_cast<DWORD>(take), &done, nullptr)) {
      DWORD e = GetLastError();
      return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA ? EPIPE : EIO;
    }
    if (done == 0) return EIO;
    w.remove_prefix(done);
  }
  return 0;
}

}  // namespace

int WriteText(int fd, std::string_view text) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode))
    return writeBytes(fd, text);
  std::lock_guard lk(gMu);
  std::string joined = std::move(gPending[fd]);
  joined.append(text);
  size_t tail = unfinishedTail(joined);
  gPending[fd] = joined.substr(joined.size() - tail);
  joined.resize(joined.size() - tail);
  // Bytes that are no UTF-8 show as U+FFFD, as a UTF-8 terminal shows them.
  return writeConsole(h, win::Widen(joined));
}

}  // namespace vellumar::base

#endif  // _WIN32
