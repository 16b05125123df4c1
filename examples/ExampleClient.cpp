// An example client: connects to a service by its URL and prints its status, its name and what
// it is doing now; with --query it also sends the service one XML query.
//
//   ExampleClient URL [--key-file FILE] [--capture SECONDS] [--timeout SECONDS] [--probe]
//                 [--query METHOD [--argument TEXT]] [--help]
//
//   URL          "tcp://host:port" (host: dotted IPv4, IPv6 with '.' for ':', or a name) or
//                "mach://name" for a service of this machine
//   --key-file   the access key is the first line of FILE; or set KAVRA_ACCESS_KEY
//   --capture    capture the service for SECONDS (0: until this client uncaptures, which it does
//                before it ends) and print the status while captured
//   --timeout    request and reply timeout of the connection (default 30)
//   --probe      only read the status bits without a key (IDOClient::serviceStatus)
//   --query      send an XML query of METHOD with the argument TEXT (plain text or XML markup)
//                to a query service such as ExampleService --queries
//
// Output: "status <bits>", "name <name>", "activity <message> <percent>%", with --capture
// "captured", with --query "result <the result's text or markup>". Exit status 0 on success, 1 when the service fails, 2 for a usage error.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"
#include "Ostrix/CURL.h"
#include "XMLDOService/Client/CXMLDOClient.h"
#include "ExampleSupport.h"

using kavra::CXMLDOClient;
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
  std::string query;
  std::string argument;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "ExampleClient: " << problem << " (see ExampleClient --help)\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  CLI::App app{"An example kavra client: connects to a service by its URL and prints its "
               "status, its name and what it is doing now.",
               "ExampleClient"};
  app.add_option("URL", options.url,
                 "tcp://HOST:PORT (a dotted IPv4 address, IPv6 with '.' for ':', or a name) or "
                 "mach://NAME for a service of this machine")
      ->required();
  app.add_option("--key-file", options.keyFile,
                 "the access key is the first line of FILE (or set KAVRA_ACCESS_KEY; keys are "
                 "never taken from the command line)");
  app.add_option("--capture", options.capture,
                 "capture the service for SECONDS (0: until this client uncaptures, which it "
                 "does before it ends) and print the status while captured")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--timeout", options.timeout, "request and reply timeout of the connection")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--probe", options.probe, "only read the status bits, without a key");
  CLI::Option* query =
      app.add_option("--query", options.query, "send an XML query of METHOD to the service");
  app.add_option("--argument", options.argument,
                 "the query's argument: plain text or XML markup such as '<job id=\"7\"/>'")
      ->needs(query);
  app.footer("Output lines: status BITS, name NAME, activity MESSAGE PERCENT%, and with --capture "
             "captured, with --query result TEXT. Exit status 0 on success, 1 when the service fails, 2 for a usage error.");
  kavra::example::parseCommandLine(app, argc, argv);
  return options;
}

void printState(const CXMLDOClient& client) {
  std::cout << "status " << client.status() << "\n";
  std::cout << "name " << client.name()->getStringRef() << "\n";
  kavra::IDOServiceStatusRef activity = client.currentActivity();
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
  CXMLDOClient client(nullptr);
  client.setTimeouts(options.timeout, options.timeout);
  client.connect(url, kavra::example::readAccessKey(options.keyFile, usage));
  printState(client);
  if (options.capture >= 0) {
    client.capture(options.capture, nullptr);
    std::cout << "captured" << std::endl;
    printState(client);
    if (options.capture == 0) client.uncapture();
  }
  if (!options.query.empty()) {
    const CStringRef result = client.doQuery(options.query.c_str(), CSTR(options.argument))->result();
    std::cout << "result " << (result ? result->getStringRef() : std::string()) << std::endl;
  }
  client.disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  return kavra::example::runReportingFailures("ExampleClient", [&] { return run(options); });
}
