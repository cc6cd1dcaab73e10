#pragma once

#include <cstdint>

// Process-wide heap accounting. The bench executables replace the global
// operator new and delete with counting versions, so every C++ allocation in
// the process, the loaded plug-in's included, is seen here.
namespace bench {

struct HeapCount {
  std::uint64_t allocations = 0;  // calls of operator new, all forms
  std::uint64_t allocated_bytes = 0;
  std::int64_t live_blocks = 0;  // allocated and not yet freed
  std::int64_t live_bytes = 0;   // usable bytes of the live blocks
};

HeapCount heap_count();

// Calls of operator new made by the calling thread itself: what a thread
// costs the heap, without the other threads working meanwhile.
std::uint64_t thread_heap_allocations();

// Counting is on from the start. Every counted call touches the same shared
// counters, which would slow threads that allocate at once; benchmarks of
// many threads turn it off while they time them. Frees of blocks allocated
// while it was off skew live_* when counted, so measure footprints while
// other threads are quiet.
void count_heap(bool on);

// What happened between two snapshots.
inline HeapCount operator-(const HeapCount& after, const HeapCount& before) {
  HeapCount delta;
  delta.allocations = after.allocations - before.allocations;
  delta.allocated_bytes = after.allocated_bytes - before.allocated_bytes;
  delta.live_blocks = after.live_blocks - before.live_blocks;
  delta.live_bytes = after.live_bytes - before.live_bytes;
  return delta;
}

// The allocator's own bookkeeping per block (glibc: one size word), which a
// footprint has to count on top of the usable bytes.
constexpr std::int64_t kBlockOverheadBytes = sizeof(void*);

}  // namespace bench
