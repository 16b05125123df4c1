#include "Platform/CReplyBudget.h"

#include <vector>

namespace kavra {

void CReplyBudget::update(const void* holder, std::size_t bytes,
                          const std::function<void()>& close) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(_mutex);
    auto found = _holders.find(holder);
    if (found != _holders.end()) {
      _total -= found->second.bytes;
      if (found->second.closing) _closing -= found->second.bytes;
      if (bytes == 0) {
        _holders.erase(found);
      } else {
        found->second.bytes = bytes;
        if (found->second.closing) _closing += bytes;
      }
    } else if (bytes > 0) {
      _holders.emplace(holder, SHolder{bytes, close, false});
    }
    _total += bytes;
    const std::size_t most = _limit;
    // The worst first, until what is not being closed fits. Few holders hold much, and this
    // runs only when the limit is passed.
    while (most != 0 && _total - _closing > most) {
      SHolder* worst = nullptr;
      for (auto& [key, entry] : _holders)
        if (!entry.closing && (!worst || entry.bytes > worst->bytes)) worst = &entry;
      if (!worst) break;
      worst->closing = true;
      _closing += worst->bytes;
      if (worst->close) closers.push_back(worst->close);
    }
  }
  for (const auto& closer : closers) closer();
}

}  // namespace kavra
