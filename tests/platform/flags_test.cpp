#include "internal/platform/text/flags.h"

#include <gtest/gtest.h>

#include "tests/platform/fixture.h"

namespace {

// The six start-up options, defined in their start-up order (the usage text sorts them).
struct StartupFlags {
  platform::FlagSet fs{"zrt-agent"};
  std::string* server = fs.String("server", "https://zorvan.example", "server URL");
  bool* no_browser = fs.Bool("no-browser", false, "do not open the browser");
  std::string* addr = fs.String("addr", "127.0.0.1:0", "where the local page listens");
  std::string* dns = fs.String(
      "dns", "",
      "comma-separated DNS servers (Android: passed by the app, which knows the network's)");
  std::string* nets =
      fs.String("nets", "", "comma-separated local networks, CIDR (Android: passed by the app)");
  bool* keep =
      fs.Bool("keep", false,
              "keep the session when the page is closed (Android: the notification ends it)");
};

TEST(FlagSet, Fixtures) {
  int n = 0;
  for (const auto& v : fixture::Load("flag.json")) {
    const auto& c = v.as_object();
    SCOPED_TRACE(fixture::Name(c));
    std::vector<std::string> args;
    const auto& raw = c.at("args_b64").as_array();
    for (const auto& a : raw) args.push_back(fixture::Base64(fixture::Str(a)));

    StartupFlags f;
    std::string err;
    const auto outcome = f.fs.Parse(args, err);
    const auto& exit = c.at("exit");
    const std::string want_err = fixture::Bytes(c, "stderr");
    if (exit.is_string()) {  // "ok"
      ASSERT_EQ(outcome, platform::FlagSet::Outcome::kOk) << err;
      EXPECT_EQ(err, "");
      const auto& values = c.at("values").as_object();
      // Values have no byte-exact twin: compare in their readable form.
      EXPECT_EQ(fixture::Lossy(*f.server), fixture::Str(values.at("server")));
      EXPECT_EQ(fixture::Lossy(*f.addr), fixture::Str(values.at("addr")));
      EXPECT_EQ(*f.dns, fixture::Str(values.at("dns")));
      EXPECT_EQ(*f.nets, fixture::Str(values.at("nets")));
      EXPECT_EQ(*f.no_browser, values.at("no-browser").as_bool());
      EXPECT_EQ(*f.keep, values.at("keep").as_bool());
      std::vector<std::string> rest;
      for (const auto& r : c.at("rest").as_array()) rest.push_back(fixture::Str(r));
      std::vector<std::string> got;
      for (const auto& r : f.fs.Args()) got.push_back(fixture::Lossy(r));
      EXPECT_EQ(got, rest);
    } else {
      const auto want = exit.as_int64() == 0 ? platform::FlagSet::Outcome::kHelp
                                             : platform::FlagSet::Outcome::kError;
      EXPECT_EQ(outcome, want);
      EXPECT_EQ(err, want_err);
    }
    ++n;
  }
  EXPECT_GT(n, 30);
}

TEST(FlagSet, UsageLayoutRules) {
  platform::FlagSet fs("prog");
  fs.Bool("v", false, "verbose");                         // one letter: help on the same line
  fs.Bool("on", true, "starts true");                     // a true default is shown bare
  fs.String("file", "", "read `path` instead");           // back-quoted word names the value
  fs.String("multi", "x\"y", "first line\nsecond line");  // default quoted like %q
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -file path\n    \tread path instead\n"
            "  -multi string\n    \tfirst line\n    \tsecond line (default \"x\\\"y\")\n"
            "  -on\n    \tstarts true (default true)\n"
            "  -v\tverbose\n");
}

// The first line names the program as invoked, whatever that name is.
TEST(FlagSet, UsageFirstLineNamesTheProgramAsInvoked) {
  for (const std::string program : {"prog", "", "/usr/bin/zrt agent"}) {
    SCOPED_TRACE(program);
    platform::FlagSet fs(program);
    fs.Bool("v", false, "verbose");
    EXPECT_EQ(fs.Usage(), "Usage of " + program + ":\n  -v\tverbose\n");
  }
}

TEST(FlagSet, ReparseStartsFromTheCurrentValues) {
  StartupFlags f;
  std::string err;
  const std::vector<std::string> first{"-keep", "-addr=a", "x"};
  ASSERT_EQ(f.fs.Parse(first, err), platform::FlagSet::Outcome::kOk);
  const std::vector<std::string> second{"-addr", "b"};
  ASSERT_EQ(f.fs.Parse(second, err), platform::FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.addr, "b");
  EXPECT_TRUE(*f.keep);
  EXPECT_TRUE(f.fs.Args().empty());  // the rest of the first parse is gone
}

TEST(FlagSet, EqualsInsideTheValueIsKept) {
  StartupFlags f;
  std::string err;
  const std::vector<std::string> args{"--server=https://h/?a=b=c"};
  ASSERT_EQ(f.fs.Parse(args, err), platform::FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.server, "https://h/?a=b=c");
}

}  // namespace

namespace {

TEST(FlagSet, ValueBytesPassUnchanged) {
  StartupFlags f;
  std::string err;
  const std::vector<std::string> args{
      "-server=\xff\xfe"
      "abc",
      "-dns", "\xc3"};
  ASSERT_EQ(f.fs.Parse(args, err), platform::FlagSet::Outcome::kOk);
  EXPECT_EQ(*f.server,
            "\xff\xfe"
            "abc");
  EXPECT_EQ(*f.dns, "\xc3");
}

}  // namespace
