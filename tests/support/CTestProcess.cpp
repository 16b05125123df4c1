/*
 * Runs a command as a child process, if asked inside the namespaces of another process, and
 * captures what it prints. start() forks a relay, which joins the namespaces, forks the command
 * and reports its pid and later its wait status through a status pipe. start() reads the first
 * report itself; after that a reader thread collects output, errors and the end of the command.
 * The thread and the public methods share this state under _mutex, and _changed wakes the waiting
 * calls whenever it grows or the command ends.
 */
#include "support/CTestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kavra::test {
namespace {

// Messages from the relay process to the test, on the status pipe.
enum Tag : int32_t { kStarted = 1, kEnded = 2, kFailed = 3 };
// Sent as raw bytes, which works because both ends are forks of the same program. Three int32_t
// make 12 bytes, few enough for a pipe to write them in one piece.
struct Message {
  int32_t tag;
  int32_t value;  // pid, wait status or errno
  int32_t step;   // for kFailed: which step failed
};
// Indexed by Message::step: a relay that fails to fork sends 3, and the test's exception then says
// "could not fork".
constexpr const char* kSteps[] = {"open a namespace", "join a namespace", "change directory",
                                  "fork", "prepare"};
constexpr int kNamespaceSteps = 5;
// The position ties three things together: entry i is opened as nsFds[i] and sits at descriptor 4
// + i in the relay, so "pid" is 7 and "mnt" is 8.
constexpr std::array<std::pair<const char*, int>, kNamespaceSteps> kNamespaces{{
    {"ipc", CLONE_NEWIPC}, {"uts", CLONE_NEWUTS}, {"net", CLONE_NEWNET},
    {"pid", CLONE_NEWPID}, {"mnt", CLONE_NEWNS},  // the mount namespace last: it moves /proc
}};

// Callers save errno first and pass it in, because the clean-up they do before throwing may change
// it.
std::runtime_error systemError(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// The -1 makes a second call harmless; otherwise it could close an unrelated descriptor that was
// given the same number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Only async-signal-safe calls between fork and exec: the test process has threads.
void writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}
void sendMessage(int fd, int32_t tag, int32_t value, int32_t step = 0) {
  Message m{tag, value, step};
  writeAll(fd, &m, sizeof m);
}
// The printf family is not async-signal-safe, hence this by hand. Digits come out lowest first and
// are then reversed: 13 is collected as '3', '1' and written as "13". A negative value is written
// as 0.
void writeNumber(int fd, int value) {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do digits[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0 && n < 15);
  char out[16];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  writeAll(fd, out, static_cast<size_t>(n));
}

// The search happens before the fork, because execve does not look through PATH itself and
// building strings is not allowed in the forked child.
std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;  // execve reports ENOENT
}

// Entries are compared by the part before '=', so an extra "KAVRA_TEST_HOST=2" replaces an
// inherited "KAVRA_TEST_HOST=1" and the command never sees both.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || nameOf(x) == nameOf(entry);
    if (!overridden) result.push_back(std::move(entry));
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// The result points into `strings`, which must stay alive and unchanged until execve. The closing
// null pointer is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Compares whole lines, so "not ready" does not satisfy a wait for "ready".
bool hasLine(const std::string& text, std::string_view line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // an unfinished line does not count yet
    std::string_view candidate(text.data() + start, end - start);
    if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
    if (candidate == line) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Call it on a thread that lives as long as the process is needed: the relay's PR_SET_PDEATHSIG
// fires when the thread that forked it ends, not only when the whole program does. A command that
// cannot be executed does not throw; it ends with status 127 and a message in errors().
CTestProcessPtr CTestProcess::start(Spec options) {
  if (options.argv.empty()) throw std::invalid_argument("CTestProcess: no command");
  CTestProcessPtr process(new CTestProcess());
  process->_spec = options;

  // Arguments and environment are completed before the fork. Another thread may hold the
  // allocator's lock at that moment, and in the child nobody would ever release it.
  std::vector<std::string> args = options.argv;
  args[0] = findInPath(args[0]);
  std::vector<std::string> env = mergedEnvironment(options.environment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  std::array<int, kNamespaceSteps> nsFds{-1, -1, -1, -1, -1};
  auto closeNamespaces = [&] {
    for (int& fd : nsFds) closeFd(fd);
  };
  if (options.namespacesOf != 0) {
    for (size_t i = 0; i < kNamespaces.size(); ++i) {
      std::string path = "/proc/" + std::to_string(options.namespacesOf) + "/ns/" + kNamespaces[i].first;
      // All five are opened before any is joined, while /proc still shows this machine's
      // processes.
      nsFds[i] = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsFds[i] < 0) {
        int error = errno;
        closeNamespaces();
        throw systemError("CTestProcess: open " + path, error);
      }
    }
  }
  // Joining a mount namespace moves the working directory to that namespace's root, so the relay
  // needs the path to go back.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");

  // stdin is a socket so that writing to a process that has gone never raises SIGPIPE.
  int input[2], out[2], err[2], status[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    int error = errno;
    closeNamespaces();
    throw systemError("CTestProcess: socketpair", error);
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(status, O_CLOEXEC) != 0) {
    int error = errno;
    closeNamespaces();
    throw systemError("CTestProcess: pipe", error);
  }

  // Taken before the fork, so that the relay can tell whether its parent is still the same.
  const pid_t parent = ::getpid();
  const pid_t relay = ::fork();
  if (relay < 0) {
    int error = errno;
    closeNamespaces();
    throw systemError("CTestProcess: fork", error);
  }
  if (relay == 0) {
    // The relay: joins the namespaces, forks the command (the first process to enter a PID
    // namespace is its child) and reports the command's pid and end on the status pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl took effect, no death signal would ever come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(1);
    // Keep only what this process needs, at fixed numbers: 0-2 the command's standard streams,
    // 3 the status pipe, 4-8 the namespaces. Everything else goes, above all the test's ends of
    // other processes' pipes, which a relay never exec'ing would otherwise keep open.
    int needed[] = {input[1], out[1], err[1], status[1], nsFds[0], nsFds[1], nsFds[2], nsFds[3], nsFds[4]};
    int moved[9];
    // The descriptors first move to 1000 and above, because a source may already sit on a target
    // number. With 0-2 in use, the first namespace is typically opened as 3, and copying the
    // status pipe to 3 would destroy it.
    for (int i = 0; i < 9; ++i) moved[i] = needed[i] < 0 ? -1 : ::fcntl(needed[i], F_DUPFD, 1000);
    for (int i = 0; i < 9; ++i) {
      if (moved[i] >= 0) {
        ::dup2(moved[i], i);
      } else {
        ::close(i);
      }
    }
    ::close_range(9, ~0U, 0);
    const int report = 3;
    if (options.namespacesOf != 0) {
      for (int i = 0; i < kNamespaceSteps; ++i) {
        if (::setns(4 + i, kNamespaces[static_cast<size_t>(i)].second) != 0) {
          sendMessage(report, kFailed, errno, 1);
          ::_exit(1);
        }
      }
      // The test's directory may not exist in the other mount namespace; the root then has to do.
      if (::chdir(cwd) != 0 && ::chdir("/") != 0) {
        sendMessage(report, kFailed, errno, 2);
        ::_exit(1);
      }
    }
    const pid_t relayPid = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      sendMessage(report, kFailed, errno, 3);
      ::_exit(1);
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Inside a new PID namespace the parent outside it shows as 0.
      const pid_t parentNow = ::getppid();
      // The same check for a parent that died before the prctl call, here for the relay.
      if (parentNow != relayPid && parentNow != 0) ::_exit(1);
      ::close_range(3, ~0U, 0);
      ::signal(SIGPIPE, SIG_DFL);
      // A signal mask survives execve, so the command would otherwise start with whatever the
      // forking thread had blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      // execve returns only when it fails. Standard error is already connected, so the message
      // reaches errors().
      int error = errno;
      writeAll(2, "cannot run ", 11);
      writeAll(2, argv[0], std::strlen(argv[0]));
      writeAll(2, ": errno ", 8);
      writeNumber(2, error);
      writeAll(2, "\n", 1);
      ::_exit(127);
    }
    // The relay itself stays in its old PID namespace, so `child` is the pid as the test sees it.
    // The relay then drops its copies of the command's streams, so that they can reach their end
    // while it still waits.
    sendMessage(report, kStarted, child);
    ::close_range(0, 2, 0);
    for (int i = 4; i < 9; ++i) ::close(i);
    int wstatus = 0;
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The raw wait status is sent; exitStatus(), termSignal() and report() take it apart.
    sendMessage(report, kEnded, wstatus);
    ::_exit(0);
  }

  // The test's copies of the far ends must be closed before the read below: with its own copy of
  // the status pipe open, it would wait forever for a relay that died without a message.
  closeNamespaces();
  ::close(input[1]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  process->_inputFd = input[0];

  Message first{};
  ssize_t got;
  do got = ::read(status[0], &first, sizeof first); while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first.tag != kStarted) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(status[0]);
    closeFd(process->_inputFd);
    int ignored;
    ::waitpid(relay, &ignored, 0);
    // A relay that ended without a report leaves the tag at 0, which gives "could not start" with
    // EIO.
    std::string step = first.tag == kFailed && first.step >= 0 && first.step < 5
                           ? kSteps[first.step]
                           : "start";
    throw systemError("CTestProcess: " + options.argv[0] + ": could not " + step,
                      first.tag == kFailed ? first.value : EIO);
  }
  process->_pid = first.value;
  // A pidfd keeps naming this one process even if its number is used again. When it cannot be
  // opened it is -1, and kill() falls back to the pid.
  process->_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process->_pid, 0));
  // From here on the reader thread owns the read ends and reaps the relay. The plain pointer stays
  // valid because the destructor joins the thread.
  process->_reader =
      std::thread([p = process.get(), o = out[0], e = err[0], s = status[0], relay] {
        p->readLoop(o, e, s, relay);
      });
  return process;
}

// fds[0] is the output and fds[1] the errors; one call reads at most 4096 bytes from each. A
// finished stream gets the descriptor -1, which poll skips.
void CTestProcess::readStreams(pollfd* fds, int& openStreams) {
  for (size_t i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --openStreams;
      continue;
    }
    std::lock_guard lock(_mutex);
    (i == 0 ? _output : _errors).append(buffer, static_cast<size_t>(n));
    _changed.notify_all();
  }
}

void CTestProcess::drainStreams(pollfd* fds, int& openStreams) {
  // Bounded: a process the command left behind may go on writing into the same pipes.
  for (int round = 0; round < 256 && openStreams > 0; ++round) {
    int ready = ::poll(fds, 2, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    readStreams(fds, openStreams);
  }
}

void CTestProcess::readLoop(int outFd, int errFd, int statusFd, pid_t relay) {
  std::array<pollfd, 3> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {statusFd, POLLIN, 0}}};
  Message message{};
  size_t messageBytes = 0;
  bool statusOpen = true;
  // After the command has ended, a process it left behind may still hold its output open:
  // drain what is there, then stop.
  int openStreams = 2;
  while (statusOpen || openStreams > 0) {
    // While the relay lives the wait has no limit. Once the status pipe is closed, 50 ms without
    // any event end the loop.
    int ready = ::poll(fds.data(), fds.size(), statusOpen ? -1 : 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    readStreams(fds.data(), openStreams);
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(fds[2].fd, reinterpret_cast<char*>(&message) + messageBytes,
                         sizeof message - messageBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
        statusOpen = false;
        int ignored;
        ::waitpid(relay, &ignored, 0);
        std::lock_guard lock(_mutex);
        // Normally kEnded has set this already. SIGKILL on its own is a valid wait status for
        // "killed by signal 9", so termSignal() returns 9.
        if (!_ended) {  // the relay died without a report: treat the command as killed
          _ended = true;
          _waitStatus = SIGKILL;
        }
        _changed.notify_all();
        continue;
      }
      // A read may deliver part of a message; it is acted on only when all its bytes are there.
      messageBytes += static_cast<size_t>(n);
      if (messageBytes == sizeof message) {
        messageBytes = 0;
        if (message.tag == kEnded) {
          // Whoever waits for the end reads the output next: take in all that the command
          // wrote before saying it ended (one pass of the loop reads 4 KiB of each stream).
          drainStreams(fds.data(), openStreams);
          std::lock_guard lock(_mutex);
          _ended = true;
          _waitStatus = message.value;
          _changed.notify_all();
        }
      }
    }
  }
  for (int i = 0; i < 3; ++i) closeFd(fds[i].fd);
  std::lock_guard lock(_mutex);
  _changed.notify_all();
}

// The order matters: the kill lets the reader's loop come to its end, so the join can return, and
// the pidfd is closed last because kill() uses it.
CTestProcess::~CTestProcess() {
  kill(SIGKILL);
  closeInput();
  if (_reader.joinable()) _reader.join();
  closeFd(_pidfd);
}

bool CTestProcess::wait(Duration timeout) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [this] { return _ended; });
}

bool CTestProcess::running() const {
  std::lock_guard lock(_mutex);
  return !_ended;
}

bool CTestProcess::succeeded() const { return exitStatus() == 0; }

// -1 covers both a running command and one killed by a signal, so succeeded() is false for either.
int CTestProcess::exitStatus() const {
  std::lock_guard lock(_mutex);
  if (!_ended || !WIFEXITED(_waitStatus)) return -1;
  return WEXITSTATUS(_waitStatus);
}

int CTestProcess::termSignal() const {
  std::lock_guard lock(_mutex);
  return _ended && WIFSIGNALED(_waitStatus) ? WTERMSIG(_waitStatus) : 0;
}

std::string CTestProcess::output() const {
  std::lock_guard lock(_mutex);
  return _output;
}

std::string CTestProcess::errors() const {
  std::lock_guard lock(_mutex);
  return _errors;
}

// Searches everything printed since the start, so a line that arrived before the call counts too.
// The end of the process also stops the wait, so a crash does not cost the full timeout.
bool CTestProcess::waitForLine(std::string_view line, Duration timeout) {
  std::unique_lock lock(_mutex);
  _changed.wait_for(lock, timeout, [&] { return hasLine(_output, line) || _ended; });
  if (hasLine(_output, line)) return true;
  // The process has ended: give the reader a moment to take in its last output.
  _changed.wait_for(lock, Duration(200), [&] { return hasLine(_output, line); });
  return hasLine(_output, line);
}

// Finds `text` anywhere, even in a line that is not finished yet, unlike waitForLine().
bool CTestProcess::waitForOutput(std::string_view text, Duration timeout, Stream stream) {
  std::unique_lock lock(_mutex);
  const std::string& searched = stream == Stream::kOutput ? _output : _errors;
  auto found = [&] { return searched.find(text) != std::string::npos; };
  _changed.wait_for(lock, timeout, [&] { return found() || _ended; });
  if (!found()) _changed.wait_for(lock, Duration(200), found);
  return found();
}

// Takes the first match: with the prefix "port ", the line "port 80" gives "80". An empty result
// means either no such line or nothing after the prefix.
std::string CTestProcess::valueOfLine(std::string_view prefix) const {
  std::vector<std::string> lines = linesStartingWith(prefix);
  return lines.empty() ? std::string() : lines.front().substr(prefix.size());
}

// Works on a copy of the output, so the views stay valid while the reader appends. A last line
// without its newline is left out.
std::vector<std::string> CTestProcess::linesStartingWith(std::string_view prefix) const {
  const std::string text = output();
  std::vector<std::string> found;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) == prefix) found.emplace_back(line);
  }
  return found;
}

// Text is dropped silently when the input is closed or the process has gone.
void CTestProcess::send(std::string_view text) {
  std::lock_guard lock(_mutex);
  while (_inputFd >= 0 && !text.empty()) {
    ssize_t n = ::send(_inputFd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The command now reads end of input, since the relay kept no copy of this end. Calling it again
// does nothing.
void CTestProcess::closeInput() {
  std::lock_guard lock(_mutex);
  closeFd(_inputFd);
}

void CTestProcess::kill(int signal) {
  std::lock_guard lock(_mutex);
  // Once the command has ended its pid may belong to another process, so no signal is sent.
  if (_ended || _pid <= 0) return;
  if (_pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, _pidfd, signal, nullptr, 0);
  } else {
    ::kill(_pid, signal);
  }
}

// Reads the fields directly, because output() and errors() would lock _mutex a second time.
std::string CTestProcess::report() const {
  std::lock_guard lock(_mutex);
  std::string text = "command:";
  for (const auto& a : _spec.argv) text += " " + a;
  if (!_spec.label.empty()) text += " (on " + _spec.label + ")";
  text += "\nstate: ";
  if (!_ended) {
    text += "running";
  } else if (WIFEXITED(_waitStatus)) {
    text += "exited with status " + std::to_string(WEXITSTATUS(_waitStatus));
  } else {
    text += "killed by signal " + std::to_string(WTERMSIG(_waitStatus));
  }
  text += "\n--- output ---\n" + _output + "\n--- errors ---\n" + _errors;
  return text;
}

}  // namespace kavra::test
