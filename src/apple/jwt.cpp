#include "apple/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "base/encoding.h"
#include "base/strings.h"

namespace vellumar::apple {

struct ECPrivateKey::Handle {
  EVP_PKEY* pkey = nullptr;
  ~Handle() { EVP_PKEY_free(pkey); }
};

namespace {

std::string opensslError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string last;
  while (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    last = buf;
    e = ERR_get_error();
  }
  return last.empty() ? std::string(fallback) : last;
}

struct PEMBlock {
  std::string type;
  std::string body;  // base64 text
};

// The first well-formed PEM block: text around it is ignored, as are later
// blocks.
bool firstPEMBlock(std::string_view s, PEMBlock& out) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t from = 0;
  while (true) {
    size_t b = s.find(kBegin, from);
    if (b == std::string_view::npos) return false;
    size_t typeStart = b + kBegin.size();
    size_t typeEnd = s.find("-----", typeStart);
    if (typeEnd == std::string_view::npos) return false;
    std::string_view type = s.substr(typeStart, typeEnd - typeStart);
    size_t bodyStart = typeEnd + 5;
    std::string endMarker = "-----END " + std::string(type) + "-----";
    size_t e = s.find(endMarker, bodyStart);
    bool lineOK = type.find('\n') == std::string_view::npos;
    if (e != std::string_view::npos && lineOK) {
      std::string body;
      for (char c : s.substr(bodyStart, e - bodyStart))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
      out.type = std::string(type);
      out.body = std::move(body);
      return true;
    }
    from = typeStart;
  }
}

std::string curveDisplayName(const std::string& sn) {
  if (sn == "prime256v1" || sn == "P-256") return "P-256";
  if (sn == "secp384r1" || sn == "P-384") return "P-384";
  if (sn == "secp521r1" || sn == "P-521") return "P-521";
  if (sn == "secp224r1" || sn == "P-224") return "P-224";
  return sn;
}

}  // namespace

std::string ECPrivateKey::PublicKeyPEM() const {
  if (!h_) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (PEM_write_bio_PUBKEY(bio, h_->pkey) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

base::Result<ECPrivateKey> ParseP8(std::string_view pem) {
  PEMBlock blk;
  if (!firstPEMBlock(pem, blk)) return base::Error::New("invalid .p8: no PEM block");
  if (blk.type != "PRIVATE KEY")
    return base::Errorf("invalid .p8: expected PKCS#8 PRIVATE KEY block, got {}", base::Quote(blk.type));
  auto der = base::Base64Decode(blk.body);
  if (!der.ok()) {
    auto inner = base::Errorf("pem: {}", der.error());
    return base::Error::Wrap("invalid .p8: " + inner.message(), inner);
  }
  ERR_clear_error();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  EVP_PKEY* pkey = nullptr;
  if (info) {
    pkey = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  if (!pkey) {
    auto inner = base::Error::New("x509: failed to parse private key: " + opensslError("malformed PKCS#8 data"));
    return base::Error::Wrap("invalid .p8: " + inner.message(), inner);
  }
  auto h = std::make_shared<ECPrivateKey::Handle>();
  h->pkey = pkey;
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return base::Error::New("p8 key is not ECDSA");
  char group[80] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
    return base::Error::New("p8 key is missing ECDSA parameters");
  std::string curve = curveDisplayName(group);
  if (curve != "P-256") return base::Errorf("p8 key must use the P-256 curve, got {}", curve);
  BIGNUM* priv = nullptr;
  bool havePriv = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 && priv && !BN_is_zero(priv);
  BN_free(priv);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool havePub = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                 EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 && x && y;
  BN_free(x);
  BN_free(y);
  ERR_clear_error();
  if (!havePriv || !havePub) return base::Error::New("p8 key is missing ECDSA parameters");
  return ECPrivateKey(std::move(h), EVP_PKEY_get_bits(pkey));
}

base::Result<std::string> SignES256(const ECPrivateKey& key, const json::Object& header,
                                    const json::Object& claims) {
  if (!key.valid()) return base::Error::New("es256: no signing key");
  auto hj = TRY(json::Write(json::Value(header)));
  auto cj = TRY(json::Write(json::Value(claims)));
  std::string input = base::Base64URLEncode(hj) + "." + base::Base64URLEncode(cj);

  ERR_clear_error();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return base::Error::New("es256: out of memory");
  std::vector<unsigned char> der;
  size_t derLen = 0;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.handle()->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &derLen, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    der.resize(derLen);
    ok = EVP_DigestSign(md, der.data(), &derLen, reinterpret_cast<const unsigned char*>(input.data()),
                        input.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Errorf("es256: sign: {}", opensslError("signing failed"));

  const unsigned char* dp = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &dp, static_cast<long>(derLen));
  if (!sig) return base::Errorf("es256: sign: {}", opensslError("bad signature encoding"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  int field = (key.bits() + 7) / 8;
  std::string raw(static_cast<size_t>(field) * 2, '\0');
  bool padded = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(raw.data()), field) == field &&
                BN_bn2binpad(s, reinterpret_cast<unsigned char*>(raw.data()) + field, field) == field;
  ECDSA_SIG_free(sig);
  if (!padded) return base::Error::New("es256: signature does not fit the field size");
  return input + "." + base::Base64URLEncode(raw);
}

base::Result<std::string> SignASCToken(const ECPrivateKey& key, std::string_view keyID,
                                       std::string_view issuerID, int64_t iat, int64_t exp,
                                       std::string_view audience) {
  json::Object header{{"alg", "ES256"}, {"kid", std::string(keyID)}, {"typ", "JWT"}};
  json::Object claims{{"aud", std::string(audience)},
                      {"exp", exp},
                      {"iat", iat},
                      {"iss", std::string(issuerID)}};
  return SignES256(key, header, claims);
}

base::Result<std::string> Key::Token(std::chrono::seconds lifetime, std::string_view audience) const {
  return Token(lifetime, audience, std::chrono::system_clock::now());
}

base::Result<std::string> Key::Token(std::chrono::seconds lifetime, std::string_view audience,
                                     std::chrono::system_clock::time_point now) const {
  auto key = TRY(ParseP8(PrivateKeyPEM));
  if (lifetime.count() == 0) lifetime = kDefaultTokenLifetime;
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto expSec = std::chrono::duration_cast<std::chrono::seconds>((now + lifetime).time_since_epoch()).count();
  return SignASCToken(key, KeyID, IssuerID, nowSec, expSec, audience);
}

}  // namespace vellumar::apple
