// A result document of an XML query service: the method that was called and what it gave, as
// one <do-result> element. Create one with IXMLDOResult::New.
#pragma once

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/IXMLObject.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/IXMLDOQuery.h"

namespace kavra {

class IXMLDOResult;
using IXMLDOResultRef = ostrix::TSharedRef<IXMLDOResult>;

// The document as text: the XML declaration, then
//   <do-result><method>NAME</method><result>RESULT</result></do-result>
// where the result is plain text or XML markup, as a query's argument (IXMLDOQuery).
//
// Not thread-safe: one thread at a time.
class KAVRA_EXPORT IXMLDOResult : public ostrix::IXMLObject {
 public:
  // Always "do-result".
  ostrix::CStringRef entityName() const override = 0;
  // The method's name; null when the document has none.
  virtual ostrix::CStringRef method() const = 0;
  // The result: its markup when it holds elements, else its text; null when empty.
  virtual ostrix::CStringRef result() const = 0;
  // Replaces the method's name (null: empty). Throws CParamException for a text with a NUL
  // byte, and the document is then unchanged.
  virtual void setMethod(const ostrix::CStringRef& method) = 0;
  // Replaces the result: text that parses as XML content with at least one element is stored
  // as that markup, anything else as text (null: empty).
  virtual void setResult(const ostrix::CStringRef& result) = 0;

  // A new result with no method and no result.
  static IXMLDOResultRef New();
  // A new result for `query`: its method, and no result. Throws CNullPointerException
  // "Error: query is null!" for a null query.
  static IXMLDOResultRef New(const IXMLDOQueryRef& query);
  // The result that `xml` holds (with or without the XML declaration); a null text gives
  // New(). Throws CNullPointerException "Error: root is null!" for a document whose element
  // is not <do-result>, and CParamException for text that is not well-formed XML.
  static IXMLDOResultRef New(const ostrix::CStringRef& xml);
  // The same as New(xml).
  static IXMLDOResultRef NewFromXML(const ostrix::CStringRef& xml) { return New(xml); }
};

}  // namespace kavra
