/*
 * Runs named functions of the test binary in place of the tests and gives them line-based input
 * and output. Static initialisers fill the name table through add; runIfAsked then looks up the
 * name given in argv[1] and calls its function. While that function runs, agentSay and
 * agentWaitFor talk to the test over the standard streams, with input left over from one wait kept
 * for the next.
 */
#include "support/CTestAgent.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>

namespace kavra::test {
namespace {

// A function-local static is built on first use, so add works from static initialisers in other
// source files, whatever order they run in.
std::map<std::string, AgentFunction>& registry() {
  static std::map<std::string, AgentFunction> agents;
  return agents;
}

// Bytes read from standard input beyond the last line handed out.
std::string& pendingInput() {
  static std::string pending;
  return pending;
}

}  // namespace

bool CTestAgents::add(const char* name, AgentFunction function) {
  if (!registry().emplace(name, function).second) {
    std::fprintf(stderr, "two test agents are named '%s'\n", name);
    std::abort();
  }
  return true;
}

bool CTestAgents::runIfAsked(int argc, char** argv, int& status) {
  if (argc < 2) return false;
  std::string_view option(argv[1]);
  std::string_view prefix(kOption);
  if (option.substr(0, prefix.size()) != prefix) return false;
  std::string name(option.substr(prefix.size()));
  auto found = registry().find(name);
  if (found == registry().end()) {
    std::fprintf(stderr, "no test agent named '%s'\n", name.c_str());
    status = 64;
    return true;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    status = found->second(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test agent '%s' failed: %s\n", name.c_str(), e.what());
    status = 70;
  } catch (...) {
    std::fprintf(stderr, "test agent '%s' failed with an unknown exception\n", name.c_str());
    status = 70;
  }
  std::cout.flush();
  std::fflush(nullptr);
  return true;
}

void agentSay(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  std::cout << line << std::endl;
}

// Lines before the match are dropped and later ones kept: waiting for "b" with "a\nb\nc\n"
// buffered discards "a", returns true and leaves "c\n". The buffer has no lock, so only one thread
// may wait at a time.
bool agentWaitFor(const std::string& line, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string& pending = pendingInput();
  for (;;) {
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string got = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!got.empty() && got.back() == '\r') got.pop_back();
      if (got == line) return true;
    }
    // Computed anew each round, so unrelated lines do not extend the deadline. It rounds down:
    // with less than 1 ms left the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd in{0, POLLIN, 0};
    int ready = ::poll(&in, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[512];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

int agentHostIndex() {
  const char* index = std::getenv("KAVRA_TEST_HOST");
  return index ? std::atoi(index) : 0;
}

}  // namespace kavra::test
