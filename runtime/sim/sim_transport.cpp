/*
 * Sends an answer the slaves have built with the timing and repetition it asks for.
 * answer_on_socket() fetches the answer and deliver() writes it through a callback; slow
 * deliveries wait in WakeUp::sleep_for(), which a poke or a stop cuts short.
 */
#include "sim/sim_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "sim/tcp_listener.h"

namespace smd::sim {

WakeUp::WakeUp(const StopSource& stop) : stop_(stop) {
  int fds[2];
  // Non-blocking at both ends: poke() must not hang on a full pipe, and drain() ends when a read
  // finds it empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw TransportError(os_error("cannot create the simulator's wake-up pipe"));
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
}

void WakeUp::poke() const {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(write_.get(), &byte, 1);
}

void WakeUp::drain() const {
  char drained[64];
  while (::read(read_.get(), drained, sizeof drained) > 0) {
  }
}

// The pipe is not read here, so after a poke further waits also return false until drain() empties
// it.
bool WakeUp::sleep_for(int ms) const {
  pollfd fds[2] = {{read_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno == EINTR) continue;  // the delay restarts; a signal is no reason to hurry
    return n == 0;
  }
}

void SimTransport::deliver(const Answer& answer, const WakeUp& wake,
                           const std::function<bool(const std::uint8_t*, std::size_t)>& write) {
  const std::vector<std::uint8_t>& frame = answer.frame;
  switch (answer.delivery) {
    case Answer::Delivery::none:
    case Answer::Delivery::silence:
      return;
    case Answer::Delivery::now:
      write(frame.data(), frame.size());
      return;
    case Answer::Delivery::late:
      if (wake.sleep_for(answer.delay_ms)) write(frame.data(), frame.size());
      return;
    case Answer::Delivery::twice:
      if (write(frame.data(), frame.size())) write(frame.data(), frame.size());
      return;
    case Answer::Delivery::drip:
      for (std::size_t i = 0; i < frame.size(); ++i) {
        // The wait goes between bytes: 8 bytes at 20 ms take 7 waits, 140 ms. A wait cut short
        // leaves the rest of the frame unsent.
        if (i > 0 && !wake.sleep_for(answer.delay_ms)) return;
        if (!write(frame.data() + i, 1)) return;
      }
      return;
  }
}

bool SimTransport::answer_on_socket(int fd, bool& silent, SlaveSet& slaves,
                                    const std::uint8_t* request, int length, const WakeUp& wake) {
  // Checked before respond(), so requests on a silent connection are not counted and draw no
  // fault.
  if (silent) return true;
  const Answer answer = slaves.respond(request, length);
  if (answer.delivery == Answer::Delivery::silence) {
    silent = true;
    return true;
  }
  // Stays true if nothing is written, so a request left unanswered does not end the connection.
  bool alive = true;
  deliver(answer, wake, [fd, &alive](const std::uint8_t* bytes, std::size_t size) {
    return alive = send_all(fd, bytes, size);
  });
  return alive;
}

}  // namespace smd::sim
