// The result document of IXMLDOResult, kept as one parsed XML document.
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/CXMLService.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/CXMLDODocument.h"
#include "XMLDOService/IXMLDOResult.h"

namespace kavra {

class CXMLDOResult;
using CXMLDOResultRef = ostrix::TSharedRef<CXMLDOResult>;

class KAVRA_EXPORT CXMLDOResult : public IXMLDOResult {
 public:
  static constexpr const char* kEntityName = "do-result";
  static constexpr const char* kMethodElementStr = CXMLDODocument::kMethodElementStr;
  static constexpr const char* kResultElementStr = "result";
  // The document a new result is parsed from (its layout whitespace is not read as content).
  static constexpr const char* kTemplate =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<do-result> \t\t\t"
      "<method> \t\t\t</method> \t\t\t<result> \t\t\t</result> \t\t</do-result>";

  // A result built from kTemplate.
  CXMLDOResult();
  // The result `xml` holds (see fromXMLString); kTemplate when `xml` is null.
  explicit CXMLDOResult(const ostrix::CStringRef& xml);
  CXMLDOResult(const CXMLDOResult&) = delete;
  CXMLDOResult& operator=(const CXMLDOResult&) = delete;

  ostrix::CStringRef entityName() const override;
  // The whole document (withHeader) or the <do-result> element alone.
  ostrix::CStringRef toXMLString(bool withHeader) const override;
  // Replaces the document. Throws CNullPointerException "Error: root is null!" when the text's
  // element is not <do-result>, CParamException for text that does not parse, and
  // CNullPointerException for a null text; the result is then unchanged.
  void fromXMLString(const ostrix::CStringRef& xml) override;

  ostrix::CStringRef method() const override { return _document.method(); }
  ostrix::CStringRef result() const override { return _document.content(); }
  void setMethod(const ostrix::CStringRef& method) override { _document.setMethod(method); }
  void setResult(const ostrix::CStringRef& result) override { _document.setContent(result); }

  // The <do-result> element, and its <method> and <result> elements (null when absent). Nodes of
  // the result's document: changes through them are changes of the result.
  ostrix::CXMLServiceRef root() const { return _document.root(); }
  ostrix::CXMLServiceRef methodNode() const { return _document.methodNode(); }
  ostrix::CXMLServiceRef resultNode() const { return _document.contentNode(); }

 private:
  CXMLDODocument _document;
};

}  // namespace kavra
