// A query document of an XML query service: the name of the method to call and its argument,
// as one <do-query> element. Create one with IXMLDOQuery::New.
#pragma once

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/IXMLObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

class IXMLDOQuery;
using IXMLDOQueryRef = ostrix::TSharedRef<IXMLDOQuery>;

// The document as text: the XML declaration, then
//   <do-query><method>NAME</method><arg>ARGUMENT</arg></do-query>
// where the argument is plain text or XML markup (a fragment with elements, stored as such and
// given back as the same markup).
//
// Not thread-safe: one thread at a time.
class KAVRA_EXPORT IXMLDOQuery : public ostrix::IXMLObject {
 public:
  // Always "do-query".
  ostrix::CStringRef entityName() const override = 0;
  // The method's name; null when the document has none.
  virtual ostrix::CStringRef method() const = 0;
  // The argument: its markup when it holds elements, else its text; null when empty.
  virtual ostrix::CStringRef argument() const = 0;
  // Replaces the method's name (null: empty). Throws CParamException for a text with a NUL
  // byte, and the document is then unchanged.
  virtual void setMethod(const ostrix::CStringRef& method) = 0;
  // Replaces the argument: text that parses as XML content with at least one element is
  // stored as that markup, anything else as text (null: empty).
  virtual void setArgument(const ostrix::CStringRef& argument) = 0;

  // A new query with no method and no argument.
  static IXMLDOQueryRef New();
  // The query that `xml` holds (with or without the XML declaration); a null text gives
  // New(). Throws CNullPointerException "Error: root is null!" for a document whose element
  // is not <do-query>, and CParamException for text that is not well-formed XML.
  static IXMLDOQueryRef New(const ostrix::CStringRef& xml);
  // The same as New(xml).
  static IXMLDOQueryRef NewFromXML(const ostrix::CStringRef& xml) { return New(xml); }
};

}  // namespace kavra
