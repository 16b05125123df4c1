/*
 * Makes server and client connections and supplies the base behaviour that the roles override. A
 * client gets a function that opens its channel, not an open channel, so making one does no I/O
 * and an unreachable server shows up only at the first connect. Most defaults do nothing or return
 * an empty value, but asking for a root proxy throws. Settings are stored here and then handed to
 * the role through settingsChanged().
 */
#include "Platform/CConnection.h"

#include "Ostrix/CException.h"
#include "Platform/CClientConnection.h"
#include "Platform/CNotificationCenter.h"
#include "Platform/CPlatformException.h"
#include "Platform/CRemoteSession.h"
#include "Platform/CServerConnection.h"
#include "Platform/CSocketChannel.h"
#include "Platform/IAsyncByteStream.h"

namespace kavra {
namespace {

void requireTimeout(double seconds) {
  // Written as a negation so that NaN is refused too; `seconds <= 0` would let it through.
  // Infinity passes and means no limit.
  if (!(seconds > 0)) throw ostrix::CParamException("CConnection: a timeout must be > 0 seconds");
}

}  // namespace

CConnection::~CConnection() = default;

CConnectionRef CConnection::NewServer(const CReceivePortRef& receivePort,
                                      const CRunLoopRef& runLoop) {
  if (!receivePort || !receivePort->isValid())
    throw CPlatformException(CPlatformException::kInvalidReceivePortException,
                             "no valid receive port for a server connection");
  return CServerConnection::New(receivePort, runLoop ? runLoop : CRunLoop::current());
}

CConnectionRef CConnection::NewClient(const CSendPortRef& sendPort) {
  if (!sendPort || !sendPort->isValid())
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "no valid send port for a client connection");
  // The link keeps the lambda and runs it at the first connect, after this function has returned,
  // so it captures a handle of its own and not the caller's reference.
  CSendPortRef port = sendPort;
  return CConnectionRef(new CClientConnection(
      [port](std::chrono::steady_clock::time_point deadline) -> std::unique_ptr<IByteChannel> {
        return CSocketChannel::connect(*port, deadline);
      },
      sendPort->description(), sendPort));
}

CConnectionRef CConnection::NewClientOnChannel(ChannelMaker maker, std::string description) {
  // No send port stands behind a caller's own channel, so sendPort() of this client returns null.
  return CConnectionRef(new CClientConnection(std::move(maker), std::move(description), nullptr));
}

// What a role does not have: nothing to set, nothing to tell.
void CConnection::setRootObject(IRemoteObject*) {}
IRemoteObject* CConnection::rootObject() const noexcept { return nullptr; }
void CConnection::setDelegate(IConnectionDelegate*) {}
bool CConnection::registerName(const std::string&) { return false; }
CReceivePortRef CConnection::receivePort() const noexcept { return nullptr; }
CSendPortRef CConnection::sendPort() const noexcept { return nullptr; }
CConnectionRef CConnection::parent() const noexcept { return nullptr; }
std::vector<CConnectionRef> CConnection::children() const { return {}; }
void CConnection::addToken(const std::shared_ptr<const void>&) {}
bool CConnection::hasToken(const void*) const noexcept { return false; }
void CConnection::setConnectionLimits(std::size_t, unsigned,
                                      std::function<void(const std::string&)>) {}
void CConnection::setReplyBudget(std::size_t) {}
void CConnection::shareReplyBudget(const CConnection&) {}
std::size_t CConnection::heldReplyBytes() const noexcept { return 0; }

void CConnection::acceptStream(std::unique_ptr<IAsyncByteStream>, std::string) {}

CRemoteProxyRef CConnection::rootProxy() {
  throw CPlatformException(CPlatformException::kInvalidArgumentException,
                           "only a client connection has a root proxy");
}

// A virtual call: a role that overrides only rootProxy() answers here as well.
CRemoteProxyRef CConnection::rootProxyWithoutWaiting() { return rootProxy(); }

void CConnection::setRequestTimeout(double seconds) {
  // Checked before the store, so a refused value leaves the old setting in force and the role is
  // not told.
  requireTimeout(seconds);
  _requestTimeout = seconds;
  settingsChanged();
}

void CConnection::setReplyTimeout(double seconds) {
  requireTimeout(seconds);
  _replyTimeout = seconds;
  settingsChanged();
}

void CConnection::setMaxFrameSize(std::size_t bytes) {
  if (bytes < 64) throw ostrix::CParamException("CConnection: a frame limit must be >= 64 bytes");
  _maxFrameSize = bytes;
  settingsChanged();
}

// Unlike the setters, this does not call settingsChanged(), so a role that keeps copies of the
// settings elsewhere does not hear of the new values.
void CConnection::inheritSettings(const CConnection& other) noexcept {
  _requestTimeout = other.requestTimeout();
  _replyTimeout = other.replyTimeout();
  _maxFrameSize = other.maxFrameSize();
}

CConnection* CConnection::current() noexcept { return CRemoteSession::currentConnection(); }

void CConnection::postDeathNotification() {
  // The exchange lets one caller through even when several threads report the death at once.
  if (_deathPosted.exchange(true)) return;
  CNotificationCenter::defaultCenter().postNotification(kConnectionDidDieNotification,
                                                        CConnectionRef(this));
}

}  // namespace kavra
