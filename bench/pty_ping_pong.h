#pragma once

#include <cstdint>

namespace bench {

// The floor under every Modbus loop over a pseudo-terminal: `pairs` pty
// lines, on each a thread writing the three requests of a QV520 round
// (8 bytes each) and a thread answering with the three responses' byte
// counts (9, 69 and 41), no Modbus at all. Returns rounds per second over
// all lines. std::runtime_error if a pty cannot be had.
double pty_ping_pong_rounds_per_s(int pairs, std::uint64_t rounds_per_pair);

}  // namespace bench
