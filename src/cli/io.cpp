#include "cli/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/console.h"
#include "base/file.h"

namespace vellumar::cli {

struct IOState {
  static CaptureIO*& current() {
    static CaptureIO* c = nullptr;
    return c;
  }
};

namespace {

// The errno of the first failed write of standard output (0: none). One
// command runs per process, but the engine host's threads may write too.
std::atomic<int> outErrno{0};

// 0, or the errno that stopped the write. A Windows console gets the text
// as characters, whatever its code page.
int writeFd(int fd, std::string_view text) { return base::WriteText(fd, text); }

void noteOutFailure(int err) {
  int none = 0;
  if (err) outErrno.compare_exchange_strong(none, err);
}

}  // namespace

std::string terminalSafe(std::string_view text, bool multiLine) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
        ++i;
        continue;
      }
    }
    bool control = c < 0x20 || c == 0x7F;
    if (control && multiLine) {
      bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
      control = !(c == '\n' || c == '\t' || crlf);
    }
    if (!control) out.push_back(static_cast<char>(c));
  }
  return out;
}

void writeOut(std::string_view text) {
  if (auto* c = IOState::current()) { c->out.append(text); return; }
  noteOutFailure(writeFd(STDOUT_FILENO, text));
}

base::Error stdoutWriteError() {
  int e = outErrno.load();
  if (!e) return {};
  return base::Errorf("write /dev/stdout: {}", base::ErrnoText(e));
}

void writeErr(std::string_view text) {
  if (auto* c = IOState::current()) { c->err.append(text); return; }
  // Nothing is left to tell about a failing standard error.
  (void)writeFd(STDERR_FILENO, text);
}

base::Result<std::string> readStdinAll(size_t maxBytes) {
  if (auto* c = IOState::current()) {
    std::string got = c->in_.substr(c->pos_, maxBytes);
    c->pos_ += got.size();
    return got;
  }
  std::string out;
  char buf[8192];
  while (out.size() < maxBytes) {
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read /dev/stdin: {}", base::ErrnoText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> readStdinLine() {
  std::string line;
  bool any = false;
  if (auto* c = IOState::current()) {
    while (c->pos_ < c->in_.size()) {
      char ch = c->in_[c->pos_++];
      any = true;
      if (ch == '\n') return line;
      line.push_back(ch);
    }
  } else {
    // Byte by byte, so nothing past the line is taken from the stream.
    char ch;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      any = true;
      if (ch == '\n') return line;
      line.push_back(ch);
    }
  }
  if (!any) return base::Error::New("EOF");
  return line;
}

namespace {
base::Error refused(std::string text) { return base::Error::Wrap(std::move(text), ErrRefusedFile); }
}  // namespace

base::Result<int> openUserFile(const std::string& path, const UserFileRules& rules) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (rules.refuseLinks ? O_NOFOLLOW : 0);
  int fd = base::OpenFile(path, flags);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && rules.refuseLinks) return refused(fmt::format("{}: 是符号链接，不会跟随读取", path));
    // A path through a file is as missing as one through no folder.
    if (e == ENOTDIR) return base::Error::Wrap(base::OsError("open", path, e).message(), base::ErrNotExist);
    // Windows cannot open a folder at all (EACCES): it gets the refusal a
    // folder opened on Linux gets below, not a permission error.
    struct stat dst{};
    if (base::StatPath(path, dst) == 0 && S_ISDIR(dst.st_mode)) return refused(fmt::format("read {}: is a directory", path));
    return base::OsError("open", path, e);
  }
  auto fail = [fd](base::Error e) -> base::Result<int> {
    ::close(fd);
    return e;
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(base::OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(refused(fmt::format("read {}: is a directory", path)));
  if (!S_ISREG(st.st_mode)) return fail(refused(fmt::format("read {}: not a regular file", path)));
  if (static_cast<uint64_t>(st.st_size) > rules.maxBytes) {
    return fail(refused(fmt::format("read {}: file larger than {} bytes", path, rules.maxBytes)));
  }
  // Reads of a regular file never wait; clearing the flag keeps later
  // readers (the upload stream) from seeing EAGAIN on odd file systems.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

base::Result<std::string> readUserFile(const std::string& path, const UserFileRules& rules) {
  int fd = TRY(openUserFile(path, rules));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::OsError("read", path, e);
    }
    if (n == 0) break;
    // A file that grew after the check is still held to the bound.
    if (out.size() + static_cast<size_t>(n) > rules.maxBytes) {
      ::close(fd);
      return refused(fmt::format("read {}: file larger than {} bytes", path, rules.maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  return readUserFile(path, UserFileRules{maxBytes, false});
}

bool stdinIsTTY() {
  if (auto* c = IOState::current()) return c->tty_;
  return ::isatty(STDIN_FILENO) == 1;
}

CaptureIO::CaptureIO(std::string input, bool tty) : in_(std::move(input)), tty_(tty) {
  IOState::current() = this;
}

CaptureIO::~CaptureIO() { IOState::current() = nullptr; }

}  // namespace vellumar::cli
