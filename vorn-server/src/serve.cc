/*
 * Loads the settings file and runs the server from start-up to shutdown. Start-up goes in a fixed
 * order: the locked identity, the state store, the admin socket, then the signal listeners. After
 * that either the stable server runs, or a coordinator host runs beside a management listener and
 * a reload task. One cancellation token joins these tasks: a shutdown signal cancels it, and so
 * does the first of the two loops to end. The settings text may hold secrets, so it is read
 * through buffers that are wiped.
 */
#include "vorn/server/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/signals.h"
#include "platform/runtime/task_set.h"
#include "platform/text/utf8.h"
#include "vorn/coordinator/access.h"
#include "vorn/coordinator/credential.h"
#include "vorn/coordinator/host.h"
#include "vorn/coordinator/state.h"
#include "vorn/server/management.h"
#include "vorn/server/reload.h"
#include "vorn/server/stable.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace log = platform::log;
namespace rt = platform::runtime;
using platform::crypto::SecretString;

namespace {

constexpr std::string_view kTarget = "vorn_server";

tl::unexpected<SettingsError> read_failure(const std::filesystem::path& path,
                                           std::string_view reason) {
  return tl::unexpected(
      SettingsError{"failed to read " + path.string() + ": " + std::string(reason)});
}

// How one of the two serving loops ended.
struct LoopEnd {
  // True only when the host loop returned normally. A task that failed outright leaves it false
  // and carries its message in error.
  bool host = false;
  std::optional<std::string> error;
};

}  // namespace

// Returns the whole file as a secret string, or an error naming the path and the reason. It
// blocks, so reload_once() runs it through spawn_blocking.
SettingsResult<SecretString> read_settings_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(path, std::generic_category().message(errno));
  SecretString text;
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      platform::crypto::wipe(buffer);
      return read_failure(path, std::generic_category().message(error));
    }
    if (n == 0) break;
    // Grow through a wiping copy: the text may hold inline secrets.
    std::string grown;
    // Reserving the full size keeps the appends from reallocating, which would free a block still
    // holding the text. With 8192 bytes held and 100 read, it reserves 8292 once, and the old
    // block is wiped below before it is replaced.
    grown.reserve(buffer.size() + static_cast<std::size_t>(n));
    grown.append(buffer).append(chunk, static_cast<std::size_t>(n));
    platform::crypto::wipe(buffer);
    buffer = std::move(grown);
  }
  ::close(fd);
  platform::crypto::wipe(chunk, sizeof chunk);
  if (!platform::text::is_valid_utf8(buffer)) {
    platform::crypto::wipe(buffer);
    return read_failure(path, "stream did not contain valid UTF-8");
  }
  return SecretString(std::move(buffer));
}

// Takes both the configuration and the access settings from a single read, so they cannot come
// from different versions of the file. The text is kept as the baseline for later reloads.
SettingsResult<LoadedSettings> load_settings_file(const std::filesystem::path& path) {
  auto text = read_settings_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto config = load_config(text->expose(), path);
  if (!config) return tl::unexpected(std::move(config.error()));
  auto access = resolve_access(text->expose(), path);
  if (!access) return tl::unexpected(std::move(access.error()));
  return LoadedSettings{std::move(*config), std::move(*access), path, std::move(*text)};
}

std::string_view catalog_name(const coordinator::CoordinatorConfig& config) {
  if (const auto* community =
          std::get_if<coordinator::CoordinatorConfig::Community>(&config.layout)) {
    // A community that lists its rooms is "configured" and one without a list is "managed"; any
    // other layout is "personal".
    return community->rooms ? "configured" : "managed";
  }
  return "personal";
}

void start_log(std::span<const std::uint8_t, 32> public_key, const std::filesystem::path& state,
               const coordinator::CoordinatorConfig& config, const ResolvedAccess& access) {
  std::vector<log::Field> fields;
  fields.push_back({"version", kHostVersion});
  fields.push_back({"endpoint_id", platform::crypto::to_hex(public_key)});
  fields.push_back({"state", state.string()});
  const std::string_view catalog = catalog_name(config);
  fields.push_back({"catalog", catalog});
  if (const auto* community =
          std::get_if<coordinator::CoordinatorConfig::Community>(&config.layout)) {
    // The room count is left out for a managed community, whose settings give no list. The
    // personal layout reports 1.
    if (community->rooms) fields.push_back({"rooms", community->rooms->size()});
  } else {
    fields.push_back({"rooms", std::uint64_t{1}});
  }
  if (config.max_connected_devices) {
    fields.push_back({"max_connected_devices", *config.max_connected_devices});
  }
  fields.push_back({"access", access.mode == AccessMode::Open ? "Open" : "Protected"});
  // Only the presence of a password is logged, not its value, and the same goes for the bootstrap
  // secret below.
  fields.push_back({"password", access.password.has_value()});
  fields.push_back({"invites", access.invites_enabled});
  fields.push_back({"bootstrap", access.bootstrap_secret.has_value()});
  log::event_with(log::Level::info, kTarget, "vorn server starting", fields);
}

namespace {

// The listeners for both shutdown signals, made before the task that waits on them, so a
// signal that comes right after start-up is never missed.
struct ShutdownSignals {
  tl::expected<rt::SignalListener, std::error_code> terminate;
  tl::expected<rt::SignalListener, std::error_code> interrupt;
};

// Does not fail by itself: each listener carries its own error, which wait_for_shutdown()
// examines.
ShutdownSignals install_shutdown_signals(const asio::any_io_executor& executor) {
  auto terminate = rt::SignalListener::create(executor, rt::SignalKind::Terminate);
  auto interrupt = rt::SignalListener::create(executor, rt::SignalKind::Interrupt);
  return ShutdownSignals{std::move(terminate), std::move(interrupt)};
}

// Cancels the token on the first of the two signals. It also does so when a listener could not be
// made or fails while waiting, so the server stops rather than run on without its signal handling.
asio::awaitable<void> wait_for_shutdown(rt::CancellationToken shutdown, ShutdownSignals signals) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> error;
  if (!signals.terminate) {
    error = signals.terminate.error().message();
  } else if (!signals.interrupt) {
    error = signals.interrupt.error().message();
  } else {
    try {
      auto either = signals.terminate->next() || signals.interrupt->next();
      co_await std::move(either);
    } catch (const boost::system::system_error& failure) {
      // An aborted task ends here without starting a shutdown of its own.
      if (failure.code() == asio::error::operation_aborted) throw;
      error = failure.what();
    }
  }
  if (error) log::error(kTarget, "shutdown signal listener failed", {{"error", *error}});
  shutdown.cancel();
}

}  // namespace

// Does both halves in one coroutine, so the listeners exist only once it starts to run. serve()
// calls the halves itself to have them installed before the task is spawned.
asio::awaitable<void> run_shutdown_listener(rt::CancellationToken shutdown) {
  auto signals = install_shutdown_signals(co_await asio::this_coro::executor);
  auto waiting = wait_for_shutdown(std::move(shutdown), std::move(signals));
  co_await std::move(waiting);
}

// Runs the server until shutdown and returns success, or the error that ended it. The settings are
// taken by value because the tasks and the stable path use them long after the call.
asio::awaitable<tl::expected<void, ServeError>> serve(LoadedSettings settings) {
  auto fail = [](std::string message) { return tl::unexpected(ServeError{std::move(message)}); };
  const auto executor = co_await asio::this_coro::executor;

  // Awaited operations are created in statements of their own: g++ 12 may destroy the
  // temporaries of a full expression that contains co_await twice.

  // Identity first: its lock keeps a second server off these files.
  auto identity_job = rt::spawn_blocking(
      [path = settings.config.identity] { return coordinator::open_identity_key_blocking(path); });
  auto identity = co_await std::move(identity_job);
  // Two layers can fail: first the blocking job itself, then the work done inside it. The state
  // store below is checked in the same way.
  if (!identity) co_return fail(identity.error().message());
  if (!*identity) co_return fail(identity->error().message());
  // Held as a local for the rest of the function, so it outlives the awaited serving code, which
  // is given a pointer to it on the stable path.
  const coordinator::LockedCredential credential = std::move(**identity);

  start_log(credential.public_key(), settings.config.state, settings.config.coordinator,
            settings.access);

  // The settings file is authoritative for the access settings on every start.
  coordinator::AccessPolicy policy;
  policy.mode = settings.access.mode;
  // Copied, not moved, because the settings are passed on whole to the stable server.
  policy.password = settings.access.password;
  policy.invites_enabled = settings.access.invites_enabled;
  auto state_job = rt::spawn_blocking([path = settings.config.state, key = credential.public_key(),
                                       policy = std::move(policy),
                                       bootstrap = settings.access.bootstrap_secret] {
    return coordinator::open_state_blocking(path, key, policy, bootstrap);
  });
  auto opened = co_await std::move(state_job);
  if (!opened) co_return fail(opened.error().message());
  if (!*opened) co_return fail(std::string(coordinator::message(opened->error())));
  coordinator::StateStorePtr store = std::move(**opened);

  // Bound before any task is spawned, so a socket that cannot be had ends start-up with nothing
  // running.
  auto socket = bind_admin_socket(settings.access.admin_socket, executor);
  if (!socket) co_return fail(socket.error().message());

  rt::CancellationToken shutdown;
  rt::TaskSet<void> background(executor);
  background.spawn(wait_for_shutdown(shutdown, install_shutdown_signals(executor)));

  if (settings.config.server) {
    // This moves the settings and the socket away, so the branch must return and not fall through
    // to the code below, which uses both.
    StableStart start{std::move(settings), &credential, store, std::move(*socket), shutdown};
    auto serving = serve_stable(std::move(start), StableSeams{});
    auto served = co_await std::move(serving);
    co_await background.shutdown();
    if (!served) co_return fail(std::move(served.error()));
    co_return tl::expected<void, ServeError>{};
  }

  // The host is given its own copy of the secret key, as the credential stays here.
  auto host_start = coordinator::Host::start_with_key(
      settings.config.coordinator, platform::crypto::SecureBytes(credential.secret_key()), store);
  auto host = co_await std::move(host_start);
  if (!host) co_return fail(host.error().message());

  // A failure here is not fatal: the result goes into the reload context as it is, and
  // run_reload_task() logs it.
  auto hangups = rt::SignalListener::create(executor, rt::SignalKind::Hangup);
  log::info(kTarget, "vorn server listening",
            {{"addresses", addresses_text(host->endpoint().address_record())}});

  background.spawn(run_reload_task(
      ReloadContext{settings.path, settings.text, host->handle(), shutdown, std::move(hangups)}));

  // Taken before the host is moved into its loop; the management listener reaches the coordinator
  // through this handle.
  const coordinator::CoordinatorHandle host_handle = host->handle();
  rt::TaskSet<LoopEnd> loops(executor);
  // The lambda captures nothing and takes all it needs as parameters. Parameters live in the
  // coroutine's frame, while captures would belong to the lambda object, which is gone once this
  // statement ends.
  loops.spawn([](coordinator::Host host, rt::CancellationToken token) -> asio::awaitable<LoopEnd> {
    auto running = coordinator::Host::run(std::move(host), std::move(token));
    co_await std::move(running);
    co_return LoopEnd{true, std::nullopt};
  }(std::move(*host), shutdown));
  loops.spawn([](AdminSocket socket, ManageFn manage, std::string coordinator,
                 rt::CancellationToken token) -> asio::awaitable<LoopEnd> {
    auto listening =
        run_management_listener(std::move(socket), std::move(manage), std::move(coordinator),
                                std::nullopt, std::move(token));
    auto result = co_await std::move(listening);
    if (!result) co_return LoopEnd{false, result.error().message()};
    co_return LoopEnd{false, std::nullopt};
  }(std::move(*socket), manage_through(host_handle),
                                              platform::crypto::to_hex(credential.public_key()),
                                              shutdown));

  std::optional<std::string> result;
  bool first = true;
  // Runs until both loops have been joined, but only the first to end decides the result. If the
  // management listener fails, its error is kept, the token is cancelled, and the host loop's
  // later end changes nothing. After a shutdown signal, a first loop that ends without an error
  // gives success.
  while (auto outcome = co_await loops.join_next()) {
    LoopEnd end;
    if (outcome->ok()) {
      end = std::move(std::get<0>(outcome->result));
    } else {
      end.error = outcome->message();
    }
    if (first) {
      first = false;
      // A host loop that ends before any shutdown request has failed.
      if (end.host && !shutdown.is_cancelled() && !end.error) {
        end.error = "coordinator stopped unexpectedly";
      }
      result = end.error;
      // Tells the other loop to stop; otherwise the next join would go on waiting for it.
      // Cancelling comes after the test above, which must see whether shutdown had been requested
      // before.
      shutdown.cancel();
    }
  }

  // The signal and reload tasks are ended last, once neither loop is running, and before the
  // result is returned.
  co_await background.shutdown();
  if (result) co_return fail(std::move(*result));
  co_return tl::expected<void, ServeError>{};
}

}  // namespace vorn::server
