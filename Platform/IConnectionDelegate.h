// The delegate of a server connection: decides whether each new client connection is taken.
#pragma once

#include "Ostrix/KavraExport.h"

namespace kavra {

class CConnection;

class KAVRA_EXPORT IConnectionDelegate {
 public:
  virtual ~IConnectionDelegate() = default;

  // Called on the parent's run-loop thread when a client has connected and said hello, before
  // any of its calls is dispatched. `child` is the new connection, `parent` the server
  // connection it came through (the child shares its root object and timeouts). Return false
  // to refuse: the child is closed at once and no death notification is posted for it.
  // Exceptions are dropped and count as a refusal.
  virtual bool makeNewConnection(CConnection& child, CConnection& parent) = 0;
};

}  // namespace kavra
