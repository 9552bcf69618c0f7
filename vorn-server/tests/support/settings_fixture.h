// Settings texts shared by the settings tests.
#pragma once

#include <filesystem>
#include <string>

namespace vorn::server::testing {

// A [server] table that passes every check: HTTPS with manual certificates, the embedded relay
// with QUIC address discovery, the Pkarr endpoint and one advertised relay and Pkarr server.
// `extra` is appended inside the [server] table, before its sub-tables.
std::string full_server_settings(const std::string& extra = "");

// `rooms = "managed"` followed by `body`.
std::string managed(const std::string& body);

// The examples/ directory of the source tree.
std::filesystem::path examples_directory();

}  // namespace vorn::server::testing
