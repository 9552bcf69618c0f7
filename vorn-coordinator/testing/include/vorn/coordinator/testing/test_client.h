// A device for tests and benchmarks: its own endpoint and Ed25519 key, one QUIC connection to a
// host, one control stream, framed protobuf messages both ways, exactly as a device speaks.
// A background reader (on a strand of its own) decodes every ServerMessage into an inbox that
// `next` and `wait_for` take from; it can be paused to play a client that stops reading. The
// client is used by one coroutine at a time; dropping it closes its connection.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/endpoint/endpoint.h"
#include "vorn/control/v0/control.pb.h"
#include "vorn/core/identifier.h"

namespace vorn::coordinator::testing {

namespace pb = ::vorn::control::v0;
using namespace std::chrono_literals;

struct ClientOptions {
  std::optional<std::array<std::uint8_t, 32>> seed;  // the device key; random when absent
  std::string alpn = "vorn/control/0";
  platform::endpoint::Limits limits;  // the client's own windows (a small one stalls the host)
  // The loopback address the client sends from (another one plays a device elsewhere).
  boost::asio::ip::address local_address = boost::asio::ip::address_v4::loopback();
  // Keeps the kernel's receive time of each datagram, for last_arrival().
  bool receive_timestamps = false;
};

// How the reader saw the stream end.
enum class StreamEnd { open, finished, failed };

class TestClient {
 public:
  // A new endpoint on 127.0.0.1 and one connection to `host`.
  static boost::asio::awaitable<tl::expected<TestClient, std::string>> connect(
      boost::asio::any_io_executor executor, platform::endpoint::EndpointAddr host,
      ClientOptions options);
  // (No default arguments on coroutines: g++ 12 mishandles them.)
  static boost::asio::awaitable<tl::expected<TestClient, std::string>> connect(
      boost::asio::any_io_executor executor, platform::endpoint::EndpointAddr host) {
    return connect(std::move(executor), std::move(host), ClientOptions{});
  }

  TestClient(TestClient&&) noexcept;
  TestClient& operator=(TestClient&&) noexcept;
  ~TestClient();

  core::DeviceId device_id() const;
  const platform::endpoint::Connection& connection() const;

  // Opens the control stream and starts the reader. Nothing reaches the host before a first
  // write: a stream appears to the peer with its first bytes.
  boost::asio::awaitable<bool> open_stream();

  // Framed like a device frames: frames of at most 256 KiB.
  boost::asio::awaitable<bool> send(const pb::ClientMessage& message);
  // One frame with the given continuation flag.
  boost::asio::awaitable<bool> send_frame(std::span<const std::uint8_t> payload, bool more);
  boost::asio::awaitable<bool> send_raw(std::span<const std::uint8_t> bytes);
  void finish();

  // The next message, or nothing when the time passes or the stream ended.
  boost::asio::awaitable<std::optional<pb::ServerMessage>> next(std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::optional<pb::ServerMessage>> next() { return next(5000ms); }
  // The next message with no time limit; nothing once the stream ended.
  boost::asio::awaitable<std::optional<pb::ServerMessage>> receive();
  // The first message that `match` accepts; the ones before it are dropped.
  boost::asio::awaitable<std::optional<pb::ServerMessage>> wait_for(
      std::function<bool(const pb::ServerMessage&)> match, std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::optional<pb::ServerMessage>> wait_for(
      std::function<bool(const pb::ServerMessage&)> match) {
    return wait_for(std::move(match), 5000ms);
  }
  // Opens the stream if needed, sends the opening, returns the handshake reply.
  boost::asio::awaitable<std::optional<pb::ServerMessage>> open_session(
      pb::OpenSession opening, std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::optional<pb::ServerMessage>> open_session(std::string nickname) {
    pb::OpenSession opening;
    opening.set_nickname(std::move(nickname));
    return open_session(std::move(opening), 5000ms);
  }

  // Closes the connection at once (code 0); the reader then sees the stream end.
  void close();
  // Why the connection ended, once it has; nothing when the time passes first.
  boost::asio::awaitable<std::optional<platform::endpoint::CloseReason>> closed(
      std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::optional<platform::endpoint::CloseReason>> closed() {
    return closed(5000ms);
  }

  // The reader stops before its next message until resumed.
  void pause_reading();
  void resume_reading();
  StreamEnd stream_end() const;
  // Messages decoded and not yet taken.
  std::size_t pending() const;
  // With ClientOptions::receive_timestamps: the kernel's receive time (CLOCK_REALTIME, ns) of
  // the datagram that brought the last bytes of the latest message decoded; 0 before any.
  std::int64_t last_arrival() const;

 private:
  struct State;
  explicit TestClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// ---- Message builders ----
pb::ClientMessage opening_message(pb::OpenSession opening);
pb::ClientMessage opening_message(std::string nickname);
pb::ClientMessage command_message(std::uint64_t request_id, pb::Command command);
pb::ClientMessage self_muted_message(bool muted);
pb::ClientMessage join_room_message(std::uint64_t request_id, const core::RoomId& room);
pb::ClientMessage set_room_message_message(std::uint64_t request_id, std::string text);
std::vector<std::uint8_t> encode(const pb::ClientMessage& message);
// The header of one frame.
std::array<std::uint8_t, 4> frame_header(std::uint32_t length, bool more);
// The whole message as frames of at most `max_payload` bytes.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> message,
                                 std::size_t max_payload = 262144);

// ---- Message tests ----
bool is_opened(const pb::ServerMessage& message);
std::optional<pb::SessionRejectReason> rejection(const pb::ServerMessage& message);
std::optional<pb::SessionEndReason> closed_reason(const pb::ServerMessage& message);
bool is_event(const pb::ServerMessage& message);
bool is_response(const pb::ServerMessage& message, std::uint64_t request_id);

}  // namespace vorn::coordinator::testing
