#include "XMLDOService/Server/CXMLDOServer.h"

#include "Ostrix/CException.h"
#include "XMLDOService/Service/CXMLDOService.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

CXMLDOServer::CXMLDOServer(const CStringRef& name, const CStringRef& kind,
                           const CStringRef& description, const XMLDOQueryMethodTableEntry* table,
                           const CStringRef& uniqueID, IXMLDOService* target,
                           IDOServer::CaptureListener* listener)
    : CDOServer(nullptr, name, kind, description, uniqueID, listener),
      _target(target ? target : this) {
  // Made here rather than handed to CDOServer: only now is this object's IXMLDOService part
  // ready to be pointed at.
  setVendedObject(CXMLDOService::newWithService(this));
  for (const XMLDOQueryMethodTableEntry* row = table; row && row->methodName; ++row) {
    _methods.emplace(ostrix::CSTR(row->methodName), row->handler);  // the first row stays
  }
}

CXMLDOServer::~CXMLDOServer() {
  // A query under way on the connections' loop thread ends before the method table goes.
  if (const CDOServiceRef& vended = vendedObject()) vended->detach();
}

IXMLDOResultRef CXMLDOServer::doQuery(const IXMLDOQueryRef& query) {
  if (!query) throw ostrix::CNullPointerException("Error: query is null!");
  const CStringRef method = query->method();
  auto found = method ? _methods.find(method) : _methods.end();
  if (found == _methods.end() || !found->second) {
    ostrix::CParamException e;
    e.concatMessage("method %@ not found in service %@ with id %@",
                    ostrix::nullToEmptyString(method), ostrix::nullToEmptyString(kind()),
                    ostrix::nullToEmptyString(uniqueID()));
    throw e;
  }
  const CStringRef content = found->second(*_target, query->argument());
  IXMLDOResultRef result = IXMLDOResult::New(query);
  if (content) result->setResult(content);
  return result;
}

}  // namespace kavra
