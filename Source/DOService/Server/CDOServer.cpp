/*
 * Runs the server end of a service: opens its connections, checks keys, keeps the capture state
 * and hands an advertiser a record of it all. Publishing goes through connect(), which makes the
 * vended object the root of each connection, so remote calls arrive at that object. The published
 * flag, the advertiser and its scope decide what status() and address() answer, and
 * updateAdvertisement() builds its record from those answers. Operations that change the record
 * therefore set their fields first and refresh the advertisement last. Publishing must come before
 * advertising, and unpublishing withdraws the record before it closes the connections.
 */
#include "DOService/Server/CDOServer.h"

#include <cstring>
#include <string>

#include "Advertising/CAdvertisement.h"
#include "DOService/Server/NSConnectionCleanup.h"
#include "DOService/Service/CDOException.h"
#include "DOService/Service/CDOService.h"
#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "KavraSupport/IDOHostInfoClient.h"
#include "Ostrix/CException.h"
#include "Ostrix/CInetAddress.h"
#include "Ostrix/CSocket.h"
#include "Ostrix/CUUID.h"
#include "Platform/CPlatformException.h"

namespace kavra {

using ostrix::CNullPointerException;
using ostrix::CParamException;
using ostrix::CString;
using ostrix::CStringRef;

namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";

// Hands the same reference back so that the constructor can check its arguments inside the
// initializer list, before a field takes a null.
const CStringRef& required(const CStringRef& value, const char* message) {
  if (!value) throw CNullPointerException(message);
  return value;
}

bool isNullOrEmpty(const CStringRef& text) { return !text || text->isEmpty(); }

// Compares two keys in a time that depends on their lengths only, so that the time an answer
// takes tells a remote caller nothing about how much of a guessed key was right.
bool sameKey(const CString& a, const CString& b) noexcept {
  const std::string& x = a.getStringRef();
  const std::string& y = b.getStringRef();
  // Keys of different length end here; the loop below indexes both strings with one counter and
  // needs equal sizes.
  if (x.size() != y.size()) return false;
  // Collects every differing bit without leaving the loop early: "abc" against "abd" gives 0x63 ^
  // 0x64 = 0x07 in the last round, so the result is not 0.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  }
  return difference == 0;
}

// A local name as the host of a URL: every byte a host name may not hold literally ('/', '?',
// ':', '%', '@', '#', blanks, non-ASCII, ...) percent-escaped, so that the URL's host, which
// clients read back unescaped, is the name again.
std::string hostEscaped(const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(name.size());
  for (const char c : name) {
    // The unsigned value keeps the table index below within 0 to 15; a plain char may be negative
    // for bytes from 0x80 up.
    const auto byte = static_cast<unsigned char>(c);
    const bool letterOrDigit = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                               (byte >= 'a' && byte <= 'z');
    // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out first
    // to be escaped as %00.
    if (letterOrDigit || (c != '\0' && std::strchr("-._~!$&'()*+,;=", c))) {
      escaped += c;
    } else {
      // High half first: a blank (0x20) becomes %20 and '/' (0x2F) becomes %2F, so "My Server"
      // turns into "My%20Server".
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 15];
    }
  }
  return escaped;
}

void checkTimeouts(double requestTimeout, double replyTimeout) {
  // Written as "not greater than 0" so that NaN is refused too; a test for "<= 0" would let it
  // through.
  if (!(requestTimeout > 0) || !(replyTimeout > 0)) {
    throw CParamException(CString::sprintf("timeouts must be greater than 0 (request %f, reply %f)",
                                           requestTimeout, replyTimeout)
                              ->getCharPtr());
  }
}

}  // namespace

CDOServer::CDOServer(const CDOServiceRef& vendedObject, const CStringRef& name, const CStringRef& kind,
                     const CStringRef& description, const CStringRef& uniqueID,
                     IDOServer::CaptureListener* listener)
    : _captureListener(listener),
      _vendedObject(vendedObject),
      _name(required(name, "Error: name is null!")),
      _kind(required(kind, "Error: kind is null!")),
      _description(required(description, "Error: description is null!")),
      _uniqueID(isNullOrEmpty(uniqueID) ? ostrix::CUUID::NewString() : uniqueID),
      _sessionID(ostrix::CUUID::NewString()),
      _advertisementKind(IAdvertisement::kDefaultAdvertisementKind),
      _requestTimeout(kDODefaultTimeout),
      _replyTimeout(kDODefaultTimeout) {
  // Made in the body, when all fields are set, because the new object is given a pointer to this
  // server.
  if (!_vendedObject) _vendedObject = CDOService::New(this);
  NSConnectionCleanup::registerObserver();
}

CDOServer::~CDOServer() {
  // From here on no call reaches this server: one under way on the connections' loop thread
  // ends first (a subclass that serves calls of its own detaches in its own destructor).
  if (_vendedObject && _vendedObject->service() == this) _vendedObject->detach();
  // Ended early because the timer was given a pointer to this server.
  endCaptureTimer();
  // Each step has its own try block, so a failure in one does not skip the next, and no exception
  // leaves the destructor, which would end the process.
  try {
    if (isAdvertising(nullptr)) stopAdvertising();
  } catch (...) {
    // Going away regardless.
  }
  try {
    if (_published) unpublish();
  } catch (...) {
  }
  closeConnections();
  // The connections close on their loop's thread, which may be about to hand a call to the
  // vended object: it goes there too, after them.
  if (_connectionsLoop && !_connectionsLoop->isCurrent() && _vendedObject) {
    try {
      // The posted function owns the reference, so the object lives until the loop has dealt with
      // that function. When the destructor runs on the loop's own thread, the reference is simply
      // dropped below.
      _connectionsLoop->post([last = std::move(_vendedObject)] {});
    } catch (...) {
      // Could not post: the loop is going away, and its connections with it.
    }
  }
  _vendedObject = nullptr;
  _advertiser = nullptr;
}

void CDOServer::setVendedObject(const CDOServiceRef& vendedObject) {
  // Open connections were given the old object as their root in connect(), so a replacement made
  // after publishing would not reach them.
  if (_published) CDOException::Raise(kDOServerAlreadyPublished);
  if (!vendedObject) throw CNullPointerException("Error: vendedObject is null!");
  _vendedObject = vendedObject;
}

// --- IDOService -------------------------------------------------------------------------------

void CDOServer::setTimeouts(double requestTimeout, double replyTimeout) {
  // Checked before anything is stored, so a refused pair leaves both old timeouts in force.
  checkTimeouts(requestTimeout, replyTimeout);
  _requestTimeout = requestTimeout;
  _replyTimeout = replyTimeout;
  // Nothing to apply yet: connect() gives the stored values to each connection it makes.
  if (!_published) return;
  for (const CConnectionRef& connection : _connections) {
    // Slot 1 is empty when the server is published over a local name.
    if (!connection) continue;
    connection->setRequestTimeout(_requestTimeout);
    connection->setReplyTimeout(_replyTimeout);
  }
}

void CDOServer::authenticate(const CStringRef& key) {
  const CStringRef given = ostrix::nullToEmptyString(key);
  if (!_captured) {
    // Without an access key any given key is accepted, not just the empty one.
    if (!_accessKey || sameKey(*given, *_accessKey)) return;
    CDOException::Raise(kDOAccessKeyMismatch);
  }
  // The access key does not help during a capture, even when it is right.
  if (_captureKey && sameKey(*given, *_captureKey)) return;
  // The kind raised also carries state: IDOClient::serviceStatus connects without a key and turns
  // the mismatch kinds into the protected and captured bits.
  CDOException::Raise(_accessKey ? kDOCaptureKeyMismatchProtected : kDOCaptureKeyMismatch);
}

CStringRef CDOServer::capture(long seconds, const CStringRef& key) {
  // A timer left from an earlier capture would cut the new one short: with capture(60) called
  // again after 50 seconds, the capture should end at 110 seconds, not at 60.
  endCaptureTimer();
  if (!isNullOrEmpty(key)) {
    _captureKey = key;
  } else if (!_captureKey) {
    // Reached only when no capture has set a key before; since uncapture() keeps the key, later
    // captures without one return this same text.
    _captureKey = ostrix::CUUID::NewString();
  }
  _captured = true;
  if (_captureListener) {
    if (seconds != 0) {
      // With capture(0) followed by capture(30) the listener hears "uncaptured" although the
      // service stays captured, because its earlier news of an unlimited capture no longer holds.
      if (_listenerTold) tellListener(false);
    } else {
      tellListener(true);
    }
  }
  if (seconds > 0) _captureTimer = ServiceCaptureTimer::newWithDuration(seconds, this);
  // Comes after _captured is set, since the record takes its status bits from there. It does not
  // throw, so the caller gets the key even when advertising fails.
  refreshAdvertisement("capture");
  return _captureKey;
}

void CDOServer::uncapture() {
  // A repeated call neither tells the listener again nor refreshes the record.
  if (!_captured) return;
  _captured = false;
  endCaptureTimer();
  if (_captureListener) tellListener(false);
  refreshAdvertisement("uncapture");
}

// Callers check that there is a listener before they call this.
void CDOServer::tellListener(bool captured) noexcept {
  // The listener is the owner's code; whatever it throws must not leave the capture half done.
  try {
    if (captured) {
      _captureListener->serviceCaptured(uniqueID(), _captureKey);
    } else {
      _captureListener->serviceUncaptured(uniqueID());
    }
  } catch (...) {
  }
  // Set even when the listener threw: it records what was sent, not what the listener made of it.
  _listenerTold = captured;
}

void CDOServer::endCaptureTimer() noexcept {
  // The reference is taken out of the field before the timer is invalidated, so the field no
  // longer refers to a timer that is being ended.
  if (ServiceCaptureTimerRef timer = std::move(_captureTimer)) timer->invalidate();
}

CURLRef CDOServer::address() const {
  switch (_publishMode) {
    case kPublishedUsingMach:
      return CURL::New(ostrix::CSTR("mach://" + hostEscaped(_name->getStringRef())));
    case kPublishedUsingTCP: {
      CStringRef host = (status() & kStatusLocal)
                            ? ostrix::CSTR(kLoopbackHost)
                            : ostrix::CInetAddress::ipNumberToString(ostrix::CSocket::getOurIPAddress());
      return CURL::New(CString::sprintf("%s://%s:%d", "tcp", host->getCharPtr(),
                                        static_cast<int>(_tcpPort)));
    }
    case kNotPublished:
      break;
  }
  return CURLRef();
}

unsigned long CDOServer::status() const {
  unsigned long scope = 0;
  // Only the scope matters here, not the returned flag: an advertiser that has been stopped still
  // reports its scope, so a service with network scope does not turn local when it stops
  // advertising. Unpublished or without an advertiser the scope is 0, which reads as local.
  advertising(&scope);
  unsigned long bits = 0;
  if (!(scope & kAdScopeNetwork)) bits |= kStatusLocal;
  if (_accessKey) bits |= kStatusProtected;
  if (_captured) bits |= kStatusCaptured;
  if (_keyConfigured) bits |= kStatusKeyConfigured;
  return bits;
}

CStringRef CDOServer::info() const { return CStringRef(); }

IDOHostInfoClientRef CDOServer::hostInfo(bool flag, double timeout1, double timeout2) const {
  return IDOHostInfoClient::New(address(), flag, timeout1, timeout2);
}

// --- names, keys, activity --------------------------------------------------------------------

void CDOServer::setName(const CStringRef& name) {
  _name = required(name, "Error: name is null!");
  refreshAdvertisement("setName");
}

void CDOServer::setAccessKey(const CStringRef& oldKey, const CStringRef& newKey) {
  // Throws before anything changes. During a capture authenticate() wants the capture key, so
  // oldKey must then be that key and not the old access key.
  authenticate(oldKey);
  if (!isNullOrEmpty(newKey)) {
    _configuredAccessKey = newKey;
    _accessKey = newKey;
    _keyConfigured = true;
  } else {
    _configuredAccessKey = nullptr;
    _accessKey = nullptr;
    _keyConfigured = false;
  }
  refreshAdvertisement("setAccessKey");
}

void CDOServer::overrideAccessKey(const CStringRef& key, bool keyConfigured) {
  // Empty is stored as null because authenticate() and status() take any non-null key as
  // protection.
  _accessKey = isNullOrEmpty(key) ? CStringRef() : key;
  _keyConfigured = keyConfigured;
}

void CDOServer::setCurrentActivity(const IDOServiceStatusRef& status) { _currentActivity = status; }

void CDOServer::setServiceSingleUserMode(bool mode) {
  _singleUserMode = mode;
  refreshAdvertisement("setServiceSingleUserMode");
}

void CDOServer::setServiceSingleUserID(int userID) {
  _singleUserID = userID;
  refreshAdvertisement("setServiceSingleUserID");
}

CStringRef CDOServer::adMessage() const { return ostrix::CSTR(""); }

// --- connections and publishing ---------------------------------------------------------------

void CDOServer::connect(const CReceivePortRef& port, int slot) {
  // Checked first because the slot indexes two arrays of two elements.
  if (slot != 0 && slot != 1) {
    throw CParamException(CString::sprintf("no connection slot %d", slot)->getCharPtr());
  }
  if (!port) CDOException::Raise(kDONoReceivePort);
  // Stored before the connection is made, so that closeConnections() in publish() also reaches the
  // port of an attempt that fails further down.
  _receivePorts[slot] = port;
  CConnectionRef& connection = _connections[slot];
  try {
    // Remembered for the destructor, which hands the vended object to this loop.
    _connectionsLoop = CRunLoop::current();
    connection = CConnection::NewServer(port, _connectionsLoop);
    if (connection) {
      connection->setRequestTimeout(_requestTimeout);
      connection->setReplyTimeout(_replyTimeout);
      connection->setRootObject(_vendedObject.get());
      connection->setDelegate(&NSConnectionCleanup::delegate());
      const CKavraConfigFile configuration;
      connection->setConnectionLimits(
          static_cast<std::size_t>(configuration.integer(kMaxConnectionsKey, 1, 1000000)
                                       .value_or(kDefaultMaxConnections)),
          static_cast<unsigned>(configuration.integer(kKeepaliveKey, 10, 86400)
                                    .value_or(kDefaultKeepaliveSeconds)),
          [](const std::string& line) { CFUtil::LogToConsole(line); });
      // One budget for the server: its IPv6 connection shares that of its IPv4 one.
      if (slot == 1 && _connections[0]) connection->shareReplyBudget(*_connections[0]);
      // The setting counts MiB and the shift turns it into bytes: 64 becomes 67108864. The cast
      // comes before the shift so that the shift is done in size_t.
      connection->setReplyBudget(
          static_cast<std::size_t>(configuration.integer(kReplyBudgetKey, 1, 1048576)
                                       .value_or(kDefaultReplyBudgetMiB))
          << 20);
    }
  } catch (const CPlatformException& platform) {
    // A connection that was made but not fully set up is closed and its slot emptied before the
    // error goes on as the exception type that callers expect.
    if (connection) connection->invalidate();
    connection = nullptr;
    platform.toNSException().Throw();
  }
  if (!connection) CDOException::Raise(kDOServerConnectionFailure);
}

void CDOServer::closeConnections() noexcept {
  for (int slot = 0; slot < 2; ++slot) {
    if (CConnectionRef connection = std::move(_connections[slot])) connection->invalidate();
    if (CReceivePortRef port = std::move(_receivePorts[slot])) port->invalidate();
  }
}

std::size_t CDOServer::clientConnectionCount() const {
  std::size_t count = 0;
  for (const CConnectionRef& connection : _connections)
    if (connection) count += connection->children().size();
  return count;
}

void CDOServer::publishUsingMach() {
  if (_published) CDOException::Raise(kDOServerAlreadyPublished);
  CReceivePortRef port;
  try {
    port = CReceivePort::NewLocal();
  } catch (const CPlatformException&) {
    // A port that cannot be made is passed on as null, so that connect() raises the "no receive
    // port" error for it.
    port = nullptr;
  }
  connect(port, 0);
  try {
    // A name that is refused and a platform error count alike: both end in the cleanup below.
    _published = _connections[0]->registerName(_name->getStringRef());
  } catch (const CPlatformException&) {
    _published = false;
  }
  if (!_published) {
    closeConnections();
    CDOException::Raise(kDOCouldNotPublishServer);
  }
  // Set before the refresh, because address() picks the URL scheme by this mode.
  _publishMode = kPublishedUsingMach;
  refreshAdvertisement("publishUsingMach");
}

void CDOServer::openTCPPorts(unsigned short& port, bool& ipv4Opened) {
  ipv4Opened = false;
  CReceivePortRef ipv4;
  try {
    ipv4 = CReceivePort::NewTCPv4(port);
    // Reads back the real number, which matters when 0 was asked for: if the system picks 49200,
    // IPv6 below must open 49200 as well, so that one port number serves both.
    port = ipv4->port();
  } catch (const CPlatformException&) {
    ipv4 = nullptr;
  }
  connect(ipv4, 0);
  // Set only once the IPv4 connection stands, so an exception with this flag true comes from the
  // IPv6 half.
  ipv4Opened = true;
  CReceivePortRef ipv6;
  try {
    ipv6 = CReceivePort::NewTCPv6(port);
  } catch (const CPlatformException&) {
    ipv6 = nullptr;
  }
  connect(ipv6, 1);
}

unsigned short CDOServer::publish(unsigned short port, bool searchFreePort) {
  if (_published) CDOException::Raise(kDOServerAlreadyPublished);
  const bool systemChooses = port == 0;
  if (systemChooses) searchFreePort = false;
  bool opened = false;
  for (int attempt = 0; attempt < kPublishAttempts && !opened; ++attempt) {
    // A copy, so that port stays 0 when the system chooses; with the number of a failed attempt
    // kept, the next round would ask for that same port again.
    unsigned short tried = port;
    bool ipv4Opened = false;
    try {
      openTCPPorts(tried, ipv4Opened);
      port = tried;
      opened = true;
    } catch (...) {
      closeConnections();
      // A port the system chose for IPv4 may be taken on IPv6: let it choose again.
      if (systemChooses && ipv4Opened) continue;
      // Without a search the first failure goes to the caller as it is, with its own kind.
      if (!searchFreePort) throw;
      // A search from 5000 that fails tries 5001 next, on both protocols again, since the catch
      // has closed whatever the failed attempt opened.
      port = static_cast<unsigned short>(port + 1);
    }
  }
  if (!opened) CDOException::Raise(kDOCouldNotPublishServer);
  // The state changes only after both ports are open, so a failed publish leaves the server
  // unpublished.
  _published = true;
  _tcpPort = port;
  _publishMode = kPublishedUsingTCP;
  refreshAdvertisement("publish");
  return port;
}

void CDOServer::unpublish() {
  if (!_published) CDOException::Raise(kDOServerNotPublished);
  // Goes first, so that the record is withdrawn while its address still answers. The advertiser
  // itself is kept for a later startAdvertising().
  withdrawAdvertisement();
  closeConnections();
  _tcpPort = 0;
  _published = false;
  _publishMode = kNotPublished;
}

// --- advertising ------------------------------------------------------------------------------

IAdvertiserRef CDOServer::newAdvertiser(IAdvertisement::AdvertisementKind kind,
                                        unsigned long scope) {
  return IAdvertiser::New(kind, scope, IAdvertiser::kDefaultBroadcastInterval, kAdvertisingGroup,
                          kAdvertisingPort);
}

void CDOServer::startAdvertising(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                 int repeatRatio) {
  if (advertising(nullptr)) CDOException::Raise(kDOServerAlreadyAdvertising);
  if (!_published) CDOException::Raise(kDOServerNotPublished);
  // A local name can be reached only on this machine, so a wider scope asked for by the caller is
  // dropped.
  if (_publishMode == kPublishedUsingMach) scope = kAdScopeLocal;
  if (!_advertiser || kind != _advertisementKind) {
    IAdvertiserRef advertiser = newAdvertiser(kind, scope);
    // Tested before the fields change, so an unsupported kind leaves the earlier advertiser and
    // its kind in place.
    if (!advertiser) {
      throw CParamException(
          CString::sprintf("no advertiser for advertisement kind %d", static_cast<int>(kind))
              ->getCharPtr());
    }
    _advertisementKind = kind;
    _advertiser = advertiser;
  } else {
    _advertiser->setScope(scope);
  }
  // A negative ratio leaves the advertiser's own setting as it is.
  if (repeatRatio >= 0) _advertiser->setRepeatRatio(repeatRatio);
  // Needs the scope set above, since status() and address() depend on it, and must precede the
  // start so that the advertiser has a current record. A failure here reaches the caller and
  // advertising does not start.
  updateAdvertisement();
  _advertiser->startAdvertising();
}

void CDOServer::stopAdvertising() {
  if (!isAdvertising(nullptr)) CDOException::Raise(kDOServerNotAdvertising);
  _advertiser->stopAdvertising();
}

bool CDOServer::isAdvertising(unsigned long* scope) const {
  if (_published && _advertiser) {
    // Filled in even when the advertiser is idle and the result is false; status() relies on this.
    if (scope) *scope = _advertiser->scope();
    return _advertiser->advertising();
  }
  if (scope) *scope = 0;
  return false;
}

void CDOServer::refreshAdvertisement(const char* operation) noexcept {
  try {
    updateAdvertisement();
  } catch (const ostrix::CException& e) {
    CFUtil::LogToConsole("*** CDOServer::" + std::string(operation) +
                         ": the advertisement could not be refreshed: " + e.message());
  } catch (const std::exception& e) {
    CFUtil::LogToConsole("*** CDOServer::" + std::string(operation) +
                         ": the advertisement could not be refreshed: " + e.what());
  } catch (...) {
    CFUtil::LogToConsole("*** CDOServer::" + std::string(operation) +
                         ": the advertisement could not be refreshed");
  }
}

void CDOServer::withdrawAdvertisement() noexcept {
  if (!_advertiser) return;
  try {
    if (_advertiser->advertising()) _advertiser->stopAdvertising();
    _advertiser->removeAllAdvertisements();
  } catch (...) {
    // The server goes unpublished regardless; a withdrawal that fails leaves nothing to undo.
  }
}

void CDOServer::updateAdvertisement() {
  // Lets the setters refresh without asking about the state first: before publishing, or without
  // an advertiser, there is no record to replace.
  if (!_published || !_advertiser) return;
  // The whole record is built anew at each change, through the virtual getters, so a subclass that
  // overrides adMessage() gets its own text advertised.
  _advertiser->replaceAdvertisement(IAdvertisement::New(
      uniqueID(), name(), kind(), description(), adMessage(), sessionID(), status(), address(),
      serviceSingleUserMode(), serviceSingleUserID()));
}

}  // namespace kavra
