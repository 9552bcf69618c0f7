// The hand-over to the stable server and its ordered shutdown: each step runs within its own
// bound, so one stuck part delays the others only by that bound and never stops them.
#include <boost/asio/this_coro.hpp>

#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/time.h"
#include "vorn/server/stable.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace log = platform::log;
namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// B4: the host loop drains on its own; one that overruns is aborted.
asio::awaitable<void> stop_coordinator(StableHandles& handles, Clock::duration bound) {
  if (!handles.host_task) co_return;
  // The set is already empty when the coordinator's own end finished the wait, because poll_event
  // joined the task there. Nothing is left to wait for then.
  if (!handles.host_task->empty()) {
    auto joining = handles.host_task->join_next();
    auto joined = co_await rt::with_timeout(std::move(joining), bound);
    if (!joined) log::warn(kStableTarget, "coordinator shutdown timed out");
  }
  handles.host_task->abort_all();
  handles.host_task.reset();
}

// B7: the web front stops handing requests to the relay, whose clients are then let go.
asio::awaitable<void> withdraw_relay_service(StableHandles& handles, Clock::duration bound) {
  std::shared_ptr<RelayHttpService> previous =
      publish_relay_service(handles.relay_service, nullptr);
  // No service was published, or there is no registry, so there are no relay clients to let go.
  if (!previous || !handles.relay_registry) co_return;
  // The job holds its own reference to the registry. After a timeout it may still be running while
  // the shutdown goes on and resets the handle.
  auto job = rt::spawn_blocking([registry = handles.relay_registry] {
    registry->shutdown();
    return true;
  });
  auto done = co_await rt::with_timeout(std::move(job), bound);
  if (!done) log::warn(kStableTarget, "relay registry shutdown timed out");
}

// B8: a relay that already stopped by itself is only released.
asio::awaitable<void> stop_relay(StableHandles& handles, Clock::duration bound) {
  if (!handles.relay) co_return;
  if (!handles.relay_stopped) {
    handles.relay->shutdown();
    auto ending = handles.relay->ended();
    // The outer result tells whether the relay ended within the bound, the inner one how it ended.
    // Both failures are only logged, and the relay is released either way.
    auto ended = co_await rt::with_timeout(std::move(ending), bound);
    if (!ended) {
      log::warn(kStableTarget, "embedded relay shutdown failed", {{"result", "timed out"}});
    } else if (!*ended) {
      log::warn(kStableTarget, "embedded relay shutdown failed", {{"result", ended->error()}});
    }
  }
  handles.relay_end.abort_all();
  handles.relay.reset();
}

// B9: the stable tasks end by their tokens; the rest are aborted at the bound.
asio::awaitable<void> drain_tasks(StableHandles& handles, Clock::duration bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    auto joining = handles.tasks.join_next();
    auto joined = co_await rt::with_timeout(std::move(joining), deadline - now);
    // No task ended in the time that was left, so the loop goes straight to the abort below.
    if (!joined) break;
    if (!*joined) co_return;  // every task has ended
    auto& outcome = **joined;
    std::optional<std::string> failure;
    if (!outcome.ok()) {
      failure = outcome.message();
    } else if (!outcome.value()) {
      failure = outcome.value().error();
    }
    if (failure) {
      log::warn(kStableTarget, "stable service ended during shutdown", {{"result", *failure}});
    }
  }
  log::warn(kStableTarget, "stable service cleanup timed out");
  // Reached only when the deadline passes with tasks still running. The abort is awaited without a
  // bound of its own.
  auto aborting = handles.tasks.shutdown();
  co_await std::move(aborting);
}

// B10: every durable Pkarr operation still running holds a permit.
asio::awaitable<void> drain_pkarr(StableHandles& handles, Clock::duration bound) {
  if (!handles.pkarr_drain) co_return;
  // Acquiring the full number of permits succeeds only when no operation holds one. With 4 permits
  // and one operation running, 3 are free and the wait lasts until the fourth comes back.
  auto acquiring = handles.pkarr_drain->in_flight.acquire(handles.pkarr_drain->max_in_flight);
  auto acquired = co_await rt::with_timeout(std::move(acquiring), bound);
  if (!acquired) log::warn(kStableTarget, "waiting for durable Pkarr operations timed out");
}

}  // namespace

// Copes with a start that failed halfway: a step whose part was never created finds its handle
// empty and returns. The order matters. New web work and the bootstrap document go first, then the
// coordinator, while the background tasks are still running, and only then admission, the relay
// and the remaining tasks.
asio::awaitable<void> stop_stable_server(StableHandles& handles, ShutdownBounds bounds) {
  handles.web_stop.cancel();                                    // B1
  publish_bootstrap_document(handles.bootstrap, std::nullopt);  // B2
  handles.coordinator.cancel();                                 // B3
  co_await stop_coordinator(handles, bounds.coordinator);       // B4
  handles.admission->close();                                   // B5
  // Cancelled before drain_tasks, since the tasks that got this token end only when it fires.
  // Otherwise the drain would run into its bound.
  handles.background.cancel();                                  // B6
  handles.web_task.cancel();
  co_await withdraw_relay_service(handles, bounds.relay_registry);  // B7
  co_await stop_relay(handles, bounds.relay);                       // B8
  co_await drain_tasks(handles, bounds.tasks);                      // B9
  co_await drain_pkarr(handles, bounds.pkarr);                      // B10
  handles.pkarr_drain.reset();                                      // B11
  handles.relay_registry.reset();
}

// Checks the settings, runs the stable server and then shuts it down. The result returned is the
// one from the run; timeouts during shutdown are logged and don't change it.
asio::awaitable<StableResult> serve_stable(StableStart start, StableSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  LoadedSettings& settings = start.settings;
  const ServerSettings& server = *settings.config.server;
  // These checks all come before handles exists, so they can return directly without a shutdown.
  if (auto valid = server.validate(); !valid) co_return tl::unexpected(valid.error().message());
  if (auto valid = settings.config.coordinator.validate(); !valid) {
    co_return tl::unexpected(valid.error().message());
  }
  auto origin = server.origin_url();
  if (!origin) co_return tl::unexpected(origin.error().message());
  auto advertised = server.advertised_services();
  if (!advertised) co_return tl::unexpected(advertised.error().message());

  EndpointId coordinator_id{};
  const auto& public_key = start.credential->public_key();
  // The copy has no length check of its own: the public key must not be longer than EndpointId.
  std::copy(public_key.begin(), public_key.end(), coordinator_id.begin());
  // Without a relay the admission still gets a capacity of 1 rather than 0.
  const std::size_t capacity =
      server.relay ? static_cast<std::size_t>(server.relay->max_connections) : 1;
  // Lives in this frame, outside the scope below, so it outlasts the run and can be handed to the
  // shutdown.
  StableHandles handles(executor, Admission::create(coordinator_id, capacity));

  StableInputs inputs{server,
                      settings.config.coordinator,
                      std::move(*origin),
                      std::move(*advertised),
                      start.credential,
                      start.store,
                      std::move(start.admin_socket),
                      settings.path,
                      settings.text,
                      start.shutdown,
                      seams.spawn_relay,
                      seams.dns,
                      seams.host_options};
  StableResult result;
  {
    // The inner scope ends the run's coroutine, with its inputs and locals, before the shutdown
    // starts. What the shutdown needs must therefore be in handles.
    auto running = run_stable_service(std::move(inputs), handles);
    result = co_await std::move(running);
  }
  // Runs after a failed start as well as after a normal end, because some parts may be running in
  // both cases.
  auto stopping = stop_stable_server(handles, seams.bounds);
  co_await std::move(stopping);
  co_return result;
}

}  // namespace vorn::server
