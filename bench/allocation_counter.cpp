/*
 * Replaces the global operator new and delete so that the heap use of the process can be tallied.
 * The forms of new funnel into allocate or allocate_nothrow, which take memory from malloc or
 * posix_memalign and report it to note_allocated; the forms of delete funnel into release, which
 * reports the block to note_freed before freeing it. The tallies are relaxed atomics shared by the
 * threads, plus one thread-local count, and heap_count copies the shared ones out. Nothing on the
 * counting path may itself use operator new, or it would recurse.
 */
#include "bench/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, as are the counters below, so allocations made by static constructors in
// other files already find them ready.
std::atomic<bool> counting{true};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocated_bytes{0};
// Signed, because a counted free of a block that was allocated while counting was off can take the
// figure below zero.
std::atomic<std::int64_t> live_blocks{0};
std::atomic<std::int64_t> live_bytes{0};
thread_local std::uint64_t thread_allocations = 0;

void note_allocated(void* block) {
  if (!counting.load(std::memory_order_relaxed)) return;
  // The usable size, not the requested one: note_freed is given only the pointer and has to
  // subtract exactly what was added here. A one-byte request therefore counts as 24 bytes on
  // 64-bit glibc.
  const auto usable = static_cast<std::int64_t>(malloc_usable_size(block));
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
  allocated_bytes.fetch_add(static_cast<std::uint64_t>(usable), std::memory_order_relaxed);
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(usable, std::memory_order_relaxed);
}

void note_freed(void* block) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const auto usable = static_cast<std::int64_t>(malloc_usable_size(block));
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  live_bytes.fetch_sub(usable, std::memory_order_relaxed);
}

// Tries once; nullptr when the system has no memory left.
void* try_allocate(std::size_t size, std::size_t alignment) {
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
  // null, which allocate would take for exhausted memory.
  if (size == 0) size = 1;
  void* block = nullptr;
  // malloc already aligns for max_align_t. Stricter alignments go to posix_memalign, whose blocks
  // may also be given to free, so release needs no second path.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  if (block != nullptr) note_allocated(block);
  return block;
}

// operator new's contract: retry through the new-handler, then throw.
void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* block = try_allocate(size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler may free some memory, install another handler or throw. If it merely returns,
    // the loop tries again, so it ends only with a block or an exception.
    handler();
  }
}

// Goes through the same new-handler loop as the throwing form and turns whatever leaves it into
// nullptr.
void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  // Must come before free: the block's size can be asked only while the block is still allocated.
  note_freed(block);
  std::free(block);
}

constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);

}  // namespace

namespace bench {

std::uint64_t thread_heap_allocations() { return thread_allocations; }

void count_heap(bool on) { counting.store(on, std::memory_order_relaxed); }

// Four separate loads, not one atomic snapshot: if other threads allocate meanwhile, the fields
// may belong to slightly different moments.
HeapCount heap_count() {
  HeapCount count;
  count.allocations = allocations.load(std::memory_order_relaxed);
  count.allocated_bytes = allocated_bytes.load(std::memory_order_relaxed);
  count.live_blocks = live_blocks.load(std::memory_order_relaxed);
  count.live_bytes = live_bytes.load(std::memory_order_relaxed);
  return count;
}

}  // namespace bench

void* operator new(std::size_t size) { return allocate(size, kDefaultAlignment); }
void* operator new[](std::size_t size) { return allocate(size, kDefaultAlignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefaultAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefaultAlignment);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(alignment));
}

// Every delete form ends in release. The size and alignment arguments are dropped, since free
// needs neither.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
