/*
 * Turns a failure into what a script or a user sees: an exit code, a short name, retry advice and
 * one printed error. The makers wrap an Error and file it with its extra data in one mutex-guarded
 * registry; the readers walk a chain and look each link up there. classifyRemote adds a code to an
 * engine failure where it can, and ExitCode and BuildErrorEnvelope read it back for EmitError.
 * Lookups go by identity, so an Error must be passed on or wrapped, not rebuilt from its text, or
 * its code and reply are lost.
 */
#include "cli/errors.h"

#include <mutex>

#include "base/strings.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

VELLUMAR_JSON_DEFINE(ExitCodeRow)
VELLUMAR_JSON_DEFINE(ErrorDetail)
VELLUMAR_JSON_DEFINE(ErrorEnvelope)

namespace {

// base::Error carries no payload of its own, so the typed errors of this
// program are remembered here by identity. The program is short-lived and
// makes few errors; the registry keeps each one alive, so an identity is
// never reused.
enum class Tag { Exit, API, Net, Reported, Next };
struct Tagged {
  Error err;
  Tag tag;
  int code = 0;
  APIError api;
  // For Net, whether it was a time-out; for Next, the retry advice given to withNextAction.
  bool timeout = false;
  std::string next;
};

std::mutex& regMu() {
  static std::mutex m;
  return m;
}
// Touch it with regMu held. push_back can move the entries, so no reference to one may outlive the
// lock; findTag hands out a copy.
std::vector<Tagged>& registry() {
  static std::vector<Tagged> r;
  return r;
}

Error remember(Tagged t) {
  std::lock_guard lk(regMu());
  registry().push_back(t);
  return t.err;
}

// The first tagged error of the given kind along the chain, outermost first.
std::optional<Tagged> findTag(const Error& err, Tag tag) {
  std::lock_guard lk(regMu());
  // The chain is the outer loop so that the outermost tag wins. For ExitError(4, ExitError(3, x))
  // the entry with 3 was filed first; with the loops swapped it would be found first and the exit
  // would be 3.
  for (Error e = err; e; e = e.Unwrap()) {
    for (const auto& t : registry()) {
      if (t.tag == tag && t.err.SameAs(e)) return t;
    }
  }
  return std::nullopt;
}

// The callers lower-case the text first, so the words must be given in lower case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (base::Contains(text, w)) return true;
  }
  return false;
}

}  // namespace

std::string APIError::text() const {
  if (!Message.empty()) return Message;
  return fmt::format("HTTP {}", Status);
}

Error makeAPIError(APIError e) {
  Tagged t{Error::New(e.text()), Tag::API};
  t.api = std::move(e);
  return remember(std::move(t));
}

std::optional<APIError> asAPIError(const Error& err) {
  if (auto t = findTag(err, Tag::API)) return t->api;
  return std::nullopt;
}

Error ExitError(int code, Error err) {
  // Copied out first: the call below moves err, and the order in which its arguments are evaluated
  // is not fixed.
  std::string text = err.message();
  Tagged t{Error::Wrap(std::move(text), std::move(err)), Tag::Exit, code};
  return remember(std::move(t));
}

Error ExitErrorf(int code, std::string text) { return ExitError(code, Error::New(std::move(text))); }

Error withNextAction(Error err, std::string next, bool retryable) {
  std::string text = err.message();
  Tagged t{Error::Wrap(std::move(text), std::move(err)), Tag::Next};
  t.next = std::move(next);
  t.timeout = retryable;
  return remember(std::move(t));
}

Error reportedErr(int code, std::string text) {
  return ExitError(code, Error::Wrap(std::move(text), ErrReportPrinted));
}

// Wraps err instead of copying its text alone, so asExitError and asAPIError still find the code
// and the reply beneath.
Error markReported(const Error& err) {
  Tagged t{Error::Wrap(err.message(), err), Tag::Reported};
  return remember(std::move(t));
}

bool isReported(const Error& err) { return base::Is(err, ErrReportPrinted) || findTag(err, Tag::Reported).has_value(); }

std::optional<int> asExitError(const Error& err) {
  if (auto t = findTag(err, Tag::Exit)) return t->code;
  return std::nullopt;
}

Error makeNetError(std::string text, bool timeout) {
  Tagged t{Error::New(std::move(text)), Tag::Net};
  t.timeout = timeout;
  return remember(std::move(t));
}

std::optional<bool> asNetErrorTimeout(const Error& err) {
  if (auto t = findTag(err, Tag::Net)) return t->timeout;
  return std::nullopt;
}

// errorCodeForError looks names up here, so an exit code added to the mappings needs a row, or it
// may be shown as internal_error.
const std::vector<ExitCodeRow>& exitCodeTable() {
  static const std::vector<ExitCodeRow> rows = {
      {0, "ok", "命令成功完成"},
      {1, "internal_error", "内部或未分类错误"},
      {2, "bad_input", "参数、命令用法或输入校验错误"},
      {3, "not_found", "资源不存在"},
      {4, "conflict", "资源冲突（重名、已存在）"},
      {5, "capability_not_supported", "当前账号或模式不支持该能力"},
      {6, "forbidden", "权限不足或被禁止访问"},
      {7, "agreement_required", "需要先同意 Apple 开发者协议"},
      {8, "rate_limited", "请求过于频繁或触发限流"},
      {9, "upstream_error", "引擎不可达或 Apple 上游服务异常"},
      {10, "needs_2fa", "需要完成双重认证（2FA）"},
      {11, "bad_credentials", "账号密码或 API Key 凭据无效"},
      {12, "session_expired", "登录会话已过期或未登录"},
      {14, "wait_timeout", "等待操作或请求超时"},
      {15, "team_required", "需要指定或选择一个开发者团队"},
      {130, "interrupted", "用户取消或进程中断"},
  };
  return rows;
}

namespace {

// The exit code of App Store Connect's own status when the engine passed
// it on (the engine answers every refusal of Apple's with 502, which alone
// says nothing a script can act on, and its code is derived from words);
// 0 when there is none or it tells nothing.
int exitCodeForAppleStatus(const APIError& e) {
  // Tested before the status, because an unknown outcome can come without one and must still exit
  // 9, where retryableAndNextAction has advice for it.
  if (base::EqualFold(e.Outcome, "unknown")) return 9;
  if (e.AppleStatus <= 0) return 0;
  // The engine's words decide where they say more than a status can.
  std::string code = base::ToLower(base::TrimSpace(e.Code));
  // 0 sends the caller on to its own code table: needs_2fa beside Apple's 401 exits 10, not 11.
  if (code == "needs_2fa" || code == "team_required" || code == "agreement_required") return 0;
  std::string appleCode = base::ToUpper(e.AppleCode);
  // Must precede the switch: a missing agreement can come with 403, which would exit 6.
  if (base::Contains(appleCode, "AGREEMENT")) return 7;
  switch (e.AppleStatus) {
    case 400: case 422: return 2;
    // The key itself was refused, also with a token made afresh: signing in
    // again with the same key cannot help.
    case 401: return 11;
    case 403: return 6;
    case 404: return 3;
    case 409: return 4;
    case 429: return 8;
    case 408: case 504: return 14;
    // 504 is taken above; 503 gives 9, while 418 gives 0 and leaves the choice to the engine's
    // reply.
    default: return e.AppleStatus >= 500 ? 9 : 0;
  }
}

}  // namespace

// Goes through Apple's status, the engine's code, words in the message and last the HTTP status;
// the first that matches decides. So status 500 with the code " Conflict " exits 4, not 1.
int exitCodeForAPIError(const APIError& e) {
  if (int apple = exitCodeForAppleStatus(e)) return apple;
  std::string code = base::ToLower(base::TrimSpace(e.Code));
  static const std::vector<std::pair<std::vector<std::string_view>, int>> byCode = {
      {{"timeout", "wait_timeout"}, 14},
      {{"conflict"}, 4},
      {{"internal", "internal_error"}, 1},
      {{"upstream", "upstream_error"}, 9},
      {{"needs_2fa"}, 10},
      {{"not_found"}, 3},
      {{"bad_input", "validation", "bad_request", "invalid_input", "validation_error"}, 2},
      {{"forbidden"}, 6},
      {{"unsupported", "capability_not_supported"}, 5},
      {{"rate_limited"}, 8},
      {{"unauthorized", "session_expired"}, 12},
      {{"team_required"}, 15},
      {{"bad_credentials"}, 11},
      {{"agreement_required"}, 7},
  };
  for (const auto& [words, exit] : byCode) {
    for (auto w : words) {
      if (code == w) return exit;
    }
  }
  std::string msg = base::ToLower(e.Message);
  if (containsAny(msg, {"2fa", "双重", "two-factor"})) return 10;
  if (containsAny(msg, {"agreement", "协议"})) return 7;
  // The team rule needs status 400 or 409: "team is required" exits 15 with 400 but 1 with 500.
  // The word also turns off the password test, whatever the status.
  bool teamWord = containsAny(msg, {"team", "团队"});
  if (teamWord && (e.Status == 400 || e.Status == 409)) return 15;
  if (!teamWord && containsAny(msg, {"invalid password", "bad credentials", "密码错误"})) return 11;
  switch (e.Status) {
    case 400: case 422: return 2;
    case 401: return 12;
    case 403: return 6;
    case 404: return 3;
    case 408: case 504: return 14;
    case 409: return 4;
    case 429: return 8;
    case 501: return 5;
    case 502: case 503: return 9;
    default: return 1;
  }
}

Error classifyRemote(const Error& err) {
  if (!err) return {};
  if (asExitError(err)) return err;
  if (auto api = asAPIError(err)) return ExitError(exitCodeForAPIError(*api), err);
  // A transport failure that was no time-out goes on to the word search. If that finds nothing it
  // is returned as it is, and ExitCode gives it 9.
  if (auto timeout = asNetErrorTimeout(err); timeout && *timeout) return ExitError(14, err);
  std::string text = base::ToLower(err.message());
  static const std::vector<std::pair<std::vector<std::string_view>, int>> byText = {
      {{"connection refused", "no such host", "connect:"}, 9},
      {{"timeout", "deadline exceeded"}, 14},
      {{"2fa", "双重"}, 10},
      {{"请先登录", "expired", "unauthorized"}, 12},
      {{"not found", "不存在"}, 3},
      {{"already exists", "已存在", "conflict"}, 4},
      {{"permission", "forbidden", "权限"}, 6},
  };
  // Rows are tried in order and the first hit wins, so "connect: timeout" exits 9, not 14.
  for (const auto& [words, exit] : byText) {
    for (auto w : words) {
      if (base::Contains(text, w)) return ExitError(exit, err);
    }
  }
  return err;
}

bool isConflictErr(const Error& err) {
  auto api = asAPIError(err);
  return api && (api->Status == 409 || base::EqualFold(api->Code, "conflict"));
}

// Help is tested before the codes, so it exits 0 even when wrapped. An error that was not
// classified still gets its code from the engine reply or the transport tag, but its words are not
// searched.
int ExitCode(const Error& err) {
  if (!err || base::Is(err, ErrHelp)) return 0;
  if (auto code = asExitError(err)) return *code;
  if (auto api = asAPIError(err)) return exitCodeForAPIError(*api);
  if (auto timeout = asNetErrorTimeout(err)) return *timeout ? 14 : 9;
  return 1;
}

std::string errorCodeForError(const Error& err, int exit) {
  auto api = asAPIError(err);
  // What App Store Connect answered decided the exit; the name follows it.
  if (api && exit != 0 && exitCodeForAppleStatus(*api) == exit) {
    // Not reached when an outer ExitError chose another code than Apple's status gives; the
    // engine's own code, if it has one, is the name then.
    for (const auto& row : exitCodeTable()) {
      if (row.Code == exit) return row.Name;
    }
  }
  // The engine's spelling is kept, so scripts see NOT_FOUND here but not_found when Apple's status
  // decided.
  if (api && !base::IsBlank(api->Code)) {
    return std::string(base::TrimSpace(api->Code));
  }
  for (const auto& row : exitCodeTable()) {
    if (row.Code == exit) return row.Name;
  }
  return "internal_error";
}

std::pair<bool, std::string> retryableAndNextAction(const Error& err, int exit) {
  // Advice attached by withNextAction beats whatever the exit code would suggest.
  if (auto t = findTag(err, Tag::Next)) return {t->timeout, t->next};
  std::string text = err ? base::ToLower(err.message()) : std::string();
  switch (exit) {
    case 2:
      if (base::Contains(text, "--yes")) return {false, "re-run the command with --yes"};
      return {false, "run command with --help to check flags"};
    case 3:
      if (containsAny(text, {"账号", "account"})) return {false, "vellumar login --api-key-file <AuthKey.json>"};
      return {false, "verify the resource ID with the corresponding list command"};
    case 4: return {false, "use the existing resource or increment version/build number"};
    case 5: return {false, "vellumar login --mode apikey --api-key-file <AuthKey.json>"};
    case 6: return {false, "vellumar whoami"};
    case 7: return {true, "vellumar agreement accept"};
    case 8: {
      // App Store Connect says how long to wait when it can.
      auto api = asAPIError(err);
      // A missing (-1) or zero wait becomes 60 seconds; a Retry-After of 37 gives "wait 37s and
      // retry the command".
      int wait = api && api->RetryAfter > 0 ? api->RetryAfter : 60;
      return {true, fmt::format("wait {}s and retry the command", wait)};
    }
    case 9:
      if (auto api = asAPIError(err); api && base::EqualFold(api->Outcome, "unknown")) {
        return {true, "re-run the command: the change is looked up on App Store Connect before it is made again"};
      }
      if (containsAny(text, {"connection refused", "connect:", "no such host", "引擎"})) {
        return {true, "vellumar web --no-open"};
      }
      return {true, "vellumar doctor"};
    case 10: return {true, "vellumar login --mode app --2fa-code <code>"};
    case 11: return {false, "vellumar login --api-key-file <AuthKey.json> (check the key ID, the issuer ID and the .p8 first)"};
    case 12: return {true, "vellumar login --api-key-file <AuthKey.json>"};
    case 14: return {true, "vellumar build wait --timeout 30m"};
    case 15: return {true, "vellumar team list && vellumar team activate <team_id>"};
    case 130:
      // Exit 130 also covers other cancellations; the sentinel in the chain picks out the run that
      // can resume.
      if (base::Is(err, ErrInterrupted)) return {true, "re-run the command: it resumes where it stopped"};
      return {false, "re-run the command with --yes if intended"};
    default: return {false, "vellumar doctor --verbose"};
  }
}

ErrorEnvelope BuildErrorEnvelope(const Error& err) {
  ErrorEnvelope env;
  // Worked out once and handed to both helpers, so that number, name and advice describe the same
  // code.
  int exit = ExitCode(err);
  auto [retry, next] = retryableAndNextAction(err, exit);
  env.OK = false;
  env.Detail.ExitCode = exit;
  env.Detail.Retryable = retry;
  env.Detail.NextAction = next;
  env.Detail.Message = err ? err.message() : std::string();
  env.Detail.Code = errorCodeForError(err, exit);
  return env;
}

void EmitError(const Error& err) {
  if (!err || base::Is(err, ErrHelp)) return;
  if (opts.JSON) {
    auto text = json::Marshal(BuildErrorEnvelope(err));
    std::string line = (text.ok() ? *text : std::string("{\"ok\":false}")) + "\n";
    if (isReported(err)) writeErr(line);
    else writeOut(line);
    return;
  }
  // The text may come from the engine, so control characters are dropped; true keeps its line
  // breaks and tabs.
  writeErr("error: " + terminalSafe(err.message(), true) + "\n");
}

}  // namespace vellumar::cli
