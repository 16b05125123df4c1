// The in-process notification center: named notifications about an object, delivered to the
// observers registered for them (connection death is one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace kavra {

// One posted notification: its name and the object it is about (may be null).
struct KAVRA_EXPORT CNotification {
  std::string name;
  ostrix::CSharedObjectRef object;
};

class KAVRA_EXPORT CNotificationCenter {
 public:
  using Observer = std::function<void(const CNotification&)>;
  using ObserverID = std::uint64_t;

  // The process-wide center. Any thread.
  static CNotificationCenter& defaultCenter();

  CNotificationCenter();
  ~CNotificationCenter();
  CNotificationCenter(const CNotificationCenter&) = delete;
  CNotificationCenter& operator=(const CNotificationCenter&) = delete;

  // Calls `observer` for every notification named `name` (empty: any name) about `object`
  // (null: any object). Returns the id that removes it. Any thread, also from an observer.
  ObserverID addObserver(std::string name, const ostrix::CSharedObject* object, Observer observer);

  // Stops calling the observer. Any thread, also from inside that observer. When it returns the
  // observer is not running on any other thread and never runs again, so what it uses may be
  // freed; do not call it while holding a lock that the observer takes. Unknown ids are ignored.
  void removeObserver(ObserverID id) noexcept;

  // Calls the matching observers synchronously on the calling thread, in the order they were
  // added. An exception escaping an observer is dropped so that the others are still called.
  // Any thread; observers may post, add and remove observers.
  void postNotification(const std::string& name, const ostrix::CSharedObjectRef& object);

 private:
  struct Entry;
  std::mutex _mutex;
  std::vector<std::shared_ptr<Entry>> _entries;
  ObserverID _nextID = 1;
};

}  // namespace kavra
