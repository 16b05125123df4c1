/*
 * Turns the dereference of a null handle into a console line and a CNullPointerException, both
 * naming the handle's type without its namespace.
 */
#include "Ostrix/CSharedObject.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Ostrix/CException.h"

namespace ostrix {
namespace {

std::string readableName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && name ? name.get() : type.name();
  // "ostrix::CString" becomes "CString": the text after the last "::" is kept, and a name without
  // one stays whole.
  auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace

void LogNullRef(const char* typeName) noexcept {
  std::fprintf(stderr, "*** null reference to %s dereferenced\n", typeName ? typeName : "object");
}

void ThrowNullRef(const std::type_info& type) {
  std::string name = readableName(type);
  LogNullRef(name.c_str());
  CNullPointerException e;
  e.concatMessage("Error: %s is null!", name.c_str());
  throw e;
}

}  // namespace ostrix
