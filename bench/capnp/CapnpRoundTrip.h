// Cap'n Proto RPC over a Unix socket, for comparison with the library's calls over a local name
// and the raw ping-pongs: built into bench_ConnectionBench when Cap'n Proto is installed.
#pragma once

namespace kavra::bench {

// `calls` echo calls of 16 bytes, then returns: for `strace -f -c` of the comparison alone.
int capnpCallsForStrace(long calls);

}  // namespace kavra::bench
