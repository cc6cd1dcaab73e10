#include "poll/link_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace smd_runtime {

static_assert(LinkDescriptors::kSelectLimit == FD_SETSIZE,
              "the reserved numbers must be usable by select()");

namespace {

// A link waiting for a slot looks at its stop and tries to reserve a number
// again this often; a released slot wakes one waiter at once.
constexpr auto kStopCheckSlice = std::chrono::milliseconds(50);

// How long a pool whose low numbers are all taken waits before it tries
// to reserve one again.
constexpr auto kLowNumberRetry = std::chrono::seconds(1);

bool is_shortage(int error) { return error == EMFILE || error == ENFILE; }

struct Pool {
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<int> free_numbers;
  std::size_t capacity = 0;
  std::size_t in_use = 0;
  int placeholder = -1;  // /dev/null, duplicated onto vacated numbers
  // After every low number was found taken, growing is not tried again
  // before this: the many links that share a full pool while they wait
  // would otherwise open and close a descriptor each, every slice.
  std::chrono::steady_clock::time_point no_low_number_until{};

  // Holds one more low number: 0, or why not: ERANGE when none below the
  // limit is free, errno (EMFILE, ENFILE) when no descriptor can be opened
  // at all. Neither is taken as final: numbers and descriptors come free
  // again.
  int grow() {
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

  int placeholder_descriptor() {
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
  std::lock_guard<std::mutex> lock(p.mutex);
  p.placeholder_descriptor();
  p.no_low_number_until = {};
  while (p.capacity < wanted && p.grow() == 0) {
  }
  p.freed.notify_all();
  return p.capacity;
}

std::size_t LinkDescriptors::capacity() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.capacity;
}

std::size_t LinkDescriptors::in_use() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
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
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  // Made now, while descriptors are likely free: vacate() needs it.
  p.placeholder_descriptor();
  const auto shortage_deadline = std::chrono::steady_clock::now() + kShortageWait;
  while (true) {
    if (!p.free_numbers.empty()) {
      const int number = p.free_numbers.back();
      p.free_numbers.pop_back();
      ++p.in_use;
      return Slot(number);
    }
    const int grown = p.grow();
    if (grown == 0) continue;
    if (grown == ERANGE && p.capacity == 0) {
      errno = ERANGE;
      return Slot();
    }
    if (stop != nullptr && stop->stop_requested()) return Slot();
    if (is_shortage(grown) && std::chrono::steady_clock::now() >= shortage_deadline) {
      errno = grown;
      return Slot();
    }
    p.freed.wait_for(lock, kStopCheckSlice);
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
  std::lock_guard<std::mutex> lock(p.mutex);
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
  std::lock_guard<std::mutex> lock(p.mutex);
  p.free_numbers.push_back(number_);
  --p.in_use;
  number_ = -1;
  p.freed.notify_one();
}

}  // namespace smd_runtime
