// An example client: connects to a service by its URL and prints its status, its name and what
// it is doing now.
//
//   ExampleClient URL [--key-file FILE] [--capture SECONDS] [--timeout SECONDS] [--probe]
//
//   URL          "tcp://host:port" (host: dotted IPv4, IPv6 with '.' for ':', or a name) or
//                "mach://name" for a service of this machine
//   --key-file   the access key is the first line of FILE; or set KAVRA_ACCESS_KEY
//   --capture    capture the service for SECONDS (0: until this client uncaptures, which it does
//                before it ends) and print the status while captured
//   --timeout    request and reply timeout of the connection (default 30)
//   --probe      only read the status bits without a key (IDOClient::serviceStatus)
//
// Output: "status <bits>", "name <name>", "activity <message> <percent>%", and with --capture
// "captured". Exit status 0 on success, 1 when the service fails, 2 for a usage error.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "DOService/Client/CDOGenericClient.h"
#include "Ostrix/CException.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "ExampleSupport.h"

using kavra::CDOGenericClient;
using kavra::CDOGenericClientRef;
using kavra::IDOClient;
using ostrix::CSTR;
using ostrix::CStringRef;

namespace {

struct Options {
  std::string url;
  std::string keyFile;
  long capture = -1;  // -1: do not capture
  double timeout = 30.0;
  bool probe = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "ExampleClient: " << problem << "\n"
            << "usage: ExampleClient URL [--key-file FILE] [--capture SECONDS]\n"
               "         [--timeout SECONDS] [--probe]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--key-file") {
      options.keyFile = value();
    } else if (arg == "--capture") {
      const std::string text = value();
      char* end = nullptr;
      errno = 0;
      options.capture = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || options.capture < 0) {
        usage("bad capture time '" + text + "'");
      }
    } else if (arg == "--timeout") {
      const std::string text = value();
      char* end = nullptr;
      options.timeout = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(options.timeout > 0)) usage("bad timeout '" + text + "'");
    } else if (arg == "--probe") {
      options.probe = true;
    } else if (options.url.empty() && arg.rfind("--", 0) != 0) {
      options.url = arg;
    } else {
      usage("unknown option '" + arg + "'");
    }
  }
  if (options.url.empty()) usage("no service URL");
  return options;
}

void printState(const CDOGenericClientRef& client) {
  std::cout << "status " << client->status() << "\n";
  std::cout << "name " << client->name()->getStringRef() << "\n";
  kavra::IDOServiceStatusRef activity = client->currentActivity();
  const CStringRef message = activity->displayMessage();
  std::cout << "activity " << (message ? message->getStringRef() : std::string("(none)")) << " "
            << activity->percentComplete() << "%" << std::endl;
}

int run(const Options& options) {
  const CURLRef url = CURL::New(options.url.c_str());
  if (options.probe) {
    std::cout << "status " << IDOClient::serviceStatus(url) << std::endl;
    return 0;
  }
  CDOGenericClientRef client = CDOGenericClient::New(nullptr);
  client->setTimeouts(options.timeout, options.timeout);
  client->connect(url, kavra::example::readAccessKey(options.keyFile, usage));
  printState(client);
  if (options.capture >= 0) {
    client->capture(options.capture, nullptr);
    std::cout << "captured" << std::endl;
    printState(client);
    if (options.capture == 0) client->uncapture();
  }
  client->disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  return kavra::example::runReportingFailures("ExampleClient", [&] { return run(options); });
}
