/*
 * Serves Modbus RTU frames to several TCP clients at once. watch() lists the listener first and
 * then the clients in order, and serve() reads the poll results by those positions, so the client
 * list must stay unchanged between the two calls. Each client has its own receiver, as frame state
 * lasts between reads.
 */
#include "sim/rtu_over_tcp_transport.h"

#include <vector>

#include "sim/rtu_receiver.h"
#include "sim/tcp_listener.h"

namespace smd::sim {

namespace {

constexpr std::size_t kMaxClients = 16;

class RtuOverTcpTransport final : public SimTransport {
 public:
  RtuOverTcpTransport(const std::string& host, int port) : listener_(host, port) {}

  Framing framing() const override { return Framing::rtu; }

  void watch(std::vector<pollfd>& fds) const override {
    fds.push_back({listener_.fd(), POLLIN, 0});
    for (const auto& client : clients_) fds.push_back({client->fd.get(), POLLIN, 0});
  }

  void serve(const pollfd* ready, SlaveSet& slaves, const WakeUp& wake) override {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // A hang-up counts as an event too, so the receiver gets to find the closed stream. Kept
      // clients close up in order: of three with the second gone, the third moves to slot 1 and
      // two remain.
      const bool keep = ready[1 + i].revents == 0 || serve_client(*clients_[i], slaves, wake);
      if (keep) clients_[kept++] = std::move(clients_[i]);
    }
    clients_.resize(kept);
    if (ready[0].revents & POLLIN) {
      // Accepted after the loop, as a new client has no entry in `ready` yet. With sixteen clients
      // held, the connection is accepted but not kept.
      UniqueFd accepted = listener_.accept();
      if (accepted.get() >= 0 && clients_.size() < kMaxClients) {
        clients_.push_back(std::make_unique<Client>(std::move(accepted)));
      }
    }
  }

  // The listener stays open, so masters can reconnect on the same port.
  void reopen() override { clients_.clear(); }

  int port() const override { return listener_.port(); }

 private:
  struct Client {
    explicit Client(UniqueFd accepted) : fd(std::move(accepted)) {}
    UniqueFd fd;
    RtuReceiver receiver{RtuReceiver::Stream::socket};
    bool silent = false;  // half-open: its requests are read and never answered
  };

  // Receives and answers one request; false if the connection should go.
  bool serve_client(Client& client, SlaveSet& slaves, const WakeUp& wake) {
    std::uint8_t request[MODBUS_MAX_ADU_LENGTH];
    const int length = client.receiver.receive(client.fd.get(), slaves, request);
    if (length < 0) return false;
    if (length == 0) return true;
    return answer_on_socket(client.fd.get(), client.silent, slaves, request, length, wake);
  }

  TcpListener listener_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace

std::unique_ptr<SimTransport> open_rtu_over_tcp_transport(const std::string& host, int port) {
  return std::make_unique<RtuOverTcpTransport>(host, port);
}

}  // namespace smd::sim
