// For agents whose work arrives on their thread's run loop: runs that loop and hands it each
// line of standard input as it arrives, until the input ends.
#pragma once

#include <functional>
#include <string>

namespace kavra::test {

// Runs CRunLoop::current() until standard input ends (or the loop is stopped), calling
// `handle` on the loop's thread with each line (without its newline).
void agentRunLoopWithLines(const std::function<void(const std::string&)>& handle);

}  // namespace kavra::test
