// Intrusive reference counting for the objects of the library, and the handles that hold them.
#pragma once

#include <atomic>
#include <cstddef>
#include <typeinfo>
#include <utility>

#include "Ostrix/KavraExport.h"

namespace ostrix {

// A reference-counted object. The count starts at 0; the first handle that takes the object
// raises it to 1 and the last one to let go deletes it. Retain/Release are thread-safe.
class KAVRA_EXPORT CSharedObject {
 public:
  void Retain() const noexcept { _refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept {
    if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int retainCount() const noexcept { return _refCount.load(std::memory_order_relaxed); }
  // Retains the object unless its last handle has gone (its destructor runs or is about to).
  // For weak references, which must make sure otherwise that the object's memory is still
  // there (the destructor clears them under a lock that the caller holds).
  bool RetainIfAlive() const noexcept {
    int count = _refCount.load(std::memory_order_relaxed);
    while (count > 0) {
      if (_refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
        return true;
    }
    return false;
  }

 protected:
  CSharedObject() = default;
  // A copy is a new object: it starts unowned whatever the count of its source.
  CSharedObject(const CSharedObject&) noexcept {}
  CSharedObject& operator=(const CSharedObject&) noexcept { return *this; }
  virtual ~CSharedObject() = default;

 private:
  mutable std::atomic<int> _refCount{0};
};

// Reports a dereference of a null handle on the console, naming the handle's type.
KAVRA_EXPORT void LogNullRef(const char* typeName) noexcept;

// Logs through LogNullRef, then throws CNullPointerException "Error: <type> is null!".
[[noreturn]] KAVRA_EXPORT void ThrowNullRef(const std::type_info& type);

// A handle to a shared object; may be null. Copying and assigning retain, destruction releases.
// Dereferencing a null handle never crashes: it throws CNullPointerException.
template <class T>
class TSharedRef {
 public:
  TSharedRef() noexcept = default;
  TSharedRef(std::nullptr_t) noexcept {}
  TSharedRef(T* object) noexcept : _object(object) { retain(); }
  TSharedRef(const TSharedRef& other) noexcept : _object(other._object) { retain(); }
  TSharedRef(TSharedRef&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
  template <class U>
  TSharedRef(const TSharedRef<U>& other) noexcept : _object(other.get()) { retain(); }
  ~TSharedRef() { release(); }

  TSharedRef& operator=(const TSharedRef& other) noexcept {
    TSharedRef(other).swap(*this);
    return *this;
  }
  TSharedRef& operator=(TSharedRef&& other) noexcept {
    TSharedRef(std::move(other)).swap(*this);
    return *this;
  }
  TSharedRef& operator=(T* object) noexcept {
    TSharedRef(object).swap(*this);
    return *this;
  }

  T* get() const noexcept { return _object; }
  bool isNull() const noexcept { return _object == nullptr; }
  explicit operator bool() const noexcept { return _object != nullptr; }

  T* operator->() const {
    if (!_object) ThrowNullRef(typeid(T));
    return _object;
  }
  T& operator*() const {
    if (!_object) ThrowNullRef(typeid(T));
    return *_object;
  }

  // The object as a subclass, or null when it is not one.
  template <class U>
  TSharedRef<U> dynamicCast() const noexcept {
    return TSharedRef<U>(dynamic_cast<U*>(_object));
  }

  void swap(TSharedRef& other) noexcept { std::swap(_object, other._object); }

  friend bool operator==(const TSharedRef& a, const TSharedRef& b) noexcept {
    return a._object == b._object;
  }
  friend bool operator==(const TSharedRef& a, std::nullptr_t) noexcept { return !a._object; }

 private:
  void retain() const noexcept {
    if (_object) _object->Retain();
  }
  void release() noexcept {
    if (_object) std::exchange(_object, nullptr)->Release();
  }

  T* _object = nullptr;
};

using CSharedObjectRef = TSharedRef<CSharedObject>;

}  // namespace ostrix
