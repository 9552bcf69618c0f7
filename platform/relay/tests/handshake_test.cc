// The key proof before the access policy, refusals, and the frames that end a connection.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/relay/server.h"
#include "support/harness.h"
#include "support/relay_client.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using platform::testing::IoThreads;
using testing::RecordingPolicy;
using testing::RelayTestClient;

// Puts `policy` into the config, replacing one already there, and starts a local relay with it.
// The config is taken by value, so the caller's copy stays as it was. `policy` may be null.
std::shared_ptr<Server> spawn_relay(IoThreads& io, std::shared_ptr<AccessPolicy> policy,
                                    ServerConfig config = {}) {
  config.policy = std::move(policy);
  return testing::spawn_local(io, std::move(config));
}

// Three connections each fail the key proof in a different way. The policy records what it is
// asked, so its empty list at the end shows that the proof is checked before the policy is
// consulted.
TEST(RelayHandshake, AClientThatCannotSignForItsKeyIsNeverAskedAbout) {
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>();
  auto relay = spawn_relay(io, policy);
  io.run([&]() -> asio::awaitable<void> {
    auto claimed = crypto::Ed25519KeyPair::generate();
    auto signer = crypto::Ed25519KeyPair::generate();
    // Signs the right message with another key, then a good signature over the wrong nonce.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each attempt needs a connection of its own, because the relay closes one after a bad
      // proof.
      auto client = co_await RelayTestClient::connect(*relay->http_address());
      CO_ASSERT_TRUE(client);
      auto challenge = co_await (*client)->read_challenge();
      CO_ASSERT_TRUE(challenge);
      Nonce nonce = challenge->nonce;
      // One flipped bit in a local copy is enough. Attempt 0 has the right nonce and the wrong
      // signer, attempt 1 the right signer and the wrong nonce, so each fails for a single reason.
      if (attempt == 1) nonce[0] ^= 1;
      const auto& key = attempt == 0 ? signer : claimed;
      const auto signature = key.sign(auth_message((*client)->dialled(), nonce));
      CO_ASSERT_TRUE(
          co_await (*client)->send(FrameType::client_auth, claimed.public_key(), signature));
      EXPECT_TRUE(co_await (*client)->wait_closed());
    }
    // A key that is not a curve point cannot sign at all.
    auto client = co_await RelayTestClient::connect(*relay->http_address());
    CO_ASSERT_TRUE(client);
    auto challenge = co_await (*client)->read_challenge();
    CO_ASSERT_TRUE(challenge);
    // Both fields have the lengths Ed25519 uses, 32 bytes for a key and 64 for a signature, so it
    // is their content that must be refused and not their size.
    std::vector<std::uint8_t> not_a_point(32, 0xFF);
    std::vector<std::uint8_t> signature(64, 0);
    CO_ASSERT_TRUE(co_await (*client)->send(FrameType::client_auth, not_a_point, signature));
    EXPECT_TRUE(co_await (*client)->wait_closed());
  });
  EXPECT_TRUE(policy->asked().empty());
  testing::stop(io, *relay);
}

// A policy that refuses with a text: `authenticate` hands that text back as its error, and the
// connection then closes. Since the client was never admitted, there is nothing for the policy to
// release.
TEST(RelayHandshake, TheRefusalTextReachesTheClientAndNothingIsReleased) {
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>("relay is unavailable or at capacity");
  auto relay = spawn_relay(io, policy);
  auto key = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    testing::ClientOptions options;
    // The two names differ only in case, which HTTP treats as the same header. A relay that
    // merged, sorted or lowercased them would fail the comparison below.
    options.extra_headers = {{"x-test", "one"}, {"X-Test", "two"}};
    auto client = co_await RelayTestClient::connect(*relay->http_address(), options);
    CO_ASSERT_TRUE(client);
    auto verdict = co_await (*client)->authenticate(key);
    CO_ASSERT_TRUE(!verdict);
    EXPECT_EQ(verdict.error(), "relay is unavailable or at capacity");
    EXPECT_TRUE(co_await (*client)->wait_closed());
  });
  auto asked = policy->asked();
  // This has to stop the test when it fails, since `asked[0]` is read next.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].endpoint, key.public_key());
  EXPECT_NE(asked[0].connection, 0u);
  // The upgrade request's headers, in order and as sent.
  std::vector<std::pair<std::string, std::string>> tests;
  for (const auto& header : asked[0].headers) {
    // Matches the exact spellings and skips the request's other headers. Had the relay lowercased
    // names, the second entry would be {"x-test", "two"} and the comparison would fail.
    if (header.first == "x-test" || header.first == "X-Test") tests.push_back(header);
  }
  EXPECT_EQ(tests, (Headers{{"x-test", "one"}, {"X-Test", "two"}}));
  // The releases are read after the shutdown call, so one made during it would be seen too.
  relay->shutdown();
  EXPECT_TRUE(policy->releases().empty());
}

// The client reads the challenge and then stays silent, which leaves the relay waiting for a proof
// until `auth_timeout` runs out. The client waits far longer, 10 s against 200 ms, so a slow
// machine does not fail the test.
TEST(RelayHandshake, NoAnswerWithinTheBoundEndsTheConnection) {
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>();
  ServerConfig config;
  config.auth_timeout = std::chrono::milliseconds(200);
  auto relay = spawn_relay(io, policy, config);
  io.run([&]() -> asio::awaitable<void> {
    auto client = co_await RelayTestClient::connect(*relay->http_address());
    CO_ASSERT_TRUE(client);
    auto challenge = co_await (*client)->read_challenge();
    CO_ASSERT_TRUE(challenge);
    EXPECT_TRUE(co_await (*client)->wait_closed(std::chrono::seconds(10)));
  });
  EXPECT_TRUE(policy->asked().empty());
  testing::stop(io, *relay);
}

// Each case is admitted normally first and then sends one faulty piece of input. The relay must
// close the connection and tell the policy exactly once that it has ended.
TEST(RelayHandshake, ProtocolFaultsAfterAdmissionEndTheConnectionAndReleaseIt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto key = crypto::Ed25519KeyPair::generate();
  std::vector<std::uint8_t> second_auth;
  // Has the shape of a proof, key then signature, but comes when the client is already admitted.
  // The signed bytes are arbitrary.
  append_frame(second_auth, FrameType::client_auth, key.public_key(),
               key.sign(std::vector<std::uint8_t>{1, 2, 3}));
  std::vector<std::uint8_t> relay_only;
  // A key and one datagram byte, so the frame is complete and its direction is what is wrong.
  append_frame(relay_only, FrameType::recv_packet, key.public_key(), std::vector<std::uint8_t>{1});
  std::vector<std::uint8_t> short_packet;
  append_frame(short_packet, FrameType::send_packet, key.public_key());
  // The oversized case sends five bytes and nothing more, so the relay has to close without the
  // rest of the frame ever arriving.
  const Case cases[] = {
      {"second ClientAuth", second_auth},
      {"unknown frame type", {42, 0, 0, 0, 0}},
      {"oversized frame", {5, 0, 1, 0, 1}},
      {"a frame only the relay sends", relay_only},
      {"SendPacket without a datagram", short_packet},
  };
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>();
  auto relay = spawn_relay(io, policy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.run([&]() -> asio::awaitable<void> {
      auto client = co_await RelayTestClient::connect(*relay->http_address());
      CO_ASSERT_TRUE(client);
      auto accepted = co_await (*client)->authenticate(key);
      CO_ASSERT_TRUE(accepted);
      CO_ASSERT_TRUE(co_await (*client)->send_raw(c.bytes));
      EXPECT_TRUE(co_await (*client)->wait_closed());
    });
  }
  // The client can see the close before the policy hears of the release, so wait for all five.
  // Without this the loop below could run over an empty list and pass.
  ASSERT_TRUE(policy->wait_releases(std::size(cases)));
  // Counted by connection and not by key, as the cases all share one key.
  for (const auto& [connection, count] : policy->releases()) EXPECT_EQ(count, 1);
  testing::stop(io, *relay);
}

// There is no policy here, so the proof alone admits the client.
TEST(RelayHandshake, FramesSentRightBehindTheKeyProofAreServed) {
  IoThreads io;
  auto relay = spawn_relay(io, nullptr);
  auto key = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    auto client = co_await RelayTestClient::connect(*relay->http_address());
    CO_ASSERT_TRUE(client);
    // The handshake is done by hand because `authenticate` waits for the verdict, which would
    // leave no way to put the Ping in the same write.
    auto challenge = co_await (*client)->read_challenge();
    CO_ASSERT_TRUE(challenge);
    // The proof and a Ping in one write: the relay must not lose the Ping while it decides.
    std::vector<std::uint8_t> bytes;
    append_frame(bytes, FrameType::client_auth, key.public_key(),
                 key.sign(auth_message((*client)->dialled(), challenge->nonce)));
    const std::vector<std::uint8_t> token{1, 2, 3, 4, 5, 6, 7, 8};
    append_frame(bytes, FrameType::ping, token);
    CO_ASSERT_TRUE(co_await (*client)->send_raw(bytes));
    // The order matters: the verdict comes first, then the Pong carrying the Ping's token
    // unchanged.
    auto accepted = co_await (*client)->read();
    CO_ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->type, FrameType::server_accepted);
    auto pong = co_await (*client)->read();
    CO_ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, FrameType::pong);
    EXPECT_EQ(pong->payload, token);
  });
  testing::stop(io, *relay);
}

TEST(RelayHandshake, AProofCountsOnlyForAUrlTheRelayIsServedUnderInTheCurrentVersion) {
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>();
  ServerConfig config;
  // Any spelling of the URL: the proof names its normal form.
  config.served_urls = {"HTTPS://Relay.Example:443/some/path"};
  auto relay = spawn_relay(io, policy, config);
  // This address is not in `served_urls`, yet a proof for it must count. It is built from the
  // running relay because its port is known only then.
  const std::string own = served_url("http", *relay->http_address());
  struct Case {
    const char* name;
    std::string dialled;
    bool v1 = false;
    bool accepted;
  };
  const Case cases[] = {
      {"the listener the client dialled", own, false, true},
      {"a configured URL", "https://relay.example/", false, true},
      {"another relay's URL", "https://other.example/", false, false},
      {"the right host on another port", "https://relay.example:8443/", false, false},
      {"the right host over plain HTTP", "http://relay.example/", false, false},
      {"a version 1 proof", own, true, false},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io.run([&]() -> asio::awaitable<void> {
      testing::ClientOptions options;
      // Changes the URL the client signs for, while the connection still goes to the local
      // listener.
      options.dialled = c.dialled;
      auto client = co_await RelayTestClient::connect(*relay->http_address(), options);
      CO_ASSERT_TRUE(client);
      auto key = crypto::Ed25519KeyPair::generate();
      if (!c.v1) {
        auto verdict = co_await (*client)->authenticate(key);
        CO_ASSERT_TRUE(verdict.has_value() == c.accepted);
        // A refused proof gets no verdict: the relay just closes.
        if (!c.accepted) {
          EXPECT_EQ(verdict.error(), "closed");
        }
        // Ends this coroutine only, so the count after `io.run` is still updated.
        co_return;
      }
      auto challenge = co_await (*client)->read_challenge();
      CO_ASSERT_TRUE(challenge);
      EXPECT_EQ(challenge->version, 2);
      // The version 1 message is the context string followed by the nonce, with no URL in it. The
      // key sent along made the signature, so the message form is the reason for the refusal.
      std::vector<std::uint8_t> v1(challenge->nonce.begin(), challenge->nonce.end());
      const std::string_view context = "vorn relay auth v1";
      v1.insert(v1.begin(), context.begin(), context.end());
      CO_ASSERT_TRUE(
          co_await (*client)->send(FrameType::client_auth, key.public_key(), key.sign(v1)));
      EXPECT_TRUE(co_await (*client)->wait_closed());
    });
    if (c.accepted) ++accepted;
  }
  // Only proved keys reach the access policy.
  EXPECT_EQ(policy->asked().size(), accepted);
  testing::stop(io, *relay);
}

// A relay that the victim dials passes an honest relay's challenge on and hands the victim's
// answer back: the proof names the relay in the middle, so the honest relay refuses it.
TEST(RelayHandshake, ARelayInTheMiddleThatPassesAChallengeOnGetsItsVictimRefused) {
  IoThreads io;
  auto policy = std::make_shared<RecordingPolicy>();
  auto honest = spawn_relay(io, policy);
  auto victim = crypto::Ed25519KeyPair::generate();
  io.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free one. The acceptor listens as soon as it is constructed,
    // so the victim may connect before `async_accept` is called.
    tcp::acceptor hostile(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The victim runs beside this coroutine, which plays the relay it dials; awaiting it here
    // would leave nobody to answer. Its verdict is ignored, as the test looks at the honest relay.
    // `victim` is declared outside this coroutine, so the reference does not depend on its frame.
    asio::co_spawn(
        executor,
        [&victim, at = hostile.local_endpoint()]() -> asio::awaitable<void> {
          auto client = co_await RelayTestClient::connect(at);
          if (client) (void)co_await (*client)->authenticate(victim);
        },
        asio::detached);

    auto [accept_error, socket] =
        co_await hostile.async_accept(asio::as_tuple(asio::use_awaitable));
    CO_ASSERT_TRUE(!accept_error);
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    // Nothing after the request can be lost in `buffer`: the victim cannot sign before it gets the
    // nonce, which is sent further down.
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    const std::string upgraded =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: vorn-relay/1\r\nConnection: Upgrade\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(upgraded), asio::use_awaitable);

    auto onward = co_await RelayTestClient::connect(*honest->http_address());
    CO_ASSERT_TRUE(onward);
    auto challenge = co_await (*onward)->read_challenge();
    CO_ASSERT_TRUE(challenge);
    // Rebuilds the payload as the version byte and then the nonce, so the victim signs over the
    // honest relay's own nonce.
    std::vector<std::uint8_t> passed_on{challenge->version};
    passed_on.insert(passed_on.end(), challenge->nonce.begin(), challenge->nonce.end());
    std::vector<std::uint8_t> frame;
    append_frame(frame, FrameType::server_challenge, passed_on);
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);

    FrameReader reader;
    std::optional<ClientAuth> answer;
    while (!answer) {
      // The outer result is false when the bytes are not a valid frame; an empty inner one means
      // more bytes are needed. Asking before each read also finds a frame that is already
      // buffered.
      auto next = reader.next();
      CO_ASSERT_TRUE(next);
      if (*next) {
        CO_ASSERT_TRUE((*next)->type == FrameType::client_auth);
        answer = parse_client_auth((*next)->payload);
        CO_ASSERT_TRUE(answer);
        break;
      }
      auto room = reader.prepare(1024);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                     asio::as_tuple(asio::use_awaitable));
      CO_ASSERT_TRUE(!ec);
      // Only the `n` bytes that arrived are handed over, not the whole 1024 prepared.
      reader.commit(n);
    }
    // Shows that the victim really answered with its own key, so the refusal below is not due to a
    // garbled or foreign answer.
    EXPECT_EQ(answer->key, victim.public_key());
    CO_ASSERT_TRUE(
        co_await (*onward)->send(FrameType::client_auth, answer->key, answer->signature));
    EXPECT_TRUE(co_await (*onward)->wait_closed());
  });
  EXPECT_TRUE(policy->asked().empty());
  testing::stop(io, *honest);
}

}  // namespace
}  // namespace platform::relay
