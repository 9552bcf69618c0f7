// The stable server in process: the advertised addresses, the public DNS refresh against a
// scripted resolver, the ordered shutdown with parts that overrun their bounds, and the early
// ends of the service with a relay of the test's own.
#include "vorn/server/stable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/time.h"
#include "platform/testing/temp_dir.h"
#include "support/host_fixture.h"
#include "support/settings_fixture.h"
#include "support/web_front.h"
#include "vorn/coordinator/access.h"
#include "vorn/server/serve.h"
#include "vorn/server/tls.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace rt = platform::runtime;
namespace ct = vorn::coordinator::testing;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

UdpAddress udp(std::string_view ip, std::uint16_t port) {
  return UdpAddress(asio::ip::make_address(ip), port);
}

// The captured events with this message, parsed.
std::vector<Json> events(const platform::log::CaptureForTests& capture, std::string_view message) {
  std::vector<Json> out;
  for (const std::string& line : capture.lines()) {
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("message", "") == message) out.push_back(parsed);
  }
  return out;
}

// The event's "timestamp" (RFC 3339, UTC) as seconds since midnight.
double seconds_of_day(const Json& event) {
  const std::string stamp = event.value("timestamp", "");
  const auto time = stamp.find('T');
  if (time == std::string::npos || stamp.size() < time + 9) return 0;
  return std::stoi(stamp.substr(time + 1, 2)) * 3600.0 +
         std::stoi(stamp.substr(time + 4, 2)) * 60.0 +
         std::stod(stamp.substr(time + 7, stamp.size() - time - 8));
}

std::vector<std::string> warnings(const platform::log::CaptureForTests& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.value("level", "") == "WARN") {
      out.push_back(parsed.value("message", ""));
    }
  }
  return out;
}

TEST(AdvertiseAddresses, relays_stay_with_the_private_one_renamed_and_direct_ones_replaced) {
  const std::string kPrivate = "http://127.0.0.1:4000/";
  const std::string kOrigin = "https://chat.example.org/";
  auto configured = std::make_shared<PublicAddresses>(
      std::vector<UdpAddress>{udp("203.0.113.10", 7842), udp("2001:db8::10", 7842)});
  auto none = std::make_shared<PublicAddresses>();
  const std::vector<ep::TransportAddr> own{udp("127.0.0.1", 7842), ep::RelayUrl{kPrivate},
                                           udp("10.0.0.2", 7842),
                                           ep::RelayUrl{"https://relay.example.net/"}};
  struct Case {
    const char* name;
    AdvertisedAddresses advertised;
    std::vector<ep::TransportAddr> expected;
  };
  const Case cases[] = {
      {"embedded relay, configured addresses",
       {kOrigin, configured, kPrivate},
       {ep::RelayUrl{kOrigin}, ep::RelayUrl{"https://relay.example.net/"},
        udp("203.0.113.10", 7842), udp("2001:db8::10", 7842)}},
      {"no public address known yet",
       {kOrigin, none, kPrivate},
       {ep::RelayUrl{kOrigin}, ep::RelayUrl{"https://relay.example.net/"}}},
      {"no embedded relay: every relay unchanged",
       {kOrigin, none, std::nullopt},
       {ep::RelayUrl{kPrivate}, ep::RelayUrl{"https://relay.example.net/"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(advertise_addresses(c.advertised, own), c.expected) << c.name;
  }
}

// A resolver that answers from a script, one entry a call; past its end it cancels `done`.
class ScriptedResolver {
 public:
  using Answer = tl::expected<std::vector<UdpAddress>, std::string>;
  ScriptedResolver(std::vector<Answer> script, rt::CancellationToken done)
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->done = std::move(done);
  }

  Resolver resolver() const {
    return [state = state_](const std::string& host, std::uint16_t port) -> Answer {
      std::lock_guard lock(state->mutex);
      state->asked.emplace_back(host, port);
      if (state->next >= state->script.size()) {
        state->done.cancel();
        return tl::unexpected(std::string("script ended"));
      }
      return state->script[state->next++];
    };
  }
  std::vector<std::pair<std::string, std::uint16_t>> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Answer> script;
    std::size_t next = 0;
    rt::CancellationToken done;
    std::vector<std::pair<std::string, std::uint16_t>> asked;
  };
  std::shared_ptr<State> state_;
};

// Records each wait and returns at once, so a schedule of minutes runs in no time.
struct RecordedSleeps {
  std::shared_ptr<std::vector<Duration>> waits = std::make_shared<std::vector<Duration>>();
  std::function<asio::awaitable<void>(Duration)> sleep() const {
    return [waits = waits](Duration wait) -> asio::awaitable<void> {
      waits->push_back(wait);
      co_return;
    };
  }
};

TEST(PublicDnsRefresh, retries_on_the_schedule_then_refreshes_every_minute) {
  platform::log::CaptureForTests capture("vorn_server::stable=trace");
  rt::CancellationToken background;
  const ScriptedResolver::Answer failed = tl::unexpected(std::string("no such host"));
  const std::vector<UdpAddress> first{udp("198.51.100.7", 7842), udp("203.0.113.10", 7842)};
  const std::vector<UdpAddress> second{udp("203.0.113.11", 7842)};
  std::vector<ScriptedResolver::Answer> script(7, failed);
  // Out of order and repeated: advertised sorted and once each.
  script.push_back(std::vector<UdpAddress>{first[1], first[0], first[1]});
  script.push_back(failed);
  script.push_back(second);
  ScriptedResolver resolver(script, background);
  RecordedSleeps sleeps;
  auto addresses = std::make_shared<PublicAddresses>();

  // What is advertised when each lookup starts.
  std::mutex seen_mutex;
  std::vector<std::vector<UdpAddress>> seen;
  Resolver observing = [&, scripted = resolver.resolver()](const std::string& host,
                                                           std::uint16_t port) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(addresses->get());
    }
    return scripted(host, port);
  };

  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    DnsRefreshOptions options{observing, 10s, sleeps.sleep()};
    auto refresh = run_public_dns_refresh("chat.example.org", 7842, addresses, background, options);
    co_await std::move(refresh);
  });

  // Relay addresses only until the first success; a later failure keeps the last answer.
  ASSERT_GE(seen.size(), 11u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(seen[i].empty()) << i;
  EXPECT_EQ(seen[8], first);
  EXPECT_EQ(seen[9], first);
  EXPECT_EQ(seen[10], second);

  const std::vector<Duration> schedule{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  ASSERT_GE(sleeps.waits->size(), schedule.size());
  EXPECT_EQ(std::vector<Duration>(sleeps.waits->begin(), sleeps.waits->begin() + 10), schedule);
  EXPECT_EQ(addresses->get(), second);
  for (const auto& [host, port] : resolver.asked()) {
    EXPECT_EQ(host, "chat.example.org");
    EXPECT_EQ(port, 7842);
  }

  const auto lookups = events(
      capture, "public DNS lookup failed; advertising relay addresses only until it resolves");
  ASSERT_EQ(lookups.size(), 7u);
  const std::uint64_t retry_seconds[] = {2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_EQ(lookups[i]["retry_seconds"], retry_seconds[i]);
    EXPECT_EQ(lookups[i]["host"], "chat.example.org");
    EXPECT_EQ(lookups[i]["error"], "no such host");
  }
  const auto resolved = events(capture, "public DNS resolved");
  ASSERT_EQ(resolved.size(), 1u) << "only the first success is logged";
  EXPECT_EQ(resolved[0]["addresses"], "[198.51.100.7:7842, 203.0.113.10:7842]");
  const auto retained = events(capture, "public DNS refresh failed; retaining last addresses");
  ASSERT_GE(retained.size(), 1u);
  EXPECT_EQ(retained[0]["error"], "no such host");
}

// One attempt against answers that must be sorted, bounded and checked like configured
// addresses.
TEST(ResolveOrigin, answers_are_sorted_bounded_and_only_advertisable_addresses_count) {
  std::vector<UdpAddress> many;
  for (int i = 0; i < 33; ++i) {
    many.push_back(udp("203.0.113." + std::to_string(i + 1), 7842));
  }
  const std::vector<UdpAddress> thirty_two(many.begin(), many.begin() + 32);
  const std::string kCount(kOriginAddressCount);
  struct Case {
    const char* name;
    ScriptedResolver::Answer answer;
    std::variant<std::vector<UdpAddress>, std::string> expected;
  };
  const std::vector<Case> cases{
      {"IPv4 before IPv6, then by address",
       std::vector<UdpAddress>{udp("2001:db8::1", 7842), udp("203.0.113.9", 7842),
                               udp("198.51.100.1", 7842), udp("203.0.113.9", 7842)},
       std::vector<UdpAddress>{udp("198.51.100.1", 7842), udp("203.0.113.9", 7842),
                               udp("2001:db8::1", 7842)}},
      {"32 distinct addresses", thirty_two, thirty_two},
      {"33 distinct addresses", many, kCount},
      {"no address at all", std::vector<UdpAddress>{}, kCount},
      {"loopback, unspecified and multicast answers are skipped",
       std::vector<UdpAddress>{udp("127.0.0.1", 7842), udp("203.0.113.9", 7842),
                               udp("0.0.0.0", 7842), udp("::1", 7842), udp("ff02::1", 7842),
                               udp("224.0.0.1", 7842), udp("::", 7842)},
       std::vector<UdpAddress>{udp("203.0.113.9", 7842)}},
      {"only loopback answers is a failed lookup",
       std::vector<UdpAddress>{udp("127.0.0.1", 7842), udp("::1", 7842)}, kCount},
      {"the resolver's error", tl::unexpected(std::string("Name or service not known")),
       std::string("Name or service not known")},
  };
  platform::log::CaptureForTests capture("vorn_server::stable=trace");
  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      rt::CancellationToken background;
      DnsRefreshOptions options;
      options.resolver = [answer = c.answer](const std::string&, std::uint16_t) { return answer; };
      auto attempt = resolve_origin("chat.example.org", 7842, background, options);
      OriginResolution got = co_await std::move(attempt);
      if (const auto* list = std::get_if<std::vector<UdpAddress>>(&c.expected)) {
        EXPECT_EQ(std::get_if<std::vector<UdpAddress>>(&got)
                      ? *std::get_if<std::vector<UdpAddress>>(&got)
                      : std::vector<UdpAddress>{},
                  *list)
            << c.name;
        EXPECT_TRUE(std::holds_alternative<std::vector<UdpAddress>>(got)) << c.name;
      } else {
        const auto* text = std::get_if<std::string>(&got);
        EXPECT_EQ(text ? *text : "<no failure>", std::get<std::string>(c.expected)) << c.name;
      }
    }
  });
  // Each skipped answer is logged with what it was.
  const auto skipped = events(capture, "public DNS answer is not advertisable; skipped");
  ASSERT_EQ(skipped.size(), 8u);
  EXPECT_EQ(skipped[0]["address"], "127.0.0.1:7842");
  EXPECT_EQ(skipped[0]["host"], "chat.example.org");
}

TEST(ResolveOrigin, a_resolver_that_never_answers_fails_at_the_bound_and_the_token_ends_it) {
  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    DnsRefreshOptions options;
    options.resolver = [](const std::string&, std::uint16_t) -> ScriptedResolver::Answer {
      std::this_thread::sleep_for(1500ms);
      return std::vector<UdpAddress>{udp("203.0.113.9", 7842)};
    };
    options.resolve_timeout = 100ms;
    rt::CancellationToken background;
    auto attempt = resolve_origin("slow.example.org", 7842, background, options);
    OriginResolution timed_out = co_await std::move(attempt);
    CO_ASSERT_TRUE(std::holds_alternative<std::string>(timed_out));
    EXPECT_EQ(std::get<std::string>(timed_out), "resolving slow.example.org timed out");

    options.resolve_timeout = 10s;
    background.cancel();
    auto cancelled = resolve_origin("slow.example.org", 7842, background, options);
    OriginResolution ended = co_await std::move(cancelled);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ended));
  });
}

// ---- The ordered shutdown, with parts of the test's own.

// A relay whose end and shutdown the test scripts.
class FakeRelay final : public platform::relay::Server {
 public:
  struct Script {
    bool has_http_address = true;
    bool shutdown_ends_it = true;  // false: ended() never completes after shutdown()
    std::chrono::milliseconds registry_shutdown{0};  // how long Registry::shutdown blocks
  };
  explicit FakeRelay(Script script)
      : script_(script), registry_(std::make_shared<Registry>(script)) {}

  std::optional<asio::ip::tcp::endpoint> http_address() const override {
    if (!script_.has_http_address) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 4000);
  }
  std::optional<asio::ip::udp::endpoint> qad_address() const override { return std::nullopt; }
  std::shared_ptr<platform::relay::HttpService> http_service() const override {
    return std::make_shared<Service>();
  }
  std::shared_ptr<platform::relay::Registry> registry() const override { return registry_; }
  platform::relay::QueueStats queue_stats() const override { return {}; }
  asio::awaitable<tl::expected<void, std::string>> ended() override {
    co_await end_.cancelled();
    std::lock_guard lock(mutex_);
    co_return result_;
  }
  void shutdown() override {
    ++shutdowns;
    if (script_.shutdown_ends_it) end_with({});
  }

  // Ends the relay as if by itself.
  void end_with(tl::expected<void, std::string> result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    }
    end_.cancel();
  }
  bool registry_shut_down() const { return registry_->shut_down; }

  std::atomic<int> shutdowns{0};

 private:
  struct Service final : platform::relay::HttpService {
    asio::awaitable<platform::relay::HttpResponse> serve(platform::relay::HttpRequest) override {
      platform::relay::HttpResponse response{boost::beast::http::status::ok, 11};
      response.prepare_payload();
      co_return response;
    }
    void take_over(platform::relay::UpgradedStream, platform::relay::Headers,
                   platform::relay::UpgradeCallbacks) override {}
  };
  struct Registry final : platform::relay::Registry {
    explicit Registry(Script script) : script(script) {}
    bool close(const platform::relay::EndpointId&, platform::relay::ConnectionId) override {
      return false;
    }
    void shutdown() override {
      std::this_thread::sleep_for(script.registry_shutdown);
      shut_down = true;
    }
    Script script;
    std::atomic<bool> shut_down{false};
  };

  Script script_;
  std::shared_ptr<Registry> registry_;
  rt::CancellationToken end_;
  std::mutex mutex_;
  tl::expected<void, std::string> result_;
};

EndpointId coordinator_id() {
  EndpointId id{};
  id.fill(0xcc);
  return id;
}

asio::awaitable<StableResult> ends_with(rt::CancellationToken token, StableResult result) {
  co_await token.cancelled();
  co_return result;
}

asio::awaitable<StableResult> panics_on(rt::CancellationToken token) {
  co_await token.cancelled();
  throw std::runtime_error("broken invariant");
}

// Raises `outlived` only if it is still awaited 30 s after its token.
asio::awaitable<StableResult> ignores(rt::CancellationToken token, std::atomic<bool>* outlived) {
  co_await token.cancelled();
  co_await rt::sleep_for(30s);
  *outlived = true;
  co_return StableResult{};
}

struct Milestones {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  void mark(std::string what) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(what), std::chrono::steady_clock::now());
  }
};

TEST(StableShutdown, every_part_that_overruns_warns_at_its_bound_and_the_rest_still_stop) {
  platform::log::CaptureForTests capture("vorn_server::stable=trace");
  const ShutdownBounds bounds{300ms, 300ms, 300ms, 400ms, 300ms};
  auto relay = std::make_shared<FakeRelay>(FakeRelay::Script{true, false, 1000ms});
  std::optional<BootstrapDocument> document_when_coordinator_stopped{BootstrapDocument{}};
  bool admission_open_when_background_stopped = true;
  std::chrono::steady_clock::duration took{};
  std::optional<rt::Permit> held;
  // Set when a part that ignores its token ends; the shutdown must not have waited for one.
  std::atomic<bool> ignorer_outlived{false};
  bool ignorer_outlived_at_stop = true;

  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    StableHandles handles(executor, Admission::create(coordinator_id(), 4));
    publish_bootstrap_document(handles.bootstrap, BootstrapDocument{});
    // A host loop that ignores its token, recording what the web front serves by then.
    handles.host_task = std::make_unique<rt::TaskSet<void>>(executor);
    handles.host_task->spawn([](rt::CancellationToken token, BootstrapWatch bootstrap,
                                std::optional<BootstrapDocument>* seen,
                                std::atomic<bool>* outlived) -> asio::awaitable<void> {
      co_await token.cancelled();
      *seen = *bootstrap.borrow();
      co_await rt::sleep_for(30s);
      *outlived = true;
    }(handles.coordinator, handles.bootstrap_reader, &document_when_coordinator_stopped,
                                                             &ignorer_outlived));
    handles.relay = relay;
    handles.relay_registry = relay->registry();
    publish_relay_service(handles.relay_service, relay_http_service(relay->http_service()));
    // A task that ends as asked, one that fails, one that panics and one that ignores its token.
    handles.tasks.spawn(ends_with(handles.background, StableResult{}));
    handles.tasks.spawn(
        ends_with(handles.background, tl::unexpected(std::string("sweeper broke"))));
    handles.tasks.spawn(panics_on(handles.web_task));
    handles.tasks.spawn(ignores(handles.background, &ignorer_outlived));
    handles.tasks.spawn([](rt::CancellationToken background, std::shared_ptr<Admission> admission,
                           bool* open) -> asio::awaitable<StableResult> {
      co_await background.cancelled();
      *open = std::holds_alternative<platform::relay::Admitted>(
          admission->admit_now(platform::relay::Client{EndpointId{}, 1, {}}));
      co_return StableResult{};
    }(handles.background, handles.admission, &admission_open_when_background_stopped));
    // A durable Pkarr operation that never finishes.
    rt::Semaphore in_flight(2);
    held = in_flight.try_acquire();
    handles.pkarr_drain = StableHandles::PkarrDrain{in_flight, 2};

    const auto started = std::chrono::steady_clock::now();
    auto stopping = stop_stable_server(handles, bounds);
    co_await std::move(stopping);
    took = std::chrono::steady_clock::now() - started;
    ignorer_outlived_at_stop = ignorer_outlived;
    held.reset();
    EXPECT_TRUE(handles.web_stop.is_cancelled());
    EXPECT_TRUE(handles.web_task.is_cancelled());
    EXPECT_TRUE(handles.tasks.empty());
    EXPECT_EQ(*handles.relay_service_reader.borrow(), nullptr);
  });

  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{
                "coordinator shutdown timed out", "relay registry shutdown timed out",
                "embedded relay shutdown failed", "stable service ended during shutdown",
                "stable service ended during shutdown", "stable service cleanup timed out",
                "waiting for durable Pkarr operations timed out"}));
  const auto failed = events(capture, "stable service ended during shutdown");
  ASSERT_EQ(failed.size(), 2u);
  std::set<std::string> results{failed[0]["result"], failed[1]["result"]};
  EXPECT_EQ(results, (std::set<std::string>{"sweeper broke", "broken invariant"}));
  EXPECT_EQ(events(capture, "embedded relay shutdown failed")[0]["result"], "timed out");
  for (const std::string& line : capture.lines()) {
    auto parsed = Json::parse(line, nullptr, false);
    if (parsed.value("level", "") == "WARN") {
      EXPECT_EQ(parsed["target"], "vorn_server::stable");
    }
  }
  // The document was withdrawn before the coordinator was told to stop; admission closed
  // before the background tasks were.
  EXPECT_FALSE(document_when_coordinator_stopped.has_value());
  EXPECT_FALSE(admission_open_when_background_stopped);
  EXPECT_EQ(relay->shutdowns, 1);
  EXPECT_TRUE(relay->registry_shut_down());
  // Each bounded step waited its whole bound, measured from its own start: the timed-out
  // warnings come one bound apart.
  const auto sum =
      bounds.coordinator + bounds.relay_registry + bounds.relay + bounds.tasks + bounds.pkarr;
  EXPECT_GE(took, sum);
  // No step waited past its bound for a part that ignores its token.
  EXPECT_FALSE(ignorer_outlived_at_stop);
  const std::pair<const char*, Duration> timed_out[] = {
      {"relay registry shutdown timed out", bounds.relay_registry},
      {"embedded relay shutdown failed", bounds.relay},
      {"stable service cleanup timed out", bounds.tasks},
      {"waiting for durable Pkarr operations timed out", bounds.pkarr}};
  double previous = seconds_of_day(events(capture, "coordinator shutdown timed out").at(0));
  for (const auto& [message, bound] : timed_out) {
    const double at = seconds_of_day(events(capture, message).at(0));
    EXPECT_GE(at - previous, std::chrono::duration<double>(bound).count() - 0.01) << message;
    previous = at;
  }
}

TEST(StableShutdown, an_orderly_stop_warns_nothing_and_skips_what_never_ran) {
  platform::log::CaptureForTests capture("vorn_server::stable=trace");
  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // No relay, no Pkarr, no host: B4, B7, B8 and B10 have nothing to do.
    StableHandles handles(executor, Admission::create(coordinator_id(), 1));
    handles.tasks.spawn(ends_with(handles.background, StableResult{}));
    handles.tasks.spawn(ends_with(handles.web_task, StableResult{}));
    auto stopping = stop_stable_server(handles, ShutdownBounds{});
    co_await std::move(stopping);
    EXPECT_TRUE(handles.tasks.empty());
  });
  EXPECT_EQ(warnings(capture), std::vector<std::string>{});
}

TEST(StableShutdown, a_relay_that_stopped_by_itself_is_not_shut_down_again) {
  platform::log::CaptureForTests capture("vorn_server::stable=trace");
  auto relay = std::make_shared<FakeRelay>(FakeRelay::Script{});
  ct::run_on_runtime([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    StableHandles handles(executor, Admission::create(coordinator_id(), 4));
    handles.relay = relay;
    handles.relay_stopped = true;
    auto stopping = stop_stable_server(handles, ShutdownBounds{});
    co_await std::move(stopping);
    EXPECT_EQ(handles.relay, nullptr);
  });
  EXPECT_EQ(relay->shutdowns, 0);
  EXPECT_EQ(warnings(capture), std::vector<std::string>{});
}

// ---- The early ends of the service, against a real coordinator host.

// A [server] settings file in a temporary directory, loaded as serving would load it.
class StableFixture : public ::testing::Test {
 protected:
  LoadedSettings load() {
    web_port_ = testing::free_loopback_port(true);
    const std::string text =
        "rooms = \"managed\"\n[access]\nmode = \"open\"\n[server]\n"
        "origin = \"https://chat.example.org\"\n" +
        listener_ + " = \"127.0.0.1:" + std::to_string(web_port_) +
        "\"\n"
        "[server.coordinator]\nbind = \"127.0.0.1:" +
        std::to_string(testing::free_loopback_port(false)) +
        "\"\npublic_port = 7842\npublic_addresses = [\"192.0.2.10\"]\n"
        "[server.relay]\nmax_connections = 8\nbytes_per_second = 100000\n"
        "burst_bytes = 200000\n" +
        tables_;
    const auto path = dir_.path() / "vorn-server.toml";
    std::ofstream(path) << text;
    auto loaded = load_settings_file(path);
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return std::move(*loaded);
  }

  // Runs the service with `relay` as its embedded relay, lets `act` end it (on a thread of its
  // own, once everything has started), then stops it.
  StableResult run(std::shared_ptr<FakeRelay> relay,
                   std::function<void(StableHandles&, rt::CancellationToken&)> act,
                   bool spawn_fails = false) {
    LoadedSettings settings = load();
    StableResult result;
    ct::run_on_runtime([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto identity = coordinator::open_identity_key_blocking(settings.config.identity);
      CO_ASSERT_TRUE(identity);
      auto store = coordinator::open_state_blocking(settings.config.state, identity->public_key(),
                                                    {}, std::nullopt);
      CO_ASSERT_TRUE(store);
      EndpointId id{};
      std::copy(identity->public_key().begin(), identity->public_key().end(), id.begin());
      StableHandles handles(executor, Admission::create(id, 8));
      rt::CancellationToken shutdown;
      auto origin = settings.config.server->origin_url();
      auto advertised = settings.config.server->advertised_services();
      CO_ASSERT_TRUE(origin && advertised);
      StableInputs inputs{*settings.config.server,
                          settings.config.coordinator,
                          *origin,
                          *advertised,
                          &*identity,
                          *store,
                          std::nullopt,
                          settings.path,
                          settings.text,
                          shutdown,
                          nullptr,
                          {},
                          ct::fast_options()};
      inputs.spawn_relay = [relay, spawn_fails](asio::any_io_executor,
                                                platform::relay::ServerConfig)
          -> tl::expected<std::shared_ptr<platform::relay::Server>, std::string> {
        if (spawn_fails) return tl::unexpected(std::string("failed to bind the relay"));
        return relay;
      };
      inputs.spawn_relay = [this, spawn = std::move(inputs.spawn_relay)](
                               asio::any_io_executor executor,
                               platform::relay::ServerConfig config) {
        relay_config_ = config;
        return spawn(std::move(executor), std::move(config));
      };
      std::thread actor([&handles, shutdown, act]() mutable {
        std::this_thread::sleep_for(300ms);
        act(handles, shutdown);
      });
      auto running = run_stable_service(std::move(inputs), handles);
      result = co_await std::move(running);
      auto stopping = stop_stable_server(handles, ShutdownBounds{1s, 1s, 1s, 1s, 1s});
      co_await std::move(stopping);
      actor.join();
    });
    return result;
  }

  platform::testing::TempDir dir_;
  std::string listener_ = "http_bind";
  std::uint16_t web_port_ = 0;
  std::string tables_;
  std::optional<platform::relay::ServerConfig> relay_config_;
};

TEST_F(StableFixture, each_early_end_is_the_error_the_service_returns) {
  using Act = std::function<void(StableHandles&, rt::CancellationToken&)>;
  struct Case {
    const char* name;
    FakeRelay::Script relay;
    Act act;
    std::optional<std::string> expected;  // none: success
    bool spawn_fails = false;
    int relay_shutdowns = 1;  // a relay that stopped by itself is not shut down again
  };
  std::shared_ptr<FakeRelay> current;
  const std::vector<Case> cases{
      {"the shutdown token",
       {},
       [](StableHandles&, rt::CancellationToken& s) { s.cancel(); },
       std::nullopt},
      {"a storage failure",
       {},
       [](StableHandles& h, rt::CancellationToken&) { h.storage_failure.cancel(); },
       "stable storage failed"},
      {"the web front ending by itself",
       {},
       [](StableHandles& h, rt::CancellationToken&) { h.web_task.cancel(); },
       "stable service stopped unexpectedly"},
      {"the coordinator ending by itself",
       {},
       [](StableHandles& h, rt::CancellationToken&) { h.coordinator.cancel(); },
       "coordinator stopped unexpectedly"},
      {"the relay stopping by itself",
       {},
       [&current](StableHandles&, rt::CancellationToken&) { current->end_with({}); },
       "embedded relay stopped unexpectedly",
       false,
       0},
      {"the relay failing",
       {},
       [&current](StableHandles&, rt::CancellationToken&) {
         current->end_with(tl::unexpected(std::string("relay listener failed")));
       },
       "relay listener failed",
       false,
       0},
      {"a relay without its private listener",
       {false, true, 0ms},
       [](StableHandles&, rt::CancellationToken&) {},
       "missing private relay listener"},
      {"a relay that cannot start",
       {},
       [](StableHandles&, rt::CancellationToken&) {},
       "failed to bind the relay",
       true,
       0},
  };
  for (const Case& c : cases) {
    current = std::make_shared<FakeRelay>(c.relay);
    const StableResult result = run(current, c.act, c.spawn_fails);
    if (c.expected) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
    EXPECT_EQ(current->shutdowns, c.relay_shutdowns) << c.name;
  }
}

// HTTPS with manual certificates: the front answers over TLS, and the relay gets the settings
// of its table, admission as its policy and the front's certificate for address discovery.
TEST_F(StableFixture, the_relay_is_configured_from_its_table_and_shares_the_front_certificate) {
  const auto certificate = testing::make_certificate(dir_.path(), "front");
  listener_ = "https_bind";
  const std::uint16_t qad_port = testing::free_loopback_port(false);
  tables_ = "[server.relay.qad]\nbind = \"127.0.0.1:" + std::to_string(qad_port) +
            "\"\npublic_port = 7843\n[server.certificates.manual]\ncert = \"" +
            certificate.cert.string() + "\"\nkey = \"" + certificate.key.string() + "\"\n";
  std::shared_ptr<Admission> admission;
  testing::CurlResult answered;
  auto relay = std::make_shared<FakeRelay>(FakeRelay::Script{});
  const StableResult result = run(relay, [&](StableHandles& handles, rt::CancellationToken& stop) {
    admission = handles.admission;
    answered = testing::curl(
        {"--insecure", "https://127.0.0.1:" + std::to_string(web_port_) + "/healthz"});
    stop.cancel();
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(answered.status, 200) << "the relay's own answer, over TLS";
  ASSERT_TRUE(relay_config_);
  const platform::relay::ServerConfig& config = *relay_config_;
  ASSERT_TRUE(config.http_listener);
  EXPECT_EQ(config.http_listener->address(), asio::ip::address_v4::loopback());
  EXPECT_EQ(config.http_listener->port(), 0);
  EXPECT_EQ(config.policy, admission);
  // Key proofs are taken for the origin and for the front's own listener.
  EXPECT_EQ(config.served_urls,
            (std::vector<std::string>{"https://chat.example.org/",
                                      "https://127.0.0.1:" + std::to_string(web_port_) + "/"}));
  ASSERT_TRUE(config.client_rate);
  EXPECT_EQ(config.client_rate->bytes_per_second, 100000u);
  EXPECT_EQ(config.client_rate->burst_bytes, 200000u);
  EXPECT_EQ(config.key_cache_capacity, std::optional<std::size_t>(8));
  ASSERT_TRUE(config.qad);
  EXPECT_EQ(config.qad->bind, udp("127.0.0.1", qad_port));
  auto pem = config.qad->certificate();
  ASSERT_TRUE(pem);
  std::ifstream file(certificate.cert);
  const std::string chain((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pem->chain_pem, chain);
  EXPECT_NE(pem->key_pem.expose().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(QadCertificateSource, hands_out_one_encoding_per_certified_key_and_a_new_one_on_renewal) {
  platform::testing::TempDir dir;
  auto load = [&](std::string_view name) {
    const auto files = testing::make_certificate(dir.path(), name);
    auto key = load_certificate_files(Manual{files.cert, files.key});
    if (!key) throw std::runtime_error(key.error().message());
    return *key;
  };
  auto resolver = std::make_shared<ManualResolver>(load("first"));
  const auto source = qad_certificate_source(resolver);
  const auto first = source();
  ASSERT_TRUE(first);
  // Unchanged: the very same object, so address discovery builds no credentials again.
  EXPECT_EQ(source(), first);

  resolver->replace(load("second"));
  const auto second = source();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(second->chain_pem, first->chain_pem);
  EXPECT_NE(second->key_pem, first->key_pem);
  EXPECT_EQ(source(), second);

  resolver->replace(nullptr);
  EXPECT_FALSE(source());
}

}  // namespace
}  // namespace vorn::server
