#include "engine/core/error_reasons.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace vellumar::engine {

namespace {

// How an entry's text is matched against a message.
enum class Match {
  Exact,     // the whole message
  Prefix,    // the message starts with the text (what follows names a value)
  Contains,  // the message holds the text (a cause wrapped into another text)
};

struct Entry {
  Match match;
  std::string_view text;
  std::string_view reason;
  std::string_view field;
  // With Prefix: the message must also end with this (the value sits between).
  std::string_view suffix = {};
};

// The refusal texts the engine writes, first match wins. The texts are the
// handlers' own (engine/*/*.cpp); a handler that rewords one keeps the
// reason only by changing the entry too, which the engine's tests check for
// the refusals the console relies on.
constexpr std::array kTable = {
    // Who is signed in, and with what. The engine's sentinel errors reach the
    // writer wrapped in the text of the step that met them.
    Entry{Match::Contains, "请先登录账号", "not_signed_in", ""},
    Entry{Match::Exact, "no active account", "not_signed_in", ""},
    Entry{Match::Contains, "免费个人账号不支持此付费开发者功能", "free_team_unsupported", ""},
    Entry{Match::Prefix, "免费个人账号不支持", "free_team_unsupported", ""},
    Entry{Match::Prefix, "所选备用账号为免费个人账号", "free_team_unsupported", ""},
    Entry{Match::Contains, "当前账号没有可用的 App Store Connect API Key", "no_api_key", ""},
    Entry{Match::Contains, "当前账号没有 Apple Developer Portal 会话 Cookie", "no_portal_session", ""},
    Entry{Match::Contains, "当前免费个人账号尚未完成 Apple ID 登录认证", "free_team_not_signed_in", ""},
    Entry{Match::Contains, "Apple 上游凭证校验未通过", "credential_check_failed", ""},
    Entry{Match::Prefix, "App Store Connect 官方 API Key 不支持直接创建 App", "no_web_session", ""},
    Entry{Match::Exact, "验证会话已过期，请重新登录", "session_expired", ""},
    Entry{Match::Exact, "invalid verification code", "invalid_verification_code", "code"},
    Entry{Match::Exact, "Apple ID is required", "required", "apple_id"},
    Entry{Match::Exact, "Apple ID 密码或 App 专用密码不能为空", "required", "password"},
    Entry{Match::Exact, "API Key 登录需要 Key ID 和 Issuer ID", "required", "key_id"},
    Entry{Match::Prefix, "无效的 .p8 私钥：", "invalid_private_key", "p8"},
    Entry{Match::Prefix, "invalid proxy URL", "invalid_proxy_url", "proxy"},
    // Signing assets.
    Entry{Match::Exact, "invalid bundle identifier: use reverse-DNS, e.g. com.company.app", "invalid_bundle_id",
          "identifier"},
    Entry{Match::Prefix, "bundle identifier already exists: ", "bundle_id_taken", "identifier"},
    Entry{Match::Exact, "invalid UDID", "invalid_udid", "udid"},
    Entry{Match::Prefix, "device already registered: ", "device_taken", "udid"},
    Entry{Match::Exact, "already registered", "device_taken", "udid"},
    Entry{Match::Prefix, "confirm must be true", "confirm_required", "confirm"},
    Entry{Match::Prefix, "years must be at most ", "years_out_of_range", "years"},
    Entry{Match::Contains, "decryption password incorrect", "p12_password_incorrect", "password"},
    Entry{Match::Prefix, "该证书由 Apple Developer 远端签发且本机未保存私钥", "no_private_key", ""},
    Entry{Match::Exact, "certificate has no p12 payload", "no_private_key", ""},
    Entry{Match::Prefix, "该描述文件暂无可下载的 .mobileprovision 载荷", "profile_not_downloadable", ""},
    Entry{Match::Exact, "该描述文件的 .mobileprovision 内容为空", "profile_not_downloadable", ""},
    // Apps, versions and builds.
    Entry{Match::Prefix, "sku already exists", "sku_taken", "sku"},
    Entry{Match::Prefix, "version ", "version_taken", "version_string", " already exists"},
    Entry{Match::Exact, "at least one localization is required before submission", "localization_required", ""},
    Entry{Match::Prefix, "该构建仍在 Apple 处理中", "build_processing", ""},
    Entry{Match::Exact, "only .ipa or .pkg files can be attached as a build", "unsupported_file", "file_id"},
    Entry{Match::Exact, "screenshots must be PNG or JPEG", "unsupported_image", "file"},
    Entry{Match::Exact, "review screenshot must be PNG or JPEG", "unsupported_image", "file"},
    Entry{Match::Contains, " do not match target ", "asset_size_mismatch", "file"},
    Entry{Match::Prefix, "cannot place ", "asset_count_exceeded", "asset_ids"},
    // Purchases, prices and territories.
    Entry{Match::Prefix, "product_id already exists: ", "product_id_taken", "product_id"},
    Entry{Match::Exact, "unsupported IAP type", "unsupported_iap_type", "type"},
    Entry{Match::Prefix, "自动续期订阅需在 App Store Connect 订阅组内创建", "subscription_needs_group", "type"},
    Entry{Match::Prefix, "未在 ", "no_matching_price", "price_point", "价格等级"},
    Entry{Match::Prefix, "territories: App Store Connect lists no territory", "unknown_territory", "territories"},
    Entry{Match::Prefix, "territories is empty", "territories_required", "territories"},
    Entry{Match::Exact, "available_in_new_territories can only be set when availability is first created",
          "new_territories_fixed", "available_in_new_territories"},
    // TestFlight, reviews, push.
    Entry{Match::Exact, "valid email is required", "invalid_email", "email"},
    Entry{Match::Exact, "type must be INTERNAL or EXTERNAL", "invalid_group_type", "type"},
    Entry{Match::Exact, "invalid device token", "invalid_device_token", "token"},
    Entry{Match::Prefix, "push payload is ", "push_payload_too_large", "body"},
    Entry{Match::Exact, "file field is required", "required", "file"},
    // Metadata.
    Entry{Match::Prefix, "未配置翻译服务", "translation_unconfigured", ""},
};

bool isMemberName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool matches(const Entry& e, std::string_view m) {
  switch (e.match) {
    case Match::Exact: return m == e.text;
    case Match::Contains: return m.find(e.text) != std::string_view::npos;
    case Match::Prefix:
      if (!m.starts_with(e.text)) return false;
      return e.suffix.empty() || (m.size() >= e.text.size() + e.suffix.size() && m.ends_with(e.suffix));
  }
  return false;
}

// "name is too long: 300 characters, at most 256" (and the byte-counted
// form of long texts): the member leads the text.
bool tooLong(std::string_view m, ErrorReason& out) {
  auto at = m.find(" is too long: ");
  if (at == std::string_view::npos) return false;
  out.reason = reasons::kTextTooLong;
  if (isMemberName(m.substr(0, at))) out.field = m.substr(0, at);
  return true;
}

// "locale is required", "locale and name are required": the first member
// named is the one a form shows it at; "title or body is required" and
// lists name no one member.
bool required(std::string_view m, ErrorReason& out) {
  std::string_view head;
  if (m.ends_with(" is required")) head = m.substr(0, m.size() - 12);
  else if (m.ends_with(" are required")) head = m.substr(0, m.size() - 13);
  else return false;
  out.reason = reasons::kRequired;
  auto space = head.find(' ');
  std::string_view first = head.substr(0, space);
  if (isMemberName(first) &&
      (space == std::string_view::npos || (head.substr(space).starts_with(" and ") && isMemberName(head.substr(space + 5)))))
    out.field = first;
  return true;
}

}  // namespace

ErrorReason reasonOf(std::string_view message) {
  std::string_view m = base::TrimSpace(message);
  for (const auto& e : kTable)
    if (matches(e, m)) return {std::string(e.reason), std::string(e.field)};
  ErrorReason out;
  if (tooLong(m, out) || required(m, out)) return out;
  return {};
}

const std::vector<std::string_view>& allErrorReasons() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v{reasons::kRequired, reasons::kTextTooLong};
    for (const auto& e : kTable)
      if (std::find(v.begin(), v.end(), e.reason) == v.end()) v.push_back(e.reason);
    std::sort(v.begin(), v.end());
    return v;
  }();
  return all;
}

}  // namespace vellumar::engine
