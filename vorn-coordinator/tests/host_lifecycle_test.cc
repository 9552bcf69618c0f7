// The host's own rules: the state must belong to its key, connection ids count every accepted
// attempt, the endpoint closing from outside ends the loop, and the server's start path.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "support/host_fixture.h"
#include "vorn/coordinator/access.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;

// Substrings may appear in a line in whatever order, but all of them must be in the same line;
// parts spread over two log lines do not count as a match.
bool has_line(const std::vector<std::string>& lines,
              std::initializer_list<std::string_view> parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return line.find(part) != line.npos; });
  });
}

TEST(HostStart, a_state_of_another_coordinator_is_refused) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto other = platform::crypto::Ed25519KeyPair::generate();
    // The store is tied to a key generated here, and the builder is never given that key, so the
    // two identities cannot agree.
    auto store = StateStore::ephemeral(other.public_key());
    auto builder = loopback_builder();
    auto host = co_await Host::start(std::move(builder), community_config(), std::move(store),
                                     fast_options());
    // gtest's own ASSERT macros contain a plain return, which a coroutine may not use, hence the
    // CO_ form. Stopping here matters because error() is read next and needs a result without a
    // value.
    CO_ASSERT_FALSE(host.has_value());
    EXPECT_TRUE(std::holds_alternative<StartError::InvalidStateIdentity>(host.error().detail));
    EXPECT_EQ(host.error().message(), "state belongs to a different coordinator or is unavailable");
  });
}

TEST(HostStart, an_invalid_configuration_is_refused_before_anything_is_bound) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto config = community_config();
    // Two faults are planted at once, a zero device limit and an empty key. Whichever error comes
    // back shows which check ran first.
    config.max_connected_devices = 0;
    auto builder = loopback_builder();
    builder.secret_key = platform::crypto::SecureBytes();  // would fail to bind
    auto host = co_await Host::bind(std::move(builder), std::move(config), fast_options());
    CO_ASSERT_FALSE(host.has_value());
    EXPECT_TRUE(
        std::holds_alternative<StartError::InvalidMaxConnectedDevices>(host.error().detail));

    // The counterpart to the first half: with a valid configuration the same empty key does reach
    // the endpoint and fails there. Without this, the first half would not prove that the
    // configuration check came before binding.
    auto unbindable = loopback_builder();
    unbindable.secret_key = platform::crypto::SecureBytes();
    auto failed = co_await Host::bind(std::move(unbindable), community_config(), fast_options());
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<StartError::Endpoint>(failed.error().detail));
  });
}

TEST(HostRun, connection_ids_start_at_one_and_a_failed_handshake_uses_one_up) {
  // Declared outside the coroutine, before the host starts, so that it sees the host's whole run
  // and can still be read once the runtime has finished.
  platform::log::CaptureForTests capture("debug");
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    ClientOptions wrong_protocol;
    // The mismatched ALPN makes the handshake fail after the host has already taken the attempt in
    // and numbered it.
    wrong_protocol.alpn = "vorn/other/0";
    auto executor = co_await asio::this_coro::executor;
    auto refused = co_await TestClient::connect(executor, host->address(), wrong_protocol);
    EXPECT_FALSE(refused.has_value());

    auto client = co_await host->client();
    auto opened = co_await client.open_session("second");
    CO_ASSERT_TRUE(opened && is_opened(*opened));
    co_await host->stop();
  });
  const auto lines = capture.lines();
  EXPECT_TRUE(has_line(lines, {"incoming connection failed", "\"connection_id\":1"}));
  EXPECT_TRUE(has_line(lines, {"session opened", "\"connection_id\":2"}));
  // The trailing comma keeps id 1 from also matching a longer number such as 10 or 12.
  EXPECT_FALSE(has_line(lines, {"session opened", "\"connection_id\":1,"}));
}

TEST(HostRun, the_endpoint_closing_from_outside_ends_the_host_like_a_shutdown) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    auto client = co_await host->client();
    CO_ASSERT_TRUE((co_await client.open_session("member")).has_value());
    // Closing through this object goes around RunningHost::stop(), so the host's loop has to
    // notice the end by itself. The test relies on it referring to the same endpoint the host
    // uses.
    ep::Endpoint endpoint = host->endpoint();
    co_await endpoint.close();
    EXPECT_TRUE(co_await host->finished(5000ms));
  });
}

TEST(HostRun, connections_without_a_session_wait_for_an_opening_slot) {
  run_on_runtime([]() -> asio::awaitable<void> {
    HostOptions options = fast_options();
    options.max_opening_connections = 1;
    // Long enough to tell waiting from not waiting: after the 200 ms pause below, the idle peer
    // still has about 1300 ms left, far more than the 100 ms allowed later for its close.
    options.connection.stream_open = 1500ms;
    auto host = co_await RunningHost::start_open(community_config(), options);

    // The idle peer takes the one slot and keeps it until it is cut off for opening no stream.
    auto idle = co_await host->client();
    // Gives the idle connection time to take the slot first; if the member got there before it,
    // nothing would be tested.
    co_await platform::runtime::sleep_for(200ms);
    auto member = co_await host->client();
    auto opened = co_await member.open_session("member");
    CO_ASSERT_TRUE(opened && is_opened(*opened));
    // Without the gate the member would open at once, over a second before the idle peer goes.
    const auto idle_end = co_await idle.closed(100ms);
    CO_ASSERT_TRUE(idle_end.has_value());
    EXPECT_EQ(idle_end->reason, kStreamUnavailable);

    // An open session gives its slot back: the next device does not wait for the first to go.
    auto second = co_await host->client();
    auto also_opened = co_await second.open_session("second");
    EXPECT_TRUE(also_opened && is_opened(*also_opened));
    // The member is still connected while the second device has its session, so the limit of one
    // applies to connections still opening, not to open sessions.
    EXPECT_FALSE(member.connection().close_reason().has_value());
    co_await host->stop();
  });
}

TEST(HostRun, start_with_key_binds_every_address_and_serves_a_device) {
  run_on_runtime([]() -> asio::awaitable<void> {
    // One seed yields both the key pair that names the store and the secret key handed to the
    // host, so the store's identity check passes.
    const auto seed = platform::crypto::random_array<32>();
    auto keys = platform::crypto::Ed25519KeyPair::from_seed(seed);
    auto store = StateStore::ephemeral(keys.public_key());
    // Access has to be configured now, because the store is moved into the host below.
    CO_ASSERT_TRUE(configure_access(*store, AccessPolicy{AccessMode::Open, std::nullopt, false}));
    auto started = co_await Host::start_with_key(
        community_config(), platform::crypto::SecureBytes(seed), std::move(store), fast_options());
    CO_ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->endpoint().id(), keys.public_key());

    // Only the port is taken from the bound sockets, and only from an IPv4 one, because the device
    // dials 127.0.0.1. This has to happen before `started` is moved into RunningHost.
    std::optional<std::uint16_t> port;
    for (const auto& socket : started->endpoint().bound_sockets()) {
      if (socket.address().is_v4()) port = socket.port();
    }
    CO_ASSERT_TRUE(port.has_value());
    auto executor = co_await asio::this_coro::executor;
    RunningHost host(executor, std::move(*started));
    ep::EndpointAddr addr{keys.public_key(),
                          {ep::Udp::endpoint(asio::ip::address_v4::loopback(), *port)},
                          std::nullopt};
    ClientOptions options;
    auto client = co_await TestClient::connect(executor, std::move(addr), options);
    CO_ASSERT_TRUE(client.has_value());
    auto opened = co_await client->open_session("member");
    EXPECT_TRUE(opened && is_opened(*opened));
    co_await host.stop();
  });
}

// Endpoint options that allow more streams still get the control protocol's one: a device
// has no credit for a second stream, through either way of starting a host.
TEST(HostRun, a_device_may_open_one_stream_whatever_limits_the_host_is_given) {
  run_on_runtime([]() -> asio::awaitable<void> {
    // Without a store the pointer stays null, which selects the other way of starting the host.
    for (const bool with_store : {false, true}) {
      auto builder = loopback_builder();
      builder.limits.max_remote_bidi_streams = 8;
      std::shared_ptr<StateStore> store;
      if (with_store) {
        // The store is made from the builder, so this must come before the builder is moved into
        // start().
        store = ephemeral_store(builder, AccessPolicy{AccessMode::Open, std::nullopt, false});
      }
      auto host = co_await RunningHost::start(community_config(), fast_options(), store,
                                              std::move(builder));
      CO_ASSERT_TRUE(host.has_value());
      auto client = co_await (*host)->client();
      // The control stream takes the one credit; the host's stream bound is far off.
      CO_ASSERT_TRUE(co_await client.open_stream());
      ep::Connection connection = client.connection();
      // Opening a stream without credit waits instead of failing, so running into the 300 ms
      // timeout is the expected outcome here.
      auto second = co_await platform::runtime::with_timeout(connection.open_bi(), 300ms);
      EXPECT_FALSE(second.has_value()) << "a second stream opened; with store: " << with_store;
      co_await (*host)->stop();
    }
  });
}

}  // namespace
}  // namespace vorn::coordinator::testing
