// The advertised services and the bootstrap document: its JSON form and the size check run
// when the settings are validated.
#include <nlohmann/json.hpp>

#include "vorn/server/config.h"

namespace vorn::server {
namespace {

using Json = nlohmann::ordered_json;

tl::unexpected<SettingsError> error(std::string message) {
  return tl::unexpected(SettingsError{std::move(message)});
}

// The JSON type keeps insertion order, so the order of the assignments here is the order of the
// fields in the output.
Json services_json(const core::NetworkServices& services) {
  Json relays = Json::array();
  for (const core::Relay& relay : services.relays) {
    Json entry = Json::object();
    entry["url"] = relay.url;
    // A relay without a QUIC port gets an explicit null, unlike home_relay_url and network below,
    // which are left out when absent.
    entry["quic_port"] = relay.quic_port ? Json(*relay.quic_port) : Json(nullptr);
    relays.push_back(std::move(entry));
  }
  Json pkarr = Json::array();
  for (const core::PkarrServer& server : services.pkarr) {
    Json entry = Json::object();
    entry["url"] = server.url;
    pkarr.push_back(std::move(entry));
  }
  Json network = Json::object();
  network["relays"]["include_defaults"] = services.include_default_relays;
  network["relays"]["servers"] = std::move(relays);
  network["pkarr"]["include_defaults"] = services.include_default_pkarr;
  network["pkarr"]["servers"] = std::move(pkarr);
  return network;
}

std::string compact(const Json& value) {
  // Texts that are not UTF-8 are replaced rather than thrown on: the writer never fails.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Both the size check and the live document depend on this one form, so a field added here also
// counts towards the limit.
std::string serialize_bootstrap_document(const BootstrapDocument& document) {
  Json coordinator = Json::object();
  coordinator["endpoint_id"] = document.coordinator.endpoint_id;
  coordinator["control_udp_port"] = document.coordinator.control_udp_port;
  if (document.coordinator.home_relay_url) {
    coordinator["home_relay_url"] = *document.coordinator.home_relay_url;
  }
  Json root = Json::object();
  root["version"] = document.version;
  root["coordinator"] = std::move(coordinator);
  if (document.network) root["network"] = services_json(*document.network);
  return compact(root);
}

// Builds the list of relays and Pkarr servers that clients are told about: the configured ones,
// followed by this server's own where the embedded service is on. The first error ends it and is
// returned as a settings error.
SettingsResult<core::NetworkServices> ServerSettings::advertised_services() const {
  auto origin = origin_url();
  if (!origin) return tl::unexpected(origin.error());
  // The first pass checks the configured lists by themselves, so an error in them is reported
  // before this server's entries are mixed in.
  auto configured =
      core::validate_network_services(relays.servers, relays.include_defaults, discovery.servers,
                                      discovery.include_defaults, &*origin);
  if (!configured) return error(configured.error().message());
  auto self_pkarr = origin->join("/pkarr");
  if (!self_pkarr) return error(std::string(platform::url::message(self_pkarr.error())));

  std::vector<core::Relay> relay_list = std::move(configured->relays);
  std::vector<core::PkarrServer> pkarr_list = std::move(configured->pkarr);
  // With the embedded relay off, a configured entry that names this server's origin would send
  // clients to a service that does not run. The Pkarr check below does the same for the "/pkarr"
  // address.
  if (!relay) {
    for (const core::Relay& entry : relay_list) {
      if (entry.url == origin->text()) return error("advertised self relay is disabled");
    }
  }
  if (!pkarr) {
    for (const core::PkarrServer& entry : pkarr_list) {
      if (entry.url == self_pkarr->text()) return error("advertised self Pkarr is disabled");
    }
  }
  if (relay) {
    std::optional<std::uint16_t> quic_port;
    // The QUIC port is advertised just when address discovery is set up, and it is the public
    // port, which clients connect to.
    if (relay->qad) quic_port = relay->qad->public_port;
    relay_list.push_back({origin->text(), quic_port});
  }
  if (pkarr) pkarr_list.push_back({self_pkarr->text()});

  // Checked again because the lists have grown by this server's own entries; what is returned is
  // the result of this second pass.
  auto advertised = core::validate_network_services(relay_list, relays.include_defaults, pkarr_list,
                                                    discovery.include_defaults, &*origin);
  if (!advertised) return error(advertised.error().message());
  return std::move(*advertised);
}

// Builds the largest document these settings can lead to and checks its size. The document is then
// discarded, so success carries no value.
SettingsResult<void> bootstrap_document(const ServerSettings& settings,
                                        std::span<const std::string> default_relay_urls) {
  auto services = settings.advertised_services();
  if (!services) return tl::unexpected(services.error());
  auto origin = settings.origin_url();
  if (!origin) return tl::unexpected(origin.error());

  // The home relay is the one entry of the live document that varies; size it for the
  // longest candidate. With the embedded relay the endpoint only ever homes on the origin.
  std::vector<std::string_view> candidates{origin->text()};
  if (!settings.relay) {
    for (const core::Relay& relay : services->relays) candidates.push_back(relay.url);
    if (settings.relays.include_defaults) {
      for (const std::string& url : default_relay_urls) candidates.push_back(url);
    }
  }
  std::string_view longest;
  std::size_t longest_size = 0;
  for (std::string_view candidate : candidates) {
    // The length is taken in JSON form, since escaping can make a shorter text longer: a"b has 3
    // characters but takes 6 bytes once quoted and escaped.
    const std::size_t size = compact(Json(candidate)).size();
    // Of equally long candidates the last is kept, which makes no difference to the size.
    if (size >= longest_size) {
      longest = candidate;
      longest_size = size;
    }
  }

  BootstrapDocument document;
  // Just the length matters here: 64 characters is what a 32-byte key takes in hex.
  document.coordinator.endpoint_id = std::string(64, 'f');
  document.coordinator.control_udp_port = settings.coordinator.public_port;
  document.coordinator.home_relay_url = std::string(longest);
  document.network = std::move(*services);
  // A document of exactly kMaxBootstrapBytes still passes.
  if (serialize_bootstrap_document(document).size() > kMaxBootstrapBytes) {
    return error("configured bootstrap exceeds maximum response size");
  }
  return {};
}

}  // namespace vorn::server
