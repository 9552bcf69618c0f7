// Certificates: PEM loading, the per-handshake resolver, the two TLS configurations, the
// manual reload and the ACME event log.
#include "vorn/server/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace runtime = platform::runtime;

constexpr std::string_view kTarget = "vorn_server::tls";
constexpr std::string_view kHttpAlpn = "http/1.1";

tl::unexpected<CertificateError> failure(std::string message) {
  return tl::unexpected(CertificateError{std::move(message)});
}

// Takes the oldest entry of the thread's error queue, which is usually the cause, and empties the
// rest so that it can't be mistaken for a later call's error.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

tl::expected<std::string, CertificateError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("failed to open " + path.string() + ": " + std::strerror(errno));
  char buffer[8192];
  std::string text;
  // A short last block sets the fail state but still leaves bytes behind, hence the gcount check.
  // For 10000 bytes the first read gives 8192, the second fails with 1808 that are still appended,
  // and the third gives 0 and ends the loop.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return failure("failed to read " + path.string() + ": " + std::strerror(errno));
  return text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads from the string without copying it, so text must outlive the returned Bio.
Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// PEM readers report the end of the input as a missing start line, so this error tells a normal
// end from a damaged section. It only peeks, which leaves the queue intact for openssl_error_text.
bool at_end_of_pem() {
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// An encrypted key must never ask a terminal for its password.
int refuse_password(char*, int, int, void*) { return -1; }

// The first PEM section of a private-key kind, decoded; sections of other kinds are skipped.
tl::expected<void, CertificateError> first_private_key(const std::string& text, EVP_PKEY** key) {
  Bio bio = memory_bio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      if (at_end_of_pem()) {
        ERR_clear_error();
        return failure("no PEM private key");
      }
      return failure(openssl_error_text());
    }
    const std::string_view kind(name);
    // Other sections may precede the key. An EC key file, for instance, often starts with an EC
    // PARAMETERS block, which is passed over.
    const bool is_key = kind == "PRIVATE KEY" || kind == "RSA PRIVATE KEY" ||
                        kind == "EC PRIVATE KEY" || kind == "ENCRYPTED PRIVATE KEY";
    Bio section;
    if (is_key) {
      // The section is written back as PEM into its own BIO, so that a single OpenSSL call can
      // decode all four kinds.
      section.reset(BIO_new(BIO_s_mem()));
      PEM_write_bio(section.get(), name, header, data, length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_key) continue;
    *key = PEM_read_bio_PrivateKey(section.get(), nullptr, refuse_password, nullptr);
    // The first key section decides: if it can't be decoded, as with an encrypted key, later
    // sections aren't tried. On success the caller owns the key and must free it.
    if (*key == nullptr) return failure(openssl_error_text());
    return {};
  }
}

// What the callbacks of one TLS configuration read; lives as long as its context.
struct Callbacks {
  std::shared_ptr<const CertificateResolver> resolver;
  // Null in a configuration that doesn't answer ACME challenges; client_hello is not installed in
  // that case.
  std::shared_ptr<AcmeAcceptor> acme;
  std::string alpn;
};

int challenge_index() {
  // The index is allocated on the first call and shared by all connections. Initialisation of a
  // static local is thread-safe.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
// The marker a connection carries once the ACME acceptor answered its ClientHello.
char challenge_marker;

// Runs in each handshake, so a replaced certificate applies from the next connection on. Returning
// 0 fails the handshake, which is what happens while the resolver has no key. The local shared_ptr
// keeps the key alive until use_on is done.
int use_certificate(SSL* ssl, void* arg) {
  // The ACME acceptor has already answered this connection; setting the normal certificate would
  // undo that.
  if (SSL_get_ex_data(ssl, challenge_index()) != nullptr) return 1;
  const auto* callbacks = static_cast<const Callbacks*>(arg);
  std::shared_ptr<const CertifiedKey> key = callbacks->resolver->resolve();
  return key && key->use_on(ssl) ? 1 : 0;
}

// Walks the ALPN list, in which each name follows a byte with its length. For 2 "h2" 8 "http/1.1"
// with length 12, the names start at offsets 1 and 4. An entry that would run past the end stops
// the search with false.
bool offers(const unsigned char* in, unsigned int length, std::string_view protocol) {
  for (unsigned int i = 0; i < length;) {
    const unsigned int size = in[i];
    if (i + 1 + size > length) return false;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), size) == protocol) return true;
    i += 1 + size;
  }
  return false;
}

int select_protocol(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned int length, void* arg) {
  const auto* callbacks = static_cast<const Callbacks*>(arg);
  // A challenge connection may only agree on the ACME protocol, and any other only on this
  // configuration's own. OpenSSL doesn't call this when the client sent no ALPN at all.
  const std::string_view wanted = SSL_get_ex_data(ssl, challenge_index()) != nullptr
                                      ? kAcmeTlsAlpn
                                      : std::string_view(callbacks->alpn);
  for (unsigned int i = 0; i < length;) {
    const unsigned int size = in[i];
    if (i + 1 + size > length) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), size) == wanted) {
      *out = in + i + 1;
      *out_length = static_cast<unsigned char>(size);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + size;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

// OpenSSL calls this before the certificate and ALPN callbacks, so both can rely on the marker set
// here. A connection that isn't a challenge simply continues as a normal handshake.
int client_hello(SSL* ssl, int*, void* arg) {
  const auto* callbacks = static_cast<const Callbacks*>(arg);
  const unsigned char* alpn = nullptr;
  std::size_t length = 0;
  // The extension body starts with a two-byte length of the list, so the names begin at alpn + 2
  // and at least two bytes must be present.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &alpn,
                                &length) == 1 &&
      length >= 2 && offers(alpn + 2, static_cast<unsigned int>(length - 2), kAcmeTlsAlpn) &&
      callbacks->acme->answer_challenge(ssl)) {
    SSL_set_ex_data(ssl, challenge_index(), &challenge_marker);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::shared_ptr<ssl::context> make_context(std::shared_ptr<const CertificateResolver> resolver,
                                           std::shared_ptr<AcmeAcceptor> acme,
                                           std::string_view alpn, int min_version,
                                           const char* version_failure) {
  auto callbacks = std::make_shared<Callbacks>(
      Callbacks{std::move(resolver), std::move(acme), std::string(alpn)});
  // OpenSSL gets only a raw pointer to the callbacks. The deleter's copy of the shared_ptr keeps
  // them until after the context has been deleted.
  std::shared_ptr<ssl::context> context(new ssl::context(ssl::context::tls_server),
                                        [callbacks](ssl::context* c) { delete c; });
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, min_version) != 1) {
    throw std::logic_error(version_failure);
  }
  SSL_CTX_set_cert_cb(native, use_certificate, callbacks.get());
  SSL_CTX_set_alpn_select_cb(native, select_protocol, callbacks.get());
  // Installed only with an acceptor, since client_hello uses callbacks->acme without checking it.
  if (callbacks->acme) SSL_CTX_set_client_hello_cb(native, client_hello, callbacks.get());
  return context;
}

}  // namespace

// The object owns one reference to each certificate and to the key, and gives them back here.
CertifiedKey::~CertifiedKey() {
  for (X509* certificate : chain_) X509_free(certificate);
  EVP_PKEY_free(key_);
}

bool CertifiedKey::use_on(SSL* ssl) const {
  if (chain_.empty()) return false;
  STACK_OF(X509)* rest = sk_X509_new_null();
  if (rest == nullptr) return false;
  // The stack only borrows the pointers. The first certificate must be the server's own; with a
  // chain of three, the other two go along as intermediates.
  for (std::size_t i = 1; i < chain_.size(); ++i) sk_X509_push(rest, chain_[i]);
  const bool used = SSL_use_cert_and_key(ssl, chain_.front(), key_, rest, 1) == 1;
  sk_X509_free(rest);  // OpenSSL took references of its own
  return used;
}

// Returns a shared_ptr copy under a shared lock. Handshakes don't block one another, and one that
// already has the old key can finish with it after a replace.
std::shared_ptr<const CertifiedKey> ManualResolver::resolve() const {
  std::shared_lock lock(lock_);
  return key_;
}

void ManualResolver::replace(std::shared_ptr<const CertifiedKey> key) {
  std::unique_lock lock(lock_);
  key_.swap(key);
  lock.unlock();
  // The old key goes here, outside the lock.
}

tl::expected<std::shared_ptr<const CertifiedKey>, CertificateError> load_certificate_files(
    const Manual& settings) {
  // at_end_of_pem judges by the newest error in this thread's queue, so leftovers from earlier
  // work on the thread have to go first.
  ERR_clear_error();
  auto cert_text = read_file(settings.cert);
  if (!cert_text) return tl::unexpected(cert_text.error());
  std::vector<X509*> chain;
  // Until the CertifiedKey is built the certificates are raw pointers, so every error return after
  // the first one is read must free them.
  auto free_chain = [&chain] {
    for (X509* certificate : chain) X509_free(certificate);
  };
  {
    Bio bio = memory_bio(*cert_text);
    for (;;) {
      X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refuse_password, nullptr);
      if (certificate == nullptr) break;
      chain.push_back(certificate);
    }
    // The loop also ends on a damaged certificate. The whole load then fails, even if earlier
    // certificates in the file were fine.
    if (!at_end_of_pem()) {
      free_chain();
      return failure(openssl_error_text());
    }
    ERR_clear_error();
  }
  if (chain.empty()) return failure("no PEM certificate");

  auto key_text = read_file(settings.key);
  if (!key_text) {
    free_chain();
    return tl::unexpected(key_text.error());
  }
  EVP_PKEY* key = nullptr;
  auto found = first_private_key(*key_text, &key);
  if (!found) {
    free_chain();
    return tl::unexpected(found.error());
  }
  // The key must match the first certificate in the file, so a file with an intermediate in front
  // is rejected here.
  if (X509_check_private_key(chain.front(), key) != 1) {
    free_chain();
    EVP_PKEY_free(key);
    return failure(openssl_error_text());
  }
  // From here on the CertifiedKey owns both the chain and the key.
  return std::make_shared<const CertifiedKey>(std::move(chain), key);
}

TlsSettings build_tls_settings(std::shared_ptr<const CertificateResolver> resolver,
                               std::shared_ptr<AcmeAcceptor> acme) {
  TlsSettings settings;
  settings.http = make_context(resolver, acme, kHttpAlpn, TLS1_2_VERSION, "supported TLS versions");
  // The QAD context gets no acceptor, so ACME challenges are answered only through the HTTP
  // context. It also requires TLS 1.3, while HTTP accepts 1.2.
  settings.qad = make_context(resolver, nullptr, kQadAlpn, TLS1_3_VERSION, "TLS 1.3");
  settings.acme = std::move(acme);
  return settings;
}

asio::awaitable<void> run_manual_certificate_reload(Manual settings,
                                                    std::shared_ptr<ManualResolver> resolver,
                                                    runtime::CancellationToken background) {
  using namespace asio::experimental::awaitable_operators;
  const auto period = std::chrono::seconds(settings.reload_seconds);
  // The key was loaded at start; the first reload comes one period later.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Index 0 means that the token was cancelled. Cancellation is noticed only here, so a load
    // already under way finishes first.
    auto waited = co_await (background.cancelled() || runtime::sleep_until(next));
    if (waited.index() == 0) co_return;
    // Ticks missed while a load ran come at once afterwards.
    next += period;
    // With a period of 60 seconds, a load that starts at 60 and ends at 190 is followed at once by
    // the ticks for 120 and 180. The next regular one comes at 240.
    auto job = [settings] { return load_certificate_files(settings); };
    auto loaded = co_await runtime::spawn_blocking(std::move(job));
    // Both the blocking job and the load itself must succeed. If either fails, the resolver keeps
    // its key and the next tick tries again.
    if (loaded && *loaded) {
      resolver->replace(std::move(**loaded));
      platform::log::debug(kTarget, "certificate reloaded");
    } else {
      std::string error = loaded ? loaded->error().message() : loaded.error().message();
      platform::log::error(kTarget, "certificate reload failed; retaining previous certificate",
                           {{"error", error}});
    }
  }
}

asio::awaitable<tl::expected<void, std::string>> run_acme_events(
    std::shared_ptr<AcmeEventStream> events, runtime::CancellationToken background) {
  // next() is called in the background so that waiting for a notice doesn't hold up this
  // coroutine. The lambda keeps the stream alive.
  runtime::BackgroundRead<std::optional<AcmeNotice>> reading([events] { return events->next(); });
  for (;;) {
    co_await reading.start();
    // Cancellation is listed first and wins when both are ready, so a stream that ends during
    // shutdown isn't reported as a failure.
    auto next = co_await runtime::biased_select(background.on_cancelled(), reading.on_result());
    if (next.index() == 0) {
      co_await reading.stop();
      co_return tl::expected<void, std::string>{};
    }
    std::optional<AcmeNotice> notice = std::get<1>(std::move(next));
    // An empty notice means the stream has ended. This error ends the task and, through
    // poll_event, the stable server's wait, whereas an error notice is only logged.
    if (!notice) co_return tl::unexpected(std::string("ACME maintenance stopped"));
    if (notice->is_error) {
      platform::log::error(kTarget, "ACME issuance/renewal failed; retrying",
                           {{"error", notice->text}});
    } else {
      platform::log::info(kTarget, "ACME certificate event", {{"event", notice->text}});
    }
  }
}

}  // namespace vorn::server
