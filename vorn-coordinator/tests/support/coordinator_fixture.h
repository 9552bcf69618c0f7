// A coordinator run loop on a small runtime, driven through its handle by test connections
// whose outgoing queues the test reads. Every step waits for the loop to finish the request
// (a management listing round-trip) and, when the connections have shards, for each shard to
// take what the loop handed it, so a test sees exactly what the loop has sent so far.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "vorn/coordinator/coordinator.h"
#include "vorn/coordinator/state.h"

namespace vorn::coordinator::testing {

namespace rt = platform::runtime;
using proto::ServerMessage;

inline core::DeviceId new_device() {
  return core::DeviceId::from_bytes(platform::crypto::Ed25519KeyPair::generate().public_key());
}

inline core::RoomId room_id(std::uint8_t n) {
  core::RoomId::Bytes bytes{};
  bytes[15] = n;
  return core::RoomId::from_bytes(bytes);
}

inline ConfiguredRoom configured_room(std::uint8_t n, std::string name,
                                      std::optional<std::uint32_t> max_members = std::nullopt) {
  return ConfiguredRoom{room_id(n), std::move(name), max_members};
}

// A community with a catalog managed at run time (rooms come from the store).
inline CoordinatorConfig managed_config() {
  CoordinatorConfig config;
  config.host_version = "2026.2";
  config.name = "Test community";
  config.layout = CoordinatorConfig::Community{std::nullopt};
  return config;
}

// A community with two fixed rooms, the second limited to two members.
inline CoordinatorConfig configured_config() {
  CoordinatorConfig config = managed_config();
  config.layout = CoordinatorConfig::Community{
      std::vector<ConfiguredRoom>{configured_room(1, "Lobby"), configured_room(2, "Small", 2)}};
  return config;
}

// Wall-clock seconds that tests move by hand.
inline std::shared_ptr<std::atomic<std::uint64_t>> test_clock() {
  return std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
}

inline std::shared_ptr<StateStore> open_store(
    std::shared_ptr<std::atomic<std::uint64_t>> clock = nullptr) {
  CoordinatorKey key{};
  key[0] = 7;
  auto store = StateStore::ephemeral(key);
  if (clock) {
    Clocks clocks = Clocks::system();
    clocks.unix_secs = [clock] { return clock->load(); };
    store->set_clocks(std::move(clocks));
  }
  return store;
}

struct Opening {
  std::string nickname = "member";
  std::optional<std::string> password;
  std::optional<core::InviteToken> invite;
  std::optional<std::string> user_agent;
  bool move_members = false;
  std::optional<core::DeviceId> device;  // a fresh key unless given

  Opening& named(std::string text) {
    nickname = std::move(text);
    return *this;
  }
  Opening& with_password(std::string text) {
    password = std::move(text);
    return *this;
  }
  Opening& with_invite(core::InviteToken token) {
    invite = std::move(token);
    return *this;
  }
  Opening& with_user_agent(std::string text) {
    user_agent = std::move(text);
    return *this;
  }
  Opening& moving_members() {
    move_members = true;
    return *this;
  }
  Opening& of(const core::DeviceId& id) {
    device = id;
    return *this;
  }
};

// One test connection: its link as the connection task would hand it over, and the
// receiving ends the test reads.
struct Client {
  Client(std::uint64_t id, const core::DeviceId& key, ConnectionLink connection,
         OutgoingReceiver queue, TerminalReceiver reason)
      : connection_id(id),
        device(key),
        link(std::move(connection)),
        outgoing(std::move(queue)),
        terminal(std::move(reason)) {}

  std::uint64_t connection_id = 0;
  core::DeviceId device;
  ConnectionLink link;
  OutgoingReceiver outgoing;
  TerminalReceiver terminal;
  std::uint64_t session_id = 0;
  std::optional<proto::SessionOpened> opened;
  std::optional<proto::SessionRejectReason> rejected;
  std::uint64_t next_request = 1;

  // Everything queued for this connection right now.
  std::vector<OutboundItem> take() {
    std::vector<OutboundItem> items;
    while (auto item = outgoing.try_recv()) items.push_back(std::move(*item));
    return items;
  }
  // The queued messages, shared events as the typed event they carry; fails the test on
  // anything that is not a message.
  std::vector<ServerMessage> messages() {
    std::vector<ServerMessage> out;
    for (auto& item : take()) {
      if (auto* event = std::get_if<OutboundItem::Event>(&item.value)) {
        out.push_back(ServerMessage{ServerMessage::Event{event->sequence, event->event->event()}});
        continue;
      }
      auto* message = std::get_if<OutboundItem::Message>(&item.value);
      EXPECT_NE(message, nullptr) << "unexpected opening reply or finish";
      if (message != nullptr) out.push_back(std::move(*message->message));
    }
    return out;
  }
  // The queued events, checking that their numbers continue this session's sequence.
  std::vector<proto::SessionEvent> events() {
    std::vector<proto::SessionEvent> out;
    for (auto& message : messages()) {
      auto* event = std::get_if<ServerMessage::Event>(&message.value);
      EXPECT_NE(event, nullptr) << "unexpected message that is not an event";
      if (event == nullptr) continue;
      EXPECT_EQ(event->sequence, ++seen_sequence);
      out.push_back(std::move(event->event));
    }
    return out;
  }
  TerminalReason terminal_reason() const { return *terminal.borrow(); }
  bool cut_off() const { return link.cancel.is_cancelled(); }

  std::uint64_t seen_sequence = 0;
};

inline proto::SessionEvent community(proto::CommunityEvent event) {
  return proto::SessionEvent(std::move(event));
}
inline proto::SessionEvent in_room(const core::RoomId& room,
                                   decltype(proto::RoomEvent::event) event) {
  return proto::SessionEvent(proto::RoomEvent{room, std::move(event)});
}

class CoordinatorHarness {
 public:
  explicit CoordinatorHarness(CoordinatorConfig config = configured_config(),
                              std::shared_ptr<StateStore> store = open_store())
      : store_(std::move(store)) {
    auto runtime = rt::Runtime::create(rt::RuntimeOptions{2, 2});
    if (!runtime) throw std::runtime_error(runtime.error().message());
    runtime_ = std::move(*runtime);
    loop_ = boost::asio::make_strand(runtime_->executor());
    coordinator_ = Coordinator::create(config);
    if (store_) {
      auto restored = coordinator_->restore(store_);
      if (!restored) throw std::runtime_error(std::string(message(restored.error())));
    }
    handle_.emplace(coordinator_->handle());
    devices_ = coordinator_->authenticated_devices();
    boost::asio::co_spawn(loop_, coordinator_->run(shutdown_), [this](std::exception_ptr error) {
      if (error) {
        finished_.set_exception(error);
      } else {
        finished_.set_value();
      }
    });
  }

  ~CoordinatorHarness() { stop(); }

  CoordinatorHarness(const CoordinatorHarness&) = delete;
  CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;

  StateStore& store() { return *store_; }
  boost::asio::any_io_executor executor() { return runtime_->executor(); }
  Coordinator& coordinator() { return *coordinator_; }
  const CoordinatorHandle& handle() { return *handle_; }
  DeviceSetReceiver& devices() { return devices_; }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runtime_->block_on(std::move(operation));
  }

  // Waits until the loop has carried out every request sent before, and its shards have
  // queued what it handed them (a shard runs its hand-offs in the order they came).
  void sync() {
    auto result = run(handle_->manage(Command::ListSessions{}));
    ASSERT_TRUE(result.has_value()) << "coordinator stopped";
    for (const auto& shard : shards_) {
      std::promise<void> reached;
      boost::asio::post(shard, [&reached] { reached.set_value(); });
      reached.get_future().wait();
    }
  }

  // Connections opened from now on live on `count` shards in turn, as a host's connections
  // live on its endpoint's shards (0: none; the loop fills their queues itself).
  void spread_over_shards(int count) {
    shards_.clear();
    const auto workers = runtime_->shard_executors();
    for (int i = 0; i < count; ++i) {
      shards_.push_back(
          boost::asio::make_strand(workers[static_cast<std::size_t>(i) % workers.size()]));
    }
  }

  ManagementResult manage(Command command) {
    auto result = run(handle_->manage(std::move(command)));
    return result;
  }

  // What the outgoing queues of connections opened from now on may hold, in bytes.
  void set_outgoing_budget(std::size_t bytes) { outgoing_budget_ = bytes; }

  // The next connection opened hands over this direct way into its stream.
  void give_next_direct(std::shared_ptr<DirectWriter> writer) { next_direct_ = std::move(writer); }

  // A new connection (the next connection id) and its opening.
  Client& open(Opening opening = {}) { return open_on(next_connection_++, std::move(opening)); }

  // An opening on the given connection id (a second opening on a connection included).
  Client& open_on(std::uint64_t connection_id, Opening opening) {
    const core::DeviceId device = opening.device.value_or(new_device());
    auto [outgoing, incoming] = make_outgoing_queue(outgoing_budget_);
    auto [terminal, reader] = rt::make_watch<TerminalReason>(std::nullopt);
    ConnectionLink link{
        platform::log::Span("connection",
                            {{"connection_id", connection_id}, {"device_id", device.to_text()}}),
        std::move(outgoing),
        std::move(terminal),
        rt::CancellationToken(),
        shards_.empty() ? boost::asio::any_io_executor() : shards_[connection_id % shards_.size()],
        std::exchange(next_direct_, nullptr)};
    auto& client = *clients_.emplace_back(std::make_unique<Client>(
        connection_id, device, std::move(link), std::move(incoming), std::move(reader)));

    core::SessionOpening request;
    request.nickname = opening.nickname;
    if (opening.password) request.password = platform::crypto::SecretString(*opening.password);
    request.invite = std::move(opening.invite);
    request.user_agent = opening.user_agent;
    if (opening.move_members) request.features.insert(core::ClientFeature::MoveMembers);
    auto sent =
        run(handle_->open_session(std::move(request), connection_id, client.device, client.link));
    EXPECT_TRUE(sent.has_value());
    sync();

    auto items = client.take();
    if (!items.empty()) {
      if (auto* reply = std::get_if<OutboundItem::OpenedReply>(&items.front().value)) {
        client.session_id = reply->session_id;
        client.opened = *reply->opened;
        EXPECT_EQ(items.size(), 1u);
      } else if (auto* message = std::get_if<OutboundItem::Message>(&items.front().value)) {
        auto* rejected = std::get_if<ServerMessage::Rejected>(&message->message->value);
        EXPECT_NE(rejected, nullptr);
        if (rejected != nullptr) client.rejected = rejected->reason;
        // A rejection is the last word: the connection is told to finish, nothing else.
        EXPECT_EQ(items.size(), 2u);
        if (items.size() == 2) {
          EXPECT_TRUE(std::holds_alternative<OutboundItem::Finish>(items[1].value));
        }
      }
    }
    return client;
  }

  void act(Client& client, core::SessionAction action) {
    run(handle_->session_action(client.connection_id, client.session_id, std::move(action)));
    sync();
  }

  void set_muted(Client& client, bool muted) {
    act(client, core::SessionAction{core::SessionAction::SetSelfMuted{muted}});
  }

  // Sends the command and returns everything the caller was sent meanwhile (the reply last),
  // checking that the events among them continue the caller's sequence.
  std::vector<ServerMessage> command(Client& client, core::ClientCommand::Variant command) {
    const std::uint64_t request = client.next_request++;
    act(client, core::SessionAction{core::SessionAction::Command{
                    request, core::ClientCommand{std::move(command)}}});
    auto messages = client.messages();
    for (const auto& message : messages) {
      if (const auto* event = std::get_if<ServerMessage::Event>(&message.value)) {
        EXPECT_EQ(event->sequence, ++client.seen_sequence);
      }
    }
    return messages;
  }

  // Runs `requests` on the run loop's own strand, so that what it sends without waiting is all
  // in the inbox before the loop takes the first of it; then syncs.
  void send_together(
      std::function<boost::asio::awaitable<void>(const CoordinatorHandle&)> requests) {
    boost::asio::co_spawn(loop_, requests(*handle_), boost::asio::use_future).get();
    sync();
  }

  void disconnect(Client& client) {
    run(handle_->disconnected(client.connection_id));
    sync();
  }

  // Cancels the shutdown token without waiting: the loop sees it once its current request is done.
  void cancel_shutdown() { shutdown_.cancel(); }

  // Cancels the shutdown token and waits for the loop to end; rethrows its failure.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    shutdown_.cancel();
    auto done = finished_.get_future();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "run loop did not stop";
      std::abort();
    }
    handle_.reset();
    done.get();
  }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  boost::asio::any_io_executor loop_;  // the strand the run loop runs on
  std::shared_ptr<StateStore> store_;
  std::unique_ptr<Coordinator> coordinator_;
  std::optional<CoordinatorHandle> handle_;
  DeviceSetReceiver devices_ = [] {
    auto [sender, receiver] = rt::make_watch<DeviceKeySet>(DeviceKeySet{});
    return receiver;
  }();
  rt::CancellationToken shutdown_;
  std::promise<void> finished_;
  bool stopped_ = false;
  std::uint64_t next_connection_ = 1;
  std::size_t outgoing_budget_ = kOutgoingBudget;
  std::vector<boost::asio::any_io_executor> shards_;
  std::shared_ptr<DirectWriter> next_direct_;
  std::deque<std::unique_ptr<Client>> clients_;
};

// The reply among a command's messages (the last message), when it is of that kind.
template <class Reply>
std::optional<Reply> reply_as(const std::vector<ServerMessage>& messages) {
  if (messages.empty()) return std::nullopt;
  auto* reply = std::get_if<ServerMessage::CommandReply>(&messages.back().value);
  if (reply == nullptr) return std::nullopt;
  auto* typed = std::get_if<Reply>(&reply->reply);
  if (typed == nullptr) return std::nullopt;
  return *typed;
}

// The events among a command's messages (all but the reply).
inline std::vector<proto::SessionEvent> events_of(const std::vector<ServerMessage>& messages) {
  std::vector<proto::SessionEvent> out;
  for (const auto& message : messages) {
    if (const auto* event = std::get_if<ServerMessage::Event>(&message.value)) {
      out.push_back(event->event);
    }
  }
  return out;
}

// The captured events with this message, parsed.
inline std::vector<nlohmann::json> logged(const platform::log::CaptureForTests& capture,
                                          std::string_view message) {
  std::vector<nlohmann::json> out;
  for (const auto& line : capture.lines()) {
    auto event = nlohmann::json::parse(line);
    if (event["message"] == message) out.push_back(std::move(event));
  }
  return out;
}

}  // namespace vorn::coordinator::testing
