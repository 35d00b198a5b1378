// The stable reason of a refusal and the request member it is about, beside
// the free text of the error envelope. The console words each reason in the
// user's language and shows it at the named field; scripts branch on the
// reason instead of parsing the text, which handlers may reword.
//
// Most handlers say nothing of reasons: the error writer looks the message
// up in one table of the refusal texts the engine writes (the whole text or
// a stable prefix). A handler whose text the table cannot tell apart names
// its reason itself through writeErrReason (envelope.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumar::engine {

struct ErrorReason {
  std::string reason;  // lower_snake; empty when the text is no known refusal
  std::string field;   // the request member at fault; empty when none is
};

// The reason and field of an error message, or an empty reason.
ErrorReason reasonOf(std::string_view message);

// Every reason the engine can write, each once: the table's and those the
// handlers pass explicitly. The console holds a message for each.
const std::vector<std::string_view>& allErrorReasons();

// Reasons handlers pass to writeErrReason themselves.
namespace reasons {
inline constexpr std::string_view kRequired = "required";
inline constexpr std::string_view kTextTooLong = "text_too_long";
}  // namespace reasons

}  // namespace vellumar::engine
