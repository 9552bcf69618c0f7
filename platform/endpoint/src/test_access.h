// Reaches into an endpoint's internals, for tests that must present other certificates.
#pragma once

#include "core.h"

namespace platform::endpoint::detail {

struct TestAccess {
  static Core& core(const Endpoint& e) { return *e.handle_->core; }
  // Outgoing connections of `e` present `cred` (owned from now on) instead of its identity.
  static void set_client_credentials(const Endpoint& e, gnutls_certificate_credentials_t cred) {
    std::lock_guard lock(core(e).mu);
    core(e).tls->set_client_credentials(cred);
  }
  // Datagrams that reached a shard through another shard's socket.
  static std::uint64_t forwarded(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) n += s->forwarded_in.load();
    return n;
  }
  // Connection deadlines the endpoint's timers found due.
  static std::uint64_t deadlines_expired(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) n += s->deadlines_expired.load();
    return n;
  }
  // Retry packets the endpoint sent.
  static std::uint64_t retries(const Endpoint& e) {
    std::uint64_t n = 0;
    for (auto& s : core(e).shards) n += s->retries_sent.load();
    return n;
  }
};

}  // namespace platform::endpoint::detail
