// Settings texts shared by the settings tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::server::testing {

// A [server] table that passes every check: HTTPS with manual certificates, the embedded relay
// with QUIC address discovery, the Pkarr endpoint and one advertised relay and Pkarr server.
// `extra` is appended inside the [server] table, before its sub-tables.
std::string full_server_settings(const std::string& extra = "");

// `rooms = "managed"` followed by `body`.
std::string managed(const std::string& body);

// A loopback port nothing listens on right now (TCP or UDP), for settings that need a fixed one.
std::uint16_t free_loopback_port(bool tcp);

// The examples/ directory of the source tree.
std::filesystem::path examples_directory();

}  // namespace vorn::server::testing
