// The web front with ACME certificates against the real pebble server on loopback: issuance
// through the TLS-ALPN-01 challenge served by our listener, HTTPS with the issued certificate,
// the event log, and failures that are logged and retried while the listener keeps serving;
// also the host and cache directory the client is given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/acme/testing/pebble.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "support/web_front.h"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using platform::acme::testing::free_port;
using platform::acme::testing::Pebble;
using platform::acme::testing::PebbleOptions;
using platform::testing::TempDir;

constexpr char kHost[] = "acme.vorn.test";

std::string server_table(std::uint16_t port, const std::string& directory) {
  return "[server]\norigin = \"https://acme.vorn.test\"\nhttps_bind = \"127.0.0.1:" +
         std::to_string(port) +
         "\"\n"
         "[server.coordinator]\nbind = \"127.0.0.1:0\"\npublic_port = 7000\n"
         "[server.certificates.acme]\ncontact = [\"mailto:ops@vorn.test\"]\n"
         "directory = \"" +
         directory + "\"\n";
}

// Short waits, and a clock that the test can move twenty years ahead to make the certificate
// due for renewal.
testing::WebFront::Options quick(std::shared_ptr<std::atomic<bool>> far_ahead) {
  testing::WebFront::Options options;
  options.tune_acme = [far_ahead](platform::acme::AcmeConfig& config) {
    platform::acme::testing::use_short_waits(config);
    config.clock = [far_ahead] {
      auto now = std::chrono::system_clock::now();
      return far_ahead->load() ? now + 24h * 365 * 20 : now;
    };
  };
  return options;
}

// The messages of the ACME log lines in order, each with its `event` or `error`.
std::vector<std::pair<std::string, std::string>> acme_log(
    const platform::log::CaptureForTests& capture) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : capture.lines()) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || json.value("target", "") != "vorn_server::tls") continue;
    std::string message = json.value("message", "");
    if (message == "ACME certificate event") {
      out.emplace_back(message, json.value("event", ""));
    } else if (message == "ACME issuance/renewal failed; retrying") {
      EXPECT_EQ(json.value("level", ""), "ERROR");
      out.emplace_back(message, json.value("error", ""));
    }
  }
  return out;
}

std::size_t failures(const platform::log::CaptureForTests& capture) {
  std::size_t count = 0;
  for (const auto& [message, detail] : acme_log(capture)) {
    count += message == "ACME issuance/renewal failed; retrying";
  }
  return count;
}

bool event_logged(const platform::log::CaptureForTests& capture, std::string_view event) {
  for (const auto& [message, detail] : acme_log(capture)) {
    if (message == "ACME certificate event" && detail == event) return true;
  }
  return false;
}

// curl to the listener by the certificate's name, verified against `root`.
testing::CurlResult https_get(std::uint16_t port, const std::filesystem::path& root) {
  const std::string at = std::string(kHost) + ":" + std::to_string(port);
  return testing::curl({"--cacert", root.string(), "--resolve", at + ":127.0.0.1",
                        "https://" + at + "/no-such-path"});
}

class AcmeFront : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    PebbleOptions options;
    options.tls_port = port_;
    pebble_.emplace(dir_.path(), options);
    front_.emplace(server_table(port_, pebble_->directory_url()), dir_.path(), quick(far_ahead_));
    ASSERT_TRUE(platform::testing::wait_until(
        [&] { return event_logged(capture_, "certificate issued"); }, 30s));
    // pebble's issuing root, fetched over its own listener.
    auto root = testing::curl(
        {"--cacert", (dir_.path() / "pebble-listener.pem").string(), pebble_->root_url()});
    ASSERT_EQ(root.status, 200) << root.verbose;
    root_ = dir_.path() / "issuing-root.pem";
    std::ofstream(root_) << root.body;
  }

  TempDir dir_;
  platform::log::CaptureForTests capture_{"vorn_server::tls=info"};
  std::shared_ptr<std::atomic<bool>> far_ahead_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
  std::optional<Pebble> pebble_;
  std::optional<testing::WebFront> front_;
  std::filesystem::path root_;
};

TEST_F(AcmeFront, issues_through_our_listener_and_serves_https_with_the_certificate) {
  auto answer = https_get(port_, root_);
  EXPECT_EQ(answer.exit_code, 0) << answer.verbose;
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "not found");

  using Line = std::pair<std::string, std::string>;
  const std::vector<Line> expected = {{"ACME certificate event", "account created"},
                                      {"ACME certificate event", "order placed"},
                                      {"ACME certificate event", "certificate issued"}};
  EXPECT_EQ(acme_log(capture_), expected);

  // The cache sits under the settings' directory, private to the server.
  struct stat cache {};
  ASSERT_EQ(::stat((dir_.path() / "acme").c_str(), &cache), 0);
  EXPECT_EQ(cache.st_mode & 0777, 0700u);

  // A client that does not trust pebble's root refuses the certificate: it is pebble's, not
  // a stand-in.
  const std::string at = std::string(kHost) + ":" + std::to_string(port_);
  auto untrusted = testing::curl({"--cacert", (dir_.path() / "pebble-listener.pem").string(),
                                  "--resolve", at + ":127.0.0.1", "https://" + at + "/"});
  EXPECT_NE(untrusted.exit_code, 0);
  EXPECT_FALSE(front_->stop());
}

TEST_F(AcmeFront, a_failed_renewal_is_logged_and_retried_while_https_keeps_serving) {
  pebble_.reset();  // the directory is gone
  capture_.clear();
  far_ahead_->store(true);
  ASSERT_TRUE(platform::testing::wait_until([&] { return failures(capture_) >= 2; }, 10s));
  auto answer = https_get(port_, root_);
  EXPECT_EQ(answer.exit_code, 0) << answer.verbose;
  EXPECT_EQ(answer.status, 404);
  EXPECT_FALSE(front_->stop());
}

TEST(AcmeFrontWithoutDirectory, an_unreachable_directory_is_retried_and_the_listener_stays_up) {
  TempDir dir;
  platform::log::CaptureForTests capture("vorn_server::tls=info");
  const std::uint16_t closed = free_port();  // nothing listens there
  testing::WebFront front(server_table(0, "https://127.0.0.1:" + std::to_string(closed) + "/dir"),
                          dir.path(), quick(std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(platform::testing::wait_until([&] { return failures(capture) >= 2; }, 10s));
  for (const auto& [message, detail] : acme_log(capture)) {
    EXPECT_EQ(message, "ACME issuance/renewal failed; retrying");
    EXPECT_FALSE(detail.empty());
  }
  // Nothing to present yet: the handshake fails, yet the listener takes the connection and
  // answers with an alert rather than refusing it (curl 35, not 7).
  const std::string at = std::string(kHost) + ":" + std::to_string(front.port());
  auto answer = testing::curl({"-k", "--resolve", at + ":127.0.0.1", "https://" + at + "/"});
  EXPECT_EQ(answer.exit_code, 35) << answer.verbose;
  auto again = testing::curl({"-k", "--resolve", at + ":127.0.0.1", "https://" + at + "/"});
  EXPECT_EQ(again.exit_code, 35) << again.verbose;
  EXPECT_FALSE(front.stop());
}

TEST(AcmeSettings, the_certificate_names_the_origin_host_without_ipv6_brackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Chat.Example.org:8443/", "chat.example.org"},
      {"https://[2001:db8::1]/", "2001:db8::1"},
      {"https://192.0.2.7/", "192.0.2.7"},
  };
  for (const auto& [origin, host] : cases) {
    auto url = platform::url::Url::parse(origin);
    ASSERT_TRUE(url) << origin;
    EXPECT_EQ(certificate_host(*url), host) << origin;
  }
}

TEST(AcmeSettings, the_cache_is_created_with_its_parents_private) {
  TempDir dir;
  const auto cache = dir.path() / "data" / "certs" / "acme";
  ASSERT_TRUE(create_acme_cache(cache));
  for (const auto& made : {dir.path() / "data", dir.path() / "data" / "certs", cache}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(create_acme_cache(cache));  // already there

  std::ofstream(dir.path() / "file") << "x";
  auto blocked = create_acme_cache(dir.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("not a directory"), std::string::npos);
  EXPECT_FALSE(create_acme_cache(dir.path() / "file" / "acme"));
}

}  // namespace
}  // namespace vorn::server
