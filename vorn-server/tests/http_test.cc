// The web front over loopback, driven with curl and raw sockets, plain and over TLS.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <thread>

#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "support/web_front.h"

namespace vorn::server {
namespace {

using testing::CurlResult;
using testing::RawClient;
using testing::WebFront;
using namespace std::chrono_literals;

// Bare keys passed in extra land in the [server] table, because they go in before
// [server.coordinator] opens. A caller that needs another table, such as [server.relay], appends
// it to the returned text instead. Port 0 lets the kernel pick a free port, so tests must ask the
// front for its port or URL. The certificate names are relative, so an HTTPS caller first makes
// the "web" pair in the directory it gives to WebFront.
std::string server_table(bool https, const std::string& extra = "") {
  std::string text = "[server]\norigin = \"https://chat.example.org\"\n";
  text += https ? "https_bind = \"127.0.0.1:0\"\n" : "http_bind = \"127.0.0.1:0\"\n";
  text += extra;
  text += "[server.coordinator]\nbind = \"127.0.0.1:0\"\npublic_port = 7000\n";
  if (https) text += "[server.certificates.manual]\ncert = \"web.crt\"\nkey = \"web.key\"\n";
  return text;
}

// Compared as raw bytes, so key order and the lack of spaces matter. The port repeats public_port
// from server_table, and the relay URL is its origin with a slash added. The closing "}}}" occurs
// nowhere earlier in the text, which lets a raw client use it as the end marker.
const std::string kExpectedDocument =
    "{\"version\":1,\"coordinator\":{\"endpoint_id\":\"" + std::string(64, 'a') +
    "\",\"control_udp_port\":7000,\"home_relay_url\":\"https://chat.example.org/\"},"
    "\"network\":{\"relays\":{\"include_defaults\":true,\"servers\":[]},"
    "\"pkarr\":{\"include_defaults\":true,\"servers\":[]}}}";

// The parameter picks the transport: false runs a test over plain HTTP, true over TLS. Each TEST_P
// body therefore runs twice and must hold for both unless it checks https() itself.
class WebFrontTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The pair has to exist before start(), whose configuration names it, and get() later hands
    // the same certificate to curl.
    if (https()) certificate_ = testing::make_certificate(dir_.path(), "web");
  }
  bool https() const { return GetParam(); }
  // Tests keep the returned front in a local variable, so it is destroyed before the fixture's
  // dir_ removes the files it was configured with.
  std::unique_ptr<WebFront> start(const std::string& extra = "", WebFront::Options options = {}) {
    return std::make_unique<WebFront>(server_table(https(), extra), dir_.path(), options);
  }
  // Caller options come first and the URL last. Over TLS, curl is told to verify the server
  // against the generated certificate, so a wrong certificate shows up as a nonzero exit code and
  // not as a silent pass.
  CurlResult get(const WebFront& front, const std::string& path,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = std::move(extra);
    if (https()) {
      arguments.push_back("--cacert");
      arguments.push_back(certificate_.cert.string());
    }
    arguments.push_back(front.url(path));
    return testing::curl(arguments);
  }

  platform::testing::TempDir dir_;
  testing::TestCertificate certificate_;
};

// A missing header is compared as an empty string, so it fails the expectation instead of throwing
// from at(). The missing content type is part of the contract: only the published bootstrap
// document is expected to carry one.
void expect_static_headers(const CurlResult& result) {
  EXPECT_EQ(result.headers.count("cache-control") ? result.headers.at("cache-control") : "",
            "no-store");
  EXPECT_EQ(result.headers.count("x-content-type-options")
                ? result.headers.at("x-content-type-options")
                : "",
            "nosniff");
  EXPECT_EQ(result.headers.count("content-type"), 0u);
}

TEST_P(WebFrontTest, static_answers_carry_their_status_body_and_protective_headers) {
  auto front = start();
  struct Case {
    std::vector<std::string> options;
    std::string path;
    int status;
    std::string body;
  };
  // No document is published and no relay service is set here. The bootstrap path thus answers 503
  // when asked correctly, and the relay paths answer 404. The 400 and 405 rows show that the query
  // and method checks come before readiness, since otherwise those requests would also get 503. A
  // bare "?" with nothing after it already counts as a query.
  const std::vector<Case> cases = {
      {{}, "/", 404, "not found"},
      {{}, "/.well-known/vorn/bootstrap?", 400, "query parameters are not supported"},
      {{}, "/.well-known/vorn/bootstrap?a=1", 400, "query parameters are not supported"},
      {{}, "/.well-known/vorn/bootstrap", 503, "coordinator is not ready"},
      {{"-X", "POST"}, "/.well-known/vorn/bootstrap", 405, "GET required"},
      {{"-I"}, "/.well-known/vorn/bootstrap", 405, "GET required"},
      {{}, "/.well-known/vorn/bootstrap/", 404, "not found"},
      {{}, "/relay/", 404, "not found"},
      {{}, "/ping", 404, "not found"},
      {{}, "/relay", 404, "not found"},
      {{}, "/healthz", 404, "not found"},
      {{}, "/generate_204", 404, "not found"},
      {{}, "/pkarr/ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u", 404, "not found"},
      // An origin-form target is a path whole; only the absolute form names an authority.
      {{"--request-target", "//evil/.well-known/vorn/bootstrap"}, "/", 404, "not found"},
      {{"--request-target", "//.well-known/vorn/bootstrap"}, "/", 404, "not found"},
      {{"--request-target", "http://chat.example.org/.well-known/vorn/bootstrap"},
       "/",
       503,
       "coordinator is not ready"},
      {{"--request-target", "http://chat.example.org"}, "/", 404, "not found"},
      {{"--request-target", "*"}, "/", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.options.empty() ? "" : c.options[0] + " " + c.options.back()));
    CurlResult result = get(*front, c.path, c.options);
    ASSERT_EQ(result.exit_code, 0) << result.verbose;
    EXPECT_EQ(result.status, c.status);
    // With -I curl writes the headers where the body would go; a HEAD answer has none.
    if (c.options.empty() || c.options[0] != "-I") {
      EXPECT_EQ(result.body, c.body);
    }
    expect_static_headers(result);
  }
  // Cancelling this signal changes the answer for every path tried below, including "/" and
  // "/ping", which gave 404 a moment ago. The stopping check therefore precedes routing, while new
  // connections are still accepted.
  front->storage_failure().cancel();
  for (const std::string path : {"/", "/.well-known/vorn/bootstrap", "/ping"}) {
    CurlResult result = get(*front, path);
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.body, "server is stopping");
    expect_static_headers(result);
  }
}

TEST_P(WebFrontTest, bootstrap_document_is_served_byte_for_byte) {
  auto front = start();
  BootstrapDocument document = front->template_document();
  document.coordinator.home_relay_url = front->origin();
  front->publish(document);
  CurlResult result = get(*front, "/.well-known/vorn/bootstrap");
  ASSERT_EQ(result.exit_code, 0) << result.verbose;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, kExpectedDocument);
  EXPECT_EQ(result.headers["content-type"], "application/json");
  // The published document may be cached for a minute, unlike the static answers, which are marked
  // no-store so that a passing "not ready" is not kept by a client.
  EXPECT_EQ(result.headers["cache-control"], "public, max-age=60");
  EXPECT_EQ(result.headers["x-content-type-options"], "nosniff");

  // Publishing nothing withdraws the document, and the path falls back to the answer it gave
  // before the first publish.
  front->publish(std::nullopt);
  EXPECT_EQ(get(*front, "/.well-known/vorn/bootstrap").body, "coordinator is not ready");
}

TEST_P(WebFrontTest, header_block_over_16_kib_ends_the_connection) {
  auto front = start();
  // The limit is 16384 bytes for the whole block. Padding of 15000 leaves ample room for curl's
  // own headers, while 17000 exceeds the limit by itself, so neither case depends on what else
  // curl sends.
  CurlResult small = get(*front, "/", {"-H", "x-padding: " + std::string(15000, 'a')});
  EXPECT_EQ(small.status, 404);
  CurlResult large = get(*front, "/", {"-H", "x-padding: " + std::string(17000, 'a')});
  EXPECT_NE(large.exit_code, 0);
  // Status 0 means curl never parsed a status line: the connection ends without an error response.
  EXPECT_EQ(large.status, 0);
}

TEST_P(WebFrontTest, connection_past_the_limit_is_closed_without_a_byte) {
  auto front = start("max_connections = 2\n");
  RawClient first(front->port());
  RawClient second(front->port());
  // Idle connections give no sign of having been accepted, so the pause gives the server time to
  // count both before the third arrives.
  std::this_thread::sleep_for(200ms);
  RawClient third(front->port());
  std::string received;
  EXPECT_TRUE(third.closed_within(3000ms, &received));
  EXPECT_EQ(received, "");
  // Turning away the newcomer must not evict a connection that already holds a slot.
  EXPECT_FALSE(first.closed_within(300ms));
}

TEST_P(WebFrontTest, connections_are_cut_at_their_time_bound) {
  platform::log::CaptureForTests capture("vorn_server::http=debug");
  WebFront::Options options;
  options.limits.connection_bound = 1s;
  auto front = start("", options);
  RawClient idle(front->port());
  // The clock starts after the client has connected, so the server's own bound may have begun
  // slightly earlier. That is why the check below accepts 900 ms for a bound of 1 s.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_within(5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // The line is written just after the socket went down.
  bool logged = false;
  // Polls for at most 100 rounds of 20 ms, about two seconds, and stops at the first match.
  for (int i = 0; i < 100 && !logged; ++i) {
    for (const std::string& line : capture.lines()) {
      logged = logged || line.find("HTTP connection ended") != std::string::npos;
    }
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged);

  // RawClient writes plain bytes, so the request loop is only meaningful without TLS.
  if (!https()) {
    // A keep-alive client that keeps asking is cut all the same.
    RawClient busy(front->port());
    const auto begun = std::chrono::steady_clock::now();
    bool closed = false;
    // A request goes out roughly every 100 ms. If activity renewed the bound, the connection would
    // never be idle for a full second, the loop would run out its 5 s and closed would stay false.
    // An empty answer is taken as the end of the connection.
    while (!closed && std::chrono::steady_clock::now() - begun < 5s) {
      busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string answer = busy.read_until("not found", 1000ms);
      closed = answer.empty();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(closed);
  }
}

TEST_P(WebFrontTest, a_connection_without_a_whole_head_is_cut_at_the_head_bound) {
  platform::log::CaptureForTests capture("vorn_server::http=debug");
  WebFront::Options options;
  options.limits.head_bound = 300ms;  // the connection bound stays at 30 s
  auto front = start("", options);
  RawClient idle(front->port());
  // Over TLS, bytes that are no ClientHello yet: the handshake is inside the bound.
  RawClient partial(front->port());
  // Three bytes are fewer than the five of a TLS record header, so the handshake cannot advance.
  // The plain request lacks the blank line that ends a head. Both clients have sent something,
  // which shows that early bytes do not lift the bound.
  partial.send(https() ? std::string_view("\x16\x03\x01") : "GET / HTTP/1.1\r\nHost: x\r\n");
  // Ten seconds is generous for a 300 ms bound yet well below the 30 s connection bound, so a
  // close in time can only be credited to the head bound.
  EXPECT_TRUE(idle.closed_within(10000ms));
  EXPECT_TRUE(partial.closed_within(10000ms));
  EXPECT_TRUE(platform::testing::wait_until([&] {
    for (const std::string& line : capture.lines()) {
      if (line.find("no whole request head within its time bound") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebFrontTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(WebFrontPlain, keep_alive_connection_sees_server_is_stopping) {
  platform::testing::TempDir dir;
  WebFront front(server_table(false), dir.path());
  BootstrapDocument document = front.template_document();
  document.coordinator.home_relay_url = front.origin();
  front.publish(document);
  RawClient client(front.port());
  client.send("GET /.well-known/vorn/bootstrap HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.read_until("}}}").find(kExpectedDocument), std::string::npos);
  // The connection opened above stays usable after this call. Its next request is answered with
  // 503 on the same socket, so a keep-alive client learns of the stop instead of meeting a bare
  // close.
  front.stop_accepting();
  client.send("GET /.well-known/vorn/bootstrap HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = client.read_until("server is stopping");
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_NE(answer.find("server is stopping"), std::string::npos);
  EXPECT_EQ(front.stop(), std::nullopt);
}

TEST(WebFrontTls, agrees_on_http_1_1_and_refuses_tls_1_1) {
  platform::testing::TempDir dir;
  auto certificate = testing::make_certificate(dir.path(), "web");
  WebFront front(server_table(true), dir.path());
  // Curl offers HTTP/2 as well as HTTP/1.1 through ALPN. The verbose log must show the server
  // choosing http/1.1, and the request must then succeed over it.
  CurlResult h2 =
      testing::curl({"-v", "--http2", "--cacert", certificate.cert.string(), front.url("/")});
  EXPECT_EQ(h2.status, 404);
  EXPECT_NE(h2.verbose.find("ALPN: server accepted http/1.1"), std::string::npos) << h2.verbose;
  // The lowered security level lets an OpenSSL-based curl offer TLS 1.1 at all. Without it the
  // client could refuse by itself, and the failure would say nothing about the server.
  CurlResult old =
      testing::curl({"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0", "--cacert",
                     certificate.cert.string(), front.url("/")});
  EXPECT_NE(old.exit_code, 0);
  EXPECT_EQ(old.status, 0);
  // The control for the refusal above: the same certificate and URL work once TLS 1.2 is allowed,
  // so the protocol version is what made the difference.
  CurlResult tls12 = testing::curl(
      {"--tlsv1.2", "--tls-max", "1.2", "--cacert", certificate.cert.string(), front.url("/")});
  EXPECT_EQ(tls12.status, 404);
}

// A relay that answers GET "/relay" with an upgrade and remembers which connection key the
// web front handed it.
class StubRelay final : public RelayHttpService {
 public:
  // Records the first connection key of each request, or an empty string if there is none, and
  // adds up how many such headers arrived. If every recorded key is filled in and the total equals
  // the number of keys, each request carried exactly one. Only GET "/relay" is upgraded; other
  // requests get "pong".
  boost::asio::awaitable<tl::expected<HttpResponse, std::string>> serve(
      HttpRequest request) override {
    {
      std::lock_guard lock(mutex_);
      auto header = request.find(kInternalConnectionHeader);
      keys_.push_back(header == request.end() ? "" : std::string(header->value()));
      count_in_header_ += std::distance(request.equal_range(kInternalConnectionHeader).first,
                                        request.equal_range(kInternalConnectionHeader).second);
    }
    if (request.target() == "/relay" && request.method() == beast_http::verb::get) {
      HttpResponse response{beast_http::status::switching_protocols, 11};
      response.set(beast_http::field::upgrade, "vorn-relay/1");
      response.set(beast_http::field::connection, "Upgrade");
      co_return response;
    }
    co_return static_response(beast_http::status::ok, "pong");
  }
  // The leftover bytes are copied before the stream is moved away. Streams stay in streams_ for
  // the stub's lifetime, so a connection does not end merely because the stub dropped it. The
  // callbacks run with mutex_ held and must not call back into this object, as the mutex is not
  // recursive. Stalling takes precedence over giving up.
  void take_over(UpgradedStream stream, platform::relay::Headers headers,
                 platform::relay::UpgradeCallbacks callbacks) override {
    std::lock_guard lock(mutex_);
    leftovers_.push_back(stream.leftover);
    streams_.push_back(std::move(stream));
    taken_over_headers_.push_back(std::move(headers));
    if (stall_) return;  // never finishes its handshake
    if (give_up_) {
      callbacks.ended();
    } else {
      callbacks.accepted();
    }
  }
  // Ends every later upgraded stream without accepting it, as a relay does after a failed
  // handshake.
  void give_up() {
    std::lock_guard lock(mutex_);
    give_up_ = true;
  }
  // Neither accepts nor ends later upgraded streams, as with a client that stops mid-handshake.
  void stall() {
    std::lock_guard lock(mutex_);
    stall_ = true;
  }
  // Like the other accessors, this returns a copy made under the lock, so a test can inspect it
  // while requests still append.
  std::vector<platform::relay::Headers> taken_over_headers() {
    std::lock_guard lock(mutex_);
    return taken_over_headers_;
  }
  std::vector<std::string> leftovers() {
    std::lock_guard lock(mutex_);
    return leftovers_;
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  long headers_seen() {
    std::lock_guard lock(mutex_);
    return count_in_header_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> keys_;
  std::vector<std::string> leftovers_;
  std::vector<UpgradedStream> streams_;
  std::vector<platform::relay::Headers> taken_over_headers_;
  long count_in_header_ = 0;
  bool give_up_ = false;
  bool stall_ = false;
};

// Carries a client-supplied value under the internal header name, which the front must replace
// with its own key. The text ends with the blank line, so anything a test appends lies past the
// request and should reach the relay as leftover bytes.
constexpr std::string_view kUpgrade =
    "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: vorn-relay/1\r\n"
    "x-vorn-internal-connection: forged\r\n\r\n";

TEST(WebFrontPlain, public_relay_permits_keep_room_for_other_requests) {
  platform::testing::TempDir dir;
  // Eight connections yield seven public relay permits, as public_relay_permit_count states. The
  // relay's own limit of 16 is higher, so it is not what runs out here.
  WebFront front(server_table(false, "max_connections = 8\n") +
                     "[server.relay]\nmax_connections = 16\nbytes_per_second = 100000\n"
                     "burst_bytes = 100000\n",
                 dir.path());
  auto relay = std::make_shared<StubRelay>();
  front.set_relay_service(relay);
  std::vector<std::unique_ptr<RawClient>> upgraded;
  // Waiting for each 101 before opening the next connection keeps the relay's keys in the same
  // order as upgraded. The admission checks below rely on this when they pair keys.front() with
  // upgraded.front().
  for (int i = 0; i < 7; ++i) {
    upgraded.push_back(std::make_unique<RawClient>(front.port()));
    upgraded.back()->send(std::string(kUpgrade) + "frame" + std::to_string(i));
    EXPECT_NE(upgraded.back()->read_until("\r\n\r\n").find("101"), std::string::npos);
  }
  // The eighth connection is served, but gets no relay.
  BootstrapDocument document = front.template_document();
  front.publish(document);
  EXPECT_EQ(testing::curl({front.url("/.well-known/vorn/bootstrap")}).status, 200);
  // The stub would have answered this GET with 101, so the 503 comes from the front, which refuses
  // before asking the relay. The curl calls here take turns in the one remaining slot.
  CurlResult refused = testing::curl({front.url("/relay")});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "public relay capacity exhausted");
  // A POST is handed to the relay without a permit.
  EXPECT_EQ(testing::curl({"-X", "POST", front.url("/relay")}).body, "pong");

  // Seven upgraded connections plus this idle one make eight, so the ninth meets the connection
  // limit and is closed without an answer.
  RawClient eighth(front.port());
  std::this_thread::sleep_for(200ms);
  RawClient ninth(front.port());
  std::string received;
  EXPECT_TRUE(ninth.closed_within(3000ms, &received));
  EXPECT_EQ(received, "");

  // The relay saw the connection's own key, never the forged one, and only once.
  const auto keys = relay->keys();
  ASSERT_FALSE(keys.empty());
  // The client's "forged" value is neither 64 characters long nor hexadecimal, so this also proves
  // that it was not passed on.
  for (const std::string& key : keys) EXPECT_TRUE(platform::crypto::is_lower_hex(key, 64)) << key;
  EXPECT_EQ(relay->headers_seen(), static_cast<long>(keys.size()));
  // Each upgraded stream went to the relay with the bytes sent past its request.
  auto leftovers = relay->leftovers();
  // Sorted so that the comparison does not depend on the order in which the streams were handed
  // over.
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(leftovers, (std::vector<std::string>{"frame0", "frame1", "frame2", "frame3", "frame4",
                                                 "frame5", "frame6"}));

  // Admission claims the first relay connection by its key; releasing it ends the connection.
  platform::relay::Client client;
  client.endpoint.fill(7);
  front.admission()->sweep({client.endpoint});  // a device with a session, not in its grace
  client.connection = 1;
  // The header is spelled in mixed case here and in lower case in the loop below; admission has to
  // find the key either way.
  client.headers = {{"X-Vorn-Internal-Connection", keys.front()}};
  ASSERT_TRUE(
      std::holds_alternative<platform::relay::Admitted>(front.admission()->admit_now(client)));
  front.admission()->release(client.endpoint, client.connection);
  EXPECT_TRUE(upgraded.front()->closed_within(3000ms));
  // Releasing one claim must leave the other upgraded connections open.
  EXPECT_FALSE(upgraded.back()->closed_within(200ms));

  // Closing admission ends every claimed connection.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // Connection numbers continue from 2, since 1 was used and released above. The keys include
    // one for the POST after those of the seven upgrades, which is why this loop and the closing
    // loop have different bounds.
    client.connection = i + 1;
    client.headers = {{"x-vorn-internal-connection", keys[i]}};
    EXPECT_TRUE(
        std::holds_alternative<platform::relay::Admitted>(front.admission()->admit_now(client)));
  }
  front.admission()->close();
  for (std::size_t i = 1; i < upgraded.size(); ++i) {
    EXPECT_TRUE(upgraded[i]->closed_within(3000ms)) << i;
  }
}

// The relay is handed the upgrade request's headers with the server's own connection key; a
// stream it gives up on before accepting it ends its HTTP connection at once, not at the
// connection's time bound.
TEST(WebFrontPlain, a_relay_gets_the_upgrade_headers_and_may_give_up_on_the_stream) {
  platform::testing::TempDir dir;
  WebFront front(server_table(false) +
                     "[server.relay]\nmax_connections = 16\n"
                     "bytes_per_second = 100000\nburst_bytes = 100000\n",
                 dir.path());
  auto relay = std::make_shared<StubRelay>();
  // Set before the service is installed, so that even the first upgraded stream is given up.
  relay->give_up();
  front.set_relay_service(relay);
  RawClient client(front.port());
  client.send(std::string(kUpgrade));
  EXPECT_NE(client.read_until("\r\n\r\n").find("101"), std::string::npos);
  EXPECT_TRUE(client.closed_within(3000ms));

  const auto taken = relay->taken_over_headers();
  ASSERT_EQ(taken.size(), 1u);
  std::vector<std::string> keys;
  // Header names are compared without regard to case, and all matches are collected. Exactly one
  // may remain: a front that added its key but kept the client's header would leave two.
  for (const auto& [name, value] : taken.front()) {
    if (boost::beast::iequals(name, kInternalConnectionHeader)) keys.push_back(value);
  }
  ASSERT_EQ(keys.size(), 1u);
  // serve() and take_over() must see the same key, because it is what ties the upgraded stream to
  // its request.
  EXPECT_EQ(keys.front(), relay->keys().front());
  EXPECT_NE(keys.front(), "forged");
}

// A relay whose service throws, as a library might on a crafted request.
class ThrowingRelay final : public RelayHttpService {
 public:
  boost::asio::awaitable<tl::expected<HttpResponse, std::string>> serve(HttpRequest) override {
    throw std::runtime_error("crafted request broke the service");
    // Never reached, but it makes the function a coroutine. The exception is then raised when the
    // awaitable runs, inside the connection's handling, and not at the plain call to serve().
    co_return static_response(beast_http::status::ok, "unreachable");
  }
  void take_over(UpgradedStream, platform::relay::Headers,
                 platform::relay::UpgradeCallbacks) override {}
};

TEST(WebFrontPlain, an_exception_from_a_request_ends_only_its_connection) {
  platform::testing::TempDir dir;
  WebFront front(server_table(false), dir.path());
  front.set_relay_service(std::make_shared<ThrowingRelay>());
  // "/ping" goes to the relay service once one is set, so this request meets the exception and
  // gets no response. The next one, to "/", is answered by the front itself and shows that the
  // server lives on.
  CurlResult broken = testing::curl({front.url("/ping")});
  EXPECT_NE(broken.exit_code, 0);
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(testing::curl({front.url("/")}).status, 404);
  EXPECT_EQ(front.stop(), std::nullopt);
}

TEST(WebFrontPlain, bootstrap_of_65536_bytes_is_served_and_one_more_is_a_dispatch_error) {
  platform::log::CaptureForTests capture("vorn_server::http=error");
  platform::testing::TempDir dir;
  WebFront front(server_table(false), dir.path());
  BootstrapDocument document = front.template_document();
  // An empty URL, not an absent one, so that the measured size already includes the field and its
  // quotes. Each "x" then adds exactly one byte: a base of 300 would need 65236 of them to reach
  // 65536.
  document.coordinator.home_relay_url = "";
  const std::size_t base = serialize_bootstrap_document(document).size();
  document.coordinator.home_relay_url = std::string(kMaxBootstrapBytes - base, 'x');
  front.publish(document);
  CurlResult fits = testing::curl({front.url("/.well-known/vorn/bootstrap")});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body.size(), kMaxBootstrapBytes);
  *document.coordinator.home_relay_url += "x";
  // Now one byte over the limit. The document is accepted by publish() and fails only when it is
  // requested.
  front.publish(document);
  CurlResult over = testing::curl({front.url("/.well-known/vorn/bootstrap")});
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body, "internal service error");
  expect_static_headers(over);
  bool logged = false;
  // The captured lines are read once without waiting, so the error has to be logged before the
  // client has its answer.
  for (const std::string& line : capture.lines()) {
    logged = logged || (line.find("HTTP dispatch failed") != std::string::npos &&
                        line.find("bootstrap exceeds maximum response size") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST(WebFrontPlain, running_out_of_descriptors_pauses_accepting_instead_of_stopping) {
  platform::log::CaptureForTests capture("vorn_server::http=warn");
  platform::testing::TempDir dir;
  WebFront front(server_table(false), dir.path());
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // dup() returns the lowest free descriptor, and closing it frees that number again. The front is
  // already running, so its own descriptors lie outside this count.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Room for the client's socket and nothing more: the listener's accept fails with EMFILE.
  rlimit tight = original;
  // The limit is one more than the highest number allowed. If 12 is the lowest free descriptor,
  // the limit becomes 13: the client's socket takes 12 and the accept finds nothing left.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<RawClient> client;
  // An exception must not leave the test here, or the process would keep the tight limit. The
  // result is checked only after the limit has been restored.
  try {
    client.emplace(front.port());
  } catch (...) {
  }
  const bool warned = platform::testing::wait_until(
      [&] {
        for (const std::string& line : capture.lines()) {
          if (line.find("HTTP accept failed; retrying") != std::string::npos) return true;
        }
        return false;
      },
      3000ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(warned);
  // The kernel completed this connection while accept was failing, so it waited in the listen
  // queue. An answer now shows that accepting resumed and the client was not lost.
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client->read_until("not found").find("HTTP/1.1 404"), std::string::npos);
  EXPECT_EQ(front.stop(), std::nullopt);
}

// One source fills its share with connections that show nothing, half a head or a relay
// upgrade that never completes its handshake; everything past the share is closed at once,
// and another source is still answered.
TEST(WebFrontPlain, one_source_holding_its_share_locks_no_other_source_out) {
  constexpr int kMaxConnections = 8;
  constexpr std::size_t kShare = 3;
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"idle", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"upgrade left mid-handshake", std::string(kUpgrade)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    WebFront::Options options;
    options.limits.connections_per_source = kShare;
    options.limits.head_bound = 30s;  // the held connections must outlast the test
    WebFront front(
        server_table(false, "max_connections = " + std::to_string(kMaxConnections) + "\n") +
            "[server.relay]\nmax_connections = 16\nbytes_per_second = 100000\n"
            "burst_bytes = 100000\n",
        dir.path(), options);
    auto relay = std::make_shared<StubRelay>();
    // A stalled stream is neither accepted nor ended, so the upgrade case keeps its connections
    // counted as long as the other two cases do.
    relay->stall();
    front.set_relay_service(relay);

    std::vector<std::unique_ptr<RawClient>> held;
    for (std::size_t i = 0; i < kShare; ++i) {
      held.push_back(std::make_unique<RawClient>(front.port(), "127.0.0.1"));
      held.back()->send(c.sent);
      if (c.sent == kUpgrade) {
        EXPECT_NE(held.back()->read_until("\r\n\r\n").find("101"), std::string::npos);
      }
    }
    // Five further attempts from the same source, numbered 3 to 7. Together with the three held
    // they equal the total limit of eight, so refused connections that kept their slots would
    // leave none for the other source.
    for (int i = kShare; i < kMaxConnections; ++i) {
      RawClient over(front.port(), "127.0.0.1");
      std::string received;
      EXPECT_TRUE(over.closed_within(5000ms, &received)) << i;
      EXPECT_EQ(received, "") << i;
    }
    // Another loopback address counts as a separate source, and it must be served while the first
    // still holds its full share.
    CurlResult other = testing::curl({"--interface", "127.0.0.2", front.url("/")});
    EXPECT_EQ(other.status, 404) << other.verbose;
    EXPECT_EQ(other.body, "not found");

    if (c.sent == kUpgrade) {
      EXPECT_EQ(relay->taken_over_headers().size(), kShare);
    } else {
      // The held connections were alive all along.
      for (auto& client : held) {
        // The idle client sends a whole request, while the half head only needs its missing blank
        // line. A 404 for each shows that the server had kept them open.
        client->send(c.sent.empty() ? "GET / HTTP/1.1\r\nHost: x\r\n\r\n" : "\r\n");
        EXPECT_NE(client->read_until("not found").find("HTTP/1.1 404"), std::string::npos);
      }
      held.clear();
      // A source that lets go gets its share back.
      EXPECT_TRUE(platform::testing::wait_until([&] {
        // Polled, because the server notices the closed sockets a little later; until then this
        // source is still at its share and curl fails.
        return testing::curl({"--interface", "127.0.0.1", front.url("/")}).status == 404;
      }));
    }
  }
}

TEST(WebFrontPlain, public_relay_permit_count) {
  struct Case {
    std::uint64_t connections;
    std::size_t permits;
  };
  // The figures fit seven eighths rounded down: 9 gives 7.875 and so 7, and 1024 gives 896. At
  // least one connection stays free for other requests, which leaves no relay permit at all when
  // the limit is 1.
  for (const Case c : {Case{1, 0}, Case{2, 1}, Case{8, 7}, Case{9, 7}, Case{1024, 896}}) {
    EXPECT_EQ(public_relay_permits(c.connections), c.permits) << c.connections;
  }
}

}  // namespace
}  // namespace vorn::server
