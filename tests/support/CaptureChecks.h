// For integration tests of remote services: how a capture by one client shows in a service
// watcher elsewhere (the agents serviceClient and serviceWatcher of DOServiceHostsTest.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DOService/Service/IDOService.h"
#include "support/CTestProcess.h"

namespace kavra::test {

// `owner` is a serviceClient that has captured the service `id` and waits for "go" before it
// uncaptures. Checks that `watcher` reports the capture as one change to `open` | captured and
// the end of it as one change back to `open`, and nothing else changed.
inline void expectCaptureAndReleaseAsOneChangeEach(CTestProcess& owner, CTestProcess& watcher,
                                                   const std::string& id, unsigned long open) {
  using namespace std::chrono_literals;
  const unsigned long captured = open | IDOService::kStatusCaptured;
  ASSERT_TRUE(watcher.waitForLine("changed " + id + " " + std::to_string(captured), 20s))
      << watcher.report();
  owner.send("go\n");
  ASSERT_TRUE(owner.waitForLine("captured? no", 20s)) << owner.report();
  ASSERT_TRUE(watcher.waitForLine("changed " + id + " " + std::to_string(open), 20s))
      << watcher.report();
  EXPECT_EQ(watcher.linesStartingWith("changed "),
            (std::vector<std::string>{"changed " + id + " " + std::to_string(captured),
                                      "changed " + id + " " + std::to_string(open)}))
      << watcher.report();
}

}  // namespace kavra::test
