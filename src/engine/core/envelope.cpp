#include "engine/core/envelope.h"

#include <algorithm>

#include "apple/asc.h"
#include "base/strings.h"
#include "base/text_cap.h"
#include "engine/core/error_reasons.h"
#include "json/value.h"
#include "json/writer.h"
#include "net/client.h"
#include "store/store.h"

namespace vellumar::engine {

static_assert(kMaxTextChars == base::kMaxTextChars, "the engine and the install server cap texts alike");

const base::Error errNotLoggedIn = base::Error::Sentinel("请先登录账号");
const base::Error errFreeUnsupported = base::Error::Sentinel("免费个人账号不支持此付费开发者功能");
const base::Error errNoASCKey = base::Error::Sentinel(
    "当前账号没有可用的 App Store Connect API Key（.p8）。请在「账号与团队」导入 AuthKey_*.p8 或 "
    "AuthKey_*.json 后重试");
const base::Error errNoPortalSession = base::Error::Sentinel(
    "当前账号没有 Apple Developer Portal 会话 Cookie。请使用 Apple ID / Web Cookie "
    "模式登录或绑定备用 Apple ID 会话后重试");
const base::Error errFreeNotSignedIn = base::Error::Sentinel(
    "当前免费个人账号尚未完成 Apple ID 登录认证。请使用 Apple ID + 密码（或 App "
    "专用密码）登录免费账号后重试");
const base::Error errBuildNumberTaken = base::Error::Sentinel("构建号已被另一个安装包占用");
const base::Error errAppleCredentialCheck = base::Error::Sentinel("Apple 上游凭证校验未通过");
const base::Error errNotFound = base::Error::Sentinel("not found");

namespace {

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

void writeJSONHead(net::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
}

}  // namespace

std::string deriveErrorCode(int status, std::string_view message) {
  std::string m = base::ToLower(message);
  if (containsAny(m, {"2fa", "双重", "two-factor"})) return "NEEDS_2FA";
  if (containsAny(m, {"agreement", "协议"})) return "AGREEMENT_REQUIRED";
  if (containsAny(m, {"invalid password", "bad credentials", "密码错误"})) return "BAD_CREDENTIALS";
  if (containsAny(m, {"请先登录", "session expired", "会话已过期"})) return "SESSION_EXPIRED";
  if (containsAny(m, {"team", "团队"}) && (status == 400 || status == 409)) return "TEAM_REQUIRED";
  switch (status) {
    case 400:
    case 422: return "BAD_REQUEST";
    case 401: return "UNAUTHORIZED";
    case 403: return "FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 408:
    case 504: return "WAIT_TIMEOUT";
    case 409: return "CONFLICT";
    case 429: return "RATE_LIMITED";
    case 501: return "UNSUPPORTED";
    case 502:
    case 503: return "UPSTREAM_ERROR";
    default: break;
  }
  return status < 500 ? "ERROR" : "INTERNAL_ERROR";
}

namespace {
constexpr std::string_view kDataOpen = "{\"data\":";
constexpr std::string_view kDataClose = "}\n";
}  // namespace

void writeDataRaw(net::ResponseWriter& w, int status, std::string_view json) {
  // Sized, and the value written as it stands between the envelope's two
  // ends: a large reply then leaves with its head in one write, without
  // being copied into a body first.
  w.Header().Set("Content-Length", std::to_string(kDataOpen.size() + json.size() + kDataClose.size()));
  writeJSONHead(w, status);
  if (w.Write(kDataOpen)) return;
  if (w.Write(json)) return;
  (void)w.Write(kDataClose);
}

void writeDataEncoded(net::ResponseWriter& w, int status, const store::EncodedJSON& json) {
  w.Header().Set("Content-Length", std::to_string(kDataOpen.size() + json.size() + kDataClose.size()));
  writeJSONHead(w, status);
  if (w.Write(kDataOpen)) return;
  for (std::string_view part : json.parts())
    if (w.Write(part)) return;
  (void)w.Write(kDataClose);
}

namespace {

// The folder the error envelopes of this thread leave out (see
// privateFolderScope); null for none.
thread_local const std::string* privateFolder = nullptr;

std::string shown(std::string_view text) {
  return privateFolder ? withoutFolder(text, *privateFolder) : std::string(text);
}

// The error envelope; members in ascending key order, as every JSON reply
// of the engine. The reason and its field are left out when the message is
// no refusal the engine knows by name.
void writeEnvelope(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                   const std::vector<std::string>& logs, const errorFacts& facts, const ErrorReason& why) {
  const std::string text = shown(message);
  json::Object o{{"code", base::IsBlank(code) ? deriveErrorCode(status, text) : std::string(code)},
                 {"error", text},
                 {"message", text}};
  auto texts = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& t : v) a.push_back(shown(t));
    return a;
  };
  if (!logs.empty()) o["logs"] = texts(logs);
  if (!why.reason.empty()) {
    o["reason"] = why.reason;
    if (!why.field.empty()) o["field"] = why.field;
  }
  if (facts.appleStatus > 0) o["apple_status"] = static_cast<int64_t>(facts.appleStatus);
  if (!facts.appleCode.empty()) o["apple_code"] = facts.appleCode;
  if (facts.retryAfter >= 0) o["retry_after"] = facts.retryAfter;
  if (facts.outcomeUnknown) o["outcome"] = "unknown";
  if (!facts.done.empty()) o["done"] = texts(facts.done);
  std::string body = json::Write(json::Value(std::move(o))).value_or("{}");
  body += '\n';
  writeJSONHead(w, status);
  (void)w.Write(body);
}

}  // namespace

std::string withoutFolder(std::string_view text, const std::string& dir) {
  std::string out(text);
  if (dir.empty()) return out;
  // Either separator may follow it on Windows (a folder typed the Windows
  // way, or a name joined to it the other way).
  for (const std::string& cut : {dir + "/", dir + "\\", " " + dir, dir})
    for (size_t at = out.find(cut); at != std::string::npos; at = out.find(cut, at)) out.erase(at, cut.size());
  return out;
}

privateFolderScope::privateFolderScope(const std::string* dir) : outer_(privateFolder) { privateFolder = dir; }

privateFolderScope::~privateFolderScope() { privateFolder = outer_; }

void writeErrorEnvelope(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                        const std::vector<std::string>& logs, const errorFacts& facts) {
  writeEnvelope(w, status, code, message, logs, facts, reasonOf(message));
}

void writeErrCodeWithLogs(net::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                          const std::vector<std::string>& logs) {
  writeErrorEnvelope(w, status, code, message, logs, {});
}

void writeErrReason(net::ResponseWriter& w, int status, std::string_view reason, std::string_view field,
                    std::string_view message) {
  writeEnvelope(w, status, "", message, {}, {}, {std::string(reason), std::string(field)});
}

void writeErr(net::ResponseWriter& w, int status, std::string_view message) {
  writeErrCodeWithLogs(w, status, "", message, {});
}

std::string textTooLong(std::string_view field, std::string_view value, size_t max) {
  return base::TextTooLong(field, value, max);
}

void writeAuthErr(net::ResponseWriter& w, const base::Error& err) {
  // Credentials that could not be recorded are the engine's failure.
  if (base::Is(err, store::ErrSaveFailed)) return writeErrCodeWithLogs(w, 500, "", err.message(), {});
  // Credentials Apple refused at sign-in are wrong as given: signing in
  // again with the same ones cannot help, unlike a session that ran out.
  if (base::Is(err, errAppleCredentialCheck)) return writeErrCodeWithLogs(w, 401, "BAD_CREDENTIALS", err.message(), {});
  writeErrCodeWithLogs(w, 400, "", err.message(), {});
}

errorFacts appleErrorFacts(const base::Error& err) {
  errorFacts f;
  if (const apple::ASCError* asc = apple::ASCErrorOf(err)) {
    f.appleStatus = asc->Status;
    f.appleCode = asc->Code;
    f.retryAfter = asc->RetryAfter;
  }
  f.outcomeUnknown = net::IsOutcomeUnknown(err);
  return f;
}

void writeAppleErrWithLogs(net::ResponseWriter& w, std::string_view prefix, const base::Error& err,
                           const std::vector<std::string>& logs, const std::vector<std::string>& done) {
  if (!err) return;
  int status;
  std::string message = err.message();
  if (base::Is(err, errNotLoggedIn)) {
    status = 401;
  } else if (base::Is(err, errFreeUnsupported)) {
    status = 403;
  } else if (base::Is(err, errNoASCKey) || base::Is(err, errNoPortalSession) || base::Is(err, errFreeNotSignedIn)) {
    status = 400;
  } else if (base::Is(err, errBuildNumberTaken)) {
    status = 409;
  } else {
    status = 502;
    message = std::string(prefix) + message;
  }
  errorFacts facts = appleErrorFacts(err);
  facts.done = done;
  writeErrorEnvelope(w, status, "", message, logs, facts);
}

namespace {

// Finds where the first JSON value of a stream ends, fed piece by piece.
class FirstValueScanner {
 public:
  // Feeds data; returns the offset just past the value's end within data
  // when the value ended there, else npos.
  size_t feed(std::string_view data) {
    for (size_t i = 0; i < data.size(); i++) {
      char c = data[i];
      if (!started_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        started_ = true;
        if (c == '{' || c == '[') {
          depth_ = 1;
        } else if (c == '"') {
          inString_ = true;
          topString_ = true;
        } else {
          scalar_ = true;
        }
        continue;
      }
      if (inString_) {
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') {
          inString_ = false;
          if (topString_) return i + 1;
        }
        continue;
      }
      if (scalar_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' || c == '{' ||
            c == '[' || c == '"')
          return i;
        continue;
      }
      if (c == '"') inString_ = true;
      else if (c == '{' || c == '[') depth_++;
      else if (c == '}' || c == ']') {
        if (--depth_ == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  bool started() const { return started_; }
  bool scalar() const { return scalar_; }

 private:
  bool started_ = false, inString_ = false, escape_ = false, scalar_ = false, topString_ = false;
  int64_t depth_ = 0;
};

}  // namespace

base::Error refuseNonUTF8(std::string_view what, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    size_t len;
    if (base::DecodeRune(text, i, len) == 0xFFFD && len == 1)
      return base::Errorf("{} 不是 UTF-8 文本（第 {} 字节 0x{:02X} 无效）：请以 UTF-8 编码保存后重试", what, i + 1,
                          static_cast<unsigned char>(text[i]));
    i += len;
  }
  return {};
}

base::Result<std::string> readFirstJSONValue(net::Request& r) {
  // The route's cap when it has one: what the body may hold is known
  // before a byte of it is read.
  const int64_t cap = r.MemoryBodyCap > 0 ? std::min(r.MemoryBodyCap, kMaxJSONBody) : kMaxJSONBody;
  r.LimitBody(cap);
  if (r.ContentLength > cap) {
    // A client waiting for "100 Continue" is told 413 and never sends it.
    (void)r.body->RefuseUnsent(cap);
    return net::ErrBodyTooLarge;
  }
  FirstValueScanner scan;
  std::string text;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    std::string_view piece(buf, *n);
    size_t end = scan.feed(piece);
    if (end != std::string_view::npos) {
      text.append(piece.substr(0, end));
      TRY(refuseNonUTF8("请求正文", text));
      return text;
    }
    text.append(piece);
  }
  if (!scan.started()) return base::Error::New("EOF");
  if (!scan.scalar()) return base::Error::New("unexpected EOF");
  TRY(refuseNonUTF8("请求正文", text));
  return text;  // a bare number, true, false or null running to the end
}

}  // namespace vellumar::engine
