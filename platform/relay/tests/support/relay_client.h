// A raw relay client for tests: the HTTP upgrade (plain or TLS, no certificate checks), the
// frame codec and the key proof, with every read bounded in time. One client is used by one
// coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/relay/policy.h"
#include "platform/relay/protocol.h"

namespace platform::relay::testing {

struct OwnedFrame {
  FrameType type;
  std::vector<std::uint8_t> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

enum class ReadError { closed, timed_out, bad_frame };
std::string_view message(ReadError error);

struct ClientOptions {
  Headers extra_headers;
  bool tls = false;
  // The URL the key proof names; by default the one the client dialled (served_url of the
  // address it connects to).
  std::optional<std::string> dialled;
  // The local address to connect from, for a test with several sources on loopback.
  std::optional<boost::asio::ip::address> from;
  // A small receive buffer, fixed before connecting: a client that stops reading backs the
  // relay's writes up after little data.
  bool small_receive_buffer = false;
};

class RelayTestClient {
 public:
  // Connects and upgrades; the error is the connection's failure or the non-101 status line.
  static boost::asio::awaitable<tl::expected<std::unique_ptr<RelayTestClient>, std::string>>
  connect(boost::asio::ip::tcp::endpoint at, ClientOptions options = {});

  // Connects and proves `key`; throws unless the relay admitted it.
  static boost::asio::awaitable<std::unique_ptr<RelayTestClient>> join(
      boost::asio::ip::tcp::endpoint at, const crypto::Ed25519KeyPair& key,
      ClientOptions options = {});

  // The whole key proof: the challenge, ClientAuth signed with `key` over the dialled URL,
  // then the verdict. Refused: the error is the relay's reason text.
  boost::asio::awaitable<tl::expected<void, std::string>> authenticate(
      const crypto::Ed25519KeyPair& key);

  boost::asio::awaitable<tl::expected<Challenge, std::string>> read_challenge();
  boost::asio::awaitable<bool> send(FrameType type, std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> body = {});
  boost::asio::awaitable<bool> send_raw(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<bool> send_packet(const Key& to, std::span<const std::uint8_t> datagram);
  // The next frame; Pings are answered and skipped unless `pings` is set.
  boost::asio::awaitable<tl::expected<OwnedFrame, ReadError>> read(
      std::chrono::milliseconds timeout = std::chrono::seconds(5), bool pings = false);
  // True once the relay has closed the connection (within `timeout`); frames are skipped and
  // Pings left unanswered.
  boost::asio::awaitable<bool> wait_closed(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The URL the key proof names.
  const std::string& dialled() const { return dialled_; }

  // An abortive close: the relay sees a reset.
  void reset();
  void close();

  RelayTestClient(boost::asio::ip::tcp::socket socket,
                  std::unique_ptr<boost::asio::ssl::context> tls);

 private:
  boost::asio::ip::tcp::socket& socket();
  template <class Op>
  auto with_stream(Op& op);

  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  boost::asio::steady_timer timer_;
  FrameReader reader_;
  std::string leftover_;
  std::string dialled_;
};

// A self-signed P-256 certificate for "localhost", loaded into a server context; `san`, when
// given, is its subjectAltName in OpenSSL's notation ("IP:127.0.0.1"). Returns the
// certificate as PEM, for a client that must trust it.
std::string use_self_signed_certificate(boost::asio::ssl::context& context,
                                        const char* san = nullptr);

}  // namespace platform::relay::testing
