/*
 * Turns nodes of a parsed TOML tree into typed values, or into a ReadError made of a message and a
 * source position. The scalar readers test the node's kind first and hand a mismatch to
 * invalid_type, which takes its wording from describe; bad ranges and bad address text go through
 * fail instead. Addresses are accepted in numeric form only, so no name is ever looked up. No
 * state is kept between calls. wipe_strings alone changes the tree, so it has to run after the
 * last read, while without_excerpts works on parser messages rather than on nodes.
 */
#include "config_reader.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

namespace vorn::server::reader {

Position position_of(const toml::node& node) {
  const auto& begin = node.source().begin;
  return {begin.line, begin.column};
}

Position position_of(const toml::key& key) {
  const auto& begin = key.source().begin;
  return {begin.line, begin.column};
}

ReadError located(ReadError error, const toml::node& node) {
  // An error passes through here once per enclosing list or record on its way out, so overwriting
  // a known position would move the report from the bad value to its container.
  if (!error.position.known()) error.position = position_of(node);
  return error;
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

tl::unexpected<ReadError> invalid_type(const toml::node& node, std::string_view expected) {
  // An integer 5 where text is wanted gives "invalid type: integer `5`, expected a string".
  return fail(fmt::format("invalid type: {}, expected {}", describe(node), expected),
              position_of(node));
}

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  // The pointers refer to the table's own keys and nodes, so the result is usable only while the
  // table lives and keeps its entries.
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  // read_record stops at its first failing entry, so this order makes the reported error the
  // earliest one in the text. Keys without a position compare equal at 0:0 and keep their order by
  // name, thanks to the stable sort.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

Read<platform::crypto::SecretString> read_secret(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return platform::crypto::SecretString(node.as_string()->get());
    // A secret typed without quotes, such as 123456, parses as an integer, and describe would
    // print it. The default branch can use invalid_type because the remaining kinds are described
    // by a word alone.
    case toml::node_type::boolean:
      return fail("invalid type: boolean, expected a string", position_of(node));
    case toml::node_type::floating_point:
      return fail("invalid type: float, expected a string", position_of(node));
    case toml::node_type::integer:
      return fail("invalid type: integer, expected a string", position_of(node));
    default:
      return invalid_type(node, "a string");
  }
}

Read<std::filesystem::path> read_path(const toml::node& node) {
  if (const auto* s = node.as_string()) return std::filesystem::path(s->get());
  return invalid_type(node, "a path string");
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean");
}

Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max,
                                  std::string_view what) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return invalid_type(node, what);
  const std::int64_t value = integer->get();
  // The sign is tested before the cast, which would turn -1 into the largest 64-bit value. With a
  // max of 65535, 65535 passes and 70000 fails. With UINT64_MAX the upper test never fails,
  // because a TOML integer is signed and ends at 9223372036854775807.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", value, what),
                position_of(node));
  }
  return static_cast<std::uint64_t>(value);
}

namespace {

// One address family's text form; `Bytes` is the address's byte array.
template <int Family, class Bytes>
std::optional<Bytes> parse_address_bytes(std::string_view text) {
  constexpr std::size_t kMaxText = Family == AF_INET ? 15 : 45;
  // inet_pton would stop at a NUL and accept what precedes it.
  if (text.empty() || text.size() > kMaxText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A string_view need not end in a NUL but inet_pton needs one; the spare zeroed byte supplies it
  // even at full length.
  char buffer[kMaxText + 1] = {};
  std::memcpy(buffer, text.data(), text.size());
  Bytes bytes{};
  if (inet_pton(Family, buffer, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  using Bytes = boost::asio::ip::address_v4::bytes_type;
  if (auto bytes = parse_address_bytes<AF_INET, Bytes>(text)) {
    return IpAddress(boost::asio::ip::address_v4(*bytes));
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  using Bytes = boost::asio::ip::address_v6::bytes_type;
  if (auto bytes = parse_address_bytes<AF_INET6, Bytes>(text)) {
    return IpAddress(boost::asio::ip::address_v6(*bytes));
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_ipv6(text);
  return parse_ipv4(text);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach at most 99999, so the sum below cannot overflow and one range test at the
  // end is enough. "00080" gives 80, "0" gives 0 and "65536" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::optional<IpAddress> ip;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // For "[::1]:443" close is 4, the address is the three characters from 1, and the port starts
    // at 6. The size test comes first so that text[close + 1] stays in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    ip = parse_ipv6(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Splitting at the first colon leaves "::1:443" with an empty address, which parse_ipv4
    // refuses; IPv6 therefore needs its brackets here.
    ip = parse_ipv4(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto number = parse_port(port);
  if (!ip || !number) return std::nullopt;
  return SocketAddress{*ip, *number};
}

}  // namespace

Read<IpAddress> read_ip_address(const toml::node& node) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "IP address");
  if (auto ip = parse_ip(s->get())) return *ip;
  return fail("invalid IP address syntax", position_of(node));
}

Read<SocketAddress> read_socket_address(const toml::node& node) {
  const auto* s = node.as_string();
  if (s == nullptr) return invalid_type(node, "socket address");
  if (auto address = parse_socket_address(s->get())) return *address;
  return fail("invalid socket address syntax", position_of(node));
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(keys));
}

std::string length_message(std::size_t got, std::string_view record, std::size_t fields) {
  // A one-element array for a two-field record Qad gives "invalid length 1, expected struct Qad
  // with 2 elements".
  return fmt::format("invalid length {}, expected struct {} with {} element{}", got, record, fields,
                     fields == 1 ? "" : "s");
}

void wipe_strings(toml::node& node) {
  if (auto* s = node.as_string()) {
    platform::crypto::wipe(s->get());
  } else if (auto* array = node.as_array()) {
    for (toml::node& item : *array) wipe_strings(item);
  } else if (auto* table = node.as_table()) {
    for (auto&& [key, value] : *table) wipe_strings(value);
  }
}

std::string without_excerpts(std::string_view message) {
  std::string text(message);
  // "expected 'true', saw 'tri'": everything from "saw" on repeats the input.
  for (std::string_view marker : {", saw ", " saw "}) {
    if (const auto at = text.find(marker); at != std::string::npos) {
      // The longer marker is tried first so that its comma goes too: "expected 'true', saw 'tri'"
      // becomes "expected 'true'".
      text.erase(at);
      break;
    }
  }
  // "'12abc' could not be interpreted as a value", "'9999...' is not representable in 64
  // bits", "interpret '...' as a value", "unknown escape sequence '\q'".
  const auto open = text.find('\'');
  if (open != std::string::npos) {
    const auto close = text.find('\'', open + 1);
    const std::string_view before = std::string_view(text).substr(0, open);
    // The words before the quote tell input from grammar: the 'true' in "expected 'true'" matches
    // none of these endings and stays, while "integer: '12abc' could" becomes "integer: the value
    // could".
    const bool value_excerpt =
        close != std::string::npos &&
        (before.ends_with(": ") || before.ends_with("interpret ") || before.ends_with("sequence "));
    if (value_excerpt) {
      // Decided before the replace, because `before` is a view into the text that the replace
      // changes.
      const bool drop = before.ends_with("sequence ");
      text.replace(open, close - open + 1, drop ? "" : "the value");
      // "escape sequence '\x' is not supported": do not leave two spaces where it stood.
      if (drop && open < text.size() && text[open] == ' ') text.erase(open - 1, 1);
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
  }
  return text;
}

}  // namespace vorn::server::reader
