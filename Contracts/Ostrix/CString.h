// Immutable text of the library: UTF-8 inside, lengths and positions counted in UTF-16 units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

class CString;
using CStringRef = TSharedRef<CString>;

// A shared value; the common base of the library's data objects.
class KAVRA_EXPORT CDataValue : public CSharedObject {
 protected:
  CDataValue() = default;
};

// The two directions of one reversible conversion that lets any text live inside an XML
// attribute or element: kEncode turns '%', every byte below 0x20 and 0x7F into "%XX"
// (upper-case hex); kDecode turns every "%XX" back and leaves any other '%' as it stands.
enum eStringOptions { kEncode = 1, kDecode = 2 };

class KAVRA_EXPORT CString : public CDataValue {
 public:
  CString() = default;
  // From UTF-8 text; a null pointer gives the empty text.
  explicit CString(const char* utf8);
  explicit CString(std::string utf8);
  CString(const char* bytes, std::size_t length);
  // The text converted in the given direction (see eStringOptions).
  CString(const CString& source, eStringOptions option);

  // printf-style formatting; "%@" takes a CString* or CStringRef (null prints "(null)").
  template <class... Args>
  static CStringRef sprintf(const char* format, Args&&... args) {
    return formatArgs(format, passArg(std::forward<Args>(args))...);
  }

  CStringRef append(const CString& tail) const;
  CStringRef append(const char* tail) const;

  const char* getCharPtr() const noexcept { return _utf8.c_str(); }
  const char* getUTF8Ptr() const noexcept { return _utf8.c_str(); }
  const std::string& getStringRef() const noexcept { return _utf8; }
  std::string_view view() const noexcept { return _utf8; }

  // Length in UTF-16 units, the unit in which positions are counted.
  long getLength() const noexcept { return _utf16Length; }
  std::size_t getUTF8Length() const noexcept { return _utf8.size(); }
  bool isEmpty() const noexcept { return _utf8.empty(); }

  // The UTF-16 unit at a position; 0 outside the text.
  char16_t characterAt(long position) const noexcept;
  // Up to `length` UTF-16 units from `start`, clipped to the text. A surrogate pair is never
  // split: a cut through one leaves the whole character out.
  CStringRef substring(long start, long length) const;
  // The text without its last character (one UTF-16 unit, or a whole surrogate pair).
  CStringRef droppingLastCharacter() const;

  // Searches for `what` from `start` (UTF-16 units). Returns whether it was found and puts its
  // position into `position`.
  bool find(const CString& what, long& position, long start = 0) const;
  // Sign of the comparison (<0, 0, >0) by code point; `caseInsensitive` folds ASCII letters.
  int compare(const CString& other, bool caseInsensitive = false) const noexcept;

  bool operator==(const CString& other) const noexcept { return _utf8 == other._utf8; }
  bool operator!=(const CString& other) const noexcept { return _utf8 != other._utf8; }

  // The integer at the start of the text after blanks (optional sign, decimal digits); 0 when
  // there is none, saturated at the limits of long.
  long getIntValue() const noexcept;

  // The length (1 to 4) of the well-formed UTF-8 sequence that starts at byte `at` of `text`,
  // or 0 when the bytes there are not one: a stray or missing continuation byte, an overlong
  // form, a surrogate or a value above U+10FFFF. A NUL byte is a sequence of length 1.
  static std::size_t validSequenceLength(std::string_view text, std::size_t at) noexcept;
  // Whether the whole text is well-formed UTF-8 (see validSequenceLength).
  static bool isValidUTF8(std::string_view text) noexcept;

 private:
  static CStringRef formatArgs(const char* format, ...);
  static const CString* passArg(const CStringRef& s) noexcept { return s.get(); }
  static const CString* passArg(CStringRef& s) noexcept { return s.get(); }
  static const CString* passArg(CStringRef&& s) noexcept { return s.get(); }
  static const CString* passArg(const CString* s) noexcept { return s; }
  static const CString* passArg(CString* s) noexcept { return s; }
  template <class T>
  static T passArg(T value) noexcept {
    static_assert(std::is_arithmetic_v<T> || std::is_pointer_v<T>,
                  "CString::sprintf takes numbers, C strings and CStrings");
    return value;
  }

  void measure() noexcept;
  // Byte offset of a UTF-16 position (clipped to the text).
  std::size_t byteOffset(long position) const noexcept;

  std::string _utf8;
  long _utf16Length = 0;
  bool _ascii = true;
};

// A text from a C string; a null pointer gives a null handle.
KAVRA_EXPORT CStringRef CSTR(const char* utf8);
KAVRA_EXPORT CStringRef CSTR(const std::string& utf8);

// The text itself, or a new empty text when the handle is null.
KAVRA_EXPORT CStringRef nullToEmptyString(const CStringRef& s);

// Orders handles by their text; a null handle sorts before every text.
struct KAVRA_EXPORT CStringLess {
  bool operator()(const CStringRef& a, const CStringRef& b) const noexcept;
};

}  // namespace ostrix
