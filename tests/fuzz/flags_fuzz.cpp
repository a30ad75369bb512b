// libFuzzer target for the option parser with the program's own six options: the input, split
// at NUL bytes, is the argument list. Whatever it holds, Parse must not crash; an error is one of
// the parser's messages followed by the usage text, help is the usage text alone, and success
// leaves err alone and stops exactly where the syntax says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/text/flags.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The name part of an option argument ("-a=b" and "--a=b" give "a"); empty for a non-option.
std::string_view NameOf(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  if (const auto eq = arg.find('=', 1); eq != std::string_view::npos) arg = arg.substr(0, eq);
  return arg;
}

bool StartsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
      const auto nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }

  // The options of start-up, as cmd/zrt-agent defines them.
  platform::FlagSet flags("zrt-agent");
  std::string* server = flags.String("server", "https://zorvan.example", "server URL");
  bool* no_browser = flags.Bool("no-browser", false, "do not open the browser");
  std::string* addr = flags.String("addr", "127.0.0.1:0", "where the local page listens");
  std::string* dns = flags.String(
      "dns", "",
      "comma-separated DNS servers (Android: passed by the app, which knows the network's)");
  std::string* nets =
      flags.String("nets", "", "comma-separated local networks, CIDR (Android: passed by the app)");
  bool* keep =
      flags.Bool("keep", false,
                 "keep the session when the page is closed (Android: the notification ends it)");

  std::string err;
  const auto outcome = flags.Parse(args, err);
  const std::string usage = flags.Usage();
  check(usage.starts_with("Usage of zrt-agent:\n"));

  switch (outcome) {
    case platform::FlagSet::Outcome::kError: {
      check(err.size() > usage.size() && err.ends_with("\n" + usage));
      check(StartsWithAny(err, {"bad flag syntax: -", "flag provided but not defined: -",
                                "flag needs an argument: -", "invalid boolean value \""}));
      if (err.starts_with("flag needs an argument: -")) {
        // Only a text option given last, without "=", lacks its value.
        const std::string_view name = NameOf(args.back());
        check(name == "server" || name == "addr" || name == "dns" || name == "nets");
        check(err == "flag needs an argument: -" + std::string(name) + "\n" + usage);
      }
      break;
    }
    case platform::FlagSet::Outcome::kHelp: {
      check(err == usage);
      bool asked = false;
      for (const auto& a : args) asked = asked || NameOf(a) == "h" || NameOf(a) == "help";
      check(asked);
      break;
    }
    case platform::FlagSet::Outcome::kOk: {
      check(err.empty());
      const auto& rest = flags.Args();
      check(rest.size() <= args.size());
      const std::size_t used = args.size() - rest.size();
      for (std::size_t i = 0; i < rest.size(); ++i) check(rest[i] == args[used + i]);
      // Parsing stopped at a non-option or a lone "-", or right after "--".
      if (!rest.empty() && !(used > 0 && args[used - 1] == "--")) {
        const std::string& stop = rest.front();
        check(stop.size() < 2 || stop[0] != '-');
      }
      // A value that changed came from the arguments, whole or after "=".
      auto fromArgs = [&](const std::string& v) {
        for (std::size_t i = 0; i < used; ++i) {
          const std::string& a = args[i];
          if (a == v ||
              (a.size() > v.size() && a.ends_with(v) && a[a.size() - v.size() - 1] == '='))
            return true;
        }
        return false;
      };
      check(*server == "https://zorvan.example" || fromArgs(*server));
      check(*addr == "127.0.0.1:0" || fromArgs(*addr));
      check(dns->empty() || fromArgs(*dns));
      check(nets->empty() || fromArgs(*nets));
      auto named = [&](std::string_view n) {
        for (std::size_t i = 0; i < used; ++i)
          if (NameOf(args[i]) == n) return true;
        return false;
      };
      if (*keep) check(named("keep"));
      if (*no_browser) check(named("no-browser"));
      break;
    }
  }
  return 0;
}
