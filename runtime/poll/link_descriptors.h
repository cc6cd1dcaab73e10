#pragma once

#include <chrono>
#include <cstddef>

#include "base/stop_source.h"
#include "poll/poll_namespace.h"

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
// When every reserved number is in use, the next link waits for one. A
// process out of descriptors (EMFILE, ENFILE) never loses a reserved
// number: a link that cannot move its line away closes it in place.
namespace smd::poll {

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
    // close. -1 and errno when no number is free to move it to: it was then
    // closed where it was (a serial port's own settings are not restored),
    // and the number stays the slot's. The number is lost to the pool only
    // when not even the placeholder exists.
    int vacate();
    void release();

   private:
    friend class LinkDescriptors;
    explicit Slot(int number) : number_(number) {}
    int number_ = -1;
  };

  // Takes a free slot, reserving one more low number when none is free and
  // one below the limit is; waits for one otherwise, until `stop` (may be
  // null) is requested. An empty slot when stopped; when no low number
  // exists at all (errno ERANGE: every one below the limit is held by
  // something else); or when the process or system is out of descriptors
  // (errno EMFILE or ENFILE) and no slot came free within kShortageWait:
  // the caller reports it and tries again later.
  static Slot acquire(const StopSource* stop);

  static constexpr auto kShortageWait = std::chrono::milliseconds(500);
};

}  // namespace smd::poll
