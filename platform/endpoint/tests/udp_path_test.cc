// The UDP path's own sockets and sends: the kernel never fragments what they send, and a batch
// in which the kernel refuses one peer's datagram still delivers every other peer's.
#include "udp_path.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::endpoint::detail {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;

TEST(UdpPath, sockets_set_the_do_not_fragment_bit_for_either_family) {
  asio::io_context io;
  struct Case {
    asio::ip::address address;
    int level;
    int option;
    int probe;
  };
  const Case cases[] = {
      {asio::ip::address_v4::loopback(), IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE},
      {asio::ip::address_v6::loopback(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE},
  };
  for (const Case& c : cases) {
    auto socket = open_udp_socket(io.get_executor(), Udp::endpoint(c.address, 0), false);
    if (!socket && c.address.is_v6()) continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(socket) << c.address.to_string();
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(socket->native_handle(), c.level, c.option, &value, &len), 0);
    EXPECT_EQ(value, c.probe) << c.address.to_string();
  }
}

// What arrived at `socket`, in order, without waiting: on loopback a send has delivered its
// datagrams before it returns.
std::vector<std::string> drain(Udp::socket& socket) {
  std::vector<std::string> got;
  char buf[2048];
  for (;;) {
    const auto n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return got;
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

TEST(UdpPath, a_datagram_refused_for_its_peer_costs_no_other_datagram_of_the_batch) {
  asio::io_context io;
  Udp::socket peer(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Address to_peer = Address::from(peer.local_endpoint());
  // Without SO_BROADCAST the kernel refuses this address at once (EACCES).
  const Address refused =
      Address::from(Udp::endpoint(asio::ip::address_v4::broadcast(), peer.local_endpoint().port()));

  // Each case: who each datagram goes to (true: the peer). Sizes grow, so that no two
  // datagrams to the peer share one segmented send, except where a case says so.
  struct Case {
    const char* name;
    std::vector<bool> to_peer;
    bool equal_sizes = false;
  };
  const Case cases[] = {
      {"refused first", {false, true, true, true}},
      {"refused between", {true, false, true, true}},
      {"refused last", {true, true, true, false}},
      {"several refused", {false, true, false, false, true}},
      {"a refused run of equal datagrams", {true, false, false, false, true}, true},
  };
  for (const Case& c : cases) {
    auto socket = open_udp_socket(io.get_executor(),
                                  Udp::endpoint(asio::ip::address_v4::loopback(), 0), false);
    ASSERT_TRUE(socket);
    UdpPath path(0, std::move(*socket), false);
    std::vector<std::uint8_t> buffer;
    std::vector<Path::Outgoing> packets;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.to_peer.size(); ++i) {
      const std::size_t size = c.equal_sizes ? 100 : 100 + i;
      const std::string payload(size, static_cast<char>('a' + i));
      packets.push_back(Path::Outgoing{c.to_peer[i] ? to_peer : refused,
                                       static_cast<std::uint32_t>(buffer.size()),
                                       static_cast<std::uint32_t>(size)});
      buffer.insert(buffer.end(), payload.begin(), payload.end());
      if (c.to_peer[i]) expected.push_back(payload);
    }
    path.send_batch(buffer.data(), packets);
    EXPECT_EQ(drain(peer), expected) << c.name;
    path.close();
  }
}

}  // namespace
}  // namespace platform::endpoint::detail
