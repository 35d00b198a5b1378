// The Windows runner behind base::RunProcess: the program starts suspended
// inside a job object that kills everything in it when closed, so a
// deadline, or the tool's own end, reaches every helper it started.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/win/wide.h"

namespace vellumar::base {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// One argument as the C runtime's command-line parser reads it back:
// quoted when it has blanks or quotes, back slashes doubled before a quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(slashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

Error lastError(std::string_view what) { return Errorf("{}: {}", what, ErrnoText(win::ErrnoOf(GetLastError()))); }

// A process attribute list naming the handles a child inherits.
struct AttributeList {
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::vector<char> storage;
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
  // handles must outlive the list.
  Error HandleList(HANDLE* handles, size_t n) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage.resize(size);
    auto* l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(l, 1, 0, &size)) return lastError("attribute list");
    list = l;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, n * sizeof(HANDLE), nullptr,
                                   nullptr))
      return lastError("attribute list");
    return {};
  }
};

// Milliseconds to the next look at the child: short, so its exit is seen
// soon, and never past the context's deadline.
DWORD waitSlice(const Context& ctx) {
  auto slice = std::chrono::milliseconds(20);
  if (auto rem = ctx.Remaining()) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*rem));
  return static_cast<DWORD>(std::max<int64_t>(slice.count(), 0));
}

}  // namespace

Result<std::string> RunProcess(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                               const ProcessOptions& opts) {
  if (auto err = ctx.Err()) return err;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return lastError("pipe");
  Handle rd(r), wr(w);
  SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);
  Handle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  Handle nulOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nulIn.h || !nulOut.h) return lastError("open NUL");

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return lastError("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring cmd;
  appendQuoted(cmd, win::Widen(path));
  for (const auto& a : args) appendQuoted(cmd, win::Widen(a));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.h;
  si.StartupInfo.hStdOutput = wr.h;
  si.StartupInfo.hStdError = opts.withStderr ? wr.h : nulOut.h;
  // The child inherits its three standard handles and nothing else: every
  // other inheritable handle of this process (a socket a library opened, a
  // file of another thread's tool) would stay open in it, and in whatever
  // it leaves running, for as long as they live.
  HANDLE inherited[3] = {nulIn.h, wr.h, nulOut.h};
  AttributeList attrs;
  if (auto err = attrs.HandleList(inherited, opts.withStderr ? 2 : 3)) return err;
  si.lpAttributeList = attrs.list;
  PROCESS_INFORMATION pi{};
  std::wstring app = win::Widen(path);
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi))
    return Errorf("fork/exec {}: {}", path, ErrnoText(win::ErrnoOf(GetLastError())));
  Handle proc(pi.hProcess), thread(pi.hThread);
  // Inside the job before it runs a single instruction, so nothing it
  // starts escapes; closing the job (every way out of here) ends them all.
  AssignProcessToJobObject(job.h, proc.h);
  ResumeThread(thread.h);
  wr.reset();
  nulIn.reset();
  nulOut.reset();

  std::string out;
  char buf[16384];
  // Reads what the pipe holds now; false once every writer has gone.
  auto drain = [&]() -> bool {
    for (;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(rd.h, nullptr, 0, nullptr, &avail, nullptr)) return false;
      if (avail == 0) return true;
      DWORD got = 0;
      if (!::ReadFile(rd.h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr)) return false;
      if (out.size() < opts.maxOutput) out.append(buf, std::min<size_t>(got, opts.maxOutput - out.size()));
    }
  };
  bool open = true;
  for (;;) {
    if (auto err = ctx.Err()) return err;  // closing the job kills them all
    if (WaitForSingleObject(proc.h, 0) == WAIT_OBJECT_0) {
      // The tool is done; a helper it left behind may hold the pipe open,
      // and nothing it writes from now on is the tool's answer.
      if (open) drain();
      break;
    }
    if (open) open = drain();
    WaitForSingleObject(proc.h, waitSlice(ctx));
  }
  TerminateJobObject(job.h, 1);
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  if (code != 0) return Error::WithPayload(fmt::format("exit status {}", code), {}, out);
  return out;
}

bool OpenURL(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  auto r = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", win::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;  // ShellExecute's own success convention
}

}  // namespace vellumar::base

#endif  // _WIN32
