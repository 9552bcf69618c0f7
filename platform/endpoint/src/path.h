// Packet input and output. A Path carries datagrams between this endpoint and peers; today
// that is a UDP socket, later a relay connection sits beside it behind the same interface.
// Paths are driven under the endpoint mutex; the receive loop calls Core::on_datagram.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace platform::endpoint::detail {

namespace asio = boost::asio;

// A socket address as ngtcp2 wants it, with stable storage.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static Address from(const asio::ip::udp::endpoint& ep) {
    Address a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  asio::ip::udp::endpoint endpoint() const {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), len}; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

class Path {
 public:
  virtual ~Path() = default;
  virtual const Address& local() const = 0;
  // Best effort: a datagram that cannot be sent now is dropped; QUIC recovers.
  virtual void send(const Address& remote, std::span<const std::uint8_t> datagram) = 0;
  // `count` datagrams to one peer, the i-th at base + i * stride with length lens[i].
  virtual void send_many(const Address& remote, const std::uint8_t* base, std::size_t stride,
                         const std::size_t* lens, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) send(remote, {base + i * stride, lens[i]});
  }
  virtual void close() = 0;
};

struct Core;

class UdpPath final : public Path {
 public:
  UdpPath(asio::any_io_executor ex, asio::ip::udp::socket socket);
  const Address& local() const override { return local_; }
  void send(const Address& remote, std::span<const std::uint8_t> datagram) override;
  void send_many(const Address& remote, const std::uint8_t* base, std::size_t stride,
                 const std::size_t* lens, std::size_t count) override;
  void close() override;
  // Starts the receive loop; it holds `core` alive until the socket is closed.
  void start(std::shared_ptr<Core> core);
  asio::ip::udp::endpoint local_endpoint() const { return local_.endpoint(); }

 private:
  void receive(std::shared_ptr<Core> core);
  asio::ip::udp::socket socket_;
  Address local_;
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kSlot = 65536;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kBatch * kSlot);
  asio::ip::udp::endpoint from_;
  bool closed_ = false;
};

}  // namespace platform::endpoint::detail
