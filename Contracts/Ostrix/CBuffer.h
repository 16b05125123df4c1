// A block of bytes that sockets read into and send from.
#pragma once

#include <cstddef>
#include <vector>

#include "Ostrix/CSharedObject.h"
#include "Ostrix/CString.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

class CBuffer;
using CBufferRef = TSharedRef<CBuffer>;

// Owns its bytes; not synchronised (one thread at a time, as for any buffer).
class KAVRA_EXPORT CBuffer : public CSharedObject {
 public:
  // `size` bytes, all zero.
  explicit CBuffer(std::size_t size);
  // The UTF-8 bytes of a text, without a terminating zero.
  explicit CBuffer(const CString& text);
  // The same for a handle; throws CNullPointerException for a null one.
  explicit CBuffer(const CStringRef& text);
  // A copy of `size` bytes; throws CNullPointerException for null bytes with a size above 0.
  CBuffer(const void* bytes, std::size_t size);

  // The bytes (valid while the buffer lives; the size never changes) and their number.
  char* getData() noexcept { return _bytes.data(); }
  const char* getData() const noexcept { return _bytes.data(); }
  std::size_t getSize() const noexcept { return _bytes.size(); }

  // The first `length` bytes (at most the whole buffer) read as UTF-8 text.
  CStringRef toString(std::size_t length) const;

 private:
  std::vector<char> _bytes;
};

}  // namespace ostrix
