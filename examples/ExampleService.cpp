// An example service process: it offers an object of its own through a CXMLDOServer, publishes
// it over TCP (or under a local name), advertises it, reports a current activity, and serves
// until SIGINT or SIGTERM, then withdraws cleanly. With --queries it also answers XML queries:
//   echo     the argument, text or markup, as it came
//   status   the service's status record (<service-status .../>)
//   jobs     the jobs it holds as <jobs><job id="N" state="S">NAME</job>...</jobs>; an argument
//            keeps only the jobs in that state
//   submit   holds one more job, named by the argument, state "queued"; gives its <job> element
//
//   ExampleService [--name NAME] [--kind KIND] [--description TEXT] [--unique-id ID]
//                  [--port N] [--search] [--local-name]
//                  [--advertise KIND|none] [--scope 1|2|3] [--key-file FILE]
//                  [--activity TEXT] [--queries] [--job NAME]...
//                  (ExampleService --help tells what each does)
//
// Lines on standard output tell what it does: "unique-id <id>", "advertising kind <k> scope
// <s>", "address <url>", "ready", "captured" / "uncaptured", "stopping", "stopped". Started by
// systemd with Type=notify (examples/kavra-example.service), it also says READY=1 once
// published and advertised and STOPPING=1 when it stops.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "DOService/CDOServiceStatus.h"
#include "Ostrix/CException.h"
#include "Ostrix/CString.h"
#include "Ostrix/CXMLService.h"
#include "Platform/CRunLoop.h"
#include "XMLDOService/Server/CXMLDOServer.h"
#include "ExampleSupport.h"

using kavra::CDOServiceStatus;
using kavra::CDOServiceStatusRef;
using kavra::CRunLoop;
using kavra::CRunLoopRef;
using kavra::CRunLoopSource;
using kavra::IAdvertisement;
using kavra::CXMLDOServer;
using kavra::IDOServer;
using kavra::IXMLDOService;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

struct Options {
  std::string name = "Example Service";
  std::string kind = "kavra.example";
  std::string description = "an example of a kavra service";
  std::string uniqueID;
  unsigned short port = 0;
  bool search = false;
  bool localName = false;
  bool advertise = true;
  int advertiseKind = 0;
  unsigned long scope = IAdvertisement::kDefaultAdvertisementScope;
  std::string keyFile;
  std::string activity = "Waiting for work";
  bool queries = false;
  std::vector<std::string> jobs;
};

void say(const std::string& line) {
  std::cout << line << std::endl;  // one whole line at a time, at once
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "ExampleService: " << problem << " (see ExampleService --help)\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  CLI::App app{"An example kavra service: serves an object of its own, advertises it and reports "
               "an activity until SIGINT or SIGTERM. Run it only on a network where it may "
               "advertise.",
               "ExampleService"};
  app.add_option("--name", options.name, "service name")->capture_default_str();
  app.add_option("--kind", options.kind, "service kind")->capture_default_str();
  app.add_option("--description", options.description, "service description");
  app.add_option("--unique-id", options.uniqueID, "service ID (default: a new UUID)");
  app.add_option("--port", options.port, "TCP port (default: one the system chooses)");
  app.add_flag("--search", options.search, "when the port is in use, try the next ones");
  app.add_flag("--local-name", options.localName, "publish under a local name (mach://NAME)");
  std::string advertise = "0";
  app.add_option("--advertise", advertise,
                 "0 the configured default, 1 local notifications, 2 multicast, 3 DNS-SD, none")
      ->check(CLI::IsMember({"0", "1", "2", "3", "none"}))
      ->capture_default_str();
  app.add_option("--scope", options.scope, "1 this machine, 2 the network, 3 both")
      ->check(CLI::Range(1, 3))
      ->capture_default_str();
  app.add_option("--key-file", options.keyFile,
                 "the access key is the first line of FILE (or set KAVRA_ACCESS_KEY; keys are "
                 "never taken from the command line)");
  app.add_option("--activity", options.activity, "the current activity's message")
      ->capture_default_str();
  app.add_flag("--queries", options.queries, "answer the XML queries echo, status, jobs, submit");
  app.add_option("--job", options.jobs, "a job the service holds from the start (repeatable)");
  app.footer(
      "Output lines: unique-id ID, advertising kind K scope S, address URL, ready, captured, "
      "uncaptured, stopping, stopped. Under systemd (Type=notify) it sends READY=1 once "
      "published and advertised and STOPPING=1 when it stops.");
  kavra::example::parseCommandLine(app, argc, argv);
  options.advertise = advertise != "none";
  if (options.advertise) options.advertiseKind = std::stoi(advertise);
  return options;
}

// The object this process offers: a server that also tells what it has been doing and, with
// --queries, answers the queries of its method table.
class CExampleServer : public CXMLDOServer, private IDOServer::CaptureListener {
 public:
  explicit CExampleServer(const Options& options)
      : CXMLDOServer(CSTR(options.name), CSTR(options.kind), CSTR(options.description),
                     options.queries ? kMethods : nullptr, CSTR(options.uniqueID), nullptr, this),
        _started(std::chrono::steady_clock::now()) {
    for (const std::string& job : options.jobs) hold(job);
  }

  // Free-form information: how long it has been up and how often it was captured.
  CStringRef info() const override {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - _started);
    return ostrix::CString::sprintf("up %lld s, captured %d times",
                                    static_cast<long long>(up.count()), _captures);
  }

 private:
  struct Job {
    int id;
    std::string name;
    std::string state;
  };
  static const XMLDOQueryMethodTableEntry kMethods[];

  CStringRef queryEcho(const CStringRef& argument) { return argument; }

  CStringRef queryStatus(const CStringRef&) {
    kavra::IDOServiceStatusRef activity = currentActivity();
    return activity ? activity->toXMLString(false) : CStringRef();
  }

  CStringRef queryJobs(const CStringRef& state) {
    ostrix::CXMLService list("<jobs/>");
    ostrix::CXMLServiceRef element = list.getChildByName("jobs");
    for (const Job& job : _jobs) {
      if (state && !state->isEmpty() && job.state != state->getStringRef()) continue;
      append(element, job);
    }
    return element->copyToCString();
  }

  CStringRef querySubmit(const CStringRef& name) {
    if (!name || name->isEmpty()) throw ostrix::CParamException("a job needs a name");
    const Job& job = hold(name->getStringRef());
    ostrix::CXMLService one("<jobs/>");
    return append(one.getChildByName("jobs"), job)->copyToCString();
  }

  const Job& hold(const std::string& name) {
    _jobs.push_back(Job{static_cast<int>(_jobs.size()) + 1, name, "queued"});
    return _jobs.back();
  }

  static ostrix::CXMLServiceRef append(const ostrix::CXMLServiceRef& list, const Job& job) {
    ostrix::CXMLServiceRef element = list->appendChild("job");
    element->setAttributeValue("id", CSTR(std::to_string(job.id)));
    element->setAttributeValue("state", CSTR(job.state));
    element->replaceValue(CSTR(job.name));
    return element;
  }

  void serviceCaptured(const CStringRef&, const CStringRef&) override {
    ++_captures;
    say("captured");
  }
  void serviceUncaptured(const CStringRef&) override { say("uncaptured"); }

  const std::chrono::steady_clock::time_point _started;
  int _captures = 0;
  std::vector<Job> _jobs;
};

const CXMLDOServer::XMLDOQueryMethodTableEntry CExampleServer::kMethods[] = {
    {"echo", CXMLDOServer::handler(&CExampleServer::queryEcho)},
    {"status", CXMLDOServer::handler(&CExampleServer::queryStatus)},
    {"jobs", CXMLDOServer::handler(&CExampleServer::queryJobs)},
    {"submit", CXMLDOServer::handler(&CExampleServer::querySubmit)},
    {nullptr, nullptr},
};

// Makes SIGINT and SIGTERM stop the run loop. The signals are blocked in every thread (the
// advertisers' threads start later and inherit the mask) and read from a signalfd on the loop.
int watchSignals(const CRunLoopRef& loop, kavra::CRunLoopSourceRef& source) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return -1;
  source = loop->addSource(fd, CRunLoopSource::kReadable, [fd, loop](unsigned) {
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    loop->stop();
  });
  return fd;
}

int serve(const Options& options) {
  CRunLoopRef loop = CRunLoop::current();
  kavra::CRunLoopSourceRef signalSource;
  const int signalFd = watchSignals(loop, signalSource);
  if (signalFd < 0) {
    std::cerr << "ExampleService: cannot watch signals: " << std::strerror(errno) << "\n";
    return 1;
  }

  CExampleServer server(options);
  say("unique-id " + server.uniqueID()->getStringRef());
  const CStringRef key = kavra::example::readAccessKey(options.keyFile, usage);
  if (key && !key->isEmpty()) server.setAccessKey(nullptr, key);

  CDOServiceStatusRef activity(new CDOServiceStatus(
      CDOServiceStatus::State(1), CDOServiceStatus::Stage(0), 0.0, 0.0, CSTR(options.activity),
      CSTR("example request"), nullptr, nullptr, nullptr, nullptr, nullptr));
  server.setCurrentActivity(activity);

  if (options.localName) {
    server.publishUsingMach();
  } else {
    server.publish(options.port, options.search);
  }
  if (options.advertise) {
    server.startAdvertising(static_cast<IAdvertisement::AdvertisementKind>(options.advertiseKind),
                            options.scope, -1);
    unsigned long scope = 0;
    server.advertising(&scope);
    say("advertising kind " + std::to_string(options.advertiseKind) + " scope " +
        std::to_string(scope));
  }
  // The address that clients use (and that the advertisement carries): 127.0.0.1 unless the
  // service is advertised to the network.
  say("address " + server.address()->getString()->getStringRef());
  // Progress for clients that ask what the service is doing: one percent a second.
  kavra::CRunLoopTimerRef progress = loop->addTimer(
      std::chrono::seconds(1),
      [activity] {
        const double next = activity->percentComplete() >= 100.0 ? 0.0 : activity->percentComplete() + 1.0;
        activity->setPercentComplete(next);
      },
      std::chrono::seconds(1));
  server.setBusy(false);
  say("ready");
  kavra::example::notifyServiceManager("READY=1\nSTATUS=serving " +
                                       server.address()->getString()->getStringRef());

  loop->run();

  kavra::example::notifyServiceManager("STOPPING=1");
  say("stopping");
  progress->invalidate();
  if (server.advertising(nullptr)) server.stopAdvertising();
  server.unpublish();
  signalSource->remove();
  close(signalFd);
  say("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  return kavra::example::runReportingFailures("ExampleService", [&] { return serve(options); });
}
