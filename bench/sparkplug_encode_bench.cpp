// What encoding one DDATA of three Float metrics costs with protobuf's C++
// classes and with nanopb, each beside a bare reference: the same bytes
// written by a hand-rolled varint writer into a fixed buffer (the least any
// protobuf encoder can do). Figures go to docs/performance.md.
#include <benchmark/benchmark.h>
#include <pb_encode.h>

#include <array>
#include <cstring>
#include <string>

#include "sparkplug/sparkplug_payload.pb.h"
#include "sparkplug_nanopb/sparkplug/sparkplug_payload.pb.h"

namespace {

// Builds the same small payload three ways and times each. The constants feed all three encoders,
// and only seq changes from call to call. Before any timing, main has encoders_agree compare the
// outputs byte for byte, and the benchmarks run only if they match. BareWriter's caller must
// therefore write the fields in the order the libraries do, by field number.
constexpr std::uint64_t kSendTime = 1767225600500;
constexpr std::uint64_t kRecordTime = 1767225599000;
constexpr std::uint32_t kFloatType = 9;
constexpr float kValues[3] = {230.5f, 1.25f, 49.98f};
constexpr std::uint64_t kAliases[3] = {1, 2, 3};

std::string protobuf_ddata(std::uint8_t seq) {
  smd::sparkplug::wire::SparkplugPayload payload;
  payload.set_timestamp(kSendTime);
  payload.set_seq(seq);
  for (int index = 0; index < 3; ++index) {
    auto* metric = payload.add_metrics();
    metric->set_alias(kAliases[index]);
    metric->set_timestamp(kRecordTime);
    metric->set_datatype(kFloatType);
    metric->set_float_value(kValues[index]);
  }
  return payload.SerializeAsString();
}

std::size_t nanopb_ddata(std::uint8_t seq, std::array<pb_byte_t, 256>& buffer) {
  // In nanopb an optional field is sent only if its has_ flag is set, the array only up to
  // metrics_count, and which_value picks the member of the union; a value without its flag would
  // be silently left out.
  smd_sparkplug_wire_SparkplugPayload payload = smd_sparkplug_wire_SparkplugPayload_init_zero;
  payload.has_timestamp = true;
  payload.timestamp = kSendTime;
  payload.has_seq = true;
  payload.seq = seq;
  payload.metrics_count = 3;
  for (int index = 0; index < 3; ++index) {
    auto& metric = payload.metrics[index];
    metric.has_alias = true;
    metric.alias = kAliases[index];
    metric.has_timestamp = true;
    metric.timestamp = kRecordTime;
    metric.has_datatype = true;
    metric.datatype = kFloatType;
    metric.which_value = smd_sparkplug_wire_SparkplugPayload_Metric_float_value_tag;
    metric.value.float_value = kValues[index];
  }
  pb_ostream_t stream = pb_ostream_from_buffer(buffer.data(), buffer.size());
  // A failed encode gives 0, which cannot equal the bare size, so encoders_agree rejects it.
  if (!pb_encode(&stream, smd_sparkplug_wire_SparkplugPayload_fields, &payload)) return 0;
  return stream.bytes_written;
}

// The bare reference: the same wire bytes, written directly.
struct BareWriter {
  std::array<std::uint8_t, 256> bytes;
  std::size_t size = 0;
  // Writes seven bits at a time, lowest first, with the high bit set on each byte but the last.
  // 300 becomes 0xAC 0x02, and 0 still takes one byte. The caller must stay within the 256 bytes.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes[size++] = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    bytes[size++] = static_cast<std::uint8_t>(value);
  }
  void key(int field, int wire_type) { varint(static_cast<std::uint64_t>(field << 3 | wire_type)); }
};

std::size_t bare_ddata(std::uint8_t seq, BareWriter& out) {
  out.size = 0;
  out.key(1, 0);
  out.varint(kSendTime);
  for (int index = 0; index < 3; ++index) {
    // A nested message is preceded by its length, so each metric is written to its own buffer
    // first: 2 + 7 + 2 + 5 = 16 bytes here.
    BareWriter metric;
    metric.key(2, 0);
    metric.varint(kAliases[index]);
    metric.key(3, 0);
    metric.varint(kRecordTime);
    metric.key(4, 0);
    metric.varint(kFloatType);
    metric.key(12, 5);
    // The float is copied in host byte order, which matches the wire's little-endian order only on
    // a little-endian machine.
    std::memcpy(&metric.bytes[metric.size], &kValues[index], 4);
    metric.size += 4;
    out.key(2, 2);
    out.varint(metric.size);
    std::memcpy(&out.bytes[out.size], metric.bytes.data(), metric.size);
    out.size += metric.size;
  }
  out.key(3, 0);
  out.varint(seq);
  return out.size;
}

void BM_SparkplugDData_Bare(benchmark::State& state) {
  BareWriter out;
  // Wraps from 255 to 0; from 128 on its varint takes two bytes, so the payload is 63 or 64 bytes
  // and the label shows the shorter size.
  std::uint8_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bare_ddata(seq++, out));
  state.SetLabel(std::to_string(bare_ddata(0, out)) + " bytes");
}

void BM_SparkplugDData_Protobuf(benchmark::State& state) {
  std::uint8_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(protobuf_ddata(seq++));
  state.SetLabel(std::to_string(protobuf_ddata(0).size()) + " bytes");
}

void BM_SparkplugDData_Nanopb(benchmark::State& state) {
  std::array<pb_byte_t, 256> buffer;
  std::uint8_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(nanopb_ddata(seq++, buffer));
  state.SetLabel(std::to_string(nanopb_ddata(0, buffer)) + " bytes");
}

// The three must write the same bytes, or the figures compare different work.
bool encoders_agree() {
  BareWriter bare;
  std::array<pb_byte_t, 256> nanopb;
  const std::string protobuf = protobuf_ddata(5);
  const std::size_t bare_size = bare_ddata(5, bare);
  const std::size_t nanopb_size = nanopb_ddata(5, nanopb);
  // Sizes are compared first, so memcmp reads only bytes that were written.
  return protobuf.size() == bare_size && nanopb_size == bare_size &&
         std::memcmp(protobuf.data(), bare.bytes.data(), bare_size) == 0 &&
         std::memcmp(nanopb.data(), bare.bytes.data(), bare_size) == 0;
}

BENCHMARK(BM_SparkplugDData_Bare);
BENCHMARK(BM_SparkplugDData_Protobuf);
BENCHMARK(BM_SparkplugDData_Nanopb);

}  // namespace

int main(int argc, char** argv) {
  if (!encoders_agree()) {
    std::fprintf(
        stderr,
        "sparkplug_encode_bench: the encoders wrote different bytes; the comparison is void\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
