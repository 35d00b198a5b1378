// The process-wide global options of one run.
#pragma once

#include <string>

namespace vellumar::cli {

struct Options {
  std::string Engine;
  // Engine came from the --engine flag (not from the project file).
  bool EngineFlag = false;
  std::string Account;
  std::string FallbackAccount;
  std::string Team;
  std::string Project;
  std::string Config;
  std::string Proxy;
  bool JSON = false;
  bool Quiet = false;
  bool Verbose = false;
  bool Yes = false;
  bool ShowVersion = false;
  std::string Password;
  std::string APIPasswordFile;
};

// Reset at the start of every Run, filled by parseGlobals and Run; read by
// the commands (cmdTeam writes Team). One command runs per process, on one
// thread, so it is not guarded.
extern Options opts;

// The program version, reported as cli_version.
inline constexpr const char* kCLIVersion = "20261202";

}  // namespace vellumar::cli
