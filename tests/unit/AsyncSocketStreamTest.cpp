// The socket stream under the server's children: a wait for bytes whose completion is already
// on its way when the stream goes must not touch the stream. asio completes one of the ready
// operations of a socket at once and queues the others: here a write that fails when the peer
// goes, whose handler closes the stream (as a child does), before the wait for bytes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include "Platform/CAsyncSocketStream.h"

using namespace kavra;

TEST(AsyncSocketStream, AWaitForBytesThatOutlivesItsStreamEndsCancelledWithoutTouchingIt) {
  asio::io_context io;
  std::array<int, 2> fds{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  auto stream = std::make_unique<CAsyncSocketStream>(CAsyncSocketStream::Socket(
      io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
  // More than the socket takes, so that the write waits in the loop beside the read.
  const std::vector<std::uint8_t> bytes(8 << 20, 'x');
  std::error_code writeError, waitError;
  int waits = 0;
  stream->writeAll(bytes, [&](const std::error_code& e, std::size_t) {
    writeError = e;
    stream.reset();
  });
  std::array<std::uint8_t, 16> buffer{};
  stream->readWhenReady(buffer, [&](const std::error_code& e, std::size_t) {
    ++waits;
    waitError = e;
  });
  io.poll();  // the write fills the socket and waits
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  ::close(fds[1]);  // readable and failing to write, in one event
  io.run();
  ASSERT_TRUE(writeError);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(waitError, std::errc::operation_canceled) << waitError.message();
}
