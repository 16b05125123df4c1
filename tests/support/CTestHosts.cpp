/*
 * Builds little test machines by running a harness script as a controller process and reading back
 * the lines it prints about hosts, bridges and a router. The constructor waits for the line
 * "ready", parses the output into records and compares them with what was asked for; later calls
 * look up a host's first process there and start commands inside its namespaces. The daemon
 * operations run the same script again inside a host. The controller lives as long as its standard
 * input stays open, so shutdown() closes that input and then watches the recorded pids disappear.
 */
#include "support/CTestHosts.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/CTestAgent.h"

namespace kavra::test {

// inet_pton expands "::" and gives 16 bytes in network order, so each group is two neighbouring
// bytes: 0x6b and 0x76 make "6b76". "%x" drops leading zeros, so the bytes 0x00 and 0x01 make "1".
std::string dottedIPv6(const std::string& text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return {};
  std::string dotted;
  for (int group = 0; group < 8; ++group) {
    char part[8];
    std::snprintf(part, sizeof part, "%x",
                  (address.s6_addr[2 * group] << 8) | address.s6_addr[2 * group + 1]);
    dotted += (group ? "." : "") + std::string(part);
  }
  return dotted;
}
namespace {

// These three are upper bounds in milliseconds; the waits that use them return as soon as the
// awaited thing happens.
constexpr CTestHosts::Duration kBuildTimeout(60000);
constexpr CTestHosts::Duration kTeardownTimeout(30000);
constexpr CTestHosts::Duration kDaemonTimeout(20000);

// A process that has ended but has not been reaped still has its /proc entry and so still counts
// as existing.
bool processExists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

bool inPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

std::runtime_error unexpectedLine(const std::string& line) {
  return std::runtime_error("test hosts: unexpected line from the harness: " + line);
}

// "host K NAME INIT-PID IPV4 IPV6 LINK-LOCAL [SUBNET]", "-" for an absent address.
CTestHost parseHostLine(const std::string& line) {
  std::istringstream in(line);
  std::string tag, ipv6, linkLocal;
  CTestHost host;
  in >> tag >> host.index >> host.name >> host.initPid >> host.ipv4 >> ipv6 >> linkLocal;
  in_addr address{};
  // A missing or malformed field leaves the stream failed. The inet_pton call also fills
  // `address`, which ipv4Number is taken from below.
  if (!in || tag != "host" || host.initPid <= 0 || ::inet_pton(AF_INET, host.ipv4.c_str(), &address) != 1)
    throw unexpectedLine(line);
  // The subnet is the one optional field. A failed read can leave 0 in it, so the default is set
  // again here.
  if (!(in >> host.subnet)) host.subnet = 1;
  host.ipv4Number = ntohl(address.s_addr);
  host.ipv6 = ipv6 == "-" ? "" : ipv6;
  host.linkLocal = linkLocal == "-" ? "" : linkLocal;
  return host;
}

// "-" stands for an empty list, since an empty field would vanish in the whitespace-separated
// line. The order is kept, because position S-1 belongs to subnet S.
std::vector<std::string> splitCommas(const std::string& list) {
  std::vector<std::string> items;
  if (list == "-") return items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

// "router NAME INIT-PID IPV4,... IPV6,... on|off"
CTestRouter parseRouterLine(const std::string& line) {
  std::istringstream in(line);
  std::string tag, ipv4, ipv6, reflector;
  CTestRouter router;
  in >> tag >> router.name >> router.initPid >> ipv4 >> ipv6 >> reflector;
  if (!in || tag != "router" || router.initPid <= 0) throw unexpectedLine(line);
  router.ipv4 = splitCommas(ipv4);
  router.ipv6 = splitCommas(ipv6);
  router.reflector = reflector == "on";
  return router;
}

}  // namespace

std::string CTestHosts::scriptPath() {
  // An environment variable that is set but empty counts as not set.
  if (const char* path = std::getenv("KAVRA_TESTHOSTS"); path && *path) return path;
  return std::string(KAVRA_SOURCE_DIR) + "/scripts/testhosts";
}

std::string CTestHosts::selfPath() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("test hosts: cannot read /proc/self/exe");
  return std::string(path, static_cast<size_t>(n));
}

std::string CTestHosts::unavailableReason() {
  if (::geteuid() != 0) return "they need root (network and PID namespaces)";
  if (::access(scriptPath().c_str(), R_OK) != 0) return "no harness script at " + scriptPath();
  for (const char* tool : {"bash", "unshare", "nsenter", "setpriv", "ip", "dbus-daemon",
                           "avahi-daemon"})
    if (!inPath(tool)) return std::string(tool) + " is not installed";
  return {};
}

CTestHosts::CTestHosts(int count, CTestHostsOptions options) : _options(options) {
  if (count < 1 || count > 250) throw std::invalid_argument("test hosts: 1 to 250 hosts");
  if (_options.subnets < 1 || _options.subnets > 16 || _options.subnets > count)
    throw std::invalid_argument("test hosts: 1 to 16 subnets, at most one per host");
  // startDBus() reads this option later, so it has to be corrected here and not only in the
  // arguments for the script.
  if (!_options.dbus) _options.avahi = false;
  std::vector<std::string> argv{"bash", scriptPath(), "start", "--hosts", std::to_string(count)};
  if (!_options.dbus) argv.push_back("--no-dbus");
  if (!_options.avahi) argv.push_back("--no-avahi");
  if (!_options.ipv6) argv.push_back("--no-ipv6");
  if (_options.subnets > 1) {
    argv.insert(argv.end(), {"--subnets", std::to_string(_options.subnets)});
    if (!_options.reflector) argv.push_back("--no-reflector");
  }
  // The 0 means that the controller joins no namespaces and runs directly on this machine.
  _controller = CTestProcess::start({argv, 0, {}, "this machine (test host controller)"});
  // The harness has to print its host, bridge and router lines before "ready", since parse() sees
  // only the output that has arrived by then. A controller that ends early makes this fail without
  // using up the timeout.
  if (!_controller->waitForLine("ready", kBuildTimeout)) {
    std::string report = _controller->report();
    _controller.reset();  // kills the controller, and with it whatever it had built
    throw std::runtime_error("test hosts: could not build " + std::to_string(count) +
                             " hosts\n" + report);
  }
  try {
    parse(_controller->output());
    // One subnet still needs its "bridge" line, because subnets() counts those. A router has to be
    // present exactly when there are several subnets.
    if (count != this->count() || _options.subnets != subnets() ||
        (_options.subnets > 1) != (_router.initPid > 0))
      throw std::runtime_error("test hosts: the harness reported other hosts than asked for");
  } catch (const std::exception& e) {
    // The destructor does not run for a constructor that throws, so the controller is ended here,
    // after its report has been copied.
    std::string report = _controller->report();
    _controller.reset();
    throw std::runtime_error(e.what() + std::string("\n") + report);
  }
}

// Lines with other prefixes are skipped. host() and bridgePid() look records up by position, so
// hosts must arrive in order of index and bridges in order of subnet.
void CTestHosts::parse(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("host ", 0) == 0) {
      _hosts.push_back(parseHostLine(line));
    } else if (line.rfind("bridge ", 0) == 0) {
      // "bridge 4711" gives 4711. Text that is no number makes std::stol throw, which the
      // constructor turns into an error with the harness's report.
      _bridgePids.push_back(static_cast<pid_t>(std::stol(line.substr(7))));
    } else if (line.rfind("router ", 0) == 0) {
      _router = parseRouterLine(line);
    }
}

CTestHosts::~CTestHosts() {
  try {
    // An exception leaving a destructor would terminate the program, so a failed teardown is only
    // printed.
    shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

void CTestHosts::shutdown() {
  if (!_controller) return;
  _controller->closeInput();  // the controller tears down when its input ends
  // After an orderly end the second wait returns at once; after SIGKILL it lets the reader thread
  // record the end, so that the report shows the final state.
  if (!_controller->wait(kTeardownTimeout)) _controller->kill(SIGKILL);
  _controller->wait(kTeardownTimeout);
  std::string report = _controller->report();
  _controller.reset();
  std::string left;
  // Polls up to 500 times at 10 ms, about 5 seconds for each process, and collects the names of
  // those that remain for a single error.
  auto awaitGone = [&left](pid_t pid, const std::string& what) {
    for (int i = 0; i < 500 && processExists(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (processExists(pid)) left += " " + what;
  };
  for (size_t s = 0; s < _bridgePids.size(); ++s)
    awaitGone(_bridgePids[s], "bridge of subnet " + std::to_string(s + 1));
  for (const auto& host : _hosts) awaitGone(host.initPid, host.name);
  if (_router.initPid > 0) awaitGone(_router.initPid, _router.name);
  // The records go before the throw, so count() is 0 even after a failed teardown. A second
  // shutdown() returns at its first line because the controller is already gone.
  _hosts.clear();
  if (!left.empty())
    throw std::runtime_error("test hosts: still running after teardown:" + left + "\n" + report);
}

const CTestHost& CTestHosts::host(int index) const {
  if (index < 1 || index > count())
    throw std::out_of_range("test hosts: no host " + std::to_string(index));
  return _hosts[static_cast<size_t>(index - 1)];
}

const CTestRouter& CTestHosts::router() const {
  if (_router.initPid <= 0) throw std::out_of_range("test hosts: no router with one subnet");
  return _router;
}

pid_t CTestHosts::bridgePid(int subnet) const {
  if (subnet < 1 || subnet > subnets())
    throw std::out_of_range("test hosts: no subnet " + std::to_string(subnet));
  return _bridgePids[static_cast<size_t>(subnet - 1)];
}

// Hosts are numbered from 1, so kRouter (0) cannot clash with one. An index that fits neither
// throws here, before a process is started.
pid_t CTestHosts::initPidOf(int index) const {
  return index == kRouter ? router().initPid : host(index).initPid;
}

std::string CTestHosts::nameOf(int index) const {
  return index == kRouter ? router().name : host(index).name;
}

CTestProcessPtr CTestHosts::start(int index, std::vector<std::string> argv) const {
  return CTestProcess::start({std::move(argv), initPidOf(index),
                              {"KAVRA_TEST_HOST=" + std::to_string(index)}, nameOf(index)});
}

// Can take up to twice `timeout`, as the killed process is waited for as well. A killed command is
// still returned, and its succeeded() is false.
CTestProcessPtr CTestHosts::run(int index, std::vector<std::string> argv, Duration timeout) const {
  CTestProcessPtr process = start(index, std::move(argv));
  if (!process->wait(timeout)) {
    process->kill(SIGKILL);
    process->wait(timeout);
  }
  return process;
}

std::vector<std::string> CTestHosts::agentCommand(const std::string& name,
                                                 std::vector<std::string> args) {
  // The option has to come directly after the program's path, because CTestAgents::runIfAsked
  // looks for it in argv[1].
  std::vector<std::string> argv{selfPath(), std::string(CTestAgents::kOption) + name};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

CTestProcessPtr CTestHosts::startAgent(int index, const std::string& name,
                                       std::vector<std::string> args) const {
  return start(index, agentCommand(name, std::move(args)));
}

// The script runs inside the host's mount namespace, so it must be reachable there under the same
// path.
void CTestHosts::daemon(int index, const char* action, const char* which) const {
  CTestProcessPtr p = run(index, {"bash", scriptPath(), "daemon", action, which}, kDaemonTimeout);
  if (!p->succeeded())
    throw std::runtime_error(std::string("test hosts: could not ") + action + " " + which +
                             " on " + nameOf(index) + "\n" + p->report());
}

void CTestHosts::stopDBus(int index) const { daemon(index, "stop", "dbus"); }

// The order matters: avahi-daemon needs a running dbus-daemon and ended together with the previous
// one.
void CTestHosts::startDBus(int index) const {
  daemon(index, "start", "dbus");
  if (_options.avahi) daemon(index, "start", "avahi");
}

void CTestHosts::stopAvahi(int index) const { daemon(index, "stop", "avahi"); }
void CTestHosts::startAvahi(int index) const { daemon(index, "start", "avahi"); }

// Exit status 0 means running. A status command that times out and is killed therefore reads as
// not running.
bool CTestHosts::isDBusRunning(int index) const {
  return run(index, {"bash", scriptPath(), "daemon", "status", "dbus"}, kDaemonTimeout)->succeeded();
}

bool CTestHosts::isAvahiRunning(int index) const {
  return run(index, {"bash", scriptPath(), "daemon", "status", "avahi"}, kDaemonTimeout)->succeeded();
}

}  // namespace kavra::test
