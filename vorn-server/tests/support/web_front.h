// Runs the web front alone on loopback for a test: the listener from a given [server] table
// (its http_bind or https_bind, with port 0 for a free one), the Pkarr store under a test
// directory, manual certificates with their reload or ACME certificates with their event log,
// and the watches the test drives: the bootstrap document (directly, or through the publisher
// over a stand-in coordinator address record) and the relay service. Also the helpers that
// talk to it: curl and raw sockets.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/testing/wait.h"
#include "vorn/server/acme_source.h"
#include "vorn/server/admission.h"
#include "vorn/server/bootstrap.h"
#include "vorn/server/http.h"

namespace vorn::server::testing {

class WebFront {
 public:
  struct Options {
    HttpLimits limits{};
    std::chrono::steady_clock::duration pkarr_body_timeout = kPkarrBodyTimeout;
    UnixClock pkarr_clock = system_unix_seconds;
    // Runs the bootstrap publisher over the stand-in address record instead of letting the
    // test publish documents itself.
    bool run_publisher = false;
    std::optional<std::string> private_relay_url;
    std::chrono::steady_clock::duration publish_period = std::chrono::milliseconds(250);
    // Handed to the HTTPS listener as the ACME acceptor.
    std::shared_ptr<AcmeAcceptor> acme;
    // Adjusts the ACME client's settings (retry and poll waits) before it is created.
    std::function<void(platform::acme::AcmeConfig&)> tune_acme;
  };

  // `server_table` is the text of a [server] table; relative paths start at `directory`.
  WebFront(std::string_view server_table, const std::filesystem::path& directory);
  WebFront(std::string_view server_table, const std::filesystem::path& directory, Options options);
  ~WebFront();
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  std::uint16_t port() const { return port_; }
  bool https() const { return https_; }
  // "http(s)://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;

  // The document the publisher would make from the settings, without a home relay.
  const BootstrapDocument& template_document() const { return template_; }
  const std::string& origin() const { return origin_; }
  void publish(std::optional<BootstrapDocument> document);
  std::optional<BootstrapDocument> published() const;
  // The stand-in coordinator endpoint's address record, and how often the publisher has
  // read it so far: each read is one look of the publisher.
  void set_address_record(platform::endpoint::AddressRecord record);
  std::size_t address_reads() const;
  // Waits until the publisher's task has ended; false when it still runs after `timeout`.
  bool publisher_ended(std::chrono::milliseconds timeout) const;
  void set_relay_service(std::shared_ptr<RelayHttpService> service);

  void stop_accepting() { web_stop_.cancel(); }
  // Stops every task and returns the listener's error text, if it failed.
  std::optional<std::string> stop();

  platform::runtime::CancellationToken storage_failure() const { return storage_failure_; }
  const std::shared_ptr<Admission>& admission() const { return admission_; }
  const std::shared_ptr<ManualResolver>& resolver() const { return resolver_; }

 private:
  std::unique_ptr<platform::runtime::Runtime> runtime_;
  std::uint16_t port_ = 0;
  bool https_ = false;
  BootstrapDocument template_;
  std::string origin_;
  std::optional<BootstrapSender> bootstrap_;
  std::optional<platform::runtime::WatchSender<std::shared_ptr<RelayHttpService>>> relay_;
  platform::runtime::CancellationToken web_stop_;
  platform::runtime::CancellationToken web_task_;
  platform::runtime::CancellationToken background_;
  platform::runtime::CancellationToken storage_failure_;
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<ManualResolver> resolver_;
  mutable std::mutex record_lock_;
  platform::endpoint::AddressRecord record_;  // guarded by record_lock_, with record_reads_
  std::size_t record_reads_ = 0;
  struct Running;
  std::shared_ptr<Running> running_;
  bool stopped_ = false;
  std::optional<std::string> listener_error_;
};

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last value wins
  std::vector<std::string> header_names;       // lower-cased, in order
  std::string body;
  std::string verbose;  // curl's standard error
};

// Runs curl with `arguments` (URL included) and collects status, headers and body. For HTTPS
// the CA file is passed with --cacert by the caller.
CurlResult curl(const std::vector<std::string>& arguments);

// A blocking loopback TCP client for what curl cannot do.
class RawClient {
 public:
  // `source`, when given, is the loopback IPv4 address the client connects from.
  explicit RawClient(std::uint16_t port, std::string_view source = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(std::string_view bytes);
  // Reads until `marker` has been seen, the peer closed, or `timeout` passed.
  std::string read_until(std::string_view marker,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // True when the peer closes the connection within `timeout` (having sent nothing more).
  bool closed_within(std::chrono::milliseconds timeout, std::string* received = nullptr);

 private:
  int fd_ = -1;
};

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl command.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificate make_certificate(const std::filesystem::path& directory, std::string_view name,
                                 std::string_view common_name = "localhost");

}  // namespace vorn::server::testing
