// The maintenance coroutine: cached certificate first, then issue, renew and retry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <exception>

#include "cache.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/time.h"
#include "platform/url/url.h"
#include "session.h"
#include "shared.h"

namespace platform::acme {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::size_t event_capacity = 32;

AcmeError error(std::string text) { return AcmeError{std::move(text)}; }

// Renewal never waits for the reader: a full stream drops the item, and a receiver that went
// away only means nobody listens any more.
void emit(const runtime::Sender<AcmeItem>& events, AcmeItem item) {
  auto sent = events.try_send(std::move(item));
  (void)sent;
}

// True when the wait ran out, false when `stop` came first.
asio::awaitable<bool> wait_unless_stopped(const runtime::CancellationToken& stop,
                                          steady_clock::duration duration) {
  auto stopped = co_await runtime::with_timeout(stop.cancelled(), duration);
  co_return !stopped.has_value();
}

// The cached certificate when it is still worth serving; nothing otherwise.
Result<std::shared_ptr<const CertifiedKey>> load_cached(const Cache& cache,
                                                        system_clock::time_point now) {
  auto pem = cache.read_certificate();
  if (!pem || !*pem) return nullptr;
  // The file holds the chain and its key; a damaged one is replaced by the next issuance.
  auto key = CertifiedKey::from_pem((*pem)->expose(), (*pem)->expose());
  if (!key || (*key)->not_after() <= now) return nullptr;
  return *key;
}

Result<void> store_certificate(const Cache& cache, const CertifiedKey& key) {
  auto written = cache.write_certificate(key.to_pem().expose());
  if (!written) return tl::unexpected(error(written.error()));
  return {};
}

// Runs `job` (giving a Result) on the configured pool, or right here without one.
template <typename Job, typename R = std::invoke_result_t<Job&>>
asio::awaitable<R> on_pool(const AcmeConfig& config, Job job) {
  if (!config.blocking) co_return job();
  auto run = runtime::spawn_blocking(*config.blocking, std::move(job));
  auto done = co_await std::move(run);
  if (!done) co_return tl::unexpected(error("ACME cache work failed: " + done.error().message()));
  co_return std::move(*done);
}

Result<pki::PKey> account_key(const Cache& cache) {
  auto prepared = cache.prepare();
  if (!prepared) return tl::unexpected(error(prepared.error()));
  auto pem = cache.read_account();
  if (!pem) return tl::unexpected(error(pem.error()));
  if (*pem) {
    // A damaged account key is not replaced: it may be the only key of a live account.
    auto key = pki::read_private_key((*pem)->expose());
    if (!key) {
      return tl::unexpected(
          error("ACME account key " + cache.account_path().string() + " unusable: " + key.error()));
    }
    return std::move(*key);
  }
  auto key = pki::generate_p256();
  if (!key) return tl::unexpected(error(key.error()));
  auto written = cache.write_account(pki::private_key_pem(key->get()).expose());
  if (!written) return tl::unexpected(error(written.error()));
  return std::move(*key);
}

// One attempt at a new certificate, with the events of each step.
asio::awaitable<Result<std::shared_ptr<const CertifiedKey>>> attempt(
    detail::Shared& shared, const Cache& cache, std::optional<Session>& session,
    const runtime::Sender<AcmeItem>& events, const runtime::CancellationToken& stop) {
  if (!session) {
    // Copies: an abandoned job may outlive this frame.
    auto job = [cache] { return account_key(cache); };
    auto key = co_await on_pool(shared.config, std::move(job));
    if (!key) co_return tl::unexpected(key.error());
    session.emplace(shared, std::move(*key), stop);
  }
  if (!session->has_account()) {
    auto opened = co_await session->open_account();
    if (!opened) co_return tl::unexpected(opened.error());
    AcmeItem item = *opened;
    emit(events, std::move(item));
  }
  std::function<void()> on_placed = [&events] { emit(events, AcmeEvent::OrderPlaced); };
  co_return co_await session->order(std::move(on_placed));
}

asio::awaitable<void> maintain(std::shared_ptr<detail::Shared> shared,
                               runtime::Sender<AcmeItem> events, runtime::CancellationToken stop) {
  const AcmeConfig& config = shared->config;
  Cache cache(config.cache_dir, config.directory_url, config.host);
  auto load = [cache, now = config.clock()] { return load_cached(cache, now); };
  auto cached = co_await on_pool(config, std::move(load));
  if (cached && *cached) {
    shared->set_current(std::move(*cached));
    emit(events, AcmeEvent::CertificateLoaded);
  }
  std::optional<Session> session;
  steady_clock::duration backoff = config.first_retry;
  while (!stop.is_cancelled()) {
    if (auto current = shared->current()) {
      auto now = config.clock();
      auto due = renewal_time(current->not_before(), current->not_after());
      if (now < due) {
        auto left = std::chrono::duration_cast<steady_clock::duration>(due - now);
        auto waited = co_await wait_unless_stopped(stop, std::min(left, config.longest_sleep));
        (void)waited;
        continue;
      }
    }
    // A stop must not wait for a server that does not answer: the attempt is cancelled.
    auto raced = co_await (attempt(*shared, cache, session, events, stop) || stop.cancelled());
    if (raced.index() == 1 || stop.is_cancelled()) break;
    auto result = std::get<0>(std::move(raced));
    if (!result) {
      AcmeItem failure = tl::unexpected(result.error());
      emit(events, std::move(failure));
      // The next attempt starts afresh: directory, account key and account URL.
      session.reset();
      auto waited = co_await wait_unless_stopped(stop, backoff);
      (void)waited;
      backoff = std::min(backoff * 2, config.last_retry);
      continue;
    }
    backoff = config.first_retry;
    bool renewed = shared->current() != nullptr;
    shared->set_current(*result);
    // Announced once it is in use and stored; a cache that cannot keep it is reported after,
    // and the certificate stays in use.
    auto store = [cache, key = *result] { return store_certificate(cache, *key); };
    auto written = co_await on_pool(config, std::move(store));
    emit(events, renewed ? AcmeEvent::CertificateRenewed : AcmeEvent::CertificateIssued);
    if (!written) {
      AcmeItem failure = tl::unexpected(written.error());
      emit(events, std::move(failure));
    }
  }
}

}  // namespace

std::string_view to_text(AcmeEvent event) {
  switch (event) {
    case AcmeEvent::CertificateLoaded:
      return "certificate loaded from cache";
    case AcmeEvent::AccountCreated:
      return "account created";
    case AcmeEvent::AccountFound:
      return "existing account found";
    case AcmeEvent::OrderPlaced:
      return "order placed";
    case AcmeEvent::CertificateIssued:
      return "certificate issued";
    case AcmeEvent::CertificateRenewed:
      return "certificate renewed";
  }
  return "unknown event";
}

system_clock::time_point renewal_time(system_clock::time_point not_before,
                                      system_clock::time_point not_after) {
  if (not_after <= not_before) return not_before;
  return not_after - (not_after - not_before) / 3;
}

tl::expected<AcmeClient, AcmeError> AcmeClient::create(AcmeConfig config) {
  auto directory = url::Url::parse(config.directory_url);
  if (!directory || directory->scheme() != "https") {
    return tl::unexpected(error("ACME directory must be an https URL: " + config.directory_url));
  }
  // Hosts compare in the form the server and the ClientHello use: lower case.
  std::string lowered = config.host;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto host = url::Url::parse("https://" + lowered + "/");
  // The host alone: no port, path or user part rides along.
  if (lowered.empty() || !host || host->host_kind() != url::HostKind::Domain ||
      host->host() != lowered) {
    return tl::unexpected(error("ACME needs a DNS host name, not: " + config.host));
  }
  config.host = lowered;
  if (config.cache_dir.empty()) return tl::unexpected(error("ACME cache directory is empty"));
  return AcmeClient(std::make_shared<detail::Shared>(std::move(config)));
}

AcmeResolver AcmeClient::resolver() const { return AcmeResolver(shared_); }

AcmeAcceptor AcmeClient::acceptor() const { return AcmeAcceptor(shared_); }

runtime::Receiver<AcmeItem> AcmeClient::start(asio::any_io_executor executor,
                                              runtime::CancellationToken stop) {
  auto [events, receiver] = runtime::make_queue<AcmeItem>(event_capacity);
  // A second maintenance would place orders twice; its stream ends at once instead.
  if (shared_->started.exchange(true)) return std::move(receiver);
  // A broken invariant inside ends the maintenance; the stream then ends too.
  asio::co_spawn(executor, maintain(shared_, std::move(events), std::move(stop)),
                 [](std::exception_ptr) {});
  return std::move(receiver);
}

}  // namespace platform::acme
