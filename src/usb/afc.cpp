/*
 * Uploads a local file to a device over AFC and asks installation_proxy to install a package
 * already there. UploadFile makes the directory, opens the remote file, sends it in chunks and
 * closes it, each step being one request from sendPacket and one reply through readPacket. Both
 * keep owed_, the number of requests still unanswered, which closeAfterEnd needs to close the
 * handle after a failure. InstallPackage works on a connection passed in by the caller and
 * exchanges property lists, reading status messages until one ends the install.
 */
#include "usb/afc.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/strings.h"

namespace vellumar::usb {

namespace {

using namespace std::chrono_literals;

// The array also holds a terminating zero, so its users pass the length 8 explicitly.
constexpr char kMagic[] = "CFA6LPAA";

// Lowest byte first, whatever the host's byte order: 40 becomes the byte 0x28 followed by seven
// zero bytes.
void putLE64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t getLE64(const char* p) {
  uint64_t v = 0;
  // Starts at the highest byte. The cast to unsigned char matters where char is signed: a byte
  // such as 0x80 would otherwise extend its sign over the bits already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string le64(uint64_t v) {
  std::string s;
  putLE64(s, v);
  return s;
}

// Closes the local file on every way out.
struct FileGuard {
  int fd;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The header is 40 bytes: the magic and four 64-bit numbers. The first length covers the whole
// packet, the second stops before the payload. An 8-byte handle with 100 bytes of payload gives
// 148 and 48.
base::Error AFCConn::sendPacket(uint64_t op, std::string_view data, std::string_view payload) {
  if (!c_) return ErrClosed;
  ++counter_;
  std::string hdr(kMagic, 8);
  putLE64(hdr, 40 + data.size() + payload.size());
  putLE64(hdr, 40 + data.size());
  putLE64(hdr, counter_);
  putLE64(hdr, op);
  hdr.append(data);
  // One write per packet: a cancel then either stops it whole or lets it
  // finish, and the stream stays in step for the closing packet.
  hdr.append(payload);
  TRY(c_->Write(hdr));
  // Counted only once the write has succeeded; readPacket takes it off again when a whole packet
  // has arrived.
  ++owed_;
  return {};
}

base::Result<AFCConn::Packet> AFCConn::readPacket() {
  if (!c_) return ErrClosed;
  char hdr[40];
  TRY(c_->ReadFull(hdr, sizeof hdr));
  if (std::memcmp(hdr, kMagic, 8) != 0) return base::Errorf("invalid AFC magic: 0x{:x}", getLE64(hdr));
  uint64_t entire = getLE64(hdr + 8), self = getLE64(hdr + 16);
  // Checked before the subtractions below, which are unsigned and would wrap, and before the
  // buffers are sized from what the peer sent. Lengths 60 and 48 pass and give 8 bytes of data and
  // 12 of payload.
  if (self < 40 || self > entire || entire > kAFCMaxPacket)
    return base::Errorf("invalid AFC packet lengths: entire={} this={}", entire, self);
  Packet p;
  p.op = getLE64(hdr + 32);
  p.data.resize(self - 40);
  if (!p.data.empty()) TRY(c_->ReadFull(p.data.data(), p.data.size(), true));
  p.payload.resize(entire - self);
  if (!p.payload.empty()) TRY(c_->ReadFull(p.payload.data(), p.payload.size(), true));
  if (owed_ > 0) --owed_;
  return p;
}

// Hands back the status number unjudged, because callers differ in which ones they accept.
base::Result<uint64_t> AFCConn::readStatus() {
  auto p = TRY(readPacket());
  if (p.op != kAFCOpStatus) return base::Errorf("unexpected AFC response opcode: 0x{:x}", p.op);
  if (p.data.size() < 8) return base::Error::New("short AFC status payload");
  return getLE64(p.data.data());
}

base::Error AFCConn::MakeDir(const base::Context& ctx, const std::string& path) {
  if (!c_) return ErrClosed;
  setConnDeadline(*c_, ctx, 15s);
  // The path travels with a closing zero byte, which std::string does not count in its size and so
  // has to be appended.
  TRY(sendPacket(kAFCOpMakeDir, path + std::string(1, '\0'), {}));
  uint64_t st = TRY(readStatus());
  // Status 7 is accepted like 0 here, while the other requests that use readStatus accept only 0.
  if (st != 0 && st != 7) return base::Errorf("AFC MakeDir({}) failed with status {}", path, st);
  return {};
}

base::Result<uint64_t> AFCConn::OpenWrite(const base::Context& ctx, const std::string& path) {
  if (!c_) return ErrClosed;
  setConnDeadline(*c_, ctx, 15s);
  TRY(sendPacket(kAFCOpFileOpen, le64(3) + path + std::string(1, '\0'), {}));
  // Doesn't go through readStatus: a successful open answers with its own opcode and carries the
  // handle, so a status packet in its place is reported as a failure.
  auto p = TRY(readPacket());
  if (p.op == kAFCOpStatus && p.data.size() >= 8)
    return base::Errorf("AFC OpenWrite({}) failed with status {}", path, getLE64(p.data.data()));
  if (p.op == kAFCOpFileOpenResult && p.data.size() >= 8) return getLE64(p.data.data());
  return base::Errorf("AFC OpenWrite({}) unexpected opcode 0x{:x}", path, p.op);
}

base::Error AFCConn::WriteChunk(const base::Context& ctx, uint64_t handle, std::string_view bytes) {
  if (!c_) return ErrClosed;
  setConnDeadline(*c_, ctx, 30s);
  // The handle goes in the data part and the file's bytes in the payload, which is why the
  // packet's two lengths differ.
  TRY(sendPacket(kAFCOpWrite, le64(handle), bytes));
  uint64_t st = TRY(readStatus());
  if (st != 0) return base::Errorf("AFC FileWrite failed with status {}", st);
  return {};
}

base::Error AFCConn::CloseHandle(const base::Context& ctx, uint64_t handle) {
  if (!c_) return ErrClosed;
  setConnDeadline(*c_, ctx, 15s);
  TRY(sendPacket(kAFCOpFileClose, le64(handle), {}));
  uint64_t st = TRY(readStatus());
  if (st != 0) return base::Errorf("AFC FileClose failed with status {}", st);
  return {};
}

void AFCConn::closeAfterEnd(uint64_t handle) {
  // The outcome of closing is dropped, so the caller can report the error that stopped the upload.
  if (!c_) return;
  // The caller's context may be what ended; the handle still closes, after
  // the answer to the packet in flight.
  if (!resumeForClosing(*c_, 15s, owed_, [this] { return readPacket().error(); })) return;
  (void)CloseHandle(base::Context::Background(), handle);
}

base::Error AFCConn::UploadFile(const base::Context& ctx, const std::string& localPath, const std::string& deviceDir,
                                const std::string& devicePath) {
  // Opened before anything is sent, so a missing local file leaves the device untouched.
  FileGuard f{base::OpenFile(localPath, O_RDONLY | O_CLOEXEC)};
  // The error reaches the engine's reply: it names the package, not where
  // this machine keeps it.
  if (f.fd < 0) return base::Errorf("open {}: {}", base::BaseName(localPath), std::strerror(errno));
  TRY(MakeDir(ctx, deviceDir));
  uint64_t handle = TRY(OpenWrite(ctx, devicePath));
  bool closed = false;
  // Once the handle is open, each failing return in the loop goes through here, or the handle
  // would stay open on the device.
  auto closeOnExit = [&](base::Error err) {
    if (!closed) closeAfterEnd(handle);
    return err;
  };
  std::vector<char> buf(kAFCChunk);
  for (;;) {
    if (auto err = ctx.Err()) return closeOnExit(err);
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return closeOnExit(base::Errorf("read {}: {}", base::BaseName(localPath), std::strerror(errno)));
    }
    if (n > 0) {
      // A short read is not the end: only a read of zero bytes is.
      size_t got = static_cast<size_t>(n);
      // Fills the buffer so that short reads don't become small packets. With a 10-byte buffer,
      // reads of 4, 4 and 2 make one chunk. At the end of the file the partial chunk is sent, and
      // the next outer read returns zero.
      while (got < buf.size()) {
        ssize_t m = ::read(f.fd, buf.data() + got, buf.size() - got);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) break;
        got += static_cast<size_t>(m);
      }
      if (auto err = WriteChunk(ctx, handle, std::string_view(buf.data(), got))) return closeOnExit(err);
      continue;
    }
    // An empty file gets here on its first read, so it is created on the device without any write.
    // The result of this close is the result of the upload.
    closed = true;
    return CloseHandle(ctx, handle);
  }
}

base::Error InstallPackage(const base::Context& ctx, Conn& c, const std::string& devicePath, std::string& progress) {
  std::vector<std::string> lines;
  // Every return from the loop below passes through here, so progress holds the lines gathered so
  // far on failure as well as on success.
  auto finish = [&](base::Error err) {
    progress = base::Join(lines, "\n");
    return err;
  };
  setConnDeadline(c, ctx, 300s);
  plist::Dict opts{{"PackageType", "Customer"}};
  plist::Dict req{{"Command", "Install"}, {"PackagePath", devicePath}, {"ClientOptions", opts}};
  if (auto err = writeLengthPlist(c, req)) {
    progress.clear();
    return base::Wrapf("send installation_proxy Install: {}", err);
  }
  for (;;) {
    // Set anew for each message, so the 120 s limit the wait for the next one, not the install as
    // a whole.
    setConnDeadline(c, ctx, 120s);
    auto msg = readLengthPlist(c);
    if (!msg.ok()) {
      // A connection that ends is a success only if the last line mentions completion. That covers
      // a status that contains the word but is not equal to it, which the test at the loop's end
      // lets pass.
      if (base::Is(msg.error(), ErrEOF) && !lines.empty() && base::Contains(lines.back(), "Complete"))
        return finish({});
      return finish(base::Wrapf("read installation_proxy status: {}", msg.error()));
    }
    // A key that is missing or holds something other than a string reads as empty, so the checks
    // below need only one test.
    auto text = [&](const char* key) {
      auto it = msg->find(key);
      return it != msg->end() && it->second.asString() ? *it->second.asString() : std::string();
    };
    if (std::string e = text("Error"); !e.empty()) {
      std::string detail = e;
      if (std::string d = text("ErrorDescription"); !d.empty()) detail += ": " + d;
      lines.push_back("Error: " + detail);
      return finish(base::Errorf("installation_proxy: {}", detail));
    }
    std::string status = text("Status");
    auto pc = msg->find("PercentComplete");
    bool hasPct = pc != msg->end() && (pc->second.asInt() || pc->second.asUint());
    if (!status.empty()) lines.push_back(hasPct ? fmt::format("{} ({}%)", status, asInt(&pc->second)) : status);
    // Compares the bare status, not the line built from it: "Complete" at 100 percent is logged as
    // "Complete (100%)" and still ends the loop.
    if (base::EqualFold(status, "Complete")) return finish({});
  }
}

}  // namespace vellumar::usb
