/*
 * Bounces bytes over raw pseudo-terminals to time the bare cost of poll, read and write. Every
 * line gets two threads: the slave side writes a request and waits for the response, the master
 * side waits for the request and answers, so only one frame is under way at a time. The threads
 * hold plain descriptor numbers and a reference to their line's broken flag, so the lines and
 * flags must outlive them; the flags decide the outcome after the joins.
 */
#include "bench/pty_ping_pong.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr int kRequestBytes = 8;
constexpr int kResponseBytes[3] = {9, 69, 41};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // Leaves -1 behind so that the moved-from object closes nothing; the vector of lines moves its
  // elements when it grows.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("pty ping-pong: " + what + ": " + std::strerror(errno));
}

struct Line {
  Fd master;
  Fd slave;
};

Line open_line() {
  Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
    fail("cannot open a pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master.get(), name, sizeof name) != 0) fail("cannot name the pseudo-terminal");
  Fd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios settings{};
  if (slave.get() < 0 || tcgetattr(slave.get(), &settings) != 0)
    fail(std::string("cannot open ") + name);
  // Raw mode matters: the frames hold no newline, so line-buffered input would never hand them
  // over, and echo would send response bytes back to the master as if they were requests.
  cfmakeraw(&settings);
  if (tcsetattr(slave.get(), TCSANOW, &settings) != 0)
    fail(std::string("cannot make ") + name + " raw");
  return Line{std::move(master), std::move(slave)};
}

// False when the line broke; the benchmark then reports no rate.
bool read_exactly(int fd, char* buffer, int count) {
  int got = 0;
  while (got < count) {
    pollfd ready{fd, POLLIN, 0};
    // Five seconds per wait, not per frame. It is also how a side gets out once its partner has
    // given up and sends nothing more.
    if (poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t n = read(fd, buffer + got, static_cast<std::size_t>(count - got));
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) got += static_cast<int>(n);
  }
  return true;
}

bool write_all(int fd, const char* buffer, int count) {
  return write(fd, buffer, static_cast<std::size_t>(count)) == count;
}

}  // namespace

double pty_ping_pong_rounds_per_s(int pairs, std::uint64_t rounds_per_pair) {
  if (pairs < 1) throw std::invalid_argument("pty ping-pong: needs at least one line");
  std::vector<Line> lines;
  for (int i = 0; i < pairs; ++i) lines.push_back(open_line());
  // Set by either side of a line that broke; the other side then gives up too.
  std::vector<std::atomic<bool>> broken(static_cast<std::size_t>(pairs));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    const int master = lines[static_cast<std::size_t>(i)].master.get();
    const int slave = lines[static_cast<std::size_t>(i)].slave.get();
    std::atomic<bool>& line_broken = broken[static_cast<std::size_t>(i)];
    threads.emplace_back([master, rounds_per_pair, &line_broken] {
      char buffer[128] = {};
      // Both sides count frames on their own and so agree on each response's size: two rounds are
      // frames 0 to 5, answered with 9, 69, 41, 9, 69 and 41 bytes.
      for (std::uint64_t frame = 0; frame < 3 * rounds_per_pair && !line_broken; ++frame) {
        if (!read_exactly(master, buffer, kRequestBytes) ||
            !write_all(master, buffer, kResponseBytes[frame % 3])) {
          line_broken = true;
        }
      }
    });
    threads.emplace_back([slave, rounds_per_pair, &line_broken] {
      char buffer[128] = {};
      for (std::uint64_t frame = 0; frame < 3 * rounds_per_pair && !line_broken; ++frame) {
        if (!write_all(slave, buffer, kRequestBytes) ||
            !read_exactly(slave, buffer, kResponseBytes[frame % 3])) {
          line_broken = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (int i = 0; i < pairs; ++i) {
    if (broken[static_cast<std::size_t>(i)]) {
      throw std::runtime_error("pty ping-pong: a line stopped answering");
    }
  }
  // Four lines of 1000 rounds in 2 s give 4 * 1000 / 2 = 2000.
  return static_cast<double>(pairs) * static_cast<double>(rounds_per_pair) / seconds;
}

}  // namespace bench
