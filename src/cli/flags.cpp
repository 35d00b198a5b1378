/*
 * Defines, parses and describes the flags of a command. Each definition stores a typed value
 * behind an untyped pointer together with its kind, and parsing later writes through that same
 * pointer, so the caller reads results from the pointer it got at definition. The free function
 * parse() first moves flags ahead of positional words, because FlagSet::Parse stops at the first
 * word that is no flag. Messages and usage collect in the set's output buffer, and only a help
 * request gets that buffer printed.
 */
#include "cli/flags.h"

#include <charconv>

#include "base/strings.h"
#include "base/time.h"
#include "cli/errors.h"
#include "cli/io.h"

namespace vellumar::cli {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The map entry and the returned pointer refer to the same object, which the entry owns. Define
// each name once: a second definition replaces the entry and releases the value the earlier
// pointer refers to.
std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  auto v = std::make_shared<std::string>(def);
  flags_[name] = Flag{Kind::String, usage, def, false, v};
  return v.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto v = std::make_shared<bool>(def);
  flags_[name] = Flag{Kind::Bool, usage, def ? "true" : "false", false, v};
  return v.get();
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto v = std::make_shared<int64_t>(def);
  flags_[name] = Flag{Kind::Int, usage, std::to_string(def), false, v};
  return v.get();
}

base::Duration* FlagSet::Duration(const std::string& name, base::Duration def, const std::string& usage) {
  auto v = std::make_shared<base::Duration>(def);
  flags_[name] = Flag{Kind::Duration, usage, base::FormatDuration(def), false, v};
  return v.get();
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

bool FlagSet::IsBool(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.kind == Kind::Bool;
}

// The map keeps its keys ordered, so the names come out sorted.
std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : flags_) out.push_back(k);
  return out;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type;
    switch (f.kind) {
      case Kind::String: type = "string"; break;
      case Kind::Int: type = "int"; break;
      case Kind::Duration: type = "duration"; break;
      case Kind::Bool: break;
    }
    if (!type.empty()) line += " " + type;
    // One-letter boolean flags keep their text on the same line.
    if (line.size() <= 4) line += "\t"; else line += "\n    \t";
    // Further lines of a usage text get the same indent as the first.
    line += base::ReplaceAll(f.usage, "\n", "\n    \t");
    // A default that is the zero value of its kind is not printed. The test compares the text
    // stored at definition, not the current value, so parsing does not change the help.
    bool zero = (f.kind == Kind::String && f.defText.empty()) || (f.kind == Kind::Bool && f.defText == "false") ||
                (f.kind == Kind::Int && f.defText == "0") || (f.kind == Kind::Duration && f.defText == "0s");
    if (!zero) {
      if (f.kind == Kind::String) line += " (default " + base::Quote(f.defText) + ")";
      else line += " (default " + f.defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Every parse failure goes through here: the message and then the usage land in the output, while
// the returned error holds the message alone.
base::Error FlagSet::failf(std::string msg) {
  out_ += msg + "\n";
  if (Usage) Usage(*this);
  else out_ += "Usage of " + name_ + ":\n" + Defaults();
  return base::Error::New(std::move(msg));
}

namespace {
// out is written only on a match, so a bad word leaves the flag's former value in place.
base::Error parseBoolText(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") { out = true; return {}; }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") { out = false; return {}; }
  return base::Error::New("parse error");
}
}  // namespace

// The casts rely on kind matching the type the defining method allocated. Marking the flag as set
// is left to Parse, once the conversion has succeeded.
base::Error FlagSet::setValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.value.get()) = value;
      return {};
    case Kind::Bool:
      return parseBoolText(value, *static_cast<bool*>(f.value.get()));
    case Kind::Int: {
      int64_t v = 0;
      std::string_view s = value;
      // Base prefixes as the usual integer flags accept them.
      int base = 10;
      bool neg = false;
      // The sign comes off before the prefix is looked at, so "-0x10" is read as 16 in base 16 and
      // then negated to -16.
      if (!s.empty() && (s[0] == '-' || s[0] == '+')) { neg = s[0] == '-'; s.remove_prefix(1); }
      // "0x1F" gives 31 and "010" gives 8, while "08" fails because 8 is no octal digit. A lone
      // "0" stays decimal, since stripping it would leave nothing to parse.
      if (base::HasPrefix(s, "0x") || base::HasPrefix(s, "0X")) { base = 16; s.remove_prefix(2); }
      else if (s.size() > 1 && s[0] == '0') { base = 8; s.remove_prefix(1); }
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
      // The end check rejects trailing text such as "12abc", and the empty check catches a bare
      // "0x" or "+". A number that is too large still consumes all its digits, so it passes on to
      // the range error below.
      if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
        return base::Error::New("parse error");
      }
      if (ec == std::errc::result_out_of_range) return base::Error::New("value out of range");
      *static_cast<int64_t*>(f.value.get()) = neg ? -v : v;
      return {};
    }
    case Kind::Duration: {
      auto d = base::ParseDuration(value);
      if (!d.ok()) return base::Error::New("parse error");
      *static_cast<base::Duration*>(f.value.get()) = *d;
      return {};
    }
  }
  return {};
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Cleared up front, so Args() is empty after a failed parse or a help request. Flag values and
  // their set marks are not reset.
  args_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty word, a lone "-" or a word without a dash ends the flags and stays in the remaining
    // words.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) { ++i; break; }  // "--" ends the flags and is consumed
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-f=a=b" gives f the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is looked for only after the lookup fails, so a set that defines its own "h" or
      // "help" flag keeps it.
      if (name == "help" || name == "h") {
        if (Usage) Usage(*this);
        else out_ += "Usage of " + name_ + ":\n" + Defaults();
        return ErrHelp;
      }
      return failf("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean takes a value only after "=". In "-v false" the flag becomes true and "false" is
    // left as a positional word.
    if (f.kind == Kind::Bool) {
      if (hasValue) {
        if (auto e = setValue(f, value)) {
          return failf(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, e.message()));
        }
      } else {
        *static_cast<bool*>(f.value.get()) = true;
      }
    } else {
      // The next word is taken whatever it looks like, so "-n -5" gives n the value -5.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return failf("flag needs an argument: -" + name);
      if (auto e = setValue(f, value)) {
        return failf(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, e.message()));
      }
    }
    f.set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// With n an integer and v a boolean, "app -n 5 -v" becomes "-n 5 -v app". Flags and positional
// words each keep their own order.
std::vector<std::string> reorderFlags(const FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    flags.push_back(a);
    std::string name(base::TrimLeft(a, "-"));
    bool hasEq = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      name = name.substr(0, eq);
      hasEq = true;
    }
    // Decides whether the next word travels with the flag, and has to agree with how Parse
    // consumes values. For an unknown flag the next word is judged on its own; Parse then reports
    // the flag.
    if (!hasEq && fs.Has(name) && !fs.IsBool(name) && i + 1 < args.size()) {
      flags.push_back(args[++i]);
    }
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

base::Result<std::vector<std::string>> parse(FlagSet& fs, const std::vector<std::string>& args) {
  // The buffer is emptied first so that text from an earlier parse is not printed with this one's
  // help.
  fs.Output().clear();
  auto err = fs.Parse(reorderFlags(fs, args));
  if (!err) return fs.Args();
  if (base::Is(err, ErrHelp)) {
    if (fs.Output().empty() && fs.Usage) fs.Usage(fs);
    writeOut(fs.Output());
    return ErrHelp;
  }
  return err;
}

bool isHelpWord(const std::string& w) { return w == "-h" || w == "--help" || w == "-help" || w == "help"; }

// Looks at the first word alone; a help flag further along is left to parse().
bool subcommandHelp(const std::string& usage, const std::vector<std::string>& args) {
  if (args.empty() || !isHelpWord(args[0])) return false;
  std::string text = usage;
  // Ends the text with a line feed if it lacks one.
  if (text.empty() || text.back() != '\n') text += "\n";
  writeOut(text);
  return true;
}

}  // namespace vellumar::cli
