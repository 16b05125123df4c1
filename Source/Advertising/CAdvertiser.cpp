// The advertiser base and the advertiser factories.
#include "Advertising/CAdvertiser.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "Advertising/CTransportRegistry.h"
#include "Advertising/CXMLAdvertisement.h"
#include "Ostrix/CException.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

// Callers see the limit of the interface while intervals are checked by CFlagThread, so the build
// stops if the two values drift apart.
static_assert(IAdvertiser::kMaxBroadcastInterval == CFlagThread::kMaxInterval);

constexpr const char* kIntervalName = "the broadcast interval";

// A local static is built on first use, so a transport that registers itself during static
// initialization finds the registry ready, whatever the order of the source files.
CTransportRegistry<CAdvertiser::TransportFactory, 3>& registry() {
  static CTransportRegistry<CAdvertiser::TransportFactory, 3> instance;
  return instance;
}

// Kept apart from the registry because this factory takes four arguments, while those in the
// registry are called with the scope alone. Null means that no multicast transport is registered.
std::atomic<CAdvertiser::MulticastFactory>& multicastFactory() {
  static std::atomic<CAdvertiser::MulticastFactory> instance{nullptr};
  return instance;
}

// The text in `what` becomes the middle of the error message, so it has to read well between "for"
// and "is part of this build".
IAdvertiserRef make(CAdvertiser::Transport transport, unsigned long scope, const char* what) {
  const CAdvertiser::TransportFactory factory = registry().find(transport);
  if (!factory) {
    ostrix::CParamException error("no advertiser transport for ");
    error.concatMessage("%s is part of this build", what);
    throw error;
  }
  return factory(scope);
}

}  // namespace

// The flag starts at 0, which means not advertising. Without a periodic carrier there is no worker
// and the interval is stored unchecked. With one, the interval is checked before the worker is
// created; the worker is first run by startAdvertising. Its callback holds a bare pointer to this
// object, so it must have ended before the object goes away.
CAdvertiser::CAdvertiser(unsigned long scope, double broadcastInterval, const Carrier& carrier)
    : _advertising(0),
      _carrier(carrier),
      _scope(scope),
      _broadcastInterval(broadcastInterval),
      _repeatRatio(1),
      _mutex(new ostrix::CMutex) {
  if (!_carrier.periodic) return;
  CFlagThread::checkInterval(broadcastInterval, kIntervalName);
  _worker = new CFlagThread(_advertising, [this] { periodicPass(); });
}

// Ends what can still call into this object, but withdraws nothing; that takes stopAdvertising or
// endAdvertising beforehand. Force requests end first, because their callback feeds _forceAnswers.
CAdvertiser::~CAdvertiser() {
  if (_forceRequests) _forceRequests->end();
  _forceAnswers.end();
  if (_worker) _worker->end();
}

// A failed withdrawal is swallowed, since an exception leaving a noexcept function would terminate
// the process, and the threads and observers have to end regardless. The destructor makes the same
// end calls again, so they must tolerate being repeated.
void CAdvertiser::endAdvertising() noexcept {
  try {
    stopAdvertising();
  } catch (...) {
  }
  if (_forceRequests) _forceRequests->end();
  _forceAnswers.end();
  if (_worker) _worker->end();
}

// --- Settings -------------------------------------------------------------------------------

void CAdvertiser::setBroadcastInterval(double seconds) {
  if (seconds == broadcastInterval()) return;
  if (!_worker) {
    _broadcastInterval.store(seconds);
    return;
  }
  CFlagThread::checkInterval(seconds, kIntervalName);
  // startAdvertising reads the interval under this same lock when it runs the worker, so a change
  // cannot fall between that read and the start of the thread.
  std::lock_guard flag(_advertising);
  _broadcastInterval.store(seconds);
  _worker->setSleepInterval(seconds);
}

// Only a snapshot: another thread may start or stop right after it. Code that acts on the state
// reads the value again while holding the flag's lock.
bool CAdvertiser::advertising() const { return _advertising.get() > 0; }

// --- Records --------------------------------------------------------------------------------

CAdvertisementRef CAdvertiser::privateCopy(const IAdvertisementRef& ad) const {
  if (!ad) throw ostrix::CNullPointerException("Error: advertisement is null!");
  // Going through the text gives a copy that shares no state with the caller's object and keeps
  // version, flags and protocol info, which the copy constructor drops.
  CAdvertisementRef copy(new CAdvertisement(ad->toXMLString(true)));
  if (!copy->serviceID()) throw ostrix::CNullPointerException("Error: serviceID is null!");
  // Set before measuring, because the scope is an attribute and adds to the size.
  copy->setScope(scope());
  // Measured in the form the carrier sends, with or without the XML declaration. The limit is
  // inclusive: with a limit of 1000 bytes, 1000 pass and 1001 throw.
  const std::size_t size = copy->toXMLString(_carrier.withDeclaration)->getUTF8Length();
  if (size > _carrier.maxBytes) {
    ostrix::CParamException error("advertisement ");
    error.concatMessage("%@ is too large for %s: %zu bytes, limit %zu", copy->serviceID(),
                        _carrier.name, size, _carrier.maxBytes);
    throw error;
  }
  checkCarriable(*copy);
  return copy;
}

// Adds a record or replaces the one with the same ID, and publishes it if advertising is on.
// Copying and checking come before any lock, so a rejected advertisement leaves the stored records
// untouched.
void CAdvertiser::store(const IAdvertisementRef& ad, bool replace) {
  const CAdvertisementRef copy = privateCopy(ad);
  // The flag's lock first: a stop on another thread cannot fall between storing and
  // publishing and leave a withdrawn record published, and no pass is in progress.
  std::lock_guard flag(_advertising);
  std::lock_guard guard(*_mutex);
  const bool on = _advertising.getConditionalValue() > 0;
  auto found = _records.find(copy->serviceID());
  if (found == _records.end()) {
    // The record is in the map before it is published, so it stays stored if publishing throws,
    // and a later pass or start can send it.
    Record& record = *_records.emplace(copy->serviceID(), newRecord(copy)).first->second;
    if (!on) return;
    publish(record);
  } else {
    // An ID that is already stored is an error for add; the old record stays as it was.
    if (!replace) throw ostrix::CParamException("failed to add advertisement");
    if (!on) {
      // Withdrawn or never published, the old record holds nothing that the medium knows of:
      // a fresh one starts from the beginning (a full send first, on a repeating transport).
      found->second = newRecord(copy);
      return;
    }
    Record& record = *found->second;
    // The record object survives with whatever state the transport keeps in it; only its copy
    // changes. The old copy goes to republish so that a transport can compare the two.
    const CAdvertisementRef previous = std::exchange(record.copy, copy);
    republish(record, previous);
  }
  published();
}

void CAdvertiser::addAdvertisement(const IAdvertisementRef& ad) { store(ad, false); }

void CAdvertiser::replaceAdvertisement(const IAdvertisementRef& ad) { store(ad, true); }

// Only the ID of the argument matters, so any advertisement with the same ID will do. A null
// argument, a missing ID or an unknown ID is ignored.
void CAdvertiser::removeAdvertisement(const IAdvertisementRef& ad) {
  const CStringRef serviceID = ad ? ad->serviceID() : CStringRef();
  if (!serviceID) return;
  std::lock_guard guard(*_mutex);
  auto found = _records.find(serviceID);
  if (found == _records.end()) return;
  // Taken out of the map before withdrawing, so the record is gone even if withdraw throws. This
  // also happens while advertising is off, so withdraw must accept a record that was never
  // published.
  const std::unique_ptr<Record> record = std::move(found->second);
  _records.erase(found);
  withdraw(*record);
}

void CAdvertiser::removeAllAdvertisements() {
  std::lock_guard guard(*_mutex);
  RecordMap removed;
  removed.swap(_records);
  withdrawAll(removed);
}

// One failure does not keep the others from being withdrawn; the first exception is rethrown at
// the end and later ones are dropped. The caller holds _mutex.
void CAdvertiser::withdrawAll(RecordMap& records) {
  std::exception_ptr failure;
  for (auto& [id, record] : records) {
    try {
      withdraw(*record);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Handles failures as withdrawAll does. The loop runs over the live map with _mutex held, so
// `visit` must not add or remove records.
void CAdvertiser::forEachRecord(const std::function<void(const CStringRef&, Record&)>& visit) {
  std::lock_guard guard(*_mutex);
  std::exception_ptr failure;
  for (auto& [id, record] : _records) {
    try {
      visit(id, *record);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Takes the flag's lock before _mutex, the same order as store; the reverse order could deadlock
// with it. startAdvertising and forceUpdate already hold the flag's lock here, so that lock must
// be recursive. It does not test the flag's value.
void CAdvertiser::publishAll() {
  std::lock_guard flag(_advertising);
  std::exception_ptr failure;
  try {
    forEachRecord([this](const CStringRef&, Record& record) { publish(record); });
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs even when some records failed, since the others did go out.
  published();
  if (failure) std::rethrow_exception(failure);
}

// --- Hooks' defaults ------------------------------------------------------------------------

std::unique_ptr<CAdvertiser::Record> CAdvertiser::newRecord(const CAdvertisementRef& copy) {
  return std::make_unique<Record>(copy);
}

void CAdvertiser::checkCarriable(const CAdvertisement& /*copy*/) const {}

// By default a changed record is simply sent again in full.
void CAdvertiser::republish(Record& record, const CAdvertisementRef& /*previous*/) {
  publish(record);
}

// Called once after a batch, not once per record: after a single store while advertising, or after
// a whole publishAll.
void CAdvertiser::published() {}

void CAdvertiser::periodicPass() { publishAll(); }

// --- Starting, stopping, force requests -----------------------------------------------------

void CAdvertiser::startAdvertising() {
  std::exception_ptr failure;
  {
    std::lock_guard flag(_advertising);
    // A second start does nothing. Reading the value under the lock lets just one of two
    // concurrent starts go on.
    if (_advertising.getConditionalValue() != 0) return;
    // Stopping does not end the worker, so a later start usually finds it still running and
    // waiting for the flag.
    const bool fresh = _worker && !_worker->isThreadRunning();
    if (fresh) _worker->run(broadcastInterval());
    // Waiting for the flag (or just started), the worker would repeat at once what is
    // published here; asleep mid-interval, it keeps its next periodic pass.
    if (_worker && (fresh || _worker->waitingForFlag())) _worker->skipNextPass();
    try {
      publishAll();
    } catch (...) {
      // A periodic transport's passes try again; an event-driven one has no pass to do so.
      if (!_worker) failure = std::current_exception();
    }
    _advertising.set(1);  // one level more of the lock, given back with the value 1
  }
  // Outside the flag's lock: registering may wait for the notification dispatcher, which may
  // be running a force answer that waits for that lock.
  if (_forceRequests) _forceRequests->begin();
  // Advertising is already on at this point, so a caller that catches this exception must still
  // stop the advertiser to withdraw what was published.
  if (failure) std::rethrow_exception(failure);
}

void CAdvertiser::stopAdvertising() {
  if (!advertising()) return;
  // Before the flag's lock: ending waits for a force answer in progress, which takes it.
  if (_forceRequests) _forceRequests->endUnlessHolding(_advertising);
  // Locked by hand rather than with a guard, because the value has to change in the same step that
  // releases the lock. The value is tested again below, as another thread may have stopped
  // advertising since the first test.
  _advertising.lock();
  if (_advertising.getConditionalValue() == 0) {
    _advertising.unlock();
    return;
  }
  // Held back so that the flag drops to 0 even when a withdrawal fails. The records stay in the
  // map, and the next start publishes them again.
  std::exception_ptr failure;
  {
    std::lock_guard guard(*_mutex);
    try {
      withdrawAll(_records);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  _advertising.unlockAndSetValue(0);
  if (failure) std::rethrow_exception(failure);
}

void CAdvertiser::forceUpdate() noexcept {
  try {
    std::lock_guard flag(_advertising);
    // A request may arrive just as advertising stops; testing the value under the lock keeps it
    // from publishing withdrawn records again.
    if (_advertising.getConditionalValue() > 0) publishAll();
  } catch (...) {
    // A receiver that misses this answer hears the records with the next pass.
  }
}

// Does a pass on the calling thread. The lock keeps it from overlapping a store, a start or a
// stop; the flag's value is not tested.
void CAdvertiser::runPass() {
  std::lock_guard flag(_advertising);
  periodicPass();
}

// Only sets up the registration; startAdvertising begins it, so this has to be called before the
// start. Both callbacks get the observer as a void pointer and cast it back to CAdvertiser, so
// exactly that pointer type must go in.
void CAdvertiser::answerForceRequests(const CLocalNotifications& notifications, CStringRef name,
                                      CStringRef sender) {
  _forceRequests.emplace(notifications, static_cast<CAdvertiser*>(this),
                         &CAdvertiser::forceRequested, std::move(name), std::move(sender),
                         &CAdvertiser::busEvent);
}

// A reconnection is treated like a force request; other events are ignored.
void CAdvertiser::busEvent(CFNotificationCenterRef /*center*/, void* observer,
                           CNotificationEvent event) {
  if (event == CNotificationEvent::kReconnected)
    static_cast<CAdvertiser*>(observer)->forceUpdate();
}

// Passes the request on to _forceAnswers instead of publishing inside the notification callback.
void CAdvertiser::forceRequested(CFNotificationCenterRef /*center*/, void* observer,
                                 const CStringRef& /*name*/, const CStringRef& /*object*/,
                                 const CFDictionary* /*userInfo*/) {
  if (observer) static_cast<CAdvertiser*>(observer)->_forceAnswers.request();
}

// Starts from a constant text, so the record has the version given there, not the one a default
// record would get.
CAdvertisementRef CAdvertiser::removalRecord(const CStringRef& serviceID) {
  CAdvertisementRef record(new CAdvertisement(ostrix::CSTR(kRemovedAdvertisementXMLSchema)));
  record->setRemovalFlag(true);
  record->setServiceID(serviceID);
  return record;
}

CAdvertisementRef CAdvertiser::repeatRecord(const CStringRef& serviceID) {
  CAdvertisementRef record(new CAdvertisement(ostrix::CSTR(kRepeatedAdvertisementXMLSchema)));
  record->setRepeatFlag(true);
  record->setServiceID(serviceID);
  return record;
}

// --- Factories ------------------------------------------------------------------------------

IAdvertiserRef IAdvertiser::New(IAdvertisement::AdvertisementKind kind, unsigned long scope,
                                double broadcastInterval, unsigned int multicastAddress,
                                unsigned short multicastPort) {
  // Resolved before the switch, so the default kind follows the same path as naming that kind
  // directly.
  if (kind == IAdvertisement::kDefaultAdKind) kind = IAdvertisement::kDefaultAdvertisementKind;
  switch (kind) {
    case IAdvertisement::kDNCAdKind:
      return CAdvertiser::NewDNCAdvertiser();
    case IAdvertisement::kMulticastAdKind:
      return CAdvertiser::NewMulticastAdvertiser(scope, broadcastInterval, multicastAddress,
                                                 multicastPort);
    case IAdvertisement::kQuorlisAdKind:
      return CAdvertiser::NewQuorlisAdvertiser2(scope);
    default:
      // An unknown kind gives null, whereas a known kind whose transport is not registered throws.
      // Callers have to handle both.
      return nullptr;
  }
}

// Returns the previous factory, so a caller can put it back later. Registering null makes
// NewMulticastAdvertiser throw.
CAdvertiser::MulticastFactory CAdvertiser::registerMulticastTransport(MulticastFactory factory) {
  return multicastFactory().exchange(factory);
}

CAdvertiser::TransportFactory CAdvertiser::registerTransport(Transport transport,
                                                             TransportFactory factory) {
  return registry().replace(transport, factory);
}

// The scope is fixed to local, so the scope and interval given to IAdvertiser::New have no effect
// for this kind.
IAdvertiserRef CAdvertiser::NewDNCAdvertiser() {
  return make(kDNCTransport, kAdScopeLocal, "advertisement kind 1 (local notifications)");
}

IAdvertiserRef CAdvertiser::NewMulticastAdvertiser(unsigned long scope, double broadcastInterval,
                                                   unsigned int multicastAddress,
                                                   unsigned short multicastPort) {
  // Loaded once, so the pointer tested is also the one called, even if another thread registers a
  // different factory in between.
  const MulticastFactory factory = multicastFactory().load();
  if (!factory)
    throw ostrix::CParamException(
        "no advertiser transport for multicast is part of this build");
  return factory(scope, broadcastInterval, multicastAddress, multicastPort);
}

IAdvertiserRef CAdvertiser::NewQuorlisAdvertiser2(unsigned long scope) {
  return make(kQuorlisTransport, scope, "advertisement kind 3 (DNS-SD)");
}

// Uses a different transport from NewQuorlisAdvertiser2 and is not reached through
// IAdvertiser::New; callers have to ask for it by name.
IAdvertiserRef CAdvertiser::NewQuorlisAdvertiser(unsigned long scope) {
  return make(kNetServiceTransport, scope, "the net-service advertiser");
}

}  // namespace kavra
