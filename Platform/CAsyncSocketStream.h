// The asynchronous byte stream of an accepted stream socket (TCP or a local name), on the
// run loop of its server connection.
#pragma once

#include <memory>

#include <asio/generic/stream_protocol.hpp>

#include "Platform/IAsyncByteStream.h"

namespace kavra {

class CAsyncSocketStream final : public IAsyncByteStream {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  explicit CAsyncSocketStream(Socket socket) : _socket(std::move(socket)) {}

  void readSome(std::span<std::uint8_t> buffer, Handler handler) override;
  void readWhenReady(std::span<std::uint8_t> buffer, Handler handler) override;
  std::size_t readNow(std::span<std::uint8_t> buffer, std::error_code& error) override;
  std::size_t writeNow(std::span<const std::uint8_t> bytes, std::error_code& error) override;
  void writeAll(std::span<const std::uint8_t> bytes, Handler handler) override;
  std::size_t writePiecesNow(Pieces pieces, std::error_code& error) override;
  void writeAllPieces(Pieces pieces, Handler handler) override;
  void cancelRead() noexcept override;
  void close() noexcept override;

 private:
  Socket _socket;
  // Expires with the stream, for handlers that need the stream after their operation ended.
  std::shared_ptr<void> _alive = std::make_shared<char>();
};

}  // namespace kavra
