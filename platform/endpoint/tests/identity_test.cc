// Who may connect: mutual Ed25519 certificates, the dialled id, and the application protocol.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "platform/crypto/ed25519.h"
#include "platform/endpoint/endpoint.h"
#include "support/harness.h"
#include "test_access.h"
#include "tls.h"

namespace platform::endpoint {
namespace {

using testing::addr_of;
using testing::Harness;
using testing::loopback_options;

// The server side starts as an error, so an accept that yields no connection attempt reads as a
// failure and not as a default-constructed Connection.
struct Outcome {
  tl::expected<Connection, Error> client;
  std::optional<CloseReason> client_closed;  // set when the client connected but was dropped
  tl::expected<Connection, Error> server = tl::make_unexpected(Error{ErrorKind::timed_out, {}});
};

// One connection attempt from `client` to `server`; both sides' outcomes.
Outcome attempt(Harness& h, Endpoint& server, Endpoint& client, EndpointAddr addr,
                std::string alpn) {
  // The client's connect ends before the server's accept is called, so the handshake must progress
  // without the application taking it. Tests that read the server's error text also rely on a
  // refused attempt still coming out of accept().
  return h.run([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    out.client = co_await client.connect(addr, alpn);
    auto incoming = co_await server.accept();
    if (incoming) out.server = co_await incoming->accept();
    // Waits for the close only when the client connected and the server refused. If both sides
    // succeeded nobody would close, and the wait would not end.
    if (out.client && !out.server) out.client_closed = co_await out.client->closed();
    co_return out;
  }());
}

// Builds the client credentials for one case and takes over the key, which is freed here. A null
// key gives empty credentials, so the client has no certificate to present.
gnutls_certificate_credentials_t credentials_with(gnutls_x509_privkey_t key) {
  gnutls_certificate_credentials_t cred = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  if (key == nullptr) return cred;
  // Without this flag GnuTLS checks the key against the certificate when they are set, which could
  // reject the deliberately broken key before any handshake starts.
  gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  auto crt = detail::self_signed_certificate(key);
  EXPECT_TRUE(crt) << crt.error();
  EXPECT_EQ(gnutls_certificate_set_x509_key(cred, &*crt, 1, key), 0);
  // The credentials hold their own copies by now, so the certificate and the key can both be
  // released.
  gnutls_x509_crt_deinit(*crt);
  gnutls_x509_privkey_deinit(key);
  return cred;
}

TEST(Identity, both_sides_see_the_verified_key_and_the_protocol) {
  Harness h;
  // The client's protocol is second in the server's list, so agreement must come from matching
  // names and not from taking the first entry.
  auto server = Endpoint::bind(h.executor(), loopback_options({"other/2", "test/1"}));
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  auto out = attempt(h, *server, *client, addr_of(*server), "test/1");
  ASSERT_TRUE(out.client) << out.client.error().message();
  ASSERT_TRUE(out.server) << out.server.error().message();
  EXPECT_EQ(out.client->remote_id(), server->id());
  EXPECT_EQ(out.server->remote_id(), client->id());
  EXPECT_EQ(out.client->alpn(), "test/1");
  EXPECT_EQ(out.server->alpn(), "test/1");
  EXPECT_NE(server->id(), client->id());
}

TEST(Identity, the_id_is_the_public_key_of_the_seed) {
  Harness h;
  auto options = loopback_options();
  // Computed before the bind, because the options and the secret key in them are moved into it.
  auto expected = platform::crypto::ed25519_public_key_from_seed(
      std::span<const std::uint8_t, 32>(options.secret_key.data(), 32));
  auto e = Endpoint::bind(h.executor(), std::move(options));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id(), expected);
}

TEST(Identity, a_client_dialling_another_id_refuses_the_server) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options());
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  auto addr = addr_of(*server);
  // One flipped bit changes the expected id but not the socket address, so the client still
  // reaches the real server and only the identity check can refuse it.
  addr.id[0] ^= 1;
  auto out = attempt(h, *server, *client, addr, "test/1");
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().kind, ErrorKind::handshake_failed);
  // Other handshake failures share the same kind; the text shows that this one came from the id
  // comparison.
  EXPECT_NE(out.client.error().message().find("does not match the dialled endpoint id"),
            std::string::npos)
      << out.client.error().message();
  EXPECT_FALSE(out.server);
}

TEST(Identity, the_server_refuses_clients_without_a_usable_ed25519_certificate) {
  struct Case {
    const char* name;
    std::function<gnutls_x509_privkey_t()> key;  // nullptr: no certificate at all
    const char* server_error;                    // part of the server's error text
  };
  const Case cases[] = {
      {"no certificate", [] { return gnutls_x509_privkey_t{}; }, "handshake failed"},
      {"RSA certificate",
       [] {
         gnutls_x509_privkey_t key = nullptr;
         gnutls_x509_privkey_init(&key);
         EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), 0);
         return key;
       },
       "peer certificate key is not Ed25519"},
      {"Ed25519 key that is not a curve point",
       [] {
         // The seed and the public key are imported separately, which allows a private key whose
         // public half does not belong to it.
         auto seed = platform::crypto::random_array<32>();
         std::array<std::uint8_t, 32> not_a_point;
         not_a_point.fill(0xff);
         auto key = detail::import_ed25519(seed, not_a_point);
         EXPECT_TRUE(key) << key.error();
         // A failed import falls back to null, which would turn this into the no-certificate case,
         // but the expectation above has already failed the test by then.
         return key ? *key : nullptr;
       },
       // GnuTLS checks CertificateVerify against the key before our verifier sees it, so
       // this fails there already; the point check stands behind it.
       "handshake failed"},
  };
  Harness h;
  // One server goes through all the cases, so that the last connection can show the refusals did
  // it no harm; each case gets a fresh client.
  auto server = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Endpoint::bind(h.executor(), loopback_options());
    ASSERT_TRUE(client);
    // The replacement has to be in place before attempt dials, as the handshake is what presents
    // the certificate.
    detail::TestAccess::set_client_credentials(*client, credentials_with(c.key()));
    auto out = attempt(h, *server, *client, addr_of(*server), "test/1");
    ASSERT_FALSE(out.server);
    EXPECT_NE(out.server.error().message().find(c.server_error), std::string::npos)
        << out.server.error().message();
    // The client may finish its half of the handshake first; it is closed right after.
    if (out.client) {
      ASSERT_TRUE(out.client_closed);
      // The drop must arrive as a transport close, since the server application never got a
      // connection that it could have closed itself.
      EXPECT_EQ(out.client_closed->kind, CloseReason::Kind::transport);
    }
  }
  // The refusals leave the server serving well-behaved clients.
  auto good = Endpoint::bind(h.executor(), loopback_options());
  auto out = attempt(h, *server, *good, addr_of(*server), "test/1");
  EXPECT_TRUE(out.client && out.server);
}

TEST(Identity, no_common_application_protocol_fails_the_handshake) {
  Harness h;
  auto server = Endpoint::bind(h.executor(), loopback_options({"test/1"}));
  auto client = Endpoint::bind(h.executor(), loopback_options());
  ASSERT_TRUE(server && client);
  auto out = attempt(h, *server, *client, addr_of(*server), "other/1");
  ASSERT_FALSE(out.client);
  EXPECT_EQ(out.client.error().kind, ErrorKind::handshake_failed);
  // no_application_protocol (alert 120) as a QUIC CRYPTO_ERROR.
  EXPECT_NE(out.client.error().message().find("0x178"), std::string::npos)
      << out.client.error().message();
  // The server must fail as well and name the cause in its own words, where the client sees only
  // the code.
  ASSERT_FALSE(out.server);
  EXPECT_NE(out.server.error().message().find("no application protocol"), std::string::npos)
      << out.server.error().message();
}

}  // namespace
}  // namespace platform::endpoint
