// The asio side of a run loop, for the platform layer's own sockets (never include it from
// Source/).
#pragma once

#include <asio/io_context.hpp>

#include "Platform/CRunLoop.h"

namespace kavra {

// The io_context that `loop` runs. Handlers posted to it run on the loop's thread like any
// callback of the loop.
asio::io_context& RunLoopIOContext(const CRunLoop& loop) noexcept;

}  // namespace kavra
