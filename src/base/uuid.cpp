/*
 * Draws random bytes and shapes them into identifiers. NewLocalID builds on NewUUID, which builds
 * on RandomBytes, and a failure at the bottom is passed up by TRY. RandomBytes loads the shared
 * source pointer on each call.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"

namespace vellumar::base {

namespace {
std::atomic<testing_hooks::RandomSource> gSource{nullptr};

bool kernelRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}
}  // namespace

void testing_hooks::SetRandomSource(RandomSource src) { gSource.store(src); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto src = gSource.load();
  bool ok = src ? src(out.data(), n) : kernelRandom(out.data(), n);
  if (!ok) return Errorf("random source failed: {}", std::strerror(errno ? errno : EIO));
  return out;
}

Result<std::string> NewUUID() {
  auto b = TRY(RandomBytes(16));
  // Fixes the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<std::string> NewLocalID(std::string_view prefix) {
  auto u = TRY(NewUUID());
  return std::string(prefix) + "_" + u.substr(0, 8);
}

}  // namespace vellumar::base
