// A connection's bytes in memory, without a socket: the client's blocking IByteChannel at one
// end and, at the other, the IAsyncByteStream that a server connection takes as a child
// (CConnection::acceptStream), served by the server's run loop. Each direction holds at most a
// window of bytes, so that a side that does not read holds the other up as a socket would.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Platform/CConnection.h"
#include "Platform/CRunLoop.h"
#include "Platform/IAsyncByteStream.h"
#include "Platform/IByteChannel.h"

namespace kavra::test {

struct CMemoryStreamPair {
  std::unique_ptr<IByteChannel> client;
  std::unique_ptr<IAsyncByteStream> server;
};

// A pair whose server end posts its handlers to `serverLoop`; `window` bytes may wait unread
// in each direction (at least 1).
CMemoryStreamPair MakeMemoryStreamPair(const CRunLoopRef& serverLoop, std::size_t window = 65536);

// A client connection to `server` (a server connection served by `serverLoop`) over memory:
// connecting hands the server end to the server as a new child named "memory peer".
CConnectionRef NewMemoryClient(const CConnectionRef& server, const CRunLoopRef& serverLoop,
                               std::size_t window = 65536);

}  // namespace kavra::test
