// The small dictionary that travels as the user information of a distributed notification.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// Text keys to values. A value is text, an integer or a boolean, or, for a value received from
// another program, "something else": its type is kept (as a D-Bus type signature) but not its
// content, so a receiver can see that a value is there and is not text, and ignore it.
// A shared object (CFDictionaryRef) that may also live on the stack. Not synchronised: one
// thread fills it; readers only read.
class KAVRA_EXPORT CFDictionary : public ostrix::CSharedObject {
 public:
  class Value {
   public:
    enum Kind { kText, kInteger, kBoolean, kOther };

    static Value text(std::string utf8) { return Value(kText, std::move(utf8), 0); }
    static Value integer(int64_t number) { return Value(kInteger, {}, number); }
    static Value boolean(bool flag) { return Value(kBoolean, {}, flag ? 1 : 0); }
    // A received value of another type; `typeSignature` names its D-Bus type.
    static Value other(std::string typeSignature) {
      return Value(kOther, std::move(typeSignature), 0);
    }

    Kind kind() const noexcept { return _kind; }
    bool isText() const noexcept { return _kind == kText; }
    // The text of a text value; empty for the other kinds.
    const std::string& textValue() const noexcept { return _kind == kText ? _text : empty(); }
    int64_t integerValue() const noexcept { return _kind == kInteger ? _number : 0; }
    bool booleanValue() const noexcept { return _kind == kBoolean && _number != 0; }
    // The D-Bus type of a value of kind kOther; empty for the other kinds.
    const std::string& typeSignature() const noexcept { return _kind == kOther ? _text : empty(); }

    friend bool operator==(const Value& a, const Value& b) noexcept {
      return a._kind == b._kind && a._text == b._text && a._number == b._number;
    }

   private:
    Value(Kind kind, std::string text, int64_t number)
        : _kind(kind), _text(std::move(text)), _number(number) {}
    static const std::string& empty() noexcept;

    Kind _kind;
    std::string _text;
    int64_t _number;
  };

  using Entries = std::map<std::string, Value>;

  CFDictionary() = default;

  // Adds the entry when the key is not there yet and returns true; an existing entry is kept
  // and false returned.
  bool add(const std::string& key, Value value);
  // Stores the entry, replacing any value of that key.
  void set(const std::string& key, Value value);
  bool remove(const std::string& key);

  // The value of a key, or null.
  const Value* find(const std::string& key) const;
  // The text of a key, or a null handle when the key is absent or its value is not text.
  ostrix::CStringRef getText(const std::string& key) const;

  const Entries& entries() const noexcept { return _entries; }
  std::size_t size() const noexcept { return _entries.size(); }
  bool empty() const noexcept { return _entries.empty(); }

  friend bool operator==(const CFDictionary& a, const CFDictionary& b) {
    return a._entries == b._entries;
  }

 private:
  Entries _entries;
};

using CFDictionaryRef = ostrix::TSharedRef<CFDictionary>;

}  // namespace kavra
