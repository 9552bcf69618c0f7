// The coordinator host: start-up checks, the host loop and the bounded drain at shutdown.
#include "vorn/coordinator/host.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task_set.h"
#include "vorn/coordinator/coordinator.h"
#include "vorn/coordinator/management.h"
#include "vorn/coordinator/records.h"

namespace vorn::coordinator {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace rt = platform::runtime;
namespace log = platform::log;

// Passed as the log target with the messages from Host::run.
constexpr std::string_view kTarget = "vorn_coordinator";

// Wraps one alternative of StartError, so each failure path below names just the kind of failure
// and its data.
StartError start_error(auto detail) { return StartError{std::move(detail)}; }

// The access rule of the layout: a personal community has its owner, any other none.
tl::expected<void, StartError> configure_host_access(const CoordinatorConfig& config,
                                                     StateStore& store) {
  tl::expected<void, AccessError> applied;
  // A layout other than Personal takes the else branch and clears the owner, so a store that held
  // one from a personal layout does not carry it over.
  if (const auto* personal = std::get_if<CoordinatorConfig::Personal>(&config.layout)) {
    applied = install_owner_device(store, personal->owner_device);
  } else {
    applied = clear_owner_device(store);
  }
  if (!applied) {
    // The text is copied into a string of its own, so the start error does not depend on the
    // AccessError it came from.
    return tl::make_unexpected(
        start_error(StartError::Access{std::string(message(applied.error()))}));
  }
  return {};
}

// Takes the store as a shared pointer because the coordinator receives its own share, while start
// and bind keep theirs until they return.
tl::expected<void, StartError> restore(Coordinator& coordinator,
                                       std::shared_ptr<StateStore> store) {
  auto restored = coordinator.restore(std::move(store));
  if (!restored) {
    return tl::make_unexpected(
        start_error(StartError::Access{std::string(message(restored.error()))}));
  }
  return {};
}

// The run loop and the accept wait run beside the host loop on its strand; each owns what it
// touches, so an aborted host leaves nothing dangling.
asio::awaitable<std::monostate> drive(std::shared_ptr<Coordinator> coordinator,
                                      rt::CancellationToken token) {
  // The shared pointer is a parameter and so lives in the coroutine frame, which keeps the
  // coordinator alive until run returns. The monostate gives the loop's end a value that the
  // select in Host::run can wait for.
  co_await coordinator->run(std::move(token));
  co_return std::monostate{};
}

// An empty result tells Host::run that the endpoint is closed and that no more connections will
// come.
asio::awaitable<std::optional<ep::Incoming>> next_incoming(ep::Endpoint endpoint) {
  co_return co_await endpoint.accept();
}

}  // namespace

// The full limits are used by start_with_key. Through bind or start a caller brings its own
// limits, and bind_endpoint overrides just the two stream counts. The receive windows are in
// bytes: 1,048,576 for a stream and 2,097,152 for the whole connection.
ep::Limits control_endpoint_limits() {
  ep::Limits limits;
  limits.max_remote_bidi_streams = 1;
  limits.max_remote_uni_streams = 0;
  limits.stream_receive_window = 1024 * 1024;
  limits.connection_receive_window = 2 * 1024 * 1024;
  limits.max_pending_incoming = 2048;
  limits.retry_above_pending = 256;
  limits.handshake_timeout = std::chrono::seconds(10);
  return limits;
}

// The initialisers read the members coordinator_ and options_, not the parameters, since the
// coordinator parameter is already moved from by then. Members are initialised in declaration
// order, so both must be declared ahead of devices_ and reassembly_. The coordinator must not be
// null.
Host::Host(CoordinatorConfig config, HostOptions options, std::shared_ptr<Coordinator> coordinator,
           ep::Endpoint endpoint)
    : config_(std::move(config)),
      options_(options),
      coordinator_(std::move(coordinator)),
      endpoint_(std::move(endpoint)),
      devices_(coordinator_->authenticated_devices()),
      reassembly_(options_.reassembly_budget) {}

Host::Host(Host&&) noexcept = default;
Host& Host::operator=(Host&&) noexcept = default;
Host::~Host() = default;

CoordinatorHandle Host::handle() const { return coordinator_->handle(); }

// The shared first half of bind and start: it yields a host with a bound endpoint, but one whose
// coordinator has no state restored yet. Both callers must still apply the access rule and call
// restore before the host is run.
asio::awaitable<tl::expected<Host, StartError>> Host::bind_endpoint(ep::Options builder,
                                                                    CoordinatorConfig config,
                                                                    HostOptions options) {
  // Checked first, so an invalid configuration ends here before a coordinator exists or an
  // endpoint is bound.
  if (auto valid = config.validate(); !valid) co_return tl::make_unexpected(valid.error());
  std::shared_ptr<Coordinator> coordinator = Coordinator::create(config);

  // Replaces whatever protocol list the caller set, so a handshake can settle on nothing but the
  // control protocol.
  builder.alpns = {std::string(kControlAlpn)};
  // One shard per runtime worker: each connection and its task then live on one thread.
  if (builder.shards.empty()) {
    // Without a current runtime the shard list stays empty, and a list the caller filled is left
    // as it is.
    if (auto* runtime = platform::runtime::Runtime::current()) {
      builder.shards = runtime->shard_executors(options.endpoint_shards);
    }
  }
  // The control protocol needs exactly one stream, opened by the client, whatever other
  // limits the caller chose.
  const ep::Limits control = control_endpoint_limits();
  builder.limits.max_remote_bidi_streams = control.max_remote_bidi_streams;
  builder.limits.max_remote_uni_streams = control.max_remote_uni_streams;
  auto endpoint = ep::Endpoint::bind(co_await asio::this_coro::executor, std::move(builder));
  if (!endpoint) {
    co_return tl::make_unexpected(start_error(StartError::Endpoint{endpoint.error().message()}));
  }
  co_return Host(std::move(config), options, std::move(coordinator), std::move(*endpoint));
}

// Starts a host on a fresh ephemeral store. The store is created with the id of the endpoint, so
// the endpoint has to be bound first and the identity check that start makes is not needed here.
asio::awaitable<tl::expected<Host, StartError>> Host::bind(ep::Options builder,
                                                           CoordinatorConfig config,
                                                           HostOptions options) {
  auto bound = co_await bind_endpoint(std::move(builder), std::move(config), options);
  if (!bound) co_return tl::make_unexpected(bound.error());
  Host host = std::move(*bound);

  // On a failure below the endpoint is released without a graceful close.
  auto store = StateStore::ephemeral(host.endpoint_.id());
  // The owner rule is written to the store before restore hands that store to the coordinator, so
  // the coordinator starts from the access state that fits the layout.
  if (auto access = configure_host_access(host.config_, *store); !access) {
    co_return tl::make_unexpected(access.error());
  }
  if (auto restored = restore(*host.coordinator_, store); !restored) {
    co_return tl::make_unexpected(restored.error());
  }
  co_return std::move(host);
}

// Starts a host on a store the caller supplies, which must not be null and must carry the key of
// this endpoint. Unlike bind, it closes the endpoint gracefully when a later step fails.
asio::awaitable<tl::expected<Host, StartError>> Host::start(ep::Options builder,
                                                            CoordinatorConfig config,
                                                            std::shared_ptr<StateStore> store,
                                                            HostOptions options) {
  auto bound = co_await bind_endpoint(std::move(builder), std::move(config), options);
  if (!bound) co_return tl::make_unexpected(bound.error());
  Host host = std::move(*bound);

  // Failures are collected here instead of returned at once, so one place below can await the
  // close for all of them. The else-if chain stops at the first failure, and later steps do not
  // run.
  std::optional<StartError> failure;
  const auto key = store->coordinator_key();
  // A store without a key, or with the key of another coordinator, is refused before
  // configure_host_access can change its owner device.
  if (!key || !platform::crypto::constant_time_equal(*key, host.endpoint_.id())) {
    failure = start_error(StartError::InvalidStateIdentity{});
  } else if (auto access = configure_host_access(host.config_, *store); !access) {
    failure = access.error();
  } else if (auto restored = restore(*host.coordinator_, store); !restored) {
    failure = restored.error();
  }
  if (failure) {
    // Awaited before the error is returned, so the caller gets the failure once the endpoint has
    // finished closing.
    co_await close(std::move(host));
    co_return tl::make_unexpected(std::move(*failure));
  }
  co_return std::move(host);
}

// Builds the endpoint options from a secret key and the control limits, then follows the same path
// as start, so the key must match the one recorded in the store.
asio::awaitable<tl::expected<Host, StartError>> Host::start_with_key(
    CoordinatorConfig config, platform::crypto::SecureBytes secret_key,
    std::shared_ptr<StateStore> store, HostOptions options) {
  ep::Options builder;
  builder.secret_key = std::move(secret_key);
  builder.limits = control_endpoint_limits();
  co_return co_await start(std::move(builder), std::move(config), std::move(store), options);
}

asio::awaitable<void> Host::close(Host host) {
  // Gives up this host's share of the coordinator before waiting for the endpoint to close.
  host.coordinator_.reset();
  co_await host.endpoint_.close();
}

// Consumes the host and returns once the endpoint is closed. The loop ends on a shutdown request,
// on the end of the coordinator's run loop or on a closed endpoint, and all three go through the
// same drain below.
asio::awaitable<void> Host::run(Host host, rt::CancellationToken shutdown) {
  auto executor = co_await asio::this_coro::executor;
  ep::Endpoint endpoint = host.endpoint_;
  const HostOptions options = host.options_;
  // Taken before the coordinator pointer is moved into the run loop below, after which
  // host.coordinator_ is empty.
  const CoordinatorHandle handle = host.coordinator_->handle();
  // Separate from the shutdown token, so the run loop goes on serving until accepting has stopped
  // and is then told to end by this function.
  rt::CancellationToken run_token;

  rt::BackgroundRead<std::monostate> run_loop(
      [coordinator = std::move(host.coordinator_), run_token] {
        return drive(coordinator, run_token);
      });
  rt::BackgroundRead<std::optional<ep::Incoming>> accepting(
      [endpoint] { return next_incoming(endpoint); });
  rt::TaskSet<void> tasks(executor);
  // One set of limits shared by all connection tasks. The count of opening connections is raised
  // to at least one, because a semaphore without permits would let no connection open: 0 becomes
  // 1, while 8 stays 8.
  const ConnectionShares shares{
      rt::Semaphore(std::max<std::size_t>(options.max_opening_connections, 1)),
      opening_sources(options.max_openings_per_source), host.reassembly_};
  std::uint64_t next_connection_id = 1;
  bool run_loop_completed = false;

  co_await run_loop.start();
  for (bool running = true; running;) {
    // Called on each pass, also after a task join, when the accept from an earlier pass may still
    // be waiting.
    co_await accepting.start();
    // The order of the arguments fixes the case numbers below: 0 shutdown, 1 end of the run loop,
    // 2 a connection, 3 a finished task. Moving one means renumbering the cases and the std::get
    // calls.
    auto next = co_await rt::biased_select(shutdown.on_cancelled(), run_loop.on_result(),
                                           accepting.on_result(),
                                           rt::only_if(!tasks.empty(), tasks.on_join()));
    switch (next.index()) {
      case 0:
        running = false;
        break;
      case 1:
        // Remembered so the drain below does not wait for a result that has already been taken.
        run_loop_completed = true;
        running = false;
        break;
      case 2: {
        auto incoming = std::get<2>(std::move(next));
        if (!incoming) {
          running = false;  // the endpoint is closed
          break;
        }
        const std::uint64_t connection_id = next_connection_id;
        // Ids start at 1 and rise by one, and the largest value is never handed out. The process
        // stops rather than let the counter wrap and give two connections the same id.
        if (connection_id == std::numeric_limits<std::uint64_t>::max()) {
          log::error(kTarget, "connection id exhausted");
          std::abort();
        }
        ++next_connection_id;
        // On the connection's own shard, where its packets are handled.
        auto shard = incoming->executor();
        // The executor is read in a statement of its own because the order in which arguments are
        // evaluated is unspecified, and another argument moves the connection away.
        tasks.spawn_on(std::move(shard), run_connection(std::move(*incoming), handle, connection_id,
                                                        options.connection, shares));
        break;
      }
      default: {
        auto outcome = std::get<3>(std::move(next));
        // A failed connection task is logged and dropped; the host and the other connections carry
        // on.
        if (outcome && !outcome->ok()) {
          log::warn(kTarget, "control connection task failed", {{"error", outcome->message()}});
        }
        break;
      }
    }
  }

  // Shutdown: no new connections; the run loop ends every session; the tasks write their
  // closed messages and end, within the drain bound.
  co_await accepting.stop();
  run_token.cancel();
  // One deadline covers both waits below. With a drain of 5 seconds and a run loop that needs 3,
  // the tasks have 2 seconds left.
  rt::Deadline deadline(executor, std::chrono::steady_clock::now() + options.drain);
  bool drained = true;
  // Makes one pass at most, since either outcome ends it, and none if the run loop ended by
  // itself.
  while (drained && !run_loop_completed) {
    auto polled = co_await rt::biased_select(run_loop.on_result(), rt::by_ref(deadline));
    if (polled.index() == 0) {
      run_loop_completed = true;
    } else {
      drained = false;
    }
  }
  // Takes one finished task per pass until the set is empty. It is skipped when the run loop has
  // already used up the deadline.
  while (drained && !tasks.empty()) {
    auto polled = co_await rt::biased_select(tasks.on_join(), rt::by_ref(deadline));
    if (polled.index() == 1) {
      drained = false;
      break;
    }
    auto& outcome = std::get<0>(polled);
    if (outcome && !outcome->ok()) {
      log::warn(kTarget, "control connection task failed during shutdown",
                {{"error", outcome->message()}});
    }
  }
  if (!drained) log::warn(kTarget, "timeout draining coordinator connections");

  // These run after a timeout too, and then end whatever is still running. The endpoint is closed
  // last, after the tasks that use its connections.
  co_await run_loop.stop();
  co_await tasks.shutdown();
  co_await endpoint.close();
}

}  // namespace vorn::coordinator
