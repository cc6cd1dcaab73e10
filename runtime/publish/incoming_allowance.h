#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/deadline.h"
#include "publish/publish_namespace.h"

// What a broker may send a client: a CONNACK, a PUBACK per QoS 1 message,
// PINGRESPs, a few bytes each; with TLS also the handshake and the record
// framing around them; and for a client that subscribes, the messages of
// its subscriptions (commands, a host's state), within a budget per
// subscription. libmosquitto allocates an incoming packet whole as soon as
// it has read its length, and has no bound of its own for a client, so a
// broker that sends more than this allows is cut off before the bytes pile
// up in our memory.
namespace smd::publish {

// The part that needs no subscription: a publisher's acknowledgements.
struct IncomingAllowance {
  // The TLS handshake (certificate chains), session tickets, and what is in
  // transit before its packets are counted.
  std::uint64_t fixed_bytes = std::uint64_t{1} << 20;
  // One small packet, with TLS framing.
  std::uint64_t per_packet_bytes = 64;

  // `received` bytes on a connection up `elapsed_s` seconds with keep-alive
  // `keep_alive_s`, over which `packets` CONNACKs and acknowledgements came.
  std::uint64_t limit(std::uint64_t packets, std::int64_t elapsed_s, int keep_alive_s) const {
    const std::uint64_t pings =
        kPingsAtOnce + kPingsPerKeepAlive *
                           static_cast<std::uint64_t>(elapsed_s < 0 ? 0 : elapsed_s) /
                           static_cast<std::uint64_t>(keep_alive_s < 1 ? 1 : keep_alive_s);
    return fixed_bytes + per_packet_bytes * (packets + pings);
  }
  // libmosquitto pings at most once a keep-alive; twice that is generous,
  // and two more cover a ping answered just as the count is taken.
  static constexpr std::uint64_t kPingsPerKeepAlive = 2;
  static constexpr std::uint64_t kPingsAtOnce = 2;
  bool allows(std::uint64_t received, std::uint64_t packets, std::int64_t elapsed_s,
              int keep_alive_s) const {
    return received <= limit(packets, elapsed_s, keep_alive_s);
  }
};

// What one subscription may bring: a burst at once (its retained message
// and a few commands back to back), refilled at a steady rate. Commands
// and state messages are a few hundred bytes and come seconds apart; a
// broker that sends a subscription megabytes a second floods it.
struct SubscriptionAllowance {
  std::uint64_t burst_bytes = std::uint64_t{256} << 10;
  std::uint64_t bytes_per_s = std::uint64_t{16} << 10;
};

// One connection's allowance as it goes: the acknowledgements the broker
// owes, and a token bucket over the bytes beyond them, as large as the
// subscriptions made on this connection allow. The time is an argument.
class BrokerAllowance {
 public:
  using Clock = Deadline::Clock;

  explicit BrokerAllowance(int keep_alive_s, IncomingAllowance base = {},
                           SubscriptionAllowance per_subscription = {});

  // A new connection attempt: nothing received, nothing subscribed.
  void connecting(Clock::time_point now);
  // A CONNACK, PUBACK or SUBACK the broker owed us.
  void packet() { ++packets_; }
  // A SUBSCRIBE went out: its messages may come from now on.
  void subscribed(Clock::time_point now);

  std::uint64_t packets() const { return packets_; }
  std::size_t subscriptions() const { return subscriptions_; }
  // The bytes the broker may have sent in all by `now`, `received` of them
  // so far.
  std::uint64_t limit(Clock::time_point now, std::uint64_t received);

 private:
  void refill(Clock::time_point now);

  const int keep_alive_s_;
  const IncomingAllowance base_;
  const SubscriptionAllowance per_subscription_;
  Clock::time_point connected_at_{};
  std::uint64_t packets_ = 0;
  std::size_t subscriptions_ = 0;
  double credit_ = 0;          // bytes the subscriptions may still bring
  std::uint64_t charged_ = 0;  // bytes beyond the acknowledgements, taken from the credit
  Clock::time_point refilled_at_{};
};

}  // namespace smd::publish
