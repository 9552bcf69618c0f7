/*
 * Turns URL text into a `Url` whose stored text is canonical. Both `parse` and `join` let
 * Boost.URL split the input, then hand the pieces to `UrlBuilder::normalise`, which rewrites
 * scheme, host, port and path and assembles the text from the results. Schemes with a default port
 * get the stricter treatment: they need a host, and it is decoded, checked and possibly read as
 * IPv4. Before a value is returned, its text is parsed and normalised once more and must come out
 * unchanged. Failures travel back as `UrlError` values.
 */
#include "platform/url/url.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <vector>

namespace platform::url {

// Kept outside the unnamed namespace because the friend declaration in `Url` names this struct;
// friendship is what opens the private constructor and fields.
struct UrlBuilder {
  // With `verify`, the canonical text must read back to itself.
  static tl::expected<Url, UrlError> normalise(const boost::urls::url_view_base& u,
                                               bool verify = true);
};

namespace {

namespace bu = boost::urls;

// Changes A to Z only, whatever the locale; bytes from 0x80 up pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Having a default port is the whole test, so adding a scheme to `default_port` also changes how
// its hosts and paths are treated.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. Decoding is a single pass:
    // "%252E" becomes "%2E", not ".".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The host is written back without percent-encoding, so it keeps only what a host may hold
// unencoded (letters, digits, "-._~" and the sub-delimiters); anything else would give a
// canonical text that no longer parses.
bool forbidden_domain_code_point(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Gives at least one part, even for empty text, so callers may use `back()` freely. Empty parts
// are kept: "a..b" gives "a", "" and "b". The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// True for empty text. The cast keeps bytes from 0x80 up from reaching `accept` as negative
// numbers.
bool all_of(std::string_view text, int (*accept)(int)) {
  for (char c : text) {
    if (!accept(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A host whose last label is a number is an IPv4 address (or invalid), as browsers read it.
bool ends_in_number(std::string_view host) {
  auto labels = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const auto last = labels.back();
  if (!last.empty() && all_of(last, [](int c) { return c >= '0' && c <= '9' ? 1 : 0; })) {
    return true;
  }
  // Only a lower-case "x" is looked for because the caller has already lower-cased the host. A
  // bare "0x" passes too, and `ipv4_number` reads it as 0.
  return last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
         all_of(last.substr(2), [](int c) { return hex_value(static_cast<char>(c)) >= 0 ? 1 : 0; });
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the base: "0x7f" is 127, "010" is 8, and "08" is refused because 8 is no
  // octal digit. A single "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && part[1] == 'x') {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffull) value = 0x100000000ull;  // stays out of range
  }
  return value;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

tl::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return tl::make_unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return tl::make_unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return tl::make_unexpected(UrlError::InvalidIpv4Address);
  }
  // One number may use 32 bits and the last of four only 8. The 64-bit type is needed because the
  // limit for one number is 1 << 32.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return tl::make_unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return ipv4_text(static_cast<std::uint32_t>(address));
}

// Lower-case hex pieces with the first longest run of two or more zero pieces compressed.
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces;
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After an earlier piece its ":" is already written, so one more completes the "::". Pieces
      // 2001, db8, five zeros and 1 give "[2001:db8::1]", and all zeros give "[::]".
      out += i == 0 ? "::" : ":";
      // One less than the run, because the loop's own `++i` steps over the last piece.
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[i];
    // The body runs at least once, so a lone zero piece is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// The encoded spellings count as dots because paths are kept percent-encoded; "%2e" left in place
// would escape the removal.
bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_dot_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  const auto lower = lower_ascii(s);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Dot segments removed the way browsers do: a final "." or ".." leaves a trailing "/".
std::string remove_dot_segments(std::string_view path) {
  // A path without a leading "/" is returned untouched.
  if (path.empty() || path[0] != '/') return std::string(path);
  auto segments = split(path.substr(1), '/');
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_dot_dot(segments[i])) {
      // A ".." at the root has nothing to remove and is dropped: "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // The empty segment yields the trailing "/": "/a/b/.." becomes "/a/".
      if (last) out.push_back("");
    } else if (is_dot(segments[i])) {
      if (last) out.push_back("");
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string result;
  for (auto segment : out) {
    result += '/';
    result += segment;
  }
  return result.empty() ? "/" : result;
}

}  // namespace

std::string_view message(UrlError error) noexcept {
  // Without a default label, compilers can warn when a new enumerator has no text. The return
  // after the switch covers values outside the enumeration.
  switch (error) {
    case UrlError::InvalidSyntax:
      return "invalid URL syntax";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::InternationalDomain:
      return "invalid international domain name";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidPort:
      return "invalid port number";
  }
  return "invalid URL";
}

std::ostream& operator<<(std::ostream& out, UrlError error) { return out << message(error); }

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme_);
}

bool Url::has_credentials() const noexcept {
  return !username_.empty() || (password_ && !password_->empty());
}

// Copies each piece out of `u` into the new `Url`, so the result does not depend on the text that
// `u` views. `verify` is false only in the nested call, which stops the recursion after one level.
tl::expected<Url, UrlError> UrlBuilder::normalise(const bu::url_view_base& u, bool verify) {
  Url url;
  url.scheme_ = lower_ascii(u.scheme());
  const bool special = is_special(url.scheme_);
  if (special && !u.has_authority()) return tl::make_unexpected(UrlError::EmptyHost);

  if (u.has_userinfo()) {
    url.username_ = std::string(u.encoded_user());
    // An empty password is dropped, so "user:@host" and "user@host" get the same text.
    if (u.has_password() && !u.encoded_password().empty()) {
      url.password_ = std::string(u.encoded_password());
    }
  }

  switch (u.host_type()) {
    case bu::host_type::none:
      break;
    case bu::host_type::ipv4:
      url.host_ = ipv4_text(u.host_ipv4_address().to_uint());
      url.host_kind_ = HostKind::Ipv4;
      break;
    case bu::host_type::ipv6: {
      const auto raw = u.host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> bytes;
      std::copy(raw.begin(), raw.end(), bytes.begin());
      url.host_ = ipv6_text(bytes);
      url.host_kind_ = HostKind::Ipv6;
      break;
    }
    case bu::host_type::ipvfuture:
      return tl::make_unexpected(UrlError::InvalidIpv6Address);
    case bu::host_type::name: {
      // For other schemes the host stays as written, with its case and percent-encoding.
      if (!special) {
        url.host_ = std::string(u.encoded_host());
        if (!url.host_.empty()) url.host_kind_ = HostKind::Domain;
        break;
      }
      // Decoding comes before the checks so that they see the characters the host will be written
      // with: "EXAMPLE%2Ecom" becomes "example.com". A "%" that is left after decoding is refused
      // as a forbidden character.
      const std::string decoded = percent_decode(u.encoded_host());
      for (unsigned char c : decoded) {
        if (c >= 0x80) return tl::make_unexpected(UrlError::InternationalDomain);
      }
      std::string host = lower_ascii(decoded);
      if (host.empty()) return tl::make_unexpected(UrlError::EmptyHost);
      for (unsigned char c : host) {
        if (forbidden_domain_code_point(c)) {
          return tl::make_unexpected(UrlError::InvalidDomainCharacter);
        }
      }
      // "a.1" also takes this branch and fails as an invalid IPv4 address, not as a name.
      if (ends_in_number(host)) {
        auto v4 = parse_ipv4(host);
        if (!v4) return tl::make_unexpected(v4.error());
        url.host_ = std::move(*v4);
        url.host_kind_ = HostKind::Ipv4;
      } else {
        url.host_ = std::move(host);
        url.host_kind_ = HostKind::Domain;
      }
      break;
    }
  }
  if (special && url.host_.empty()) return tl::make_unexpected(UrlError::EmptyHost);

  // An empty port, as in "host:", is treated as absent.
  if (u.has_port() && !u.port().empty()) {
    std::uint32_t port = 0;
    for (char c : u.port()) {
      if (c < '0' || c > '9') return tl::make_unexpected(UrlError::InvalidPort);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so `port` never grows past 655359 and cannot overflow.
      if (port > 65535) return tl::make_unexpected(UrlError::InvalidPort);
    }
    // A scheme without a default compares unequal to every number, so its port is kept. For https,
    // "0443" reads as 443 and is dropped.
    if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
  }

  const std::string_view raw_path = u.encoded_path();
  // After an authority the path is empty or starts with "/". Boost.URL 1.81 lets a port with
  // non-digits run into a rootless path ("https://host:x"), whose text would name another host.
  if (u.has_authority() && !raw_path.empty() && raw_path.front() != '/') {
    return tl::make_unexpected(u.has_port() ? UrlError::InvalidPort : UrlError::InvalidSyntax);
  }
  if (u.has_authority() || special) {
    url.path_ = remove_dot_segments(raw_path);
    if (special && url.path_.empty()) url.path_ = "/";
  } else {
    // Without an authority the path may be opaque, as in "mailto:", so its dots are left alone.
    url.path_ = std::string(raw_path);
  }
  if (u.has_query()) url.query_ = std::string(u.encoded_query());
  if (u.has_fragment()) url.fragment_ = std::string(u.encoded_fragment());

  std::string& text = url.text_;
  text = url.scheme_ + ":";
  if (u.has_authority()) {
    text += "//";
    if (url.has_credentials()) {
      text += url.username_;
      if (url.password_) text += ":" + *url.password_;
      text += "@";
    }
    text += url.host_;
    if (url.port_) text += ":" + std::to_string(*url.port_);
  }
  text += url.path_;
  if (url.query_) text += "?" + *url.query_;
  if (url.fragment_) text += "#" + *url.fragment_;
  // Decoding can turn a host into one that reads differently when written plainly
  // ("0%2E0.0%2E0https" becomes "0.0.0.0https", which Boost.URL reads as an IPv4 host and a
  // path); a text that does not read back to itself is refused.
  if (verify) {
    // `reread` is a view into `text`, which must not change until the comparison is done.
    auto reread = bu::parse_uri(text);
    if (!reread) return tl::make_unexpected(UrlError::InvalidSyntax);
    auto again = normalise(*reread, false);
    if (!again || again->text_ != text) return tl::make_unexpected(UrlError::InvalidSyntax);
  }
  return url;
}

tl::expected<Url, UrlError> Url::parse(std::string_view text) {
  auto parsed = bu::parse_uri(text);
  if (!parsed) {
    // `parse_uri` requires a scheme. Text such as "/a/b" fails there but is a valid relative
    // reference, so it gets its own error.
    if (bu::parse_relative_ref(text)) return tl::make_unexpected(UrlError::RelativeUrlWithoutBase);
    return tl::make_unexpected(UrlError::InvalidSyntax);
  }
  return UrlBuilder::normalise(*parsed);
}

tl::expected<Url, UrlError> Url::join(std::string_view reference) const {
  auto ref = bu::parse_uri_reference(reference);
  if (!ref) return tl::make_unexpected(UrlError::InvalidSyntax);
  // The base is parsed again from the canonical text because `Url` keeps no Boost.URL object.
  auto base = bu::parse_uri(text_);
  if (!base) return tl::make_unexpected(UrlError::InvalidSyntax);
  bu::url resolved;
  if (!bu::resolve(*base, *ref, resolved)) return tl::make_unexpected(UrlError::InvalidSyntax);
  return UrlBuilder::normalise(resolved);
}

}  // namespace platform::url
