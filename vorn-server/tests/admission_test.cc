// Relay admission: capacity, the grace period, claiming and releasing connections, close, and
// the sweeper against a changing device set.
#include "vorn/server/admission.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>
#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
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
              platform::relay::Headers headers = {}) {
  return Client{id(endpoint), connection, std::move(headers)};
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
  EXPECT_TRUE(admitted(admission->admit_now(client(1, 1))));
  EXPECT_TRUE(admitted(admission->admit_now(client(2, 2))));
  EXPECT_EQ(refusal(admission->admit_now(client(3, 3))), "relay is unavailable or at capacity");
  EXPECT_TRUE(admitted(admission->admit_now(Client{kCoordinator, 4, {}})));

  // The coordinator's own entry takes no device's place.
  auto single = Admission::create(kCoordinator, 1);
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
  auto admission = Admission::create(kCoordinator, 8, 300ms);
  auto registry = std::make_shared<FakeRegistry>(admission);
  auto [devices, receiver] = platform::runtime::make_watch<EndpointSet>({id(2)});
  ConnectionSignal signal;
  const std::string key = admission->register_connection(signal);
  ASSERT_TRUE(admitted(admission->admit_now(client(1, 1, {{"x-vorn-internal-connection", key}}))));
  ASSERT_TRUE(admitted(admission->admit_now(client(2, 2))));
  ASSERT_TRUE(admitted(admission->admit_now(client(3, 3))));
  auto done = start(admission, registry, receiver);
  // Device 3 opens its session in time.
  devices.send({id(2), id(3)});

  ASSERT_TRUE(testing::eventually([&] { return !registry->closed().empty(); }));
  std::this_thread::sleep_for(400ms);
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
  ASSERT_TRUE(testing::eventually([&] { return registry->closed().size() == 2; }));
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

}  // namespace
}  // namespace vorn::server
