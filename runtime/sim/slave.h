#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/annotated_mutex.h"
#include "sim/fault_plan.h"
#include "sim/handles.h"
#include "sim/register_image.h"
#include "sim/sim_namespace.h"

namespace smd::sim {

// Unicast addresses of a Modbus serial line.
constexpr int kFirstSlave = 1;
constexpr int kLastSlave = 247;

// How requests and answers are framed: chosen by the transport, once.
enum class Framing { rtu, tcp };

struct SimulatedSlave {
  int slave = 1;
  RegisterImage image;
};

struct SimulatorStats {
  std::uint64_t requests = 0;  // requests addressed to this slave
  std::uint64_t answered = 0;  // answered normally
  std::uint64_t no_answer = 0, exception = 0, bad_crc = 0, short_answer = 0;
  std::uint64_t late_reply = 0, duplicate = 0, drip = 0, half_open = 0;
  std::uint64_t rounds = 0;  // reads starting at the round-start address, the first included

  SimulatorStats& operator+=(const SimulatorStats& other);
};

// What goes back for one request, and how.
struct Answer {
  enum class Delivery {
    none,    // nothing is sent
    now,     // the frame, at once
    late,    // the frame, after `delay_ms`
    twice,   // the frame, then the same frame again
    drip,    // the frame one byte at a time, `delay_ms` apart
    silence  // nothing, now and for every later request on this connection
  };
  Delivery delivery = Delivery::none;
  std::vector<std::uint8_t> frame;
  int delay_ms = 0;
};

// The slaves behind one line or TCP endpoint, each with its own register
// table and round count, and the fault plan they share. Takes a request as
// libmodbus received it and decides its answer; the bytes of every answer
// are libmodbus's own (faults alter a copy). respond() runs on the serving
// thread; the rest may be called from any thread.
class SlaveSet {
 public:
  // ConfigError for no slaves, a slave id outside 1..247 or one given twice.
  SlaveSet(std::vector<SimulatedSlave> slaves, Framing framing);

  Framing framing() const { return framing_; }
  bool serves(int slave) const { return find(slave) != nullptr; }
  int first_slave() const { return slaves_.front().id; }
  std::vector<int> slave_ids() const;

  // `request` is one well-framed request of `length` bytes (for RTU: its CRC
  // checked by libmodbus).
  Answer respond(const std::uint8_t* request, int length);

  void set_faults(const FaultPlan& plan);  // ConfigError if the plan is out of range
  SimulatorStats stats() const;            // all slaves together
  SimulatorStats stats(int slave) const;   // ConfigError for a slave not served
  std::uint64_t round(int slave) const;    // ConfigError for a slave not served

 private:
  struct Slave {
    int id = 0;
    RegisterImage image;
    int register_count = 0;
    MappingPtr mapping;
    // Holding registers a master wrote: they keep the written value, where
    // the others take the image's value of each new round.
    std::vector<bool> written;
    // Guarded by mutex_:
    SimulatorStats counts;
    std::uint64_t current_round = 0;
    bool round_begun = false;
    bool read_on_since_round_start = false;  // another block was read after the round's first
  };

  const Slave* find(int slave) const;
  Slave* find(int slave) { return const_cast<Slave*>(std::as_const(*this).find(slave)); }
  const Slave& known(int slave) const;
  Slave* addressed(int unit);
  void refresh_registers(Slave& slave, std::uint64_t round);
  std::vector<std::uint8_t> reply(const std::uint8_t* request, int length, Slave& slave);
  void note_written_registers(const std::uint8_t* request, int length, Slave& slave);
  std::vector<std::uint8_t> reply_exception(const std::uint8_t* request, int code);
  std::vector<std::uint8_t> captured();
  Answer faulty_answer(Fault fault, const std::uint8_t* request, int length, Slave& slave,
                       int exception_code);

  const Framing framing_;
  std::vector<Slave> slaves_;  // sorted by id; never resized after construction
  // Answers are written by this context into a socket pair and read back,
  // so that a fault can alter them and a transport send them as it likes.
  ModbusPtr capture_ctx_;
  UniqueFd capture_in_, capture_out_;

  // Guards the draw and each slave's counts and round (those in slaves_,
  // which the analysis cannot name, are left unmarked).
  mutable Mutex mutex_;
  FaultDraw draw_ GUARDED_BY(mutex_);
};

}  // namespace smd::sim
