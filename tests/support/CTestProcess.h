// A process that a test starts, on this machine or inside an isolated test host, with its
// standard output and error captured and its standard input fed by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct pollfd;

namespace kavra::test {

class CTestProcess;
using CTestProcessPtr = std::unique_ptr<CTestProcess>;

class CTestProcess {
 public:
  using Duration = std::chrono::milliseconds;

  // What to start. `argv[0]` is looked up in PATH when it has no slash. `namespacesOf`, when
  // not 0, is the pid of a process whose network, mount, UTS, IPC and PID namespaces the new
  // process joins (a test host's first process); the working directory is kept. `environment`
  // entries ("NAME=value") are added to this process's environment.
  struct Spec {
    std::vector<std::string> argv;
    pid_t namespacesOf = 0;
    std::vector<std::string> environment{};
    std::string label{};  // names the process in reports, e.g. "kavra-h2"
  };

  // Starts the process. Throws std::runtime_error naming the command and the system's reason
  // when it cannot be started (a command that is not found ends with status 127 instead).
  // The process dies with the thread that started it (PR_SET_PDEATHSIG): start processes from
  // a thread that outlives them, such as the test's own thread.
  static CTestProcessPtr start(Spec options);

  // Kills the process (SIGKILL) if it still runs and waits until it is gone.
  ~CTestProcess();
  CTestProcess(const CTestProcess&) = delete;
  CTestProcess& operator=(const CTestProcess&) = delete;

  // The pid of the process as this machine's PID namespace sees it.
  pid_t pid() const noexcept { return _pid; }

  // Waits until the process has ended, at most `timeout`; returns whether it has.
  bool wait(Duration timeout);
  bool running() const;
  // After the end: whether it exited with status 0; its exit status (-1 when killed by a
  // signal); the signal that ended it (0 when it exited).
  bool succeeded() const;
  int exitStatus() const;
  int termSignal() const;

  // Everything written so far to standard output / standard error.
  std::string output() const;
  std::string errors() const;
  // Waits until a whole line of standard output equals `line` (the line may end in "\r\n" or
  // "\n"), at most `timeout`; returns whether it came. Fails at once when the process ends
  // without writing it.
  bool waitForLine(std::string_view line, Duration timeout);
  // Waits until standard output (or, with kErrors, standard error) contains `text` anywhere,
  // at most `timeout`; returns whether it came.
  enum class Stream { kOutput, kErrors };
  bool waitForOutput(std::string_view text, Duration timeout, Stream stream = Stream::kOutput);
  // The text after `prefix` on the first whole output line that starts with it; empty when
  // there is none.
  std::string valueOfLine(std::string_view prefix) const;
  // Every whole output line that starts with `prefix`, in order.
  std::vector<std::string> linesStartingWith(std::string_view prefix) const;

  // Writes to the process's standard input (a broken pipe is ignored: the process has ended or
  // closed its input). closeInput() gives it end of file.
  void send(std::string_view text);
  void closeInput();

  // Sends a signal to the process (nothing once it has ended).
  void kill(int signal);

  // A description for test failure messages: command, state, output and errors.
  std::string report() const;

 private:
  CTestProcess() = default;
  void readLoop(int outFd, int errFd, int statusFd, pid_t relay);
  // Reads once from each of the two output streams that poll found ready.
  void readStreams(pollfd* fds, int& openStreams);
  // Reads the output streams until neither has anything more to give right now.
  void drainStreams(pollfd* fds, int& openStreams);
  bool ended() const { return _ended; }  // _mutex held

  Spec _spec;
  pid_t _pid = -1;
  int _pidfd = -1;
  int _inputFd = -1;
  std::thread _reader;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::string _output;
  std::string _errors;
  bool _ended = false;
  int _waitStatus = 0;
};

}  // namespace kavra::test
