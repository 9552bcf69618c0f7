// Absolute URLs in a canonical text form, for the https origins and service URLs that the
// settings carry. Parsing is RFC 3986 (Boost.URL) followed by a normaliser that gives the
// serialization a web browser would: scheme and host lower-cased, default port dropped, an
// empty path written as "/", dot segments removed, IPv4 and IPv6 hosts in canonical form.
// Hosts are ASCII only (no IDNA). Values are immutable; share them freely across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform::url {

enum class UrlError {
  InvalidSyntax,
  RelativeUrlWithoutBase,
  EmptyHost,
  InvalidDomainCharacter,
  InternationalDomain,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidPort,
};
std::string_view message(UrlError error) noexcept;
std::ostream& operator<<(std::ostream& out, UrlError error);

enum class HostKind { None, Domain, Ipv4, Ipv6 };

class Url {
 public:
  // Parses an absolute URL.
  static tl::expected<Url, UrlError> parse(std::string_view text);
  // Parses `reference` (absolute, or relative to this URL) and resolves it against this URL.
  tl::expected<Url, UrlError> join(std::string_view reference) const;

  // The canonical serialization.
  const std::string& text() const noexcept { return text_; }
  const std::string& scheme() const noexcept { return scheme_; }
  // Serialized host: lower-case name, dotted IPv4, or bracketed IPv6; empty when none.
  const std::string& host() const noexcept { return host_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  // The explicit port when it is not the scheme's default (so an explicit 0 shows here).
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port, or the scheme's default port.
  std::optional<std::uint16_t> port_or_known_default() const noexcept;
  // Percent-encoded, as written.
  const std::string& username() const noexcept { return username_; }
  const std::optional<std::string>& password() const noexcept { return password_; }
  // User name or password present and non-empty.
  bool has_credentials() const noexcept;
  const std::string& path() const noexcept { return path_; }
  // A lone "?" or "#" counts as present (with an empty text).
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.text_ == b.text_; }
  friend auto operator<=>(const Url& a, const Url& b) noexcept {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const Url& url) { return out << url.text_; }

 private:
  Url() = default;
  friend struct UrlBuilder;

  std::string text_;
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a scheme with one (http, https, ws, wss, ftp).
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace platform::url
