#include "DOService/Client/CDOClient.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include <algorithm>
#include <string>

#include "Advertising/IAdvertisement.h"
#include "DOService/CDOServiceStatus.h"
#include "DOService/Client/CIPv6Scope.h"
#include "DOService/Service/CDOException.h"
#include "DOService/Service/PDOService.h"
#include "KavraSupport/CDOExceptionString.h"
#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "KavraSupport/CTrustedUsers.h"
#include "KavraSupport/IDOHostInfoClient.h"
#include "Ostrix/CException.h"
#include "Platform/CPlatformException.h"

namespace kavra {

using ostrix::CException;
using ostrix::CNullPointerException;
using ostrix::CParamException;
using ostrix::CString;
using ostrix::CStringRef;

namespace {

constexpr const char* kDefaultHost = "127.0.0.1";

std::string urlText(const CURLRef& url) { return url ? url->getString()->getStringRef() : ""; }

}  // namespace

CDOClient::CDOClient(const CRemoteProtocolRef& protocol, const CStringRef& kind)
    : _protocol(protocol),
      _kind(ostrix::CSTR(kind ? kind->getStringRef() : std::string())),
      _requestTimeout(kDODefaultTimeout),
      _replyTimeout(kDODefaultTimeout) {}

CDOClient::~CDOClient() {
  try {
    if (_connected) disconnect();
  } catch (...) {
    // A client going away has no one to report to.
  }
  try {
    if (isListening()) stopListening();
  } catch (...) {
  }
  dropConnection();
}

void CDOClient::setTimeouts(double requestTimeout, double replyTimeout) {
  if (!(requestTimeout > 0) || !(replyTimeout > 0)) {
    throw CParamException(
        CString::sprintf("timeouts must be greater than 0 (request %f, reply %f)", requestTimeout,
                         replyTimeout)
            ->getCharPtr());
  }
  _requestTimeout = requestTimeout;
  _replyTimeout = replyTimeout;
  if (_connected && _connection) {
    _connection->setRequestTimeout(_requestTimeout);
    _connection->setReplyTimeout(_replyTimeout);
  }
}

// --- checks and the remote call ---------------------------------------------------------------

void CDOClient::requireConnection() const {
  if (!connected()) CDOException::Raise(kDOClientNotConnected);
}

void CDOClient::requireAuthenticatedConnection() const {
  requireConnection();
  if (!_authenticated && !_pendingAuthentication) CDOException::Raise(kDOClientNotAuthenticated);
}

bool CDOClient::authenticated() const {
  if (_pendingAuthentication) {
    try {
      settleAuthentication();
    } catch (...) {
      // Refused: the client is disconnected, and the answer is "no".
    }
  }
  return _authenticated;
}

CRemoteProxyRef CDOClient::getProxy() const {
  // Every proxy asked for here makes a call at once, which reads the server's hello if it has
  // not come yet: authenticate: goes out right behind the hello (docs/protocol.md).
  return _connection ? _connection->rootProxyWithoutWaiting() : CRemoteProxyRef();
}

CRemoteProxyRef CDOClient::requireProxy() const {
  CRemoteProxyRef proxy = getProxy();
  if (!proxy) {
    throw CPlatformException(CPlatformException::kInvalidSendPortException,
                             "the client has no connection to send on");
  }
  return proxy;
}

template <class Call>
void CDOClient::perform(const char* selector, Call call) {
  CDOExceptionString carrier;
  try {
    CRemoteValue result = call();
    // Every call of the protocol returns the null text or an error text: anything else is a
    // server that does not follow it, and no success.
    if (result.type() != ERemoteType::kText)
      throw CPlatformException(CPlatformException::kInvalidArgumentException,
                               std::string("the result of '") + selector + "' is a " +
                                   RemoteTypeName(result.type()) + ", not text");
    carrier = CDOExceptionString(result.stringValue());
  } catch (const CPlatformException& platform) {
    platform.toNSException().Throw();
  }
  if (carrier.hasException()) CException::constructAndThrow(carrier.getData(), "", 0);
}

void CDOClient::sendMessage(const char* selector, CRemoteArguments& arguments) const {
  if (_pendingAuthentication) {
    const std::uint32_t call = postBehindAuthentication(selector, arguments);
    perform(selector, [&] { return requireProxy()->receive(call, arguments); });
    return;
  }
  perform(selector, [&] { return requireProxy()->send(selector, arguments); });
}

std::uint32_t CDOClient::postBehindAuthentication(const char* selector,
                                                  CRemoteArguments& arguments) const {
  std::uint32_t call = 0;
  try {
    call = requireProxy()->post(selector, arguments);
  } catch (const CPlatformException& platform) {
    // A key refused, or a server gone, is what the caller hears first.
    settleAuthentication();
    platform.toNSException().Throw();
  }
  settleAuthentication();
  return call;
}

void CDOClient::settleAuthentication() const {
  const std::uint32_t call = *_pendingAuthentication;
  _pendingAuthentication.reset();
  try {
    CRemoteArguments arguments{CRemoteValue::nullText()};
    perform(PDOService::kAuthenticate, [&] { return requireProxy()->receive(call, arguments); });
  } catch (...) {
    _authenticated = _connected = false;
    dropConnection();
    throw;
  }
  _authenticated = true;
}

CStringRef CDOClient::textMessage(const char* selector) const {
  CRemoteArguments arguments{CRemoteValue::nullText()};
  sendMessage(selector, arguments);
  return arguments[0].stringValue();
}

bool CDOClient::boolMessage(const char* selector) const {
  CRemoteArguments arguments{CRemoteValue::boolean(false)};
  sendMessage(selector, arguments);
  return arguments[0].boolValue();
}

std::int32_t CDOClient::intMessage(const char* selector) const {
  CRemoteArguments arguments{CRemoteValue::int32(0)};
  sendMessage(selector, arguments);
  return arguments[0].int32Value();
}

// --- service operations -----------------------------------------------------------------------

void CDOClient::authenticate(const CStringRef& key) {
  requireConnection();
  if (_pendingAuthentication) settleAuthentication();
  try {
    CRemoteArguments arguments{CRemoteValue::text(key ? key->getStringRef() : std::string())};
    sendMessage(PDOService::kAuthenticate, arguments);
  } catch (...) {
    try {
      disconnect();
    } catch (...) {
      // The refusal is what the caller needs to hear about.
    }
    throw;
  }
  _authenticated = true;
}

CStringRef CDOClient::capture(long seconds, const CStringRef& key) {
  requireAuthenticatedConnection();
  CRemoteArguments arguments{CRemoteValue::int64(seconds), CRemoteValue::text(key)};
  sendMessage(PDOService::kCaptureWithKey, arguments);
  return arguments[1].stringValue();
}

void CDOClient::uncapture() {
  requireAuthenticatedConnection();
  CRemoteArguments arguments;
  sendMessage(PDOService::kUncapture, arguments);
}

bool CDOClient::captured() const {
  requireAuthenticatedConnection();
  return boolMessage(PDOService::kCaptured);
}

bool CDOClient::busy() const {
  requireAuthenticatedConnection();
  return boolMessage(PDOService::kBusy);
}

CStringRef CDOClient::name() const {
  requireAuthenticatedConnection();
  return textMessage(PDOService::kNameSelector);
}

CStringRef CDOClient::kind() const { return ostrix::CSTR(_kind->getStringRef()); }

CStringRef CDOClient::description() const {
  requireAuthenticatedConnection();
  return textMessage(PDOService::kDescription);
}

CURLRef CDOClient::address() const {
  requireAuthenticatedConnection();
  CStringRef text = textMessage(PDOService::kAddress);
  return text ? CURL::New(text) : CURLRef();
}

CStringRef CDOClient::uniqueID() const {
  requireAuthenticatedConnection();
  return textMessage(PDOService::kUniqueID);
}

CStringRef CDOClient::sessionID() const {
  requireAuthenticatedConnection();
  return textMessage(PDOService::kSessionID);
}

unsigned long CDOClient::status() const {
  requireAuthenticatedConnection();
  return static_cast<std::uint32_t>(intMessage(PDOService::kStatus));
}

CStringRef CDOClient::info() const {
  requireConnection();
  return textMessage(PDOService::kInfo);
}

IDOServiceStatusRef CDOClient::currentActivity() const {
  requireConnection();
  CStringRef text = textMessage(PDOService::kCurrentActivity);
  CDOServiceStatusRef record(new CDOServiceStatus(IDOServiceStatus::State(0),
                                                  IDOServiceStatus::Stage(0), 0.0, 0.0, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr));
  record->fromXMLString(text);
  return record;
}

IDOHostInfoClientRef CDOClient::hostInfo(bool flag, double timeout1, double timeout2) const {
  requireConnection();
  return IDOHostInfoClient::New(address(), flag, timeout1, timeout2);
}

bool CDOClient::serviceSingleUserMode() const {
  requireConnection();
  return boolMessage(PDOService::kServiceSingleUserMode);
}

int CDOClient::serviceSingleUserID() const {
  requireConnection();
  return intMessage(PDOService::kServiceSingleUserID);
}

// --- connecting -------------------------------------------------------------------------------

void CDOClient::connectWithoutHello(const CURLRef& serverURL) {
  _awaitHello = false;
  try {
    connect2(serverURL);
  } catch (...) {
    _awaitHello = true;
    throw;
  }
  _awaitHello = true;
}

// authenticate: follows the connection at once: the server's hello is read with its reply.
void CDOClient::connect(const CURLRef& serverURL, const CStringRef& key) {
  connectWithoutHello(serverURL);
  authenticate(key);
}

// The server reads frames in order: the hello, authenticate: and the next call go out together
// and their answers come back together (docs/protocol.md).
void CDOClient::connectDeferred(const CURLRef& serverURL, const CStringRef& key) {
  connectWithoutHello(serverURL);
  try {
    const CRemoteArguments arguments{
        CRemoteValue::text(key ? key->getStringRef() : std::string())};
    // It leaves with the next call, in one segment (or on its own when none comes soon).
    _pendingAuthentication = requireProxy()->post(PDOService::kAuthenticate, arguments, true);
  } catch (const CPlatformException& platform) {
    _connected = false;
    dropConnection();
    platform.toNSException().Throw();
  }
}

void CDOClient::connect2(const CURLRef& serverURL) {
  try {
    if (connected()) CDOException::Raise(kDOClientAlreadyConnected);
    if (!serverURL) throw CNullPointerException("Error: serverURL is null!");
    CStringRef scheme, host;
    unsigned short port = 0;
    IAdvertisement::parseAddressURL(serverURL, scheme, host, port);
    // The URL gives its scheme in lower case; the transport is chosen by the scheme as
    // written, which starts the URL's text.
    const std::string written =
        serverURL->getString()->getStringRef().substr(0, scheme->getStringRef().size());
    if (written == "mach") {
      connectUsingMach(host);
    } else if (written == "tcp") {
      connectUsingTCP(host, port);
    } else {
      CDOException::Raise(kDOUnsupportedConnectionProtocol);
    }
  } catch (const CException& exception) {
    CFUtil::LogToConsole(CString::sprintf("*** CDOClient::connect2: CException [%s], server [%s]",
                                          exception.message().c_str(),
                                          urlText(serverURL).c_str()));
    throw;
  } catch (...) {
    CFUtil::LogToConsole(CString::sprintf("*** CDOClient::connect2: exception [...], server [%s]",
                                          urlText(serverURL).c_str()));
    throw;
  }
}

void CDOClient::connectUsingMach(const CStringRef& name) {
  CSendPortRef sendPort;
  if (name) {
    try {
      sendPort = CSendPort::NewForLocalName(name->getStringRef());
    } catch (const CPlatformException&) {
      // Not a name the local name space can hold: no port.
    }
  }
  // Any local process may take a name first: the client sends nothing (its access key least
  // of all) to a server of a user it does not trust.
  if (sendPort && !trustsLocalUser(sendPort->localPeerUser())) {
    const long long holder = sendPort->localPeerUser();
    sendPort->invalidate();
    CDOException untrusted(kDOUntrustedLocalServer);
    untrusted.concatMessage(": local name '%s' is held by user %lld", name->getCharPtr(), holder);
    untrusted.Throw();
  }
  connectToPort(sendPort);
}

bool CDOClient::trustsLocalUser(long long user) {
  return CTrustedUsers::trusts(user, kTrustedLocalUsersKey);
}

// A numeric address is tried once: the resolver would only read the same numbers again, so a
// refused or silent server would be asked twice (twice the timeout) and the error would name
// the second attempt.
void CDOClient::connectUsingTCP(const CStringRef& host, unsigned short port) {
  if (CSendPortRef numeric = numericTCPPort(host, port)) {
    connectToPort(numeric);
    return;
  }
  try {
    connectByTCPAddress(host, port);
  } catch (...) {
    connectByTCPName(host, port);
  }
}

void CDOClient::connectByTCPAddress(const CStringRef& host, unsigned short port) {
  connectToPort(numericTCPPort(host, port));
}

CSendPortRef CDOClient::numericTCPPort(const CStringRef& host, unsigned short port) {
  std::string text = host ? host->getStringRef() : std::string(kDefaultHost);
  CSendPortRef sendPort;
  try {
    sendPort = CSendPort::NewForIPv4(text, port);
  } catch (const CPlatformException&) {
    sendPort = nullptr;
  }
  if (!sendPort) {
    const std::string ipv6 = ipv6Text(text);
    std::string address;
    std::uint32_t scopeID = 0;
    if (CIPv6Scope::scopeFor(ipv6, address, scopeID)) {
      try {
        sendPort = CSendPort::NewForIPv6(address, port, scopeID);
      } catch (const CPlatformException&) {
        sendPort = nullptr;
      }
    }
  }
  return sendPort;
}

std::string CDOClient::ipv6Text(const std::string& host) {
  // A text that has a ':' is in the usual form already, where dots belong to an embedded IPv4
  // address ("::ffff:10.0.0.5"); a zone after '%' is an interface name and keeps its dots.
  std::string ipv6 = host.substr(0, kMaxIPv6TextLength);
  const std::size_t zone = std::min(ipv6.find('%'), ipv6.size());
  if (ipv6.find(':') >= zone) {
    std::replace(ipv6.begin(), ipv6.begin() + static_cast<std::ptrdiff_t>(zone), '.', ':');
  }
  return ipv6;
}

void CDOClient::connectByTCPName(const CStringRef& host, unsigned short port) {
  if (!host) throw CNullPointerException("Error: hostName is null!");
  CSendPortRef sendPort;
  try {
    sendPort = CSendPort::NewForTCPHost(host->getStringRef(), port);
  } catch (const CPlatformException&) {
    sendPort = nullptr;
  }
  connectToPort(sendPort);
}

void CDOClient::connectToPort(const CSendPortRef& sendPort) {
  if (!sendPort) CDOException::Raise(kDONilSendPort);
  _connected = false;
  _authenticated = false;
  dropConnection();
  try {
    _connection = CConnection::NewClient(sendPort);
    if (_connection) {
      _connection->setRequestTimeout(_requestTimeout);
      _connection->setReplyTimeout(_replyTimeout);
      (_awaitHello ? _connection->rootProxy() : _connection->rootProxyWithoutWaiting())
          ->setProtocol(_protocol);
    }
  } catch (const CPlatformException& platform) {
    try {
      sendPort->invalidate();
    } catch (...) {
      // The connection attempt's failure is the one to report.
    }
    dropConnection();
    platform.toNSException().Throw();
  }
  if (!_connection) CDOException::Raise(kDOClientConnectionFailure);
  _connected = true;
}

void CDOClient::dropConnection() const noexcept {
  _pendingAuthentication.reset();
  if (_connection) {
    _connection->invalidate();
    _connection = nullptr;
  }
}

void CDOClient::disconnect() {
  requireConnection();
  _authenticated = false;
  _connected = false;
  // Closing a connection cannot fail here, so "client could not disconnect" never arises.
  dropConnection();
}

}  // namespace kavra
