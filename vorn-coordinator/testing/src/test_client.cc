// The test device: endpoint, connection, control stream, framing and the background reader.
#include "vorn/coordinator/testing/test_client.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/crypto/random.h"
#include "platform/crypto/secure.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "platform/runtime/waker.h"
#include "vorn/proto/wire.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
namespace rt = platform::runtime;

constexpr std::size_t kInboxCapacity = 1 << 20;
// Starting size of the read buffer. It grows only when a single frame with its header does not
// fit, as one of 262144 payload bytes would not.
constexpr std::size_t kReadChunk = 64 * 1024;

// Shared between a client and its reader.
struct ReaderControl {
  // Written by the client's coroutine and read on the reader's strand, hence atomic. Clearing it
  // is not enough to restart a sleeping reader: `resume` has to be notified as well.
  std::atomic<bool> paused{false};
  rt::Waker resume;
  mutable std::mutex mutex;
  // Guarded by `mutex`; it stays `open` until the reader records how the stream ended.
  StreamEnd end = StreamEnd::open;
  std::atomic<std::int64_t> arrival{0};
};

}  // namespace

struct TestClient::State {
  // The strand is built from the member `executor`, not from the moved-out parameter `ex`. That
  // works because members are initialised in declaration order, so `executor` must stay declared
  // before `strand`.
  State(asio::any_io_executor ex, rt::Receiver<pb::ServerMessage> inbox)
      : executor(std::move(ex)), strand(asio::make_strand(executor)), messages(std::move(inbox)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // the reader's
  // Default-constructed here and filled in by connect. Members are destroyed in reverse order, so
  // the send stream goes before the connection and the connection before its endpoint.
  ep::Endpoint endpoint;
  ep::Connection connection;
  // Empty until open_stream succeeds, which also makes it the test for whether the stream is open.
  std::optional<ep::SendStream> send;
  rt::Receiver<pb::ServerMessage> messages;
  std::optional<rt::Sender<pb::ServerMessage>> reader_sender;  // moved into the reader
  std::shared_ptr<asio::cancellation_signal> reader_signal;
  // Shared rather than owned, because the reader coroutine can outlive this state.
  std::shared_ptr<ReaderControl> reader = std::make_shared<ReaderControl>();
};

namespace {

// Takes its arguments by value so that the coroutine frame owns them, whatever happens to the
// client. It ends when the stream ends, when a header or message cannot be decoded, or when the
// inbox refuses a message; in that last case no stream end is recorded.
asio::awaitable<void> read_messages(ep::RecvStream recv, rt::Sender<pb::ServerMessage> out,
                                    std::shared_ptr<ReaderControl> reader) {
  auto finish = [&](StreamEnd end) {
    std::lock_guard lock(reader->mutex);
    reader->end = end;
  };
  // Tests the flag again after each wake, since a notification alone does not mean that reading
  // was resumed.
  auto wait_while_paused = [&]() -> asio::awaitable<void> {
    while (reader->paused.load()) co_await reader->resume.wait();
  };
  // Bytes read and not yet decoded are buf[begin, end). One read takes whatever has arrived,
  // so a burst of small messages costs one read, not two per message.
  std::vector<std::uint8_t> buf(kReadChunk);
  std::size_t begin = 0;
  std::size_t end = 0;
  // Moves the undecoded bytes to offset 0 to win room at the tail. The two ranges can overlap, so
  // this needs memmove; pointers into `buf` taken earlier no longer fit the data.
  auto to_front = [&] {
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  };
  std::vector<std::uint8_t> message;  // the frames of a message so far
  for (;;) {
    // Decodes every complete frame already in the buffer before reading again. Fewer bytes than a
    // header are left for the next read to complete.
    while (end - begin >= proto::FRAME_HEADER_SIZE) {
      // A length past the largest frame is refused before anything is allocated for it.
      const auto header =
          proto::decode_frame_header(std::span<const std::uint8_t, proto::FRAME_HEADER_SIZE>(
              buf.data() + begin, proto::FRAME_HEADER_SIZE));
      if (!header) {
        finish(StreamEnd::failed);
        co_return;
      }
      const std::size_t frame = proto::FRAME_HEADER_SIZE + header->length;
      // The frame is still incomplete. With 65536 bytes of buffer, `begin` at 65000 and a frame of
      // 1000 bytes, only 536 fit behind `begin`, so the bytes move to the front; a frame larger
      // than the whole buffer also makes it grow.
      if (end - begin < frame) {
        // Room for the whole frame, so the next reads can complete it.
        if (buf.size() - begin < frame) {
          to_front();
          if (buf.size() < frame) buf.resize(frame);
        }
        break;
      }
      const std::uint8_t* payload = buf.data() + begin + proto::FRAME_HEADER_SIZE;
      message.insert(message.end(), payload, payload + header->length);
      begin += frame;
      // Continuation frames only add to `message`; parsing waits for the frame whose flag is
      // clear.
      if (header->more) continue;
      pb::ServerMessage decoded;
      if (!decoded.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
        finish(StreamEnd::failed);
        co_return;
      }
      message.clear();
      // Stored before the message is handed over, so the value can belong to a message that is
      // still held back by a pause or waiting in the inbox.
      reader->arrival.store(recv.last_arrival(), std::memory_order_relaxed);
      co_await wait_while_paused();
      if (!co_await out.send(std::move(decoded))) co_return;
    }
    // With nothing left over, start again at offset 0 so that the next read gets the whole buffer
    // without a copy.
    if (begin == end) begin = end = 0;
    // Covers a header cut off by the end of the buffer. With 2 bytes left at offset 65534, moving
    // them to the front frees 65534 bytes; otherwise read_some would be given an empty span.
    if (end == buf.size()) to_front();
    co_await wait_while_paused();
    auto got = co_await recv.read_some(std::span(buf).subspan(end));
    if (!got || *got == 0) {
      // An orderly end counts as finished only on a message boundary. Leftover bytes, or frames
      // still waiting for their last one, make it failed, as does a read error.
      finish(got && begin == end && message.empty() ? StreamEnd::finished : StreamEnd::failed);
      co_return;
    }
    end += *got;
  }
}

}  // namespace

TestClient::TestClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
TestClient::TestClient(TestClient&&) noexcept = default;
// Moving the old state into a temporary lets the destructor close the old connection and stop its
// reader. A defaulted assignment would only drop the pointer. The self check keeps an assignment
// to itself from closing a live client.
TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    TestClient old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

TestClient::~TestClient() {
  // A moved-from client has no state and nothing to close.
  if (!state_) return;
  close();
  if (auto signal = state_->reader_signal) {
    auto reader = state_->reader;
    // The reader uses the signal's slot on its strand, so the signal has to be emitted there too.
    // The handler may run after this destructor returns and therefore holds its own pointers; the
    // notify wakes a reader that is paused.
    asio::dispatch(state_->strand, [signal, reader] {
      signal->emit(asio::cancellation_type::terminal);
      reader->resume.notify();
    });
  }
}

// Binds an endpoint first and then connects from it. Either failure returns the error's text, and
// the local state is released with the coroutine. The control stream is left for open_stream.
asio::awaitable<tl::expected<TestClient, std::string>> TestClient::connect(
    asio::any_io_executor executor, ep::EndpointAddr host, ClientOptions options) {
  ep::Options endpoint_options;
  const auto seed = options.seed ? *options.seed : platform::crypto::random_array<32>();
  endpoint_options.secret_key = platform::crypto::SecureBytes(seed);
  endpoint_options.alpns = {options.alpn};
  // Port 0 lets the system choose a free port, so many clients can share one address.
  endpoint_options.bind_addresses = {ep::Udp::endpoint(options.local_address, 0)};
  endpoint_options.limits = options.limits;
  endpoint_options.receive_timestamps = options.receive_timestamps;
  auto endpoint = ep::Endpoint::bind(executor, std::move(endpoint_options));
  if (!endpoint) co_return tl::make_unexpected(endpoint.error().message());

  auto [sender, receiver] = rt::make_queue<pb::ServerMessage>(kInboxCapacity);
  auto state = std::make_shared<State>(executor, std::move(receiver));
  state->endpoint = std::move(*endpoint);
  state->reader_sender.emplace(std::move(sender));
  auto connection = co_await state->endpoint.connect(std::move(host), options.alpn);
  if (!connection) co_return tl::make_unexpected(connection.error().message());
  state->connection = std::move(*connection);
  co_return TestClient(std::move(state));
}

core::DeviceId TestClient::device_id() const { return core::DeviceId(state_->endpoint.id()); }

const ep::Connection& TestClient::connection() const { return state_->connection; }

asio::awaitable<bool> TestClient::open_stream() {
  // Repeated calls succeed without opening a second stream, so there is one reader per client.
  if (state_->send) co_return true;
  auto stream = co_await state_->connection.open_bi();
  if (!stream) co_return false;
  state_->send = std::move(stream->send);
  // Must exist before the spawn, which binds its slot, and stays in the state so the destructor
  // can cancel the reader.
  state_->reader_signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      state_->strand,
      read_messages(std::move(stream->recv), std::move(*state_->reader_sender), state_->reader),
      // The reader's frame refers to the signal's slot until it ends, which can be after this
      // client is gone: the completion handler keeps the signal alive that long.
      asio::bind_cancellation_slot(state_->reader_signal->slot(),
                                   [signal = state_->reader_signal](std::exception_ptr) {}));
  // The optional still holds a moved-from sender after the move; resetting it leaves the reader
  // with the only one.
  state_->reader_sender.reset();
  co_return true;
}

// Opens the stream on first use, so send and send_frame work on a client that has only connected.
// A failed open and a failed write both give false.
asio::awaitable<bool> TestClient::send_raw(std::span<const std::uint8_t> bytes) {
  if (!state_->send && !co_await open_stream()) co_return false;
  auto written = co_await state_->send->write_all(bytes);
  co_return written.has_value();
}

// Joins header and payload so that they go out in one write. The payload's size is not checked
// here, and `more` is sent as given, so a test can produce sequences that `send` would not.
asio::awaitable<bool> TestClient::send_frame(std::span<const std::uint8_t> payload, bool more) {
  std::vector<std::uint8_t> bytes;
  const auto header = frame_header(static_cast<std::uint32_t>(payload.size()), more);
  bytes.insert(bytes.end(), header.begin(), header.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  co_return co_await send_raw(bytes);
}

asio::awaitable<bool> TestClient::send(const pb::ClientMessage& message) {
  // Kept as a local so that the bytes behind the span live until the write completes.
  const auto bytes = framed(encode(message));
  co_return co_await send_raw(bytes);
}

void TestClient::finish() {
  if (state_->send) state_->send->finish();
}

asio::awaitable<std::optional<pb::ServerMessage>> TestClient::next(
    std::chrono::milliseconds timeout) {
  auto got = co_await rt::with_timeout(state_->messages.recv(), timeout);
  // A timeout and an ended stream look the same to the caller; stream_end() tells them apart.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

asio::awaitable<std::optional<pb::ServerMessage>> TestClient::receive() {
  co_return co_await state_->messages.recv();
}

asio::awaitable<std::optional<pb::ServerMessage>> TestClient::wait_for(
    std::function<bool(const pb::ServerMessage&)> match, std::chrono::milliseconds timeout) {
  // One deadline covers the whole search. With 5000 ms, an unwanted message after 2000 ms leaves
  // 3000 ms for the rest instead of starting the time again.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The cast truncates, so less than a full millisecond counts as expired. A timeout of zero
    // returns nothing without looking at the inbox.
    if (left.count() <= 0) co_return std::nullopt;
    auto message = co_await next(left);
    if (!message) co_return std::nullopt;
    if (match(*message)) co_return message;
  }
}

asio::awaitable<std::optional<pb::ServerMessage>> TestClient::open_session(
    pb::OpenSession opening, std::chrono::milliseconds timeout) {
  const auto message = opening_message(std::move(opening));
  if (!co_await send(message)) co_return std::nullopt;
  // Returns whatever message comes first and does not check its kind; is_opened and rejection tell
  // the outcomes apart.
  co_return co_await next(timeout);
}

void TestClient::close() {
  if (state_->connection) state_->connection.close(0, "");
}

asio::awaitable<std::optional<ep::CloseReason>> TestClient::closed(
    std::chrono::milliseconds timeout) {
  auto reason = co_await rt::with_timeout(state_->connection.closed(), timeout);
  if (!reason) co_return std::nullopt;
  co_return std::move(*reason);
}

// The reader looks at the flag before each read and before each hand-over. A read already waiting
// still completes, but its first decoded message is held back from the inbox.
void TestClient::pause_reading() { state_->reader->paused = true; }

void TestClient::resume_reading() {
  // Cleared before the notify; in the other order the reader could wake, still see the flag set
  // and go back to sleep.
  state_->reader->paused = false;
  state_->reader->resume.notify();
}

StreamEnd TestClient::stream_end() const {
  std::lock_guard lock(state_->reader->mutex);
  return state_->reader->end;
}

std::size_t TestClient::pending() const { return state_->messages.size(); }

std::int64_t TestClient::last_arrival() const {
  return state_->reader->arrival.load(std::memory_order_relaxed);
}

// ---- Builders ----

pb::ClientMessage opening_message(pb::OpenSession opening) {
  pb::ClientMessage message;
  *message.mutable_handshake()->mutable_open_session() = std::move(opening);
  return message;
}

pb::ClientMessage opening_message(std::string nickname) {
  pb::OpenSession opening;
  opening.set_nickname(std::move(nickname));
  return opening_message(std::move(opening));
}

// The reply repeats `request_id`, which is what is_response compares, so a test should use a
// different id for each command it waits on.
pb::ClientMessage command_message(std::uint64_t request_id, pb::Command command) {
  pb::ClientMessage message;
  auto* request = message.mutable_session_request()->mutable_command_request();
  request->set_request_id(request_id);
  *request->mutable_command() = std::move(command);
  return message;
}

// A status update rather than a command: it carries no request id that is_response could match.
pb::ClientMessage self_muted_message(bool muted) {
  pb::ClientMessage message;
  message.mutable_session_request()->mutable_status_update()->mutable_self_muted()->set_muted(
      muted);
  return message;
}

pb::ClientMessage join_room_message(std::uint64_t request_id, const core::RoomId& room) {
  pb::Command command;
  // The field takes the id's raw bytes, not its text form.
  const auto& bytes = room.bytes();
  command.mutable_join_room()->mutable_room_id()->set_value(
      std::string(bytes.begin(), bytes.end()));
  return command_message(request_id, std::move(command));
}

pb::ClientMessage set_room_message_message(std::uint64_t request_id, std::string text) {
  pb::Command command;
  command.mutable_set_room_message()->set_text(std::move(text));
  return command_message(request_id, std::move(command));
}

std::vector<std::uint8_t> encode(const pb::ClientMessage& message) {
  // Sized from the message beforehand, because SerializeToArray writes into a buffer that must
  // already be large enough.
  std::vector<std::uint8_t> bytes(message.ByteSizeLong());
  message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

std::array<std::uint8_t, 4> frame_header(std::uint32_t length, bool more) {
  return proto::encode_frame_header(proto::FrameHeader{length, more});
}

std::vector<std::uint8_t> framed(std::span<const std::uint8_t> message, std::size_t max_payload) {
  std::vector<std::uint8_t> out;
  std::size_t offset = 0;
  // Runs at least once, so an empty message still yields one frame of length 0. With the default
  // limit, 600000 bytes become frames of 262144, 262144 and 75712, the last with `more` clear.
  // `max_payload` must be above 0, or `offset` would never advance.
  do {
    const std::size_t n = std::min(max_payload, message.size() - offset);
    const bool more = offset + n < message.size();
    const auto header = frame_header(static_cast<std::uint32_t>(n), more);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
               message.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
  } while (offset < message.size());
  return out;
}

// ---- Tests on messages ----

bool is_opened(const pb::ServerMessage& message) {
  return message.has_handshake() && message.handshake().has_opened();
}

std::optional<pb::SessionRejectReason> rejection(const pb::ServerMessage& message) {
  if (!message.has_handshake() || !message.handshake().has_rejected()) return std::nullopt;
  return message.handshake().rejected().reason();
}

std::optional<pb::SessionEndReason> closed_reason(const pb::ServerMessage& message) {
  if (!message.has_session() || !message.session().has_closed()) return std::nullopt;
  return message.session().closed().reason();
}

bool is_event(const pb::ServerMessage& message) {
  return message.has_session() && message.session().has_event();
}

bool is_response(const pb::ServerMessage& message, std::uint64_t request_id) {
  // The presence checks matter because an absent protobuf field reads as its default: without
  // them, request id 0 would match messages that are no command response.
  return message.has_session() && message.session().has_command_response() &&
         message.session().command_response().request_id() == request_id;
}

}  // namespace vorn::coordinator::testing
