// The proxy of a server's root object on a client connection: declare the protocol, then send
// calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"
#include "Platform/CRemoteProtocol.h"
#include "Platform/CRemoteValue.h"

namespace kavra {

class CRemoteProxy;
using CRemoteProxyRef = ostrix::TSharedRef<CRemoteProxy>;

class CConnection;
class CClientLink;

// Made by CConnection::rootProxy(). A proxy keeps its connection alive; every proxy of one
// connection shares its protocol and its calls (one at a time). Any thread.
class KAVRA_EXPORT CRemoteProxy : public ostrix::CSharedObject {
 public:
  // Declares the protocol the root object follows; calls are checked against it. Any thread.
  void setProtocol(const CRemoteProtocolRef& protocol);
  CRemoteProtocolRef protocol() const;

  // Sends one call and waits for its reply on the calling thread. `arguments` holds one value
  // per declared argument in the selector's order: kIn and kInOut values are sent (their types
  // must match the declaration; a text may be the null text), kOut positions are placeholders.
  // On return the kOut and kInOut positions hold what the server wrote back, and the result is
  // the server's return value. Throws CPlatformException:
  //  - kInvalidArgumentException: no protocol declared, a selector it does not declare, or
  //    arguments that do not match it (nothing is sent); or the server refused the call so;
  //  - kPortTimeoutException: the call could not be sent within the request timeout or its
  //    reply did not come within the reply timeout (a late reply is recognised and dropped);
  //  - kInvalidSendPortException / kPortReceiveException / kPortSendException: the connection
  //    is or just went dead (then every later call fails too);
  //  - any platform exception the server's root object raised, with its name and reason.
  // A failed call writes nothing back.
  CRemoteValue send(std::string_view selector, CRemoteArguments& arguments);

  // send() in two halves, so that a caller may send further calls before the reply of one has
  // come (each is sent whole, in order; the server answers them in that order). post() checks
  // and sends the call, throwing what send() throws for that, and returns its id; receive()
  // waits for that call's reply (bounded by the reply timeout from its own start) and returns
  // or throws what send() would have, writing back into `arguments` (one value per declared
  // argument). Each posted call is received once, in any order: replies that come first for
  // other posted calls are kept for them. A receive() that times out drops its call's reply
  // when it comes; one for an id not posted (or received already) throws
  // kInvalidArgumentException. `more`: another call follows at once, and over TCP this one
  // may wait for it (at most 200 ms, the system's cork time) to leave in one segment; a
  // receive() sends it before it waits.
  std::uint32_t post(std::string_view selector, const CRemoteArguments& arguments,
                     bool more = false);
  CRemoteValue receive(std::uint32_t callID, CRemoteArguments& arguments);

  ~CRemoteProxy() override;

  // Platform layer: made by the client connection that owns `link`.
  CRemoteProxy(ostrix::TSharedRef<CConnection> connection, std::shared_ptr<CClientLink> link);

 private:
  template <class Operation>
  auto reporting(Operation operation);

  ostrix::TSharedRef<CConnection> _connection;
  std::shared_ptr<CClientLink> _link;
};

}  // namespace kavra
