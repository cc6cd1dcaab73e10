#include "sim/pty_transport.h"

#include <fcntl.h>
#include <modbus/modbus-rtu.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "sim/rtu_receiver.h"

namespace smd::sim {

namespace {

// One end of a pseudo-terminal line. The simulator keeps the slave side open
// too: otherwise the master side reads EIO whenever no master is attached.
struct PtyLine {
  UniqueFd master;
  UniqueFd slave;
  std::string device;
};

PtyLine open_pty_line() {
  PtyLine line;
  line.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (line.master.get() < 0) throw TransportError(os_error("cannot open a pseudo-terminal"));
  if (grantpt(line.master.get()) != 0 || unlockpt(line.master.get()) != 0) {
    throw TransportError(os_error("cannot unlock a pseudo-terminal"));
  }
  char name[128];
  if (ptsname_r(line.master.get(), name, sizeof name) != 0) {
    throw TransportError(os_error("cannot name the pseudo-terminal's device"));
  }
  line.device = name;
  line.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (line.slave.get() < 0) throw TransportError(os_error("cannot open " + line.device));
  // Echo or canonical line editing would hand a master's own request back to
  // it or hold bytes back until a newline; frames must pass unchanged.
  termios tios{};
  if (tcgetattr(line.slave.get(), &tios) != 0) {
    throw TransportError(os_error("cannot read the line settings of " + line.device));
  }
  cfmakeraw(&tios);
  if (tcsetattr(line.slave.get(), TCSANOW, &tios) != 0) {
    throw TransportError(os_error("cannot make " + line.device + " a raw line"));
  }
  return line;
}

std::string link_target(const std::string& link) {
  char target[256];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// Makes `link` point at `target`. symlink() itself refuses a path that
// exists, so two simulators starting at once cannot both get it.
void make_link(const std::string& link, const std::string& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return;
    if (errno != EEXIST) throw TransportError(os_error("pty link " + link + ": cannot create it"));
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0) continue;  // gone meanwhile: try again
    if (!S_ISLNK(status.st_mode)) {
      throw TransportError("pty link " + link +
                           ": exists and is not a symbolic link; remove it or name another path");
    }
    struct stat pointed {};
    if (::stat(link.c_str(), &pointed) == 0 || errno != ENOENT) {
      throw TransportError("pty link " + link + ": already exists and points at " +
                           link_target(link) +
                           ", perhaps another simulator's line; stop that simulator, or remove "
                           "the link if nothing serves it, or name another path");
    }
    // The line it named is gone with the simulator that made it.
    ::unlink(link.c_str());
  }
  throw TransportError("pty link " + link +
                       ": made by someone else while starting; name another path");
}

// Points this simulator's own `link` from `from` to `to`, atomically, so a
// master never finds it missing.
void repoint_link(const std::string& link, const std::string& from, const std::string& to) {
  if (link_target(link) != from) {
    throw TransportError("pty link " + link + ": no longer points at this simulator's line " +
                         from + "; left as it is");
  }
  const std::string temporary = link + "." + std::to_string(::getpid()) + ".new";
  ::unlink(temporary.c_str());
  if (::symlink(to.c_str(), temporary.c_str()) != 0) {
    throw TransportError(os_error("pty link " + link + ": cannot create " + temporary));
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const std::string message = os_error("pty link " + link + ": cannot replace it");
    ::unlink(temporary.c_str());
    throw TransportError(message);
  }
}

class PtyTransport final : public SimTransport {
 public:
  explicit PtyTransport(const std::string& link_path) : link_path_(link_path) {
    line_ = open_pty_line();
    if (!link_path_.empty()) {
      make_link(link_path_, line_.device);
      link_made_ = true;
    }
  }

  ~PtyTransport() override {
    if (link_made_ && link_target(link_path_) == line_.device) ::unlink(link_path_.c_str());
  }

  Framing framing() const override { return Framing::rtu; }

  void watch(std::vector<pollfd>& fds) const override {
    fds.push_back({line_.master.get(), POLLIN, 0});
  }

  void serve(const pollfd* ready, SlaveSet& slaves, const WakeUp& wake) override {
    if ((ready[0].revents & POLLIN) == 0) {
      // Cannot happen while the slave side is held open; stop rather than spin.
      if (ready[0].revents != 0)
        throw TransportError("simulator line " + line_.device + " hung up");
      return;
    }
    std::uint8_t request[MODBUS_MAX_ADU_LENGTH];
    const int length = receiver_.receive(line_.master.get(), slaves, request);
    if (length <= 0) return;
    const Answer answer = slaves.respond(request, length);
    if (answer.delivery == Answer::Delivery::none || answer.delivery == Answer::Delivery::silence) {
      return;
    }
    // Answers a departed master never read would reach the next master
    // first; drop them before answering, unless a fault left them there on
    // purpose. Only when some are waiting: an unconditional flush of a pty
    // now and then eats bytes still in flight.
    int waiting = 0;
    if (!stale_on_purpose_ && ioctl(line_.slave.get(), TIOCINQ, &waiting) == 0 && waiting > 0) {
      tcflush(line_.slave.get(), TCIFLUSH);
    }
    stale_on_purpose_ = answer.delivery != Answer::Delivery::now;
    const int fd = line_.master.get();
    deliver(answer, wake, [fd](const std::uint8_t* bytes, std::size_t size) {
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    });
  }

  void reopen() override {
    // The new line is opened before the old one closes, so it gets another device.
    PtyLine fresh = open_pty_line();
    if (link_made_) repoint_link(link_path_, line_.device, fresh.device);
    receiver_.reset();
    line_ = std::move(fresh);
    stale_on_purpose_ = false;
  }

  std::string device() const override { return link_path_.empty() ? line_.device : link_path_; }

 private:
  std::string link_path_;
  bool link_made_ = false;
  PtyLine line_;
  RtuReceiver receiver_{RtuReceiver::Stream::tty};
  bool stale_on_purpose_ = false;  // the last answer was late, doubled or dripped
};

}  // namespace

std::unique_ptr<SimTransport> open_pty_transport(const std::string& link_path) {
  return std::make_unique<PtyTransport>(link_path);
}

}  // namespace smd::sim
