// Relay admission: capacity, the grace period and its pool, claiming and releasing connections,
// close, the sweeper against a changing device set, and what a connection in its grace may
// reach through the real relay.
#include "vorn/server/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <sstream>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "platform/log/log.h"
#include "platform/relay/server.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/wait.h"
#include "support/harness.h"
#include "support/relay_client.h"
#include "support/web_front.h"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using platform::relay::Admitted;
using platform::relay::Client;
using platform::relay::Refused;

EndpointId id(std::uint8_t fill) {
  EndpointId out{};
  out.fill(fill);
  return out;
}

const EndpointId kCoordinator = id(0xcc);

Client client(std::uint8_t endpoint, std::uint64_t connection,
              platform::relay::Headers headers = {}, std::string_view source = "192.0.2.1") {
  return Client{id(endpoint), connection, std::move(headers),
                boost::asio::ip::make_address(source)};
}

bool admitted(const platform::relay::Decision& decision) {
  return std::holds_alternative<Admitted>(decision);
}

std::string refusal(const platform::relay::Decision& decision) {
  return std::holds_alternative<Refused>(decision) ? std::get<Refused>(decision).reason : "";
}

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Admission::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration by) const { *now += by; }
};

TEST(AdmissionTest, capacity_counts_devices_and_always_admits_the_coordinator) {
  auto admission = Admission::create(kCoordinator, 2);
  admission->sweep({id(1), id(2), id(3)});
  EXPECT_TRUE(admitted(admission->admit_now(client(1, 1))));
  EXPECT_TRUE(admitted(admission->admit_now(client(2, 2))));
  EXPECT_EQ(refusal(admission->admit_now(client(3, 3))), "relay is unavailable or at capacity");
  EXPECT_TRUE(admitted(admission->admit_now(Client{kCoordinator, 4, {}})));

  // The coordinator's own entry takes no device's place.
  auto single = Admission::create(kCoordinator, 1);
  single->sweep({id(1), id(2)});
  EXPECT_TRUE(admitted(single->admit_now(Client{kCoordinator, 1, {}})));
  EXPECT_TRUE(admitted(single->admit_now(client(1, 2))));
  EXPECT_FALSE(admitted(single->admit_now(client(2, 3))));
  single->release(id(1), 2);
  EXPECT_TRUE(admitted(single->admit_now(client(2, 3))));

  std::ostringstream shown;
  shown << *admission;
  EXPECT_EQ(shown.str(),
            "Admission { coordinator: " + std::string(64, 'c') + ", max_connections: 2 }");
}

TEST(AdmissionTest, devices_without_a_session_get_a_grace_period) {
  FakeClock clock;
  auto admission = Admission::create(kCoordinator, 8, 10s, clock.clock());
  // Once a device, client 1 keeps its device's place when it falls back into grace.
  admission->sweep({id(2)});
  ASSERT_TRUE(admitted(admission->admit_now(client(1, 1))));  // no session
  ASSERT_TRUE(admitted(admission->admit_now(client(2, 2))));  // has one
  ASSERT_TRUE(admitted(admission->admit_now(Client{kCoordinator, 3, {}})));
  clock.advance(9s);
  EXPECT_TRUE(admission->expired().empty());
  clock.advance(1s);
  using Expired = std::vector<std::pair<EndpointId, std::uint64_t>>;
  EXPECT_EQ(admission->expired(), (Expired{{id(1), 1}}));
  // Expired entries stay until the relay releases them.
  EXPECT_EQ(admission->expired(), (Expired{{id(1), 1}}));

  // A session opened in time clears the deadline; losing it starts a fresh grace period at
  // the sweep that notices, and a later sweep does not restart it.
  admission->sweep({id(1), id(2)});
  EXPECT_TRUE(admission->expired().empty());
  clock.advance(20s);
  admission->sweep({});
  clock.advance(5s);
  admission->sweep({});
  clock.advance(4s);
  EXPECT_TRUE(admission->expired().empty());
  clock.advance(1s);
  EXPECT_EQ(admission->expired(), (Expired{{id(1), 1}, {id(2), 2}}));
}

TEST(AdmissionTest, claimed_connections_end_once_on_release_and_all_on_close) {
  auto admission = Admission::create(kCoordinator, 8);
  admission->sweep({id(1), id(2), id(3), id(4), id(5)});
  ConnectionSignal first;
  ConnectionSignal second;
  ConnectionSignal unclaimed;
  const std::string first_key = admission->register_connection(first);
  const std::string second_key = admission->register_connection(second);
  (void)admission->register_connection(unclaimed);
  EXPECT_EQ(first_key.size(), 64u);
  EXPECT_NE(first_key, second_key);

  ASSERT_TRUE(admitted(admission->admit_now(
      client(1, 1, {{"Host", "x"}, {"X-Vorn-Internal-Connection", first_key}}))));
  ASSERT_TRUE(
      admitted(admission->admit_now(client(2, 2, {{"x-vorn-internal-connection", second_key}}))));
  // A key already claimed, or a value that is not text, gives no signal but still admits.
  ASSERT_TRUE(
      admitted(admission->admit_now(client(3, 3, {{"x-vorn-internal-connection", first_key}}))));
  ASSERT_TRUE(admitted(
      admission->admit_now(client(4, 4, {{"x-vorn-internal-connection", "\x01" + first_key}}))));
  admission->release_connection(first_key);  // already claimed: nothing to remove

  admission->release(id(9), 1);  // the right id with another endpoint changes nothing
  EXPECT_FALSE(first.is_cancelled());
  admission->release(id(1), 1);
  EXPECT_TRUE(first.is_cancelled());
  admission->release(id(1), 1);  // a second release finds nothing

  admission->close();
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_FALSE(unclaimed.is_cancelled());
  EXPECT_EQ(refusal(admission->admit_now(client(5, 5))), "relay is unavailable or at capacity");
  EXPECT_EQ(refusal(admission->admit_now(Client{kCoordinator, 6, {}})),
            "relay is unavailable or at capacity");
}

const platform::relay::Reach& reach_of(const platform::relay::Decision& decision) {
  static const platform::relay::Reach everyone(kCoordinator, false);
  const auto& reach = std::get<Admitted>(decision).reach;
  return reach ? *reach : everyone;
}

TEST(AdmissionTest, strangers_share_a_grace_pool_with_a_cap_per_source) {
  auto admission = Admission::create(kCoordinator, 2, 10s, nullptr, GracePool{3, 2});
  admission->sweep({id(50), id(51)});
  // One source that reconnects without end holds at most its share: an attempt is refused
  // until one of its own connections has gone.
  std::uint64_t next = 1;
  std::deque<std::pair<EndpointId, std::uint64_t>> held;
  auto attempt = [&](std::uint8_t key) {
    const std::uint64_t connection = next++;
    if (admitted(admission->admit_now(client(key, connection, {}, "2001:db8::1")))) {
      held.emplace_back(id(key), connection);
      return true;
    }
    return false;
  };
  for (int round = 0; round < 50; ++round) {
    if (!attempt(static_cast<std::uint8_t>(100 + round)) && round % 5 == 0) {
      admission->release(held.front().first, held.front().second);
      held.pop_front();
    }
    EXPECT_LE(held.size(), 2u);
  }
  while (held.size() < 2) ASSERT_TRUE(attempt(200 + static_cast<std::uint8_t>(held.size())));
  // Another address of the same /64 counts as the same source.
  EXPECT_FALSE(admitted(admission->admit_now(client(99, next++, {}, "2001:db8::ffff"))));
  // Another source still gets the place left, then the pool is full for strangers.
  EXPECT_TRUE(admitted(admission->admit_now(client(60, next++, {}, "192.0.2.9"))));
  EXPECT_FALSE(admitted(admission->admit_now(client(61, next++, {}, "192.0.2.10"))));
  // Devices with a session take their own places, from any source.
  EXPECT_TRUE(admitted(admission->admit_now(client(50, next++, {}, "2001:db8::1"))));
  EXPECT_TRUE(admitted(admission->admit_now(client(51, next++, {}, "2001:db8::1"))));
  EXPECT_FALSE(admitted(admission->admit_now(client(52, next++, {}, "2001:db8::1"))));

  // The derived pool: a quarter of the capacity, at most 8 from one source.
  EXPECT_EQ(Admission::create(kCoordinator, 256)->grace_pool().total, 64u);
  EXPECT_EQ(Admission::create(kCoordinator, 256)->grace_pool().per_source, 8u);
  EXPECT_EQ(Admission::create(kCoordinator, 1)->grace_pool().total, 1u);
  EXPECT_EQ(Admission::create(kCoordinator, 1)->grace_pool().per_source, 1u);
}

TEST(AdmissionTest, a_connection_in_grace_reaches_the_coordinator_only_until_it_has_a_session) {
  auto admission = Admission::create(kCoordinator, 1, 10s, nullptr, GracePool{1, 1});
  const auto stranger = admission->admit_now(client(1, 1));
  ASSERT_TRUE(admitted(stranger));
  const auto& reach = reach_of(stranger);
  EXPECT_TRUE(reach.allows(kCoordinator));
  EXPECT_FALSE(reach.allows(id(2)));
  // The grace pool is full; the coordinator is admitted anyway and reaches everyone.
  EXPECT_FALSE(admitted(admission->admit_now(client(3, 2, {}, "192.0.2.3"))));
  const auto coordinator = admission->admit_now(Client{kCoordinator, 3, {}});
  ASSERT_TRUE(admitted(coordinator));
  EXPECT_TRUE(reach_of(coordinator).allows(id(2)));

  // A session opens: the connection reaches everyone and moves to the devices' places (past
  // the capacity: it is there already), so its grace place is free for another stranger.
  admission->sweep({id(1)});
  EXPECT_TRUE(reach.allows(id(2)));
  const auto next = admission->admit_now(client(3, 4, {}, "192.0.2.3"));
  ASSERT_TRUE(admitted(next));
  EXPECT_FALSE(reach_of(next).allows(id(2)));
  admission->sweep({id(1), id(3), id(6)});
  EXPECT_FALSE(admitted(admission->admit_now(client(6, 5, {}, "192.0.2.6"))))
      << "two devices hold places past a capacity of one";
  // The session ends: back to the coordinator only, for the rest of a fresh grace.
  admission->sweep({id(3), id(6)});
  EXPECT_FALSE(reach.allows(id(2)));
  EXPECT_TRUE(reach.allows(kCoordinator));
  EXPECT_EQ(admission->expired().size(), 0u);
}

class FakeRegistry final : public platform::relay::Registry {
 public:
  explicit FakeRegistry(std::shared_ptr<Admission> admission) : admission_(std::move(admission)) {}
  bool close(const EndpointId& endpoint, platform::relay::ConnectionId connection) override {
    std::lock_guard lock(mutex_);
    closed_.emplace_back(endpoint, connection);
    // The relay ends the client, which releases it.
    admission_->release(endpoint, connection);
    return true;
  }
  void shutdown() override {}
  std::vector<std::pair<EndpointId, platform::relay::ConnectionId>> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::shared_ptr<Admission> admission_;
  std::mutex mutex_;
  std::vector<std::pair<EndpointId, platform::relay::ConnectionId>> closed_;
};

class Sweeper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = platform::runtime::Runtime::create(platform::runtime::RuntimeOptions{2, 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
  }
  std::future<tl::expected<void, std::string>> start(
      std::shared_ptr<Admission> admission, std::shared_ptr<FakeRegistry> registry,
      platform::runtime::WatchReceiver<EndpointSet> devices) {
    return boost::asio::co_spawn(
        boost::asio::make_strand(runtime_->executor()),
        run_admission_sweeper(std::move(admission), std::move(registry), std::move(devices),
                              background_, coordinator_, 20ms),
        boost::asio::use_future);
  }

  std::unique_ptr<platform::runtime::Runtime> runtime_;
  platform::runtime::CancellationToken background_;
  platform::runtime::CancellationToken coordinator_;
};

TEST_F(Sweeper, closes_connections_whose_grace_ran_out_and_keeps_those_with_a_session) {
  platform::log::CaptureForTests capture("vorn_server::admission=debug");
  auto admission = Admission::create(kCoordinator, 8, 300ms, nullptr, GracePool{8, 8});
  auto registry = std::make_shared<FakeRegistry>(admission);
  auto [devices, receiver] = platform::runtime::make_watch<EndpointSet>({id(2)});
  ConnectionSignal signal;
  const std::string key = admission->register_connection(signal);
  ASSERT_TRUE(admitted(admission->admit_now(client(1, 1, {{"x-vorn-internal-connection", key}}))));
  ASSERT_TRUE(admitted(admission->admit_now(client(2, 2))));
  ASSERT_TRUE(admitted(admission->admit_now(client(3, 3))));
  const auto last_grace_ends = std::chrono::steady_clock::now() + 300ms;
  auto done = start(admission, registry, receiver);
  // Device 3 opens its session in time.
  devices.send({id(2), id(3)});

  ASSERT_TRUE(platform::testing::wait_until([&] { return !registry->closed().empty(); }));
  // Past every grace that began at admission, a connection kept wrongly is either still
  // expired or already closed: the registry records a close before the release.
  ASSERT_TRUE(platform::testing::wait_until(
      [&] { return std::chrono::steady_clock::now() >= last_grace_ends; }));
  EXPECT_TRUE(admission->expired().empty());
  using Closed = std::vector<std::pair<EndpointId, std::uint64_t>>;
  EXPECT_EQ(registry->closed(), (Closed{{id(1), 1}}));
  EXPECT_TRUE(signal.is_cancelled());
  bool logged = false;
  for (const std::string& line : capture.lines()) {
    logged = logged || line.find("relay admission grace expired") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Device 2 loses its session: closed a grace period later.
  devices.send({id(3)});
  ASSERT_TRUE(platform::testing::wait_until([&] { return registry->closed().size() == 2; }));
  EXPECT_EQ(registry->closed().back(), (std::pair<EndpointId, std::uint64_t>{id(2), 2}));

  background_.cancel();
  auto result = done.get();
  EXPECT_TRUE(result);
  EXPECT_FALSE(admitted(admission->admit_now(client(4, 4))));
}

TEST_F(Sweeper, a_device_set_that_goes_away_is_a_failure_only_before_the_coordinator_stops) {
  {
    auto admission = Admission::create(kCoordinator, 8);
    auto [devices, receiver] = platform::runtime::make_watch<EndpointSet>({});
    auto done = start(admission, std::make_shared<FakeRegistry>(admission), receiver);
    std::this_thread::sleep_for(50ms);
    { auto gone = std::move(devices); }
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "coordinator session observer stopped");
  }
  {
    auto admission = Admission::create(kCoordinator, 8);
    auto [devices, receiver] = platform::runtime::make_watch<EndpointSet>({});
    auto done = start(admission, std::make_shared<FakeRegistry>(admission), receiver);
    std::this_thread::sleep_for(50ms);
    coordinator_.cancel();
    { auto gone = std::move(devices); }
    std::this_thread::sleep_for(50ms);
    background_.cancel();
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(admitted(admission->admit_now(client(1, 1))));
  }
}

// Through the real relay, with admission as its policy.
namespace relay = platform::relay;
using platform::testing::IoThreads;
using relay::FrameType;
using relay::testing::RelayTestClient;
using Keys = platform::crypto::Ed25519KeyPair;

// Pings the relay; the next frame must be its Pong, so everything sent before was handled and
// nothing else came back for it.
boost::asio::awaitable<bool> pong_comes_next(RelayTestClient& client, std::uint8_t n) {
  const std::array<std::uint8_t, relay::kPingBytes> token{n};
  if (!co_await client.send(FrameType::ping, token)) co_return false;
  auto frame = co_await client.read(std::chrono::seconds(10));
  if (!frame) co_return false;
  EXPECT_EQ(frame->type, FrameType::pong);
  co_return frame->type == FrameType::pong&& std::equal(token.begin(), token.end(),
                                                        frame->payload.begin(),
                                                        frame->payload.end());
}

// The next frame is a datagram from `source` with the byte `mark`.
boost::asio::awaitable<bool> datagram_comes_next(RelayTestClient& client, const EndpointId& source,
                                                 std::uint8_t mark) {
  auto frame = co_await client.read(std::chrono::seconds(10));
  if (!frame) co_return false;
  auto packet = relay::parse_keyed_packet(frame->payload);
  EXPECT_EQ(frame->type, FrameType::recv_packet);
  if (frame->type != FrameType::recv_packet || !packet) co_return false;
  EXPECT_EQ(packet->key, source);
  EXPECT_EQ(packet->datagram.size(), 1u);
  co_return packet->key == source && packet->datagram.size() == 1 && packet->datagram[0] == mark;
}

TEST(AdmissionRelay, a_connection_in_grace_exchanges_datagrams_with_the_coordinator_only) {
  IoThreads io;
  const Keys coordinator = Keys::generate();
  const Keys first = Keys::generate();
  const Keys second = Keys::generate();
  const Keys device = Keys::generate();
  const Keys absent = Keys::generate();
  auto admission = Admission::create(coordinator.public_key(), 8);
  admission->sweep({device.public_key()});
  relay::ServerConfig config;
  config.policy = admission;
  auto server = relay::testing::spawn_local(io, config);
  const auto at = *server->http_address();
  io.run([&]() -> boost::asio::awaitable<void> {
    auto c = co_await RelayTestClient::join(at, coordinator);
    relay::testing::ClientOptions one;
    one.from = boost::asio::ip::make_address("127.0.0.2");
    auto s1 = co_await RelayTestClient::join(at, first, one);
    relay::testing::ClientOptions other;
    other.from = boost::asio::ip::make_address("127.0.0.3");
    auto s2 = co_await RelayTestClient::join(at, second, other);
    auto d = co_await RelayTestClient::join(at, device);
    const std::vector<std::uint8_t> mark{1};

    // Two strangers in grace, and a device, cannot reach a stranger: the first datagram the
    // second stranger gets is the coordinator's, sent after theirs were handled.
    CO_ASSERT_TRUE(co_await s1->send_packet(second.public_key(), mark));
    CO_ASSERT_TRUE(co_await pong_comes_next(*s1, 1));
    CO_ASSERT_TRUE(co_await d->send_packet(second.public_key(), mark));
    CO_ASSERT_TRUE(co_await pong_comes_next(*d, 2));
    const std::vector<std::uint8_t> from_coordinator{7};
    CO_ASSERT_TRUE(co_await c->send_packet(second.public_key(), from_coordinator));
    CO_ASSERT_TRUE(co_await datagram_comes_next(*s2, coordinator.public_key(), 7));

    // A stranger reaches the coordinator, both ways.
    CO_ASSERT_TRUE(co_await s1->send_packet(coordinator.public_key(), mark));
    CO_ASSERT_TRUE(co_await datagram_comes_next(*c, first.public_key(), 1));
    CO_ASSERT_TRUE(co_await c->send_packet(first.public_key(), from_coordinator));
    CO_ASSERT_TRUE(co_await datagram_comes_next(*s1, coordinator.public_key(), 7));

    // Nor does it learn who is here: no PeerGone for an absent key, nothing for a present one.
    CO_ASSERT_TRUE(co_await s1->send_packet(absent.public_key(), mark));
    CO_ASSERT_TRUE(co_await s1->send_packet(device.public_key(), mark));
    CO_ASSERT_TRUE(co_await pong_comes_next(*s1, 3));
    CO_ASSERT_TRUE(co_await c->send_packet(first.public_key(), from_coordinator));
    CO_ASSERT_TRUE(co_await datagram_comes_next(*s1, coordinator.public_key(), 7));

    // Its session opens: a device like any other, on the same connection.
    admission->sweep({device.public_key(), first.public_key()});
    CO_ASSERT_TRUE(co_await s1->send_packet(device.public_key(), mark));
    CO_ASSERT_TRUE(co_await datagram_comes_next(*d, first.public_key(), 1));
    const std::vector<std::uint8_t> from_device{9};
    CO_ASSERT_TRUE(co_await d->send_packet(first.public_key(), from_device));
    CO_ASSERT_TRUE(co_await datagram_comes_next(*s1, device.public_key(), 9));
    CO_ASSERT_TRUE(co_await s1->send_packet(absent.public_key(), mark));
    auto gone = co_await s1->read(std::chrono::seconds(10));
    CO_ASSERT_TRUE(gone);
    EXPECT_EQ(gone->type, FrameType::peer_gone);
    EXPECT_TRUE(std::equal(gone->payload.begin(), gone->payload.end(), absent.public_key().begin(),
                           absent.public_key().end()));
  });
  relay::testing::stop(io, *server);
}

TEST(AdmissionRelay, strangers_reconnecting_from_one_source_leave_room_for_others) {
  IoThreads io;
  const Keys coordinator = Keys::generate();
  const Keys device = Keys::generate();
  auto admission =
      Admission::create(coordinator.public_key(), 4, kAdmissionGrace, nullptr, GracePool{3, 2});
  admission->sweep({device.public_key()});
  relay::ServerConfig config;
  config.policy = admission;
  auto server = relay::testing::spawn_local(io, config);
  const auto at = *server->http_address();
  io.run([&]() -> boost::asio::awaitable<void> {
    relay::testing::ClientOptions crowd;
    crowd.from = boost::asio::ip::make_address("127.0.0.2");
    std::vector<std::unique_ptr<RelayTestClient>> held;
    int refused = 0;
    // Fresh keys from one address, each reconnecting as soon as it is refused or cut.
    for (int attempt = 0; attempt < 40; ++attempt) {
      auto client = co_await RelayTestClient::connect(at, crowd);
      CO_ASSERT_TRUE(client);
      auto verdict = co_await (*client)->authenticate(Keys::generate());
      if (verdict) {
        held.push_back(std::move(*client));
      } else {
        EXPECT_EQ(verdict.error(), "relay is unavailable or at capacity");
        ++refused;
      }
      if (attempt % 8 == 7 && !held.empty()) {
        held.front()->close();
        held.erase(held.begin());
      }
    }
    EXPECT_GT(refused, 20);
    while (held.size() < 2) {
      // A cut connection's place comes back once the relay has seen it go.
      auto client = co_await RelayTestClient::connect(at, crowd);
      CO_ASSERT_TRUE(client);
      if (co_await (*client)->authenticate(Keys::generate())) held.push_back(std::move(*client));
    }
    relay::testing::ClientOptions elsewhere;
    elsewhere.from = boost::asio::ip::make_address("127.0.0.3");
    auto stranger = co_await RelayTestClient::connect(at, elsewhere);
    CO_ASSERT_TRUE(stranger);
    EXPECT_TRUE(co_await (*stranger)->authenticate(Keys::generate()));
    // A device with a session, even from the crowded address.
    auto from_crowd = co_await RelayTestClient::connect(at, crowd);
    CO_ASSERT_TRUE(from_crowd);
    EXPECT_TRUE(co_await (*from_crowd)->authenticate(device));
  });
  relay::testing::stop(io, *server);
}

}  // namespace
}  // namespace vorn::server
