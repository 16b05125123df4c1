// The net-service receiver and its receiving thread.
#include "Advertising/Quorlis/NSNetService/CRAdReceiver.h"

#include <mutex>

#include "Advertising/Quorlis/CQuorlisStrings.h"
#include "Advertising/Quorlis/NSNetService/CNetServiceRecords.h"
#include "Advertising/Quorlis/NSNetService/CRAdvertiser.h"

namespace kavra {

using ostrix::CStringRef;

namespace {

IAdReceiverRef makeQuorlisAdReceiver(unsigned long scope) {
  return IAdReceiverRef(new CRAdReceiver(scope));
}

// CAdReceiver::NewQuorlisAdReceiver builds this transport (IAdReceiver::New never does).
[[maybe_unused]] const bool kRegistered =
    (CAdReceiver::registerTransport(CAdReceiver::kNetServiceTransport, &makeQuorlisAdReceiver),
     true);

}  // namespace

// --- CRAdReceiver -----------------------------------------------------------------------------

CRAdReceiver::CRAdReceiver(unsigned long scope)
    : CThreadedAdReceiver(scope), _receivingThread(new ReceivingThread(*this)) {
  // Waits until the run loop runs: a control code posted before that would be dropped, and the
  // first startReceiving() would start no browser.
  _receivingThread->begin();
}

// Must happen here, not in the base's destructor: endThread() calls the virtual thread(), and
// callbacks still running use _keys and the receiving thread object.
CRAdReceiver::~CRAdReceiver() { endThread(); }

CReceivingThread& CRAdReceiver::thread() const noexcept { return *_receivingThread; }

void CRAdReceiver::receiveAd(const CNetService& service, bool moreComing) {
  try {
    const CAdvertisementRef ad =
        CRAdvertiser::netServiceToAdvertisement(service, addressInUse(service));
    if (!ad) return;
    // A stop on another thread clears the set under this lock: nothing is stored after it.
    std::lock_guard flag(_receiving);
    if (_receiving.getConditionalValue() != 1) return;
    takeIn(ad);  // a removal record (a withdrawal's last text) removes its service
    if (!ad->removalFlag()) _keys[CNetServiceRecords::fullName(service)] = ad->serviceID();
    if (!moreComing) updateListeners();
  } catch (...) {
    // Not an advertisement of ours: the service yields nothing, the others go on.
  }
}

void CRAdReceiver::removeAd(const CNetService& service, bool moreComing) {
  try {
    std::lock_guard flag(_receiving);
    const CStringRef fullName = CNetServiceRecords::fullName(service);
    CStringRef name, serviceID;
    IAdvertisement::parseUniqueName(ostrix::CSTR(service.name()), name, serviceID);
    // The key goes even when the name carries an ID or receiving is off, so no stale entry stays.
    // For a nameless-ID service found twice, the first removal uses the key up and the second
    // returns below without an ID.
    if (auto key = _keys.find(fullName); key != _keys.end()) {
      if (!serviceID) serviceID = key->second;
      _keys.erase(key);
    }
    if (_receiving.getConditionalValue() != 1 || !serviceID) return;
    const IAdvertisementRef stored = findAdvertisementByID(serviceID);
    if (!stored) return;
    removeAdvertisement(stored->serviceID());
    if (!moreComing) updateListeners();
  } catch (...) {
  }
}

std::string CRAdReceiver::addressInUse(const CNetService& service) const {
  auto key = _keys.find(CNetServiceRecords::fullName(service));
  return key == _keys.end() ? std::string() : storedAddress(key->second);
}

void CRAdReceiver::browserDidStart(CNetServiceBrowser& browser) {
  _receivingThread->browserDidStart(browser);
}

void CRAdReceiver::browserDidStop(CNetServiceBrowser& browser) {
  _receivingThread->browserDidStop(browser);
}

// --- ReceivingThread --------------------------------------------------------------------------

CRAdReceiver::ReceivingThread::ReceivingThread(CRAdReceiver& receiver)
    : _receiver(receiver), _delegate(receiver) {}

// Stops while this class's stopBrowser() can still be dispatched and _delegate still exists. If
// the receiver already ended the thread, stop() returns at once.
CRAdReceiver::ReceivingThread::~ReceivingThread() {
  try {
    stop(true);
  } catch (...) {
  }
  end();
}

void CRAdReceiver::ReceivingThread::startBrowser() {
  std::lock_guard lock(*_mutex);
  if (_browsing) return;
  _browsing = true;
  _networkBrowser = new CNetServiceBrowser();
  _hostBrowser = new CNetServiceBrowser();
  for (const auto& [browser, type] : {std::pair{_networkBrowser, kQuorlisStrings.networkType},
                                      std::pair{_hostBrowser, kQuorlisStrings.hostType}}) {
    // Set before the search begins, so that the start report reaches browserDidStart() and is
    // counted.
    browser->setDelegate(&_delegate);
    browser->searchForServicesOfType(type->getStringRef(), "");
  }
}

void CRAdReceiver::ReceivingThread::stopBrowser() {
  std::lock_guard lock(*_mutex);
  if (!_browsing) return;
  // Each reports its stop from inside stop, which clears its field: the list holds copies.
  for (const CNetServiceBrowserRef& browser : {_networkBrowser, _hostBrowser}) {
    if (browser) browser->stop();
  }
  _networkBrowser = nullptr;
  _hostBrowser = nullptr;
  // Keys belong to the browse that ends; the next one fills them anew. This runs on the receiving
  // thread, as receiveAd() and removeAd() do, so they cannot be using the map meanwhile.
  _receiver._keys.clear();
  _browsing = false;
}

void CRAdReceiver::ReceivingThread::browserDidStart(CNetServiceBrowser&) {
  // The first report only raises the count to 1; the second makes it 2 and releases those waiting
  // on browsersStarted().
  if (++_activeBrowsers == 2) _browsersStarted.set(1);
}

// Takes no lock itself, since stopBrowser() holds _mutex around the stop that leads here.
void CRAdReceiver::ReceivingThread::browserDidStop(CNetServiceBrowser& browser) {
  bool known = false;
  for (CNetServiceBrowserRef* field : {&_networkBrowser, &_hostBrowser}) {
    if (field->get() != &browser) continue;
    (*field)->setDelegate(nullptr);
    *field = nullptr;
    known = true;
  }
  // A browser is counted down once: its first report clears its field, so a repeated report, or
  // one from an earlier browse, matches nothing. A full stop goes from 2 to 1 to 0, and only the
  // last step resets the condition.
  if (!known) return;
  if (--_activeBrowsers == 0) _browsersStarted.set(0);
}

}  // namespace kavra
