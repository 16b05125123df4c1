// The table of transport constructors that the advertiser and receiver factories dispatch to:
// transports built in other parts of the library register theirs when the library loads.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace kavra {

// One slot per transport, each empty or holding a constructor (a function pointer). Any thread.
template <class Factory, std::size_t kTransports>
class CTransportRegistry {
 public:
  // The constructor of `transport`, or null when none is registered. Throws std::out_of_range
  // for a transport beyond the table.
  Factory find(std::size_t transport) const {
    std::lock_guard guard(_mutex);
    return _factories.at(transport);
  }
  // Makes `factory` the constructor of `transport` and returns the one it replaces (or null).
  Factory replace(std::size_t transport, Factory factory) {
    std::lock_guard guard(_mutex);
    Factory& slot = _factories.at(transport);
    const Factory previous = slot;
    slot = factory;
    return previous;
  }

 private:
  mutable std::mutex _mutex;
  std::array<Factory, kTransports> _factories{};
};

}  // namespace kavra
