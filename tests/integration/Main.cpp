// The integration test binary: runs the tests, or one agent when asked with --kavra-agent=NAME
// (tests start agents on isolated test hosts through CTestHosts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/CTestAgent.h"

int main(int argc, char** argv) {
  int status = 0;
  if (kavra::test::CTestAgents::runIfAsked(argc, argv, status)) return status;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
