#pragma once

#include <cstdint>

// What a broker may send a client that publishes and never subscribes: a
// CONNACK, a PUBACK per QoS 1 message, PINGRESPs, a few bytes each; with TLS
// also the handshake and the record framing around them. libmosquitto
// allocates an incoming packet whole as soon as it has read its length, and
// has no bound of its own for a client, so a broker that sends more than
// this allows is cut off before the bytes pile up in our memory.
namespace smd_runtime {

struct IncomingAllowance {
  // The TLS handshake (certificate chains), session tickets, and what is in
  // transit before its packets are counted.
  std::uint64_t fixed_bytes = std::uint64_t{1} << 20;
  // One small packet, with TLS framing.
  std::uint64_t per_packet_bytes = 64;

  // `received` bytes on a connection up `elapsed_s` seconds with keep-alive
  // `keep_alive_s`, over which `packets` CONNACKs and acknowledgements came.
  std::uint64_t limit(std::uint64_t packets, std::int64_t elapsed_s, int keep_alive_s) const {
    // libmosquitto pings at most once a keep-alive; twice that is generous.
    const std::uint64_t pings =
        2 + 2 * static_cast<std::uint64_t>(elapsed_s < 0 ? 0 : elapsed_s) /
                static_cast<std::uint64_t>(keep_alive_s < 1 ? 1 : keep_alive_s);
    return fixed_bytes + per_packet_bytes * (packets + pings);
  }
  bool allows(std::uint64_t received, std::uint64_t packets, std::int64_t elapsed_s,
              int keep_alive_s) const {
    return received <= limit(packets, elapsed_s, keep_alive_s);
  }
};

}  // namespace smd_runtime
