/*
 * Relays UDP datagrams through a single loopback socket that faces both sides: what comes from the
 * server's address goes to the client, and what comes from elsewhere goes to the server. The
 * constructor binds the socket and learns its port before it starts the thread, which then loops
 * in run() until the destructor sets the stop flag and joins it. The random generator, the learned
 * client address and the held datagram are locals of that loop, so they need no locking.
 */
#include "support/lossy_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace platform::endpoint::testing {

LossyProxy::LossyProxy(boost::asio::ip::udp::endpoint server, double drop, double reorder,
                       std::uint32_t seed)
    : server_(server), drop_(drop), reorder_(reorder), seed_(seed) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // The bind left the port at 0, so the kernel chose one; getsockname has written it into `sa`.
  address_ =
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(sa.sin_port));
  thread_ = std::thread([this] { run(); });
}

LossyProxy::~LossyProxy() {
  stop_ = true;
  // Joining before the close keeps the loop from using a closed descriptor. The 20 ms poll timeout
  // lets an idle loop notice the flag.
  thread_.join();
  ::close(fd_);
}

void LossyProxy::run() {
  std::mt19937 rng(seed_);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::optional<boost::asio::ip::udp::endpoint> client;
  struct Held {
    std::vector<std::uint8_t> data;
    boost::asio::ip::udp::endpoint to;
  };
  std::optional<Held> held;  // a datagram kept back to go out after the next one
  std::vector<std::uint8_t> buf(65536);
  auto send = [&](const std::uint8_t* d, std::size_t n, const boost::asio::ip::udp::endpoint& to) {
    ::sendto(fd_, d, n, 0, to.data(), to.size());
  };
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (held) {  // nothing followed: let it go
        send(held->data.data(), held->data.size(), held->to);
        held.reset();
      }
      continue;
    }
    boost::asio::ip::udp::endpoint from;
    socklen_t fromlen = from.capacity();
    auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &fromlen);
    if (n <= 0) continue;
    from.resize(fromlen);
    boost::asio::ip::udp::endpoint to;
    if (from == server_) {
      // Until a first datagram has come from the client, there is no address to deliver to.
      if (!client) continue;
      to = *client;
    } else {
      if (!client) client = from;
      to = server_;
    }
    if (coin(rng) < drop_) {
      ++dropped_;
      continue;
    }
    // One datagram is held at a time: with A held, B goes out first and A right after it.
    if (!held && coin(rng) < reorder_) {
      ++reordered_;
      held = Held{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), to};
      continue;
    }
    send(buf.data(), static_cast<std::size_t>(n), to);
    if (held) {
      send(held->data.data(), held->data.size(), held->to);
      held.reset();
    }
  }
}

}  // namespace platform::endpoint::testing
