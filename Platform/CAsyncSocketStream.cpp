#include "Platform/CAsyncSocketStream.h"

#include <asio/write.hpp>
#include <limits>
#include <vector>

namespace kavra {
namespace {

std::vector<asio::const_buffer> buffersOf(IAsyncByteStream::Pieces pieces) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const auto piece : pieces) buffers.emplace_back(piece.data(), piece.size());
  return buffers;
}

// asio's own conditions (transfer_all and the like) hand at most 64 KiB to each system call,
// and every further 64 KiB becomes a turn of the run loop of its own; a stream socket takes at
// once all that its send buffer has room for. Each write offers every byte that is left.
std::size_t everyByteLeft(const asio::error_code& error, std::size_t) {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

void wouldBlockAsStandard(std::error_code& error) {
  if (error == asio::error::would_block || error == asio::error::try_again)
    error = std::make_error_code(std::errc::operation_would_block);
}

}  // namespace

// asio tries each read at once and waits for readiness only when nothing has come. Right after
// a reply that read usually finds nothing (the client sends its next call once it has the
// reply), but waiting instead costs a re-arming of the poller each time, which is no cheaper,
// and over TCP the next call has often arrived by then.
void CAsyncSocketStream::readSome(std::span<std::uint8_t> buffer, Handler handler) {
  _socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                          [handler = std::move(handler)](const asio::error_code& e, std::size_t n) {
                            if (e == asio::error::eof) return handler({}, 0);
                            // asio's own category: told as the standard condition it stands for.
                            if (e == asio::error::operation_aborted)
                              return handler(std::make_error_code(std::errc::operation_canceled), n);
                            handler(e, n);
                          });
}

// The read after the wait needs the stream, which may be gone by then although the wait
// succeeded: asio completes one ready operation of a socket at once and queues the others, and
// the first (a failed write, say) may close and free the stream.
void CAsyncSocketStream::readWhenReady(std::span<std::uint8_t> buffer, Handler handler) {
  _socket.async_wait(Socket::wait_read, [this, alive = std::weak_ptr<void>(_alive), buffer,
                                         handler = std::move(handler)](
                                            const asio::error_code& e) mutable {
    if (e == asio::error::operation_aborted || alive.expired())
      return handler(std::make_error_code(std::errc::operation_canceled), 0);
    if (e) return handler(e, 0);
    std::error_code error;
    const std::size_t count = readNow(buffer, error);
    if (error == std::errc::operation_would_block) return readSome(buffer, std::move(handler));
    handler(error, count);
  });
}

std::size_t CAsyncSocketStream::readNow(std::span<std::uint8_t> buffer, std::error_code& error) {
  error.clear();
  const std::size_t count = _socket.read_some(asio::buffer(buffer.data(), buffer.size()), error);
  if (error == asio::error::eof) error.clear();
  wouldBlockAsStandard(error);
  return error ? 0 : count;
}

std::size_t CAsyncSocketStream::writeNow(std::span<const std::uint8_t> bytes,
                                         std::error_code& error) {
  error.clear();
  const std::size_t sent = _socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  wouldBlockAsStandard(error);
  return error ? 0 : sent;
}

std::size_t CAsyncSocketStream::writePiecesNow(Pieces pieces, std::error_code& error) {
  error.clear();
  const std::size_t sent = _socket.write_some(buffersOf(pieces), error);
  wouldBlockAsStandard(error);
  return error ? 0 : sent;
}

void CAsyncSocketStream::writeAllPieces(Pieces pieces, Handler handler) {
  asio::async_write(_socket, buffersOf(pieces), everyByteLeft,
                    [handler = std::move(handler)](const asio::error_code& e, std::size_t n) {
                      handler(e, n);
                    });
}

void CAsyncSocketStream::writeAll(std::span<const std::uint8_t> bytes, Handler handler) {
  asio::async_write(_socket, asio::buffer(bytes.data(), bytes.size()), everyByteLeft,
                    [handler = std::move(handler)](const asio::error_code& e, std::size_t n) {
                      handler(e, n);
                    });
}

// asio cancels every operation of the socket at once, hence the rule of no write meanwhile.
void CAsyncSocketStream::cancelRead() noexcept {
  asio::error_code ignored;
  _socket.cancel(ignored);
}

void CAsyncSocketStream::close() noexcept {
  asio::error_code ignored;
  _socket.close(ignored);
}

}  // namespace kavra
