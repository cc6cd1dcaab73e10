#pragma once

namespace bench {

// How busy the machine was while a benchmark ran, so that a throughput
// figure taken on a shared machine can be read: the cores that every
// process but this one kept busy (kernel threads included, among them the
// pseudo-terminals' workers that this process's traffic wakes).
class MachineLoad {
 public:
  MachineLoad();  // starts the interval
  // Average number of cores busy outside this process since construction.
  double other_busy_cores() const;

 private:
  static double busy_cpu_seconds();     // all cores, all processes, since boot
  static double process_cpu_seconds();  // this process, all threads

  double wall_started_;
  double busy_started_;
  double own_started_;
};

}  // namespace bench
