// The command-line programs at their command line. `kavra` refuses what it cannot use: every
// such run ends with exit status 2 (the command line) or 1 (the work failed) and exactly one line
// on standard error; the only network use is a refused connection on 127.0.0.1. Every program
// answers --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/CTestProcess.h"

using namespace kavra::test;
using namespace std::chrono_literals;

namespace {

std::string kavraCommand() { return std::string(KAVRA_BINARY_DIR) + "/tools/kavra/kavra"; }

struct BadInput {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  const char* says;  // a part of the line on standard error
};

class KavraCommandBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(KavraCommandBadInput, ExitsWithItsStatusAndOneLineOnStandardError) {
  const BadInput& input = GetParam();
  std::vector<std::string> argv{kavraCommand()};
  argv.insert(argv.end(), input.args.begin(), input.args.end());
  auto process = CTestProcess::start({.argv = argv, .environment = {"KAVRA_ACCESS_KEY="}});
  ASSERT_TRUE(process->wait(20s)) << process->report();
  EXPECT_EQ(process->exitStatus(), input.exitStatus) << process->report();
  const std::string errors = process->errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << process->report();
  EXPECT_EQ(errors.rfind("kavra: ", 0), 0u) << process->report();
  EXPECT_NE(errors.find(input.says), std::string::npos) << process->report();
  EXPECT_EQ(process->output(), "") << process->report();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KavraCommandBadInput,
    ::testing::Values(
        BadInput{"NoSubcommand", {}, 2, "subcommand"},
        BadInput{"UnknownSubcommand", {"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
        BadInput{"UnknownOption", {"browse", "--colour"}, 2, "--colour"},
        BadInput{"UnknownTransport", {"browse", "--transport", "carrier-pigeon"}, 2, "carrier-pigeon"},
        BadInput{"ScopeOutOfRange", {"browse", "--scope", "4"}, 2, "--scope"},
        BadInput{"BadURL", {"status", "not a url"}, 2, "bad service URL 'not a url'"},
        BadInput{"URLWithoutPort", {"status", "tcp://127.0.0.1"}, 2, "bad service URL"},
        BadInput{"MissingKeyFile", {"status", "tcp://127.0.0.1:9", "--key-file", "/nonexistent/key"},
                 2, "cannot read the key file '/nonexistent/key'"},
        BadInput{"UnreachableService", {"status", "tcp://127.0.0.1:9", "--timeout", "2"}, 1,
                 "tcp://127.0.0.1:9"},
        BadInput{"QueryWithoutMethod", {"query", "tcp://127.0.0.1:9"}, 2, "METHOD"},
        BadInput{"QueryUnreachable", {"query", "tcp://127.0.0.1:9", "jobs"}, 1,
                 "cannot reach tcp://127.0.0.1:9"},
        BadInput{"AdvertiseWithoutName", {"advertise", "--kind", "k", "--address", "tcp://h:1"}, 2,
                 "--name"},
        BadInput{"AdvertiseBadAddress", {"advertise", "--kind", "k", "--name", "n", "--address", "h:1"},
                 2, "bad service URL 'h:1'"}),
    [](const auto& test) { return std::string(test.param.name); });

// --help and --version of every subcommand answer on standard output with status 0.
TEST(KavraCommand, HelpAndVersionAnswerWithStatusZero) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"browse", "--help"},
                                             {"status", "--help"}, {"query", "--help"},
                                             {"advertise", "--help"}}) {
    std::vector<std::string> argv{kavraCommand()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = CTestProcess::start({.argv = argv});
    ASSERT_TRUE(process->wait(10s)) << process->report();
    EXPECT_TRUE(process->succeeded()) << process->report();
    EXPECT_NE(process->output().find(args[0] == "--version" ? "kavra 0." : "Usage: kavra"),
              std::string::npos)
        << process->report();
    EXPECT_EQ(process->errors(), "") << process->report();
  }
}

// The example programs answer --help the same way (the service must not start: it would
// advertise).
TEST(ExamplePrograms, AnswerHelpWithStatusZero) {
  for (const char* program : {"ExampleService", "ExampleClient"}) {
    auto process = CTestProcess::start(
        {.argv = {std::string(KAVRA_BINARY_DIR) + "/examples/" + program, "--help"}});
    ASSERT_TRUE(process->wait(10s)) << process->report();
    EXPECT_TRUE(process->succeeded()) << process->report();
    EXPECT_NE(process->output().find(std::string("Usage: ") + program), std::string::npos)
        << process->report();
  }
}

}  // namespace
