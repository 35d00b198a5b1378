// Device delivery: push-test channels with their device tokens, the log of
// sent test pushes, UDID capture sessions and uploaded files. Nothing here
// comes from App Store Connect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace vellumar::model {

inline constexpr std::string_view kPushAuthCert = "cert";    // TLS client certificate
inline constexpr std::string_view kPushAuthToken = "token";  // token signed with a .p8 key
inline constexpr std::string_view kPushEnvProduction = "production";
inline constexpr std::string_view kPushEnvSandbox = "sandbox";
inline constexpr std::string_view kPushStatusDelivered = "DELIVERED";
inline constexpr std::string_view kPushStatusFailed = "FAILED";

// A device token of a push channel.
struct PushDevice {
  std::string ID;
  std::string Token;  // blanks removed, lower case
  std::string Name;
  std::vector<std::string> Tags;
  base::Time CreatedAt;

  bool operator==(const PushDevice&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &PushDevice::ID),
        Field("token", &PushDevice::Token),
        Field("name", &PushDevice::Name),
        Field("tags", &PushDevice::Tags, OmitEmpty),
        Field("created_at", &PushDevice::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(PushDevice);

// A push-test channel for one app. The channel's .p8 key is no member: the
// store keeps it in its push-secret map under the channel's ID.
struct PushChannel {
  std::string ID;
  std::string Name;
  std::string CertID;
  std::string AuthMode;
  std::string KeyID;
  std::string TeamID;
  bool HasKey = false;
  std::string Env;
  std::string BundleID;
  std::vector<std::string> Tags;
  base::Time CreatedAt;
  std::vector<PushDevice> Devices;

  bool operator==(const PushChannel&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &PushChannel::ID),
        Field("name", &PushChannel::Name),
        Field("cert_id", &PushChannel::CertID, OmitEmpty),
        Field("auth_mode", &PushChannel::AuthMode, OmitEmpty),
        Field("key_id", &PushChannel::KeyID, OmitEmpty),
        Field("team_id", &PushChannel::TeamID, OmitEmpty),
        Field("has_key", &PushChannel::HasKey, OmitEmpty),
        Field("env", &PushChannel::Env),
        Field("bundle_id", &PushChannel::BundleID),
        Field("tags", &PushChannel::Tags, OmitEmpty),
        Field("created_at", &PushChannel::CreatedAt),
        Field("devices", &PushChannel::Devices, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(PushChannel);

// One sent test push.
struct PushRecord {
  std::string ID;
  std::string ChannelID;
  std::string DeviceID;  // empty when the token was given directly
  std::string Token;
  std::string Title;
  std::string Body;
  std::string Env;
  std::string Status;
  std::string Error;
  base::Time CreatedAt;

  bool operator==(const PushRecord&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &PushRecord::ID),
        Field("channel_id", &PushRecord::ChannelID),
        Field("device_id", &PushRecord::DeviceID),
        Field("token", &PushRecord::Token),
        Field("title", &PushRecord::Title),
        Field("body", &PushRecord::Body),
        Field("env", &PushRecord::Env),
        Field("status", &PushRecord::Status),
        Field("error", &PushRecord::Error, OmitEmpty),
        Field("created_at", &PushRecord::CreatedAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(PushRecord);

inline constexpr std::string_view kUDIDWaiting = "WAITING";
inline constexpr std::string_view kUDIDCompleted = "COMPLETED";
inline constexpr std::string_view kUDIDCancelled = "CANCELLED";
inline constexpr std::string_view kUDIDExpired = "EXPIRED";
// How long the engine keeps a capture session open.
inline constexpr int64_t kUDIDSessionSeconds = 10 * 60;

// A session that captures a device's UDID through an enrolment profile.
struct UDIDSession {
  std::string ID;
  std::string Code;  // 6 upper-case hexadecimal characters
  std::string State;
  std::string UDID;
  std::string DeviceName;
  std::string Product;
  std::string Serial;
  std::string Version;
  base::Time CreatedAt;
  base::Time ExpiresAt;

  bool operator==(const UDIDSession&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &UDIDSession::ID),
        Field("code", &UDIDSession::Code),
        Field("state", &UDIDSession::State),
        Field("udid", &UDIDSession::UDID, OmitEmpty),
        Field("device_name", &UDIDSession::DeviceName, OmitEmpty),
        Field("product", &UDIDSession::Product, OmitEmpty),
        Field("serial", &UDIDSession::Serial, OmitEmpty),
        Field("version", &UDIDSession::Version, OmitEmpty),
        Field("created_at", &UDIDSession::CreatedAt),
        Field("expires_at", &UDIDSession::ExpiresAt),
    };
  }
};
VELLUMAR_JSON_DECLARE(UDIDSession);

// File kinds as the inspection's kind detection names them.
inline constexpr std::string_view kFileKindIPA = "ipa";
inline constexpr std::string_view kFileKindPKG = "pkg";
inline constexpr std::string_view kFileKindP12 = "p12";
inline constexpr std::string_view kFileKindCer = "cer";
inline constexpr std::string_view kFileKindMobileProvision = "mobileprovision";
inline constexpr std::string_view kFileKindPlist = "plist";
inline constexpr std::string_view kFileKindZip = "zip";
inline constexpr std::string_view kFileKindUnknown = "unknown";

// A file uploaded into the data folder. Its path travels only in the state
// document's side map "file_paths".
struct FileRecord {
  std::string ID;
  std::string Name;  // base name as uploaded
  std::string Kind;
  int64_t Size = 0;
  // Never in JSON: where the file lies on disk.
  std::string Path;
  base::Time CreatedAt;

  bool operator==(const FileRecord&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("id", &FileRecord::ID),
        Field("name", &FileRecord::Name),
        Field("kind", &FileRecord::Kind),
        Field("size", &FileRecord::Size),
        Field("created_at", &FileRecord::CreatedAt),
    };
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&FileRecord::Path}; }
};
VELLUMAR_JSON_DECLARE(FileRecord);

// The name under which an upload is stored in the data folder's "files"
// folder: ID + "_" + Name. Used for records that have no stored path.
std::string DefaultFileName(const FileRecord& f);

}  // namespace vellumar::model
