// The stable server's start, in a fixed order, and its wait for the first part to end.
#include "vorn/server/stable.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "vorn/server/acme_source.h"
#include "vorn/server/bootstrap.h"
#include "vorn/server/pkarr.h"
#include "vorn/server/reload.h"
#include "vorn/server/tls.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace log = platform::log;
namespace relay = platform::relay;
namespace rt = platform::runtime;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

tl::unexpected<std::string> fail(std::string message) { return tl::unexpected(std::move(message)); }

// The web front's view of the relay's own HTTP service.
class EmbeddedRelayService final : public RelayHttpService {
 public:
  explicit EmbeddedRelayService(std::shared_ptr<relay::HttpService> service)
      : service_(std::move(service)) {}

  // Passes the request on and returns the relay's answer. The response is a plain value there, so
  // this override never fills the error branch of the expected.
  asio::awaitable<tl::expected<HttpResponse, std::string>> serve(HttpRequest request) override {
    auto serving = service_->serve(std::move(request));
    HttpResponse response = co_await std::move(serving);
    co_return response;
  }

  void take_over(UpgradedStream stream, relay::Headers headers,
                 relay::UpgradeCallbacks callbacks) override {
    service_->take_over(std::move(stream), std::move(headers), std::move(callbacks));
  }

 private:
  std::shared_ptr<relay::HttpService> service_;
};

// Tasks of the stable set that have no result of their own.
asio::awaitable<StableResult> as_stable(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return StableResult{};
}

// Reduces a typed error to its message text, so that tasks with different error types fit into one
// task set of StableResult.
template <class Error>
asio::awaitable<StableResult> with_text(asio::awaitable<tl::expected<void, Error>> task) {
  auto result = co_await std::move(task);
  if (!result) co_return fail(std::string(result.error().message()));
  co_return StableResult{};
}

// Keeps the ACME client alive for as long as its event task runs.
asio::awaitable<StableResult> acme_events(std::shared_ptr<AcmeSource> source,
                                          std::shared_ptr<AcmeEventStream> events,
                                          rt::CancellationToken background) {
  auto running = run_acme_events(std::move(events), std::move(background));
  auto result = co_await std::move(running);
  // source is otherwise unused here. Holding it in the coroutine frame until the event task has
  // finished is what keeps the client alive.
  source.reset();
  co_return result;
}

// The coroutine holds its own reference to the server, so the server outlives the wait even if
// handles.relay is reset meanwhile.
asio::awaitable<StableResult> relay_ended(std::shared_ptr<relay::Server> server) {
  auto ending = server->ended();
  auto result = co_await std::move(ending);
  co_return result;
}

// Writes the whole chain as consecutive PEM blocks in chain order. The first failed write makes ok
// false, which skips the remaining certificates and yields nullopt instead of a shortened chain.
std::optional<std::string> pem_of(const CertifiedKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  bool ok = true;
  for (X509* certificate : key.chain()) ok = ok && PEM_write_bio_X509(bio, certificate) == 1;
  std::optional<std::string> out;
  if (ok) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text has to be copied out before BIO_free.
    out.emplace(data, static_cast<std::size_t>(length));
  }
  BIO_free(bio);
  return out;
}

// Written through OpenSSL's secure heap and copied straight into wiping memory: the key never
// sits in a plain string.
std::optional<platform::crypto::SecretString> key_pem_of(const CertifiedKey& key) {
  BIO* bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) return std::nullopt;
  std::optional<platform::crypto::SecretString> out;
  // No cipher and no password are given, so the PEM text holds the key unencrypted. That is why
  // the buffer and the copy both need memory that is wiped.
  if (PEM_write_bio_PrivateKey(bio, key.key(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    out.emplace(std::string_view(data, static_cast<std::size_t>(length)));
  }
  BIO_free_all(bio);
  return out;
}

}  // namespace

// Returns a callable that turns the resolver's current key into PEM on demand. It yields null
// while the resolver has no key, or when either the chain or the private key can't be encoded. The
// resolver must not be null.
relay::CertificateSource qad_certificate_source(
    std::shared_ptr<const CertificateResolver> resolver) {
  // The encoding of the certified key seen last: handed out again while the resolver gives the
  // same key, so the relay rebuilds nothing. Handshakes of any thread may ask.
  struct Cache {
    std::mutex lock;  // guards the two below
    std::shared_ptr<const CertifiedKey> key;
    std::shared_ptr<const relay::CertifiedKeyPem> pem;
  };
  // The cache is held by shared_ptr, so copies of the returned callable share one cache and one
  // lock.
  auto cache = std::make_shared<Cache>();
  return [resolver = std::move(resolver),
          cache = std::move(cache)]() -> std::shared_ptr<const relay::CertifiedKeyPem> {
    std::shared_ptr<const CertifiedKey> current = resolver->resolve();
    // The lock covers the encoding too. When a new key appears, threads that ask at the same time
    // wait for the first one's result instead of each encoding the key again.
    std::lock_guard hold(cache->lock);
    // Keys are compared by address. Because the cache holds a reference to the key, its address
    // can't be reused for another one, so equal pointers mean the same key. A reload that reads
    // unchanged files still creates a new object and is encoded anew.
    if (current == cache->key) return cache->pem;
    // The key is recorded before the encoding is tried and pem is cleared first. A key that fails
    // to encode is therefore remembered with a null pem, and the old key's PEM is never handed out
    // for the new one.
    cache->key = current;
    cache->pem = nullptr;
    if (!current) return nullptr;
    auto chain = pem_of(*current);
    auto key = key_pem_of(*current);
    if (chain && key) {
      cache->pem = std::make_shared<const relay::CertifiedKeyPem>(
          relay::CertifiedKeyPem{std::move(*chain), std::move(*key)});
    }
    return cache->pem;
  };
}

namespace {

// A relay URL as the endpoint and the bootstrap document spell it.
tl::expected<std::string, std::string> relay_url(std::string_view text) {
  auto parsed = platform::url::Url::parse(text);
  if (!parsed) return fail(std::string(platform::url::message(parsed.error())));
  return parsed->text();
}

tl::expected<std::vector<ep::RelayEntry>, std::string> relay_map(
    const ServerSettings& server, const std::optional<std::string>& private_relay_url) {
  std::vector<ep::RelayEntry> relays;
  // With an embedded relay, the endpoint gets that relay as its single entry, without a QUIC port,
  // and the configured server list is ignored.
  if (private_relay_url) {
    relays.push_back(ep::RelayEntry{*private_relay_url, std::nullopt});
    return relays;
  }
  // The endpoint library has no default relays of its own, so include_defaults adds none.
  for (const core::Relay& configured : server.relays.servers) {
    auto url = relay_url(configured.url);
    // One URL that can't be parsed fails the whole map, so the server doesn't start with a partial
    // relay list.
    if (!url) return tl::unexpected(std::move(url.error()));
    relays.push_back(ep::RelayEntry{std::move(*url), configured.quic_port});
  }
  return relays;
}

// One poll of the five events of the wait; nothing while none is ready.
std::optional<StableResult> poll_event(std::size_t which, StableHandles& handles,
                                       const rt::CancellationToken& shutdown, bool relay_watched,
                                       const rt::Waker& waker) {
  switch (which) {
    case 0:
      if (shutdown.poll_cancelled(waker)) return StableResult{};
      return std::nullopt;
    case 1:
      if (handles.storage_failure.poll_cancelled(waker)) return fail("stable storage failed");
      return std::nullopt;
    case 2: {
      auto joined = handles.tasks.poll_join(waker);
      if (!joined) return std::nullopt;
      // An empty joined value means the set has no tasks left. That case and a task that ended
      // with success both count as failures, because the stable tasks should run until shutdown. A
      // task's own error text, or the message of a task that didn't complete, is passed on below.
      if (!*joined || ((*joined)->ok() && (*joined)->value())) {
        return fail("stable service stopped unexpectedly");
      }
      if ((*joined)->ok()) return fail(std::move((*joined)->value().error()));
      return fail((*joined)->message());
    }
    case 3: {
      auto joined = handles.host_task->poll_join(waker);
      if (!joined) return std::nullopt;
      // The host task has no result of its own, so even a normal return counts as an unexpected
      // stop here.
      if (!*joined || (*joined)->ok()) return fail("coordinator stopped unexpectedly");
      return fail((*joined)->message());
    }
    default: {
      // Without an embedded relay nothing was spawned into relay_end. Polling it would report an
      // empty set as a stopped relay.
      if (!relay_watched) return std::nullopt;
      auto joined = handles.relay_end.poll_join(waker);
      if (!joined) return std::nullopt;
      // Recorded so that stop_relay later releases the relay without asking it to shut down and
      // waiting for its end a second time.
      handles.relay_stopped = true;
      if (!*joined || ((*joined)->ok() && (*joined)->value())) {
        return fail("embedded relay stopped unexpectedly");
      }
      if ((*joined)->ok()) return fail(std::move((*joined)->value().error()));
      return fail((*joined)->message());
    }
  }
}

// The first of the five events; each round starts at a random one, so none has priority.
asio::awaitable<StableResult> wait_for_first_end(StableHandles& handles,
                                                 rt::CancellationToken shutdown) {
  // The host task is spawned in step 13, before this wait. Calling it without one is a programming
  // error, so it throws.
  if (!handles.host_task) throw std::logic_error("host running");
  constexpr std::size_t kEvents = 5;
  const bool relay_watched = handles.relay != nullptr;
  // Seeded once for each wait. The numbers only vary the polling order, so a small generator is
  // enough.
  std::minstd_rand random(std::random_device{}());
  rt::Waker waker;
  for (;;) {
    const std::size_t start = random() % kEvents;
    for (std::size_t i = 0; i < kEvents; ++i) {
      // All five events are polled once per round, starting at start and wrapping round. With
      // start 3 the order is 3, 4, 0, 1, 2. If shutdown and a failure are both ready, the starting
      // point decides which one is reported.
      if (auto end = poll_event((start + i) % kEvents, handles, shutdown, relay_watched, waker)) {
        co_return std::move(*end);
      }
    }
    // Reached only after a full round in which every watched source was polled with this waker and
    // none was ready.
    co_await waker.wait();
  }
}

}  // namespace

// Swaps the service in the watch and returns the old one, so the caller can still act on what it
// replaced. Passing null withdraws the service. Returning true marks the value as modified, even
// if it is the same as before.
std::shared_ptr<RelayHttpService> publish_relay_service(const RelayServiceSender& watch,
                                                        std::shared_ptr<RelayHttpService> service) {
  std::shared_ptr<RelayHttpService> previous;
  watch.send_if_modified([&](std::shared_ptr<RelayHttpService>& value) {
    previous = std::exchange(value, std::move(service));
    return true;
  });
  return previous;
}

// Works like publish_relay_service, for the bootstrap document; nullopt withdraws it.
std::optional<BootstrapDocument> publish_bootstrap_document(
    const BootstrapSenderWatch& watch, std::optional<BootstrapDocument> document) {
  std::optional<BootstrapDocument> previous;
  watch.send_if_modified([&](std::optional<BootstrapDocument>& value) {
    previous = std::exchange(value, std::move(document));
    return true;
  });
  return previous;
}

std::shared_ptr<RelayHttpService> relay_http_service(std::shared_ptr<relay::HttpService> service) {
  return std::make_shared<EmbeddedRelayService>(std::move(service));
}

// Delegates so that each watch is created once as a pair. The sender and the reader stored in the
// members then belong to the same channel.
StableHandles::StableHandles(asio::any_io_executor executor, std::shared_ptr<Admission> admission)
    : StableHandles(executor, std::move(admission),
                    rt::make_watch<std::optional<BootstrapDocument>>(std::nullopt),
                    rt::make_watch<std::shared_ptr<RelayHttpService>>(nullptr)) {}

StableHandles::StableHandles(asio::any_io_executor executor,
                             std::shared_ptr<Admission> admission_handle,
                             std::pair<BootstrapSenderWatch, BootstrapWatch> bootstrap_watch,
                             std::pair<RelayServiceSender, RelayServiceWatch> relay_watch)
    : admission(std::move(admission_handle)),
      tasks(executor),
      bootstrap(std::move(bootstrap_watch.first)),
      bootstrap_reader(std::move(bootstrap_watch.second)),
      relay_service(std::move(relay_watch.first)),
      relay_service_reader(std::move(relay_watch.second)),
      relay_end(executor) {}

// Starts the parts in numbered order, then waits for the first one to end. Whatever has been
// started is recorded in handles rather than in locals, so after an error at any step the caller
// can still stop the parts that are already running. This function doesn't stop them itself.
asio::awaitable<StableResult> run_stable_service(StableInputs inputs, StableHandles& handles) {
  auto executor = co_await asio::this_coro::executor;
  const ServerSettings& server = inputs.server;

  // 1. The Pkarr relay's store.
  std::shared_ptr<PkarrRelay> pkarr;
  if (server.pkarr) {
    // Opening the store may block, so it runs on the blocking pool. The settings are captured by
    // value for that thread.
    auto opening =
        rt::spawn_blocking([settings = *server.pkarr] { return open_pkarr_store(settings); });
    auto opened = co_await std::move(opening);
    // There are two layers of result: the outer one tells whether the blocking job ran, the inner
    // one whether the store opened.
    if (!opened) co_return fail(opened.error().message());
    if (!*opened) co_return fail(opened->error().message());
    pkarr = std::make_shared<PkarrRelay>(std::move(**opened), *server.pkarr);
    // The permits and their total are kept in handles for drain_pkarr, which waits by acquiring
    // all of them. max_in_flight must therefore be the number of permits the relay was set up
    // with.
    handles.pkarr_drain = StableHandles::PkarrDrain{
        pkarr->in_flight, static_cast<std::uint32_t>(server.pkarr->max_in_flight)};
  }

  // 2. The origin's host, which names the certificate and is what the DNS refresh resolves.
  if (inputs.origin.host().empty()) throw std::logic_error("validated origin");
  const std::string host = certificate_host(inputs.origin);
  const std::string origin_text = inputs.origin.text();

  // 3. The public listener.
  auto listen_at = server.stable_listener();
  if (!listen_at) co_return fail(listen_at.error().message());
  tcp::acceptor listener(executor);
  const tcp::endpoint listen_endpoint(listen_at->ip, listen_at->port);
  boost::system::error_code ec;
  listener.open(listen_endpoint.protocol(), ec);
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT. It has to be set before bind to have an effect.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(listen_endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ec.message());
  // The address is read back after binding, so a configured port 0 shows up as the port the system
  // chose. It is also read before the listener is moved into its task; the relay URL and the
  // start-up event use it later.
  const tcp::endpoint web = listener.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  // 4. Certificates.
  std::optional<TlsSettings> tls;
  // Stays null when neither source is configured. tls then stays empty as well, and the web front
  // runs plain.
  std::shared_ptr<const CertificateResolver> resolver;
  const Certificates& certificates = server.certificates;
  if (certificates.manual && certificates.acme) {
    co_return fail("exactly one certificate source required");
  }
  if (certificates.manual) {
    auto loading = rt::spawn_blocking(
        [settings = *certificates.manual] { return load_certificate_files(settings); });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return fail(loaded.error().message());
    if (!*loaded) co_return fail(loaded->error().message());
    auto manual = std::make_shared<ManualResolver>(std::move(**loaded));
    // The reload task and the TLS settings share this one resolver, so a replaced certificate
    // reaches new handshakes without rebuilding a TLS context.
    handles.tasks.spawn(
        as_stable(run_manual_certificate_reload(*certificates.manual, manual, handles.background)));
    resolver = manual;
    tls = build_tls_settings(resolver);
  } else if (certificates.acme) {
    auto creating =
        rt::spawn_blocking([cache = certificates.acme->cache] { return create_acme_cache(cache); });
    auto created = co_await std::move(creating);
    if (!created) co_return fail(created.error().message());
    if (!*created) co_return fail(created->error().message());
    auto source =
        AcmeSource::create(acme_client_config(*certificates.acme, host, rt::blocking_executor()));
    if (!source) co_return fail(source.error().message());
    auto acme = std::make_shared<AcmeSource>(std::move(*source));
    auto events = acme->start(executor, handles.background);
    resolver = acme->resolver();
    // The acceptor is passed along so that the HTTP context can answer ACME challenges in the
    // handshake itself.
    tls = build_tls_settings(resolver, acme->acceptor());
    handles.tasks.spawn(acme_events(acme, std::move(events), handles.background));
  }

  // 5. The web front; with http_bind it stays plain even when certificates exist.
  auto state =
      std::make_shared<HttpState>(HttpState{handles.bootstrap_reader, handles.relay_service_reader,
                                            handles.storage_failure, handles.web_stop, pkarr});
  // tls is copied, not moved, because step 6 still checks it to choose the scheme of the served
  // URL.
  std::optional<TlsSettings> listener_tls = server.https_bind ? tls : std::nullopt;
  handles.tasks.spawn(run_http_listener(std::move(listener), std::move(listener_tls), state,
                                        handles.admission, handles.web_stop, handles.web_task,
                                        server.max_connections, HttpLimits{}));

  // 6. The embedded relay.
  std::optional<std::string> private_relay_url;
  if (server.relay) {
    const RelayConfig& settings = *server.relay;
    relay::ServerConfig config;
    // Loopback with port 0 gives the relay a listener only this machine can reach, on a port the
    // system picks. The real address is read from http_address() below.
    config.http_listener = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    // Key proofs name the relay URL their client dialled: the origin, or the front's own
    // listener (the private listener's URL the relay adds by itself).
    config.served_urls = {origin_text,
                          relay::served_url(server.https_bind && tls ? "https" : "http", web)};
    config.policy = handles.admission;
    // Both values must be nonzero. With a rate of 0 or a burst of 0 the start fails before the
    // relay is spawned.
    if (settings.bytes_per_second == 0 || settings.burst_bytes == 0) {
      co_return fail("relay rate limits must be nonzero");
    }
    config.client_rate = relay::RateLimit{settings.bytes_per_second, settings.burst_bytes};
    config.key_cache_capacity = static_cast<std::size_t>(settings.max_connections);
    if (settings.qad) {
      // QAD needs a certificate. Settings that ask for it without a certificate source should have
      // been rejected before this point, hence the exception.
      if (!resolver) throw std::logic_error("validated QAD certificates");
      config.qad =
          relay::QadConfig{ep::Udp::endpoint(settings.qad->bind.ip, settings.qad->bind.port),
                           qad_certificate_source(resolver)};
    }
    // A spawner supplied through the inputs takes the place of the relay's own spawn function,
    // with the same executor and configuration.
    const RelaySpawner& spawn = inputs.spawn_relay;
    auto spawned = spawn ? spawn(executor, std::move(config))
                         : relay::Server::spawn(executor, std::move(config));
    if (!spawned) co_return fail(std::move(spawned.error()));
    // Stored before the remaining checks, so a failure further down still leaves the relay where
    // stop_relay finds it.
    handles.relay = std::move(*spawned);
    handles.relay_registry = handles.relay->registry();
    // The relay's end is watched in a set of its own, so the wait can tell it apart from the other
    // services and drain_tasks doesn't wait for it.
    handles.relay_end.spawn(relay_ended(handles.relay));
    const auto address = handles.relay->http_address();
    if (!address) co_return fail("missing private relay listener");
    std::ostringstream url;
    url << "http://" << *address << "/";
    auto parsed = relay_url(url.str());
    if (!parsed) co_return fail(std::move(parsed.error()));
    private_relay_url = std::move(*parsed);
    publish_relay_service(handles.relay_service, relay_http_service(handles.relay->http_service()));
  }

  // 7. The public addresses: configured, or kept at the origin's resolution.
  const CoordinatorSettings& coordinator = server.coordinator;
  // Shared between whoever fills it and the advertise callback of step 9. Addresses that the DNS
  // refresh finds later are seen there without restarting the endpoint.
  auto addresses = std::make_shared<PublicAddresses>();
  if (coordinator.public_addresses) {
    std::vector<UdpAddress> configured;
    for (const IpAddress& ip : *coordinator.public_addresses) {
      // Each configured IP address is paired with the same public port, so two addresses give two
      // entries.
      configured.emplace_back(ip, coordinator.public_port);
    }
    addresses->replace(std::move(configured));
  } else {
    handles.tasks.spawn(as_stable(run_public_dns_refresh(host, coordinator.public_port, addresses,
                                                         handles.background, inputs.dns)));
  }

  // 8. What the endpoint advertises in place of its own addresses.
  auto public_relay_url = relay_url(origin_text);
  if (!public_relay_url) co_return fail(std::move(public_relay_url.error()));
  AdvertisedAddresses advertised{*public_relay_url, addresses, private_relay_url};

  // 9. The endpoint options.
  ep::Options options;
  options.secret_key = platform::crypto::SecureBytes(inputs.credential->secret_key());
  options.bind_addresses = {ep::Udp::endpoint(coordinator.bind.ip, coordinator.bind.port)};
  // The callback owns a copy of advertised, since it may run long after this step. The address
  // list inside that copy is still the shared one.
  options.advertise = [advertised](std::vector<ep::TransportAddr> own) {
    return advertise_addresses(advertised, std::move(own));
  };
  options.limits = coordinator::control_endpoint_limits();
  auto relays = relay_map(server, private_relay_url);
  if (!relays) co_return fail(std::move(relays.error()));
  options.relays = std::move(*relays);

  // 10. The coordinator.
  auto starting = coordinator::Host::start(std::move(options), inputs.coordinator, inputs.store,
                                           inputs.host_options);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(started.error().message());
  // The host loop is moved into its task in step 13. The endpoint, the handles and the device list
  // that other parts need must be taken from it before then.
  coordinator::Host host_loop = std::move(*started);
  const ep::Endpoint endpoint = host_loop.endpoint();
  const std::string coordinator_text = platform::crypto::to_hex(inputs.credential->public_key());

  // 11. Management and reload.
  if (inputs.admin_socket) {
    handles.tasks.spawn(with_text(
        run_management_listener(std::move(*inputs.admin_socket), manage_through(host_loop.handle()),
                                coordinator_text, origin_text, handles.background)));
  }
  auto hangups = rt::SignalListener::create(executor, rt::SignalKind::Hangup);
  handles.tasks.spawn(
      run_reload_loop(ReloadContext{inputs.settings_path, std::move(inputs.startup_text),
                                    host_loop.handle(), handles.background, std::move(hangups)}));

  // 12. The relay admission sweeper, while a relay serves.
  const bool relay_published = *handles.relay_service_reader.borrow() != nullptr;
  if (relay_published) {
    handles.tasks.spawn(run_admission_sweeper(handles.admission, handles.relay_registry,
                                              host_loop.authenticated_devices(), handles.background,
                                              handles.coordinator, 250ms));
  }

  // 13. The coordinator host loop, outside the set.
  handles.host_task = std::make_unique<rt::TaskSet<void>>(executor);
  handles.host_task->spawn(coordinator::Host::run(std::move(host_loop), handles.coordinator));

  // 14. The start-up event; readiness is announced once the bootstrap is published.
  std::ostringstream web_text;
  web_text << web;
  const std::string qad_text =
      server.relay && server.relay->qad ? server.relay->qad->bind.to_string() : "none";
  log::info(kStableTarget, "stable coordinator started; waiting for service readiness",
            {{"origin", origin_text},
             {"web", web_text.str()},
             {"control", addresses_text(endpoint.address_record())},
             {"relay", handles.relay != nullptr},
             {"qad", qad_text},
             {"pkarr", pkarr != nullptr}});

  // 15. The bootstrap publisher.
  BootstrapDocument document;
  document.version = 1;
  document.coordinator.endpoint_id = coordinator_text;
  document.coordinator.control_udp_port = coordinator.public_port;
  document.network = inputs.advertised;
  // The source holds a copy of the endpoint and asks for its address record on every call, so
  // later address changes can reach the document.
  AddressSource source = [endpoint] { return endpoint.address_record(); };
  // The publisher gets web_stop, the token that stop_stable_server cancels just before it clears
  // the published document.
  handles.tasks.spawn(as_stable(run_bootstrap_publisher(std::move(source), handles.web_stop,
                                                        handles.bootstrap, std::move(document),
                                                        origin_text, private_relay_url, 250ms)));

  auto waiting = wait_for_first_end(handles, inputs.shutdown);
  co_return co_await std::move(waiting);
}

}  // namespace vorn::server
