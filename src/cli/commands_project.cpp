// Project and diagnosis commands: exit-codes.
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/errors.h"
#include "cli/flags.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

base::Error cmdExitCodes(const std::vector<std::string>& args) {
  FlagSet fs("exit-codes");
  auto pr = parse(fs, args);
  if (!pr.ok()) return usageErr("{}", pr.error());
  if (opts.JSON) {
    printJSON(exitCodeTable());
    return {};
  }
  std::string out;
  for (const auto& row : exitCodeTable()) out += fmt::format("{:<3} {:<20} {}\n", row.Code, row.Name, row.Desc);
  writeOut(out);
  return {};
}

}  // namespace vellumar::cli
