// Our ACME client (RFC 8555) with the TLS-ALPN-01 challenge (RFC 8737), for one host.
// AcmeClient::start runs the maintenance as one coroutine on the executor it is given:
// load the cache, issue, renew when a third of the lifetime remains, retry with backoff. It
// reports what happens on the event stream and ends that stream when it stops. The resolver
// and the acceptor may be used from any thread; see README.md for who runs what.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/acme/certified_key.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/queue.h"

namespace platform::acme {

struct AcmeConfig {
  std::string directory_url;          // https URL of the ACME directory
  std::string host;                   // the one DNS identifier
  std::vector<std::string> contacts;  // "mailto:" URLs for the account
  std::filesystem::path cache_dir;    // created 0700 when missing
  // Where the cache file work runs (it syncs to disk), e.g. the runtime's pool for blocking
  // work; unset, it runs in the maintenance coroutine itself.
  std::optional<boost::asio::thread_pool::executor_type> blocking;

  // Tests shorten the waits and move the clock; the defaults suit a public ACME server.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::steady_clock::duration longest_sleep = std::chrono::hours(1);  // clock re-read
  std::chrono::steady_clock::duration first_retry = std::chrono::seconds(30);
  std::chrono::steady_clock::duration last_retry = std::chrono::hours(6);
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(1);  // no Retry-After
  std::chrono::steady_clock::duration longest_poll_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
};

enum class AcmeEvent {
  CertificateLoaded,  // a usable certificate came from the cache
  AccountCreated,
  AccountFound,  // the cached account key already had an account
  OrderPlaced,
  CertificateIssued,   // a certificate where none was in use
  CertificateRenewed,  // a certificate replaced the one in use
};
std::string_view to_text(AcmeEvent event);

struct AcmeError {
  std::string text;
  const std::string& message() const noexcept { return text; }
};

// One item of the event stream: what happened, or a failure the client will retry.
using AcmeItem = tl::expected<AcmeEvent, AcmeError>;

class AcmeClient {
 public:
  // Checks the settings; nothing is read or sent yet.
  static tl::expected<AcmeClient, AcmeError> create(AcmeConfig config);

  AcmeResolver resolver() const;
  AcmeAcceptor acceptor() const;

  // Starts the maintenance on `executor` until `stop` is cancelled. Call once; the returned
  // stream ends after the maintenance has stopped.
  runtime::Receiver<AcmeItem> start(boost::asio::any_io_executor executor,
                                    runtime::CancellationToken stop);

 private:
  explicit AcmeClient(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// When a certificate valid from `not_before` to `not_after` is due for renewal.
std::chrono::system_clock::time_point renewal_time(std::chrono::system_clock::time_point not_before,
                                                   std::chrono::system_clock::time_point not_after);

}  // namespace platform::acme
