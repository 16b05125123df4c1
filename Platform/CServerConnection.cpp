/*
 * Presents a server connection as a thin handle over a shared CServerListener, which does the
 * accepting and keeps the children. New() wires the two together and starts listening; later calls
 * either set listener state directly or go through onLoop() when they must run on the loop's
 * thread. The connection owns the listener, and the listener points back with a plain pointer that
 * the destructor clears.
 */
#include "Platform/CServerConnection.h"

#include "Platform/CChildConnection.h"
#include "Platform/CPlatformException.h"
#include "Platform/CReplyBudget.h"
#include "Platform/CServerListener.h"

namespace kavra {

CServerConnection::CServerConnection(std::shared_ptr<CServerListener> listener)
    : _listener(std::move(listener)) {}

CConnectionRef CServerConnection::New(const CReceivePortRef& receivePort, CRunLoopRef runLoop) {
  auto listener = std::make_shared<CServerListener>(receivePort, std::move(runLoop));
  CConnectionRef connection(new CServerConnection(listener));
  listener->attach(static_cast<CServerConnection*>(connection.get()));
  // The listener holds the port and the port holds this handler, so a strong capture would form a
  // cycle that keeps both alive.
  std::weak_ptr<CServerListener> weak = listener;
  receivePort->setInvalidationHandler([weak] {
    if (auto l = weak.lock()) l->onLoop([l] { l->close(); });
  });
  // A local port without a name is not listening yet; startListening() then returns quietly and
  // registerName() calls it again.
  listener->onLoop([listener] { listener->startListening(); });
  return connection;
}

CServerConnection::~CServerConnection() {
  // Detach comes first, so connection() can no longer hand out this object. The posted close
  // captures the listener and not `this`, which is gone by the time it runs.
  _listener->detach();
  try {
    _listener->onLoop([listener = _listener] { listener->close(); });
  } catch (...) {
    // Could not post: the loop is going away, and its sockets with it.
  }
}

void CServerConnection::setRootObject(IRemoteObject* rootObject) { _listener->root = rootObject; }

IRemoteObject* CServerConnection::rootObject() const noexcept { return _listener->root; }

void CServerConnection::setDelegate(IConnectionDelegate* delegate) {
  _listener->delegate = delegate;
}

bool CServerConnection::registerName(const std::string& name) {
  if (!isValid()) return false;
  if (!_listener->port->bindLocalName(name)) return false;
  _listener->onLoop([listener = _listener] { listener->startListening(); });
  return true;
}

void CServerConnection::invalidate() noexcept {
  try {
    // The handle in `self` keeps this connection alive until the posted close has run.
    _listener->onLoop([listener = _listener, self = CConnectionRef(this)] {
      // Read before close() sets the flag, so a repeated invalidate() posts no second death
      // notification.
      const bool wasOpen = !listener->closed;
      listener->close();
      if (wasOpen) self->postDeathNotification();
    });
  } catch (...) {
    // Out of memory while posting the close: nothing better to do here.
  }
}

bool CServerConnection::isValid() const noexcept { return !_listener->closed; }

CReceivePortRef CServerConnection::receivePort() const noexcept { return _listener->port; }

std::vector<CConnectionRef> CServerConnection::children() const {
  std::vector<CConnectionRef> taken;
  // Leaves out children that are recorded but not accepted yet, as well as those no longer valid.
  for (const CChildConnectionRef& child : _listener->openChildren())
    if (child->accepted() && child->isValid()) taken.emplace_back(child);
  return taken;
}

void CServerConnection::setConnectionLimits(std::size_t maxChildren, unsigned keepaliveSeconds,
                                            std::function<void(const std::string&)> report) {
  _listener->setLimits(maxChildren, keepaliveSeconds, std::move(report));
}

void CServerConnection::setReplyBudget(std::size_t bytes) {
  // The limit belongs to the budget object, so it also changes for servers that share it.
  _listener->budget()->setLimit(bytes);
}

void CServerConnection::shareReplyBudget(const CConnection& server) {
  // Another kind of connection, or this server itself, is ignored and the present budget stays.
  if (const auto* other = dynamic_cast<const CServerConnection*>(&server); other && other != this)
    _listener->setBudget(other->_listener->budget());
}

std::size_t CServerConnection::heldReplyBytes() const noexcept {
  return _listener->budget()->total();
}

std::string CServerConnection::description() const {
  return "server on " + _listener->port->description();
}

void CServerConnection::acceptStream(std::unique_ptr<IAsyncByteStream> stream, std::string peer) {
  // Skips roomFor() and tune(), which only sockets from the acceptor pass through, yet the child
  // still counts towards the limit. adopt() belongs on the loop's thread, and nothing here moves
  // the call there.
  _listener->adopt(std::move(stream), std::move(peer));
}

// Open children take the new settings at once; new ones inherit them.
void CServerConnection::settingsChanged() {
  for (const CChildConnectionRef& child : _listener->openChildren()) {
    child->setRequestTimeout(requestTimeout());
    child->setReplyTimeout(replyTimeout());
    child->setMaxFrameSize(maxFrameSize());
  }
}

}  // namespace kavra
