#include "sim/slave.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/errors.h"

namespace smd::sim {

namespace {

// The QV520's blocks end at 0x0511; a table from 0x0000 to 0x05FF covers them
// with room for neighbouring reads, and grows when the image names more.
constexpr int kMinimumRegisterCount = 0x0600;
// Modbus TCP's "no particular unit" identifier, which a master may use for a
// device that is not behind a gateway.
constexpr int kTcpAnyUnit = 0xFF;
// The line speed the capture context is made with; it never paces bytes.
constexpr int kCaptureBaud = 9600;

ModbusPtr new_capture_context(Framing framing) {
  ModbusPtr ctx(framing == Framing::rtu ? modbus_new_rtu("/dev/null", kCaptureBaud, 'N', 8, 1)
                                        : modbus_new_tcp("127.0.0.1", 502));
  if (!ctx) throw TransportError(os_error("cannot create the simulator's answering context"));
  return ctx;
}

}  // namespace

SimulatorStats& SimulatorStats::operator+=(const SimulatorStats& other) {
  requests += other.requests;
  answered += other.answered;
  no_answer += other.no_answer;
  exception += other.exception;
  bad_crc += other.bad_crc;
  short_answer += other.short_answer;
  late_reply += other.late_reply;
  duplicate += other.duplicate;
  drip += other.drip;
  half_open += other.half_open;
  rounds += other.rounds;
  return *this;
}

SlaveSet::SlaveSet(std::vector<SimulatedSlave> slaves, Framing framing) : framing_(framing) {
  if (slaves.empty()) throw ConfigError("simulator: no slave to serve");
  std::sort(slaves.begin(), slaves.end(),
            [](const SimulatedSlave& a, const SimulatedSlave& b) { return a.slave < b.slave; });
  slaves_.reserve(slaves.size());
  for (SimulatedSlave& given : slaves) {
    if (given.slave < kFirstSlave || given.slave > kLastSlave) {
      throw ConfigError("simulator slave " + std::to_string(given.slave) + ": expected " +
                        std::to_string(kFirstSlave) + ".." + std::to_string(kLastSlave));
    }
    if (!slaves_.empty() && slaves_.back().id == given.slave) {
      throw ConfigError("simulator slave " + std::to_string(given.slave) +
                        ": given twice; each slave id on a line has one register file");
    }
    Slave slave;
    slave.id = given.slave;
    slave.register_count =
        std::max<int>(kMinimumRegisterCount, static_cast<int>(given.image.end_address()));
    // Coils and discrete inputs: the same span as the registers, or more when
    // the image sets bits beyond it.
    const int bit_count =
        std::max<int>(kMinimumRegisterCount, static_cast<int>(given.image.bits_end_address()));
    slave.image = std::move(given.image);
    slave.mapping.reset(modbus_mapping_new(bit_count, bit_count, slave.register_count, 0));
    if (!slave.mapping) {
      throw TransportError(os_error("cannot allocate the simulator's register table"));
    }
    for (int address = 0; address < bit_count; ++address) {
      const auto at = static_cast<std::uint16_t>(address);
      slave.mapping->tab_bits[address] = slave.image.coil(at) ? 1 : 0;
      slave.mapping->tab_input_bits[address] = slave.image.discrete_input(at) ? 1 : 0;
    }
    slave.written.assign(static_cast<std::size_t>(slave.register_count), false);
    refresh_registers(slave, 0);
    slaves_.push_back(std::move(slave));
  }
  capture_ctx_ = new_capture_context(framing);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw TransportError(os_error("cannot create the simulator's capture socket pair"));
  }
  capture_in_.reset(pair[0]);
  capture_out_.reset(pair[1]);
  modbus_set_socket(capture_ctx_.get(), capture_in_.get());
}

std::vector<int> SlaveSet::slave_ids() const {
  std::vector<int> ids;
  for (const Slave& slave : slaves_) ids.push_back(slave.id);
  return ids;
}

const SlaveSet::Slave* SlaveSet::find(int slave) const {
  for (const Slave& s : slaves_) {
    if (s.id == slave) return &s;
  }
  return nullptr;
}

const SlaveSet::Slave& SlaveSet::known(int slave) const {
  const Slave* found = find(slave);
  if (found == nullptr) {
    throw ConfigError("simulator slave " + std::to_string(slave) + ": not served here");
  }
  return *found;
}

SlaveSet::Slave* SlaveSet::addressed(int unit) {
  if (Slave* slave = find(unit)) return slave;
  if (framing_ == Framing::tcp && unit == kTcpAnyUnit && slaves_.size() == 1) {
    return &slaves_.front();
  }
  return nullptr;
}

Answer SlaveSet::respond(const std::uint8_t* request, int length) {
  const int offset = modbus_get_header_length(capture_ctx_.get());
  if (length <= offset) return {};
  const int unit = request[offset - 1];
  const int function = request[offset];

  if (framing_ == Framing::rtu && unit == MODBUS_BROADCAST_ADDRESS) {
    // Every slave on the line applies a broadcast write; none answers it.
    for (Slave& slave : slaves_) reply(request, length, slave);
    return {};
  }
  Slave* slave = addressed(unit);
  if (slave == nullptr) {
    // On a serial line the request is for a device that is not there, and
    // nothing answers it. TCP: what a gateway answers when no device with
    // that unit id responds.
    if (framing_ == Framing::rtu) return {};
    Answer answer;
    answer.delivery = Answer::Delivery::now;
    answer.frame = reply_exception(request, MODBUS_EXCEPTION_GATEWAY_TARGET);
    return answer;
  }

  const bool is_read = (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                        function == MODBUS_FC_READ_INPUT_REGISTERS) &&
                       length >= offset + 5;
  const int address = is_read ? (request[offset + 1] << 8) | request[offset + 2] : -1;
  Fault fault;
  int late_ms = 0, drip_ms = 0, exception_code = 0;
  bool new_round = false;
  std::uint64_t round_now = 0;
  {
    MutexLock lock(mutex_);
    ++slave->counts.requests;
    if (is_read && address == slave->image.round_start()) {
      ++slave->counts.rounds;
      // A master that asks for the round's first block again without having
      // read on (a retry after a timeout) is still in the same round: its
      // late first answer and the retry's answer must carry the same values.
      if (slave->round_begun && slave->read_on_since_round_start) {
        ++slave->current_round;
        new_round = true;
      }
      slave->round_begun = true;
      slave->read_on_since_round_start = false;
    } else if (is_read) {
      slave->read_on_since_round_start = true;
    }
    round_now = slave->current_round;
    fault = draw_.next();
    late_ms = draw_.plan().late_ms;
    drip_ms = draw_.plan().drip_ms;
    exception_code = draw_.plan().exception_code;
    // Counted before the answer goes out, so a master that has its answer
    // finds it in the statistics.
    SimulatorStats& c = slave->counts;
    switch (fault) {
      case Fault::none:
        ++c.answered;
        break;
      case Fault::no_answer:
        ++c.no_answer;
        break;
      case Fault::exception:
        ++c.exception;
        break;
      case Fault::bad_crc:
        ++c.bad_crc;
        break;
      case Fault::short_answer:
        ++c.short_answer;
        break;
      case Fault::late_reply:
        ++c.late_reply;
        break;
      case Fault::duplicate:
        ++c.duplicate;
        break;
      case Fault::drip:
        ++c.drip;
        break;
      case Fault::half_open:
        ++c.half_open;
        break;
    }
  }
  if (new_round) refresh_registers(*slave, round_now);
  Answer answer = faulty_answer(fault, request, length, *slave, exception_code);
  if (answer.delivery == Answer::Delivery::late) answer.delay_ms = late_ms;
  if (answer.delivery == Answer::Delivery::drip) answer.delay_ms = drip_ms;
  return answer;
}

Answer SlaveSet::faulty_answer(Fault fault, const std::uint8_t* request, int length, Slave& slave,
                               int exception_code) {
  const int offset = modbus_get_header_length(capture_ctx_.get());
  Answer answer;
  answer.delivery = Answer::Delivery::now;
  switch (fault) {
    case Fault::none:
      answer.frame = reply(request, length, slave);
      break;
    case Fault::no_answer:
      answer.delivery = Answer::Delivery::none;
      break;
    case Fault::exception:
      answer.frame = reply_exception(request, exception_code);
      break;
    case Fault::bad_crc:
      answer.frame = reply(request, length, slave);
      if (answer.frame.empty()) break;
      // RTU: the last byte is the CRC's high byte. TCP carries no checksum;
      // a wrong transaction id is the integrity fault a TCP master checks.
      if (framing_ == Framing::tcp) {
        answer.frame[0] ^= 0xFF;
      } else {
        answer.frame.back() ^= 0xFF;
      }
      break;
    case Fault::short_answer: {
      const int function = request[offset];
      const bool is_read = (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                            function == MODBUS_FC_READ_INPUT_REGISTERS) &&
                           length >= offset + 5;
      const int quantity = is_read ? (request[offset + 3] << 8) | request[offset + 4] : 0;
      if (quantity >= 2) {
        // The answer to the same read of half as many registers: framed and
        // checksummed by libmodbus, but shorter than the master asked for.
        std::uint8_t shortened[MODBUS_MAX_ADU_LENGTH];
        std::memcpy(shortened, request, static_cast<std::size_t>(length));
        const int fewer = quantity / 2;
        shortened[offset + 3] = static_cast<std::uint8_t>(fewer >> 8);
        shortened[offset + 4] = static_cast<std::uint8_t>(fewer & 0xFF);
        answer.frame = reply(shortened, length, slave);
      } else {
        // Nothing to shorten: the frame stops three bytes early instead.
        answer.frame = reply(request, length, slave);
        answer.frame.resize(answer.frame.size() > 3 ? answer.frame.size() - 3 : 0);
      }
      break;
    }
    case Fault::late_reply:
      answer.frame = reply(request, length, slave);
      answer.delivery = Answer::Delivery::late;
      break;
    case Fault::duplicate:
      answer.frame = reply(request, length, slave);
      answer.delivery = Answer::Delivery::twice;
      break;
    case Fault::drip:
      answer.frame = reply(request, length, slave);
      answer.delivery = Answer::Delivery::drip;
      break;
    case Fault::half_open:
      answer.delivery = Answer::Delivery::silence;
      break;
  }
  if (answer.frame.empty() && answer.delivery != Answer::Delivery::silence) {
    answer.delivery = Answer::Delivery::none;
  }
  return answer;
}

std::vector<std::uint8_t> SlaveSet::reply(const std::uint8_t* request, int length, Slave& slave) {
  note_written_registers(request, length, slave);
  if (modbus_reply(capture_ctx_.get(), request, length, slave.mapping.get()) <= 0) return {};
  return captured();
}

// The holding registers a request writes, when libmodbus will write them
// (all within the table; otherwise it answers with an exception instead).
void SlaveSet::note_written_registers(const std::uint8_t* request, int length, Slave& slave) {
  const int offset = modbus_get_header_length(capture_ctx_.get());
  if (length < offset + 5) return;
  const int function = request[offset];
  const auto word = [&](int at) { return (request[offset + at] << 8) | request[offset + at + 1]; };
  int first = 0, count = 0, most = 1;
  if (function == MODBUS_FC_WRITE_SINGLE_REGISTER || function == MODBUS_FC_MASK_WRITE_REGISTER) {
    first = word(1);
    count = 1;
  } else if (function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
    first = word(1);
    count = word(3);
    most = MODBUS_MAX_WRITE_REGISTERS;
  } else if (function == MODBUS_FC_WRITE_AND_READ_REGISTERS && length >= offset + 9) {
    first = word(5);
    count = word(7);
    most = MODBUS_MAX_WR_WRITE_REGISTERS;
  }
  if (count < 1 || count > most || first + count > slave.register_count) return;
  for (int address = first; address < first + count; ++address) {
    slave.written[static_cast<std::size_t>(address)] = true;
  }
}

std::vector<std::uint8_t> SlaveSet::reply_exception(const std::uint8_t* request, int code) {
  if (modbus_reply_exception(capture_ctx_.get(), request, static_cast<unsigned>(code)) <= 0) {
    return {};
  }
  return captured();
}

std::vector<std::uint8_t> SlaveSet::captured() {
  // libmodbus writes a frame with one write(); it arrives whole.
  std::uint8_t frame[MODBUS_MAX_ADU_LENGTH];
  const ssize_t n = ::recv(capture_out_.get(), frame, sizeof frame, MSG_DONTWAIT);
  if (n <= 0) return {};
  return std::vector<std::uint8_t>(frame, frame + n);
}

void SlaveSet::refresh_registers(Slave& slave, std::uint64_t round) {
  for (int address = 0; address < slave.register_count; ++address) {
    if (slave.written[static_cast<std::size_t>(address)]) continue;
    slave.mapping->tab_registers[address] =
        slave.image.value(static_cast<std::uint16_t>(address), round);
  }
}

void SlaveSet::set_faults(const FaultPlan& plan) {
  check_plan(plan);
  MutexLock lock(mutex_);
  draw_.reset(plan);
}

SimulatorStats SlaveSet::stats() const {
  MutexLock lock(mutex_);
  SimulatorStats total;
  for (const Slave& slave : slaves_) total += slave.counts;
  return total;
}

SimulatorStats SlaveSet::stats(int slave) const {
  const Slave& s = known(slave);
  MutexLock lock(mutex_);
  return s.counts;
}

std::uint64_t SlaveSet::round(int slave) const {
  const Slave& s = known(slave);
  MutexLock lock(mutex_);
  return s.current_round;
}

}  // namespace smd::sim
