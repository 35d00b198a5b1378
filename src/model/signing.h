// Signing resources of the active team: certificates, the certificate-type
// catalogue row, provisioning profiles, test devices and bundle IDs.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace vellumar::model {

inline constexpr std::string_view kPlatformIOS = "IOS";
inline constexpr std::string_view kPlatformMacOS = "MAC_OS";
inline constexpr std::string_view kPlatformUniversal = "UNIVERSAL";
inline constexpr std::string_view kPlatformTvOS = "TV_OS";

inline constexpr std::string_view kCertStatusIssued = "ISSUED";
inline constexpr std::string_view kCertStatusRevoked = "REVOKED";
inline constexpr std::string_view kCertStatusExpired = "EXPIRED";

// A signing certificate, with its private key when this system made it.
// The secret members are kept out of the JSON form; the state document
// carries them in its side map "cert_secrets".
struct Certificate {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string Type;
  std::string Platform;
  std::string Status;
  std::string SerialNo;
  base::Time ExpiresAt;
  base::Time CreatedAt;
  bool HasP12 = false;
  bool HasCer = false;
  bool CloudBackedUp = false;
  std::string BundleID;
  // Never in JSON.
  std::string P12Base64;  // PKCS#12 file, standard base64
  std::string CerBase64;  // DER certificate, standard base64
  std::string Password;   // password of the PKCS#12 file
  // PKCS#8 PEM of the private key of a certificate Apple issued but that
  // could not be packed with it yet (no certificate came back); paired into
  // a PKCS#12 with Password once a refresh brings the certificate.
  std::string PendingKeyPEM;

  bool operator==(const Certificate&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Certificate::ID),
        Field("name", &Certificate::Name),
        Field("display_name", &Certificate::DisplayName),
        Field("type", &Certificate::Type),
        Field("platform", &Certificate::Platform),
        Field("status", &Certificate::Status),
        Field("serial_no", &Certificate::SerialNo),
        Field("expires_at", &Certificate::ExpiresAt),
        Field("created_at", &Certificate::CreatedAt),
        Field("has_p12", &Certificate::HasP12),
        Field("has_cer", &Certificate::HasCer),
        Field("cloud_backed_up", &Certificate::CloudBackedUp),
        Field("bundle_id", &Certificate::BundleID, OmitEmpty),
    };
  }
  static constexpr auto JsonKeptOut() {
    return std::tuple{&Certificate::P12Base64, &Certificate::CerBase64, &Certificate::Password,
                      &Certificate::PendingKeyPEM};
  }
};
VELLUMAR_JSON_DECLARE(Certificate);

// The private key of a certificate that left the certificate list (another
// account or team became active, or Apple stopped listing it): its PKCS#12
// and password, or a key still waiting for its certificate. Apple keeps no
// copy, so it is kept here until a refresh lists the certificate again.
// Only the state document holds it: never a reply, never a log line.
struct ArchivedKey {
  std::string CertID;
  std::string SerialNo;  // upper-case hex, as the certificate's
  std::string P12Base64;
  std::string Password;
  std::string PendingKeyPEM;
  std::string BundleID;
  bool CloudBackedUp = false;
  base::Time CreatedAt;

  bool operator==(const ArchivedKey&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("cert_id", &ArchivedKey::CertID),
        Field("serial_no", &ArchivedKey::SerialNo, OmitEmpty),
        Field("p12", &ArchivedKey::P12Base64, OmitEmpty),
        Field("password", &ArchivedKey::Password, OmitEmpty),
        Field("key", &ArchivedKey::PendingKeyPEM, OmitEmpty),
        Field("bundle_id", &ArchivedKey::BundleID, OmitEmpty),
        Field("cloud_backed_up", &ArchivedKey::CloudBackedUp, OmitEmpty),
        Field("created_at", &ArchivedKey::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(ArchivedKey);

inline constexpr std::string_view kCertGroupDevelopment = "Development";
inline constexpr std::string_view kCertGroupDistribution = "Distribution";
inline constexpr std::string_view kCertGroupServices = "Services";

// One row of the certificate-type catalogue served for the certificate form;
// never stored in the state. Its "needsOwner" is the one camel-case key of
// the whole model.
struct CertificateType {
  std::string Name;
  std::string Title;
  std::string Group;
  std::string Platform;
  bool NeedsOwner = false;

  bool operator==(const CertificateType&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("name", &CertificateType::Name),
        Field("title", &CertificateType::Title),
        Field("group", &CertificateType::Group),
        Field("platform", &CertificateType::Platform),
        Field("needsOwner", &CertificateType::NeedsOwner),
    };
  }
};
VELLUMAR_JSON_DECLARE(CertificateType);

inline constexpr std::string_view kProfileStatusActive = "ACTIVE";

// A provisioning profile. The profile file itself travels only in the state
// document's side map "profile_content".
struct Profile {
  std::string ID;
  std::string Name;
  std::string BundleIDID;
  std::string BundleID;
  std::string Type;
  std::string Platform;
  std::string Status;
  std::string UUID;
  base::Time ExpiresAt;
  base::Time CreatedAt;
  std::vector<std::string> DeviceIDs;
  std::vector<std::string> CertificateIDs;
  // Never in JSON: the .mobileprovision bytes, standard base64.
  std::string ContentBase64;

  bool operator==(const Profile&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &Profile::ID),
        Field("name", &Profile::Name),
        Field("bundle_id_id", &Profile::BundleIDID),
        Field("bundle_id", &Profile::BundleID),
        Field("type", &Profile::Type),
        Field("platform", &Profile::Platform),
        Field("status", &Profile::Status),
        Field("uuid", &Profile::UUID),
        Field("expires_at", &Profile::ExpiresAt),
        Field("created_at", &Profile::CreatedAt),
        Field("device_ids", &Profile::DeviceIDs),
        Field("certificate_ids", &Profile::CertificateIDs),
    };
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&Profile::ContentBase64}; }
};
VELLUMAR_JSON_DECLARE(Profile);

// A profile is usable when it is "ACTIVE" or carries no status at all.
bool ProfileUsable(const Profile& p);

inline constexpr std::string_view kDeviceStatusEnabled = "ENABLED";
inline constexpr std::string_view kDeviceStatusDisabled = "DISABLED";

// A registered test device. Enabled and Status change together: set both
// through SetDeviceEnabled.
struct Device {
  std::string ID;
  std::string Name;
  std::string UDID;
  std::string Platform;
  std::string Status;
  bool Enabled = false;
  std::string Model;
  base::Time CreatedAt;

  bool operator==(const Device&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Device::ID),
        Field("name", &Device::Name),
        Field("udid", &Device::UDID),
        Field("platform", &Device::Platform),
        Field("status", &Device::Status),
        Field("enabled", &Device::Enabled),
        Field("model", &Device::Model, OmitEmpty),
        Field("created_at", &Device::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(Device);

// Sets Status to "ENABLED" or "DISABLED" and Enabled to match.
void SetDeviceEnabled(Device& d, bool enabled);

// A bundle ID (App ID) with its enabled capability type names.
struct Bundle {
  std::string ID;
  std::string Identifier;
  std::string Name;
  std::vector<std::string> Capabilities;
  base::Time CreatedAt;

  bool operator==(const Bundle&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &Bundle::ID),
        Field("identifier", &Bundle::Identifier),
        Field("name", &Bundle::Name),
        Field("capabilities", &Bundle::Capabilities),
        Field("created_at", &Bundle::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(Bundle);

}  // namespace vellumar::model
