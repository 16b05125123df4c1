// What the example programs share: their command line (CLI11), reading the access key without
// putting it on the command line, telling systemd how the service is, and reporting a failure as
// the program's exit status.
#pragma once

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"

namespace kavra::example {

// Parses the command line into the options `app` declares. --help prints the help and exits
// with status 0; a command line that makes no sense is one line on standard error and exit
// status 2.
inline void parseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    std::exit(app.exit(done));
  } catch (const CLI::ParseError& error) {
    std::cerr << app.get_name() << ": " << error.what() << " (see " << app.get_name()
              << " --help)\n";
    std::exit(2);
  }
}

// Tells the service manager that started this process (systemd, Type=notify) how it is:
// "READY=1", "STOPPING=1", "STATUS=...". Does nothing when no manager listens (NOTIFY_SOCKET
// unset), so the program runs the same from a shell.
inline void notifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

// The access key: the first line of `keyFile` when one is named (a file that cannot be read is
// a usage error, reported through `usage`), else the environment variable KAVRA_ACCESS_KEY,
// else none (null). Keys never come from the command line, where every user of the machine
// sees them.
template <class Usage>
ostrix::CStringRef readAccessKey(const std::string& keyFile, Usage usage) {
  if (!keyFile.empty()) {
    std::ifstream in(keyFile);
    std::string key;
    if (!in || !std::getline(in, key)) usage("cannot read the key file '" + keyFile + "'");
    return ostrix::CSTR(key);
  }
  const char* key = std::getenv("KAVRA_ACCESS_KEY");
  return key ? ostrix::CSTR(key) : ostrix::CStringRef();
}

// Runs `body` and returns its exit status; a failure is written to standard error after
// `program` and gives status 1.
template <class Body>
int runReportingFailures(const char* program, Body body) {
  try {
    return body();
  } catch (const ostrix::CException& exception) {
    std::cerr << program << ": " << exception.message() << "\n";
  } catch (const std::exception& exception) {
    std::cerr << program << ": " << exception.what() << "\n";
  }
  return 1;
}

}  // namespace kavra::example
