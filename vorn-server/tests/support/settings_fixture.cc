/*
 * Builds settings texts from fixed TOML pieces, and finds the example directory and an unused port
 * for tests that need them.
 */
#include "support/settings_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vorn::server::testing {

// In TOML a key belongs to the last header above it, so `extra` goes in before
// [server.coordinator]. The line break after it means it needs none of its own.
std::string full_server_settings(const std::string& extra) {
  return R"(rooms = "managed"
[server]
origin = "https://chat.example.org"
https_bind = "0.0.0.0:443"
)" + extra +
         R"(
[server.coordinator]
bind = "0.0.0.0:7842"
public_port = 7842
[server.certificates.manual]
cert = "tls/cert.pem"
key = "tls/key.pem"
[server.relay]
max_connections = 512
bytes_per_second = 1048576
burst_bytes = 4194304
[server.relay.qad]
bind = "0.0.0.0:7843"
public_port = 7843
[server.pkarr]
capacity = 100000
retention_seconds = 86400
requests_per_second = 100
max_in_flight = 64
[server.relays]
include_defaults = false
[[server.relays.servers]]
url = "https://relay.example.net"
quic_port = 7844
[[server.discovery.servers]]
url = "https://pkarr.example.net/pkarr"
)";
}

std::string managed(const std::string& body) { return "rooms = \"managed\"\n" + body; }

std::filesystem::path examples_directory() {
  // Four steps up from vorn-server/tests/support/settings_fixture.cc lead to the directory that
  // holds vorn-server, so moving this file changes the result.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "examples";
}

std::uint16_t free_loopback_port(bool tcp) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  if (tcp) {
    // Port 0 lets the system choose. The socket closes on return, which frees the port for the
    // caller.
    ip::tcp::acceptor socket(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    return socket.local_endpoint().port();
  }
  ip::udp::socket socket(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

}  // namespace vorn::server::testing
