// The command table and what the command handlers share: one row per
// command word drives both dispatch and the `help` overview, so the two
// cannot drift apart.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/cli.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "json/value.h"

namespace vellumar::cli {

struct Command {
  std::string_view word;
  std::vector<std::string_view> aliases;
  // Heading of the overview group the command is listed under; empty for
  // words the overview does not list (the help words).
  std::string_view group;
  // The overview's left column ("upload <file>"); the word when empty.
  std::string_view label;
  std::string_view summary;
  Handler handler;
  // Given instead of no arguments at all ("cert" runs "cert list").
  std::vector<std::string> whenBare;
};

// Every built command, in overview order.
const std::vector<Command>& commandTable();
// The row of a command word or alias (exact, case matters); nullptr when
// none.
const Command* findCommandRow(std::string_view word);

// --- command handlers ----------------------------------------------------------

base::Error cmdSkill(const Args& args);
base::Error cmdWeb(const Args& args);
base::Error cmdLoginNew(const Args& args);
base::Error cmdLogout(const Args& args);
base::Error cmdWhoami(const Args& args);
base::Error cmdAccount(const Args& args);
base::Error cmdTeam(const Args& args);
base::Error cmdAPIKey(const Args& args);
base::Error cmdAgreement(const Args& args);
base::Error cmdCerts(const Args& args);
base::Error cmdProfile(const Args& args);
base::Error cmdDevices(const Args& args);
base::Error cmdBundles(const Args& args);
// `device usb`: the USB probe, and with --add-all the registration of what
// it found.
base::Error cmdDeviceUSB(const Args& args);
base::Error cmdFiles(const Args& args);
base::Error cmdUpload(const Args& args);
base::Error cmdInspect(const Args& args);
base::Error cmdInstall(const Args& args);
base::Error cmdPush(const Args& args);
base::Error cmdSettings(const Args& args);
base::Error cmdUDID(const Args& args);
base::Error cmdApp(const Args& args);
base::Error cmdBuild(const Args& args);
base::Error cmdWaitBuild(const Args& args);
base::Error cmdVersion(const Args& args);
base::Error cmdReview(const Args& args);
base::Error cmdTestflight(const Args& args);
base::Error cmdIAP(const Args& args);
base::Error cmdPricing(const Args& args);
base::Error cmdPrivacy(const Args& args);
base::Error cmdGameCenter(const Args& args);
base::Error cmdMetadata(const Args& args);
base::Error cmdScreenshot(const Args& args);
base::Error cmdPreview(const Args& args);
base::Error cmdPreviewVideo(const Args& args);
base::Error cmdAsset(const Args& args);
base::Error cmdCustomPage(const Args& args);
base::Error cmdPageTest(const Args& args);
base::Error cmdRelease(const Args& args);
base::Error cmdSigning(const Args& args);

// --- what the handlers share -----------------------------------------------------

// The engine client of one command: the command's --engine when given,
// else the global address; always the global proxy.
Client commandClient(const std::string& engine = "");

// Parses a sub-command's flags; a failure is a usage error with the
// parser's text (a help request stays one).
base::Result<Args> parseFlags(FlagSet& fs, const Args& args);

// One sub-command: its words (the first is its name) and its handler,
// which gets the arguments after the word.
struct Subcommand {
  std::vector<std::string_view> words;
  std::function<base::Error(const Args&)> run;
};
// Runs the sub-command named by the first argument: a help word prints
// usage; no argument runs the first row; a word no row has gives
// unknown(word).
base::Error runSubcommand(const std::vector<Subcommand>& subs, const Args& args, std::string_view usage,
                          const std::function<base::Error(const std::string&)>& unknown);

// The first positional argument; missing or blank: the usage error.
base::Result<std::string> requiredArg(const Args& pos, std::string_view usage);

// A sub-command that only reads: parse its flags (with --engine, "engine
// base URL", when engineFlag), GET the route, print its data.
base::Error printGet(const std::string& flagSet, const Args& args, const std::string& route, bool engineFlag);

// The raw `data` of a reply as a free-form value (absent or empty: null).
base::Result<json::Value> dataValue(const std::string& raw);
// A request whose failure is the classified error.
base::Result<std::string> call(const Client& c, const std::string& method, const std::string& path);
base::Result<std::string> call(const Client& c, const std::string& method, const std::string& path,
                               const json::Value& body);

// "warning: --password 明文参数已弃用..." unless quiet.
void warnPasswordFlag();

// Reads a small local file named on the command line (key files, code
// files): at most 1 MiB, and only a regular file, so a FIFO cannot hold
// the command.
base::Result<std::string> readSmallFile(const std::string& path);

// The six-digit code from a file, read at once and then every interval
// until limit has passed; exit 14 when none came.
base::Result<std::string> read2FACodeFromFile(const std::string& path, base::Duration limit, base::Duration interval);

// Whether a listed certificate can be reused for platform for at least
// margin more time.
bool isValidReusableCert(const json::Value& cert, std::string_view platform, base::Duration margin);
// A UDID trimmed, without "-", upper case.
std::string normUDIDKey(std::string_view udid);

}  // namespace vellumar::cli
