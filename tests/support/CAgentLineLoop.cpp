/*
 * Gathers standard input through a readable source on the current run loop and cuts it into lines
 * there.
 */
#include "support/CAgentLineLoop.h"

#include <unistd.h>

#include "Platform/CRunLoop.h"

namespace kavra::test {

void agentRunLoopWithLines(const std::function<void(const std::string&)>& handle) {
  CRunLoopRef loop = CRunLoop::current();
  std::string buffer;
  auto input = loop->addSource(STDIN_FILENO, CRunLoopSource::kReadable, [&](unsigned) {
    char chunk[512];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // End of input and a failed read both stop the loop; text after the last newline is never
    // handed on.
    if (n <= 0) return loop->stop();
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1))
      handle(buffer.substr(0, end));
  });
  loop->run();
  input->remove();
}

}  // namespace kavra::test
