// A command-line option parser with the classic single-dash syntax and its exact messages.
//
// -name or --name; a text option takes "=value" or the next argument, whatever it is; a boolean
// takes a value only after "=" (1 t T TRUE true True, 0 f F FALSE false False). Parsing stops at
// the first argument that is not an option, at a lone "-", or after "--" (dropped); the last
// value given wins; -h and -help ask for the usage text unless defined as options.
//
//   platform::FlagSet fs("zrt-agent");
//   std::string* addr = fs.String("addr", "127.0.0.1:0", "where the local page listens");
//   bool* keep = fs.Bool("keep", false, "keep the session");
//   std::string err;
//   switch (fs.Parse(args, err)) { ... }   // err holds the exact bytes for standard error
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };

  // Parses args (without the program name). kHelp: usage text in err, exit 0. kError: message
  // and usage text in err, exit 2. kOk: err untouched.
  Outcome Parse(std::span<const std::string> args, std::string& err);

  // The usage text: "Usage of <program>:\n" then two lines per option, sorted by name.
  std::string Usage() const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag;
  std::string program_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace platform
