// The seam between a server's child connection and its transport: an asynchronous byte stream
// served by the server's run loop (an accepted socket, or memory in tests). The asynchronous
// twin of IByteChannel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace kavra {

// Used on the run-loop thread of its server connection only; handlers run there too, never
// inside the call that started them.
class IAsyncByteStream {
 public:
  // (error, bytes): an empty error with a count, or the failure (std::errc or the system's
  // error; end of stream is reported as a read of 0 bytes with an empty error).
  using Handler = std::function<void(const std::error_code& error, std::size_t count)>;
  virtual ~IAsyncByteStream() = default;

  // Reads what has arrived into `buffer` (at least one byte, or 0 at the end of the stream).
  // One read at a time; `buffer` stays valid until the handler has run.
  virtual void readSome(std::span<std::uint8_t> buffer, Handler handler) = 0;
  // The same, but waits for bytes to come before it reads: for a caller that has just found
  // nothing, where a read tried at once would find nothing again. By default readSome.
  virtual void readWhenReady(std::span<std::uint8_t> buffer, Handler handler) {
    readSome(buffer, std::move(handler));
  }
  // Reads what has arrived without waiting: the count, 0 at the end of the stream, or `error`
  // set (std::errc::operation_would_block when nothing has come). By default nothing has, and
  // readSome is the way to wait for it.
  virtual std::size_t readNow(std::span<std::uint8_t> buffer, std::error_code& error) {
    (void)buffer;
    error = std::make_error_code(std::errc::operation_would_block);
    return 0;
  }
  // Writes what can go at once without waiting; sets `error` (std::errc::operation_would_block
  // when nothing could go, which is no failure) and returns the count.
  virtual std::size_t writeNow(std::span<const std::uint8_t> bytes, std::error_code& error) = 0;
  // Writes every byte, waiting as long as it takes. One write at a time.
  virtual void writeAll(std::span<const std::uint8_t> bytes, Handler handler) = 0;
  // The same for bytes in pieces, which go out in order as one stream (one vectored system
  // call where the stream has it); the pieces' bytes stay valid until the handler has run, the
  // list of pieces need not. By default through one buffer.
  using Pieces = std::span<const std::span<const std::uint8_t>>;
  virtual std::size_t writePiecesNow(Pieces pieces, std::error_code& error) {
    return writeNow(joined(pieces), error);
  }
  virtual void writeAllPieces(Pieces pieces, Handler handler) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(joined(pieces));
    writeAll(*bytes, [bytes, handler = std::move(handler)](const std::error_code& e,
                                                          std::size_t n) { handler(e, n); });
  }
  // Ends the read in progress with std::errc::operation_canceled (a read that has completed
  // meanwhile reports its bytes as usual). Only while no write is in progress.
  virtual void cancelRead() noexcept = 0;
  // Ends the stream at once; handlers still pending run with an error (or not at all, when
  // the loop ends first).
  virtual void close() noexcept = 0;

 private:
  static std::vector<std::uint8_t> joined(Pieces pieces) {
    std::vector<std::uint8_t> bytes;
    for (const auto piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
  }
};

}  // namespace kavra
