// Where the multicast receiver reads its datagrams from: the multicast group
// (CMulticastGroupSource) or, in tests, a queue that the test fills.
#pragma once

#include <cstddef>

#include "Ostrix/CBuffer.h"
#include "Ostrix/CSharedObject.h"

namespace kavra {

class IDatagramSource : public ostrix::CSharedObject {
 public:
  // Takes the oldest waiting datagram and puts at most `length` bytes of it (no more than the
  // buffer holds) at the start of `buffer`; the rest of a longer datagram is lost. Returns the
  // number of bytes read (0 for a datagram without bytes), or a negative number when nothing is
  // waiting. Never blocks. Throws an ostrix::CException naming the operation and the system's
  // reason when the source has failed.
  virtual long receive(ostrix::CBuffer& buffer, std::size_t length) = 0;

 protected:
  ~IDatagramSource() override = default;
};

using IDatagramSourceRef = ostrix::TSharedRef<IDatagramSource>;

}  // namespace kavra
