// Opening beneath a folder on Windows, where openat2 has no equivalent:
// names Windows would read as streams or devices are refused up front, and
// what was opened is checked by the final path of its handle.
#ifdef _WIN32

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "base/strings.h"
#include "base/win/wide.h"

namespace vellumar::base::win {

namespace {

bool reservedDevice(std::string_view element) {
  std::string stem = ToLower(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  for (auto n : kNames)
    if (stem == n) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

bool safeName(std::string_view rel) {
  if (rel.find_first_of(":\\") != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view e = rel.substr(start, end - start);
    if (!e.empty() && (e.back() == '.' || e.back() == ' ' || reservedDevice(e))) return false;
    start = end + 1;
  }
  return true;
}

HANDLE openForRead(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::wstring finalPath(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n + 1);
  }
  std::transform(out.begin(), out.end(), out.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  while (out.size() > 1 && out.back() == L'\\') out.pop_back();
  return out;
}

}  // namespace

int OpenBeneath(const std::string& root, std::string_view rel) {
  if (!safeName(rel)) return -1;
  HANDLE r = openForRead(Widen(root));
  if (r == INVALID_HANDLE_VALUE) return -1;
  std::wstring rootPath = finalPath(r);
  CloseHandle(r);
  if (rootPath.empty()) return -1;
  std::string joined = root;
  if (!rel.empty()) joined += "/" + std::string(rel);
  std::wstring w = Widen(joined);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  HANDLE h = openForRead(w);
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::wstring got = finalPath(h);
  bool inside = !got.empty() && (got == rootPath || (got.size() > rootPath.size() && got.starts_with(rootPath) &&
                                                     got[rootPath.size()] == L'\\'));
  if (!inside) {
    CloseHandle(h);
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

bool DescribeFd(int fd, bool& dir, int64_t& size, int64_t& mtime) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
    return false;
  dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  size = dir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // 100 ns steps since 1601 to seconds since 1970.
  uint64_t t = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  mtime = static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
  return true;
}

}  // namespace vellumar::base::win

#endif  // _WIN32
