/*
 * Runs real QUIC handshakes over loopback against the address discovery server, which tells a
 * client the address its packets came from. The fixture keeps an io_context running on its own
 * thread while the test body starts a server, asks it and blocks on the answer. Certificates come
 * from a source that tests can swap between handshakes. A second kind of client, built directly on
 * ngtcp2, leaves handshakes unfinished to exercise the server's limits and its Retry answers. The
 * last tests check the bytes of an answer with no network at all.
 */
#include "platform/relay/qad.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/relay/server.h"
#include "qad_quic.h"
#include "support/pki.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using Answer = tl::expected<Udp::endpoint, std::string>;

// Binding is tried as well as opening, because a host may offer IPv6 sockets and still have no ::1
// address.
bool ipv6_loopback_available() {
  asio::io_context io;
  Udp::socket s(io);
  boost::system::error_code ec;
  s.open(Udp::v6(), ec);
  if (!ec) s.bind(Udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// The certificate a test server presents; tests swap it between handshakes. Each set() is
// a new object, as a source hands out for a renewed certificate.
class SwappableCertificate {
 public:
  // A handshake that already holds the previous object keeps it alive through its own pointer.
  // Passing nullopt leaves nothing to present.
  void set(std::optional<CertifiedKeyPem> pem) {
    std::lock_guard lock(mu_);
    pem_ = pem ? std::make_shared<const CertifiedKeyPem>(std::move(*pem)) : nullptr;
  }
  CertificateSource source() {
    // The function keeps a bare pointer to this object, so the object has to outlive every server
    // given it. It is called from the server's side while a test may be in set(), hence the lock,
    // and the count is atomic because asked() reads it without one.
    return [this]() -> std::shared_ptr<const CertifiedKeyPem> {
      ++asked_;
      std::lock_guard lock(mu_);
      return pem_;
    };
  }
  int asked() const { return asked_; }

 private:
  std::mutex mu_;
  std::shared_ptr<const CertifiedKeyPem> pem_;
  std::atomic<int> asked_{0};
};

class Qad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new testing::TrustedCa("vorn test authority");
    untrusted_ = new testing::TestCa("someone else");
  }
  static void TearDownTestSuite() {
    delete untrusted_;
    delete trusted_;
  }

  // The work guard is built before the thread starts, since run() would return at once if the
  // context had nothing to do. The member order below is what ensures this.
  Qad() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    certificate_.set(testing::localhost_certificate(*trusted_));
  }
  // The server goes first, while its context is still running. Dropping the guard then lets run()
  // return, and without that the join would wait forever.
  ~Qad() override {
    server_.reset();
    work_.reset();
    thread_.join();
  }

  // A server on `bind`, presenting `certificate_`.
  Udp::endpoint start(Udp::endpoint bind = Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    auto server = QadServer::bind(io_.get_executor(), QadConfig{bind, certificate_.source()});
    EXPECT_TRUE(server) << server.error();
    if (!server) return {};
    // A test may call start() again: the new server is already bound when the old one is destroyed
    // here, which works because the default port 0 gives each its own port.
    server_ = std::move(*server);
    return server_->local_endpoint();
  }

  // Runs the query on the context's thread and blocks the caller until it is done. Calling it from
  // that thread would deadlock, as nothing would be left to finish the query.
  Answer ask(QadQuery query, std::string alpn = std::string(kQadAlpn)) {
    auto future = asio::co_spawn(
        io_, qad::ask(io_.get_executor(), std::move(query), std::move(alpn)), asio::use_future);
    return future.get();
  }

  static QadQuery query(Udp::endpoint server, std::string name = "localhost") {
    QadQuery q;
    q.server = server;
    q.server_name = std::move(name);
    q.timeout = std::chrono::seconds(3);
    return q;
  }

  // Made once for the whole suite, so tests share the two authorities and only issue certificates
  // from them.
  static testing::TrustedCa* trusted_;
  static testing::TestCa* untrusted_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  SwappableCertificate certificate_;
  std::unique_ptr<QadServer> server_;
};

testing::TrustedCa* Qad::trusted_ = nullptr;
testing::TestCa* Qad::untrusted_ = nullptr;

// A socket of the kind an endpoint binds: the port can be shared with SO_REUSEPORT.
Udp::socket shared_socket(asio::io_context& io, const Udp::endpoint& at) {
  Udp::socket s(io);
  s.open(at.protocol());
  // The option has to be set before bind, and every socket sharing the port needs it.
  int on = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  s.bind(at);
  return s;
}

TEST_F(Qad, answers_the_address_the_client_sent_from_on_ipv4_loopback) {
  const auto server = start();
  const auto answer = ask(query(server));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->address(), asio::ip::address_v4::loopback());
  EXPECT_NE(answer->port(), 0);
  // The answer must carry the client's own port, so an answer that merely repeats the server's
  // address fails here.
  EXPECT_NE(answer->port(), server.port());
}

TEST_F(Qad, answers_the_address_the_client_sent_from_on_ipv6_loopback) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const auto server = start(Udp::endpoint(asio::ip::address_v6::loopback(), 0));
  const auto answer = ask(query(server));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->address(), asio::ip::address_v6::loopback());
  EXPECT_NE(answer->port(), 0);
}

TEST_F(Qad, a_dual_stack_listener_tells_an_ipv4_client_its_ipv4_address) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 here";
  const auto bound = start(Udp::endpoint(asio::ip::address_v6::any(), 0));
  // The listener is an IPv6 socket, which sees this client as ::ffff:127.0.0.1. The answer has to
  // be turned back into plain IPv4 for the client to use it.
  const auto answer = ask(query(Udp::endpoint(asio::ip::address_v4::loopback(), bound.port())));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->address().is_v4()) << answer->address();
  EXPECT_EQ(answer->address(), asio::ip::address_v4::loopback());
}

TEST_F(Qad, an_ip_address_as_server_name_is_checked_against_the_certificate) {
  const auto server = start();
  const auto answer = ask(query(server, "127.0.0.1"));
  EXPECT_TRUE(answer) << answer.error();
}

TEST_F(Qad, a_query_from_a_shared_local_port_is_answered_with_that_port) {
  const auto server = start();
  auto own = shared_socket(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto q = query(server);
  // The query binds its own socket to the port that `own` already holds, so the whole endpoint is
  // known beforehand and can be compared, not just the address.
  q.local = own.local_endpoint();
  const auto answer = ask(q);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, own.local_endpoint());
  // The replies went to the query's own socket, not to the socket that owns the port.
  EXPECT_EQ(own.available(), 0u);
}

TEST_F(Qad, the_certificate_source_is_asked_for_every_handshake) {
  const auto server = start();
  ASSERT_TRUE(ask(query(server)));
  // One handshake may ask the source more than once, so the test compares counts before and after
  // instead of expecting exact numbers.
  const int after_first = certificate_.asked();
  EXPECT_GE(after_first, 1);

  // Renewed to one this client does not trust: the very next handshake presents it.
  certificate_.set(testing::localhost_certificate(*untrusted_));
  const auto refused = ask(query(server));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not trusted"), std::string::npos) << refused.error();
  EXPECT_GT(certificate_.asked(), after_first);

  // Nothing to present: the handshake fails.
  certificate_.set(std::nullopt);
  EXPECT_FALSE(ask(query(server)));

  // A working certificate put back is enough to recover, with no restart of the server.
  certificate_.set(testing::localhost_certificate(*trusted_));
  const auto again = ask(query(server));
  EXPECT_TRUE(again) << again.error();
}

TEST_F(Qad, credentials_are_built_again_only_for_another_certificate) {
  // Capturing starts before the server does, so no load message can be missed.
  log::CaptureForTests captured("platform::relay::qad=info");
  auto count = [&](std::string_view message) {
    std::size_t n = 0;
    for (const auto& line : captured.lines()) n += line.find(message) != std::string::npos;
    return n;
  };
  const auto server = start();
  // Three handshakes with the same certificate object must log a single load.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(query(server)));
  EXPECT_EQ(count("certificate loaded"), 1u);

  // Another object with the same bytes is what a renewal looks like: built once more.
  certificate_.set(testing::localhost_certificate(*trusted_));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ask(query(server)));
  EXPECT_EQ(count("certificate loaded"), 2u);

  // One that does not load is refused once, not again on every handshake.
  certificate_.set(
      CertifiedKeyPem{"-----BEGIN CERTIFICATE-----\nnope\n", crypto::SecretString("")});
  // Both handshakes fail but the complaint is logged once, so a bad certificate cannot fill the
  // log with one line per client.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(ask(query(server)));
  EXPECT_EQ(count("certificate is unusable"), 1u);
}

TEST_F(Qad, handshakes_that_must_fail) {
  struct Case {
    const char* name;
    std::string server_name;
    std::string alpn;
    const char* error_part;
  };
  // Each row changes one thing from a query that works: the name, the address used as a name, or
  // the application protocol.
  const Case cases[] = {
      {"wrong server name", "relay.example", std::string(kQadAlpn), "not trusted"},
      {"wrong IP address", "127.0.0.2", std::string(kQadAlpn), "not trusted"},
      {"another protocol", "localhost", "vorn-relay/1", "application protocol"},
  };
  const auto server = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(query(server, c.server_name), c.alpn);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
  }
  // The listener still serves after refusing them.
  EXPECT_TRUE(ask(query(server)));
}

TEST_F(Qad, a_certificate_that_does_not_parse_fails_the_handshake) {
  // The server binds while a good certificate is in place. The broken one is met only at the next
  // handshake, so it fails that handshake and not the start.
  const auto server = start();
  certificate_.set(
      CertifiedKeyPem{"-----BEGIN CERTIFICATE-----\nnope\n", crypto::SecretString("nope")});
  EXPECT_FALSE(ask(query(server)));
}

TEST_F(Qad, a_silent_server_times_out) {
  // A socket that reads nothing stands in for a server that never answers.
  Udp::socket silent(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto q = query(silent.local_endpoint());
  q.timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = ask(q);
  ASSERT_FALSE(answer);
  // Three seconds is the limit that query() sets by default, so ending sooner shows that the 300
  // ms set above was the one in force.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(Qad, a_closed_server_stops_answering) {
  const auto server = start();
  ASSERT_TRUE(ask(query(server)));
  // Only closed, not destroyed: the fixture still owns the object and releases it at the end.
  server_->close();
  auto q = query(server);
  q.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(ask(q));
}

TEST_F(Qad, a_relay_spawned_with_address_discovery_answers_until_it_shuts_down) {
  ServerConfig config;
  // The relay is local to the test, so it is gone before the certificate source that the fixture
  // owns.
  config.qad = QadConfig{Udp::endpoint(asio::ip::address_v4::loopback(), 0), certificate_.source()};
  auto relay = Server::spawn(io_.get_executor(), std::move(config));
  ASSERT_TRUE(relay) << relay.error();
  const auto at = (*relay)->qad_address();
  ASSERT_TRUE(at);
  EXPECT_TRUE(ask(query(*at)));
  (*relay)->shutdown();
  // The address was copied before the shutdown, and the same port must now stay silent until the
  // query gives up.
  auto q = query(*at);
  q.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(ask(q));
}

TEST_F(Qad, a_relay_whose_address_discovery_port_is_taken_does_not_spawn) {
  // This socket does not share its port, so the relay's bind must fail, and that has to fail the
  // whole spawn instead of leaving a relay without address discovery.
  Udp::socket taken(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ServerConfig config;
  config.qad = QadConfig{taken.local_endpoint(), certificate_.source()};
  auto relay = Server::spawn(io_.get_executor(), std::move(config));
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().find("address discovery"), std::string::npos) << relay.error();
}

// Clients on one socket that each send an Initial and never finish. Following Retries, each
// answers its Retry once, as a flood that receives at its address can, and then goes silent.
class AbandonedClients {
 public:
  AbandonedClients(Udp::socket& socket, Udp::endpoint server, bool follow_retry)
      : socket_(socket), server_(server), follow_retry_(follow_retry) {
    // pump() reads until the socket would block, which on a blocking socket would hang after the
    // last datagram.
    socket_.non_blocking(true);
    EXPECT_GE(gnutls_certificate_allocate_credentials(&cred_), 0);
  }
  ~AbandonedClients() {
    // The clients' TLS sessions use these credentials, so they have to be destroyed before the
    // credentials are freed.
    clients_.clear();
    gnutls_certificate_free_credentials(cred_);
  }

  void start(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Every eighth client is followed by a pump, which both slows the sending down and reads the
      // replies collected so far.
      open_one();
      // Slower than the server takes them, so no socket buffer drops any.
      if (i % 8 == 7) pump(std::chrono::milliseconds(10));
    }
    pump(std::chrono::milliseconds(50));
  }

  // Reads what arrives within `wait` of the last datagram.
  void pump(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // The wait begins anew after each burst, so this returns only once the socket has been quiet
    // for the full time. With a sender that never pauses it would not return.
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      std::array<std::uint8_t, 2048> buf;
      boost::system::error_code ec;
      Udp::endpoint from;
      // One wake-up can stand for many datagrams, so all of them are read before polling again.
      for (;;) {
        const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        received_bytes += n;
        on_reply({buf.data(), n});
      }
    }
  }

  // Waits, within `timeout`, for the first reply.
  void wait_for_reply(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (received_bytes == 0 && std::chrono::steady_clock::now() < give_up) {
      pump(std::chrono::milliseconds(10));
    }
  }

  // Sent and received bytes are totals over all clients, which lets a test compare what the server
  // returned with what it was sent.
  std::size_t sent_bytes = 0;
  std::size_t received_bytes = 0;
  std::size_t retries = 0;

 private:
  // Lives on the heap because ngtcp2 keeps a pointer to the connection as its user data, so it
  // must not move when the map changes.
  struct Client {
    qad::Conn conn;
    bool retried = false;
  };

  void open_one() {
    static const auto callbacks = qad::crypto_callbacks(false);
    auto client = std::make_unique<Client>();
    qad::Conn& c = client->conn;
    c.alpns = {std::string(kQadAlpn)};
    c.local = qad::Address::from(socket_.local_endpoint());
    c.remote = qad::Address::from(server_);
    ngtcp2_path path{c.local.addr(), c.remote.addr(), nullptr};
    ngtcp2_settings settings;
    qad::fill_settings(settings, 60 * NGTCP2_SECONDS);
    ngtcp2_transport_params params;
    qad::fill_params(params, 60 * NGTCP2_SECONDS);
    ngtcp2_cid scid, dcid;
    // The server addresses its replies to this source id, so it is also the key under which the
    // client is stored, to be found again in on_reply().
    qad::new_cid(scid);
    qad::new_cid(dcid);
    ASSERT_EQ(ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                     &settings, &params, nullptr, &c),
              0);
    ASSERT_TRUE(platform::quic::attach_tls(c, false, cred_));
    // The first write produces the client's Initial. Its answer is read only by a later pump, when
    // the client is already in the map.
    send(c);
    clients_[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] =
        std::move(client);
  }

  void send(qad::Conn& c) {
    qad::Outbox out;
    ASSERT_EQ(c.write(out, qad::now_ns()), 0);
    sent_bytes += out.bytes();
    out.flush(socket_.native_handle());
  }

  void on_reply(std::span<const std::uint8_t> datagram) {
    // A QUIC v1 long header of type Retry.
    const bool retry = !datagram.empty() && (datagram[0] & 0xf0) == 0xf0;
    retries += retry;
    if (!retry || !follow_retry_) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), qad::kCidLen) != 0) {
      return;
    }
    // The destination id in the reply is the source id this client chose, and it picks out the
    // right client among all those on the one socket.
    auto it = clients_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    // A second Retry for the same client is ignored, so each one sends at most twice and then
    // abandons its handshake.
    if (it == clients_.end() || it->second->retried) return;
    it->second->retried = true;
    qad::Conn& c = it->second->conn;
    ngtcp2_path path{c.local.addr(), c.remote.addr(), nullptr};
    ngtcp2_pkt_info pi{};
    // Reading the Retry hands its token to the connection, and the send that follows writes a new
    // Initial carrying it.
    ASSERT_EQ(
        ngtcp2_conn_read_pkt(c.conn, &path, &pi, datagram.data(), datagram.size(), qad::now_ns()),
        0);
    send(c);
  }

  // Held by reference, so the socket has to outlive this object.
  Udp::socket& socket_;
  Udp::endpoint server_;
  bool follow_retry_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::map<std::string, std::unique_ptr<Client>> clients_;
};

TEST_F(Qad, a_flood_of_abandoned_handshakes_from_one_source_leaves_room_for_others) {
  struct Case {
    const char* name;
    bool follow_retry;
  };
  const Case cases[] = {{"Initials only", false}, {"answering the Retries", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so handshakes left over from the first one do not count against
    // the second.
    const auto server = start();
    Udp::socket flood(io_, Udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    AbandonedClients clients(flood, server, c.follow_retry);
    // This is 64 more than the server's limit on handshakes, so it would be full if abandoned ones
    // could take every place.
    clients.start(qad::kMaxHandshakes + 64);
    EXPECT_GT(clients.retries, 0u);
    // Whatever the flood's source claims to be, it gets back less than it sent.
    EXPECT_LT(clients.received_bytes, clients.sent_bytes);

    const auto answer = ask(query(server));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->address(), asio::ip::address_v4::loopback());
  }
}

TEST_F(Qad, a_source_beyond_its_share_waits_until_its_abandoned_handshakes_end) {
  const auto server = start();
  Udp::socket flood(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  AbandonedClients clients(flood, server, true);
  // Enough to use up both the fresh and the validated share of one source, with eight to spare.
  clients.start(qad::kFreshPerSource + qad::kValidatedPerSource + 8);
  auto q = query(server);
  q.timeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(ask(q));
  // The abandoned handshakes time out and give their source its share back.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Starting from an error makes the loop ask at least once. Each try gives up after 500 ms, and
  // 15 seconds in all leaves the abandoned handshakes time to expire.
  Answer answer = tl::make_unexpected(std::string("not asked"));
  while (!answer && std::chrono::steady_clock::now() < give_up) answer = ask(q);
  EXPECT_TRUE(answer) << answer.error();
}

TEST_F(Qad, failed_handshakes_give_their_places_back) {
  const auto server = start();
  // The failures come one after another, so they would pass the Retry threshold only if a failed
  // handshake kept its place.
  for (std::size_t i = 0; i < qad::kRetryAbove + 1; ++i) {
    ASSERT_FALSE(ask(query(server), "vorn-relay/1"));
  }
  // Below the threshold again: a newcomer is taken at once, with no Retry first.
  Udp::socket other(io_, Udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  AbandonedClients newcomer(other, server, false);
  newcomer.start(1);
  newcomer.wait_for_reply(std::chrono::seconds(5));
  // Some reply must have come, or the absence of a Retry would prove nothing.
  EXPECT_GT(newcomer.received_bytes, 0u);
  EXPECT_EQ(newcomer.retries, 0u);
}

TEST(QadAnswer, encodes_and_decodes) {
  struct Case {
    const char* text;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
  };
  // An answer is a family byte of 4 or 6, the address, and the port with its high byte first, so
  // 443 becomes 0x01 0xbb. An IPv4 address mapped into IPv6 is sent in the short IPv4 form.
  const Case cases[] = {
      {"192.0.2.7", 443, {4, 192, 0, 2, 7, 0x01, 0xbb}},
      {"::ffff:192.0.2.7", 65535, {4, 192, 0, 2, 7, 0xff, 0xff}},
      {"2001:db8::1", 1, {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Udp::endpoint seen(asio::ip::make_address(c.text), c.port);
    EXPECT_EQ(qad::encode_answer(seen), c.bytes);
    const auto back = qad::decode_answer(c.bytes);
    ASSERT_TRUE(back) << back.error();
    // Only the port is compared, because the mapped address is encoded as plain IPv4 and cannot
    // come back as it was written.
    EXPECT_EQ(back->port(), c.port);
  }
}

TEST(QadAnswer, refuses_malformed_answers) {
  // The rows are no bytes at all, an unknown family, IPv4 one byte short and one byte long, family
  // 6 with the length of an IPv4 answer, and IPv6 with 18 bytes instead of 19. The length has to
  // fit the family exactly.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {5, 1, 2, 3, 4, 0, 1},
      {4, 1, 2, 3, 4, 0},
      {4, 1, 2, 3, 4, 0, 1, 9},
      {6, 1, 2, 3, 4, 0, 1},
      {6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
  };
  for (const auto& bytes : bad) {
    SCOPED_TRACE(bytes.size());
    const auto decoded = qad::decode_answer(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("malformed"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::relay
