// The client against the real pebble server on loopback: issuance through our own listener,
// the cache across restarts, renewal, and failures that are reported and retried.
#include "platform/acme/testing/pebble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "cache.h"
#include "https.h"
#include "platform/testing/temp_dir.h"
#include "support/tls.h"

namespace platform::acme {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Pebble;
using testing::Probe;
using testing::ProbeRequest;
using testing::TestListener;

constexpr char host[] = "acme.vorn.test";

// A clock that jumps far ahead for the next `jumps` readings: the maintenance then finds its
// certificate due, and the renewed one is fresh again by the real clock. The maintenance
// reads the clock once per round (and for a Retry-After date, which pebble does not send).
struct JumpClock {
  std::shared_ptr<std::atomic<int>> jumps = std::make_shared<std::atomic<int>>(0);
  std::function<std::chrono::system_clock::time_point()> function() const {
    return [jumps = jumps] {
      auto now = std::chrono::system_clock::now();
      return jumps->fetch_sub(1) > 0 ? now + 24h * 365 * 20 : now;
    };
  }
};

// Cache work goes to a pool, as the server sends it to the runtime's pool for blocking work.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

AcmeConfig config_for(const std::string& directory, const std::filesystem::path& cache) {
  AcmeConfig config;
  config.blocking = blocking_pool().get_executor();
  config.directory_url = directory;
  config.host = host;
  config.contacts = {"mailto:ops@vorn.test"};
  config.cache_dir = cache;
  testing::use_short_waits(config);
  return config;
}

std::string serial_of(X509* cert) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* text = BN_bn2hex(number);
  std::string serial(text);
  OPENSSL_free(text);
  BN_free(number);
  return serial;
}

// Events up to and including `last`, or up to the first error or silence.
asio::awaitable<std::vector<std::string>> events_until(runtime::Receiver<AcmeItem>& events,
                                                       AcmeEvent last) {
  std::vector<std::string> seen;
  for (;;) {
    auto item = co_await testing::next_item(events, 20s);
    if (!item) {
      seen.push_back("<nothing>");
      co_return seen;
    }
    if (!*item) {
      seen.push_back("error: " + item->error().message());
      co_return seen;
    }
    seen.emplace_back(to_text(**item));
    if (**item == last) co_return seen;
  }
}

asio::awaitable<std::string> fetch_root(const Pebble& pebble) {
  HttpsClient http(10s);
  HttpRequest request{"GET", pebble.root_url(), {}, {}, {}};
  auto response = co_await http.send(request);
  if (!response || response->status != 200) co_return std::string();
  co_return response->body;
}

ProbeRequest https_to(const TestListener& listener, std::optional<std::string> root = {}) {
  return ProbeRequest{listener.port(), host, {"http/1.1"}, std::move(root)};
}

ProbeRequest challenge_to(const TestListener& listener) {
  return ProbeRequest{listener.port(), host, {"acme-tls/1"}, std::nullopt};
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A client serving through `listener`; run() starts its maintenance.
struct Served {
  Served(TestListener& listener, const AcmeConfig& config) : client(create_or_throw(config)) {
    listener.attach(client);
    listener.start();
  }
  static AcmeClient create_or_throw(const AcmeConfig& config) {
    auto created = AcmeClient::create(config);
    if (!created) throw std::runtime_error(created.error().message());
    return std::move(*created);
  }
  runtime::Receiver<AcmeItem>& run(asio::any_io_executor executor) {
    events.emplace(client.start(std::move(executor), stop));
    return *events;
  }

  AcmeClient client;
  runtime::CancellationToken stop;
  std::optional<runtime::Receiver<AcmeItem>> events;
};

// Stops the maintenance; true when its stream then ends.
asio::awaitable<bool> stops(Served& served) {
  served.stop.cancel();
  co_return co_await testing::stream_ends(*served.events, 5s);
}

TEST(AcmePebble, first_issuance_serves_https_verified_by_the_pebble_root) {
  TempDir dir;
  testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    TestListener listener(executor);
    Pebble pebble(dir.path(), {listener.port(), {}});
    Served served(listener, config_for(pebble.directory_url(), dir.path() / "acme"));

    // Nothing issued and nothing pending: both kinds of handshake fail.
    Probe before = co_await testing::probe(https_to(listener));
    EXPECT_FALSE(before.handshake);
    Probe early_challenge = co_await testing::probe(challenge_to(listener));
    EXPECT_FALSE(early_challenge.handshake);

    auto& events = served.run(executor);
    auto seen = co_await events_until(events, AcmeEvent::CertificateIssued);
    EXPECT_THAT(seen, ElementsAre("account created", "order placed", "certificate issued"));

    std::string root = co_await fetch_root(pebble);
    CO_ASSERT_TRUE(!root.empty());
    Probe verified = co_await testing::probe(https_to(listener, root));
    EXPECT_TRUE(verified.handshake) << verified.error;
    EXPECT_EQ(verified.protocol, "http/1.1");
    EXPECT_THAT(verified.response, HasSubstr("200 OK"));

    // The challenge is over: "acme-tls/1" gets nothing now.
    Probe late_challenge = co_await testing::probe(challenge_to(listener));
    EXPECT_FALSE(late_challenge.handshake);

    EXPECT_EQ(mode_of(dir.path() / "acme"), 0700u);
    Cache cache(dir.path() / "acme", pebble.directory_url(), host);
    EXPECT_EQ(mode_of(cache.account_path()), 0600u);
    EXPECT_EQ(mode_of(cache.certificate_path()), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "acme")) {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }

    EXPECT_TRUE(co_await stops(served));
  });
}

TEST(AcmePebble, restart_reuses_the_cache_and_renews_when_due) {
  TempDir dir;
  testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    TestListener listener(executor);
    Pebble pebble(dir.path(), {listener.port(), {}});
    auto config = config_for(pebble.directory_url(), dir.path() / "acme");
    std::string first_serial;
    {
      Served first(listener, config);
      auto seen = co_await events_until(first.run(executor), AcmeEvent::CertificateIssued);
      CO_ASSERT_TRUE(seen.back() == "certificate issued");
      first_serial = serial_of(first.client.resolver().resolve()->leaf());
      EXPECT_TRUE(co_await stops(first));
    }

    // A new process: the cached certificate is served at once, and no order is placed.
    JumpClock clock;
    config.clock = clock.function();
    Served served(listener, config);
    auto& events = served.run(executor);
    auto loaded = co_await testing::next_item(events, 5s);
    CO_ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, AcmeEvent::CertificateLoaded);
    Probe cached = co_await testing::probe(https_to(listener));
    CO_ASSERT_TRUE(cached.handshake);
    EXPECT_EQ(serial_of(cached.peer.get()), first_serial);
    auto quiet = co_await testing::next_item(events, 500ms);
    EXPECT_FALSE(quiet) << "the fresh cached certificate was replaced";

    // Near expiry: the same account renews, and new handshakes get the new certificate.
    clock.jumps->store(1);
    auto seen = co_await events_until(events, AcmeEvent::CertificateRenewed);
    EXPECT_THAT(seen, ElementsAre("existing account found", "order placed", "certificate renewed"));
    Probe renewed = co_await testing::probe(https_to(listener));
    CO_ASSERT_TRUE(renewed.handshake);
    EXPECT_NE(serial_of(renewed.peer.get()), first_serial);
    Cache cache(config.cache_dir, config.directory_url, host);
    auto stored = cache.read_certificate();
    CO_ASSERT_TRUE(stored && *stored);
    auto stored_key = CertifiedKey::from_pem((*stored)->expose(), (*stored)->expose());
    CO_ASSERT_TRUE(stored_key);
    EXPECT_EQ(serial_of((*stored_key)->leaf()), serial_of(renewed.peer.get()));

    EXPECT_TRUE(co_await stops(served));
  });
}

TEST(AcmePebble, a_server_that_forgot_the_account_gets_it_created_again) {
  TempDir dir;
  testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    TestListener listener(executor);
    std::optional<Pebble> pebble(std::in_place, dir.path(),
                                 testing::PebbleOptions{listener.port(), {}});
    JumpClock clock;
    auto config = config_for(pebble->directory_url(), dir.path() / "acme");
    config.clock = clock.function();
    Served served(listener, config);
    auto& events = served.run(executor);
    auto seen = co_await events_until(events, AcmeEvent::CertificateIssued);
    CO_ASSERT_TRUE(seen.back() == "certificate issued");

    // The server starts over at the same address and knows nothing of us.
    testing::PebbleOptions again{listener.port(), {}, pebble->port(), pebble->management_port()};
    pebble.reset();
    pebble.emplace(dir.path(), again);
    clock.jumps->store(2);  // the failed renewal and its retry
    auto refused = co_await testing::next_item(events, 20s);
    CO_ASSERT_TRUE(refused && !*refused);
    EXPECT_THAT(refused->error().message(), HasSubstr("accountDoesNotExist"));
    seen = co_await events_until(events, AcmeEvent::CertificateRenewed);
    EXPECT_THAT(seen, ElementsAre("account created", "order placed", "certificate renewed"));
    EXPECT_TRUE(co_await stops(served));
  });
}

TEST(AcmePebble, issues_despite_rejected_nonces) {
  TempDir dir;
  testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    TestListener listener(executor);
    Pebble pebble(dir.path(), {listener.port(), {{"PEBBLE_WFE_NONCEREJECT", "50"}}});
    Served served(listener, config_for(pebble.directory_url(), dir.path() / "acme"));
    auto& events = served.run(executor);
    bool issued = false;
    for (int i = 0; i < 20 && !issued; ++i) {
      auto item = co_await testing::next_item(events, 20s);
      CO_ASSERT_TRUE(item);
      issued = *item && **item == AcmeEvent::CertificateIssued;
    }
    EXPECT_TRUE(issued);
    EXPECT_TRUE(co_await stops(served));
  });
}

// Self-signed for the host, from `from` to `until` relative to now: chain, then key.
std::string cached_pair(std::chrono::seconds from, std::chrono::seconds until) {
  auto key = pki::generate_p256();
  auto cert = pki::make_self_signed(key->get(), std::string("DNS:") + host, {}, from, until);
  return pki::certificate_pem(cert->get()) + std::string(pki::private_key_pem(key->get()).expose());
}

TEST(AcmePebble, failures_are_reported_retried_and_the_old_certificate_stays) {
  struct Case {
    const char* name;
    bool start_pebble;
    bool validator_reaches_listener;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string expected;
    std::string account_file = {};  // written before the start when not empty
    bool trust_pebble = true;       // SSL_CERT_FILE names pebble's listener certificate
  };
  const Case cases[] = {
      {"directory unreachable", false, true, {}, "ACME directory unreachable"},
      {"order refused: validation cannot connect",
       true,
       false,
       {},
       "ACME authorization for acme.vorn.test is invalid"},
      {"every nonce rejected", true, true, {{"PEBBLE_WFE_NONCEREJECT", "100"}}, "badNonce"},
      // Kept as it is: it may be the only key of a live account.
      {"damaged account key", false, true, {}, "unusable: no PEM private key", "not a key\n"},
      {"directory certificate not trusted", true, true, {}, "certificate verify failed", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      TestListener listener(executor);
      std::uint16_t tls_port =
          c.validator_reaches_listener ? listener.port() : testing::free_port();
      std::optional<Pebble> pebble;
      if (c.start_pebble)
        pebble.emplace(dir.path(), testing::PebbleOptions{tls_port, c.environment});
      if (!c.trust_pebble) {
        auto other = dir.path() / "other-root.pem";
        CO_ASSERT_TRUE(write_file_atomically(other, cached_pair(-240h, 24h)));
        ::setenv("SSL_CERT_FILE", other.c_str(), 1);
      }
      std::string directory =
          pebble ? pebble->directory_url()
                 : "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/dir";
      auto config = config_for(directory, dir.path() / "acme");
      Cache cache(config.cache_dir, directory, host);
      CO_ASSERT_TRUE(cache.prepare());
      // Still valid but already due, so the client keeps trying while it serves this one.
      std::string old = cached_pair(-240h, 24h);
      CO_ASSERT_TRUE(cache.write_certificate(old));
      if (!c.account_file.empty()) {
        CO_ASSERT_TRUE(cache.write_account(c.account_file));
      }
      auto old_key = CertifiedKey::from_pem(old, old);
      CO_ASSERT_TRUE(old_key);

      Served served(listener, config);
      auto& events = served.run(executor);
      auto loaded = co_await testing::next_item(events, 5s);
      CO_ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ(**loaded, AcmeEvent::CertificateLoaded);
      // Two failures in a row: the first was retried.
      for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<AcmeItem> item;
        do {
          item = co_await testing::next_item(events, 20s);
        } while (item && *item);  // events of a partial attempt ("order placed")
        CO_ASSERT_TRUE(item);
        EXPECT_THAT(item->error().message(), HasSubstr(c.expected));
      }
      Probe still = co_await testing::probe(https_to(listener));
      CO_ASSERT_TRUE(still.handshake);
      EXPECT_EQ(serial_of(still.peer.get()), serial_of((*old_key)->leaf()));
      if (!c.account_file.empty()) {
        EXPECT_EQ((*cache.read_account())->expose(), c.account_file);
      }

      EXPECT_TRUE(co_await stops(served));
    });
  }
}

TEST(AcmePebble, an_unusable_cached_certificate_is_not_served_and_is_replaced) {
  std::string valid = cached_pair(-1h, 240h);
  std::string other = cached_pair(-1h, 240h);
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"expired", cached_pair(-240h, -1h)},
      {"key of another certificate", valid.substr(0, valid.find("-----BEGIN PRIVATE KEY")) +
                                         other.substr(other.find("-----BEGIN PRIVATE KEY"))},
      {"cut short", valid.substr(0, valid.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
      TestListener listener(executor);
      Pebble pebble(dir.path(), {listener.port(), {}});
      auto config = config_for(pebble.directory_url(), dir.path() / "acme");
      Cache cache(config.cache_dir, config.directory_url, host);
      CO_ASSERT_TRUE(cache.prepare());
      CO_ASSERT_TRUE(cache.write_certificate(c.file));

      Served served(listener, config);
      auto& events = served.run(executor);
      auto seen = co_await events_until(events, AcmeEvent::CertificateIssued);
      EXPECT_THAT(seen, ElementsAre("account created", "order placed", "certificate issued"));
      auto stored = cache.read_certificate();
      CO_ASSERT_TRUE(stored && *stored);
      EXPECT_TRUE(CertifiedKey::from_pem((*stored)->expose(), (*stored)->expose()));
      EXPECT_TRUE(co_await stops(served));
    });
  }
}

TEST(AcmeClient, stopping_ends_a_hanging_attempt_at_once) {
  TempDir dir;
  testing::run_io([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    // Connections complete in the backlog, but no TLS answer ever comes.
    asio::ip::tcp::acceptor silent(executor,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto config =
        config_for("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/dir",
                   dir.path() / "acme");
    config.request_timeout = 60s;
    config.blocking.reset();  // the cache work in the coroutine itself
    auto client = AcmeClient::create(config);
    CO_ASSERT_TRUE(client);
    runtime::CancellationToken stop;
    auto events = client->start(executor, stop);
    auto second = client->start(executor, stop);
    EXPECT_TRUE(co_await testing::stream_ends(second, 100ms));
    auto nothing = co_await testing::next_item(events, 300ms);
    EXPECT_FALSE(nothing);
    stop.cancel();
    EXPECT_TRUE(co_await testing::stream_ends(events, 2s));
  });
}

}  // namespace
}  // namespace platform::acme
