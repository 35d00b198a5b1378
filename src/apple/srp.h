// The client side of the Apple ID sign-in's SRP-6a variant: SHA-256, the
// 2048-bit group of RFC 5054 with g = 2, and a password stretched by
// PBKDF2-HMAC-SHA-256 ("s2k", or "s2k_fo" on the hex digest). Numbers cross
// this interface as unsigned big-endian bytes. Every buffer derived from the
// password is wiped before it is freed. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vellumar::apple {

inline constexpr size_t kSRPPadSize = 256;

// The bytes of x (leading zero bytes ignored) left-padded with zeros to
// size; a value of size bytes or more stays as it is.
std::string padBigInt(std::string_view x, size_t size);
// SHA-256 over the parts one after another.
std::string sha256Concat(std::initializer_list<std::string_view> parts);

// The group prime N as 256 bytes.
const std::string& srpGroupN();

// The client's ephemeral pair: a (32 random bytes, 1 when they are all
// zero) and A = g^a mod N. a is wiped when the object goes.
struct SRPClientKey {
  std::string a;
  std::string A;
  SRPClientKey() = default;
  SRPClientKey(const SRPClientKey&) = delete;
  SRPClientKey& operator=(const SRPClientKey&) = delete;
  SRPClientKey(SRPClientKey&&) = default;
  ~SRPClientKey();
};
base::Result<SRPClientKey> newSRPClientKey();

// True when B is zero or a multiple of N (a server value that would let
// anyone pass).
bool srpServerValueInvalid(std::string_view B);

struct SRPProofs {
  std::string M1;  // 32 bytes
  std::string M2;  // 32 bytes
};

// M1 and M2 for one handshake. The stretching checks ctx between rounds, so
// a hostile iteration count ends at the caller's deadline.
base::Result<SRPProofs> computeSRPProofs(std::string_view accountName, std::string_view password,
                                         std::string_view protocol, std::string_view salt,
                                         int64_t iterations, std::string_view a, std::string_view A,
                                         std::string_view B,
                                         const base::Context& ctx = base::Context::Background());

// PBKDF2-HMAC-SHA-256 with a 32-byte output, stopping with ctx's error when
// it ends.
base::Result<std::string> pbkdf2SHA256(std::string_view password, std::string_view salt,
                                       int64_t iterations, const base::Context& ctx);

namespace testing_hooks {
// Makes computeSRPProofs see a zero scrambler u (no real A and B give one).
void ForceZeroScrambler(bool on);
}  // namespace testing_hooks

}  // namespace vellumar::apple
