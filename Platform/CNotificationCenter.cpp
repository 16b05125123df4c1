#include "Platform/CNotificationCenter.h"

#include <algorithm>

namespace kavra {

// An observer; `callMutex` is held while it runs, so that removal can wait for a call in
// progress on another thread (recursive: the observer may remove itself).
struct CNotificationCenter::Entry {
  ObserverID id;
  std::string name;
  const ostrix::CSharedObject* object;
  Observer observer;
  std::recursive_mutex callMutex;
  bool removed = false;  // guarded by callMutex
};

CNotificationCenter& CNotificationCenter::defaultCenter() {
  static CNotificationCenter* center = new CNotificationCenter();  // never destroyed: observers
  return *center;                                                  // may post at exit
}

CNotificationCenter::CNotificationCenter() = default;
CNotificationCenter::~CNotificationCenter() = default;

CNotificationCenter::ObserverID CNotificationCenter::addObserver(
    std::string name, const ostrix::CSharedObject* object, Observer observer) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->object = object;
  entry->observer = std::move(observer);
  std::lock_guard lock(_mutex);
  entry->id = _nextID++;
  _entries.push_back(entry);
  return entry->id;
}

void CNotificationCenter::removeObserver(ObserverID id) noexcept {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(_mutex);
    auto it = std::find_if(_entries.begin(), _entries.end(),
                           [id](const auto& e) { return e->id == id; });
    if (it == _entries.end()) return;
    entry = *it;
    _entries.erase(it);
  }
  std::lock_guard call(entry->callMutex);  // waits out a call running on another thread
  entry->removed = true;
}

void CNotificationCenter::postNotification(const std::string& name,
                                           const ostrix::CSharedObjectRef& object) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    std::lock_guard lock(_mutex);
    for (const auto& e : _entries)
      if ((e->name.empty() || e->name == name) && (!e->object || e->object == object.get()))
        matching.push_back(e);
  }
  const CNotification notification{name, object};
  for (const auto& e : matching) {
    std::lock_guard call(e->callMutex);
    if (e->removed) continue;
    try {
      e->observer(notification);
    } catch (...) {
      // One failing observer must not keep the notification from the others.
    }
  }
}

}  // namespace kavra
