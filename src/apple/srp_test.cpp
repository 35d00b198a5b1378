/*
 * Tests the SRP sign-in arithmetic, from the padding and hashing helpers up to the finished
 * proofs. Known PBKDF2 outputs pin the stretching. The handshake has no server: the client's own A
 * stands in as B, so the proofs are compared with one another rather than with fixed values. One
 * test turns on a hook that forces a failure and has to turn it off again.
 */
#include "apple/srp.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vellumar::apple {
namespace {

using namespace std::chrono_literals;

TEST(SRPTest, PadBigIntAndConcat) {
  // The explicit length keeps the NUL bytes, which would end a plain literal. 00 01 loses its
  // leading zero and then gains three.
  EXPECT_EQ(padBigInt(std::string("\x00\x01", 2), 4), std::string("\x00\x00\x00\x01", 4));
  EXPECT_EQ(padBigInt("abcdef", 4), "abcdef");  // longer than the size stays
  EXPECT_EQ(padBigInt("", 2), std::string(2, '\0'));
  EXPECT_EQ(sha256Concat({"ab", "c"}), sha256Concat({"abc"}));
  EXPECT_EQ(srpGroupN().size(), kSRPPadSize);
  EXPECT_EQ(static_cast<unsigned char>(srpGroupN()[0]), 0xAC);
}

TEST(SRPTest, PBKDF2KnownAnswers) {
  struct Case {
    int64_t iterations;
    const char* hex;
  } cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    auto got = pbkdf2SHA256("password", "salt", c.iterations, base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(base::HexEncode(*got), c.hex) << c.iterations;
  }
  EXPECT_FALSE(pbkdf2SHA256("p", "s", 0, base::Context::Background()).ok());
}

TEST(SRPTest, StretchingStopsAtTheDeadline) {
  auto ctx = base::Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  // 2^40 rounds cannot finish within the 20 s allowed below, so a timely return shows that ctx is
  // checked while stretching.
  auto got = pbkdf2SHA256("password", "salt", int64_t(1) << 40, ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(SRPTest, ProtocolsAndScrambler) {
  auto key = newSRPClientKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->a.size(), 32u);
  EXPECT_LE(key->A.size(), kSRPPadSize);
  std::string B = key->A;  // any valid group element serves for the arithmetic
  auto proofs = [&](std::string_view protocol) {
    auto p = computeSRPProofs("user@example.test", "pw", protocol, "salt", 10, key->a, key->A, B);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->M1 : std::string();
  };
  std::string fo = proofs("s2k_fo");
  EXPECT_EQ(proofs(" S2K_FO "), fo);
  EXPECT_NE(proofs("s2k"), fo);
  EXPECT_EQ(proofs("s2k"), proofs(""));
  // An unknown or empty protocol name falls back to s2k instead of failing.
  EXPECT_EQ(proofs("other"), proofs("s2k"));
  EXPECT_EQ(fo.size(), 32u);

  testing_hooks::ForceZeroScrambler(true);
  auto zero = computeSRPProofs("u", "pw", "s2k", "salt", 10, key->a, key->A, B);
  // Turned off before the ASSERT, which leaves the test on failure and would keep the hook on for
  // later tests.
  testing_hooks::ForceZeroScrambler(false);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "idmsa: SRP scrambler u is zero");
}

TEST(SRPTest, InvalidServerValues) {
  EXPECT_TRUE(srpServerValueInvalid(""));
  EXPECT_TRUE(srpServerValueInvalid(std::string(1, '\0')));
  EXPECT_TRUE(srpServerValueInvalid(srpGroupN()));
  EXPECT_FALSE(srpServerValueInvalid("\x05"));
}

}  // namespace
}  // namespace vellumar::apple
