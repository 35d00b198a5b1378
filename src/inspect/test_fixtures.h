// Fixture builders for the inspection tests: certificates and CMS blobs made
// with OpenSSL, synthetic Mach-O images, code-signature superblobs and XAR
// archives. Header-only; used by tests, fuzz seeds and benchmarks only.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace vellumar::inspect::fixtures {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* x) const { X509_free(x); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

inline KeyPtr NewKey(int bits = 2048) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) <= 0 ||
      EVP_PKEY_keygen(ctx, &k) <= 0)
    throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  return KeyPtr(k);
}

// A shared key keeps the tests fast; each certificate still differs.
inline EVP_PKEY* SharedKey() {
  static KeyPtr k = NewKey();
  return k.get();
}

struct Made {
  CertPtr cert;
  EVP_PKEY* key;  // borrowed
};

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) throw std::runtime_error("ext");
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A certificate named cn (with an OU when given), signed by `issuer` (self-
// signed when null); `ca` marks it as an authority. validSeconds may be
// negative for an expired one.
inline Made MakeCert(const std::string& cn, bool ca, const Made* issuer = nullptr,
                     const std::string& ou = "", long serial = 1, long validSeconds = 86400L * 365,
                     long startOffset = -3600) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), startOffset);
  X509_gmtime_adj(X509_getm_notAfter(x), validSeconds);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (!ou.empty())
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  EVP_PKEY* key = SharedKey();
  X509_set_pubkey(x, key);
  X509* iss = issuer ? issuer->cert.get() : x;
  addExt(x, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x, iss, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (X509_sign(x, issuer ? issuer->key : key, EVP_sha256()) <= 0) throw std::runtime_error("sign");
  return Made{CertPtr(x), key};
}

inline std::string DER(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return s;
}

inline std::string SHA256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The DER form of a signed message; frees the message.
inline std::string TakeCMSDer(CMS_ContentInfo* cms) {
  unsigned char* out = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &out);
  CMS_ContentInfo_free(cms);
  if (n <= 0) throw std::runtime_error("cms encode");
  std::string s(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return s;
}

// CMS SignedData (DER) over `content`, signed by `signer`, carrying `extra`
// certificates besides the signer's. Detached leaves the content out, as a
// code signature does.
inline std::string SignCMS(const Made& signer, const std::vector<X509*>& extra,
                           std::string_view content, bool detached) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* x : extra) sk_X509_push(chain, x);
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  unsigned flags = CMS_BINARY | (detached ? CMS_DETACHED : 0);
  CMS_ContentInfo* cms = CMS_sign(signer.cert.get(), signer.key, chain, in, flags);
  BIO_free(in);
  sk_X509_free(chain);
  if (!cms) throw std::runtime_error("cms sign");
  return TakeCMSDer(cms);
}

// The same signed message in the streaming BER form the signing tool
// writes: indefinite lengths (30 80 ...) throughout the envelope.
inline std::string SignCMSStreamed(const Made& signer, const std::vector<X509*>& extra,
                                   std::string_view content) {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* x : extra) sk_X509_push(chain, x);
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_STREAM;
  CMS_ContentInfo* cms = CMS_sign(signer.cert.get(), signer.key, chain, nullptr, flags);
  sk_X509_free(chain);
  if (!cms) throw std::runtime_error("cms sign");
  BIO* out = BIO_new(BIO_s_mem());
  int ok = i2d_CMS_bio_stream(out, cms, in, static_cast<int>(flags));
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  std::string s(p, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(out);
  if (ok != 1 || s.size() < 2) throw std::runtime_error("cms stream");
  return s;
}

// Detached CMS SignedData whose certificates field lists exactly `certs`,
// in this order.
inline std::string SignCMSOrdered(const Made& signer, const std::vector<X509*>& certs,
                                  std::string_view content) {
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(signer.cert.get(), signer.key, nullptr, in,
                                  CMS_BINARY | CMS_DETACHED | CMS_NOCERTS);
  BIO_free(in);
  if (!cms) throw std::runtime_error("cms sign");
  for (X509* x : certs) CMS_add1_cert(cms, x);
  return TakeCMSDer(cms);
}

// --- byte writers --------------------------------------------------------------

inline void put32(std::string& s, uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) {
    int shift = little ? 8 * i : 8 * (3 - i);
    s += static_cast<char>((v >> shift) & 0xFF);
  }
}
inline void put64(std::string& s, uint64_t v, bool little) {
  if (little) { put32(s, uint32_t(v), true); put32(s, uint32_t(v >> 32), true); }
  else { put32(s, uint32_t(v >> 32), false); put32(s, uint32_t(v), false); }
}
inline void set32(std::string& s, size_t at, uint32_t v, bool little) {
  std::string t;
  put32(t, v, little);
  s.replace(at, 4, t);
}

// Code-signature superblob: an empty code directory slot and, when cms is
// not empty, the CMS wrapper in slot 0x10000.
inline std::string Superblob(std::string_view cms) {
  std::string cd;
  put32(cd, 0xFADE0C02, false);
  put32(cd, 8, false);
  std::vector<std::pair<uint32_t, std::string>> slots{{0, cd}};
  if (!cms.empty()) {
    std::string w;
    put32(w, 0xFADE0B01, false);
    put32(w, static_cast<uint32_t>(8 + cms.size()), false);
    w.append(cms);
    slots.push_back({0x10000, w});
  }
  std::string s;
  uint32_t off = 12 + 8 * static_cast<uint32_t>(slots.size());
  put32(s, 0xFADE0CC0, false);
  put32(s, 0, false);  // total length, patched below
  put32(s, static_cast<uint32_t>(slots.size()), false);
  for (auto& [type, blob] : slots) {
    put32(s, type, false);
    put32(s, off, false);
    off += static_cast<uint32_t>(blob.size());
  }
  for (auto& [type, blob] : slots) s += blob;
  set32(s, 4, static_cast<uint32_t>(s.size()), false);
  return s;
}

struct ThinSpec {
  uint32_t cpu = 0x0100000C;
  bool is64 = true;
  bool little = true;
  std::optional<uint32_t> cryptID;  // adds an encryption-info command
  std::string signature;            // appended at the end, with its command
  std::optional<uint32_t> sigSizeOverride;  // lie about the signature size
  size_t padding = 0;               // zero bytes between commands and signature
};

// A thin Mach-O image: header, commands, padding, then the signature.
inline std::string Thin(const ThinSpec& t) {
  const size_t hdr = t.is64 ? 32 : 28;
  std::string cmds;
  uint32_t ncmds = 0;
  if (t.cryptID) {
    put32(cmds, t.is64 ? 44 : 33, t.little);
    put32(cmds, t.is64 ? 24 : 20, t.little);
    put32(cmds, 0x4000, t.little);
    put32(cmds, 0x1000, t.little);
    put32(cmds, *t.cryptID, t.little);
    if (t.is64) put32(cmds, 0, t.little);
    ++ncmds;
  }
  size_t sigCmdAt = std::string::npos;
  if (!t.signature.empty() || t.sigSizeOverride) {
    sigCmdAt = cmds.size();
    put32(cmds, 29, t.little);
    put32(cmds, 16, t.little);
    put32(cmds, 0, t.little);
    put32(cmds, 0, t.little);
    ++ncmds;
  }
  std::string s;
  put32(s, t.is64 ? 0xFEEDFACF : 0xFEEDFACE, t.little);
  put32(s, t.cpu, t.little);
  put32(s, 0, t.little);
  put32(s, 2, t.little);
  put32(s, ncmds, t.little);
  put32(s, static_cast<uint32_t>(cmds.size()), t.little);
  put32(s, 0, t.little);
  if (t.is64) put32(s, 0, t.little);
  s += cmds;
  s.append(t.padding, '\0');
  if (sigCmdAt != std::string::npos) {
    uint32_t off = static_cast<uint32_t>(s.size());
    uint32_t size = t.sigSizeOverride ? *t.sigSizeOverride : static_cast<uint32_t>(t.signature.size());
    set32(s, hdr + sigCmdAt + 8, off, t.little);
    set32(s, hdr + sigCmdAt + 12, size, t.little);
    s += t.signature;
  }
  return s;
}

struct FatEntry {
  uint32_t cpu;
  std::string slice;
  // Overrides of the table fields (to lie); 0 keeps the real value.
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A universal image; slices are placed at 4 KiB boundaries in entry order.
inline std::string Fat(std::vector<FatEntry> entries, bool is64 = false, bool little = false,
                       std::optional<uint32_t> countOverride = std::nullopt) {
  std::string s;
  put32(s, is64 ? 0xCAFEBABF : 0xCAFEBABE, little);
  put32(s, countOverride ? *countOverride : static_cast<uint32_t>(entries.size()), little);
  size_t width = is64 ? 32 : 20;
  size_t tableEnd = 8 + width * entries.size();
  uint64_t at = (tableEnd + 4095) / 4096 * 4096;
  std::vector<uint64_t> offsets;
  for (auto& e : entries) {
    offsets.push_back(at);
    at = (at + e.slice.size() + 4095) / 4096 * 4096;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    uint64_t off = e.offset ? e.offset : offsets[i];
    uint64_t size = e.size ? e.size : e.slice.size();
    put32(s, e.cpu, little);
    put32(s, 0, little);
    if (is64) {
      put64(s, off, little);
      put64(s, size, little);
      put32(s, 14, little);
      put32(s, 0, little);
    } else {
      put32(s, static_cast<uint32_t>(off), little);
      put32(s, static_cast<uint32_t>(size), little);
      put32(s, 14, little);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    s.resize(offsets[i], '\0');
    s += entries[i].slice;
  }
  return s;
}

// --- XAR -------------------------------------------------------------------------

// Level 6 starts the stream with 78 9C, level 9 with 78 DA.
inline std::string Zlib(std::string_view data, int level = 6) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), level);
  out.resize(n);
  return out;
}

inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A XAR archive from a TOC text and a heap; the header fields can be
// overridden to lie.
struct XarSpec {
  std::string tocXML;
  std::string heap;
  std::optional<uint16_t> headerSize;
  std::optional<uint64_t> tocLenOverride;
  std::optional<uint64_t> tocRawOverride;
  std::optional<std::string> tocBytes;  // compressed TOC as given
};

inline std::string Xar(const XarSpec& x) {
  std::string toc = x.tocBytes ? *x.tocBytes : Zlib(x.tocXML);
  uint16_t hs = x.headerSize ? *x.headerSize : 28;
  std::string s = "xar!";
  s += static_cast<char>(hs >> 8);
  s += static_cast<char>(hs & 0xFF);
  s += std::string("\x00\x01", 2);
  put64(s, x.tocLenOverride ? *x.tocLenOverride : toc.size(), false);
  put64(s, x.tocRawOverride ? *x.tocRawOverride : x.tocXML.size(), false);
  put32(s, 1, false);
  if (hs > 28) s.append(hs - 28, '\0');
  s += toc;
  s += x.heap;
  return s;
}

// --- crafted inputs -------------------------------------------------------------
// Small files that inflate to far more work than their size.

// A package whose `entries` Distribution records all point at one zlib
// stream (under the gzip label) of `bombMiB` MiB of zeros.
inline std::string BombPkg(int entries, size_t bombMiB = 16) {
  std::string bomb = Zlib(std::string(bombMiB << 20, '\0'), 9);
  std::string rec = "<file><name>Distribution</name><type>file</type><data><length>" +
                    std::to_string(bomb.size()) + "</length><offset>0</offset><size>" +
                    std::to_string(bombMiB << 20) +
                    "</size><encoding style=\"application/x-gzip\"/></data></file>";
  std::string toc = "<?xml version=\"1.0\"?><xar><toc>";
  for (int i = 0; i < entries; ++i) toc += rec;
  toc += "</toc></xar>";
  return Xar({.tocXML = toc, .heap = bomb});
}

// A package whose TOC lists `records` tiny file records.
inline std::string ManyRecordsPkg(size_t records) {
  std::string toc = "<xar><toc>";
  toc.reserve(records * 27 + 32);
  for (size_t i = 0; i < records; ++i) toc += "<file><name>a</name></file>";
  toc += "</toc></xar>";
  return Xar({.tocXML = toc});
}

// An XML property list of `n` <true/> in one array.
inline std::string TruePlist(size_t n) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>";
  s.reserve(s.size() + n * 7 + 16);
  for (size_t i = 0; i < n; ++i) s += "<true/>";
  s += "</array></plist>";
  return s;
}

}  // namespace vellumar::inspect::fixtures
