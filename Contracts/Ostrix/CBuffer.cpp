/*
 * Fills a byte block whose size is fixed at construction, from zeros, text or raw memory, and
 * copies a leading part back out as text.
 */
#include "Ostrix/CBuffer.h"

#include <algorithm>
#include <cstring>

#include "Ostrix/CException.h"

namespace ostrix {

CBuffer::CBuffer(std::size_t size) : _bytes(size, '\0') {}

CBuffer::CBuffer(const CString& text)
    : _bytes(text.getStringRef().begin(), text.getStringRef().end()) {}

CBuffer::CBuffer(const CStringRef& text) {
  if (text.isNull()) throw CNullPointerException("Error: text of the buffer is null!");
  _bytes.assign(text->getStringRef().begin(), text->getStringRef().end());
}

CBuffer::CBuffer(const void* bytes, std::size_t size) : _bytes(size) {
  // Checked before the pointer, so null bytes with size 0 give an empty buffer.
  if (size == 0) return;
  if (!bytes) throw CNullPointerException("Error: bytes of the buffer is null!");
  std::memcpy(_bytes.data(), bytes, size);
}

CStringRef CBuffer::toString(std::size_t length) const {
  // Clamps the length: asking for 100 of 8 bytes gives 8.
  return CStringRef(new CString(_bytes.data(), std::min(length, _bytes.size())));
}

}  // namespace ostrix
