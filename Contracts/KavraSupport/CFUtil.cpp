/*
 * Fills notification dictionaries with text and writes console lines to the system log and, while
 * the echo flag is on, to standard error. The three logging overloads end in the std::string one,
 * which cleans the text before either output sees it.
 */
#include "KavraSupport/CFUtil.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

#include "Ostrix/CException.h"

namespace kavra {
namespace {

// Relaxed access is enough because the flag guards no other data.
std::atomic<bool> consoleEcho{true};

// The text as one console line: control characters become spaces.
std::string consoleLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below 0x20
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace

void CFUtil::CFDictAdd(CFDictionary& dictionary, const ostrix::CStringRef& key,
                       const ostrix::CStringRef& value) {
  if (!key) throw ostrix::CNullPointerException("Error: key is null!");
  if (!value) throw ostrix::CNullPointerException("Error: value is null!");
  // The result of add is dropped, so a duplicate key is silent here.
  dictionary.add(key->getStringRef(), CFDictionary::Value::text(value->getStringRef()));
}

void CFUtil::CFDictAdd(const CFDictionaryRef& dictionary, const ostrix::CStringRef& key,
                       const ostrix::CStringRef& value) {
  if (!dictionary) throw ostrix::CNullPointerException("Error: dictionary is null!");
  CFDictAdd(*dictionary, key, value);
}

void CFUtil::LogToConsole(const std::string& text) noexcept {
  try {
    std::string line = consoleLine(text);
    if (consoleEcho.load(std::memory_order_relaxed)) std::fprintf(stderr, "%s\n", line.c_str());
    // Passing the line as an argument keeps percent signs in it from being read as format
    // directives.
    syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
  } catch (...) {
    // Out of memory while logging: nothing better to do than to stay quiet.
  }
}

void CFUtil::LogToConsole(const ostrix::CStringRef& text) noexcept {
  LogToConsole(text ? text->getStringRef() : std::string("(null)"));
}

void CFUtil::LogToConsole(const char* text) noexcept {
  // Building the string can throw, and in a noexcept function that would end the process, so it
  // happens inside the try.
  try {
    LogToConsole(std::string(text ? text : "(null)"));
  } catch (...) {
  }
}

void CFUtil::SetConsoleEcho(bool toStandardError) noexcept {
  consoleEcho.store(toStandardError, std::memory_order_relaxed);
}

}  // namespace kavra
