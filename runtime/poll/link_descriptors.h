#pragma once

#include <cstddef>

#include "base/stop_source.h"

// Descriptor numbers below FD_SETSIZE for the links' lines and sockets.
//
// libmodbus 3.1.6 waits with select(), and glibc aborts the process on a
// descriptor at or above FD_SETSIZE (1024). A line or socket therefore must
// live at a low number whatever else the process has open, so the low
// numbers are reserved up front as placeholders (descriptors of /dev/null):
// nothing else the process opens can take them. A link that opens its line
// moves it onto a placeholder's number (dup3, which replaces the placeholder
// atomically) and puts a placeholder back when it closes; the line itself
// may be opened at any number, as no select() runs on it before the move.
// When every reserved number is in use, the next link waits for one.
namespace smd_runtime {

class LinkDescriptors {
 public:
  // select() takes numbers below this.
  static constexpr int kSelectLimit = 1024;

  // Reserves low numbers until `wanted` are held or none below the limit is
  // free; returns the number held. Called at start-up, before the outputs
  // are opened, so that those take numbers above the reserved ones.
  static std::size_t reserve(std::size_t wanted);
  static std::size_t capacity();
  static std::size_t in_use();

  // Raises the soft limit of open descriptors to the hard limit; returns the
  // soft limit now in force.
  static unsigned long raise_open_file_limit();

  // One reserved number, held by an open link.
  class Slot {
   public:
    Slot() = default;
    ~Slot() { release(); }
    Slot(Slot&& other) noexcept : number_(other.number_) { other.number_ = -1; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool held() const { return number_ >= 0; }
    int number() const { return number_; }

    // Moves `descriptor` onto the slot's number and closes it there; the
    // slot's number is returned (-1 and errno when dup3 failed, `descriptor`
    // then left open).
    int take(int descriptor);
    // Puts a placeholder back on the slot's number; what was there goes on
    // under a new, unreserved number, which is returned for the caller to
    // close (-1 and errno when no number is free: the descriptor was then
    // closed at the slot's number, which is lost to the pool).
    int vacate();
    void release();

   private:
    friend class LinkDescriptors;
    explicit Slot(int number) : number_(number) {}
    int number_ = -1;
  };

  // Takes a free slot, reserving one more low number when none is free and
  // one below the limit is; waits for one otherwise, until `stop` (may be
  // null) is requested. An empty slot when stopped, or when no low number
  // exists at all (every one below the limit is held by something else).
  static Slot acquire(const StopSource* stop);
};

}  // namespace smd_runtime
