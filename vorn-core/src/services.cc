/*
 * Validates service URLs and origins given as text, and returns either the accepted value or a
 * BootstrapError with a fixed message. validate_network_services passes relay and pkarr entries
 * through validate_service_url, then merges duplicates and sorts what is left. Its first refusal
 * ends the call, so a caller gets a full NetworkServices or an error, not a partial set.
 * parse_https_origin applies the same plain_https test to a lone URL without a base.
 */
#include "vorn/core/services.h"

#include <algorithm>
#include <map>

namespace vorn::core {
namespace {

using platform::url::Url;

constexpr std::string_view kInvalidServiceUrl = "invalid service URL";
constexpr std::string_view kNotHttps =
    "service URL must be HTTPS without credentials, query or fragment";

tl::unexpected<BootstrapError> refuse(std::string_view message) {
  return tl::make_unexpected(BootstrapError{std::string(message)});
}

bool plain_https(const Url& url) {
  return url.scheme() == "https" && !url.host().empty() && !url.has_credentials() && !url.query() &&
         !url.fragment() && url.port() != std::uint16_t{0};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BootstrapError& error) {
  return out << error.message();
}

tl::expected<Url, BootstrapError> validate_service_url(std::string_view text, const Url* base,
                                                       bool relay) {
  // These forms are refused before parsing, because URL resolution can read "//other/x" as a new
  // host and a backslash as a slash, which would lead away from the base.
  if (text.size() > kMaxServiceUrlBytes || text.starts_with("//") ||
      text.find('\\') != std::string_view::npos) {
    return refuse(kInvalidServiceUrl);
  }
  // Only text that starts with "/" is joined to the base. Everything else has to parse as a URL by
  // itself.
  auto parsed = (base != nullptr && text.starts_with("/")) ? base->join(text) : Url::parse(text);
  if (!parsed) return refuse(kInvalidServiceUrl);
  if (!plain_https(*parsed)) return refuse(kNotHttps);
  // Tested after joining, so relay text "/" resolves to the base's origin and passes, while
  // "/relay" is refused.
  if (relay && parsed->path() != "/") return refuse("relay URL must be an origin");
  return std::move(*parsed);
}

tl::expected<NetworkServices, BootstrapError> validate_network_services(
    std::span<const Relay> relays, bool include_default_relays, std::span<const PkarrServer> pkarr,
    bool include_default_pkarr, const Url* base) {
  // The limit applies to the entries as given, before duplicates are merged.
  if (relays.size() > kMaxServicesPerList || pkarr.size() > kMaxServicesPerList) {
    return refuse("too many services");
  }
  // Keyed by canonical text, so the map's order is the sorted result.
  std::map<std::string, std::optional<std::uint16_t>> merged_relays;
  for (const auto& relay : relays) {
    if (relay.quic_port == std::uint16_t{0}) return refuse("QAD port must be nonzero");
    auto url = validate_service_url(relay.url, base, true);
    if (!url) return tl::make_unexpected(std::move(url.error()));
    // emplace keeps an existing entry, so a repeated relay is harmless if its port agrees. An
    // unset port and a set one count as a conflict.
    auto [it, inserted] = merged_relays.emplace(url->text(), relay.quic_port);
    if (!inserted && it->second != relay.quic_port) {
      return refuse("conflicting relay configuration");
    }
  }
  std::vector<std::string> pkarr_urls;
  pkarr_urls.reserve(pkarr.size());
  for (const auto& server : pkarr) {
    auto url = validate_service_url(server.url, base, false);
    if (!url) return tl::make_unexpected(std::move(url.error()));
    pkarr_urls.push_back(url->text());
  }
  std::sort(pkarr_urls.begin(), pkarr_urls.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  pkarr_urls.erase(std::unique(pkarr_urls.begin(), pkarr_urls.end()), pkarr_urls.end());

  NetworkServices services;
  services.include_default_relays = include_default_relays;
  services.include_default_pkarr = include_default_pkarr;
  for (auto& [url, port] : merged_relays) services.relays.push_back(Relay{url, port});
  for (auto& url : pkarr_urls) services.pkarr.push_back(PkarrServer{std::move(url)});
  return services;
}

tl::expected<Url, BootstrapError> parse_https_origin(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) return refuse("invalid HTTPS origin");
  if (!plain_https(*parsed)) return refuse(kNotHttps);
  if (parsed->path() != "/") return refuse("bootstrap target must be an HTTPS origin");
  return std::move(*parsed);
}

}  // namespace vorn::core
