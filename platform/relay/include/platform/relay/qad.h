// QUIC address discovery: a QUIC listener (TLS 1.3, ALPN kQadAlpn) that tells each client the
// address its packets came from, and the client that asks it. The answer is one
// unidirectional stream from the server: family (1 byte, 4 or 6), the address bytes, the port
// (2 bytes, big-endian), then FIN.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"

namespace platform::relay {

inline constexpr std::string_view kQadAlpn = "vorn-qad/1";

// The certificate chain and its key, PEM-encoded, as the server presents them; the key lives
// in memory that is wiped when it goes.
struct CertifiedKeyPem {
  std::string chain_pem;
  platform::crypto::SecretString key_pem;
};
// Asked on every handshake, so a renewed certificate is used at once. A source hands out the
// same object for as long as its certificate is unchanged: the server builds its TLS
// credentials again only when the object changes. Nothing: the handshake fails.
using CertificateSource = std::function<std::shared_ptr<const CertifiedKeyPem>()>;

struct QadConfig {
  boost::asio::ip::udp::endpoint bind;
  CertificateSource certificate;
};

class QadServer {
 public:
  virtual ~QadServer() = default;
  static tl::expected<std::unique_ptr<QadServer>, std::string> bind(
      boost::asio::any_io_executor executor, QadConfig config);
  virtual boost::asio::ip::udp::endpoint local_endpoint() const = 0;
  virtual void close() = 0;
};

struct QadQuery {
  boost::asio::ip::udp::endpoint server;
  // The name the server's certificate must carry, verified against the system trust store
  // (SSL_CERT_FILE honoured).
  std::string server_name;
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
  // Sent from this local address when set: the socket joins that port with SO_REUSEPORT and
  // connects to the server, so the answer describes the mapping of an endpoint's own socket.
  std::optional<boost::asio::ip::udp::endpoint> local;
};

// The address the server saw this client's packets come from.
boost::asio::awaitable<tl::expected<boost::asio::ip::udp::endpoint, std::string>> discover_address(
    boost::asio::any_io_executor executor, QadQuery query);

}  // namespace platform::relay
