// Descriptions of an X.509 certificate for people and for replies: subject
// parts, the developer team id, serial number, validity, fingerprints and
// the public-key facts. Nothing here fails; missing facts stay empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/time.h"
#include "crypto/crypto.h"
#include "json/record.h"

namespace vellumar::certutil {

// The short form attached to every signing certificate a file inspection
// finds.
struct CertSummary {
  std::string CommonName;
  std::string Organization;
  std::string OrgUnit;
  std::string TeamID;
  std::string SerialNo;
  base::Time NotBefore;
  base::Time NotAfter;
  int64_t DaysLeft = 0;
  bool Expired = false;
  std::string MD5;
  std::string MD5Colon;
  std::string SHA1;
  std::string SHA1Colon;
  std::string SHA256;
  std::string SHA256Colon;
  int KeyBits = 0;
  std::string KeyAlgorithm;
  int64_t KeyExponent = 0;
  std::string PublicKeyPEM;
  std::string Issuer;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("common_name", &CertSummary::CommonName),
        Field("organization", &CertSummary::Organization, OmitEmpty),
        Field("organizational_unit", &CertSummary::OrgUnit, OmitEmpty),
        Field("team_id", &CertSummary::TeamID, OmitEmpty),
        Field("serial_no", &CertSummary::SerialNo),
        Field("not_before", &CertSummary::NotBefore),
        Field("not_after", &CertSummary::NotAfter),
        Field("days_left", &CertSummary::DaysLeft),
        Field("expired", &CertSummary::Expired),
        Field("md5", &CertSummary::MD5, OmitEmpty),
        Field("md5_colon", &CertSummary::MD5Colon, OmitEmpty),
        Field("sha1", &CertSummary::SHA1),
        Field("sha1_colon", &CertSummary::SHA1Colon),
        Field("sha256", &CertSummary::SHA256),
        Field("sha256_colon", &CertSummary::SHA256Colon),
        Field("key_bits", &CertSummary::KeyBits),
        Field("key_algorithm", &CertSummary::KeyAlgorithm, OmitEmpty),
        Field("key_exponent", &CertSummary::KeyExponent, OmitEmpty),
        Field("public_key_pem", &CertSummary::PublicKeyPEM, OmitEmpty),
        Field("issuer", &CertSummary::Issuer, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(CertSummary);

// The long form for one certificate file or one PKCS#12 file.
struct P12Info {
  std::string CommonName;
  std::string Organization;
  std::string OrgUnit;
  std::string Locality;
  std::string Province;
  std::string Country;
  std::string SubjectDN;
  std::string TeamID;
  std::string SerialNo;
  base::Time NotBefore;
  base::Time NotAfter;
  std::string MD5;
  std::string MD5Colon;
  std::string SHA1;
  std::string SHA1Colon;
  std::string SHA256;
  std::string SHA256Colon;
  int KeyBits = 0;
  std::string KeyAlgorithm;
  int64_t KeyExponent = 0;
  bool HasPrivate = false;
  bool KeyMatched = false;
  std::string PublicKeyPEM;
  std::string PrivateKeyPEM;
  std::string Issuer;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("common_name", &P12Info::CommonName),
        Field("organization", &P12Info::Organization),
        Field("organizational_unit", &P12Info::OrgUnit, OmitEmpty),
        Field("locality", &P12Info::Locality, OmitEmpty),
        Field("province", &P12Info::Province, OmitEmpty),
        Field("country", &P12Info::Country, OmitEmpty),
        Field("subject_dn", &P12Info::SubjectDN),
        Field("team_id", &P12Info::TeamID),
        Field("serial_no", &P12Info::SerialNo),
        Field("not_before", &P12Info::NotBefore),
        Field("not_after", &P12Info::NotAfter),
        Field("md5", &P12Info::MD5),
        Field("md5_colon", &P12Info::MD5Colon),
        Field("sha1", &P12Info::SHA1),
        Field("sha1_colon", &P12Info::SHA1Colon),
        Field("sha256", &P12Info::SHA256),
        Field("sha256_colon", &P12Info::SHA256Colon),
        Field("key_bits", &P12Info::KeyBits),
        Field("key_algorithm", &P12Info::KeyAlgorithm, OmitEmpty),
        Field("key_exponent", &P12Info::KeyExponent, OmitEmpty),
        Field("has_private", &P12Info::HasPrivate),
        Field("key_matched", &P12Info::KeyMatched),
        Field("public_key_pem", &P12Info::PublicKeyPEM),
        Field("private_key_pem", &P12Info::PrivateKeyPEM, OmitEmpty),
        Field("issuer", &P12Info::Issuer),
    };
  }
};
VELLUMAR_JSON_DECLARE(P12Info);

// Fingerprints over the whole DER encoding, lower-case hex.
std::string FingerprintMD5(std::string_view der);
std::string FingerprintSHA1(std::string_view der);
std::string FingerprintSHA256(std::string_view der);
// "ab12cd" -> "AB:12:CD"; trimmed and upper-cased; shorter than 2 unchanged.
std::string FormatColonHex(std::string_view hex);

// The certificate's public key as a "PUBLIC KEY" PEM block; empty when it
// cannot be encoded.
std::string PublicKeyPEM(const crypto::Certificate& cert);

struct KeyDetails {
  std::string Algorithm;  // "RSA", "ECDSA", "Ed25519" or empty
  int Bits = 0;
  int64_t Exponent = 0;
};
KeyDetails certKeyDetails(const crypto::Key& publicKey);

// The serial number as upper-case hex without leading zeros ("-" before a
// negative one); empty without a serial.
std::string SerialHex(const crypto::Certificate& cert);
// The subject as an RFC 2253 string.
std::string SubjectDN(const crypto::Certificate& cert);
// Every organisation (O) and organisational unit (OU) of the subject, in
// the order the certificate writes them.
std::vector<std::string> SubjectOrganizations(const crypto::Certificate& cert);
std::vector<std::string> SubjectOrgUnits(const crypto::Certificate& cert);

P12Info InspectCert(const crypto::Certificate& cert);
CertSummary SummarizeCert(const crypto::Certificate& cert);
// The same, with "now" given (for DaysLeft and Expired).
CertSummary SummarizeCertAt(const crypto::Certificate& cert, base::Time now);

}  // namespace vellumar::certutil
