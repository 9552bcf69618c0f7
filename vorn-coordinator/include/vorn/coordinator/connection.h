// The control connection task: one per QUIC connection the host accepts. It finishes the
// handshake, waits for the client's control stream and its session opening, hands the opening
// to the coordinator, then moves frames both ways until the session or the connection ends.
// It owns no live state: it reaches the coordinator only through its CoordinatorHandle and
// hears from it through the outgoing queue, the terminal-reason slot and the token it handed
// over. Each task runs on its connection's endpoint shard, the thread that handles the
// connection's packets, so its reads, writes and timers never cross threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/crypto/secure.h"
#include "platform/endpoint/endpoint.h"
#include "platform/net/source.h"
#include "platform/runtime/semaphore.h"
#include "vorn/coordinator/command_rate.h"
#include "vorn/coordinator/link.h"
#include "vorn/core/control.h"
#include "vorn/core/identifier.h"
#include "vorn/proto/server_message.h"
#include "vorn/proto/wire.h"

namespace vorn::coordinator {

// The one application protocol the host accepts.
inline constexpr std::string_view kControlAlpn = "vorn/control/0";

// Close reasons, all with application error code 0.
inline constexpr std::uint64_t kControlCloseCode = 0;
inline constexpr std::string_view kStreamUnavailable = "control stream unavailable";
inline constexpr std::string_view kOpeningRequired = "session opening required";
inline constexpr std::string_view kSessionEnded = "control session ended";

// How long a connection may take at each step. The defaults are the production values; tests
// shorten them.
struct ConnectionTimeouts {
  std::chrono::milliseconds stream_open{std::chrono::seconds(15)};  // client opens its stream
  std::chrono::milliseconds opening{std::chrono::seconds(15)};      // the whole first message
  std::chrono::milliseconds frame_write{std::chrono::seconds(5)};   // each outgoing frame
  std::chrono::milliseconds finish{std::chrono::seconds(1)};        // peer reads up to our FIN
  // Not a time: what the connection's outgoing queue may hold before the client is cut.
  std::size_t outgoing_budget = kOutgoingBudget;
  // Nor this: how fast the session's requests are read.
  CommandRate command_rate;
};

// Memory for control messages still being received, one budget for the whole process. A
// connection draws what its next frame needs before reading it and gives it back once the
// message is decoded or the connection ends; while the budget cannot give it, the connection
// reads nothing more, so QUIC flow control holds its sender. Messages that fit in one frame
// draw first from a reserve of their own, so partial large messages holding the rest cannot
// stall ordinary commands. A copyable handle; every call is safe from any thread.
class ReassemblyBudget {
 public:
  // `bytes` in all; never less than one largest message plus the reserve.
  explicit ReassemblyBudget(std::size_t bytes);

  enum class Use {
    whole,    // a message in one frame
    partial,  // a frame of a message that takes several
  };
  // The permit at once, or nothing when the budget cannot give it now (or others wait first).
  std::optional<platform::runtime::Permit> try_draw(std::size_t bytes, Use use) const;
  // Waits until the budget can give it.
  boost::asio::awaitable<platform::runtime::Permit> draw(std::size_t bytes, Use use) const;

  std::size_t total() const { return reserve_.total() + partial_.total(); }
  // Bytes drawn and not given back.
  std::size_t held() const;

 private:
  platform::runtime::Semaphore reserve_;
  platform::runtime::Semaphore partial_;
};

// What a host gives each connection by default: a few largest messages, and a budget's worth of
// commands.
inline constexpr std::size_t kReassemblyBudget = std::size_t{128} << 20;

// One connection's message being received and the budget it holds for it.
struct Reassembly {
  ReassemblyBudget budget;
  platform::crypto::SecureBytes buffer;
  platform::runtime::Permit held;  // covers buffer.capacity()
};

// What one read_frame gave.
struct FrameRead {
  enum class Kind {
    request,             // a complete, valid message
    end_of_stream,       // the client finished its stream at a frame boundary
    protocol_violation,  // a bad frame, message or request, or the stream ending mid-frame
    transport_failure,   // connection lost, stream reset, connection closed
  };
  Kind kind = Kind::end_of_stream;
  std::optional<core::ClientRequest> request;  // set for Kind::request
};

// Reads frames until one message is complete, then decodes and validates it. Each frame is
// received straight into the message buffer once the budget covers it; the buffer is wiped
// before release; a length above the frame limit is refused before anything is allocated.
boost::asio::awaitable<FrameRead> read_frame(platform::endpoint::RecvStream& recv,
                                             Reassembly& reassembly);

// Adds the frames of one queued message, event or opening reply to `batch` exactly as the
// connection writes them, taking the item's message; a Finish adds nothing. An error (a
// message too large to send) adds nothing.
tl::expected<void, proto::FrameError> append_outbound_frames(proto::FrameBatch& batch,
                                                             OutboundItem& item);

// Writes a batch of frames: in one go when the peer's flow-control credit already covers it,
// otherwise frame by frame, each frame that has to wait for credit bounded by `frame_timeout`.
// False when a write failed or took too long.
boost::asio::awaitable<bool> write_frames(platform::endpoint::SendStream& send,
                                          const proto::FrameBatch& batch,
                                          std::chrono::milliseconds frame_timeout);

// Converts, frames and writes one message as above. False when encoding or a write failed or
// took too long.
boost::asio::awaitable<bool> write_message(platform::endpoint::SendStream& send,
                                           proto::ServerMessage message,
                                           std::chrono::milliseconds frame_timeout);

// Connections without a session, counted per source (an IPv4 address, or an IPv6 /64: what
// one subscriber usually holds), so one sender cannot take every opening slot. No cap in all:
// the openings semaphore is that cap, and it makes a connection wait rather than refusing it.
std::shared_ptr<platform::net::SourceLimiter> opening_sources(std::size_t per_source);

// A connection's hold on the opening allowance until its session is open.
struct OpeningHold {
  platform::runtime::Permit slot;
  platform::net::SourceLimiter::Slot source;
  void release() {
    slot.release();
    source = {};
  }
};

// What every connection task of one host draws from.
struct ConnectionShares {
  // Connections that have arrived and have no open session: all of them, and per source.
  platform::runtime::Semaphore openings;
  std::shared_ptr<platform::net::SourceLimiter> sources;
  ReassemblyBudget reassembly;
};

// The task body the host spawns for each incoming connection. Connections without an open
// session share the permits of `shares.openings`: the task waits for one before it takes the
// connection from the endpoint, so a waiting peer stays counted by the endpoint's pending cap
// and the connections without a session stay bounded in number. A source that already holds
// its share of them is refused at once.
boost::asio::awaitable<void> run_connection(platform::endpoint::Incoming incoming,
                                            CoordinatorHandle handle, std::uint64_t connection_id,
                                            ConnectionTimeouts timeouts, ConnectionShares shares);

// Everything after the handshake, inside the connection's span. `opening` is returned once the
// session is open (or the task ends before that).
boost::asio::awaitable<void> serve_connection(platform::endpoint::Connection connection,
                                              CoordinatorHandle handle, std::uint64_t connection_id,
                                              core::DeviceId device_id, platform::log::Span span,
                                              ConnectionTimeouts timeouts, OpeningHold opening,
                                              ReassemblyBudget reassembly);

}  // namespace vorn::coordinator
