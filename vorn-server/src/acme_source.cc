// The ACME certificate source: thin adapters from the client's resolver, acceptor and event
// stream to the web front's interfaces.
#include "vorn/server/acme_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vorn::server {
namespace {

namespace acme = platform::acme;
namespace runtime = platform::runtime;

// The web front's certified key sharing the certificates and the key of the client's one.
std::shared_ptr<const CertifiedKey> share(const acme::CertifiedKey& issued) {
  // The client's key keeps its own references to the certificates and the private key. Each object
  // handed on gets one more first, so either key can go away without freeing what the other still
  // uses.
  std::vector<X509*> chain;
  // The leaf goes in front and the intermediates follow in the client's order, which is the order
  // a TLS server sends its chain in.
  X509_up_ref(issued.leaf());
  chain.push_back(issued.leaf());
  const STACK_OF(X509)* rest = issued.intermediates();
  // A null or empty stack gives a count of zero or less, so a certificate without intermediates
  // ends up as a chain of one.
  for (int i = 0; i < sk_X509_num(rest); ++i) {
    X509* certificate = sk_X509_value(rest, i);
    X509_up_ref(certificate);
    chain.push_back(certificate);
  }
  EVP_PKEY_up_ref(issued.key());
  return std::make_shared<const CertifiedKey>(std::move(chain), issued.key());
}

class IssuedResolver final : public CertificateResolver {
 public:
  explicit IssuedResolver(acme::AcmeResolver client) : client_(std::move(client)) {}

  // Asks the client for its current key on each call and hands out a cached wrapper as long as
  // that key is the same object. While the client has no certificate the answer is null and the
  // cache is left as it was.
  std::shared_ptr<const CertifiedKey> resolve() const override {
    std::shared_ptr<const acme::CertifiedKey> current = client_.resolve();
    if (!current) return nullptr;
    // Wrapped once per issued certificate, not once per handshake.
    std::lock_guard lock(lock_);
    // The comparison is by address. Because wrapped_for_ keeps the old key alive, a newly issued
    // key cannot turn up at the same address and be mistaken for it.
    if (current != wrapped_for_) {
      // Wrapping comes before the move below, which empties current.
      wrapped_ = share(*current);
      wrapped_for_ = std::move(current);
    }
    return wrapped_;
  }

 private:
  acme::AcmeResolver client_;
  mutable std::mutex lock_;  // guards the two fields below
  mutable std::shared_ptr<const acme::CertifiedKey> wrapped_for_;
  mutable std::shared_ptr<const CertifiedKey> wrapped_;
};

class ChallengeAcceptor final : public AcmeAcceptor {
 public:
  explicit ChallengeAcceptor(acme::AcmeAcceptor client) : client_(std::move(client)) {}
  bool answer_challenge(SSL* ssl) override { return client_.answer(ssl); }

 private:
  acme::AcmeAcceptor client_;
};

class ClientEvents final : public AcmeEventStream {
 public:
  explicit ClientEvents(runtime::Receiver<acme::AcmeItem> items) : items_(std::move(items)) {}

  // Waits for one item from the client. A closed channel ends the stream with nullopt, an error
  // becomes a notice flagged true with its message, and an ordinary event becomes a notice flagged
  // false with its text.
  boost::asio::awaitable<std::optional<AcmeNotice>> next() override {
    std::optional<acme::AcmeItem> item = co_await items_.recv();
    if (!item) co_return std::nullopt;
    if (!*item) co_return AcmeNotice{true, item->error().message()};
    co_return AcmeNotice{false, std::string(acme::to_text(**item))};
  }

 private:
  runtime::Receiver<acme::AcmeItem> items_;
};

}  // namespace

// Strips the brackets a URL puts around an IPv6 host: "[2001:db8::1]" becomes "2001:db8::1", while
// "example.org" comes back unchanged.
std::string certificate_host(const platform::url::Url& origin) {
  std::string_view host = origin.host();
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

acme::AcmeConfig acme_client_config(const Acme& settings, std::string host,
                                    std::optional<boost::asio::thread_pool::executor_type> blocking) {
  acme::AcmeConfig config;
  config.directory_url = settings.directory;
  config.host = std::move(host);
  config.contacts = settings.contact;
  config.cache_dir = settings.cache;
  config.blocking = std::move(blocking);
  return config;
}

// Walks up from the wanted directory to the nearest one that exists, then creates the missing ones
// on the way back down. With /var/lib present, /var/lib/a/b collects b and then a, and creates a
// before b. Directories that already exist at the walk keep their mode.
tl::expected<void, CertificateError> create_acme_cache(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = directory; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    // A failed check counts as not existing, so the path is collected and the mkdir or chmod below
    // reports the error.
    if (std::filesystem::exists(at, ec)) break;
    missing.push_back(at);
    // The parent of a root path is the root itself; without this stop the loop would not end.
    if (at == at.parent_path()) break;
  }
  // Outermost first; chmod because mkdir honours the umask.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because something else may create the directory between the check above
    // and this call.
    if ((::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(it->c_str(), 0700) != 0) {
      return tl::unexpected(CertificateError{"failed to create ACME cache directory " +
                                             it->string() + ": " + std::strerror(errno)});
    }
  }
  std::error_code ec;
  // The walk stops at anything that exists, a plain file included, so the final path still has to
  // be tested. An empty path also fails here.
  if (!std::filesystem::is_directory(directory, ec)) {
    return tl::unexpected(
        CertificateError{"ACME cache " + directory.string() + " is not a directory"});
  }
  return {};
}

// Both adapters are built from client_, so client_ has to be declared before them in the class:
// members are initialised in declaration order, not in the order written here.
AcmeSource::AcmeSource(acme::AcmeClient client)
    : client_(std::move(client)),
      resolver_(std::make_shared<IssuedResolver>(client_.resolver())),
      acceptor_(std::make_shared<ChallengeAcceptor>(client_.acceptor())) {}

tl::expected<AcmeSource, CertificateError> AcmeSource::create(acme::AcmeConfig config) {
  auto client = acme::AcmeClient::create(std::move(config));
  if (!client) return tl::unexpected(CertificateError{client.error().message()});
  return AcmeSource(std::move(*client));
}

std::shared_ptr<AcmeEventStream> AcmeSource::start(boost::asio::any_io_executor executor,
                                                   runtime::CancellationToken stop) {
  return std::make_shared<ClientEvents>(client_.start(std::move(executor), std::move(stop)));
}

}  // namespace vorn::server
