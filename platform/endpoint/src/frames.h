// A reader of decrypted QUIC packet payloads that finds STOP_SENDING frames. ngtcp2 0.12
// acts on a peer's STOP_SENDING (it resets the stream) but neither calls back nor keeps the
// code, so the send half learns of it here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace platform::endpoint::detail {

// Calls `found(stream_id, code)` for every STOP_SENDING frame in `payload`. Stops quietly at
// anything it does not understand: ngtcp2 judges the packet itself.
void scan_stop_sending(std::span<const std::uint8_t> payload,
                       const std::function<void(std::int64_t, std::uint64_t)>& found);

}  // namespace platform::endpoint::detail
