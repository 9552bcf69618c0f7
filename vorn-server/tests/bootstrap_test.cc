// The advertised services, the bootstrap document's JSON and the size check of the settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/settings_fixture.h"
#include "vorn/server/config.h"

namespace vorn::server {
namespace {

// Checks the path from server settings to the bootstrap document: the server's own relay and Pkarr
// service are merged with the configured ones, the result is written as JSON, and settings whose
// largest possible document passes 65536 bytes are refused. The tests start from one full
// configuration and alter a copy of it. The size tests first measure a real document and then pad
// URLs, so they hit the limit to the byte.
const std::string kEndpoint = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// Returns a fresh copy on each call, so a test can change its settings without affecting another.
// EXPECT is used because the ASSERT macros return void and cannot stand in a function that returns
// a value.
ServerSettings base() {
  auto parsed = parse_config(testing::full_server_settings());
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  return *parsed->server;
}

// Folds both outcomes into one string, so a test can compare success ("advertised") and a precise
// error message in the same way.
std::string services_error(const ServerSettings& settings) {
  auto services = settings.advertised_services();
  return services ? "advertised" : services.error().message();
}

TEST(BootstrapDocument, WritesTheFullTableByteForByte) {
  const ServerSettings settings = base();
  auto services = settings.advertised_services();
  ASSERT_TRUE(services.has_value()) << services.error().message();
  BootstrapDocument document;
  document.coordinator = {kEndpoint, settings.coordinator.public_port, "https://chat.example.org/"};
  document.network = *services;
  EXPECT_EQ(serialize_bootstrap_document(document),
            R"({"version":1,"coordinator":{"endpoint_id":")" + kEndpoint +
                R"(","control_udp_port":7842,"home_relay_url":"https://chat.example.org/"},)"
                R"("network":{"relays":{"include_defaults":false,"servers":[)"
                R"({"url":"https://chat.example.org/","quic_port":7843},)"
                R"({"url":"https://relay.example.net/","quic_port":7844}]},)"
                R"("pkarr":{"include_defaults":true,"servers":[)"
                R"({"url":"https://chat.example.org/pkarr"},)"
                R"({"url":"https://pkarr.example.net/pkarr"}]}}})");
}

TEST(BootstrapDocument, LeavesOutWhatIsAbsentAndWritesAMissingPortAsNull) {
  BootstrapDocument bare;
  bare.coordinator = {kEndpoint, 1, std::nullopt};
  // An absent home relay and an absent network leave no key behind at all, unlike a missing relay
  // port, which the second half expects as an explicit null.
  EXPECT_EQ(serialize_bootstrap_document(bare), R"({"version":1,"coordinator":{"endpoint_id":")" +
                                                    kEndpoint + R"(","control_udp_port":1}})");

  ServerSettings settings = base();
  // Only the port source goes away here; the relay itself stays enabled, so the origin is still
  // listed, with quic_port null.
  settings.relay->qad.reset();
  settings.relays.servers.clear();
  settings.relays.include_defaults = true;
  settings.pkarr.reset();
  settings.discovery.servers.clear();
  auto services = settings.advertised_services();
  ASSERT_TRUE(services.has_value()) << services.error().message();
  BootstrapDocument document;
  document.coordinator = {kEndpoint, 7842, std::nullopt};
  document.network = *services;
  EXPECT_EQ(serialize_bootstrap_document(document),
            R"({"version":1,"coordinator":{"endpoint_id":")" + kEndpoint +
                R"(","control_udp_port":7842},"network":{"relays":{"include_defaults":true,)"
                R"("servers":[{"url":"https://chat.example.org/","quic_port":null}]},)"
                R"("pkarr":{"include_defaults":true,"servers":[]}}})");
}

TEST(AdvertisedServices, RefusesSelfEntriesOfDisabledServices) {
  ServerSettings no_relay = base();
  no_relay.relay.reset();
  // The upper-case host and the missing trailing slash must not hide that this is the server's own
  // origin, so URLs have to be normalized before they are compared.
  no_relay.relays.servers.push_back({"https://CHAT.example.org", std::nullopt});
  EXPECT_EQ(services_error(no_relay), "advertised self relay is disabled");

  ServerSettings no_pkarr = base();
  no_pkarr.pkarr.reset();
  no_pkarr.discovery.servers.push_back({"https://chat.example.org/pkarr"});
  EXPECT_EQ(services_error(no_pkarr), "advertised self Pkarr is disabled");
  // A bare path is resolved against the origin, so this names the same service as the full URL
  // above.
  no_pkarr.discovery.servers.back().url = "/pkarr";
  EXPECT_EQ(services_error(no_pkarr), "advertised self Pkarr is disabled");

  // Other paths on the origin are other Pkarr servers.
  no_pkarr.discovery.servers.back().url = "/pkarr/other";
  EXPECT_EQ(services_error(no_pkarr), "advertised");
}

TEST(AdvertisedServices, AddsSelfEntriesInTheirSortedPlaces) {
  ServerSettings settings = base();
  // Both lists are given in reverse order. The results must come out sorted, with the server's own
  // entry between the two and a trailing slash added to the bare relay hosts.
  settings.relays.servers = {{"https://z.example", 1}, {"https://a.example", std::nullopt}};
  settings.discovery.servers = {{"https://z.example/pkarr"}, {"https://a.example/pkarr"}};
  auto services = settings.advertised_services();
  ASSERT_TRUE(services.has_value()) << services.error().message();
  EXPECT_EQ(services->relays, (std::vector<core::Relay>{{"https://a.example/", std::nullopt},
                                                        {"https://chat.example.org/", 7843},
                                                        {"https://z.example/", 1}}));
  EXPECT_EQ(services->pkarr, (std::vector<core::PkarrServer>{{"https://a.example/pkarr"},
                                                             {"https://chat.example.org/pkarr"},
                                                             {"https://z.example/pkarr"}}));
  EXPECT_FALSE(services->include_default_relays);
  EXPECT_TRUE(services->include_default_pkarr);
}

TEST(AdvertisedServices, ListingTheOriginAsWellMustAgreeWithTheSelfRelay) {
  ServerSettings settings = base();
  // The same URL with the same port as the self relay collapses into one entry. A missing port
  // does not count as agreement with 7843, so the second list is a conflict.
  settings.relays.servers = {{"https://chat.example.org", 7843}};
  auto merged = settings.advertised_services();
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  EXPECT_EQ(merged->relays, (std::vector<core::Relay>{{"https://chat.example.org/", 7843}}));

  settings.relays.servers = {{"https://chat.example.org", std::nullopt}};
  EXPECT_EQ(services_error(settings), "invalid bootstrap: conflicting relay configuration");
}

TEST(AdvertisedServices, CountsTheSelfRelayAgainstTheLimit) {
  ServerSettings settings = base();
  settings.relays.servers.clear();
  // 32 configured relays plus the self relay make 33, one too many; after the pop, 31 plus one is
  // exactly 32 and passes.
  for (int i = 0; i < 32; ++i) {
    settings.relays.servers.push_back({"https://relay" + std::to_string(i) + ".example", 1});
  }
  EXPECT_EQ(services_error(settings), "invalid bootstrap: too many services");
  settings.relays.servers.pop_back();
  EXPECT_EQ(services_error(settings), "advertised");
}

// The size of the largest document these settings allow when its home relay is `home`.
std::size_t document_size(const ServerSettings& settings, const std::string& home) {
  auto services = settings.advertised_services();
  EXPECT_TRUE(services.has_value()) << services.error().message();
  BootstrapDocument document;
  document.coordinator = {std::string(64, 'f'), settings.coordinator.public_port, home};
  document.network = *services;
  return serialize_bootstrap_document(document).size();
}

// Settings with the embedded relay (so the origin is the only home relay) whose largest
// document is exactly `size` bytes, padded with long Pkarr server URLs.
ServerSettings settings_of_size(std::size_t size) {
  ServerSettings settings = base();
  // With the server's own Pkarr service off, the 32 padded entries below are the only ones listed.
  settings.pkarr.reset();
  settings.discovery.servers.clear();
  for (int i = 0; i < 32; ++i) {
    // The numbers 10 to 41 keep the URLs distinct and equally long: 26 characters of prefix, 2
    // digits and 1900 of padding give 1928. Each can still grow by 120 up to 2048, which leaves
    // 3840 bytes for fine adjustment.
    settings.discovery.servers.push_back(
        {"https://pkarr.example.net/" + std::to_string(10 + i) + std::string(1900, 'x')});
  }
  std::size_t current = document_size(settings, "https://chat.example.org/");
  // The loop subtracts unsigned sizes, so the starting document has to be smaller than the target.
  EXPECT_LT(current, size);
  for (auto& server : settings.discovery.servers) {
    // Each 'x' needs no JSON escaping and adds exactly one byte. Once the target is reached, size
    // - current is 0 and the remaining URLs stay as they are.
    const std::size_t add = std::min(size - current, std::size_t{2048} - server.url.size());
    server.url += std::string(add, 'x');
    current += add;
  }
  EXPECT_EQ(document_size(settings, "https://chat.example.org/"), size);
  return settings;
}

TEST(BootstrapSizeCheck, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  const ServerSettings at_limit = settings_of_size(65536);
  auto accepted = at_limit.validate();
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message();

  const ServerSettings over = settings_of_size(65537);
  auto refused = over.validate();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "configured bootstrap exceeds maximum response size");
}

TEST(BootstrapSizeCheck, SizesTheHomeRelayForTheLongestCandidate) {
  // The 20 spare bytes leave room for the switch to a longer home relay: the configured URL has 26
  // characters, the origin 25.
  const ServerSettings with_relay = settings_of_size(65536 - 20);

  // Without the embedded relay the configured and, when included, the default relays are
  // candidates; the configured "https://relay.example.net/" outgrows the origin.
  ServerSettings without_relay = with_relay;
  without_relay.relay.reset();
  without_relay.relays.include_defaults = true;
  const std::size_t size = document_size(without_relay, "https://relay.example.net/");
  ASSERT_LT(size, 65536u);
  const std::string prefix = "https://relay.example.net/";
  // Default relays are sized only as a possible home relay and are not listed as servers.
  // Lengthening the prefix by 65536 - size characters therefore lands exactly on the limit, and
  // one more character passes it.
  const std::vector<std::string> fits = {prefix + std::string(65536 - size, 'r')};
  const std::vector<std::string> too_long = {prefix + std::string(65536 - size + 1, 'r')};
  EXPECT_TRUE(bootstrap_document(without_relay, fits).has_value());
  auto refused = bootstrap_document(without_relay, too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "configured bootstrap exceeds maximum response size");

  // Defaults that are not included do not count.
  without_relay.relays.include_defaults = false;
  EXPECT_TRUE(bootstrap_document(without_relay, too_long).has_value());

  // With the embedded relay only the origin can be the home relay.
  EXPECT_TRUE(bootstrap_document(with_relay, too_long).has_value());
  // The added relay URL has 199 characters with its trailing slash, and its list entry takes 227
  // bytes, which fits into the 300 spare ones: 65236 + 227 = 65463.
  ServerSettings long_configured = settings_of_size(65536 - 300);
  const std::string label(60, 'r');
  long_configured.relays.servers.push_back(
      {"https://" + label + "." + label + "." + label + ".example", std::nullopt});
  ASSERT_LT(document_size(long_configured, "https://chat.example.org/"), 65536u);
  EXPECT_TRUE(bootstrap_document(long_configured).has_value());
  // Dropping the embedded relay removes its 53-byte entry but makes the long URL a home relay
  // candidate, 174 characters longer than the origin: 65463 - 53 + 174 = 65584, which is over the
  // limit.
  long_configured.relay.reset();
  EXPECT_FALSE(bootstrap_document(long_configured).has_value());
}

}  // namespace
}  // namespace vorn::server
