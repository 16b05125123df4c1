// The base of the library's sockets, and the exception that reports their failures.
#pragma once

#include <cstdint>
#include <string>

#include "Ostrix/CException.h"
#include "Ostrix/CSharedObject.h"
#include "Ostrix/KavraExport.h"

namespace ostrix {

// A socket operation that the system refused. The message names the operation, the address and
// the system's reason ("bind 0.0.0.0:1334: Address already in use"). It is of the unknown type
// (CUnknownException), so it crosses a connection as one.
class KAVRA_EXPORT CSocketException : public CUnknownException {
 public:
  // `address` may be empty; `error` is the errno value.
  CSocketException(const char* operation, const std::string& address, int error);
  // The system's error number (errno) of the failure.
  int getErrorNumber() const noexcept { return _error; }
  [[noreturn]] void Throw() const override { throw *this; }

 private:
  int _error;
};

// Owns one socket descriptor and closes it when destroyed. Not copyable. Operations may be
// called from several threads at once: the system serialises them on the descriptor.
class KAVRA_EXPORT CSocket : public CSharedObject {
 public:
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  // The descriptor, owned by this object (for poll and the like; do not close it).
  int getDescriptor() const noexcept { return _fd; }

  // Switches the socket between non-blocking (reads return at once when nothing waits) and
  // blocking mode. Throws CSocketException.
  void setNonBlocking(bool nonBlocking = true);
  bool isNonBlocking() const;

  // The port the socket is bound to (0 when unbound). Throws CSocketException.
  unsigned short getLocalPort() const;

  // This machine's own IPv4 address, most significant byte first: that of the first interface
  // (in the system's order) that is up and running, not loopback, with an IPv4 address that is
  // not link-local (169.254/16); else the first link-local one; else 127.0.0.1.
  // Throws CSocketException when the interfaces cannot be listed.
  static uint32_t getOurIPAddress();

 protected:
  // Opens a socket (socket(2) arguments); throws CSocketException naming `address`.
  CSocket(int domain, int type, int protocol, const std::string& address);
  ~CSocket() override;

  // "a.b.c.d:port", for messages.
  static std::string endpointText(uint32_t ipNumber, unsigned short port);

 private:
  int _fd = -1;
};

}  // namespace ostrix
