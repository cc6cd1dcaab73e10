// Cache restore with whatever bytes a cache might hand back: any length, any
// contents, through the byte form and the string form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "probed_qv520.h"
#include "quiet_stdout.h"
#include "round_check.h"
#include "support/recording_controller.h"

using qv520_fuzz::ProbedQV520;
using qv520_fuzz::RecordBytes;
using qv520_fuzz::require;

namespace {

constexpr unsigned int kDataId = 4242;
constexpr std::size_t kStampOffset = offsetof(QV520_Data_t, stamp);

// One restore attempt: a 91-byte copy replaces the record and completes a
// round; any other length changes nothing and calls nothing.
template <typename Restore>
void check_restore(ProbedQV520& device, RecordingController& host, const std::uint8_t* data,
                   std::size_t size, Restore&& restore) {
  host.calls.clear();
  const RecordBytes before = qv520_fuzz::bytes_of(device.data_);
  const bool valid_before = device.data_valid_;
  const qv520_fuzz::ExpectedChecks expected = qv520_fuzz::expect_checks(device, host);
  const int result = restore();
  const RecordBytes after = qv520_fuzz::bytes_of(device.data_);

  if (size != sizeof(QV520_Data_t)) {
    require(result == 0, "a restore of the wrong length is refused");
    require(after == before, "a refused restore leaves the record alone");
    require(device.data_valid_ == valid_before, "a refused restore leaves the validity alone");
    require(host.calls.empty(), "a refused restore calls no host service");
    return;
  }
  require(result == 1, "a 91-byte restore is accepted");
  require(std::memcmp(after.data(), data, kStampOffset) == 0,
          "a restore takes every cached byte before the stamp");
  qv520_fuzz::require_one_round(device, host, expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv520_fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ProbedQV520 device;
  std::shared_ptr<RecordingController> host = attach_recorder(device, kDataId);
  const int length = static_cast<int>(size);

  check_restore(device, *host, data, size, [&] { return device.LoadFromCache(data, length); });

  const std::string cached(reinterpret_cast<const char*>(data), size);
  check_restore(device, *host, data, size, [&] { return device.LoadFromCache(cached); });

  // A length that says "negative" is refused whatever the bytes.
  if (length > 0) {
    check_restore(device, *host, data, 0, [&] { return device.LoadFromCache(data, -length); });
  }
  return 0;
}
