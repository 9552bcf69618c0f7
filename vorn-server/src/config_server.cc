// The checks of the [server] table, in their fixed order; the first failure is reported.
#include <fmt/format.h>

#include <set>

#include "platform/text/utf8.h"
#include "vorn/server/config.h"

namespace vorn::server {
namespace {

// Decides whether a set of server settings can be used. ServerSettings::validate first derives the
// parsed origin and the one listener, since later checks build on them, then goes through
// addresses, connection limits, certificates, relay and Pkarr, and ends with the bootstrap
// document. Each helper covers one part and returns an empty result on success, so a caller hands
// a failure straight on. The settings are only read.
tl::unexpected<SettingsError> error(std::string message) {
  return tl::unexpected(SettingsError{std::move(message)});
}

SettingsResult<void> check_public_addresses(const std::vector<IpAddress>& addresses) {
  // The set drops duplicates, so a size different from the list's reveals them: two equal entries
  // give 1 against 2.
  const std::set<IpAddress> distinct(addresses.begin(), addresses.end());
  bool valid = !addresses.empty() && addresses.size() <= 32 && distinct.size() == addresses.size();
  for (const IpAddress& ip : addresses) valid = valid && is_advertisable_address(ip);
  if (!valid) {
    return error(
        "coordinator public_addresses must be 1..=32 distinct addresses, none unspecified, "
        "loopback or multicast");
  }
  return {};
}

SettingsResult<void> check_manual(const Manual& manual) {
  if (auto checked = check_path_not_empty(manual.cert); !checked) return checked;
  if (auto checked = check_path_not_empty(manual.key); !checked) return checked;
  if (manual.reload_seconds < 1 || manual.reload_seconds > 86400) {
    return error("certificate reload_seconds must be in 1..=86400");
  }
  return {};
}

// Decodes whole code points, because a byte-wise test would miss spaces such as U+00A0, stored as
// C2 A0.
bool contains_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t value = 0;
    const std::size_t length = platform::text::decode_utf8(text, i, value);
    // The texts come from a parsed TOML string, so a malformed byte cannot occur; step over it.
    if (length == 0) {
      // A length of zero would leave the index where it is and the loop would never end.
      ++i;
      continue;
    }
    if (platform::text::is_unicode_whitespace(value)) return true;
    i += length;
  }
  return false;
}

bool is_mailto_contact(std::string_view contact) {
  constexpr std::string_view prefix = "mailto:";
  // The strict size comparison refuses a bare "mailto:", and the '@' must come after the prefix.
  return contact.size() > prefix.size() && contact.starts_with(prefix) &&
         contact.substr(prefix.size()).find('@') != std::string_view::npos &&
         !contains_unicode_space(contact);
}

SettingsResult<void> check_acme(const Acme& acme, const platform::url::Url& origin) {
  if (auto checked = check_path_not_empty(acme.cache); !checked) return checked;
  auto directory = platform::url::Url::parse(acme.directory);
  if (!directory) return error(std::string(platform::url::message(directory.error())));
  // A password that is present but empty counts as no password.
  const bool has_password = directory->password() && !directory->password()->empty();
  // The single message below also answers for a query, a fragment, an empty host or port 0.
  if (directory->scheme() != "https" || directory->host().empty() ||
      !directory->username().empty() || has_password || directory->query() ||
      directory->fragment() || directory->port() == std::uint16_t{0}) {
    return error("ACME directory must be an HTTPS URL without credentials");
  }
  bool contacts_valid = !acme.contact.empty();
  for (const std::string& contact : acme.contact) {
    contacts_valid = contacts_valid && is_mailto_contact(contact);
  }
  // An origin whose host is an IP literal is refused here, as is an empty contact list.
  if (origin.host_kind() != platform::url::HostKind::Domain || !contacts_valid) {
    return error("ACME requires a DNS hostname and mailto: contacts");
  }
  return {};
}

SettingsResult<void> check_relay(const ServerSettings& settings, const RelayConfig& relay) {
  // public_relay_permits keeps an eighth of the connections, rounded up, from the relay. With 1
  // connection that leaves 1 - 1 = 0 relay permits; with 2 it leaves 1.
  if (settings.max_connections < 2) {
    return error("self relay requires at least two HTTPS connections to reserve HTTP capacity");
  }
  // At the minimum rate of 10 bytes per second a burst of 9 is refused and one of 10 accepted.
  if (relay.max_connections < 1 || relay.max_connections > 65536 || relay.bytes_per_second < 10 ||
      relay.burst_bytes < relay.bytes_per_second) {
    return error(
        "invalid relay connection/traffic limits (at least 10 bytes/second; burst must cover one "
        "second)");
  }
  if (relay.qad) {
    const Qad& qad = *relay.qad;
    // Public ports are compared by number alone, the bind addresses as whole values.
    if (qad.bind.port == 0 || qad.public_port == 0 ||
        qad.public_port == settings.coordinator.public_port ||
        qad.bind == settings.coordinator.bind) {
      return error("QAD needs nonzero UDP ports distinct from coordinator UDP");
    }
  }
  return {};
}

SettingsResult<void> check_pkarr(const PkarrConfig& pkarr) {
  if (auto checked = check_path_not_empty(pkarr.store); !checked) return checked;
  // Retention runs from ten minutes to 365 days.
  const bool valid = pkarr.capacity >= 1 && pkarr.capacity <= 1'000'000 &&
                     pkarr.retention_seconds >= 600 && pkarr.retention_seconds <= 31'536'000 &&
                     pkarr.requests_per_second >= 1 && pkarr.requests_per_second <= 100'000 &&
                     pkarr.max_in_flight >= 1 && pkarr.max_in_flight <= 1024;
  if (!valid) return error("invalid Pkarr capacity, retention, or request limits");
  return {};
}

}  // namespace

bool is_advertisable_address(const IpAddress& ip) {
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    if (ip.to_v4().to_uint() == 0) return false;
    if (bytes[0] == 127) return false;
    if (bytes[0] >= 224 && bytes[0] <= 239) return false;
    return true;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  // IPv6 multicast is ff00::/8, so the first byte decides.
  return v6.to_bytes()[0] != 0xff;
}

std::string SocketAddress::to_string() const {
  // Without brackets the port could not be told from the address's own colons: "[::1]:443".
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// Parses the stored text anew on each call and rewraps a parse failure as a SettingsError with the
// same message.
SettingsResult<platform::url::Url> ServerSettings::origin_url() const {
  auto url = core::parse_https_origin(origin);
  if (!url) return error(url.error().message());
  return std::move(*url);
}

// Fails both when neither bind is set and when both are, so a success names the only listener.
SettingsResult<SocketAddress> ServerSettings::stable_listener() const {
  if (https_bind && !http_bind) return *https_bind;
  if (http_bind && !https_bind) return *http_bind;
  return error("configure exactly one of http_bind or https_bind");
}

SettingsResult<void> ServerSettings::validate() const {
  auto origin = origin_url();
  if (!origin) return tl::unexpected(origin.error());
  auto listener = stable_listener();
  if (!listener) return tl::unexpected(listener.error());
  // Binding port 0 lets the system pick a port, which could be neither stable nor announced.
  if (listener->port == 0 || coordinator.bind.port == 0 || coordinator.public_port == 0) {
    return error("stable listener and public ports must be nonzero");
  }
  // Leaving the list out is allowed; a list that is present but empty fails.
  if (coordinator.public_addresses) {
    if (auto checked = check_public_addresses(*coordinator.public_addresses); !checked) {
      return checked;
    }
  }
  if (max_connections < 1 || max_connections > 65536) {
    return error("HTTP(S) max_connections must be in 1..=65536");
  }

  // QAD needs a certificate even behind a plain HTTP listener. Without it such a listener may go
  // without one, though a configured manual certificate is still checked.
  const bool needs_certificate = https_bind.has_value() || (relay && relay->qad);
  if (certificates.manual && certificates.acme) {
    return error("configure exactly one of certificates.manual or certificates.acme");
  } else if (certificates.manual) {
    if (auto checked = check_manual(*certificates.manual); !checked) return checked;
  } else if (certificates.acme) {
    // TLS-ALPN-01 is answered inside a TLS handshake, which an http_bind listener does not
    // perform.
    if (!https_bind) return error("ACME TLS-ALPN-01 requires https_bind");
    if (auto checked = check_acme(*certificates.acme, *origin); !checked) return checked;
  } else if (needs_certificate) {
    return error("configure exactly one of certificates.manual or certificates.acme");
  }

  if (relay) {
    // The whole settings go along because the relay limits depend on max_connections and the
    // coordinator's ports.
    if (auto checked = check_relay(*this, *relay); !checked) return checked;
  }
  if (pkarr) {
    if (auto checked = check_pkarr(*pkarr); !checked) return checked;
  }
  // Comes last so that it works on settings that passed every check above; its outcome is the
  // result of validation.
  return bootstrap_document(*this);
}

}  // namespace vorn::server
