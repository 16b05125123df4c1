// Receiver memory and burst cost: the heap one stored record costs (records of about 400 bytes
// taken in as a local-notification receiver takes them), and the time one burst of 1,000 local
// notifications costs a receiver with a service manager listening (docs/performance.md).
// In-process, no bus: the notification functions hand the receiver's callbacks to this program,
// which calls them as the center's dispatcher would.
// Run: build/bench/bench_ReceiverMemoryBench [records]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Advertising/CLocalNotifications.h"
#include "Advertising/Notification/CDNCAdReceiver.h"
#include "Advertising/Notification/CDNCStrings.h"
#include "BenchRecords.h"
#include "ServiceManager/IServiceManager.h"

using namespace kavra;

namespace {

struct Registered {
  void* observer = nullptr;
  CFNotificationCallback callback = nullptr;
};
Registered gUpdates;
std::vector<std::pair<void*, void*>> gEvents;  // observer, event callback (as void*)

void send(const ostrix::CStringRef&, const ostrix::CStringRef&, const CFDictionary*) {}
void registerFor(void* observer, CFNotificationCallback callback, const ostrix::CStringRef& name,
                 const ostrix::CStringRef&) {
  if (name && *name == *CDNCStrings::kKavraAdUpdateNotification) gUpdates = {observer, callback};
}
void unregister(void*) {}

// The notification functions, with batch ends where this build of the library has them.
CLocalNotifications functions();

template <class T>
concept HasEvents = requires(T n) { n.registerForEvents; };

template <class T>
void batchEnd() {
  if constexpr (HasEvents<T>) {
    for (auto [observer, callback] : gEvents)
      reinterpret_cast<CFNotificationEventCallback>(callback)(nullptr, observer,
                                                              CNotificationEvent::kBatchEnd);
  }
}

template <class T>
T makeFunctions() {
  T n{&send, &registerFor, &unregister};
  if constexpr (HasEvents<T>) {
    n.registerForEvents = [](void* observer, CFNotificationEventCallback callback) {
      gEvents.emplace_back(observer, reinterpret_cast<void*>(callback));
    };
  }
  return n;
}

CLocalNotifications functions() { return makeFunctions<CLocalNotifications>(); }

void post(const std::string& text) {
  CFDictionary info;
  info.add("advertisement", CFDictionary::Value::text(text));
  gUpdates.callback(nullptr, gUpdates.observer, CDNCStrings::kKavraAdUpdateNotification,
                    CDNCStrings::kDNCAdvertiserID, &info);
}

struct Scene {
  Scene() : receiver(new CDNCAdReceiver(functions())), manager(IServiceManager::New(receiver)) {
    manager->startListening();
  }
  ~Scene() {
    manager->stopListening();
    gEvents.clear();
    gUpdates = {};
  }
  IAdReceiverRef receiver;
  IServiceManagerRef manager;
};

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<std::string> texts;
  std::size_t textBytes = 0;
  for (int i = 0; i < records; ++i) {
    texts.push_back(test::benchRecordText(i));
    textBytes += texts.back().size();
  }
  {
    Scene scene;
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    for (const auto& t : texts) {
      post(t);
      batchEnd<CLocalNotifications>();
    }
    malloc_trim(0);
    const std::size_t after = mallinfo2().uordblks;
    AdvertisementMap stored;
    scene.receiver->getAdvertisements(stored);
    std::printf("records stored: %zu of %d, text %zu bytes each on average\n", stored.size(),
                records, textBytes / records);
    std::printf("heap per stored record (receiver and service manager): %zu bytes\n",
                (after - before) / stored.size());
  }
  for (int round = 0; round < 3; ++round) {
    Scene scene;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) post(texts[static_cast<std::size_t>(i) % texts.size()]);
    batchEnd<CLocalNotifications>();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("one burst of 1,000 notifications: %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
  }
  return 0;
}
