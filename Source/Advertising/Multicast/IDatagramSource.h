// Where the multicast receiver reads its datagrams from: the multicast group
// (CMulticastGroupSource) or, in tests, a queue that the test fills.
#pragma once

#include <cstddef>

#include "Ostrix/CBuffer.h"
#include "Ostrix/CSharedObject.h"

namespace kavra {

class IDatagramSource : public ostrix::CSharedObject {
 public:
  // What receive returns when nothing is waiting, and for a datagram that was cut.
  static constexpr long kNothingWaiting = -1;
  static constexpr long kTruncated = -2;

  // Takes the oldest waiting datagram and puts it at the start of `buffer` when it fits in
  // `length` bytes (and in the buffer). Returns the number of bytes read (0 for a datagram
  // without bytes), kTruncated for a longer datagram (taken, its bytes not to be used: what
  // the buffer holds is only its beginning), or kNothingWaiting. Never blocks. Throws an ostrix::CException naming the operation and the system's
  // reason when the source has failed.
  virtual long receive(ostrix::CBuffer& buffer, std::size_t length) = 0;

 protected:
  ~IDatagramSource() override = default;
};

using IDatagramSourceRef = ostrix::TSharedRef<IDatagramSource>;

}  // namespace kavra
