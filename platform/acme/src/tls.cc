// The server-side TLS hooks: the issued certificate for every handshake, the challenge
// certificate for "acme-tls/1" ClientHellos.
#include <openssl/err.h>
#include <openssl/tls1.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "pki.h"
#include "shared.h"

namespace platform::acme {
namespace {

constexpr std::string_view acme_tls = "acme-tls/1";
constexpr unsigned char acme_tls_wire[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};

// The SSL_CTX keeps the client's state alive through its own ex_data slot.
int shared_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<detail::Shared>*>(data);
      });
  return index;
}

void attach(SSL_CTX* ctx, const std::shared_ptr<detail::Shared>& shared) {
  auto* old =
      static_cast<std::shared_ptr<detail::Shared>*>(SSL_CTX_get_ex_data(ctx, shared_index()));
  if (old != nullptr && *old == shared) return;
  delete old;
  SSL_CTX_set_ex_data(ctx, shared_index(), new std::shared_ptr<detail::Shared>(shared));
}

detail::Shared* attached(SSL* ssl) {
  auto* held = static_cast<std::shared_ptr<detail::Shared>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), shared_index()));
  return held == nullptr ? nullptr : held->get();
}

// The names of a ClientHello's ALPN extension, or nothing when it has none or is malformed.
std::vector<std::string_view> offered_protocols(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<std::string_view> names;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data,
                                &size) != 1 ||
      size < 2) {
    return names;
  }
  std::size_t length = (std::size_t{data[0]} << 8) | data[1];
  if (length != size - 2) return {};
  for (std::size_t at = 2; at < size;) {
    std::size_t name = data[at];
    if (name == 0 || at + 1 + name > size) return {};
    names.emplace_back(reinterpret_cast<const char*>(data + at + 1), name);
    at += 1 + name;
  }
  return names;
}

// The host_name of a ClientHello's server_name extension, or empty.
std::string offered_host(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) != 1 || size < 5) {
    return {};
  }
  std::size_t list = (std::size_t{data[0]} << 8) | data[1];
  if (list != size - 2 || data[2] != TLSEXT_NAMETYPE_host_name) return {};
  std::size_t name = (std::size_t{data[3]} << 8) | data[4];
  if (name + 5 > size) return {};
  std::string host(reinterpret_cast<const char*>(data + 5), name);
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host;
}

enum class Answer { NotAsked, Answered, Refused, Failed };

// Moves a ClientHello that offers "acme-tls/1" to the challenge context with the pending
// challenge certificate of its host.
Answer answer_challenge(SSL* ssl, detail::Shared* shared) {
  auto offered = offered_protocols(ssl);
  bool wants_challenge = false;
  for (auto name : offered) wants_challenge = wants_challenge || name == acme_tls;
  if (!wants_challenge) return Answer::NotAsked;
  auto challenge = shared == nullptr ? nullptr : shared->challenge(offered_host(ssl));
  if (!challenge) return Answer::Refused;
  // From here on the challenge context answers: its ALPN choice and only its certificate.
  SSL_set_SSL_CTX(ssl, shared->challenge_context);
  return challenge->use_on(ssl) ? Answer::Answered : Answer::Failed;
}

int on_client_hello(SSL* ssl, int* alert, void*) {
  switch (answer_challenge(ssl, attached(ssl))) {
    case Answer::NotAsked:
    case Answer::Answered:
      return SSL_CLIENT_HELLO_SUCCESS;
    case Answer::Refused:
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    case Answer::Failed:
      break;
  }
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

int select_acme_tls(SSL*, const unsigned char** out, unsigned char* out_size,
                    const unsigned char* in, unsigned int in_size, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, acme_tls_wire, sizeof acme_tls_wire, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int on_certificate(SSL* ssl, void*) {
  detail::Shared* shared = attached(ssl);
  auto current = shared == nullptr ? nullptr : shared->current();
  // Nothing issued yet: the handshake fails rather than showing some other certificate.
  return current && current->use_on(ssl) ? 1 : 0;
}

SSL_CTX* make_challenge_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(ctx, select_acme_tls, nullptr);
  return ctx;
}

}  // namespace

tl::expected<std::shared_ptr<const CertifiedKey>, std::string> CertifiedKey::from_pem(
    std::string_view chain_pem, std::string_view key_pem) {
  auto chain = pki::read_chain(chain_pem);
  if (!chain) return tl::unexpected(chain.error());
  auto key = pki::read_private_key(key_pem);
  if (!key) return tl::unexpected(key.error());
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return tl::unexpected(std::string("the private key does not match the certificate"));
  }
  std::shared_ptr<CertifiedKey> out(new CertifiedKey());
  auto validity = pki::validity(chain->front().get());
  out->not_before_ = validity.not_before;
  out->not_after_ = validity.not_after;
  out->key_ = key->release();
  out->leaf_ = chain->front().release();
  out->intermediates_ = sk_X509_new_null();
  for (std::size_t i = 1; i < chain->size(); ++i) {
    sk_X509_push(out->intermediates_, (*chain)[i].release());
  }
  return std::shared_ptr<const CertifiedKey>(std::move(out));
}

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  sk_X509_pop_free(intermediates_, X509_free);
  EVP_PKEY_free(key_);
}

crypto::SecretString CertifiedKey::to_pem() const {
  std::string chain = pki::certificate_pem(leaf_);
  for (int i = 0; i < sk_X509_num(intermediates_); ++i) {
    chain += pki::certificate_pem(sk_X509_value(intermediates_, i));
  }
  crypto::SecretString key = pki::private_key_pem(key_);
  std::string pem;
  pem.reserve(chain.size() + key.size());
  pem.append(chain).append(key.expose());
  return crypto::SecretString(std::move(pem));
}

bool CertifiedKey::use_on(SSL* ssl) const {
  if (SSL_use_cert_and_key(ssl, leaf_, key_, intermediates_, 1) == 1) return true;
  ERR_clear_error();
  return false;
}

std::shared_ptr<const CertifiedKey> AcmeResolver::resolve() const { return shared_->current(); }

void AcmeResolver::install(SSL_CTX* ctx) const {
  attach(ctx, shared_);
  SSL_CTX_set_cert_cb(ctx, on_certificate, nullptr);
}

void AcmeAcceptor::install(SSL_CTX* ctx) const {
  attach(ctx, shared_);
  SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
}

bool AcmeAcceptor::answer(SSL* ssl) const {
  return answer_challenge(ssl, shared_.get()) == Answer::Answered;
}

bool AcmeAcceptor::is_challenge(const SSL* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &size);
  return chosen != nullptr &&
         std::string_view(reinterpret_cast<const char*>(chosen), size) == acme_tls;
}

namespace detail {

Shared::Shared(AcmeConfig config_in)
    : config(std::move(config_in)), challenge_context(make_challenge_context()) {}

Shared::~Shared() { SSL_CTX_free(challenge_context); }

std::shared_ptr<const CertifiedKey> Shared::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void Shared::set_current(std::shared_ptr<const CertifiedKey> key) {
  std::lock_guard lock(mutex_);
  current_ = std::move(key);
}

std::shared_ptr<const CertifiedKey> Shared::challenge(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto found = challenges_.find(host);
  return found == challenges_.end() ? nullptr : found->second;
}

void Shared::set_challenge(const std::string& host, std::shared_ptr<const CertifiedKey> key) {
  std::lock_guard lock(mutex_);
  challenges_[host] = std::move(key);
}

void Shared::clear_challenge(const std::string& host) {
  std::lock_guard lock(mutex_);
  challenges_.erase(host);
}

}  // namespace detail
}  // namespace platform::acme
