// Small helpers of the support library: filling notification dictionaries, the console log.
#pragma once

#include <string>

#include "KavraSupport/CFDictionary.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class KAVRA_EXPORT CFUtil {
 public:
  // Adds key -> text to the dictionary; a key already present keeps its value. Throws
  // CNullPointerException "Error: key is null!" / "Error: value is null!" for null handles.
  static void CFDictAdd(CFDictionary& dictionary, const ostrix::CStringRef& key,
                        const ostrix::CStringRef& value);
  static void CFDictAdd(const CFDictionaryRef& dictionary, const ostrix::CStringRef& key,
                        const ostrix::CStringRef& value);

  // Writes one line to the console log: standard error and the system log (facility user,
  // level notice). Line breaks and other control characters in the text become spaces, so one
  // call is always one line. A null text writes "(null)". Safe from any thread; never throws.
  static void LogToConsole(const ostrix::CStringRef& text) noexcept;
  static void LogToConsole(const std::string& text) noexcept;
  static void LogToConsole(const char* text) noexcept;

  // Whether console lines also go to standard error (initially true); the system log gets them
  // either way. For command-line programs that report each failure as a line of their own.
  // Any thread.
  static void SetConsoleEcho(bool toStandardError) noexcept;
};

}  // namespace kavra
