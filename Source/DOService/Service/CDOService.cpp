/*
 * Carries a remote call from the connection to the service and its outcome back. performSelector()
 * matches the method to an enumerator, unpacks the arguments and calls the typed method, which
 * hands a lambda to perform(). There the authentication check comes first, then the lambda runs
 * under the service mutex, and most exceptions become error text. A null text means success, and
 * only then are results written into the arguments. Authentication is a shared token:
 * authenticate() leaves it on the calling connection, and later calls look for it there.
 */
#include "DOService/Service/CDOService.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavra {

using ostrix::CStringRef;

namespace {

// Whether a method is answered only on an authenticated connection.
bool needs(PDOService::EMethod method) { return PDOService::needsAuthentication(method); }

}  // namespace

CDOService::CDOService(IDOService* service) : _service(service) {}

CDOService::~CDOService() = default;

// Waits because perform() holds this same mutex while an operation runs. The mutex is recursive,
// so a call from inside an operation passes straight through, and the reference that
// requireService() has already returned stays in use until that operation ends.
void CDOService::detach() noexcept {
  std::lock_guard lock(_serviceMutex);
  _service = nullptr;
}

IDOService& CDOService::requireService() const {
  std::lock_guard lock(_serviceMutex);  // taken already by the call that asks
  if (!_service) {
    // Raised inside the lambda that perform() runs, so a client gets this as error text and not as
    // a broken call.
    ostrix::CNullPointerException e;
    e.concatMessage("Error: service is null!");
    throw e;
  }
  return *_service;
}

// --- authenticated connections ----------------------------------------------------------------

bool CDOService::isAuthenticated(const CConnection* connection) const {
  // The token is looked up by its address, and each CDOService allocates its own, so having
  // authenticated on another service object does not count here.
  return connection && connection->isValid() && connection->hasToken(_authenticatedToken.get());
}

std::size_t CDOService::authenticatedConnectionCount() const {
  // One reference is this object's own member: with three authenticated connections use_count() is
  // 4 and the result 3. Any further copy of the token kept elsewhere would be counted as a
  // connection.
  return static_cast<std::size_t>(_authenticatedToken.use_count() - 1);
}

// Outside a dispatched call there is no current connection, so this is false and methods that need
// authentication are refused to local callers as well.
bool CDOService::callerAuthenticated() const { return isAuthenticated(CConnection::current()); }

void CDOService::rememberCaller() {
  if (CConnection* connection = CConnection::current()) connection->addToken(_authenticatedToken);
}

// --- error texts -------------------------------------------------------------------------------

CStringRef CDOService::errorText(const ostrix::CException& exception) {
  return CDOExceptionString(exception).asNSString();
}

// Gives exceptions from outside the ostrix family the same text form as the others. A null or
// empty `what` gets the fallback wording, and passing it through "%s" keeps percent signs in a
// foreign message from being read as format directives.
CStringRef CDOService::unknownErrorText(const char* what) {
  ostrix::CUnknownException unknown;
  unknown.concatMessage("%s", what && *what ? what : "unknown exception");
  return errorText(unknown);
}

// --- the sixteen methods ---------------------------------------------------------------------

CStringRef CDOService::authenticate(const CStringRef& key) {
  CStringRef error = perform(needs(PDOService::kAuthenticateMethod),
                             [&] { requireService().authenticate(key); });
  // The service reports a wrong key by throwing, which perform() has turned into text by now, so a
  // null error is the proof of success. A failed attempt leaves an earlier mark in place.
  if (!error) rememberCaller();
  return error;
}

CStringRef CDOService::captureWithKey(long seconds, DOString& key) {
  // key.text is the input and, once capture() has returned, the output. If capture() throws, the
  // assignment never happens and the caller's key is unchanged.
  return perform(needs(PDOService::kCaptureWithKeyMethod),
                 [&] { key.text = requireService().capture(seconds, key.text); });
}

CStringRef CDOService::uncapture() {
  return perform(needs(PDOService::kUncaptureMethod), [&] { requireService().uncapture(); });
}

CStringRef CDOService::captured(bool& flag) {
  // Capturing by reference is sound because perform() runs the lambda before it returns; the flag
  // is assigned last, so a throw leaves it as it was.
  return perform(needs(PDOService::kCapturedMethod), [&] { flag = requireService().captured(); });
}

CStringRef CDOService::busy(bool& flag) {
  return perform(needs(PDOService::kBusyMethod), [&] { flag = requireService().busy(); });
}

CStringRef CDOService::name(DOString& text) {
  return perform(needs(PDOService::kNameMethod), [&] { text.text = requireService().name(); });
}

CStringRef CDOService::kind(DOString& text) {
  return perform(needs(PDOService::kKindMethod), [&] { text.text = requireService().kind(); });
}

CStringRef CDOService::description(DOString& text) {
  return perform(needs(PDOService::kDescriptionMethod),
                 [&] { text.text = requireService().description(); });
}

CStringRef CDOService::address(DOString& text) {
  // A service without an address meets the null-reference report, which travels as its text.
  return perform(needs(PDOService::kAddressMethod),
                 [&] { text.text = requireService().address()->getString(); });
}

CStringRef CDOService::uniqueID(DOString& text) {
  return perform(needs(PDOService::kUniqueIDMethod),
                 [&] { text.text = requireService().uniqueID(); });
}

CStringRef CDOService::sessionID(DOString& text) {
  return perform(needs(PDOService::kSessionIDMethod),
                 [&] { text.text = requireService().sessionID(); });
}

CStringRef CDOService::status(int& bits) {
  return perform(needs(PDOService::kStatusMethod),
                 [&] { bits = static_cast<int>(requireService().status()); });
}

CStringRef CDOService::info(DOString& text) {
  return perform(needs(PDOService::kInfoMethod), [&] { text.text = requireService().info(); });
}

CStringRef CDOService::currentActivity(DOString& text) {
  return perform(needs(PDOService::kCurrentActivityMethod), [&] {
    // The local reference keeps the record alive while its text is made. No activity is a success
    // with the text "", not an error.
    IDOServiceStatusRef activity = requireService().currentActivity();
    text.text = activity ? activity->toXMLString(false) : ostrix::CSTR("");
  });
}

CStringRef CDOService::serviceSingleUserMode(bool& flag) {
  return perform(needs(PDOService::kServiceSingleUserModeMethod),
                 [&] { flag = requireService().serviceSingleUserMode(); });
}

CStringRef CDOService::serviceSingleUserID(int& userID) {
  return perform(needs(PDOService::kServiceSingleUserIDMethod),
                 [&] { userID = requireService().serviceSingleUserID(); });
}

// --- dispatch ----------------------------------------------------------------------------------

const CRemoteProtocol& CDOService::remoteProtocol() const { return *PDOService::protocol(); }

namespace {

// The remote return value is the error text alone; results travel in the arguments.
CRemoteValue result(const CStringRef& error) { return CRemoteValue::text(error); }

// Runs a method with an out text and writes the text back only when it succeeded.
template <class Method>
CRemoteValue withText(CRemoteValue& out, Method method) {
  DOString text;
  CStringRef error = method(text);
  if (!error) out = text.toRemoteValue();
  return result(error);
}

template <class Method>
CRemoteValue withBool(CRemoteValue& out, Method method) {
  bool flag = false;
  CStringRef error = method(flag);
  // On failure the initial false is dropped with the local, so a client cannot mistake it for an
  // answer.
  if (!error) out = CRemoteValue::boolean(flag);
  return result(error);
}

template <class Method>
CRemoteValue withInt(CRemoteValue& out, Method method) {
  int value = 0;
  CStringRef error = method(value);
  if (!error) out = CRemoteValue::int32(static_cast<std::int32_t>(value));
  return result(error);
}

}  // namespace

CRemoteValue CDOService::performSelector(const CRemoteMethod& method, CRemoteArguments& args) {
  const auto which = static_cast<PDOService::EMethod>(method.index());
  const char* expected = PDOService::selector(which);
  // The index selects the case below, so the selector must also be the one declared at that index.
  // A subclass method that shares an index with one of these but has another selector is refused
  // here instead of running the wrong operation. This throw lies outside perform(), so it leaves
  // as a platform exception, not as text.
  if (!expected || method.selector() != expected) {
    throw CPlatformException(
        CPlatformException::kInvalidArgumentException,
        "selector '" + method.selector() + "' is not answered by " + PDOService::kName);
  }
  switch (which) {
    case PDOService::kAuthenticateMethod:
      return result(authenticate(args[0].stringValue()));
    case PDOService::kCaptureWithKeyMethod: {
      // args[0] holds the seconds and args[1] the key, which is decoded into a local copy and
      // encoded back only after success.
      DOString key = DOString::fromRemoteValue(args[1]);
      CStringRef error = captureWithKey(static_cast<long>(args[0].int64Value()), key);
      if (!error) args[1] = key.toRemoteValue();
      return result(error);
    }
    case PDOService::kUncaptureMethod:
      return result(uncapture());
    case PDOService::kCapturedMethod:
      // From here on args[0] is an output slot: its incoming value is not read.
      return withBool(args[0], [this](bool& b) { return captured(b); });
    case PDOService::kBusyMethod:
      return withBool(args[0], [this](bool& b) { return busy(b); });
    case PDOService::kNameMethod:
      return withText(args[0], [this](DOString& s) { return name(s); });
    case PDOService::kKindMethod:
      return withText(args[0], [this](DOString& s) { return kind(s); });
    case PDOService::kDescriptionMethod:
      return withText(args[0], [this](DOString& s) { return description(s); });
    case PDOService::kAddressMethod:
      return withText(args[0], [this](DOString& s) { return address(s); });
    case PDOService::kUniqueIDMethod:
      return withText(args[0], [this](DOString& s) { return uniqueID(s); });
    case PDOService::kSessionIDMethod:
      return withText(args[0], [this](DOString& s) { return sessionID(s); });
    case PDOService::kStatusMethod:
      return withInt(args[0], [this](int& v) { return status(v); });
    case PDOService::kInfoMethod:
      return withText(args[0], [this](DOString& s) { return info(s); });
    case PDOService::kCurrentActivityMethod:
      return withText(args[0], [this](DOString& s) { return currentActivity(s); });
    case PDOService::kServiceSingleUserModeMethod:
      return withBool(args[0], [this](bool& b) { return serviceSingleUserMode(b); });
    case PDOService::kServiceSingleUserIDMethod:
      return withInt(args[0], [this](int& v) { return serviceSingleUserID(v); });
    // The enumerator that counts the methods is not a call itself; it leaves the switch for the
    // throw below, as does an index without a case.
    case PDOService::kMethodCount:
      break;
  }
  throw CPlatformException(CPlatformException::kInvalidArgumentException,
                           "selector '" + method.selector() + "' is not answered");
}

}  // namespace kavra
