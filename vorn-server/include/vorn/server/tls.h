// Certificates of the public listener: PEM loading, the resolver that hands every handshake the
// current certified key, the two TLS configurations built around a resolver, the periodic
// reload of manual certificate files and the task that reports the ACME client's events.
// Resolvers are read from the TLS handshakes of any thread and replaced by the reload task.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/runtime/cancel.h"
#include "vorn/server/config.h"

namespace vorn::server {

// A certificate chain (end entity first) and the signing key that matches its first entry.
// Immutable once built; shared by every handshake that uses it.
class CertifiedKey {
 public:
  CertifiedKey(std::vector<X509*> chain, EVP_PKEY* key) : chain_(std::move(chain)), key_(key) {}
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  const std::vector<X509*>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_; }
  // Puts the chain and key on one connection; false when OpenSSL refuses them.
  bool use_on(SSL* ssl) const;

 private:
  std::vector<X509*> chain_;
  EVP_PKEY* key_;
};

// Gives the certified key for one handshake (the ACME client has its own).
class CertificateResolver {
 public:
  virtual ~CertificateResolver() = default;
  virtual std::shared_ptr<const CertifiedKey> resolve() const = 0;
};

// Manual certificates: the key loaded last, whatever server name the client asks for.
class ManualResolver final : public CertificateResolver {
 public:
  explicit ManualResolver(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const CertifiedKey> resolve() const override;
  void replace(std::shared_ptr<const CertifiedKey> key);

 private:
  mutable std::shared_mutex lock_;  // guards key_
  std::shared_ptr<const CertifiedKey> key_;
};

// Answers TLS-ALPN-01 validation handshakes; built by the ACME client.
class AcmeAcceptor {
 public:
  virtual ~AcmeAcceptor() = default;
  // Called from the ClientHello callback: when the hello offers "acme-tls/1" for a pending
  // challenge, installs the challenge certificate on `ssl` and returns true.
  virtual bool answer_challenge(SSL* ssl) = 0;
};

inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";
// The application protocol of the relay's QUIC address discovery.
inline constexpr std::string_view kQadAlpn = "vorn-qad/1";

// What the public listener and the relay's address discovery handshake with.
struct TlsSettings {
  std::shared_ptr<boost::asio::ssl::context> http;  // TLS 1.2 and 1.3, ALPN "http/1.1"
  std::shared_ptr<boost::asio::ssl::context> qad;   // TLS 1.3, ALPN kQadAlpn
  std::shared_ptr<AcmeAcceptor> acme;               // only with ACME certificates
};

struct CertificateError {
  std::string text;
  const std::string& message() const { return text; }
};

// Reads the PEM chain and the first PEM private key and checks that they belong together.
// Blocking.
tl::expected<std::shared_ptr<const CertifiedKey>, CertificateError> load_certificate_files(
    const Manual& settings);

TlsSettings build_tls_settings(std::shared_ptr<const CertificateResolver> resolver,
                               std::shared_ptr<AcmeAcceptor> acme = nullptr);

// Reloads the files every `reload_seconds`, the first time one period after the start; a
// failed load keeps the previous key. Ends with `background`.
boost::asio::awaitable<void> run_manual_certificate_reload(
    Manual settings, std::shared_ptr<ManualResolver> resolver,
    platform::runtime::CancellationToken background);

// One item of the ACME client's event stream: an event's text or an error's text.
struct AcmeNotice {
  bool is_error = false;
  std::string text;
};

// The ACME client's stream of events and errors; used by one task at a time.
class AcmeEventStream {
 public:
  virtual ~AcmeEventStream() = default;
  // The next notice, or nothing once the client has stopped for good.
  virtual boost::asio::awaitable<std::optional<AcmeNotice>> next() = 0;
};

// Logs every event and error of the stream until `background` is cancelled; fails with "ACME
// maintenance stopped" when the stream ends.
boost::asio::awaitable<tl::expected<void, std::string>> run_acme_events(
    std::shared_ptr<AcmeEventStream> events, platform::runtime::CancellationToken background);

}  // namespace vorn::server
