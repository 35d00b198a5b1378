// Errors of the command-line program: the exit-code table, errors that carry
// an exit code or an engine error reply, their classification and output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "json/record.h"

namespace vellumar::cli {

using base::Error;

// What a flag parser returns for -h / --help. Never printed; exits 0.
inline const Error ErrHelp = Error::Sentinel("flag: help requested");

// Marks the failure of a command that has already printed its JSON report
// (doctor, metadata validate): with --json its error object goes to
// standard error, so that standard output holds one JSON document.
inline const Error ErrReportPrinted = Error::Sentinel("report printed");
// An ExitError of that kind.
Error reportedErr(int code, std::string text);
// The same failure (code, engine reply and all), marked as already told on
// standard output: with --json its error object goes to standard error.
Error markReported(const Error& err);
bool isReported(const Error& err);

// Wrapped by the failure of a run that a stop signal (SIGINT, SIGTERM) cut
// short; it exits 130 and can be run again to resume.
inline const Error ErrInterrupted = Error::Sentinel("interrupted");

// An error reply of the engine as the client sees it.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  // What App Store Connect itself answered, when the engine passed it on
  // beside its own status (which is 502 for every refusal of Apple's):
  // its HTTP status (0: none), its error code, the seconds its Retry-After
  // asked for (-1: none), and "unknown" when the change may or may not
  // have been made.
  int AppleStatus = 0;
  std::string AppleCode;
  int RetryAfter = -1;
  std::string Outcome;
  // Message, or "HTTP <status>" when it is empty.
  std::string text() const;
};

// An APIError as an Error value (its text is APIError::text()).
Error makeAPIError(APIError e);
// The first APIError in the chain.
std::optional<APIError> asAPIError(const Error& err);

// The same error with its own next action and retry advice in the error
// object, where the exit code alone would tell less (a refusal that names
// the command to run).
Error withNextAction(Error err, std::string next, bool retryable);

// An error carrying the process exit code; its text is the text of err and
// unwrapping it gives err.
Error ExitError(int code, Error err);
Error ExitErrorf(int code, std::string text);
// The code of the outermost ExitError in the chain.
std::optional<int> asExitError(const Error& err);

// A transport failure of the HTTP client (connection refused, unknown host,
// deadline passed): the text as the transport gave it.
Error makeNetError(std::string text, bool timeout);
// Whether the chain holds a transport failure, and whether it was a time-out.
std::optional<bool> asNetErrorTimeout(const Error& err);

struct ExitCodeRow {
  int Code = 0;
  std::string Name;
  std::string Desc;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &ExitCodeRow::Code), json::Field("name", &ExitCodeRow::Name),
                      json::Field("desc", &ExitCodeRow::Desc)};
  }
};
VELLUMAR_JSON_DECLARE(ExitCodeRow);

// The exit-code table, in its documented order (no code 13).
const std::vector<ExitCodeRow>& exitCodeTable();

struct ErrorDetail {
  std::string Code;
  int ExitCode = 0;
  std::string Message;
  bool Retryable = false;
  std::string NextAction;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &ErrorDetail::Code), json::Field("exit_code", &ErrorDetail::ExitCode),
                      json::Field("message", &ErrorDetail::Message),
                      json::Field("retryable", &ErrorDetail::Retryable),
                      json::Field("next_action", &ErrorDetail::NextAction)};
  }
};
VELLUMAR_JSON_DECLARE(ErrorDetail);

struct ErrorEnvelope {
  bool OK = false;
  ErrorDetail Detail;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ok", &ErrorEnvelope::OK), json::Field("error", &ErrorEnvelope::Detail)};
  }
};
VELLUMAR_JSON_DECLARE(ErrorEnvelope);

namespace detail {
template <typename T>
const Error* findErr(const T&) { return nullptr; }
inline const Error* findErr(const Error& e) { return &e; }
}  // namespace detail

// A usage error (exit 2). When one of the values is, or wraps, ErrHelp the
// result is ErrHelp itself, so a help request stays a help request. An Error
// value among the arguments stays in the chain.
template <typename... Args>
Error usageErr(fmt::format_string<Args...> f, Args&&... args) {
  const Error* cause = nullptr;
  ((cause = cause ? cause : detail::findErr(args)), ...);
  bool help = false;
  ((help = help || (detail::findErr(args) && base::Is(*detail::findErr(args), ErrHelp))), ...);
  if (help) return ErrHelp;
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return ExitError(2, Error::Wrap(std::move(text), cause ? *cause : Error()));
}

// A validation error (exit 2), without the help test.
template <typename... Args>
Error validationErr(fmt::format_string<Args...> f, Args&&... args) {
  const Error* cause = nullptr;
  ((cause = cause ? cause : detail::findErr(args)), ...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return ExitError(2, Error::Wrap(std::move(text), cause ? *cause : Error()));
}

int exitCodeForAPIError(const APIError& e);
// Gives an engine-client failure its exit code (unchanged when it already
// carries one or when nothing matches).
Error classifyRemote(const Error& err);
bool isConflictErr(const Error& err);
int ExitCode(const Error& err);
std::string errorCodeForError(const Error& err, int exit);
std::pair<bool, std::string> retryableAndNextAction(const Error& err, int exit);
ErrorEnvelope BuildErrorEnvelope(const Error& err);
// Prints the error once: JSON on standard output with --json, else
// "error: <text>" on standard error.
void EmitError(const Error& err);

Error cmdExitCodes(const std::vector<std::string>& args);

}  // namespace vellumar::cli
