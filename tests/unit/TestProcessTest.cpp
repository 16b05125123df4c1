// The test support's process runner: what a command wrote before it ended is all there once
// `wait` says it ended, however much it was (the reader takes 4 KiB of a stream at a time).
#include <gtest/gtest.h>

#include <string>

#include "support/CTestProcess.h"

using namespace kavra::test;
using namespace std::chrono_literals;

TEST(TestProcess, WaitReturnsAfterAllOutputOfTheCommandWasTakenIn) {
  // Each stream gets nearly a pipe's 64 KiB at once, so that the command may well have ended
  // before the reader has taken any of it.
  const std::string script = "head -c 60000 /dev/zero | tr '\\0' o & "
                             "head -c 60000 /dev/zero | tr '\\0' e >&2; wait";
  for (int run = 0; run < 100; ++run) {
    auto process = CTestProcess::start({.argv = {"sh", "-c", script}});
    ASSERT_TRUE(process->wait(20s)) << process->report();
    ASSERT_TRUE(process->succeeded()) << process->report();
    ASSERT_EQ(process->output().size(), 60000u) << "run " << run;
    ASSERT_EQ(process->errors().size(), 60000u) << "run " << run;
  }
}
