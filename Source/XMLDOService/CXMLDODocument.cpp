/*
 * Looks the root, method and content elements up by name in one parsed tree on each call instead
 * of caching them. Edits made through a returned node therefore show in later reads and in the
 * serialized text. Loading new text swaps the whole tree, so nodes fetched earlier are no longer
 * part of this document.
 */
#include "XMLDOService/CXMLDODocument.h"

#include "KavraSupport/CXMLUtils.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;
using ostrix::CXMLService;
using ostrix::CXMLServiceRef;

CXMLDODocument::CXMLDODocument(const char* entityName, const char* contentName,
                               const char* templateText, const CStringRef& xml)
    : _entityName(entityName), _contentName(contentName) {
  if (xml) {
    fromXMLString(xml);
    return;
  }
  _document = CXMLServiceRef(new CXMLService(templateText));
  // The template has a space and tabs between these tags, which would otherwise read back as
  // content. Both lookups are dereferenced directly, so a template must hold the two elements
  // under its root.
  methodNode()->replaceValue(nullptr);
  contentNode()->replaceValue(nullptr);
}

CXMLServiceRef CXMLDODocument::root() const { return _document->getChildByName(_entityName); }

CXMLServiceRef CXMLDODocument::child(const char* name) const {
  return root()->getChildByName(name);
}

CXMLServiceRef CXMLDODocument::childOrNew(const char* name) {
  CXMLServiceRef node = child(name);
  return node ? node : root()->appendChild(name);
}

CXMLServiceRef CXMLDODocument::methodNode() const { return child(kMethodElementStr); }

CXMLServiceRef CXMLDODocument::contentNode() const { return child(_contentName); }

CStringRef CXMLDODocument::method() const {
  CXMLServiceRef node = methodNode();
  return node ? node->getValueAsString(nullptr) : CStringRef();
}

void CXMLDODocument::setMethod(const CStringRef& method) {
  childOrNew(kMethodElementStr)->replaceValue(ostrix::nullToEmptyString(method));
}

CStringRef CXMLDODocument::content() const {
  CXMLServiceRef node = contentNode();
  return node ? CXMLUtils::getValueOrNode(node) : CStringRef();
}

void CXMLDODocument::setContent(const CStringRef& content) {
  CXMLUtils::setValueOrNode(childOrNew(_contentName), content);
}

CStringRef CXMLDODocument::toXMLString(bool withHeader) const {
  return withHeader ? _document->copyToCString() : root()->copyToCString();
}

void CXMLDODocument::fromXMLString(const CStringRef& xml) {
  if (!xml) throw ostrix::CNullPointerException("Error: xml is null!");
  CXMLServiceRef document(new CXMLService(CXMLService::AddHeaderIfMissing(xml)));
  // Checked on the local tree before the assignment below, so a throw leaves the old document in
  // place. For a query, do-result text parses but has no do-query element and is refused here.
  if (!document->getChildByName(_entityName)) {
    throw ostrix::CNullPointerException("Error: root is null!");
  }
  _document = document;
}

}  // namespace kavra
