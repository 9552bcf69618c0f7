// Certificates obtained by our ACME client: the client's settings from the [server] table, and
// the web front's resolver, acceptor and event stream served by the client's own objects.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/acme/acme.h"
#include "platform/runtime/cancel.h"
#include "vorn/server/config.h"
#include "vorn/server/tls.h"

namespace vorn::server {

// The name the certificate is issued for: the origin's host without the brackets of an IPv6
// literal.
std::string certificate_host(const platform::url::Url& origin);

// The client's settings: `host` as the only identifier, the contacts, the cache directory and
// the directory URL. Cache file work goes to `blocking` when given.
platform::acme::AcmeConfig acme_client_config(
    const Acme& settings, std::string host,
    std::optional<boost::asio::thread_pool::executor_type> blocking);

// Creates the cache directory and every missing parent with mode 0700. Blocking.
tl::expected<void, CertificateError> create_acme_cache(const std::filesystem::path& directory);

class AcmeSource {
 public:
  // Checks the settings; nothing is read or sent before start().
  static tl::expected<AcmeSource, CertificateError> create(platform::acme::AcmeConfig config);

  // The issued certificate for every ordinary handshake; none before the first issuance.
  const std::shared_ptr<const CertificateResolver>& resolver() const { return resolver_; }
  // Answers TLS-ALPN-01 validation hellos with the pending challenge certificate.
  const std::shared_ptr<AcmeAcceptor>& acceptor() const { return acceptor_; }

  // Starts the maintenance (issuance, renewal, retries) on `executor` until `stop`. Call once;
  // the stream ends when the maintenance has stopped.
  std::shared_ptr<AcmeEventStream> start(boost::asio::any_io_executor executor,
                                         platform::runtime::CancellationToken stop);

 private:
  explicit AcmeSource(platform::acme::AcmeClient client);
  platform::acme::AcmeClient client_;
  std::shared_ptr<const CertificateResolver> resolver_;
  std::shared_ptr<AcmeAcceptor> acceptor_;
};

}  // namespace vorn::server
