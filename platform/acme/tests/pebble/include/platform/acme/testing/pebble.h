// Test fixture: the real pebble ACME server with pebble-challtestsrv answering its DNS with
// 127.0.0.1, both on free loopback ports, stopped by the destructor. pebble's own listener
// certificate is made here; SSL_CERT_FILE names it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/acme/acme.h"

namespace platform::acme::testing {

// A loopback port that was free a moment ago (TCP and UDP).
std::uint16_t free_port();

// Waits short enough for pebble with PEBBLE_VA_NOSLEEP: retries, polls and clock re-reads in
// tens of milliseconds.
void use_short_waits(AcmeConfig& config);

struct PebbleOptions {
  std::uint16_t tls_port = 0;  // where pebble's validator connects for tls-alpn-01
  std::vector<std::pair<std::string, std::string>> environment;
  // Set, these ports are used instead of free ones: a restarted server at the same address.
  std::uint16_t port = 0;
  std::uint16_t management_port = 0;
};

class Pebble {
 public:
  // Starts both processes and waits until they accept connections; throws on failure.
  Pebble(const std::filesystem::path& dir, PebbleOptions options);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string directory_url() const;
  std::uint16_t port() const { return port_; }
  std::uint16_t management_port() const { return management_port_; }
  // Where pebble's issuing root is served (its management port).
  std::string root_url() const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t management_port_ = 0;
  pid_t pebble_ = -1;
  pid_t dns_ = -1;
};

}  // namespace platform::acme::testing
