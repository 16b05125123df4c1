// What the example programs share: reading the access key without putting it on the command
// line, and reporting a failure as the program's exit status.
#pragma once

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/CString.h"

namespace kavra::example {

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
