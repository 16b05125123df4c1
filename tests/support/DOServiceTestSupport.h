// Helpers of the server and client tests: a thread that serves a run loop, an advertiser that
// keeps its records in memory, a server that advertises through it, a listener that records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Advertising/CAdvertiser.h"
#include "Advertising/IAdvertisement.h"
#include "DOService/Server/CDOServer.h"
#include "Ostrix/CException.h"
#include "Ostrix/CString.h"
#include "Platform/CRunLoop.h"

namespace kavra::test {

// A thread that runs its run loop until destroyed. Servers are made, published, used and
// destroyed through call(), so that everything of a server happens on its own thread, as
// servers require; clients block in their calls on other threads meanwhile.
class CServerThread {
 public:
  CServerThread() {
    std::promise<CRunLoopRef> started;
    _thread = std::thread([&started] {
      CRunLoopRef loop = CRunLoop::current();
      started.set_value(loop);
      loop->run();
    });
    _loop = started.get_future().get();
  }
  ~CServerThread() {
    _loop->stop();
    _thread.join();
  }
  CServerThread(const CServerThread&) = delete;
  CServerThread& operator=(const CServerThread&) = delete;

  // Runs `fn` on the thread and returns its result, or throws what it threw.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
    auto result = task.get_future();
    _loop->post([&task] { task(); });
    return result.get();
  }

 private:
  std::thread _thread;
  CRunLoopRef _loop;
};

// An advertiser that only remembers: the records it was given and whether it is on.
class CMemoryAdvertiser : public IAdvertiser {
 public:
  CMemoryAdvertiser(IAdvertisement::AdvertisementKind kind, unsigned long scope)
      : _kind(kind), _scope(scope) {}

  void setScope(unsigned long scope) override { _scope = scope; }
  unsigned long scope() const override { return _scope; }
  void setBroadcastInterval(double seconds) override { _interval = seconds; }
  double broadcastInterval() const override { return _interval; }
  void setRepeatRatio(int ratio) override { _ratio = ratio; }
  int repeatRatio() const override { return _ratio; }
  void startAdvertising() override { _on = true; }
  void stopAdvertising() override { _on = false; }
  bool advertising() const override { return _on; }

  void addAdvertisement(const IAdvertisementRef& ad) override { store(ad); }
  void replaceAdvertisement(const IAdvertisementRef& ad) override {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_replacements;
    if (failReplacements) throw ostrix::CParamException("the record is too large to send");
    _records[ad->serviceID()->getStringRef()] = IAdvertisement::New(*ad);
  }
  void removeAdvertisement(const IAdvertisementRef& ad) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.erase(ad->serviceID()->getStringRef());
  }
  void removeAllAdvertisements() override {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
  }

  IAdvertisement::AdvertisementKind kind() const { return _kind; }
  // Makes replaceAdvertisement throw, as a transport does for a record it cannot carry.
  std::atomic<bool> failReplacements{false};
  // How many times replaceAdvertisement was called.
  int replacements() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _replacements;
  }
  // The stored record of a service ID; null when none.
  IAdvertisementRef record(const std::string& id) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _records.find(id);
    return found == _records.end() ? IAdvertisementRef() : found->second;
  }

 private:
  void store(const IAdvertisementRef& ad) {
    std::lock_guard<std::mutex> lock(_mutex);
    _records[ad->serviceID()->getStringRef()] = IAdvertisement::New(*ad);
  }

  const IAdvertisement::AdvertisementKind _kind;
  std::atomic<unsigned long> _scope;
  std::atomic<double> _interval{IAdvertiser::kDefaultBroadcastInterval};
  std::atomic<int> _ratio{1};
  std::atomic<bool> _on{false};
  mutable std::mutex _mutex;
  int _replacements = 0;
  std::map<std::string, IAdvertisementRef> _records;
};

// A server that advertises through CMemoryAdvertiser, whatever the kind: no transport, no
// network. The advertisers it made stay reachable through advertisers().
class CTestServer : public CDOServer {
 public:
  CTestServer(const char* name, const char* uniqueID = nullptr,
              IDOServer::CaptureListener* listener = nullptr)
      : CDOServer(nullptr, ostrix::CSTR(name), ostrix::CSTR("test.kind"),
                  ostrix::CSTR("a service of the tests"), ostrix::CSTR(uniqueID), listener) {}

  std::vector<ostrix::TSharedRef<CMemoryAdvertiser>> advertisers() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _advertisers;
  }
  ostrix::TSharedRef<CMemoryAdvertiser> advertiser() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _advertisers.empty() ? nullptr : _advertisers.back();
  }

 protected:
  IAdvertiserRef newAdvertiser(IAdvertisement::AdvertisementKind kind,
                               unsigned long scope) override {
    ostrix::TSharedRef<CMemoryAdvertiser> advertiser(new CMemoryAdvertiser(kind, scope));
    std::lock_guard<std::mutex> lock(_mutex);
    _advertisers.push_back(advertiser);
    return advertiser;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<ostrix::TSharedRef<CMemoryAdvertiser>> _advertisers;
};

// Records what a server tells its capture listener, and lets a test wait for it.
class CCaptureRecorder : public IDOServer::CaptureListener {
 public:
  void serviceCaptured(const ostrix::CStringRef& uniqueID,
                       const ostrix::CStringRef& captureKey) override {
    add("captured " + uniqueID->getStringRef() + " " + captureKey->getStringRef());
  }
  void serviceUncaptured(const ostrix::CStringRef& uniqueID) override {
    add("uncaptured " + uniqueID->getStringRef());
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
  }
  // Waits until `count` events have come, at most `timeout`; whether they have.
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _events.size() >= count; });
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(std::move(event));
    _changed.notify_all();
  }

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _events;
};

// What the CException that `fn` throws carries; type -1 when it throws none.
template <class F>
ostrix::CExceptionData thrown(F&& fn) {
  try {
    fn();
  } catch (const ostrix::CException& exception) {
    return exception.getData();
  }
  return ostrix::CExceptionData{-1, 0, ""};
}

// The kind of the CException that `fn` throws; 0 when it throws none or one with a type.
template <class F>
ostrix::CException::ExceptionKind thrownKind(F&& fn) {
  return thrown(std::forward<F>(fn)).kind;
}

}  // namespace kavra::test
