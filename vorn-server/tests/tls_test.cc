// Certificates: loading, the periodic reload on a running HTTPS listener, and the ACME event
// log.
#include "vorn/server/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fstream>
#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "support/web_front.h"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Overwriting is needed because web.crt and web.key already exist after SetUp, and copy_file would
// otherwise throw. A pair takes two calls, so a reload can fall between them and see the new
// certificate beside the old key; callers poll for the outcome instead of expecting it at once.
void copy_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// A blocking TLS client that keeps its connection open.
class TlsClient {
 public:
  // Connects and finishes the handshake before returning, so a constructed client has an open
  // session; a failed connect or handshake throws.
  explicit TlsClient(std::uint16_t port, std::string_view alpn = {})
      : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    // The test certificates are self-signed, so verification would fail. Tests tell certificates
    // apart by common name instead.
    context_.set_verify_mode(asio::ssl::verify_none);
    if (!alpn.empty()) {
      // ALPN expects each protocol name behind a one-byte length: "acme-tls/1" has 10 characters,
      // so the wire form is the byte 10 and the name, 11 bytes in all. It must be set before the
      // handshake because it travels in the client hello.
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      SSL_set_alpn_protos(stream_.native_handle(),
                          reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
    }
    asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    stream_.next_layer().connect(at);
    stream_.handshake(asio::ssl::stream_base::client);
  }
  std::string common_name() {
    // The get1 call takes a reference of its own, hence the X509_free below. A session without a
    // peer certificate gives an empty name.
    X509* peer = SSL_get1_peer_certificate(stream_.native_handle());
    if (peer == nullptr) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof(name));
    X509_free(peer);
    return name;
  }
  // Returns an empty string when no protocol was negotiated, since the data pointer is then null.
  std::string alpn() {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), data ? length : 0);
  }
  // Blocks until `until` arrives or the connection ends, with no timeout, so the marker must occur
  // in the expected answer if the server keeps the connection open. The result can run past the
  // marker.
  std::string request(std::string_view text, std::string_view until = "not found") {
    asio::write(stream_, asio::buffer(text.data(), text.size()));
    asio::streambuf answer;
    boost::system::error_code ec;
    // With the error code overload, a close by the peer does not throw; whatever arrived before it
    // is returned, possibly nothing.
    asio::read_until(stream_, answer, std::string(until), ec);
    return std::string(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  }

 private:
  // The stream is built from the two members above it, so this declaration order must stay.
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

// Looks for the text within single lines of everything captured so far, so an old line still
// matches until the capture is cleared.
bool logged(const platform::log::CaptureForTests& capture, std::string_view text) {
  for (const std::string& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Gives each test two self-signed pairs whose common names are "first" and "second". The listener
// reads web.crt and web.key, which begin as copies of the first pair; tests replace those copies
// and leave the originals intact.
class Certificates : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = testing::make_certificate(dir_.path(), "first", "first");
    second_ = testing::make_certificate(dir_.path(), "second", "second");
    copy_over(first_.cert, dir_ / "web.crt");
    copy_over(first_.key, dir_ / "web.key");
  }
  // The certificate names are relative and resolve against the fixture's directory, where the
  // tests swap the files. The one-second reload period keeps the waits short.
  std::unique_ptr<testing::WebFront> start() {
    return std::make_unique<testing::WebFront>(
        "[server]\norigin = \"https://chat.example.org\"\nhttps_bind = \"127.0.0.1:0\"\n"
        "[server.coordinator]\nbind = \"127.0.0.1:0\"\npublic_port = 7000\n"
        "[server.certificates.manual]\ncert = \"web.crt\"\nkey = \"web.key\"\n"
        "reload_seconds = 1\n",
        dir_.path());
  }
  platform::testing::TempDir dir_;
  testing::TestCertificate first_;
  testing::TestCertificate second_;
};

TEST_F(Certificates, loading_refuses_a_missing_key_a_mismatched_pair_and_empty_files) {
  Manual manual{first_.cert, first_.key, 60};
  // Shows that the first pair loads, so each refusal below comes from the file that was exchanged.
  ASSERT_TRUE(load_certificate_files(manual));
  struct Case {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string error;  // empty: any text
  };
  std::ofstream(dir_ / "empty") << "";
  // A certificate given as the key is valid PEM yet holds no private key, so it fails with the
  // same message as an empty file. In the third case both files are well formed but do not belong
  // together.
  const std::vector<Case> cases = {
      {first_.cert, first_.cert, "no PEM private key"},
      {first_.cert, dir_ / "empty", "no PEM private key"},
      {first_.cert, second_.key, ""},
      {dir_ / "empty", first_.key, "no PEM certificate"},
      {dir_ / "missing.crt", first_.key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert.filename().string() + " " + c.key.filename().string());
    auto loaded = load_certificate_files(Manual{c.cert, c.key, 60});
    ASSERT_FALSE(loaded);
    if (!c.error.empty()) {
      EXPECT_EQ(loaded.error().message(), c.error);
    } else {
      EXPECT_FALSE(loaded.error().message().empty());
    }
  }
}

TEST_F(Certificates, new_files_reach_new_handshakes_while_open_connections_keep_theirs) {
  platform::log::CaptureForTests capture("vorn_server::tls=debug");
  auto front = start();
  TlsClient open(front->port());
  EXPECT_EQ(open.common_name(), "first");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(logged(capture, "certificate reloaded"));  // the first reload is a period away
  // The files have not changed yet, so this line shows that a reload is logged even when it reads
  // the same pair.
  ASSERT_TRUE(
      platform::testing::wait_until([&] { return logged(capture, "certificate reloaded"); }));

  copy_over(second_.cert, dir_ / "web.crt");
  copy_over(second_.key, dir_ / "web.key");
  // Each poll opens a new connection, because a certificate is chosen during the handshake and an
  // existing session would go on showing the first one.
  EXPECT_TRUE(platform::testing::wait_until(
      [&] { return TlsClient(front->port()).common_name() == "second"; }));
  EXPECT_EQ(open.common_name(), "first");
  // The name checked above is stored in the client's session, so only a real request proves that
  // the old connection still works after the reload.
  EXPECT_NE(open.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("404"), std::string::npos);
}

// Each step puts an unusable pair on disk, waits for the failure to be logged, and then makes a
// fresh handshake. In the second step web.crt holds the second certificate, so still seeing
// "first" means the pair in memory is being served.
TEST_F(Certificates, a_broken_pair_on_reload_keeps_the_previous_certificate) {
  platform::log::CaptureForTests capture("vorn_server::tls=debug");
  auto front = start();
  struct Step {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string detail;
  };
  for (const Step& step :
       {Step{first_.cert, first_.cert, "no PEM private key"}, Step{second_.cert, first_.key, ""}}) {
    // Drops the lines of the previous step, which would otherwise satisfy the wait below
    // immediately.
    capture.clear();
    copy_over(step.cert, dir_ / "web.crt");
    copy_over(step.key, dir_ / "web.key");
    ASSERT_TRUE(platform::testing::wait_until([&] {
      return logged(capture, "certificate reload failed; retaining previous certificate");
    }));
    if (!step.detail.empty()) {
      EXPECT_TRUE(logged(capture, step.detail));
    }
    EXPECT_EQ(TlsClient(front->port()).common_name(), "first");
  }
}

// Answers every "acme-tls/1" hello with the certificate of its own resolver.
class FakeAcme final : public AcmeAcceptor {
 public:
  explicit FakeAcme(std::shared_ptr<const CertifiedKey> key) : key_(std::move(key)) {}
  bool answer_challenge(SSL* ssl) override {
    ++answered;
    return key_->use_on(ssl);
  }
  // Atomic because the listener's runtime increments it while the test thread reads it.
  std::atomic<int> answered{0};

 private:
  std::shared_ptr<const CertifiedKey> key_;
};

// The acceptor holds the second certificate and the listener's files the first, so the common name
// reveals which of them answered a handshake.
TEST_F(Certificates, a_validation_handshake_ends_without_http) {
  auto challenge = load_certificate_files(Manual{second_.cert, second_.key, 60});
  ASSERT_TRUE(challenge);
  testing::WebFront::Options options;
  auto acme = std::make_shared<FakeAcme>(*challenge);
  options.acme = acme;
  testing::WebFront front(
      "[server]\norigin = \"https://chat.example.org\"\nhttps_bind = \"127.0.0.1:0\"\n"
      "[server.coordinator]\nbind = \"127.0.0.1:0\"\npublic_port = 7000\n"
      "[server.certificates.manual]\ncert = \"web.crt\"\nkey = \"web.key\"\n",
      dir_.path(), options);
  TlsClient validation(front.port(), "acme-tls/1");
  EXPECT_EQ(validation.alpn(), "acme-tls/1");
  EXPECT_EQ(validation.common_name(), "second");
  // An empty answer means the connection ended without a single byte of HTTP.
  EXPECT_EQ(validation.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  TlsClient ordinary(front.port(), "http/1.1");
  EXPECT_EQ(ordinary.common_name(), "first");
  EXPECT_NE(ordinary.request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("404"), std::string::npos);
  // Two handshakes took place but only one was counted, so the "http/1.1" hello never reached the
  // acceptor.
  EXPECT_EQ(acme->answered.load(), 1);
}

TEST_F(Certificates, an_open_https_connection_sees_server_is_stopping) {
  auto front = start();
  BootstrapDocument document = front->template_document();
  // The publisher is off by default in these options, so the test supplies the document itself for
  // the first request to get a 200.
  front->publish(document);
  TlsClient client(front->port());
  constexpr std::string_view kGet = "GET /.well-known/vorn/bootstrap HTTP/1.1\r\nHost: x\r\n\r\n";
  // Reading through the closing braces of the body matters because unread bytes would appear at
  // the front of the next answer on this connection.
  EXPECT_NE(client.request(kGet, "}}}").find("HTTP/1.1 200"), std::string::npos);
  // Cancels only the listener's stop token; the client's connection stays open and has its next
  // request answered with a 503.
  front->stop_accepting();
  const std::string answer = client.request(kGet, "server is stopping");
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("server is stopping"), std::string::npos);
}

// Replays a fixed list of notices. A nullopt entry plays the end of the stream, while an exhausted
// list means waiting without end, so a script that should finish must close with nullopt.
class ScriptedEvents final : public AcmeEventStream {
 public:
  explicit ScriptedEvents(std::deque<std::optional<AcmeNotice>> script)
      : script_(std::move(script)) {}
  boost::asio::awaitable<std::optional<AcmeNotice>> next() override {
    if (script_.empty()) {
      // Nothing more for now: wait until cancelled.
      platform::runtime::CancellationToken never;
      // Nothing cancels this local token, so the wait does not complete normally and front() below
      // is not reached on an empty script.
      co_await never.cancelled();
    }
    auto item = std::move(script_.front());
    script_.pop_front();
    co_return item;
  }

 private:
  std::deque<std::optional<AcmeNotice>> script_;
};

TEST(AcmeEvents, logs_events_and_errors_and_fails_when_the_client_stops) {
  platform::log::CaptureForTests capture("vorn_server::tls=debug");
  auto rt = platform::runtime::Runtime::create(platform::runtime::RuntimeOptions{2, 2});
  ASSERT_TRUE(rt);
  // Starts the event loop on a strand of the runtime and returns a future, so the test thread can
  // block on the result.
  auto run = [&](std::deque<std::optional<AcmeNotice>> script,
                 platform::runtime::CancellationToken background) {
    return asio::co_spawn(
        asio::make_strand((*rt)->executor()),
        run_acme_events(std::make_shared<ScriptedEvents>(std::move(script)), background),
        asio::use_future);
  };
  // The error notice does not end the loop: the nullopt after it is still consumed, and that is
  // what produces the failure. The default token is never cancelled here.
  auto ended =
      run({AcmeNotice{false, "certificate issued"}, AcmeNotice{true, "order failed"}, std::nullopt},
          {});
  auto result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ACME maintenance stopped");
  EXPECT_TRUE(logged(capture, "ACME certificate event"));
  EXPECT_TRUE(logged(capture, "certificate issued"));
  EXPECT_TRUE(logged(capture, "ACME issuance/renewal failed; retrying"));
  EXPECT_TRUE(logged(capture, "order failed"));

  platform::runtime::CancellationToken background;
  auto waiting = run({}, background);
  std::this_thread::sleep_for(50ms);
  // The coroutine received its own copy of the token, and cancelling this one reaches it because
  // copies share their state. Cancellation counts as success, unlike a stream that ends by itself.
  background.cancel();
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace vorn::server
