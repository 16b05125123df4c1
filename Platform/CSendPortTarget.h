// What a send port points at, for the platform layer's connectors.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "Ostrix/KavraExport.h"
#include "Platform/CSendPort.h"
#include "Platform/CSocketAddress.h"

namespace kavra {

struct KAVRA_HIDDEN CSendPort::Target {
  std::vector<CSocketAddress> addresses;  // tried in order (TCP, local name)
  std::mutex mutex;
  int connectedFd = -1;  // the local-name lookup's socket, until a connection takes it
  // Local name: the user the looked-up server runs as (SO_PEERCRED); a later connect to the
  // name must reach a server of the same user. -1: unknown.
  long long peerUser = -1;

  // The looked-up socket, once; -1 afterwards (connect anew to the addresses then).
  int takeConnectedSocket() {
    std::lock_guard lock(mutex);
    int fd = connectedFd;
    connectedFd = -1;
    return fd;
  }
  ~Target() {
    if (connectedFd >= 0) ::close(connectedFd);
  }
};

}  // namespace kavra
