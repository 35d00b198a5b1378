/*
 * Reads an X.509 certificate through OpenSSL and turns it into plain text and numbers:
 * fingerprints, serial, names, validity dates and public-key facts. InspectCert gathers these from
 * the smaller helpers into one P12Info, and SummarizeCertAt copies from that record and adds the
 * values that depend on the current time. Nothing is kept between calls apart from OpenSSL's
 * per-thread error queue, which helpers empty after a failed read so that a later, unrelated check
 * does not pick up a stale error. Fields that cannot be read are mostly left empty or at their
 * defaults instead of failing the whole description.
 */
#include "certutil/describe.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cmath>
#include <ctime>

#include "base/encoding.h"
#include "base/strings.h"

namespace vellumar::certutil {

VELLUMAR_JSON_DEFINE(CertSummary)
VELLUMAR_JSON_DEFINE(P12Info)

std::string FingerprintMD5(std::string_view der) {
  return base::HexEncode(crypto::Digest(crypto::Hash::MD5, der));
}
std::string FingerprintSHA1(std::string_view der) {
  return base::HexEncode(crypto::Digest(crypto::Hash::SHA1, der));
}
std::string FingerprintSHA256(std::string_view der) {
  return base::HexEncode(crypto::Digest(crypto::Hash::SHA256, der));
}

// Upper-cases the trimmed text and cuts it into pairs from the left, so "ab12cd" becomes
// "AB:12:CD". The input is not checked to be hex, and with an odd length the last group is a
// single character: "abc" gives "AB:C".
std::string FormatColonHex(std::string_view hex) {
  std::string s = base::ToUpper(base::TrimSpace(hex));
  if (s.size() < 2) return s;
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    if (i) out += ':';
    out.append(s, i, 2);
  }
  return out;
}

// Returns an empty string when the key cannot be encoded, so callers must treat empty as "no key
// text".
std::string PublicKeyPEM(const crypto::Certificate& cert) {
  auto der = cert.PublicKey().PublicDER();
  if (!der.ok() || der->empty()) {
    ERR_clear_error();
    return {};
  }
  return crypto::PEMEncode("PUBLIC KEY", *der);
}

KeyDetails certKeyDetails(const crypto::Key& key) {
  KeyDetails d;
  switch (key.type()) {
    case crypto::KeyType::RSA: {
      d.Algorithm = "RSA";
      d.Bits = key.bits();
      // Starting from null makes OpenSSL allocate the number, which this function then owns.
      // BN_free accepts null, so the failure path needs no separate branch.
      BIGNUM* e = nullptr;
      if (EVP_PKEY_get_bn_param(key.native(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 && e) {
        BN_ULONG w = BN_get_word(e);
        // An exponent too large for a machine word is reported as 0 rather
        // than truncated.
        if (w != static_cast<BN_ULONG>(-1) && w <= static_cast<BN_ULONG>(INT64_MAX))
          d.Exponent = static_cast<int64_t>(w);
      }
      BN_free(e);
      break;
    }
    case crypto::KeyType::EC: {
      d.Algorithm = "ECDSA";
      char group[80] = {0};
      size_t glen = 0;
      // The size is filled in only when the curve has a name; an EC key without one still reports
      // "ECDSA" but leaves Bits at its default.
      if (EVP_PKEY_get_utf8_string_param(key.native(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                         sizeof group, &glen) == 1 && glen > 0) {
        d.Bits = key.bits();
      }
      break;
    }
    case crypto::KeyType::Ed25519:
      d.Algorithm = "Ed25519";
      d.Bits = 256;
      break;
    default: break;
  }
  ERR_clear_error();
  return d;
}

// Gives the serial without leading zeros, since BN_bn2hex pads to whole bytes: "0A3F" becomes
// "A3F". A zero serial gives "0", and a negative one keeps its minus sign, which is taken off
// first so that the zeros behind it can be stripped.
std::string SerialHex(const crypto::Certificate& cert) {
  if (!cert) return {};
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.native());
  if (!serial) return {};
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) {
    ERR_clear_error();
    return {};
  }
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return {};
  std::string s(hex);
  OPENSSL_free(hex);
  bool neg = !s.empty() && s[0] == '-';
  std::string digits = neg ? s.substr(1) : s;
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  return neg ? "-" + digits : digits;
}

namespace {

// The text is built from an explicit length, so a NUL byte inside a value is kept and does not cut
// it short.
std::string entryText(const X509_NAME_ENTRY* e) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  if (!data) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    // Not a string type: keep the raw bytes.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Values of one attribute type, in encoding order.
std::vector<std::string> nameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  if (!name) return out;
  // The search resumes after the given index, so -1 is needed to include entry 0. A negative
  // result ends the loop.
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0)
    out.push_back(entryText(X509_NAME_get_entry(name, idx)));
  return out;
}

std::string firstValue(const X509_NAME* name, int nid) {
  auto v = nameValues(name, nid);
  return v.empty() ? std::string() : v.front();
}

// The common name as the usual readers take it: the last CN value.
std::string commonName(const X509_NAME* name) {
  auto v = nameValues(name, NID_commonName);
  return v.empty() ? std::string() : v.back();
}

std::string escapeDNValue(std::string_view v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    char c = v[k];
    bool esc = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';': esc = true; break;
      case ' ': esc = k == 0 || k == v.size() - 1; break;
      case '#': esc = k == 0; break;
      default: break;
    }
    if (esc) out += '\\';
    out += c;
  }
  return out;
}

// An empty result tells SubjectDN to write the dotted object identifier and the hex form of the
// value.
std::string_view shortTypeName(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_organizationalUnitName: return "OU";
    case NID_organizationName: return "O";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_countryName: return "C";
    case NID_streetAddress: return "STREET";
    case NID_postalCode: return "POSTALCODE";
    case NID_serialNumber: return "SERIALNUMBER";
    default: return {};
  }
}

// Writes "#" and then the hex of the value's full DER encoding, tag and length included: a
// PrintableString "ab" gives "#13026162". If encoding fails, the bare "#" remains.
std::string entryDERHex(const X509_NAME_ENTRY* e) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  if (!data) return "#";
  ASN1_TYPE* t = ASN1_TYPE_new();
  std::string out = "#";
  // ASN1_TYPE_set1 stores a copy, so freeing t below leaves the certificate's own string intact.
  if (t && ASN1_TYPE_set1(t, ASN1_STRING_type(data), data) == 1) {
    unsigned char* buf = nullptr;
    int n = i2d_ASN1_TYPE(t, &buf);
    if (n > 0) {
      out += base::HexEncode(std::string_view(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
      OPENSSL_free(buf);
    }
  }
  ASN1_TYPE_free(t);
  ERR_clear_error();
  return out;
}

base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test has to come first, because ASN1_TIME_to_tm takes null to mean the current time
  // and a missing date would come back as now.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return {};
  }
  // struct tm counts years from 1900 and months from 0, so 125 and 0 stand for January 2025.
  return base::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
}

}  // namespace

// Writes the subject with its last encoded name part first: C=US, O=Org, CN=App in the certificate
// gives "CN=App,O=Org,C=US". Attributes that share one part are joined with "+" and keep their
// encoded order.
std::string SubjectDN(const crypto::Certificate& cert) {
  if (!cert) return {};
  const X509_NAME* name = X509_get_subject_name(cert.native());
  int count = X509_NAME_entry_count(name);
  if (count <= 0) return {};
  // Group entries by their relative distinguished name.
  std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
  int lastSet = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(e);
    // Entries of one name part carry the same set number, so a change of number opens a new group:
    // sets 0, 1, 1, 2 make three groups.
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    rdns.back().push_back(e);
    lastSet = set;
  }
  std::string out;
  // The decrement sits in the test, so the unsigned index stops after group 0 and is never used
  // after wrapping.
  for (size_t r = rdns.size(); r-- > 0;) {
    if (!out.empty()) out += ',';
    for (size_t j = 0; j < rdns[r].size(); ++j) {
      const X509_NAME_ENTRY* e = rdns[r][j];
      if (j) out += '+';
      const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
      std::string_view type = shortTypeName(OBJ_obj2nid(obj));
      if (!type.empty()) {
        out += type;
        out += '=';
        out += escapeDNValue(entryText(e));
      } else {
        char oid[128] = {0};
        // The final 1 asks for the numeric dotted form even when OpenSSL knows a name for the
        // object.
        OBJ_obj2txt(oid, sizeof oid, obj, 1);
        out += oid;
        out += '=';
        out += entryDERHex(e);
      }
    }
  }
  return out;
}

std::vector<std::string> SubjectOrganizations(const crypto::Certificate& cert) {
  if (!cert) return {};
  return nameValues(X509_get_subject_name(cert.native()), NID_organizationName);
}

std::vector<std::string> SubjectOrgUnits(const crypto::Certificate& cert) {
  if (!cert) return {};
  return nameValues(X509_get_subject_name(cert.native()), NID_organizationalUnitName);
}

P12Info InspectCert(const crypto::Certificate& cert) {
  P12Info info;
  if (!cert) return info;
  // The fingerprints cover the whole encoded certificate, signature included, so a reissued
  // certificate with the same key and names still gets different ones.
  const std::string& der = cert.DER();
  info.MD5 = FingerprintMD5(der);
  info.MD5Colon = FormatColonHex(info.MD5);
  info.SHA1 = FingerprintSHA1(der);
  info.SHA1Colon = FormatColonHex(info.SHA1);
  info.SHA256 = FingerprintSHA256(der);
  info.SHA256Colon = FormatColonHex(info.SHA256);
  info.SerialNo = SerialHex(cert);
  info.SubjectDN = SubjectDN(cert);
  const X509_NAME* subject = X509_get_subject_name(cert.native());
  info.CommonName = commonName(subject);
  // Only the issuer's common name is kept; an issuer without one leaves this empty.
  info.Issuer = commonName(X509_get_issuer_name(cert.native()));
  info.NotBefore = asn1Time(X509_get0_notBefore(cert.native()));
  info.NotAfter = asn1Time(X509_get0_notAfter(cert.native()));
  info.PublicKeyPEM = PublicKeyPEM(cert);
  info.Organization = firstValue(subject, NID_organizationName);
  auto units = nameValues(subject, NID_organizationalUnitName);
  if (!units.empty()) info.OrgUnit = units.front();
  info.Locality = firstValue(subject, NID_localityName);
  info.Province = firstValue(subject, NID_stateOrProvinceName);
  info.Country = firstValue(subject, NID_countryName);
  auto details = certKeyDetails(cert.PublicKey());
  info.KeyAlgorithm = details.Algorithm;
  info.KeyBits = details.Bits;
  info.KeyExponent = details.Exponent;
  // The first unit that is exactly 10 bytes long becomes the team ID; its characters are not
  // checked. Units "Dev" and "ABCDE12345" give OrgUnit "Dev" and TeamID "ABCDE12345".
  for (const auto& u : units) {
    if (u.size() == 10) {
      info.TeamID = u;
      break;
    }
  }
  ERR_clear_error();
  return info;
}

// Takes the moment as a parameter, so DaysLeft and Expired are both judged against the same
// instant and can be reproduced for a fixed time.
CertSummary SummarizeCertAt(const crypto::Certificate& cert, base::Time now) {
  P12Info info = InspectCert(cert);
  CertSummary s;
  s.CommonName = info.CommonName;
  s.Organization = info.Organization;
  s.OrgUnit = info.OrgUnit;
  s.TeamID = info.TeamID;
  s.SerialNo = info.SerialNo;
  s.NotBefore = info.NotBefore;
  s.NotAfter = info.NotAfter;
  // Seconds rather than Time::Sub: a validity end in year 9999 is beyond
  // what a nanosecond count can hold.
  double secs = static_cast<double>(info.NotAfter.UnixSeconds() - now.UnixSeconds()) +
                (info.NotAfter.Nanosecond() - now.Nanosecond()) / 1e9;
  double hours = secs / 3600.0;
  // Rounds toward zero: 36 hours left gives 1, while 12 hours left and 12 hours past the end both
  // give 0. Expired is what tells those last two apart.
  s.DaysLeft = static_cast<int64_t>(std::trunc(hours / 24.0));
  // The comparison is strict, so a certificate is not yet expired at the exact moment of NotAfter.
  s.Expired = now.After(info.NotAfter);
  s.MD5 = info.MD5;
  s.MD5Colon = info.MD5Colon;
  s.SHA1 = info.SHA1;
  s.SHA1Colon = info.SHA1Colon;
  s.SHA256 = info.SHA256;
  s.SHA256Colon = info.SHA256Colon;
  s.KeyBits = info.KeyBits;
  s.KeyAlgorithm = info.KeyAlgorithm;
  s.KeyExponent = info.KeyExponent;
  s.PublicKeyPEM = info.PublicKeyPEM;
  s.Issuer = info.Issuer;
  return s;
}

CertSummary SummarizeCert(const crypto::Certificate& cert) {
  return SummarizeCertAt(cert, base::Time::Now());
}

}  // namespace vellumar::certutil
