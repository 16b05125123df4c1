// Fuzz target: arbitrary datagrams on the multicast receiver's reading path, cut or whole, in
// one pass. Whatever arrives, a pass never throws, and every record it keeps has a service ID
// and text that is UTF-8 without NUL bytes.
//
// Input: a sequence of datagrams, each a 2-byte big-endian length (up to 65,535, so beyond the
// 1,400 bytes a receiver reads) followed by that many bytes (fewer at the end of the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "Advertising/Multicast/CMAdReceiver.h"
#include "Advertising/Multicast/IDatagramSource.h"

namespace {

using kavra::IDatagramSource;

void check(bool condition) {
  if (!condition) std::abort();
}

// The datagrams of one input, read as the group's socket reads them.
class CInputSource final : public IDatagramSource {
 public:
  long receive(ostrix::CBuffer& buffer, std::size_t length) override {
    if (_queue.empty()) return kNothingWaiting;
    const std::string datagram = std::move(_queue.front());
    _queue.pop_front();
    const std::size_t room = std::min(length, buffer.getSize());
    const std::size_t copied = std::min(room, datagram.size());
    std::memcpy(buffer.getData(), datagram.data(), copied);
    return datagram.size() > room ? kTruncated : static_cast<long>(copied);
  }
  void push(std::string datagram) { _queue.push_back(std::move(datagram)); }

 private:
  std::deque<std::string> _queue;
};

void send(const ostrix::CStringRef&, const ostrix::CStringRef&, const kavra::CFDictionary*) {}
void registerFor(void*, kavra::CFNotificationCallback, const ostrix::CStringRef&,
                 const ostrix::CStringRef&) {}
void unregister(void*) {}

// A receiver of records of every kind and scope, whose listeners check what it keeps.
class CChecker final : public kavra::IAdReceiver::Listener {
 public:
  void adUpdate(const kavra::AdvertisementMap& set) override {
    for (const auto& [id, ad] : set) {
      check(id && ad && ad->serviceID());
      const ostrix::CStringRef text = ad->toXMLString(false);
      check(kavra::CAdReceiver::isRecordText(text->view()));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrix::TSharedRef<CInputSource> source(new CInputSource);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    const std::size_t taken = std::min(length, size - at);
    source->push(std::string(reinterpret_cast<const char*>(data + at), taken));
    at += taken;
  }
  ostrix::TSharedRef<kavra::CMAdReceiver> receiver(new kavra::CMAdReceiver(
      3, 60, 30, kavra::IDatagramSourceRef(source.get()),
      kavra::CLocalNotifications{&send, &registerFor, &unregister}, 1000));
  CChecker checker;
  receiver->addListener(checker, false);
  receiver->receive();  // never throws
  receiver->removeListener(checker);
  return 0;
}
