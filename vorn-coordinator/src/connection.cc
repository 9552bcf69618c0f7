// The control connection task: stream and opening waits, the session loop, framing both ways.
#include "vorn/coordinator/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "coordinator_internal.h"
#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"
#include "vorn/proto/decode.h"
#include "vorn/proto/wire.h"

namespace vorn::coordinator {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace rt = platform::runtime;
namespace log = platform::log;
using platform::crypto::SecureBytes;

constexpr std::string_view kTarget = "vorn_coordinator::connection";

FrameRead read_outcome(FrameRead::Kind kind) { return FrameRead{kind, std::nullopt}; }

// A stream that ended inside a frame is the client's fault; anything else is the transport's.
FrameRead::Kind classify(const ep::ReadError& error) {
  if (std::holds_alternative<ep::FinishedEarly>(error)) return FrameRead::Kind::protocol_violation;
  return FrameRead::Kind::transport_failure;
}

// What the receive half of the control stream needs across select rounds. The background read
// shares it, so an aborted connection task cannot leave the read with dangling state.
struct ReadSide {
  ep::RecvStream recv;
  Reassembly reassembly;
};

asio::awaitable<FrameRead> read_shared(std::shared_ptr<ReadSide> side) {
  co_return co_await read_frame(side->recv, side->reassembly);
}

// Drops the message half received and what it held of the budget.
void release(Reassembly& reassembly) {
  reassembly.buffer.release();
  reassembly.held.release();
}

// The reserve for messages in one frame: an eighth, and at least one largest frame.
std::size_t reserve_share(std::size_t bytes) {
  return std::max<std::size_t>(bytes / 8, proto::MAX_FRAME_PAYLOAD);
}

// Whether the handshake reply has been written. Reading stops apart from this: a violation
// before the reply still lets the reply go first, so the stream begins with it.
enum class Phase { opening, open };

// One round's outgoing wait: the queue alone while opening; afterwards the terminal reason,
// then the token, then the queue, in that order on every wake-up.
struct Outgoing {
  enum class Kind { item, terminal, end };
  Kind kind = Kind::end;
  std::optional<OutboundItem> item;
  proto::SessionEndReason reason = proto::SessionEndReason::Unrecognized;
};

struct OutgoingSource {
  Phase phase;
  OutgoingReceiver* queue;
  TerminalReceiver* terminal;
  const rt::CancellationToken* token;

  std::optional<Outgoing> poll(const rt::Waker& waker) const {
    if (phase != Phase::opening) {
      if (auto changed = terminal->poll_changed(waker)) {
        if (!changed->has_value()) return Outgoing{};  // every slot sender is gone
        const TerminalReason reason = *terminal->borrow_and_update();
        if (!reason) {
          log::error(kTarget, "terminal reason is set");
          std::abort();
        }
        return Outgoing{Outgoing::Kind::terminal, std::nullopt, *reason};
      }
      if (token->poll_cancelled(waker)) return Outgoing{};
    }
    if (auto next = queue->poll_recv(waker)) {
      if (!*next) return Outgoing{};  // closed and drained
      return Outgoing{Outgoing::Kind::item, std::move(*next), {}};
    }
    return std::nullopt;
  }
};

// How much one write may carry: a few dozen items, and about one frame's worth of bytes (a
// batch is closed once it reaches this, so one large message still goes alone).
constexpr std::size_t kBatchItems = 64;
constexpr std::size_t kBatchBytes = proto::MAX_FRAME_PAYLOAD;

// The items that leave in one write: the one the wait gave, then whatever is already queued
// behind it, each taken with the checks a fresh round would make, so a terminal reason or the
// token still stops what follows exactly where it would have.
struct Batch {
  proto::FrameBatch frames;
  std::optional<std::uint64_t> opened_session;  // an opening reply is among the frames
  bool stop = false;                            // a Finish, or a message that cannot be sent
  std::optional<Outgoing> after;                // a terminal reason or the end, seen while taking
};

Batch take_batch(OutboundItem first, Phase phase, OutgoingReceiver* queue,
                 TerminalReceiver* terminal, const rt::CancellationToken* token) {
  Batch batch;
  const rt::Waker waker;  // polled with only; nothing waits on it
  OutboundItem item = std::move(first);
  for (std::size_t taken = 1;; ++taken) {
    if (std::holds_alternative<OutboundItem::Finish>(item.value)) {
      batch.stop = true;
      break;
    }
    if (!append_outbound_frames(batch.frames, item)) {
      batch.stop = true;
      break;
    }
    if (auto* opened = std::get_if<OutboundItem::OpenedReply>(&item.value)) {
      batch.opened_session = opened->session_id;
      // What follows the reply is polled by the rules of an open session.
      if (phase == Phase::opening) phase = Phase::open;
    }
    if (taken == kBatchItems || batch.frames.size() >= kBatchBytes) break;
    auto more = OutgoingSource{phase, queue, terminal, token}.poll(waker);
    if (!more) break;
    if (more->kind != Outgoing::Kind::item) {
      batch.after = std::move(*more);
      break;
    }
    item = std::move(*more->item);
  }
  return batch;
}

// The stream's direct way (see DirectWriter): open while the session loop waits with an empty
// queue, in an open session with no terminal reason, and shut again as soon as it wakes.
class ParkedWriter final : public DirectWriter {
 public:
  void open(ep::SendStream& send, const TerminalReceiver& terminal) {
    send_ = &send;
    terminal_ = &terminal;
  }
  void shut() override { send_ = nullptr; }

  bool write_event(const proto::EncodedEvent& event, std::uint64_t sequence) override {
    // A terminal reason the task has not seen yet goes before anything still to come.
    if (send_ == nullptr || terminal_->has_changed()) return false;
    // The stream copies the frames at once, so one buffer per thread serves every session.
    thread_local proto::FrameBatch frames;
    frames.clear();
    if (!event.append_frames(frames, sequence)) return false;
    return send_->try_write(frames.bytes());
  }

 private:
  ep::SendStream* send_ = nullptr;
  const TerminalReceiver* terminal_ = nullptr;
};

// Shuts the way when the wait ends, however it ends.
struct OpenWhileWaiting {
  ParkedWriter& writer;
  ~OpenWhileWaiting() { writer.shut(); }
};

// What the session loop works with once the opening is handed over.
struct Control {
  ep::SendStream send;
  std::shared_ptr<ReadSide> read_side;
  OutgoingReceiver outgoing;
  TerminalReceiver terminal;
  rt::CancellationToken cancel;
  std::shared_ptr<ParkedWriter> direct;
  CommandPacer pacer;
  Phase phase = Phase::opening;
  bool reading = true;
  std::uint64_t session_id = 0;
  // Set while the session is over its rate: nothing more is read until it passes.
  std::optional<rt::Deadline> paced = std::nullopt;
};

// Ready once a paced session may be read again; never while it is not paced.
struct PaceEnd {
  std::optional<rt::Deadline>* paced;
  std::optional<std::monostate> poll(const rt::Waker& waker) const {
    if (!*paced) return std::nullopt;
    return (*paced)->poll(waker);
  }
};

// Steps 1 to 5: the control stream, the opening and its hand-over. Apart from the session loop,
// so that what they need is not held for as long as the session lasts. Nothing when the
// connection is done with.
asio::awaitable<std::optional<Control>> open_control(
    ep::Connection& connection, CoordinatorHandle& handle, std::uint64_t connection_id,
    const core::DeviceId& device_id, const log::Span& span, const ConnectionTimeouts& timeouts,
    ReassemblyBudget reassembly) {
  // 1. The control stream.
  auto stream = co_await rt::with_timeout(connection.accept_bi(), timeouts.stream_open);
  if (!stream || !*stream) {
    log::debug(kTarget, "control stream not opened", {}, &span);
    connection.close(kControlCloseCode, kStreamUnavailable);
    co_return std::nullopt;
  }
  ep::SendStream send = std::move((*stream)->send);
  auto read_side = std::make_shared<ReadSide>(
      ReadSide{std::move((*stream)->recv), Reassembly{std::move(reassembly), {}, {}}});

  // 2. What the coordinator will hold clones of.
  auto [outgoing_sender, outgoing] = make_outgoing_queue(timeouts.outgoing_budget);
  auto [terminal_sender, terminal] = rt::make_watch<TerminalReason>(std::nullopt);
  rt::CancellationToken cancel;
  auto direct = std::make_shared<ParkedWriter>();

  // 3. The opening, however many frames it takes, within one bound.
  auto first = co_await rt::with_timeout(read_shared(read_side), timeouts.opening);
  if (!first || first->kind != FrameRead::Kind::request ||
      !std::holds_alternative<core::SessionOpening>(*first->request)) {
    log::debug(kTarget, "session opening not received", {}, &span);
    connection.close(kControlCloseCode, kOpeningRequired);
    release(read_side->reassembly);
    co_return std::nullopt;
  }

  // 4-5. Hand-over; the task keeps no sender of its own queue or slot.
  {
    ConnectionLink link{span, std::move(outgoing_sender), std::move(terminal_sender), cancel,
                        connection.executor(), direct};
    auto sent =
        co_await handle.open_session(std::get<core::SessionOpening>(std::move(*first->request)),
                                     connection_id, device_id, std::move(link));
    if (!sent) {
      auto returned = std::move(sent.error());
      reject_session(returned.link, proto::SessionRejectReason::ServerUnavailable);
    }
  }
  first.value().request.reset();
  co_return Control{std::move(send),   std::move(read_side),
                    std::move(outgoing), std::move(terminal),
                    std::move(cancel), std::move(direct),
                    CommandPacer(timeouts.command_rate)};
}

// A wake-up of the outgoing side: the item, whatever is queued behind it, and a terminal
// reason seen on the way. False once the loop ends.
asio::awaitable<bool> write_outgoing(Outgoing& out, Control& c, OpeningHold& opening,
                                     const ConnectionTimeouts& timeouts) {
  if (out.kind == Outgoing::Kind::item) {
    Batch batch = take_batch(std::move(*out.item), c.phase, &c.outgoing, &c.terminal, &c.cancel);
    bool running = true;
    if (!batch.frames.empty()) {
      running = co_await write_frames(c.send, batch.frames, timeouts.frame_write);
    }
    if (running && batch.opened_session && c.phase == Phase::opening) {
      c.phase = Phase::open;
      c.session_id = *batch.opened_session;
      opening.release();
    }
    if (batch.stop) running = false;
    if (!running || !batch.after) co_return running;
    out = std::move(*batch.after);
  }
  if (out.kind == Outgoing::Kind::terminal) {
    // Named, not a braced temporary: g++ 12 destroys those inside co_await twice.
    proto::ServerMessage closed{proto::ServerMessage::Closed{out.reason}};
    co_await write_message(c.send, std::move(closed), timeouts.frame_write);
  }
  co_return false;
}

// A frame read by the background read, passed on to the coordinator. False once the loop
// ends.
asio::awaitable<bool> pass_on(FrameRead& read, Control& c, CoordinatorHandle& handle,
                              std::uint64_t connection_id) {
  switch (read.kind) {
    case FrameRead::Kind::request:
      if (c.phase == Phase::open && std::holds_alternative<core::SessionAction>(*read.request)) {
        auto& action = std::get<core::SessionAction>(*read.request);
        // The sender is held back, not the readers of what it sends: past its rate the session
        // is read no further for a while, and QUIC flow control stops its sender meanwhile.
        if (auto until = c.pacer.charge(c.pacer.cost(action), CommandPacer::Clock::now())) {
          c.paced.emplace(co_await asio::this_coro::executor, *until);
        }
        co_await handle.session_action(connection_id, c.session_id, std::move(action));
      } else {
        co_await handle.protocol_violation(connection_id);
        c.reading = false;
      }
      break;
    case FrameRead::Kind::protocol_violation:
      co_await handle.protocol_violation(connection_id);
      c.reading = false;
      break;
    case FrameRead::Kind::end_of_stream:
    case FrameRead::Kind::transport_failure:
      co_return false;
  }
  co_return true;
}

}  // namespace

std::size_t outbound_weight(const OutboundItem& item) {
  // A reply is encoded only when written, so its size is not known here: a server message of
  // the control protocol is a few hundred bytes at most, an opened reply more. An event's
  // encoding is shared, its size known.
  struct Weigh {
    std::size_t operator()(const OutboundItem::Message&) const { return 256; }
    std::size_t operator()(const OutboundItem::Event& e) const { return 16 + e.event->size(); }
    std::size_t operator()(const OutboundItem::OpenedReply&) const { return 4096; }
    std::size_t operator()(const OutboundItem::Finish&) const { return 1; }
  };
  return std::visit(Weigh{}, item.value);
}

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue(std::size_t budget) {
  return rt::make_weighted_queue<OutboundItem>(budget, outbound_weight);
}

ReassemblyBudget::ReassemblyBudget(std::size_t bytes)
    : reserve_(reserve_share(bytes)),
      partial_(std::max<std::size_t>(bytes - std::min(bytes, reserve_share(bytes)),
                                     proto::MAX_MESSAGE_SIZE)) {}

std::optional<rt::Permit> ReassemblyBudget::try_draw(std::size_t bytes, Use use) const {
  if (use == Use::whole) {
    if (auto permit = reserve_.try_acquire(bytes)) return permit;
  }
  return partial_.try_acquire(bytes);
}

asio::awaitable<rt::Permit> ReassemblyBudget::draw(std::size_t bytes, Use use) const {
  if (use == Use::whole) co_return co_await reserve_.acquire(bytes);
  co_return co_await partial_.acquire(bytes);
}

std::size_t ReassemblyBudget::held() const {
  return total() - reserve_.available() - partial_.available();
}

std::shared_ptr<platform::net::SourceLimiter> opening_sources(std::size_t per_source) {
  return platform::net::SourceLimiter::create(
      {std::max<std::size_t>(per_source, 1), std::numeric_limits<std::size_t>::max()});
}

asio::awaitable<FrameRead> read_frame(ep::RecvStream& recv, Reassembly& reassembly) {
  SecureBytes& buffer = reassembly.buffer;
  for (;;) {
    std::array<std::uint8_t, proto::FRAME_HEADER_SIZE> header{};
    auto got = co_await recv.read_exact(header);
    if (!got) {
      const auto* early = std::get_if<ep::FinishedEarly>(&got.error());
      if (early != nullptr && early->bytes_read == 0) {
        release(reassembly);
        co_return read_outcome(FrameRead::Kind::end_of_stream);
      }
      co_return read_outcome(classify(got.error()));
    }
    auto decoded = proto::decode_frame_header(header);
    if (!decoded) co_return read_outcome(FrameRead::Kind::protocol_violation);
    auto capacity = proto::reassembly_capacity(buffer, decoded->length);
    if (!capacity) co_return read_outcome(FrameRead::Kind::protocol_violation);

    // The budget covers the buffer's capacity. Under pressure the buffer grows by this frame
    // alone, and the wait for it leaves the rest of the frame unread.
    const std::size_t needed = buffer.size() + decoded->length;
    if (*capacity > buffer.capacity()) {
      const auto use = !decoded->more && buffer.empty() ? ReassemblyBudget::Use::whole
                                                        : ReassemblyBudget::Use::partial;
      auto drawn = reassembly.budget.try_draw(*capacity - buffer.capacity(), use);
      if (!drawn && needed < *capacity) {
        *capacity = needed;
        drawn = reassembly.budget.try_draw(needed - buffer.capacity(), use);
      }
      if (!drawn) drawn = co_await reassembly.budget.draw(needed - buffer.capacity(), use);
      reassembly.held.absorb(std::move(*drawn));
      buffer.reserve(*capacity);
    }
    const std::size_t start = buffer.size();
    buffer.resize(needed);
    if (decoded->length > 0) {
      auto body = co_await recv.read_exact(buffer.span().subspan(start));
      if (!body) co_return read_outcome(classify(body.error()));
    }
    if (decoded->more) continue;

    SecureBytes message = std::move(buffer);
    auto client_message = proto::decode_client_message(message.span());
    message.release();
    reassembly.held.release();
    if (!client_message) co_return read_outcome(FrameRead::Kind::protocol_violation);
    auto request = core::into_request(std::move(*client_message));
    if (!request) co_return read_outcome(FrameRead::Kind::protocol_violation);
    co_return FrameRead{FrameRead::Kind::request, std::move(*request)};
  }
}

tl::expected<void, proto::FrameError> append_outbound_frames(proto::FrameBatch& batch,
                                                             OutboundItem& item) {
  if (auto* message = std::get_if<OutboundItem::Message>(&item.value)) {
    return proto::append_server_message(batch, std::move(*message->message));
  }
  if (auto* event = std::get_if<OutboundItem::Event>(&item.value)) {
    return event->event->append_frames(batch, event->sequence);
  }
  if (auto* opened = std::get_if<OutboundItem::OpenedReply>(&item.value)) {
    proto::ServerMessage reply{proto::ServerMessage::Opened{std::move(*opened->opened)}};
    return proto::append_server_message(batch, std::move(reply));
  }
  return {};  // Finish
}

asio::awaitable<bool> write_frames(ep::SendStream& send, const proto::FrameBatch& batch,
                                   std::chrono::milliseconds frame_timeout) {
  // Within the client's flow-control credit the whole batch is taken at once.
  if (send.try_write(batch.bytes())) co_return true;
  for (std::size_t i = 0; i < batch.frame_count(); ++i) {
    // Only a frame that has to wait for credit needs the bound (and the timer that comes
    // with it).
    const auto frame = batch.frame(i);
    if (send.try_write(frame)) continue;
    auto written = co_await rt::with_timeout(send.write_all(frame), frame_timeout);
    if (!written || !*written) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_message(ep::SendStream& send, proto::ServerMessage message,
                                    std::chrono::milliseconds frame_timeout) {
  // The batch wipes itself on the way out.
  proto::FrameBatch batch;
  if (!proto::append_server_message(batch, std::move(message))) co_return false;
  co_return co_await write_frames(send, batch, frame_timeout);
}

asio::awaitable<void> run_connection(ep::Incoming incoming, CoordinatorHandle handle,
                                     std::uint64_t connection_id, ConnectionTimeouts timeouts,
                                     ConnectionShares shares) {
  auto source = shares.sources->try_acquire(incoming.remote_address().address());
  if (!source) {
    log::debug("vorn_coordinator", "incoming connection refused: its source holds its share",
               {{"connection_id", connection_id}});
    co_return;
  }
  std::optional<rt::Permit> slot = shares.openings.try_acquire();
  if (!slot) {
    log::debug("vorn_coordinator", "incoming connection waits for an opening slot",
               {{"connection_id", connection_id}});
    slot = co_await shares.openings.acquire();
  }
  OpeningHold opening{std::move(*slot), std::move(*source)};
  auto accepted = co_await incoming.accept();
  if (!accepted) {
    log::debug("vorn_coordinator", "incoming connection failed",
               {{"connection_id", connection_id}, {"error", accepted.error().message()}});
    co_return;
  }
  const core::DeviceId device_id(accepted->remote_id());
  log::Span span("connection", {{"connection_id", connection_id},
                                {"device_id", device_id.to_text()},
                                {"session_id", log::empty}});
  co_await serve_connection(std::move(*accepted), std::move(handle), connection_id, device_id,
                            std::move(span), timeouts, std::move(opening),
                            std::move(shares.reassembly));
}

asio::awaitable<void> serve_connection(ep::Connection connection, CoordinatorHandle handle,
                                       std::uint64_t connection_id, core::DeviceId device_id,
                                       log::Span span, ConnectionTimeouts timeouts,
                                       OpeningHold opening, ReassemblyBudget reassembly) {
  auto control = co_await open_control(connection, handle, connection_id, device_id, span, timeouts,
                                       std::move(reassembly));
  if (!control) co_return;

  // 6. The session loop. Each wake-up is handled in a coroutine of its own, so what writing a
  // batch or passing on a request needs is held only while it happens.
  auto read_side = control->read_side;
  rt::BackgroundRead<FrameRead> reader([read_side] { return read_shared(read_side); });
  for (bool running = true; running;) {
    const bool reading = control->reading && !control->paced;
    if (reading) co_await reader.start();
    // Nothing on this shard runs between these checks and the wait, so an empty queue here is
    // still empty when the wait begins.
    const OpenWhileWaiting waiting{*control->direct};
    if (control->phase == Phase::open && control->outgoing.size() == 0 &&
        !control->terminal.has_changed() && !control->cancel.is_cancelled()) {
      control->direct->open(control->send, control->terminal);
    }
    auto next = co_await rt::biased_select(
        OutgoingSource{control->phase, &control->outgoing, &control->terminal, &control->cancel},
        rt::only_if(reading, reader.on_result()), PaceEnd{&control->paced});
    control->direct->shut();
    if (next.index() == 0) {
      running = co_await write_outgoing(std::get<0>(next), *control, opening, timeouts);
    } else if (next.index() == 1) {
      running = co_await pass_on(std::get<1>(next), *control, handle, connection_id);
    } else {
      control->paced.reset();
    }
  }

  // 7. The end sequence.
  co_await reader.stop();
  co_await handle.disconnected(connection_id);
  control->send.finish();
  co_await rt::with_timeout(control->send.stopped(), timeouts.finish);
  connection.close(kControlCloseCode, kSessionEnded);
  log::debug(kTarget, "control connection ended", {}, &span);
  release(read_side->reassembly);
}

}  // namespace vorn::coordinator
