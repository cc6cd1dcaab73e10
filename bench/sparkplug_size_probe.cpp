// A program that encodes one DDATA with the encoder chosen at compile time,
// or with none: built three times, the stripped sizes tell what each encoder
// adds to an executable (docs/performance.md).
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(SMD_PROBE_PROTOBUF)
#include "sparkplug/sparkplug_payload.pb.h"
#elif defined(SMD_PROBE_NANOPB)
#include <pb_encode.h>

#include "sparkplug_nanopb/sparkplug/sparkplug_payload.pb.h"
#endif

// Fills in a payload of three metrics, encodes it into a fixed buffer and prints the encoded size;
// the branch that is compiled decides which library's code is used. The input comes from argc, a
// value known only at run time, so the compiler cannot work out the whole result in advance and
// drop the encoding.
int main(int argc, char**) {
  unsigned char out[256];
  std::size_t size = 0;
  [[maybe_unused]] const auto now = static_cast<std::uint64_t>(argc);
#if defined(SMD_PROBE_PROTOBUF)
  smd::sparkplug::wire::SparkplugPayload payload;
  payload.set_timestamp(now);
  for (int index = 0; index < 3; ++index) {
    auto* metric = payload.add_metrics();
    metric->set_alias(index + 1);
    metric->set_timestamp(now);
    metric->set_datatype(9);
    metric->set_float_value(1.f);
  }
  payload.set_seq(1);
  size = payload.ByteSizeLong();
  payload.SerializeToArray(out, sizeof out);
#elif defined(SMD_PROBE_NANOPB)
  static smd_sparkplug_wire_SparkplugPayload payload =
      smd_sparkplug_wire_SparkplugPayload_init_zero;
  payload.has_timestamp = true;
  payload.timestamp = now;
  payload.metrics_count = 3;
  for (int index = 0; index < 3; ++index) {
    auto& metric = payload.metrics[index];
    metric.has_alias = true;
    metric.alias = static_cast<std::uint64_t>(index + 1);
    metric.has_timestamp = true;
    metric.timestamp = now;
    metric.has_datatype = true;
    metric.datatype = 9;
    metric.which_value = smd_sparkplug_wire_SparkplugPayload_Metric_float_value_tag;
    metric.value.float_value = 1.f;
  }
  payload.has_seq = true;
  payload.seq = 1;
  pb_ostream_t stream = pb_ostream_from_buffer(out, sizeof out);
  // On failure size stays 0, which the exit code reports as 1.
  if (pb_encode(&stream, smd_sparkplug_wire_SparkplugPayload_fields, &payload))
    size = stream.bytes_written;
#else
  // The baseline touches the buffer as well and gives argc back as the size: run without
  // arguments, it prints 1 and exits with 0.
  std::memset(out, argc, sizeof out);
  size = out[0];
#endif
  std::printf("%zu\n", size);
  return size == 0 ? 1 : 0;
}
