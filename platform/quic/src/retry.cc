/*
 * Checks a client's address without storing anything about it. write_retry puts the client's first
 * destination id into a token bound to its address and our new id. When the next Initial brings
 * the token back, verify_retry_token recovers that first id and set_original_ids records it for
 * the connection. Making and verifying a token need the same secret and clock.
 */
#include "platform/quic/retry.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <array>

#include "platform/quic/tls.h"

namespace platform::quic {

bool carries_retry_token(const ngtcp2_pkt_hd& hd) {
  // Length first: without a token there is no byte to read.
  return hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::optional<ngtcp2_cid> verify_retry_token(std::span<const std::uint8_t> secret,
                                             const ngtcp2_pkt_hd& hd, const Address& from) {
  if (!carries_retry_token(hd)) return std::nullopt;
  Address remote = from;
  const ngtcp2_addr addr = remote.addr();
  ngtcp2_cid original;
  // hd.dcid stands where write_retry passed scid, because the client now addresses the id the
  // Retry named.
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, secret.data(),
                                       secret.size(), hd.version, addr.addr, addr.addrlen, &hd.dcid,
                                       kRetryTokenLifetime, now_ns()) != 0) {
    return std::nullopt;
  }
  return original;
}

void set_original_ids(const ngtcp2_pkt_hd& hd, const std::optional<ngtcp2_cid>& retried_from,
                      ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  if (retried_from) {
    params.original_dcid = *retried_from;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // Copies only the pointer and length, so the token's bytes must outlive the use of settings.
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
}

std::size_t write_retry(std::span<const std::uint8_t> secret, const ngtcp2_pkt_hd& hd,
                        const Address& to, const ngtcp2_cid& scid, std::span<std::uint8_t> out) {
  // The token carries the client's first destination id, which must be long enough for it.
  if (hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return 0;
  Address remote = to;
  const ngtcp2_addr addr = remote.addr();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto token_len =
      ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), hd.version,
                                         addr.addr, addr.addrlen, &scid, &hd.dcid, now_ns());
  if (token_len < 0) return 0;
  // The client's source id becomes the Retry's destination; its first destination id goes in only
  // for the integrity tag.
  const auto n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(token_len));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace platform::quic
