// The interface of the library's objects that live as one XML element: a name, a way to
// write themselves as text and a way to read themselves back from it.
#pragma once

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

class IXMLObject;
using IXMLObjectRef = TSharedRef<IXMLObject>;

// A reference-counted object whose state is one XML element.
class KAVRA_EXPORT IXMLObject : public CSharedObject {
 public:
  ~IXMLObject() override;

  // The name of the object's element, e.g. "ad".
  virtual CStringRef entityName() const = 0;
  // The object as XML text: the element alone, or (withHeader) a whole document beginning
  // with the XML declaration.
  virtual CStringRef toXMLString(bool withHeader) const = 0;
  // Replaces the object's whole state by the one the text describes (with or without the XML
  // declaration). Implementations say what they throw for text they cannot read, and should
  // leave the object unchanged when they throw.
  virtual void fromXMLString(const CStringRef& xml) = 0;

 protected:
  IXMLObject() = default;
  IXMLObject(const IXMLObject&) = default;
  IXMLObject& operator=(const IXMLObject&) = default;
};

}  // namespace ostrix
