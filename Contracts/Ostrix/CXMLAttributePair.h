// One attribute of an XML element as a name and a value, the unit of CXMLService::replaceAttributes.
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// A name and a value, both shared texts. A null value stands for the empty value.
class KAVRA_EXPORT CXMLAttributePair {
 public:
  CXMLAttributePair(CStringRef name, CStringRef value) noexcept;
  CXMLAttributePair(const char* name, CStringRef value);
  CXMLAttributePair(const char* name, const char* value);

  const CStringRef& getName() const noexcept { return _name; }
  const CStringRef& getValue() const noexcept { return _value; }

 private:
  CStringRef _name;
  CStringRef _value;
};

}  // namespace ostrix
