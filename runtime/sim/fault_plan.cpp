#include "sim/fault_plan.h"

#include <sstream>
#include <string>
#include <utility>

#include "base/errors.h"

namespace smd::sim {

namespace {

// Any fixed odd constant works; it keeps the second stream apart from the
// first one seeded with the same number.
constexpr std::uint64_t kStaleStreamSalt = 0x9E3779B97F4A7C15ull;

// Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1). With the
// strict comparisons in next(), probability 0 therefore never fires and 1 always does.
double uniform(std::mt19937_64& prng) { return static_cast<double>(prng() >> 11) * 0x1.0p-53; }

}  // namespace

void check_plan(const FaultPlan& plan) {
  const std::pair<const char*, double> probabilities[] = {
      {"no answer", plan.no_answer},   {"exception", plan.exception},
      {"bad CRC", plan.bad_crc},       {"short answer", plan.short_answer},
      {"late reply", plan.late_reply}, {"duplicated reply", plan.duplicate},
      {"dripping reply", plan.drip},   {"half-open", plan.half_open}};
  for (const auto& [name, p] : probabilities) {
    if (!(p >= 0.0 && p <= 1.0)) {
      std::ostringstream message;
      message << "simulator fault \"" << name << "\": probability " << p << " is not in [0, 1]";
      throw ConfigError(message.str());
    }
  }
  if (plan.exception_code < 1 || plan.exception_code > 255) {
    throw ConfigError("simulator exception code " + std::to_string(plan.exception_code) +
                      ": expected 1..255 (6 slave device busy, 2 illegal data address)");
  }
  const std::pair<const char*, int> delays[] = {{"late reply delay", plan.late_ms},
                                                {"drip interval", plan.drip_ms}};
  for (const auto& [name, ms] : delays) {
    if (ms < 1 || ms > kMaxFaultDelayMs) {
      throw ConfigError("simulator " + std::string(name) + " " + std::to_string(ms) +
                        " ms: expected 1.." + std::to_string(kMaxFaultDelayMs) + " ms");
    }
  }
}

void FaultDraw::reset(const FaultPlan& plan) {
  plan_ = plan;
  first_kinds_.seed(plan.seed);
  // With equal seeds the late-reply draw would equal the no-answer draw, so at 0.1 each a late
  // reply could never come up: no answer would already have been chosen.
  stale_kinds_.seed(plan.seed ^ kStaleStreamSalt);
}

Fault FaultDraw::next() {
  // One draw per kind on every request, so a seed gives the same sequence
  // of faults whatever the probabilities are.
  const double no_answer = uniform(first_kinds_), exception = uniform(first_kinds_),
               bad_crc = uniform(first_kinds_), short_answer = uniform(first_kinds_);
  const double late = uniform(stale_kinds_), duplicate = uniform(stale_kinds_),
               drip = uniform(stale_kinds_), half_open = uniform(stale_kinds_);
  // The first hit wins, so earlier kinds hide later ones: with no_answer and exception both 0.5,
  // an exception comes up for only about a quarter of requests.
  if (no_answer < plan_.no_answer) return Fault::no_answer;
  if (exception < plan_.exception) return Fault::exception;
  if (bad_crc < plan_.bad_crc) return Fault::bad_crc;
  if (short_answer < plan_.short_answer) return Fault::short_answer;
  if (late < plan_.late_reply) return Fault::late_reply;
  if (duplicate < plan_.duplicate) return Fault::duplicate;
  if (drip < plan_.drip) return Fault::drip;
  if (half_open < plan_.half_open) return Fault::half_open;
  return Fault::none;
}

}  // namespace smd::sim
