#include "poll/link_descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/annotated_mutex.h"
#include "base/unique_fd.h"

namespace smd::poll {

static_assert(LinkDescriptors::kSelectLimit == FD_SETSIZE,
              "the reserved numbers must be usable by select()");

namespace {

// How long a pool whose low numbers are all taken waits before it tries
// to reserve one again.
constexpr auto kLowNumberRetry = std::chrono::seconds(1);

bool is_shortage(int error) { return error == EMFILE || error == ENFILE; }

struct Pool {
  Mutex mutex;
  // Counts the numbers freed (or reserved) while links wait for one: a
  // waiter polls it together with its stop's descriptor. Only written while
  // someone waits, so no stale count makes a later waiter spin.
  UniqueFd freed{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)};
  std::size_t waiting GUARDED_BY(mutex) = 0;
  void notify_freed() const REQUIRES(mutex) {
    if (waiting == 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(freed.get(), &one, sizeof one);
  }
  std::vector<int> free_numbers GUARDED_BY(mutex);
  std::size_t capacity GUARDED_BY(mutex) = 0;
  std::size_t in_use GUARDED_BY(mutex) = 0;
  int placeholder GUARDED_BY(mutex) = -1;  // /dev/null, duplicated onto vacated numbers
  // After every low number was found taken, growing is not tried again
  // before this: the many links that share a full pool while they wait
  // would otherwise open and close a descriptor each, every slice.
  std::chrono::steady_clock::time_point no_low_number_until GUARDED_BY(mutex){};

  // Holds one more low number: 0, or why not: ERANGE when none below the
  // limit is free, errno (EMFILE, ENFILE) when no descriptor can be opened
  // at all. Neither is taken as final: numbers and descriptors come free
  // again.
  int grow() REQUIRES(mutex) {
    const auto now = std::chrono::steady_clock::now();
    if (now < no_low_number_until) return ERANGE;
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    if (fd >= LinkDescriptors::kSelectLimit) {
      ::close(fd);
      no_low_number_until = now + kLowNumberRetry;
      return ERANGE;
    }
    free_numbers.push_back(fd);
    ++capacity;
    return 0;
  }

  int placeholder_descriptor() REQUIRES(mutex) {
    if (placeholder >= 0) return placeholder;
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    // Kept above the reserved range when the limit allows.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, LinkDescriptors::kSelectLimit);
    if (high >= 0) {
      ::close(fd);
      placeholder = high;
    } else {
      placeholder = fd;
    }
    return placeholder;
  }
};

Pool& pool() {
  static Pool* instance = new Pool;  // outlives every link, closed at exit
  return *instance;
}

}  // namespace

std::size_t LinkDescriptors::reserve(std::size_t wanted) {
  Pool& p = pool();
  MutexLock lock(p.mutex);
  p.placeholder_descriptor();
  p.no_low_number_until = {};
  while (p.capacity < wanted && p.grow() == 0) {
  }
  p.notify_freed();
  return p.capacity;
}

std::size_t LinkDescriptors::capacity() {
  Pool& p = pool();
  MutexLock lock(p.mutex);
  return p.capacity;
}

std::size_t LinkDescriptors::in_use() {
  Pool& p = pool();
  MutexLock lock(p.mutex);
  return p.in_use;
}

unsigned long LinkDescriptors::raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // An unlimited hard limit is not a valid soft limit for descriptors.
    if (raised.rlim_max == RLIM_INFINITY) raised.rlim_max = 1UL << 20;
    raised.rlim_cur = raised.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

LinkDescriptors::Slot LinkDescriptors::acquire(const StopSource* stop) {
  using Clock = std::chrono::steady_clock;
  Pool& p = pool();
  const auto shortage_deadline = Clock::now() + kShortageWait;
  bool waited = false;
  while (true) {
    int wait_ms = -1;
    {
      MutexLock lock(p.mutex);
      if (waited) --p.waiting;
      waited = false;
      // Made now, while descriptors are likely free: vacate() needs it.
      p.placeholder_descriptor();
      if (!p.free_numbers.empty()) {
        const int number = p.free_numbers.back();
        p.free_numbers.pop_back();
        ++p.in_use;
        // Another waiter may have been woken for the same number: pass on
        // the news that more are free.
        if (!p.free_numbers.empty()) p.notify_freed();
        return Slot(number);
      }
      const int grown = p.grow();
      if (grown == 0) continue;
      if (grown == ERANGE && p.capacity == 0) {
        errno = ERANGE;
        return Slot();
      }
      if (stop != nullptr && stop->stop_requested()) return Slot();
      if (is_shortage(grown)) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(shortage_deadline - Clock::now());
        if (left.count() <= 0) {
          errno = grown;
          return Slot();
        }
        wait_ms = static_cast<int>(left.count());
      } else {
        // Every low number is taken: by links (which release them) or by
        // something else, which may let go of one without telling.
        wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kLowNumberRetry).count());
      }
      ++p.waiting;
      waited = true;
    }
    pollfd fds[2] = {{p.freed.get(), POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) > 0 && fds[0].revents != 0) {
      std::uint64_t token = 0;
      [[maybe_unused]] const ssize_t n = ::read(p.freed.get(), &token, sizeof token);
    }
  }
}

LinkDescriptors::Slot& LinkDescriptors::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    number_ = other.number_;
    other.number_ = -1;
  }
  return *this;
}

int LinkDescriptors::Slot::take(int descriptor) {
  if (::dup3(descriptor, number_, O_CLOEXEC) < 0) return -1;
  ::close(descriptor);
  return number_;
}

int LinkDescriptors::Slot::vacate() {
  Pool& p = pool();
  int moved = ::fcntl(number_, F_DUPFD_CLOEXEC, kSelectLimit);
  if (moved < 0) moved = ::fcntl(number_, F_DUPFD_CLOEXEC, 0);
  const int move_error = errno;
  MutexLock lock(p.mutex);
  const int placeholder = p.placeholder_descriptor();
  // dup3 closes what was on the number and puts the placeholder there in
  // one step: no other thread's open() or accept() can take the number.
  if (placeholder < 0 || ::dup3(placeholder, number_, O_CLOEXEC) < 0) {
    const int error = errno;
    if (moved >= 0) ::close(moved);
    ::close(number_);
    --p.capacity;
    --p.in_use;
    number_ = -1;
    errno = error;
    return -1;
  }
  if (moved < 0) {
    errno = move_error;
    return -1;
  }
  return moved;
}

void LinkDescriptors::Slot::release() {
  if (number_ < 0) return;
  Pool& p = pool();
  MutexLock lock(p.mutex);
  p.free_numbers.push_back(number_);
  --p.in_use;
  number_ = -1;
  p.notify_freed();
}

}  // namespace smd::poll
