#include "internal/platform/text/flags.h"

#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/text/quote.h"

namespace platform {

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def;  // the default as text: "true"/"false" for a boolean
  bool is_bool = false;
  std::string text;
  bool boolean = false;
};

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// The placeholder name of an option's value: a `quoted` word of the help text (which then
// loses its back quotes), else "string" for a text option and nothing for a boolean.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, bool is_bool) {
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {is_bool ? "" : "string", usage};
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// Defining a name twice is a programming error; the later definition replaces the earlier.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->text = def;
  f->def = std::move(def);
  flags_[name] = f;
  return &f->text;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto f = std::make_shared<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  f->def = def ? "true" : "false";
  f->is_bool = true;
  f->boolean = def;
  flags_[name] = f;
  return &f->boolean;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";  // an empty name as invoked stays empty
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(f->usage, f->is_bool);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero defaults (empty text, false) are not shown.
    if (f->is_bool) {
      if (f->def != "false") line += " (default " + f->def + ")";
    } else if (!f->def.empty()) {
      line += " (default " + Quote(f->def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string& err) {
  const auto fail = [&](std::string msg) {
    err = std::move(msg) + "\n" + Usage();
    return Outcome::kError;
  };
  std::size_t i = 0;
  for (;;) {
    if (i == args.size()) break;
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a value, "" or a lone "-" ends the options
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    bool has_value = false;
    std::string value;
    // The "=" cannot be the first character of the name: that case failed above.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        err = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.is_bool) {
      // A boolean takes a value only after "=", never from the next argument.
      if (!has_value) {
        f.boolean = true;
      } else if (auto b = ParseBool(value)) {
        f.boolean = *b;
      } else {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];  // whatever it looks like
    }
    f.text = std::move(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace platform
