// The receiver base: tuning, filtering, storage, aging, listeners; and the receiver factories.
#include "Advertising/CAdReceiver.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "Advertising/CTransportRegistry.h"
#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "KavraSupport/CNetworkUtils.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CMutex;
using ostrix::CString;
using ostrix::CStringRef;

namespace {

// Keeps one time-stamped set of advertisements keyed by service ID and hands copies of it to
// listeners. An arriving record passes takeIn, the version, tuning and scope filters and
// insertAdvertisement; reportArrivals then closes the batch by aging the set before
// updateListeners copies it out. startReceiving and stopReceiving switch the shared _receiving
// flag, whose lock also serializes reports against a stop. The factories at the end call function
// pointers that transports have registered, so a registration has to come before the matching New
// call.
CTransportRegistry<CAdReceiver::TransportFactory, 3>& registry() {
  static CTransportRegistry<CAdReceiver::TransportFactory, 3> instance;
  return instance;
}

// A function-local static is built on first use, so a transport that registers while the library
// loads finds it ready whatever the initialization order. It holds null until then.
std::atomic<CAdReceiver::MulticastFactory>& multicastFactory() {
  static std::atomic<CAdReceiver::MulticastFactory> instance{nullptr};
  return instance;
}

CAdReceiver::TransportFactory registered(CAdReceiver::Transport transport) {
  return registry().find(transport);
}

// `what` becomes the middle of the sentence: "multicast" gives "no receiver transport for
// multicast is part of this build".
[[noreturn]] void throwNotBuilt(const char* what) {
  ostrix::CParamException error("no receiver transport for ");
  error.concatMessage("%s is part of this build", what);
  throw error;
}

// Runs before the tuning lock is taken and before isPrefix dereferences the text, so a bad
// argument leaves the tuning as it was.
void checkKind(const CStringRef& serviceKind) {
  if (!serviceKind) throw ostrix::CNullPointerException("Error: serviceKind is null!");
  if (serviceKind->isEmpty())
    throw ostrix::CParamException("received empty string for serviceKind");
}

void checkUpdateFrequency(double seconds) {
  CFlagThread::checkSeconds(seconds, "the update frequency", 0, IAdReceiver::kMaxUpdateFrequency);
}

void checkAgingThreshold(double seconds) {
  CFlagThread::checkSeconds(seconds, "the aging threshold", 0, IAdReceiver::kMaxAgingThreshold);
}

// The last character alone decides: "a.b." is a prefix covering "a.b.c", while "a.b" is one exact
// kind. The empty test comes first because back() is undefined on an empty view.
bool isPrefix(const CString& kind) {
  const auto text = kind.view();
  return !text.empty() && (text.back() == ':' || text.back() == '.');
}

}  // namespace

CAdReceiver::CAdReceiver(unsigned long scope, double updateFrequency, double agingThreshold)
    : _receiving(0),
      _serviceMutex(new CMutex),
      _listenerMutex(new CMutex),
      _adMutex(new CMutex),
      _scope(scope),
      _updateFrequency(updateFrequency),
      _agingThreshold(agingThreshold),
      _clock(&IClock::systemClock()),
      _maxRecords(configuredMaxRecords()) {
  // A throw from here means the object was never constructed: its members are destroyed, but
  // ~CAdReceiver does not run.
  checkUpdateFrequency(updateFrequency);
  checkAgingThreshold(agingThreshold);
}

long CAdReceiver::configuredMaxRecords() {
  const CKavraConfigFile configuration;
  return configuration.integer(kMaxRecordsSetting, 1, kMaxMaxRecords).value_or(kDefaultMaxRecords);
}

// The check comes first, so a refused value leaves the old one in force. A worker already running
// keeps its interval, since workerInterval() is read in startReceiving.
void CAdReceiver::setUpdateFrequency(double seconds) {
  checkUpdateFrequency(seconds);
  _updateFrequency.store(seconds);
}

// Drops nothing by itself; the new threshold counts from the next ageAdvertisements.
void CAdReceiver::setAgingThreshold(double seconds) {
  checkAgingThreshold(seconds);
  _agingThreshold.store(seconds);
}

// The transport's part of the object is already destroyed here, so a hook running now would no
// longer reach its override. That is why transports call endReceiving earlier, in their own
// destructors.
CAdReceiver::~CAdReceiver() { endReceiving(); }

void CAdReceiver::endReceiving() noexcept {
  if (_registration) _registration->end();
  if (_worker) _worker->end();
}

void CAdReceiver::useWorker(bool passAtOnce) {
  _passAtOnce = passAtOnce;
  // The virtual call is resolved when a pass runs, so the transport's override is used although
  // the worker is made in the base class.
  _worker = new CFlagThread(_receiving, [this] { workerPass(); });
}

void CAdReceiver::listenTo(const CLocalNotifications& notifications,
                           CFNotificationCallback callback, CStringRef name, CStringRef sender) {
  // The observer travels as void* and busEvent casts it straight back to CAdReceiver*, so exactly
  // that pointer type must go in. Nothing is heard until startReceiving calls begin().
  _registration.emplace(notifications, static_cast<CAdReceiver*>(this), callback,
                        std::move(name), std::move(sender), &CAdReceiver::busEvent);
}

// Five notifications in one batch set _reportDue five times, and the batch end consumes it once,
// giving one report. Without batch ends nobody would consume the flag, hence the direct report.
void CAdReceiver::reportAtBatchEnd() noexcept {
  if (_registration && _registration->hearsEvents()) {
    _reportDue.store(true);
  } else {
    reportArrivals();
  }
}

void CAdReceiver::busEvent(CFNotificationCenterRef /*center*/, void* observer,
                           CNotificationEvent event) {
  auto* self = static_cast<CAdReceiver*>(observer);
  try {
    if (event == CNotificationEvent::kBatchEnd) {
      // Cleared before the report, so that an arrival during it marks a new report as due instead
      // of being lost.
      if (!self->_reportDue.exchange(false)) return;
      std::lock_guard flag(self->_receiving);
      // Tested under the flag's lock: a stop that finished just before has emptied the set, and a
      // report now would tell the listeners of an empty one.
      if (self->_receiving.getConditionalValue() == 1) self->reportArrivals();
    } else if (self->receiving()) {
      self->requestRecords();
    }
  } catch (...) {
  }
}

void CAdReceiver::workerPass() { reportArrivals(); }

double CAdReceiver::workerInterval() const { return updateFrequency(); }

void CAdReceiver::requestRecords() {}

// --- Scope, state ---------------------------------------------------------------------------

void CAdReceiver::setScope(unsigned long scope) {
  // An unchanged scope returns early, which keeps the stored records and avoids a restart.
  if (scope == _scope.load()) return;
  const bool wasReceiving = receiving();
  if (wasReceiving) stopReceiving(true);
  // Stored between the stop and the start: the stop drops what the old scope admitted, and the
  // restarted receiver filters by the new one. If the start throws, the new scope stays and the
  // receiver is off.
  _scope.store(scope);
  if (wasReceiving) startReceiving();
}

void CAdReceiver::startReceiving() {
  // Computed before anything changes, so an exception from workerInterval() leaves the flag and
  // the worker as they were.
  const double interval = _worker ? workerInterval() : 0.0;
  {
    std::lock_guard flag(_receiving);
    const bool wasOff = _receiving.getConditionalValue() == 0;
    // A stop only sets the flag to 0 and does not end the thread, so a later start usually finds
    // the worker alive and just gives it the new interval.
    if (_worker && _worker->isThreadRunning()) {
      _worker->setSleepInterval(interval);
      // Waiting for the flag, the worker passes as soon as it is 1; asleep mid-interval, it
      // keeps its next periodic pass.
      if (wasOff && !_passAtOnce && _worker->waitingForFlag()) _worker->skipNextPass();
    } else if (_worker) {
      // Requested before run(), so that the new thread cannot begin its first pass ahead of the
      // request.
      if (!_passAtOnce) _worker->skipNextPass();
      _worker->run(interval);
    }
    _receiving.set(1);  // one level more of the lock, given back with the value 1
  }
  // Begun after the flag is 1, because busEvent ignores events while it is 0, and before
  // requestRecords(), so that the answers find a listener.
  if (_registration) _registration->begin();
  try {
    requestRecords();
  } catch (...) {
    // The advertisers' own passes bring the records a little later.
  }
}

void CAdReceiver::stopReceiving(bool /*wait*/) {
  // Done before taking the flag's lock, which busEvent also takes: waiting for a running callback
  // while holding it could deadlock.
  if (_registration) _registration->endUnlessHolding(_receiving);
  // Locked by hand instead of with a guard, because the release must also set the value to 0 in
  // the same step. The failure path does so too, so the receiver ends up off even when clearing
  // throws.
  _receiving.lock();
  try {
    // Under the flag's lock, so that no batch of work reports the old set afterwards.
    clearAdvertisements();
  } catch (...) {
    _receiving.unlockAndSetValue(0);
    throw;
  }
  _receiving.unlockAndSetValue(0);
}

bool CAdReceiver::receiving() const { return _receiving.get() > 0; }

// --- Tuning ---------------------------------------------------------------------------------

void CAdReceiver::tuneInService(const CStringRef& serviceKind) {
  checkKind(serviceKind);
  std::lock_guard guard(*_serviceMutex);
  // The later call wins: a text moves from the tuned-out set to the tuned-in one, and
  // tuneOutService moves it back. Prefixes and exact kinds are separate, so tuning "a.b." leaves
  // an entry for "a.b" alone.
  if (isPrefix(*serviceKind)) {
    _tunedInPrefixes.insert(serviceKind);
    _tunedOutPrefixes.erase(serviceKind);
  } else {
    _tunedInKinds.insert(serviceKind);
    _tunedOutKinds.erase(serviceKind);
  }
}

// Affects only records that arrive from now on. Those already stored stay until they are removed,
// aged out or cleared by a stop.
void CAdReceiver::tuneOutService(const CStringRef& serviceKind) {
  checkKind(serviceKind);
  std::lock_guard guard(*_serviceMutex);
  if (isPrefix(*serviceKind)) {
    _tunedInPrefixes.erase(serviceKind);
    _tunedOutPrefixes.insert(serviceKind);
  } else {
    _tunedInKinds.erase(serviceKind);
    _tunedOutKinds.insert(serviceKind);
  }
}

// `match` is written only when the result is true. With "a." and "a.b." in the set, the kind
// "a.b.c" yields "a.".
bool CAdReceiver::matchesPrefix(const KindSet& prefixes, const CString& kind, CStringRef& match) {
  // Set order puts a prefix before its extensions, so the first match is the shortest one.
  for (const auto& prefix : prefixes) {
    if (kind.view().starts_with(prefix->view())) {
      match = prefix;
      return true;
    }
  }
  return false;
}

bool CAdReceiver::receivingAdsForService(const CStringRef& kind) {
  if (!kind || kind->isEmpty()) return false;
  std::lock_guard guard(*_serviceMutex);
  // Exact kinds outrank prefixes in both directions: a kind tuned in by name is wanted even under
  // a tuned-out prefix, and one tuned out by name is refused even under a tuned-in prefix.
  if (_tunedInKinds.count(kind)) return true;
  if (_tunedOutKinds.count(kind)) return false;
  CStringRef inMatch;
  const bool tunedIn = matchesPrefix(_tunedInPrefixes, *kind, inMatch);
  // Tuning anything in turns the receiver into an allow list, so unmatched kinds are refused. With
  // nothing tuned in, every kind not tuned out is wanted, as in a new receiver.
  if (!tunedIn && (!_tunedInPrefixes.empty() || !_tunedInKinds.empty())) return false;
  CStringRef outMatch;
  // For the kind "a.b.c", "a.b." tuned in and "a." tuned out gives true, since "a.b." starts with
  // "a."; swapped, "a." does not start with "a.b." and the kind is refused.
  if (!matchesPrefix(_tunedOutPrefixes, *kind, outMatch)) return true;
  if (!tunedIn) return false;
  // Both match: the tuned-in prefix wins only when it is at least as specific.
  return inMatch->view().starts_with(outMatch->view());
}

// --- Filtering and storage ------------------------------------------------------------------

bool CAdReceiver::inScope(const CAdvertisement& ad) const {
  const unsigned long mine = scope();
  const unsigned long theirs = ad.scope();
  // Without a common local or network bit no address could help, so the address lookup is spared.
  if ((mine & theirs & (kAdScopeLocal | kAdScopeNetwork)) == 0) return false;
  const CURLRef address = ad.serviceAddress();
  // A record without an address counts as not local and needs the network bit. With a local
  // address the local bit must be shared: a receiver with both bits still refuses a network-only
  // record from this machine.
  const bool local = address && CNetworkUtils::isLocalAddress(address);
  if (local) return (mine & theirs & kAdScopeLocal) != 0;
  return (mine & theirs & kAdScopeNetwork) != 0;
}

bool CAdReceiver::filterAd(const CAdvertisementRef& ad) {
  if (!ad) return true;
  int major = 0, minor = 0, currentMajor = 0, currentMinor = 0;
  ad->getVersion(major, minor);
  IAdvertisement::getCurVersion(currentMajor, currentMinor);
  // Only the major number matters: if the current version were 1.0, a 1.9 record would go on to
  // the other tests and a 2.0 one would be dropped.
  if (major > currentMajor) return true;
  // Every test must pass; the kind is checked before the scope, whose address test is the
  // dearest of them.
  if (!receivingAdsForService(ad->serviceKind())) return true;
  return !inScope(*ad);
}

void CAdReceiver::receiveAdvertisement(const CAdvertisementRef& ad) {
  if (!filterAd(ad)) insertAdvertisement(ad);
}

bool CAdReceiver::filterRemoval(const CAdvertisement& removal) {
  int major = 0, minor = 0, currentMajor = 0, currentMinor = 0;
  removal.getVersion(major, minor);
  IAdvertisement::getCurVersion(currentMajor, currentMinor);
  if (major > currentMajor) return true;
  const CStringRef kind = removal.serviceKind();
  // A missing kind skips this test, but a present, empty one is refused, because
  // receivingAdsForService turns empty kinds down.
  if (kind && !receivingAdsForService(kind)) return true;
  // Scope 0 means that the removal names none. It must bypass inScope, which would refuse it for
  // sharing no bit with the receiver.
  return removal.scope() != 0 && !inScope(removal);
}

bool CAdReceiver::isRecordText(std::string_view text) noexcept {
  // NUL is itself valid UTF-8, so it needs a test of its own.
  return text.find('\0') == std::string_view::npos && CString::isValidUTF8(text);
}

void CAdReceiver::takeIn(const CAdvertisementRef& ad) {
  if (!ad) return;
  if (ad->removalFlag()) {
    // A removal without a service ID is ignored in deleteAdvertisement, whereas a full record
    // without one makes insertAdvertisement throw.
    if (!filterRemoval(*ad)) removeAdvertisement(ad->serviceID());
  } else {
    receiveAdvertisement(ad);
  }
}

void CAdReceiver::reportArrivals() noexcept {
  try {
    // Aging comes first so that listeners are not handed expired records. Its result is ignored:
    // they are told after each batch, even when the set did not change.
    ageAdvertisements();
    updateListeners();
  } catch (...) {
  }
}

void CAdReceiver::insertAdvertisement(const IAdvertisementRef& ad) {
  CStringRef serviceID = ad ? ad->serviceID() : CStringRef();
  if (!serviceID) throw ostrix::CNullPointerException("Error: serviceID is null!");
  const std::time_t now = clock().seconds();
  {
    std::lock_guard guard(*_adMutex);
    // A known ID is refreshed before the bound is looked at, so a full receiver still updates the
    // records it has. The new time restarts the record's age.
    auto found = _advertisements.find(serviceID);
    if (found != _advertisements.end()) {
      found->second = CTimedAd{ad, now};
      return;
    }
    // With a bound of 3, a new ID is stored at size 2 and refused at size 3. Lowering the bound
    // later evicts nothing; it only blocks new IDs.
    if (static_cast<long>(_advertisements.size()) < _maxRecords.load()) {
      _advertisements.emplace(serviceID, CTimedAd{ad, now});
      return;
    }
  }
  // Reached after the record lock is released, so writing to the console does not hold up other
  // users of the set.
  ++_refused;
  // The exchange lets exactly one thread see false and write the line; later refusals only raise
  // the counter.
  if (!_refusalReported.exchange(true)) {
    CFUtil::LogToConsole(CString::sprintf(
        "kavra: a receiver keeps at most %ld records (%s); records of further services are "
        "refused, the first %@",
        _maxRecords.load(), kMaxRecordsSetting, serviceID));
  }
}

void CAdReceiver::removeAdvertisement(const CStringRef& serviceID) {
  std::lock_guard guard(*_adMutex);
  deleteAdvertisement(serviceID);
}

void CAdReceiver::deleteAdvertisement(const CStringRef& serviceID) {
  if (serviceID) _advertisements.erase(serviceID);
}

IAdvertisementRef CAdReceiver::findAdvertisementByID(const CStringRef& serviceID) const {
  if (!serviceID) return nullptr;
  std::lock_guard guard(*_adMutex);
  const auto found = _advertisements.find(serviceID);
  return found == _advertisements.end() ? IAdvertisementRef() : found->second.advertisement;
}

bool CAdReceiver::ageAdvertisements() {
  std::lock_guard guard(*_adMutex);
  // The cast cuts fractions: a threshold of 2.9 seconds acts as 2.
  const auto threshold = static_cast<std::time_t>(agingThreshold());
  const std::time_t cutOff = clock().seconds() - threshold;
  bool dropped = false;
  for (auto entry = _advertisements.begin(); entry != _advertisements.end();) {
    // Strictly older only: at time 100 with a threshold of 10 the cut-off is 90, so a record from
    // 90 stays and one from 89 goes.
    if (entry->second.time < cutOff) {
      entry = _advertisements.erase(entry);
      dropped = true;
    } else {
      ++entry;
    }
  }
  return dropped;
}

void CAdReceiver::clearAdvertisements() {
  std::lock_guard guard(*_adMutex);
  _advertisements.clear();
}

// Adds to the caller's map without clearing it: equal IDs are overwritten, other entries already
// there remain.
void CAdReceiver::getAdvertisements(AdvertisementMap& advertisements) const {
  std::lock_guard guard(*_adMutex);
  for (const auto& [id, timed] : _advertisements) advertisements[id] = timed.advertisement;
}

// --- Listeners ------------------------------------------------------------------------------

void CAdReceiver::addListener(Listener& listener, bool notifyNow) {
  if (!notifyNow) {
    std::lock_guard guard(*_listenerMutex);
    _listeners.insert(&listener);
    return;
  }
  // Listeners are called with the flag's lock taken first, on every path (see updateListeners).
  std::lock_guard flag(_receiving);
  std::lock_guard guard(*_listenerMutex);
  _listeners.insert(&listener);
  AdvertisementMap current;
  getAdvertisements(current);
  // Unlike in updateListeners, an exception from this first call reaches the caller, and the
  // listener stays registered.
  listener.adUpdate(current);
}

// The set holds plain pointers, so a listener must be removed before it is destroyed. Another
// thread's round of calls holds this lock throughout, so the removal waits for it and no call
// follows afterwards.
void CAdReceiver::removeListener(Listener& listener) {
  std::lock_guard guard(*_listenerMutex);
  _listeners.erase(&listener);
}

void CAdReceiver::updateListeners() {
  {
    // Spares the copy of the set when nobody listens. The lock is released again before the flag's
    // lock is taken, because taking the two in this order would invert the lock order.
    std::lock_guard guard(*_listenerMutex);
    if (_listeners.empty()) return;
  }
  // The flag's lock first, whoever calls: a worker's pass holds it already (the lock is
  // recursive), and a notification callback takes it here. A listener that stops the receiver
  // takes it again; were a callback to hold only the listener lock, it would wait for a pass
  // that holds the flag's lock and waits for the listener lock.
  std::lock_guard flag(_receiving);
  AdvertisementMap current;
  getAdvertisements(current);  // takes _adMutex and lets it go before the listener lock
  std::lock_guard guard(*_listenerMutex);
  // A listener may add or remove listeners from its adUpdate: walk a copy, and skip those that
  // were removed meanwhile.
  const std::vector<Listener*> listeners(_listeners.begin(), _listeners.end());
  for (Listener* listener : listeners) {
    // Asked again for each listener, since one called earlier in this round may have removed, and
    // even destroyed, a later one.
    if (!_listeners.count(listener)) continue;
    try {
      listener->adUpdate(current);
    } catch (...) {
      // One failing listener never keeps the others from hearing the set.
    }
  }
}

// --- Factories ------------------------------------------------------------------------------

IAdReceiverRef IAdReceiver::New(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                double updateFrequency, double agingThreshold,
                                unsigned int multicastAddress, unsigned short multicastPort) {
  if (kind == IAdvertisement::kDefaultAdKind) kind = IAdvertisement::kDefaultAdvertisementKind;
  // The tuning arguments reach only the multicast transport; the kind 3 factory gets the scope
  // alone and the local one nothing. An unknown kind gives null, while a known kind without a
  // registered transport throws.
  switch (kind) {
    case IAdvertisement::kDNCAdKind:
      return CAdReceiver::NewDNCAdReceiver();
    case IAdvertisement::kMulticastAdKind:
      return CAdReceiver::NewMulticastAdReceiver(scope, updateFrequency, agingThreshold,
                                                 multicastAddress, multicastPort);
    case IAdvertisement::kQuorlisAdKind:
      return CAdReceiver::NewQuorlisAdReceiver2(scope);
    default:
      return nullptr;
  }
}

CAdReceiver::MulticastFactory CAdReceiver::registerMulticastTransport(MulticastFactory factory) {
  // Passing null takes the transport out again, after which NewMulticastAdReceiver throws.
  return multicastFactory().exchange(factory);
}

CAdReceiver::TransportFactory CAdReceiver::registerTransport(Transport transport,
                                                             TransportFactory factory) {
  return registry().replace(transport, factory);
}

IAdReceiverRef CAdReceiver::NewDNCAdReceiver() {
  const TransportFactory factory = registered(kDNCTransport);
  if (!factory) throwNotBuilt("advertisement kind 1 (local notifications)");
  // The scope is fixed to local here, whatever the caller of New asked for.
  return factory(kAdScopeLocal);
}

IAdReceiverRef CAdReceiver::NewMulticastAdReceiver(unsigned long scope, double updateFrequency,
                                                   double agingThreshold,
                                                   unsigned int multicastAddress,
                                                   unsigned short multicastPort) {
  // Loaded once, so the pointer tested is the pointer called even if another thread registers a
  // different factory in between.
  const MulticastFactory factory = multicastFactory().load();
  if (!factory) throwNotBuilt("multicast");
  return factory(scope, updateFrequency, agingThreshold, multicastAddress, multicastPort);
}

IAdReceiverRef CAdReceiver::NewQuorlisAdReceiver2(unsigned long scope) {
  const TransportFactory factory = registered(kQuorlisTransport);
  if (!factory) throwNotBuilt("advertisement kind 3 (DNS-SD)");
  return factory(scope);
}

// New has no case for this transport, so callers reach it only by calling this factory directly.
IAdReceiverRef CAdReceiver::NewQuorlisAdReceiver(unsigned long scope) {
  const TransportFactory factory = registered(kNetServiceTransport);
  if (!factory) throwNotBuilt("the net-service receiver");
  return factory(scope);
}

}  // namespace kavra
