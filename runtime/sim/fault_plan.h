#pragma once

#include <cstdint>
#include <random>

#include "sim/sim_namespace.h"

namespace smd::sim {

// How often the simulator misbehaves: a probability per request, each in
// [0, 1]. A request gets at most one fault; they are tried in the order below.
struct FaultPlan {
  double no_answer = 0;     // the request is ignored; the master times out
  double exception = 0;     // an exception response with exception_code
  double bad_crc = 0;       // the right answer with its checksum broken
  double short_answer = 0;  // a well-framed answer carrying fewer registers than asked for
  std::uint64_t seed = 1;   // the same seed and requests give the same faults

  // Faults that leave a stale or slow answer on the line, tried after the
  // four above and drawn from a stream of their own, so adding them leaves
  // the sequence of those four unchanged for a seed.
  double late_reply = 0;  // the right answer, sent late_ms after the request
  double duplicate = 0;   // the right answer, sent twice
  double drip = 0;        // the right answer, one byte every drip_ms
  // TCP: the connection the request came on is never answered again, while
  // new connections are accepted and answered. A serial line has no
  // connection: there the request is just not answered.
  double half_open = 0;
  int late_ms = 1000;  // longer than a master's timeout, to be late
  int drip_ms = 150;
  // The exception answered: 6 "slave device busy" (asked again later), 2
  // "illegal data address" (an answer that ends the round), or any code
  // 1..255.
  int exception_code = 6;
};

enum class Fault {
  none,
  no_answer,
  exception,
  bad_crc,
  short_answer,
  late_reply,
  duplicate,
  drip,
  half_open
};

// Longest delay a plan may ask for, so that a stop is never held for hours.
constexpr int kMaxFaultDelayMs = 60000;

// ConfigError naming the setting unless every probability is in [0, 1] and
// every delay in 1..kMaxFaultDelayMs.
void check_plan(const FaultPlan& plan);

// The fault of each request in turn, as a plan and its seed decide.
class FaultDraw {
 public:
  FaultDraw() { reset(FaultPlan{}); }
  void reset(const FaultPlan& plan);
  Fault next();
  const FaultPlan& plan() const { return plan_; }

 private:
  FaultPlan plan_;
  std::mt19937_64 first_kinds_;  // no answer .. short answer
  std::mt19937_64 stale_kinds_;  // late reply .. half-open
};

}  // namespace smd::sim
