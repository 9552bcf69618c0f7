// Descriptors of the network services a community advertises (relays and Pkarr servers),
// the rules a list of them must meet, and the rule for the server's public HTTPS origin.
// Pure functions over plain values; callable from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/url/url.h"

namespace vorn::core {

// A relay; `quic_port` is the UDP port of its QUIC address discovery, unset when it offers none.
struct Relay {
  std::string url;
  std::optional<std::uint16_t> quic_port;
  bool operator==(const Relay&) const = default;
};

struct PkarrServer {
  std::string url;
  bool operator==(const PkarrServer&) const = default;
};

// The refusal of a service list or of an origin.
struct BootstrapError {
  std::string reason;

  // "invalid bootstrap: " followed by the reason.
  std::string message() const { return "invalid bootstrap: " + reason; }
  std::string debug() const { return "BootstrapError(\"" + reason + "\")"; }
  bool operator==(const BootstrapError&) const = default;
};
std::ostream& operator<<(std::ostream& out, const BootstrapError& error);

// A validated service list: canonical URL texts, each list sorted by them, each URL once.
struct NetworkServices {
  std::vector<Relay> relays;
  bool include_default_relays = true;
  std::vector<PkarrServer> pkarr;
  bool include_default_pkarr = true;
  bool operator==(const NetworkServices&) const = default;
};

inline constexpr std::size_t kMaxServicesPerList = 32;
inline constexpr std::size_t kMaxServiceUrlBytes = 2048;

// Checks one service URL. A text beginning with "/" is resolved against `base` when one is
// given (nullptr for none); otherwise the text must be an absolute URL. A relay URL must be
// an origin (path exactly "/").
tl::expected<platform::url::Url, BootstrapError> validate_service_url(
    std::string_view text, const platform::url::Url* base, bool relay);

// Checks both lists, merges identical relays and sorts; the first refusal ends the check.
tl::expected<NetworkServices, BootstrapError> validate_network_services(
    std::span<const Relay> relays, bool include_default_relays, std::span<const PkarrServer> pkarr,
    bool include_default_pkarr, const platform::url::Url* base);

// The server's public origin: an absolute https URL without credentials, query, fragment or
// port 0, whose path is "/".
tl::expected<platform::url::Url, BootstrapError> parse_https_origin(std::string_view text);

}  // namespace vorn::core

// Formats the display text ("invalid bootstrap: ...").
template <>
struct fmt::formatter<vorn::core::BootstrapError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vorn::core::BootstrapError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
