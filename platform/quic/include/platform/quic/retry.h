// Stateless Retry: a listener past its threshold of open handshakes answers an Initial with a
// Retry whose token shows, when the client comes back with it, that the client receives at its
// address. The tokens are keyed by a secret that lives as long as the listener.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <span>

#include "platform/quic/datagrams.h"

namespace platform::quic {

inline constexpr std::uint64_t kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// Whether the Initial `hd` carries a token of ours from a Retry (valid or not).
bool carries_retry_token(const ngtcp2_pkt_hd& hd);

// The destination id of the client's first Initial, when `hd` carries a valid, unexpired Retry
// token made for `from`; nothing otherwise.
std::optional<ngtcp2_cid> verify_retry_token(std::span<const std::uint8_t> secret,
                                             const ngtcp2_pkt_hd& hd, const Address& from);

// Writes into `out` a Retry for the Initial `hd` that came from `to`, naming `scid` as our new
// id: its length, or 0 when none can be made (a client id too short to carry).
std::size_t write_retry(std::span<const std::uint8_t> secret, const ngtcp2_pkt_hd& hd,
                        const Address& to, const ngtcp2_cid& scid, std::span<std::uint8_t> out);

// Sets up a server connection for the Initial `hd`: the client's original destination id and,
// when it came back with a token (`retried_from`, from verify_retry_token), the id our Retry
// named and the token itself.
void set_original_ids(const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& retried_from,
                      ngtcp2_settings& settings, ngtcp2_transport_params& params);

}  // namespace platform::quic
