// The Windows bodies of base/file.h's path calls, through the wide calls
// (so paths past the old 260 characters work), and opening beneath a
// folder, where openat2 has no equivalent: names Windows would read as
// streams or devices are refused up front, and what was opened is checked
// by the final path of its handle.
#ifdef _WIN32

#include <windows.h>
#include <restartmanager.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/win/wide.h"

namespace vellumar::base {

namespace {

int lastErrno() { return win::ErrnoOf(GetLastError()); }

bool busyError(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
}

// What keeps a replace from happening at a file, as far as can be told
// from outside: another program holding it open without letting others
// delete it (sharing), another program holding it open and letting others
// delete it (held: Windows still cannot put another file under its name
// while that handle is open, and refuses the move as access denied), the
// file or its ACL refusing deletion (denied), or nothing (free).
enum class Hold { Free, Sharing, Held, Denied };

Hold holdOn(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) return Hold::Denied;
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return Hold::Sharing;
    if (e == ERROR_ACCESS_DENIED) return Hold::Denied;
    return Hold::Free;
  }
  CloseHandle(h);
  // Deletable by us; whether anyone has it open at all shows when nobody
  // else may share it.
  h = CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? Hold::Held : Hold::Free;
  CloseHandle(h);
  return Hold::Free;
}

bool heldOpen(Hold h) { return h == Hold::Sharing || h == Hold::Held; }

}  // namespace

std::string AbsolutePath(const std::string& path) {
  std::wstring w = win::Widen(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = n ? GetFullPathNameW(w.c_str(), n, full.data(), nullptr) : 0;
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  // A root keeps its separator: C:\ and \\server\share\ stay whole.
  auto root = [&] {
    if (full.size() == 3 && full[1] == L':') return true;
    if (!full.starts_with(L"\\\\")) return false;
    size_t parts = std::count(full.begin() + 2, full.end() - 1, L'\\');
    return parts <= 1;
  };
  while (full.size() > 1 && full.back() == L'\\' && !root()) full.pop_back();
  return win::Narrow(full);
}

int OpenFile(const std::string& path, int flags, mode_t mode) {
  return ::_wopen(win::FilePath(path).c_str(), flags | _O_BINARY, mode);
}

int RemoveFile(const std::string& path) {
  std::wstring w = win::FilePath(path);
  if (DeleteFileW(w.c_str())) return 0;
  DWORD e = GetLastError();
  // A read-only file is removed as on Linux, where only the folder decides.
  if (e == ERROR_ACCESS_DENIED) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(w.c_str()))
      return 0;
  }
  return win::ErrnoOf(e);
}

int StatPath(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

int LstatPath(const std::string& path, struct stat& st) { return StatPath(path, st); }

bool CanRead(const std::string& path) {
  int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) return false;
  ::_close(fd);
  return true;
}

bool CanRun(const std::string& path) {
  struct stat st{};
  return StatPath(path, st) == 0 && S_ISREG(st.st_mode);
}

int ChmodPath(const std::string& path, mode_t mode) {
  std::wstring w = win::FilePath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastErrno();
  DWORD want = (mode & 0222) ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want == attrs || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return 0;  // a folder's mark means something else
  return SetFileAttributesW(w.c_str(), want) ? 0 : lastErrno();
}

int MoveReplace(const std::string& from, const std::string& to, std::chrono::milliseconds wait) {
  std::wstring wfrom = win::FilePath(from), wto = win::FilePath(to);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(10);
  bool sawHeld = false;
  for (;;) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD err = GetLastError();
    if (!busyError(err)) return win::ErrnoOf(err);
    Hold a = holdOn(wfrom), b = holdOn(wto);
    sawHeld = sawHeld || err != ERROR_ACCESS_DENIED || heldOpen(a) || heldOpen(b);
    // Refused while neither file is held: a matter of permission, which
    // waiting does not mend.
    if (a == Hold::Denied || b == Hold::Denied) {
      // A read-only target is replaced as on Linux, where only the folder
      // decides; its mark is put back when the move fails all the same.
      DWORD attrs = GetFileAttributesW(wto.c_str());
      bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
                      SetFileAttributesW(wto.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
      if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
      if (readOnly) SetFileAttributesW(wto.c_str(), attrs);
      return EACCES;
    }
    if (std::chrono::steady_clock::now() >= deadline) return sawHeld ? EBUSY : EACCES;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

bool WaitReplaceable(const std::string& path, std::chrono::milliseconds wait) {
  std::wstring w = win::FilePath(path);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(10);
  // Only a holder goes away by waiting; a refusal is the replace's to
  // report.
  while (heldOpen(holdOn(w))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return true;
}

namespace {

// The Restart Manager's calls, from System32 when first asked for: a
// program that never asks who holds a file does not load it.
struct RestartManager {
  decltype(&RmStartSession) start = nullptr;
  decltype(&RmRegisterResources) add = nullptr;
  decltype(&RmGetList) list = nullptr;
  decltype(&RmEndSession) end = nullptr;

  static const RestartManager& get() {
    static const RestartManager rm = [] {
      RestartManager r;
      HMODULE m = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!m) return r;
      auto fn = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
      r.start = reinterpret_cast<decltype(&RmStartSession)>(fn("RmStartSession"));
      r.add = reinterpret_cast<decltype(&RmRegisterResources)>(fn("RmRegisterResources"));
      r.list = reinterpret_cast<decltype(&RmGetList)>(fn("RmGetList"));
      r.end = reinterpret_cast<decltype(&RmEndSession)>(fn("RmEndSession"));
      if (!r.start || !r.add || !r.list || !r.end) r = RestartManager{};
      return r;
    }();
    return rm;
  }
};

}  // namespace

std::string FileHolders(const std::string& path) {
  // The Restart Manager knows which processes have a file open (what the
  // Explorer names when a file is in use). Where it names none, or is
  // missing, the caller says what it knows without names.
  const auto& rm = RestartManager::get();
  if (!rm.start) return {};
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return {};
  std::string out;
  std::wstring w = win::FilePath(path);
  LPCWSTR files[] = {w.c_str()};
  UINT needed = 0, count = 0;
  DWORD reasons = 0;
  std::vector<RM_PROCESS_INFO> procs;
  if (rm.add(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    DWORD rc = rm.list(session, &needed, &count, nullptr, &reasons);
    if (rc == ERROR_MORE_DATA && needed > 0) {
      procs.resize(needed);
      count = needed;
      rc = rm.list(session, &needed, &count, procs.data(), &reasons);
      if (rc == ERROR_SUCCESS) procs.resize(count);
      else procs.clear();
    }
  }
  rm.end(session);
  DWORD self = GetCurrentProcessId();
  for (const auto& p : procs) {
    if (p.Process.dwProcessId == self) continue;
    std::wstring_view name(p.strAppName, wcsnlen(p.strAppName, CCH_RM_MAX_APP_NAME));
    if (!out.empty()) out += ", ";
    out += fmt::format("{} (pid {})", name.empty() ? std::string("?") : win::Narrow(name), p.Process.dwProcessId);
  }
  return out;
}

int RenamePath(const std::string& from, const std::string& to) {
  if (MoveFileExW(win::FilePath(from).c_str(), win::FilePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return lastErrno();
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  std::wstring pattern = win::FilePath(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty drive root
    return OsError("open", path, win::ErrnoOf(e == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : e));
  }
  std::vector<DirEntry> out;
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    bool link = fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    out.push_back({win::Narrow(name), !link && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY), link});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

namespace {
// Removes what path names: a folder with all it holds, a file, or a link
// (junction or symbolic link) without what it points at.
DWORD removeTree(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return GetLastError();
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(path.c_str()) ? 0 : GetLastError();
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD first = 0;
      do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring child = path + L"\\" + std::wstring(name);
        // A tree may reach past the limit below a root that does not.
        if (!child.starts_with(L"\\\\?\\") && child.size() >= 240) child = win::FilePath(win::Narrow(child));
        DWORD e = removeTree(child);
        if (e && e != ERROR_FILE_NOT_FOUND && !first) first = e;
      } while (FindNextFileW(h, &fd));
      FindClose(h);
      if (first) return first;
    }
  }
  return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError();
}
}  // namespace

Error RemoveAll(const std::string& path) {
  std::wstring w = win::FilePath(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  // Prefixed paths take back slashes only.
  if (w.starts_with(L"\\\\?\\")) std::replace(w.begin(), w.end(), L'/', L'\\');
  DWORD e = removeTree(w);
  if (e && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return OsError("remove", path, win::ErrnoOf(e));
  return {};
}

}  // namespace vellumar::base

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

std::wstring lowered(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  while (s.size() > 1 && s.back() == L'\\') s.pop_back();
  return s;
}

// Where an open handle's file lies, links resolved, lower-cased: its final
// path; "" when the system cannot say.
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
  return lowered(std::move(out));
}

// The same from the handle's name on its volume, for where the final path
// cannot be had: wine answers a final path of 260 characters or more with
// ERROR_MORE_DATA whatever the buffer. The volume's serial number stands
// for its drive.
std::wstring volumePath(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return {};
  std::vector<char> buf(sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR));
  auto* name = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, name, static_cast<DWORD>(buf.size()))) return {};
  std::wstring path(name->FileName, name->FileNameLength / sizeof(WCHAR));
  return lowered(std::to_wstring(info.dwVolumeSerialNumber) + L":" + path);
}

}  // namespace

int OpenBeneath(const std::string& root, std::string_view rel) {
  if (!safeName(rel)) return -1;
  HANDLE r = openForRead(FilePath(root));
  if (r == INVALID_HANDLE_VALUE) return -1;
  std::string joined = root;
  if (!rel.empty()) joined += "/" + std::string(rel);
  std::string native = joined;
  std::replace(native.begin(), native.end(), '/', '\\');
  HANDLE h = openForRead(FilePath(native));
  if (h == INVALID_HANDLE_VALUE) {
    CloseHandle(r);
    return -1;
  }
  // Both places the same way, so they compare.
  std::wstring rootPath = finalPath(r), got = finalPath(h);
  if (rootPath.empty() || got.empty()) rootPath = volumePath(r), got = volumePath(h);
  CloseHandle(r);
  bool inside = !rootPath.empty() && !got.empty() &&
                (got == rootPath || (got.size() > rootPath.size() && got.starts_with(rootPath) &&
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
