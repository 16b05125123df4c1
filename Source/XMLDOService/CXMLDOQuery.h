// The query document of IXMLDOQuery, kept as one parsed XML document.
#pragma once

#include "Ostrix/CString.h"
#include "Ostrix/CXMLService.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/CXMLDODocument.h"
#include "XMLDOService/IXMLDOQuery.h"

namespace kavra {

class CXMLDOQuery;
using CXMLDOQueryRef = ostrix::TSharedRef<CXMLDOQuery>;

class KAVRA_EXPORT CXMLDOQuery : public IXMLDOQuery {
 public:
  static constexpr const char* kEntityName = "do-query";
  static constexpr const char* kMethodElementStr = CXMLDODocument::kMethodElementStr;
  static constexpr const char* kArgumentElementStr = "arg";
  // The document a new query is parsed from (its layout whitespace is not read as content).
  static constexpr const char* kTemplate =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?> \t\t<do-query> \t\t\t"
      "<method> \t\t\t</method> \t\t\t<arg> \t\t\t</arg> \t\t</do-query>";

  // A query built from kTemplate.
  CXMLDOQuery();
  // The query `xml` holds (see fromXMLString); kTemplate when `xml` is null.
  explicit CXMLDOQuery(const ostrix::CStringRef& xml);
  CXMLDOQuery(const CXMLDOQuery&) = delete;
  CXMLDOQuery& operator=(const CXMLDOQuery&) = delete;

  ostrix::CStringRef entityName() const override;
  // The whole document (withHeader) or the <do-query> element alone.
  ostrix::CStringRef toXMLString(bool withHeader) const override;
  // Replaces the document. Throws CNullPointerException "Error: root is null!" when the text's
  // element is not <do-query>, CParamException for text that does not parse, and
  // CNullPointerException for a null text; the query is then unchanged.
  void fromXMLString(const ostrix::CStringRef& xml) override;

  ostrix::CStringRef method() const override { return _document.method(); }
  ostrix::CStringRef argument() const override { return _document.content(); }
  void setMethod(const ostrix::CStringRef& method) override { _document.setMethod(method); }
  void setArgument(const ostrix::CStringRef& argument) override {
    _document.setContent(argument);
  }

  // The <do-query> element, and its <method> and <arg> elements (null when absent). Nodes of
  // the query's document: changes through them are changes of the query.
  ostrix::CXMLServiceRef root() const { return _document.root(); }
  ostrix::CXMLServiceRef methodNode() const { return _document.methodNode(); }
  ostrix::CXMLServiceRef argumentNode() const { return _document.contentNode(); }

 private:
  CXMLDODocument _document;
};

}  // namespace kavra
