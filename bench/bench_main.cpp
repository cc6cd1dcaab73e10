#include <benchmark/benchmark.h>

#include <iostream>

#include "bench/report_stream.h"

// Shared entry of the bench executables: the usual benchmark flags, the
// report on standard output, the devices' own lines in /dev/null.
int main(int argc, char** argv) {
  std::unique_ptr<bench::ReportStream> report = bench::ReportStream::divert_stdout();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Owned by the library.
  benchmark::BenchmarkReporter* display = benchmark::CreateDefaultDisplayReporter();
  display->SetOutputStream(&report->stream());
  display->SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(display);
  benchmark::Shutdown();
  report->stream().flush();
  return 0;
}
