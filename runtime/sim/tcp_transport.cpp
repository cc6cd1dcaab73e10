/*
 * Serves Modbus TCP clients from one poll loop. watch() lists the listener first and then the
 * clients in order, and serve() finds each result by that position, so clients_ must not change
 * between the two calls. A ready client has one request received and answered per pass.
 */
#include "sim/tcp_transport.h"

#include "base/errors.h"
#include "sim/tcp_listener.h"

namespace smd::sim {

namespace {

constexpr std::size_t kMaxTcpClients = 16;

class TcpTransport final : public SimTransport {
 public:
  TcpTransport(const std::string& host, int port)
      : ctx_(modbus_new_tcp("127.0.0.1", 0)), listener_(host, port) {
    if (!ctx_) throw TransportError(os_error("cannot create a Modbus TCP context"));
  }

  Framing framing() const override { return Framing::tcp; }

  void watch(std::vector<pollfd>& fds) const override {
    fds.push_back({listener_.fd(), POLLIN, 0});
    for (const Client& client : clients_) fds.push_back({client.fd.get(), POLLIN, 0});
  }

  void serve(const pollfd* ready, SlaveSet& slaves, const WakeUp& wake) override {
    std::size_t kept = 0;
    // Kept clients move down over dropped ones: of A, B and C with B dropped, C lands in slot 1
    // and kept ends at 2.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const bool keep = ready[1 + i].revents == 0 || serve_client(clients_[i], slaves, wake);
      if (keep) clients_[kept++] = std::move(clients_[i]);
    }
    clients_.resize(kept);
    // Accepting comes after the client loop because a new connection has no entry in ready yet.
    // With 16 clients it is still accepted, which takes it off the queue, but it is not kept.
    if (ready[0].revents & POLLIN) {
      UniqueFd client = listener_.accept();
      if (client.get() >= 0 && clients_.size() < kMaxTcpClients) {
        clients_.push_back(Client{std::move(client), false});
      }
    }
  }

  void reopen() override { clients_.clear(); }

  int port() const override { return listener_.port(); }

 private:
  struct Client {
    UniqueFd fd;
    bool silent = false;  // half-open: its requests are read and never answered
  };

  // Receives and answers one request; false if the connection should go.
  bool serve_client(Client& client, SlaveSet& slaves, const WakeUp& wake) {
    modbus_set_socket(ctx_.get(), client.fd.get());
    std::uint8_t request[MODBUS_MAX_ADU_LENGTH];
    const int length = modbus_receive(ctx_.get(), request);
    if (length <= 0) return false;
    return answer_on_socket(client.fd.get(), client.silent, slaves, request, length, wake);
  }

  ModbusPtr ctx_;  // receives requests
  TcpListener listener_;
  std::vector<Client> clients_;
};

}  // namespace

std::unique_ptr<SimTransport> open_tcp_transport(const std::string& host, int port) {
  return std::make_unique<TcpTransport>(host, port);
}

}  // namespace smd::sim
