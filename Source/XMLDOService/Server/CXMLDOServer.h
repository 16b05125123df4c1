// The server of an XML query service: a CDOServer whose vended object also answers doQuery:,
// from a table that maps method names to handlers.
#pragma once

#include <functional>
#include <map>
#include <type_traits>

#include "DOService/Server/CDOServer.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"
#include "XMLDOService/Service/IXMLDOService.h"

namespace kavra {

// A service process describes its methods in a table, ended by a row whose name is null:
//
//   class CRenderServer : public CXMLDOServer {
//     ostrix::CStringRef jobs(const ostrix::CStringRef& argument);
//     static const XMLDOQueryMethodTableEntry kMethods[];
//   };
//   const CXMLDOServer::XMLDOQueryMethodTableEntry CRenderServer::kMethods[] = {
//       {"jobs", CXMLDOServer::handler(&CRenderServer::jobs)},
//       {"echo", [](IXMLDOService&, const ostrix::CStringRef& a) { return a; }},
//       {nullptr, nullptr}};
//
// A handler is called with the query's argument (text, or markup as text) and the server's
// target; what it returns becomes the result's content (null: an empty result). What it
// throws goes back to the client, which throws it again with its kind and message. A row with
// a name but no handler counts as no row.
//
// Threads: see IDOServer. Handlers run on the thread that serves the server's connections, one
// query at a time on that thread.
class KAVRA_EXPORT CXMLDOServer : public IXMLDOService, public CDOServer {
 public:
  // Called on the target with the query's argument.
  using XMLDOQueryHandler =
      std::function<ostrix::CStringRef(IXMLDOService& target, const ostrix::CStringRef& argument)>;

  // One row of a method table; a null `methodName` ends the table.
  struct XMLDOQueryMethodTableEntry {
    const char* methodName;
    XMLDOQueryHandler handler;
  };

  // A handler that calls `method` of a class derived from IXMLDOService on the target, which
  // must be of that class: another target answers with CParamException "handler target is
  // not of the method's class".
  template <class Target>
  static XMLDOQueryHandler handler(ostrix::CStringRef (Target::*method)(const ostrix::CStringRef&)) {
    static_assert(std::is_base_of_v<IXMLDOService, Target>);
    return [method](IXMLDOService& target, const ostrix::CStringRef& argument) {
      return (castTarget<Target>(target).*method)(argument);
    };
  }

  // A server as CDOServer makes it (name, kind, description, unique ID, listener), whose
  // vended object is a CXMLDOService. `table` (may be null: no methods) is read once, here:
  // rows up to the first null name; of two rows with one name the first counts. `target`
  // receives the handlers' calls: this server when null. Neither is owned; `target` must
  // outlive the server. Throws as CDOServer's constructor.
  CXMLDOServer(const ostrix::CStringRef& name, const ostrix::CStringRef& kind,
               const ostrix::CStringRef& description, const XMLDOQueryMethodTableEntry* table,
               const ostrix::CStringRef& uniqueID, IXMLDOService* target,
               IDOServer::CaptureListener* listener);
  ~CXMLDOServer() override;

  // Calls the handler of the query's method with its argument and returns a result with the
  // query's method and the handler's text. Throws CParamException "method <m> not found in
  // service <kind> with id <id>" for a method not in the table, CNullPointerException for a
  // null query, and what the handler throws.
  IXMLDOResultRef doQuery(const IXMLDOQueryRef& query) override;

  // The methods of the table, in name order.
  const std::map<ostrix::CStringRef, XMLDOQueryHandler, ostrix::CStringLess>& methods()
      const noexcept {
    return _methods;
  }
  IXMLDOService& target() const noexcept { return *_target; }

 private:
  template <class Target>
  static Target& castTarget(IXMLDOService& target) {
    auto* typed = dynamic_cast<Target*>(&target);
    if (!typed) throw ostrix::CParamException("handler target is not of the method's class");
    return *typed;
  }

  IXMLDOService* _target;
  std::map<ostrix::CStringRef, XMLDOQueryHandler, ostrix::CStringLess> _methods;
};

}  // namespace kavra
