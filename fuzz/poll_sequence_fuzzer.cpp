// The poll sequence driven by an arbitrary program: round starts, responses
// of any register count with any buffer contents, Modbus errors, cache
// restores, stray poll steps, host-side signal state and failing host
// services, in any order. After every operation the device must hold exactly
// what the operation may have written: a response changes only the fields
// of the step it answers, and a host failure stops the operation where it
// happened and reaches the caller unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "faulty_host.h"
#include "fuzz_check.h"
#include "probed_qv520.h"
#include "quiet_stdout.h"
#include "qv520/qv520_registers.h"
#include "round_check.h"

using qv520_fuzz::ByteReader;
using qv520_fuzz::FaultyHost;
using qv520_fuzz::HostFault;
using qv520_fuzz::ProbedQV520;
using qv520_fuzz::RecordBytes;
using qv520_fuzz::require;

namespace {

constexpr unsigned int kDataId = 4242;
constexpr std::size_t kRecordSize = sizeof(QV520_Data_t);
constexpr std::size_t kBufferSize = SPModbus::kRegisterBufferSize;
// Limits the listed names, since a completed round makes two checks for each listed signal that
// has a value.
constexpr std::size_t kMaxSignals = 8;

// An input byte modulo kOperationCount selects the operation, so kOperationCount must stay last.
// Inserting or reordering entries changes what a stored input does.
enum Operation : std::uint8_t {
  kRefresh,
  kRespond,
  kFillBuffer,
  kModbusError,
  kRestore,
  kSetStep,
  kAddSignal,
  kAddBatchRule,
  kSetHostResults,
  kSetHostFault,
  kOperationCount
};

// (integer + fraction / 1e8) * 1000 in single precision, one rounding per
// step, from the register pairs at the given buffer positions.
float expected_value(const std::uint16_t* regs, unsigned integer_at, unsigned fraction_at) {
  // The register at the lower position is the high word: 0x0001 followed by 0x86A0 gives 100000.
  // The shift is done unsigned, so a set top bit is not shifted through a signed type.
  const auto pair = [&](unsigned at) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(regs[at]) << 16) | regs[at + 1]);
  };
  const float integer = static_cast<float>(pair(integer_at));
  const float fraction = static_cast<float>(pair(fraction_at));
  // Each step goes into its own float because the result is compared byte for byte, and another
  // grouping could round differently. Integer 230 with fraction 50000000 gives 0.5, then 230.5,
  // then 230500.
  const float scaled = fraction / 100000000.0f;
  const float sum = integer + scaled;
  return sum * 1000.0f;
}

// The read must be the only recorded call, so a caller first removes calls that precede it, as
// refresh does. It is also used after a failed read, which must therefore still be recorded.
void require_read(const FaultyHost& host, int start, int count, const char* what) {
  require(host.calls.size() == 1 && host.calls[0].service == "ReadRegisters" &&
              host.calls[0].number == start && host.calls[0].count == count,
          what);
}

class PollProgram {
 public:
  PollProgram() : host_(qv520_fuzz::attach_faulty_host(device_, kDataId)) {}

  void run(ByteReader& input) {
    while (!input.empty()) {
      // The checks look at call positions and totals, so calls left from the previous operation
      // would break them. Device and host state, in contrast, carries over from one operation to
      // the next.
      host_->calls.clear();
      switch (input.byte() % kOperationCount) {
        case kRefresh:
          refresh();
          break;
        case kRespond:
          respond(input);
          break;
        case kFillBuffer:
          fill_buffer(input);
          break;
        case kModbusError:
          modbus_error();
          break;
        case kRestore:
          restore(input);
          break;
        case kSetStep:
          // Any 32-bit value is possible, including negative ones, which is how respond reaches
          // its case for steps outside 1 to 3.
          device_.poll_step_ = static_cast<std::int32_t>(input.u32());
          break;
        case kAddSignal:
          add_signal(input);
          break;
        case kAddBatchRule:
          device_.batch_rules_.emplace_back();
          break;
        case kSetHostResults:
          set_host_results(input);
          break;
        case kSetHostFault:
          set_host_fault(input);
          break;
      }
    }
  }

 private:
  // Runs one plug-in operation; true when a host service failed under it.
  template <typename Operation>
  bool faulted(Operation&& operation) {
    // Only HostFault is caught; another exception type leaves run. On a fault the assignment
    // inside the operation never happens, so the caller's result keeps its initial 0.
    try {
      operation();
      return false;
    } catch (const HostFault&) {
      require(host_->stopped_at_fault(), "a host failure stops the operation at that service");
      return true;
    }
  }

  void refresh() {
    const RecordBytes before = qv520_fuzz::bytes_of(device_.data_);
    const std::int32_t step = device_.poll_step_;
    int result = 0;
    const bool fault = faulted([&] { result = device_.RefreshStatus(); });
    require(qv520_fuzz::bytes_of(device_.data_) == before, "RefreshStatus leaves the record alone");
    require(!host_->calls.empty() && host_->calls[0].service == "RefreshStatus",
            "RefreshStatus runs the serial refresh first");
    // One recorded call means the serial refresh itself failed. With two calls the refresh
    // succeeded and the register read failed, by which time the step must already be 1.
    if (fault && host_->calls.size() == 1) {
      require(device_.poll_step_ == step, "a failed serial refresh leaves the step");
      return;
    }
    require(device_.poll_step_ == 1, "RefreshStatus restarts the sequence at step 1");
    if (!fault) require(result == 1, "RefreshStatus returns 1");
    // Drops the refresh call, already checked above, so that require_read finds the read alone.
    host_->calls.erase(host_->calls.begin());
    require_read(*host_, qv520::kStatusStart, qv520::kStatusCount,
                 "a round starts with 0x0101 x 2");
  }

  // Any count may arrive, far beyond what the buffer or the record holds.
  void respond(ByteReader& input) {
    const std::uint8_t shape = input.byte();
    // Bit 0 selects a count of 0 to 1000 or one of 0 to 39, which lies close to the real block
    // sizes. If bits 1 to 3 are all set, a full 32-bit count replaces it, and bits 4 and 5 select
    // the table. Shape 0x1F thus ends with a 32-bit count and INPUT_REGISTERS.
    unsigned int count = shape & 1 ? input.u16() % 1001 : input.byte() % 40;
    if ((shape & 0x0E) == 0x0E) count = input.u32();
    const auto tab = static_cast<SPModbus::tab_type>((shape >> 4) % 4);

    const std::int32_t step = device_.poll_step_;
    // Starts as a copy of the record before the response. The cases below patch in only what their
    // step may write, and the comparison after the switch catches every other changed byte.
    QV520_Data_t expected = device_.data_;
    const qv520_fuzz::ExpectedChecks checks = qv520_fuzz::expect_checks(device_, *host_);
    int result = 0;
    const bool fault = faulted([&] { result = device_.process_payload(tab, count); });

    switch (step) {
      case 1:
        // A fault here can only come from the read request, so the block must already be stored
        // and the step advanced, just as on success.
        if (fault || result == 1) {
          std::memcpy(expected.regs_0101, device_.reg_buf_, sizeof(expected.regs_0101));
          require(device_.poll_step_ == 2, "the 0x0101 block moves on to step 2 before the read");
          require_read(*host_, qv520::kTableStart, qv520::kTableCount,
                       "step 1 asks for 0x0300 x 32");
        } else {
          require(result == 0 && count < qv520::kStatusCount,
                  "only a short 0x0101 block may be refused");
          require(device_.poll_step_ == 1 && host_->calls.empty(),
                  "a refused block changes nothing");
        }
        break;
      case 2: {
        // A count of 10 replaces the first 10 registers and the other 22 keep their earlier
        // values; a count of 1000 is cut to 32, which also keeps this copy inside the field.
        const std::size_t kept = std::min<std::size_t>(count, qv520::kTableCount);
        std::memcpy(expected.regs_0300, device_.reg_buf_, kept * sizeof(std::uint16_t));
        require(fault || result == 1, "the 0x0300 block is always taken");
        require(device_.poll_step_ == 3, "the 0x0300 block moves on to step 3 before the read");
        require_read(*host_, qv520::kValuesStart, qv520::kValuesCount,
                     "step 2 asks for 0x0500 x 18");
        break;
      }
      case 3:
        require(fault || result == 0, "step 3 answers 0");
        require(device_.poll_step_ == 3, "step 3 stays at step 3");
        // Step 3 answers 0 whether it takes or refuses the block, so the result cannot tell the
        // two apart. Recorded host calls show that a round was started.
        if (!host_->calls.empty()) {
          for (unsigned k = 0; k < 3; ++k) {
            // Both halves of a value advance by one register pair per k, and the result by four
            // bytes: k = 1 reads two registers further on and fills bytes 4 to 7. Copying bytes
            // avoids relying on the alignment of the record's fields.
            const float value = expected_value(device_.reg_buf_, qv520::kIntegerPartIndex + 2 * k,
                                               qv520::kFractionPartIndex + 2 * k);
            std::memcpy(reinterpret_cast<unsigned char*>(&expected.val_0500) + 4 * k, &value, 4);
          }
          // The stamp cannot be predicted, so it is taken from the device and thereby left out of
          // the comparison below.
          expected.stamp = device_.data_.stamp;
          // A faulted round may have stopped at any of its services, so only the record is checked
          // then. The values must be in it even if the first service, SendSP, failed.
          if (!fault) qv520_fuzz::require_one_round(device_, *host_, checks);
        } else {
          require(count < qv520::kValuesCount, "only a short 0x0500 block may be refused");
        }
        break;
      default:
        require(result == 1, "a response outside the sequence answers 1");
        require(device_.poll_step_ == step, "a response outside the sequence keeps the step");
        require(host_->calls.empty(), "a response outside the sequence calls nothing");
        break;
    }
    require(qv520_fuzz::bytes_of(device_.data_) == qv520_fuzz::bytes_of(expected),
            "a response changes only the fields of the step it answers");
  }

  // Writes registers from the input, never past the end of the buffer.
  void fill_buffer(ByteReader& input) {
    // Offsets run from 0 to 124. At offset 120 at most 5 registers are written; registers outside
    // the range keep their earlier contents.
    const std::size_t offset = input.byte() % kBufferSize;
    const std::size_t count = std::min<std::size_t>(input.byte(), kBufferSize - offset);
    for (std::size_t i = 0; i < count; ++i) device_.reg_buf_[offset + i] = input.u16();
  }

  void modbus_error() {
    const RecordBytes before = qv520_fuzz::bytes_of(device_.data_);
    const std::int32_t step = device_.poll_step_;
    // Called without faulted because on_error must not reach a host service, so there is no
    // HostFault to expect.
    require(device_.on_error() == 0, "on_error answers 0");
    require(device_.poll_step_ == step, "an error keeps the step");
    require(qv520_fuzz::bytes_of(device_.data_) == before, "an error leaves the record alone");
    require(host_->calls.empty(), "an error requests nothing");
  }

  // A cached record of any length; mostly the 91 bytes a cache would hold.
  void restore(ByteReader& input) {
    const std::uint8_t shape = input.byte();
    const std::size_t length = shape & 1 ? kRecordSize : input.byte();
    const std::vector<unsigned char> cached = input.bytes(length);
    const RecordBytes before = qv520_fuzz::bytes_of(device_.data_);
    const bool valid_before = device_.data_valid_;
    const std::int32_t step = device_.poll_step_;
    const qv520_fuzz::ExpectedChecks checks = qv520_fuzz::expect_checks(device_, *host_);

    int result = 0;
    const bool fault = faulted([&] {
      // Building the string from iterators keeps zero bytes and the exact length, so both
      // overloads receive the same record.
      result = shape & 2 ? device_.LoadFromCache(std::string(cached.begin(), cached.end()))
                         : device_.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
    });
    require(device_.poll_step_ == step, "a restore keeps the poll step");
    // Tests the bytes actually obtained rather than the requested length, so the expectation fits
    // whatever the reader returned.
    if (cached.size() != kRecordSize) {
      require(result == 0 && host_->calls.empty(), "a restore of the wrong length is refused");
      require(qv520_fuzz::bytes_of(device_.data_) == before, "a refused restore changes nothing");
      require(device_.data_valid_ == valid_before, "a refused restore leaves the validity alone");
      return;
    }
    // Checked before the fault exit: the record must be copied and marked valid before any host
    // service can fail. The stamp is left out because it need not match the cached one.
    require(std::memcmp(&device_.data_, cached.data(), offsetof(QV520_Data_t, stamp)) == 0,
            "a restore takes the cached record up to its stamp");
    require(device_.data_valid_, "a restored record is valid");
    if (fault) return;
    require(result == 1, "a 91-byte restore is accepted");
    qv520_fuzz::require_one_round(device_, *host_, checks);
  }

  void add_signal(ByteReader& input) {
    static const char* const kNames[] = {"ua", "ub", "ia", "pf"};
    const std::uint8_t shape = input.byte();
    const std::string name = kNames[shape % 4];
    // Duplicates are allowed, and expect_checks counts each listing: "ua" listed twice with a
    // value means four check calls. A name may also be listed without a value, or have a value
    // without being listed once the limit is reached.
    if (device_.ao_names_.size() < kMaxSignals) device_.ao_names_.push_back(name);
    if (shape & 4) {
      const std::uint32_t bits = input.u32();
      float value;
      // Copying raw bits lets any float pattern through, including NaN and the infinities.
      std::memcpy(&value, &bits, sizeof value);
      device_.ao_values_[name] = value;
    }
  }

  void set_host_results(ByteReader& input) {
    const std::uint8_t shape = input.byte();
    // Only "ua" and "ia" get a report result here. For a name without an entry, expect_checks
    // assumes that no report is needed.
    host_->ao_report_results["ua"] = shape & 1;
    host_->ao_report_results["ia"] = shape & 2;
    host_->batch_result = shape & 4 ? static_cast<int>(input.u32()) : 0;
  }

  // Mostly a healthy host: two values in three clear the fault.
  void set_host_fault(ByteReader& input) {
    static const char* const kServices[] = {"SendSP",
                                            "Reset",
                                            "CheckAOReport",
                                            "CheckThreshold",
                                            "DoBatchCheckThreshold",
                                            "SaveDeviceHistory",
                                            "RefreshStatus",
                                            "ReadRegisters"};
    constexpr std::size_t kServiceCount = sizeof kServices / sizeof kServices[0];
    // With 8 services the pick is 0 to 23, and 0 to 7 select a failing one: byte 26 gives 2,
    // "CheckAOReport". The choice stays in force until this operation runs again.
    const std::size_t pick = input.byte() % (3 * kServiceCount);
    host_->faulting_service = pick < kServiceCount ? kServices[pick] : "";
  }

  // Must be declared before host_, whose initializer uses the device; members are constructed in
  // declaration order.
  ProbedQV520 device_;
  std::shared_ptr<FaultyHost> host_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv520_fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader input(data, size);
  // A new program for each input keeps device state from leaking into the next one.
  PollProgram program;
  program.run(input);
  return 0;
}
