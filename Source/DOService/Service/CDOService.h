// The object a service server vends on its connections: it answers the PDOService calls of
// clients by forwarding each to the server's IDOService, and returns every failure as text.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <mutex>

#include "DOService/Service/CDOException.h"
#include "DOService/Service/DOString.h"
#include "DOService/Service/IDOService.h"
#include "DOService/Service/PDOService.h"
#include "KavraSupport/CDOExceptionString.h"
#include "Ostrix/CException.h"
#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CConnection.h"
#include "Platform/CPlatformException.h"
#include "Platform/IRemoteObject.h"

namespace kavra {

class CDOService;
using CDOServiceRef = ostrix::TSharedRef<CDOService>;

// The root object of a server's connections (CConnection::setRootObject). Every call:
//  - on a method marked "auth" in PDOService, coming over a connection that has not
//    authenticated, returns the text of CDOException 0xFE010800 "client not authenticated";
//  - otherwise calls the operation on the IDOService, writes the result back and returns the
//    null text, or returns the text of the exception the operation raised
//    (CDOExceptionString): an ostrix::CException as it is, anything else as a
//    CUnknownException. On failure nothing is written back.
// A CPlatformException raised by an operation is not turned into text: the connection carries
// it to the client as the platform exception it is.
//
// A connection counts as authenticated from its first successful authenticate until it dies;
// later key changes or captures do not end it. The mark is a token that this object leaves on
// the connection (CConnection::addToken), which the connection drops when it dies: the server's
// record of its children is the only record of them.
//
// Threads: calls arrive on the run-loop thread of the server's connections, and the service's
// operations are called there.
class KAVRA_EXPORT CDOService : public ostrix::CSharedObject, public IRemoteObject {
 public:
  // Serves `service`, which is neither owned nor reference counted: the server that vends
  // this object outlives it. A null service answers every call with a CNullPointerException.
  explicit CDOService(IDOService* service);
  static CDOServiceRef New(IDOService* service) { return CDOServiceRef(new CDOService(service)); }
  ~CDOService() override;

  CDOService(const CDOService&) = delete;
  CDOService& operator=(const CDOService&) = delete;

  IDOService* service() const noexcept { return _service; }
  // Forgets the service, once no call of it is under way (waiting for the one in progress on
  // another thread to end); later calls are answered as by an object without a service. For a
  // server going away on another thread than its connections' loop. Any thread, also from
  // inside a call (which then goes on with the service it has).
  void detach() noexcept;

  // Whether `connection` has authenticated on this object (and not died since). Any thread.
  bool isAuthenticated(const CConnection* connection) const;
  // How many connections are authenticated now. Any thread.
  std::size_t authenticatedConnectionCount() const;

  // IRemoteObject: PDOService.
  const CRemoteProtocol& remoteProtocol() const override;
  // Dispatches one PDOService call (subclasses that extend the protocol handle their own
  // selectors and pass the sixteen here). Throws CPlatformException kInvalidArgumentException
  // for a selector that is not one of the sixteen at its declared position.
  CRemoteValue performSelector(const CRemoteMethod& method, CRemoteArguments& arguments) override;

  // The sixteen methods, each as the connection calls it on behalf of the current connection
  // (CConnection::current(); none outside a dispatched call). Each returns null when the
  // operation completed, and otherwise the error text, leaving its out and in-out arguments
  // untouched.
  // The key travels whole, as capture keys do (a U+0000 inside it included); null counts as "".
  ostrix::CStringRef authenticate(const ostrix::CStringRef& key);
  ostrix::CStringRef authenticate(const char* key) { return authenticate(ostrix::CSTR(key)); }
  ostrix::CStringRef captureWithKey(long seconds, DOString& key);     // in-out key
  ostrix::CStringRef uncapture();
  ostrix::CStringRef captured(bool& flag);
  ostrix::CStringRef busy(bool& flag);
  ostrix::CStringRef name(DOString& text);
  ostrix::CStringRef kind(DOString& text);
  ostrix::CStringRef description(DOString& text);
  ostrix::CStringRef address(DOString& text);           // the URL's text
  ostrix::CStringRef uniqueID(DOString& text);
  ostrix::CStringRef sessionID(DOString& text);
  ostrix::CStringRef status(int& bits);
  ostrix::CStringRef info(DOString& text);
  ostrix::CStringRef currentActivity(DOString& text);   // the record's element, "" when none
  ostrix::CStringRef serviceSingleUserMode(bool& flag);
  ostrix::CStringRef serviceSingleUserID(int& userID);

 protected:
  // The steps every call follows: the authentication check when `needsAuthentication`, then
  // `operation` inside a handler. Returns null when it completed, else the error text. For the
  // methods of subclasses (e.g. an XML query method).
  template <class Operation>
  ostrix::CStringRef perform(bool needsAuthentication, Operation&& operation);

  // The service; throws CNullPointerException "Error: service is null!" when there is none.
  IDOService& requireService() const;

 private:
  bool callerAuthenticated() const;
  void rememberCaller();
  static ostrix::CStringRef errorText(const ostrix::CException& exception);
  static ostrix::CStringRef unknownErrorText(const char* what);

  // Held across each call's operation (recursive: an operation may make calls of its own).
  mutable std::recursive_mutex _serviceMutex;
  IDOService* _service;
  // Held by each live connection that authenticated here, and by this object.
  const std::shared_ptr<const char> _authenticatedToken = std::make_shared<const char>('a');
};

template <class Operation>
ostrix::CStringRef CDOService::perform(bool needsAuthentication, Operation&& operation) {
  if (needsAuthentication && !callerAuthenticated())
    return errorText(CDOException(kDOClientNotAuthenticated));
  try {
    std::lock_guard lock(_serviceMutex);
    operation();
    return nullptr;
  } catch (const CPlatformException&) {
    throw;  // carried by the connection as a platform exception
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being cancelled is not a failure of the operation
  } catch (const ostrix::CException& exception) {
    return errorText(exception);
  } catch (const std::exception& exception) {
    return unknownErrorText(exception.what());
  } catch (...) {
    return unknownErrorText(nullptr);
  }
}

}  // namespace kavra
