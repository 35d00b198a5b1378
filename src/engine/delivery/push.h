// The push test console: channels (certificate or token authenticated),
// their device tokens and tags, sends with their history, and the
// app-side token registration (push.cpp): the handler family, its request
// bodies and the shared token and tag normal forms.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/context.h"
#include "json/record.h"
#include "model/device.h"
#include "model/signing.h"

namespace vellumar::engine {

inline constexpr size_t kPushMinTokenBytes = 32;
inline constexpr size_t kPushHistoryMax = 500;
inline constexpr size_t kPushSendWorkers = 8;
// Tags a channel or a device holds, after normalizeTags: what a console
// shows and filters by, not a store for arbitrary lists.
inline constexpr size_t kPushTagsMax = 64;

// Blanks removed anywhere, trimmed, lower case.
std::string normalizePushToken(std::string_view token);
// Each text split with splitTags; the first spelling of each tag (compared
// without case) kept, in order of first appearance.
std::vector<std::string> normalizeTags(const std::vector<std::string>& inputs);

struct pushUnlockRequest {
  std::string CertID, Password;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("cert_id", &pushUnlockRequest::CertID), Field("password", &pushUnlockRequest::Password)};
  }
};
VELLUMAR_JSON_DECLARE(pushUnlockRequest);

struct pushChannelRequest {
  std::string Name, CertID, AuthMode, KeyID, TeamID, P8;
  bool UseAccountKey = false;
  std::string Env, BundleID;
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = pushChannelRequest;
    return std::tuple{Field("name", &R::Name),         Field("cert_id", &R::CertID),
                      Field("auth_mode", &R::AuthMode), Field("key_id", &R::KeyID),
                      Field("team_id", &R::TeamID),     Field("p8", &R::P8),
                      Field("use_account_key", &R::UseAccountKey), Field("env", &R::Env),
                      Field("bundle_id", &R::BundleID), Field("tags", &R::Tags)};
  }
};
VELLUMAR_JSON_DECLARE(pushChannelRequest);

struct pushDeviceRequest {
  std::string Token, Name;
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("token", &pushDeviceRequest::Token), Field("name", &pushDeviceRequest::Name),
                      Field("tags", &pushDeviceRequest::Tags)};
  }
};
VELLUMAR_JSON_DECLARE(pushDeviceRequest);

struct pushSendRequest {
  std::string Title, Body, DeviceID;
  std::vector<std::string> DeviceIDs;
  std::string Tag;
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = pushSendRequest;
    return std::tuple{Field("title", &R::Title),          Field("body", &R::Body), Field("device_id", &R::DeviceID),
                      Field("device_ids", &R::DeviceIDs), Field("tag", &R::Tag),   Field("tags", &R::Tags)};
  }
};
VELLUMAR_JSON_DECLARE(pushSendRequest);

struct pushRegisterRequest {
  std::string ChannelID, BundleID, Token, Name, Env;
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = pushRegisterRequest;
    return std::tuple{Field("channel_id", &R::ChannelID), Field("bundle_id", &R::BundleID),
                      Field("token", &R::Token),          Field("name", &R::Name),
                      Field("env", &R::Env),              Field("tags", &R::Tags)};
  }
};
VELLUMAR_JSON_DECLARE(pushRegisterRequest);

// Channels, their devices, sends, history and registration.
class PushHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handlePushEligibleCerts(net::ResponseWriter& w, net::Request& r);
  void handlePushUnlockCert(net::ResponseWriter& w, net::Request& r);
  void handlePushChannels(net::ResponseWriter& w, net::Request& r);
  void handlePushChannelCreate(net::ResponseWriter& w, net::Request& r);
  void handlePushChannelDelete(net::ResponseWriter& w, net::Request& r);
  void handlePushDevices(net::ResponseWriter& w, net::Request& r);
  void handlePushDeviceCreate(net::ResponseWriter& w, net::Request& r);
  void handlePushDeviceDelete(net::ResponseWriter& w, net::Request& r);
  void handlePushSend(net::ResponseWriter& w, net::Request& r);
  void handlePushHistory(net::ResponseWriter& w, net::Request& r);
  void handlePushRegister(net::ResponseWriter& w, net::Request& r);
  // One delivery (deadline context, token, topic, title, body, sandbox);
  // safe from the send's workers at once.
  using pushSender = std::function<base::Error(const base::Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&, bool)>;
  // An error has been answered when nothing comes back.
  std::optional<pushSender> pushSenderFor(net::ResponseWriter& w, const model::PushChannel& ch,
                                          const model::Certificate* cert);
  bool resolvePushTokenKey(net::ResponseWriter& w, const pushChannelRequest& req, model::PushChannel& ch,
                           std::string& key);
};

}  // namespace vellumar::engine
