// The DNS-SD receiver: its receiving thread with the browsers and resolutions, and the
// rebuilding of advertisements from resolved instances.
#include "Advertising/Quorlis/CRAdReceiver2.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <numeric>
#include <utility>

#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "KavraSupport/CFUtil.h"
#include "KavraSupport/CKavraConfigFile.h"
#include "Ostrix/CException.h"
#include "Platform/CInetSocketAddress.h"

namespace kavra {

using ostrix::CString;
using ostrix::CStringRef;

namespace {

// Goes through the one-argument constructor, so the instance bound is read from the configuration
// again for each receiver made.
IAdReceiverRef makeQuorlisAdReceiver2(unsigned long scope) {
  return IAdReceiverRef(new CRAdReceiver2(scope));
}

// IAdReceiver::New(kQuorlisAdKind, ...) and CAdReceiver::NewQuorlisAdReceiver2 build this
// transport.
[[maybe_unused]] const bool kRegistered =
    (CAdReceiver::registerTransport(CAdReceiver::kQuorlisTransport, &makeQuorlisAdReceiver2),
     true);

// The local bit starts both browsers, the network bit alone only this one: scope 2 browses the
// network type, scopes 1 and 3 browse both types. `numBrowsers` and `browsersOf` both go by these
// two tests, so the count of expected starts matches the browsers that are started.
bool networkBrowserRuns(unsigned long scope) { return (scope & (kAdScopeLocal | kAdScopeNetwork)) != 0; }
bool hostBrowserRuns(unsigned long scope) { return (scope & kAdScopeLocal) != 0; }

}  // namespace

// --- CRAdReceiver2 ----------------------------------------------------------------------------

long CRAdReceiver2::configuredMaxInstances() {
  // Asks for a value from 1 to 1000000; when the configuration yields none, the bound is 10000.
  const CKavraConfigFile configuration;
  return configuration.integer(kMaxInstancesSetting, 1, kMaxMaxInstances)
      .value_or(kDefaultMaxInstances);
}

CRAdReceiver2::CRAdReceiver2(unsigned long scope)
    : CRAdReceiver2(scope, configuredMaxInstances()) {}

CRAdReceiver2::CRAdReceiver2(unsigned long scope, long maxInstances)
    : CThreadedAdReceiver(scope), _receivingThread(new ReceivingThread(*this, maxInstances)) {
  // Started from the body, not the initialiser list: by now `_receivingThread` is set and the maps
  // declared after it exist, and the new thread uses both.
  _receivingThread->begin();
}

// Has to happen here and not in a base destructor: the receiving thread works on `_keys`,
// `_owners` and `_withdrawn`, which are destroyed as soon as this body ends, and from then on the
// `thread()` override no longer applies either.
CRAdReceiver2::~CRAdReceiver2() { endThread(); }

CReceivingThread& CRAdReceiver2::thread() const noexcept { return *_receivingThread; }

// Reached from both a finished resolution and a changed text record, so it must cope with an
// instance already stored. The address stored last is passed on, which keeps a repeated resolution
// from moving the service to another address without need.
void CRAdReceiver2::receiveAd(const CQuorlisAdvertisementRef& instance, bool moreComing) {
  try {
    const CAdvertisementRef ad = quorlisToAdvertisement(instance, addressInUse(instance));
    if (!ad) return;
    // A removal record arrives as an ordinary text record change while the instance is still
    // registered. The advertisement goes now, and the mark in `_withdrawn` tells the later
    // `didRemoveService` that no check of the address is wanted. If the instance publishes a
    // normal record again first, the mark is erased below.
    if (ad->removalFlag()) {  // its advertiser withdraws it
      removeAd(instance, moreComing);
      _withdrawn.insert(instance->fullName());
      return;
    }
    // A stop on another thread clears the set under this lock: nothing is stored after it.
    std::lock_guard flag(_receiving);
    if (_receiving.getConditionalValue() != 1 || filterAd(ad)) return;
    insertAdvertisement(ad);
    const CStringRef fullName = instance->fullName();
    // The two maps are written together. `_keys` finds what an instance stored, `_owners` names
    // the instance that stored an ID last. When one service appears as "N" and then as "N 2", both
    // names map to its ID, but the ID belongs to "N 2".
    _keys[fullName] = ad->serviceID();
    _owners[ad->serviceID()] = fullName;
    _withdrawn.erase(fullName);
    if (!moreComing) updateListeners();
  } catch (...) {
    // Not an advertisement of ours: the instance yields nothing, the others go on.
  }
}

bool CRAdReceiver2::removeAd(const CQuorlisAdvertisementRef& instance, bool moreComing) {
  try {
    std::lock_guard flag(_receiving);
    // What this instance stored, else what its name says.
    const CStringRef fullName = instance->fullName();
    CStringRef serviceID;
    // The entry is dropped even if nothing is removed below, since the instance itself is going.
    if (auto key = _keys.find(fullName); key != _keys.end()) {
      serviceID = key->second;
      _keys.erase(key);
    } else {
      CStringRef name;
      IAdvertisement::parseUniqueName(instance->name(), name, serviceID);
    }
    if (_receiving.getConditionalValue() != 1 || !serviceID) return false;
    // Another instance (the same service under a new name) holds the ID now: it stays.
    if (auto owner = _owners.find(serviceID); owner != _owners.end()) {
      // Protects a service that was registered again under a numbered name: when "N" goes after "N
      // 2" has stored the same ID, the owner is "N 2", so the advertisement stays and false is
      // returned.
      if (*owner->second != *fullName) return false;
      _owners.erase(owner);
    }
    if (!findAdvertisementByID(serviceID)) return false;
    removeAdvertisement(serviceID);
    if (!moreComing) updateListeners();
    return true;
  } catch (...) {
    return false;
  }
}

// Closes a burst in which `removeAd` was called with `moreComing` set, so that listeners hear of
// many removals once.
void CRAdReceiver2::reportRemovals() {
  try {
    std::lock_guard flag(_receiving);
    if (_receiving.getConditionalValue() == 1) updateListeners();
  } catch (...) {
  }
}

std::string CRAdReceiver2::addressText(const sockaddr* address, bool& ipv6) {
  return addressText(CInetSocketAddress::of(address), ipv6);
}

// Builds the URL text that also serves as the identity of an address: `addressOrder` and
// `removeOrHold` compare these strings, so the same address must give the same text each time.
std::string CRAdReceiver2::addressText(const CInetSocketAddress& parts, bool& ipv6) {
  const auto& b = parts.bytes;
  CStringRef host;
  ipv6 = parts.version == 6;
  if (parts.version == 4) {
    host = CString::sprintf("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if (parts.version == 6) {
    bool zero = true;
    for (uint8_t byte : b) zero = zero && byte == 0;
    if (zero) return {};
    unsigned g[8];
    // Joins byte pairs, high byte first, into eight groups: 0xfe and 0x80 give fe80. They are
    // written with dots, since a colon separates the port in the URL, and without shortening
    // zeros, so that seven dots are always present for `isIPv6URL` to count.
    for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    host = CString::sprintf("%x.%x.%x.%x.%x.%x.%x.%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                            g[7]);
    const std::string zone = linkLocalZone(parts);
    // "%%25" prints "%25", the escaped form of the percent sign that introduces a zone.
    if (!zone.empty()) host = CString::sprintf("%s%%25%s", host->getCharPtr(), zone.c_str());
  } else {
    return {};
  }
  return CString::sprintf(kAdvertisementServiceAddressParsePattern,
                          kAdvertisementServiceAddressDefaultProtocol, host->getCharPtr(),
                          static_cast<int>(parts.port))
      ->getStringRef();
}

std::string CRAdReceiver2::linkLocalZone(const CInetSocketAddress& parts) {
  // Tests the ten-bit prefix fe80::/10: a second byte from 0x80 to 0xbf passes (0xbf & 0xc0 is
  // 0x80), while 0xc0 does not.
  const bool linkLocal = parts.bytes[0] == 0xfe && (parts.bytes[1] & 0xc0) == 0x80;
  if (parts.version != 6 || !linkLocal || parts.scopeID == 0) return {};
  // A name stands in the URL as it is only when it is made of what a URL host may hold
  // unescaped; any other gets the index, which the client's zone reading takes as well.
  std::string zone = parts.scopeName();
  const bool plain = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == '~';
  });
  return plain ? zone : std::to_string(parts.scopeID);
}

// Walks the entries in the order of `addressOrder` and returns at the first usable one. An entry
// without a valid text or address, or an IPv6 one the advertisement does not support, is passed
// over; a text the advertisement's constructor rejects ends the walk with an exception, which
// `receiveAd` swallows.
CAdvertisementRef CRAdReceiver2::quorlisToAdvertisement(const CQuorlisAdvertisementRef& instance,
                                                        const std::string& preferredAddress) {
  std::vector<CQuorlisAddress> entries;
  instance->getAddresses(entries);
  // Each entry's address is written once (for a link-local one that asks the system for its
  // interface's name), for the order and for the record.
  std::vector<std::string> addresses;
  addresses.reserve(entries.size());
  for (const CQuorlisAddress& entry : entries) {
    bool ipv6 = false;
    addresses.push_back(addressText(entry.address(), ipv6));
  }
  bool keepPreferred = false;
  for (std::size_t i : addressOrder(addresses, preferredAddress, keepPreferred)) {
    const char* text = entries[i].textRecord();
    // A text that is not UTF-8 is no text record (the check of every receiver).
    if (!text || !isRecordText(std::string_view(text, entries[i].textRecordLength()))) continue;
    if (addresses[i].empty()) continue;
    CAdvertisementRef ad(new CAdvertisement(ostrix::CSTR(text)));  // throws: ends the walk
    // The record may come from one entry and the address from another: when the burst has lost the
    // family in use, the text is taken from the other family's entry but the old address stays.
    // The protocol check that follows therefore looks at the address chosen, not at the entry.
    const std::string& address = keepPreferred ? preferredAddress : addresses[i];
    if (isIPv6URL(address)) {
      ad->setServiceNetProtocolInfo(ostrix::CSTR(kAdvertisementServiceNetProtocolIPv6));
      if (!ad->isSupported(ostrix::CSTR(kAdvertisementServiceNetProtocolIPv6))) continue;
    }
    ad->setServiceAddress(CURL::New(address.c_str()));
    CStringRef name, id;
    IAdvertisement::parseUniqueName(instance->name(), name, id);
    if (!ad->serviceID()) ad->setServiceID(id);
    // The record's own ID and name take precedence; the instance name only fills gaps, and is used
    // whole when it yields no separate name.
    if (!ad->serviceName()) ad->setServiceName(name ? name : instance->name());
    return ad;
  }
  return nullptr;
}

std::vector<std::size_t> CRAdReceiver2::addressOrder(const std::vector<std::string>& addresses,
                                                     const std::string& addressInUse,
                                                     bool& keepInUse) {
  std::vector<std::size_t> order(addresses.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  keepInUse = false;
  if (addressInUse.empty()) return order;
  const bool inUseIPv6 = isIPv6URL(addressInUse);
  std::vector<int> ranks;
  ranks.reserve(addresses.size());
  for (const std::string& address : addresses) {
    if (address.empty())
      ranks.push_back(3);
    else if (address == addressInUse)
      ranks.push_back(0);
    else
      ranks.push_back(isIPv6URL(address) == inUseIPv6 ? 1 : 2);
  }
  // Must be a stable sort: entries of equal rank have to stay in burst order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  keepInUse = order.empty() || ranks[order.front()] > 1;
  return order;
}

bool CRAdReceiver2::isIPv6URL(const std::string& address) {
  // "tcp://a.b.c.d:port" has three dots, the dotted IPv6 form seven (a zone's name after them
  // may have more).
  const auto zone = std::find(address.begin(), address.end(), '%');
  // Counting stops at the zone because an interface name such as "eth0.5" adds dots of its own.
  return std::count(address.begin(), zone, '.') == 7;
}

bool CRAdReceiver2::holdsRecord(const CQuorlisAdvertisementRef& instance) const {
  auto key = _keys.find(instance->fullName());
  // An entry in `_keys` does not prove that the advertisement is still stored, so both are looked
  // up.
  return key != _keys.end() && findAdvertisementByID(key->second);
}

bool CRAdReceiver2::takeWithdrawn(const CQuorlisAdvertisementRef& instance) {
  // Erasing makes the mark count once; a later registration of the same name starts without it.
  return _withdrawn.erase(instance->fullName()) > 0;
}

// Called from `cleanup`, so the maps start empty with each browse and nothing from an earlier one
// decides a removal.
void CRAdReceiver2::forget() {
  _keys.clear();
  _owners.clear();
  _withdrawn.clear();
}

std::string CRAdReceiver2::addressInUse(const CQuorlisAdvertisementRef& instance) const {
  auto key = _keys.find(instance->fullName());
  return key == _keys.end() ? std::string() : storedAddress(key->second);
}

// --- ReceivingThread --------------------------------------------------------------------------

CRAdReceiver2::ReceivingThread::ReceivingThread(CRAdReceiver2& receiver, long maxInstances)
    : _receiver(receiver),
      _maxInstances(maxInstances),
      _networkBrowser(new CQuorlisBrowser(kQuorlisStrings.networkType, nullptr)),
      _hostBrowser(new CQuorlisBrowser(kQuorlisStrings.hostType, nullptr)) {
  _networkBrowser->setListener(this);
  _hostBrowser->setListener(this);
}

CRAdReceiver2::ReceivingThread::~ReceivingThread() {
  // An exception must not leave a destructor, and `end` has to run even when stopping fails.
  try {
    stop(true);
  } catch (...) {
  }
  end();
}

int CRAdReceiver2::ReceivingThread::numBrowsers() const {
  const unsigned long scope = _receiver.scope();
  return (networkBrowserRuns(scope) ? 1 : 0) + (hostBrowserRuns(scope) ? 1 : 0);
}

std::vector<CQuorlisBrowserRef> CRAdReceiver2::ReceivingThread::browsersOf(
    unsigned long scope) const {
  std::vector<CQuorlisBrowserRef> browsers;
  if (networkBrowserRuns(scope)) browsers.push_back(_networkBrowser);
  if (hostBrowserRuns(scope)) browsers.push_back(_hostBrowser);
  return browsers;
}

// `_browsing` is set before the browsers start, so `stopBrowser` still does its work when one of
// them throws.
void CRAdReceiver2::ReceivingThread::startBrowser() {
  std::lock_guard lock(*_mutex);
  if (_browsing) return;
  _browsing = true;
  cleanup();
  // Remembered so that `stopBrowser` stops the browsers that were started, whatever the receiver's
  // scope is by then.
  _browseScope = _receiver.scope();
  for (const CQuorlisBrowserRef& browser : browsersOf(_browseScope)) {
    try {
      browser->start();
    } catch (...) {
      // Reported as a start that did not happen: nothing to follow on that type.
    }
  }
}

void CRAdReceiver2::ReceivingThread::stopBrowser() {
  std::lock_guard lock(*_mutex);
  if (!_browsing) return;
  // The browsers stop before the cleanup: no reply can then add an instance to the lists being
  // emptied.
  for (const CQuorlisBrowserRef& browser : browsersOf(_browseScope)) browser->stop();
  cleanup();
  _browsing = false;
}

// Also stops instances still waiting in an unfinished burst, and cancels the timers and probes of
// held removals, whose callbacks would otherwise act on a browse that is over.
void CRAdReceiver2::ReceivingThread::cleanup() {
  for (auto& [instance, count] : _resolvingServices) instance->stopResolving();
  for (const auto& instance : _foundServices) instance->stopResolving();
  for (const auto& instance : _removedServices) instance->stopResolving();
  _resolvingServices.clear();
  _foundServices.clear();
  _removedServices.clear();
  while (!_pendingRemovals.empty()) cancelRemoval(_pendingRemovals.begin()->first);
  _receiver.forget();
}

void CRAdReceiver2::ReceivingThread::browserDidStart(const CQuorlisBrowserRef&) {
  // For scopes 1 and 3 the condition is set at the second start, for scope 2 at the first.
  if (++_activeBrowsers == numBrowsers()) _browsersStarted.set(1);
}

void CRAdReceiver2::ReceivingThread::browserDidNotStart(const CQuorlisBrowserRef&) {}

void CRAdReceiver2::ReceivingThread::browserDidStop(const CQuorlisBrowserRef&) {
  // A browser that never started reports its stop too.
  if (_activeBrowsers == 0) return;
  if (--_activeBrowsers == 0) _browsersStarted.set(0);
}

// Collects finds until the burst ends, then handles them together. `_resolvingServices` counts
// sightings: an instance found on two interfaces is resolved once with a count of 2, and only its
// second removal takes it to 0.
void CRAdReceiver2::ReceivingThread::didFindService(const CQuorlisAdvertisementRef& instance,
                                                    bool moreComing) {
  _foundServices.push_back(instance);
  instance->setListener(this);
  if (moreComing) return;
  const std::vector<CQuorlisAdvertisementRef> found = std::move(_foundServices);
  _foundServices.clear();
  for (const CQuorlisAdvertisementRef& each : found) {
    try {
      cancelRemoval(each->fullName());  // back before it was taken for gone
      if (auto known = _resolvingServices.find(each); known != _resolvingServices.end()) {
        ++known->second;  // seen once more (another interface or protocol)
        continue;
      }
      if (static_cast<long>(_resolvingServices.size()) >= _maxInstances) {
        // Static, so the message appears once per process, not once per receiver.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
          CFUtil::LogToConsole(CString::sprintf(
              "kavra: a DNS-SD receiver follows at most %ld instances (%s); further instances "
              "are ignored",
              _maxInstances, kMaxInstancesSetting));
        }
        continue;
      }
      // Entered before the resolution starts, so that `didNotResolveService` has an entry to erase
      // whenever a failure is reported.
      _resolvingServices.emplace(each, 1);
      each->startResolving();
    } catch (...) {
      // This instance is not followed; the others are.
    }
  }
}

void CRAdReceiver2::ReceivingThread::didRemoveService(const CQuorlisAdvertisementRef& instance,
                                                      bool moreComing) {
  // Burst handling mirrors `didFindService`; all removals of a burst are worked through before
  // listeners are told.
  _removedServices.push_back(instance);
  instance->setListener(nullptr);
  if (moreComing) return;
  const std::vector<CQuorlisAdvertisementRef> removed = std::move(_removedServices);
  _removedServices.clear();
  bool removedAny = false;
  for (const CQuorlisAdvertisementRef& each : removed) {
    std::vector<CQuorlisAddress> addresses;
    auto known = _resolvingServices.find(each);
    if (known != _resolvingServices.end()) {
      if (--known->second > 0) continue;  // still seen elsewhere
      // The addresses belong to the object that was resolved, the map's key; `each` may be another
      // object that merely compares equal. They are copied before the resolution is stopped and
      // the entry erased.
      known->first->getAddresses(addresses);
      known->first->stopResolving();
      _resolvingServices.erase(known);
    }
    each->stopResolving();
    // Removes at once when the instance withdrew itself, when nothing of it is stored, or when
    // there is no address to check. `takeWithdrawn` stands first because it also erases the mark,
    // which must happen whatever the other two tests say.
    if (_receiver.takeWithdrawn(each) || !_receiver.holdsRecord(each) || addresses.empty()) {
      removedAny |= _receiver.removeAd(each, true);  // one report for the whole burst
    } else {
      removeOrHold(each, addresses);
    }
  }
  if (removedAny) _receiver.reportRemovals();
}

void CRAdReceiver2::ReceivingThread::removeOrHold(const CQuorlisAdvertisementRef& instance,
                                                  const std::vector<CQuorlisAddress>& addresses) {
  const CStringRef fullName = instance->fullName();
  cancelRemoval(fullName);
  // The address in use, else the first one.
  const std::string inUse = _receiver.addressInUse(instance);
  // The first address serves when the one in use is not in the list, as after `addressOrder` kept
  // an address its burst no longer had.
  const sockaddr* address = addresses.front().address();
  for (const CQuorlisAddress& entry : addresses) {
    bool ipv6 = false;
    if (addressText(entry.address(), ipv6) == inUse) address = entry.address();
  }
  PendingRemoval& pending = _pendingRemovals[fullName];
  pending.instance = instance;
  const CRunLoopRef loop = CRunLoop::current();
  // The upper limit of the wait: if the service still accepts connections but the instance is not
  // found again within 10 seconds, it is removed anyway. The name is captured by value because the
  // callback outlives this call.
  pending.hold = loop->addTimer(
      std::chrono::duration_cast<CRunLoop::Clock::duration>(
          std::chrono::duration<double>(kRemovalHoldSeconds)),
      [this, fullName] { finishRemoval(fullName); });
  pending.probe = CTCPProbe::start(address, kProbeTimeout, [this, fullName](CTCPProbe::Result r) {
    if (r == CTCPProbe::kClosed) finishRemoval(fullName);  // open: wait for its return
  });
}

// Timer and probe both end here, and whichever comes first wins: the entry is then gone and a
// second call returns at once. The instance is copied out because `cancelRemoval` destroys the
// entry that holds it.
void CRAdReceiver2::ReceivingThread::finishRemoval(const CStringRef& fullName) {
  auto pending = _pendingRemovals.find(fullName);
  if (pending == _pendingRemovals.end()) return;
  const CQuorlisAdvertisementRef instance = pending->second.instance;
  cancelRemoval(fullName);
  _receiver.removeAd(instance, false);
}

void CRAdReceiver2::ReceivingThread::cancelRemoval(const CStringRef& fullName) {
  auto pending = _pendingRemovals.find(fullName);
  if (pending == _pendingRemovals.end()) return;
  // Either may be null: `removeOrHold` creates the entry before it fills in the timer and the
  // probe.
  if (pending->second.hold) pending->second.hold->invalidate();
  if (pending->second.probe) pending->second.probe->cancel();
  _pendingRemovals.erase(pending);
}

void CRAdReceiver2::ReceivingThread::didResolveService(const CQuorlisAdvertisementRef& instance) {
  _receiver.receiveAd(instance, false);
}

void CRAdReceiver2::ReceivingThread::didNotResolveService(
    const CQuorlisAdvertisementRef& instance) {
  // Drops the sighting count as well. If the instance goes later, `didRemoveService` finds no
  // entry and thus no addresses, and removes without a check.
  _resolvingServices.erase(instance);  // a later find starts a new resolution
}

void CRAdReceiver2::ReceivingThread::didUpdateServiceTextRecord(
    const CQuorlisAdvertisementRef& instance) {
  // Takes the same path as a first resolution; a removal record is recognised in `receiveAd`.
  _receiver.receiveAd(instance, false);
}

}  // namespace kavra
