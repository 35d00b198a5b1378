#include "apple/srp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "crypto/crypto.h"

namespace vellumar::apple {

namespace {

// RFC 5054, Appendix A, the 2048-bit group.
constexpr std::string_view kNHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB"
    "4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEA"
    "A80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E68"
    "8F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A"
    "5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// A std::string that is wiped when it goes.
struct Secret {
  std::string s;
  Secret() = default;
  explicit Secret(std::string v) : s(std::move(v)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct BNFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
struct BNCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

BN fromBytes(std::string_view b) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
}

std::string toBytes(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

const BIGNUM* groupN() {
  static BIGNUM* n = [] {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, std::string(kNHex).c_str());
    return b;
  }();
  return n;
}

base::Error bnError(std::string_view step) { return crypto::LibraryError(step); }

std::atomic<bool> gForceZeroU{false};

}  // namespace

void testing_hooks::ForceZeroScrambler(bool on) { gForceZeroU.store(on); }

SRPClientKey::~SRPClientKey() { OPENSSL_cleanse(a.data(), a.size()); }

std::string padBigInt(std::string_view x, size_t size) {
  while (!x.empty() && x.front() == '\0') x.remove_prefix(1);
  if (x.size() >= size) return std::string(x);
  return std::string(size - x.size(), '\0') + std::string(x);
}

std::string sha256Concat(std::initializer_list<std::string_view> parts) {
  crypto::Hasher h(crypto::Hash::SHA256);
  for (auto p : parts) h.Update(p);
  return h.Final();
}

const std::string& srpGroupN() {
  static const std::string n = padBigInt(toBytes(groupN()), kSRPPadSize);
  return n;
}

base::Result<SRPClientKey> newSRPClientKey() {
  SRPClientKey k;
  auto raw = base::RandomBytes(32);
  if (!raw.ok()) return raw.error();
  k.a = std::move(*raw);
  BN a = fromBytes(k.a);
  if (!a) return bnError("srp: private value");
  if (BN_is_zero(a.get())) {
    BN_one(a.get());
    OPENSSL_cleanse(k.a.data(), k.a.size());
    k.a = std::string("\x01", 1);
  }
  std::unique_ptr<BN_CTX, BNCtxFree> bctx(BN_CTX_secure_new());
  BN g(BN_new()), A(BN_new());
  if (!bctx || !g || !A || !BN_set_word(g.get(), 2) ||
      !BN_mod_exp_mont_consttime(A.get(), g.get(), a.get(), groupN(), bctx.get(), nullptr))
    return bnError("srp: public value");
  k.A = toBytes(A.get());
  return k;
}

bool srpServerValueInvalid(std::string_view B) {
  BN b = fromBytes(B);
  std::unique_ptr<BN_CTX, BNCtxFree> bctx(BN_CTX_new());
  BN r(BN_new());
  if (!b || !bctx || !r) return true;
  if (BN_is_zero(b.get())) return true;
  if (!BN_mod(r.get(), b.get(), groupN(), bctx.get())) return true;
  return BN_is_zero(r.get());
}

base::Result<std::string> pbkdf2SHA256(std::string_view password, std::string_view salt,
                                       int64_t iterations, const base::Context& ctx) {
  if (iterations <= 0) return base::Error::New("idmsa: PBKDF2 iteration count must be positive");
  crypto::EnsureProviders();
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return bnError("idmsa: HMAC");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> m(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (!m || !EVP_MAC_init(m.get(), reinterpret_cast<const unsigned char*>(password.data()), password.size(), params))
    return bnError("idmsa: HMAC key");
  unsigned char u[32], t[32];
  size_t len = 0;
  // One output block: U1 = HMAC(P, S || INT(1)), Ui = HMAC(P, Ui-1), T = xor of all.
  const unsigned char one[4] = {0, 0, 0, 1};
  auto round = [&](const unsigned char* in, size_t inLen, const unsigned char* in2, size_t in2Len) {
    return EVP_MAC_init(m.get(), nullptr, 0, nullptr) && EVP_MAC_update(m.get(), in, inLen) &&
           (in2Len == 0 || EVP_MAC_update(m.get(), in2, in2Len)) && EVP_MAC_final(m.get(), u, &len, sizeof u);
  };
  if (!round(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), one, sizeof one))
    return bnError("idmsa: PBKDF2");
  std::memcpy(t, u, sizeof t);
  for (int64_t i = 1; i < iterations; ++i) {
    if ((i & 0xfff) == 0) {
      if (auto e = ctx.Err()) {
        OPENSSL_cleanse(u, sizeof u);
        OPENSSL_cleanse(t, sizeof t);
        return e;
      }
    }
    if (!round(u, sizeof u, nullptr, 0)) return bnError("idmsa: PBKDF2");
    for (size_t j = 0; j < sizeof t; ++j) t[j] ^= u[j];
  }
  std::string out(reinterpret_cast<char*>(t), sizeof t);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

base::Result<SRPProofs> computeSRPProofs(std::string_view accountName, std::string_view password,
                                         std::string_view protocol, std::string_view salt,
                                         int64_t iterations, std::string_view a, std::string_view A,
                                         std::string_view B, const base::Context& ctx) {
  const std::string& padN = srpGroupN();
  const std::string padG = padBigInt(std::string_view("\x02", 1), kSRPPadSize);
  const std::string padA = padBigInt(A, kSRPPadSize);
  const std::string padB = padBigInt(B, kSRPPadSize);

  std::unique_ptr<BN_CTX, BNCtxFree> bctx(BN_CTX_secure_new());
  if (!bctx) return bnError("idmsa: SRP");
  BN k = fromBytes(sha256Concat({padN, padG}));
  BN u = fromBytes(sha256Concat({padA, padB}));
  if (!k || !u) return bnError("idmsa: SRP");
  if (gForceZeroU.load()) BN_zero(u.get());
  if (BN_is_zero(u.get())) return base::Error::New("idmsa: SRP scrambler u is zero");

  Secret p(crypto::SHA256(password));
  if (base::EqualFold(base::TrimSpace(protocol), "s2k_fo")) {
    Secret hex(base::HexEncode(p.s));
    p.s.swap(hex.s);
  }
  auto stretched = pbkdf2SHA256(p.s, salt, iterations, ctx);
  if (!stretched.ok()) return stretched.error();
  Secret t(std::move(*stretched));
  Secret inner(sha256Concat({":", t.s}));
  Secret xBytes(sha256Concat({salt, inner.s}));

  BN x = fromBytes(xBytes.s), aN = fromBytes(a), bN = fromBytes(B);
  BN g(BN_new()), v(BN_new()), kv(BN_new()), base(BN_new()), ux(BN_new()), exp(BN_new()), S(BN_new());
  if (!x || !aN || !bN || !g || !v || !kv || !base || !ux || !exp || !S || !BN_set_word(g.get(), 2))
    return bnError("idmsa: SRP");
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  const BIGNUM* N = groupN();
  bool ok = BN_mod_exp_mont_consttime(v.get(), g.get(), x.get(), N, bctx.get(), nullptr) &&
            BN_mod_mul(kv.get(), k.get(), v.get(), N, bctx.get()) &&
            BN_mod_sub(base.get(), bN.get(), kv.get(), N, bctx.get()) &&
            BN_mul(ux.get(), u.get(), x.get(), bctx.get()) && BN_add(exp.get(), aN.get(), ux.get()) &&
            BN_mod_exp_mont_consttime(S.get(), base.get(), exp.get(), N, bctx.get(), nullptr);
  if (!ok) return bnError("idmsa: SRP");
  Secret sBytes(toBytes(S.get()));
  Secret padS(padBigInt(sBytes.s, kSRPPadSize));
  Secret K(sha256Concat({padS.s}));

  std::string hN = sha256Concat({padN}), hG = sha256Concat({padG});
  std::string X(32, '\0');
  for (size_t i = 0; i < X.size(); ++i) X[i] = static_cast<char>(hN[i] ^ hG[i]);
  std::string hI = sha256Concat({accountName});
  SRPProofs out;
  out.M1 = sha256Concat({X, hI, salt, padA, padB, K.s});
  out.M2 = sha256Concat({padA, out.M1, K.s});
  return out;
}

}  // namespace vellumar::apple
