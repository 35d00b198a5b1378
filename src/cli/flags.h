// Flag sets of the sub-commands: one or two dashes, values after "=" or in
// the next word, continue-on-error parsing whose messages are captured.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vellumar::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag; the returned pointer stays valid for the set's life.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  base::Duration* Duration(const std::string& name, base::Duration def, const std::string& usage);

  // Parses the flags at the front of args (nothing is reordered here).
  // Messages go to the captured output; the help request gives ErrHelp.
  base::Error Parse(const std::vector<std::string>& args);
  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  bool Has(const std::string& name) const { return flags_.count(name) > 0; }
  bool IsBool(const std::string& name) const;
  std::vector<std::string> Names() const;

  const std::string& Name() const { return name_; }
  // Called on a help request; the default prints "Usage of <name>:" and
  // the defaults into the captured output.
  std::function<void(FlagSet&)> Usage;
  // "  -name type\n    \tusage (default ...)" for each flag, sorted by name.
  std::string Defaults() const;
  // Text written by the set while parsing (messages, usage).
  std::string& Output() { return out_; }

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    bool set = false;
    std::shared_ptr<void> value;
  };
  base::Error failf(std::string msg);
  base::Error setValue(Flag& f, const std::string& value);
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  std::string out_;
};

// Moves every flag (with its value) ahead of the positional words; "--" and
// everything after it go last.
std::vector<std::string> reorderFlags(const FlagSet& fs, const std::vector<std::string>& args);

// Parses one sub-command's flags (after reordering); the positional words
// on success. A help request prints the usage on standard output and gives
// ErrHelp; any other failure gives the parser's error, its output dropped.
base::Result<std::vector<std::string>> parse(FlagSet& fs, const std::vector<std::string>& args);

// Prints usage (on standard output) and returns true when the first argument
// is a help word.
bool subcommandHelp(const std::string& usage, const std::vector<std::string>& args);
bool isHelpWord(const std::string& word);

}  // namespace vellumar::cli
