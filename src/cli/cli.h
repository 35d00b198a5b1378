// The command-line program's entry, global flags, dispatch and the helpers
// every command shares.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
#include "json/value.h"

namespace vellumar::cli {

using Args = std::vector<std::string>;
using Handler = std::function<base::Error(const Args&)>;

// The process entry: arguments include the program name; the exit status.
int main(int argc, char** argv);
int mainArgs(const Args& argv);
// Runs one command line (without the program name).
base::Error Run(const Args& args);
// Takes the global flags out wherever they stand before "--".
base::Result<Args> parseGlobals(const Args& args);
base::Error dispatch(const std::string& cmd, const Args& args, const base::Error& projectErr);
bool shouldApplyGlobalSelection(const std::string& cmd, const Args& args);
// The command overview printed by `help`, made from the command table.
std::string commandOverview();

base::Error cmdCLIVersion(const Args& args);
base::Error cmdEngineVersion(const Args& args);

// Indented JSON of a value on standard output (an encoding failure prints an
// empty line).
void printJSONText(base::Result<std::string> compact);
template <class T>
void printJSON(const T& v) {
  printJSONText(json::Marshal(v));
}
// Prints the raw `data` of an engine reply unless quiet; its members come
// out sorted by name.
base::Error printData(const std::string& raw);

bool isTTY(int fd);
base::Result<std::string> readPasswordStdin();
base::Error ensureParent(const std::string& path);
// Writes (creates or truncates) a file with mode for a new one.
base::Error writeFileMode(const std::string& path, std::string_view data, unsigned mode);
std::string prompt(const std::string& label);
base::Error confirmDestructive(const std::string& action);
std::optional<base::Time> parseTimeFlex(std::string_view text);

// True when GET /api/health at the engine address gives a JSON reply
// (without a proxy), within the time limit.
bool engineAnswers(const std::string& base, std::chrono::milliseconds limit);

// The six-digit two-factor code in text, when one stands between word
// boundaries.
std::optional<std::string> findTwoFactorCode(std::string_view text);

// Go-style %v of a free-form value (strings bare, absent as <nil>).
std::string plainText(const json::Value* v);

}  // namespace vellumar::cli
