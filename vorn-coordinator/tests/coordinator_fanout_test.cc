// Events fanned out by the run loop: each recipient's queue holds the one shared encoding under
// its own number, and the bytes its connection writes from it are those of the message encoded
// for that recipient alone. Also for the events a join sends the earlier members. Each case
// runs with the loop filling the queues itself and with the connections on several shards,
// where each shard fills its own connections' queues from one hand-off per event.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/coordinator_fixture.h"
#include "vorn/coordinator/connection.h"

namespace vorn::coordinator {
namespace {

using namespace testing;
namespace event = proto::event;
using C = core::ClientCommand;
using Bytes = std::vector<std::uint8_t>;

const core::RoomId kLobby = room_id(1);

core::Nickname nick(std::string text) { return *core::Nickname::parse(std::move(text)); }

Bytes bytes_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The frames of the message as the connection wrote it before events were shared.
Bytes per_recipient(std::uint64_t sequence, proto::SessionEvent event) {
  auto frames = proto::encode_server_message(
      proto::ServerMessage{proto::ServerMessage::Event{sequence, std::move(event)}});
  EXPECT_TRUE(frames.has_value());
  Bytes out;
  if (frames) {
    for (const auto& frame : *frames)
      out.insert(out.end(), frame.data(), frame.data() + frame.size());
  }
  return out;
}

void command(CoordinatorHarness& harness, Client& client, C::Variant variant) {
  harness.act(client, core::SessionAction{core::SessionAction::Command{
                          client.next_request++, core::ClientCommand{std::move(variant)}}});
}

// Sessions named "member i", opened one by one, each having seen the others open.
struct Sessions {
  CoordinatorHarness& harness;
  std::vector<Client*> clients;
  Sessions(CoordinatorHarness& h, int count) : harness(h) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(&harness.open(Opening().named("member " + std::to_string(i))));
      drain();
    }
  }
  void drain() {
    for (Client* client : clients) client->events();
  }
};

constexpr int kShardCounts[] = {0, 3};

TEST(FanOut, EveryRecipientWritesThePerRecipientBytesOfOneSharedEncoding) {
  for (const int shards : kShardCounts) {
    SCOPED_TRACE("shards: " + std::to_string(shards));
    CoordinatorHarness harness;
    harness.spread_over_shards(shards);
    constexpr int kSessions = 40;
    Sessions sessions(harness, kSessions);
    auto& clients = sessions.clients;
    auto drain = [&] { sessions.drain(); };
    // Every session's counter passes 127 at a different point, so the recipients' numbers
    // straddle the step where their varint grows by a byte.
    for (int i = 0; i < 100; ++i) {
      harness.command(*clients[1], C::ChangeNickname{"warm " + std::to_string(i)});
      drain();
    }
    std::vector<bool> in_lobby(kSessions, false);
    for (int i = 0; i < kSessions; i += 2) {
      harness.command(*clients[i], C::JoinRoom{kLobby});
      in_lobby[i] = true;
      drain();
    }
    ASSERT_LT(clients.back()->seen_sequence, 128u);
    ASSERT_GT(clients.front()->seen_sequence, 128u);

    Client& speaker = *clients[0];
    Client& renamed = *clients[1];
    Client& muted = *clients[2];
    Client& leaving = *clients.back();
    struct Case {
      std::string name;
      std::function<void()> act;
      proto::SessionEvent event;
      bool to_everyone;  // else to the lobby's members only
      const Client* gone = nullptr;
    };
    const std::vector<Case> cases = {
        {"a nickname change goes to every session",
         [&] { command(harness, renamed, C::ChangeNickname{"renamed"}); },
         community(event::NicknameChanged{renamed.device, nick("renamed")}), true},
        {"a room message goes to the room",
         [&] { command(harness, speaker, C::SetRoomMessage{"hello, room"}); },
         in_room(kLobby, event::RoomMessageSet{proto::RoomMessageEntry{
                             speaker.device, *core::RoomMessage::parse("hello, room")}}),
         false},
        {"a muted member is shown to the room", [&] { harness.set_muted(muted, true); },
         in_room(kLobby, event::SelfMutedChanged{muted.device, true}), false},
        {"a session that ends is shown to every other", [&] { harness.disconnect(leaving); },
         community(event::SessionEnded{leaving.device}), true, &leaving},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.act();
      const proto::EncodedEvent* shared = nullptr;
      for (int i = 0; i < kSessions; ++i) {
        Client& client = *clients[i];
        if (&client == c.gone) continue;
        SCOPED_TRACE(i);
        const bool recipient = c.to_everyone || in_lobby[i];
        std::size_t events = 0;
        for (auto& item : client.take()) {
          // The actor's reply comes as a message of its own.
          auto* queued = std::get_if<OutboundItem::Event>(&item.value);
          if (queued == nullptr) continue;
          ++events;
          if (shared == nullptr) shared = queued->event.get();
          EXPECT_EQ(queued->event.get(), shared) << "one encoding for every recipient";
          EXPECT_EQ(queued->sequence, client.seen_sequence + 1);
          proto::FrameBatch written;
          ASSERT_TRUE(append_outbound_frames(written, item));
          EXPECT_EQ(bytes_of(written.bytes()), per_recipient(++client.seen_sequence, c.event));
        }
        EXPECT_EQ(events, recipient ? 1u : 0u);
      }
      EXPECT_NE(shared, nullptr);
    }
  }
}

// A join sends the earlier members two events: that the joiner is in the room, like every
// session, and whether it is muted.
TEST(FanOut, AJoinReachesEveryEarlierMemberFromSharedEncodings) {
  for (const int shards : kShardCounts) {
    SCOPED_TRACE("shards: " + std::to_string(shards));
    CoordinatorHarness harness;
    harness.spread_over_shards(shards);
    constexpr int kSessions = 12;
    Sessions sessions(harness, kSessions);
    auto& clients = sessions.clients;
    auto drain = [&] { sessions.drain(); };
    for (int i = 0; i < kSessions; i += 2) {
      harness.command(*clients[i], C::JoinRoom{kLobby});
      drain();
    }
    Client& joiner = *clients[1];
    harness.set_muted(joiner, true);  // outside a room: nobody is told yet
    drain();

    command(harness, joiner, C::JoinRoom{kLobby});
    const auto joined =
        community(event::MemberJoined{kLobby, proto::Member{joiner.device, nick("member 1")}});
    const auto muted = in_room(kLobby, event::SelfMutedChanged{joiner.device, true});
    const proto::EncodedEvent* shared_joined = nullptr;
    const proto::EncodedEvent* shared_muted = nullptr;
    for (int i = 0; i < kSessions; ++i) {
      if (i == 1) continue;  // the joiner gets its reply and the room's details
      SCOPED_TRACE(i);
      Client& client = *clients[i];
      std::vector<OutboundItem> events;
      for (auto& item : client.take()) {
        if (std::holds_alternative<OutboundItem::Event>(item.value))
          events.push_back(std::move(item));
      }
      const bool earlier = i % 2 == 0;
      ASSERT_EQ(events.size(), earlier ? 2u : 1u);
      for (std::size_t k = 0; k < events.size(); ++k) {
        const auto* queued = std::get_if<OutboundItem::Event>(&events[k].value);
        auto& shared = k == 0 ? shared_joined : shared_muted;
        if (shared == nullptr) shared = queued->event.get();
        EXPECT_EQ(queued->event.get(), shared) << "one encoding for every recipient";
        proto::FrameBatch written;
        ASSERT_TRUE(append_outbound_frames(written, events[k]));
        EXPECT_EQ(bytes_of(written.bytes()),
                  per_recipient(++client.seen_sequence, k == 0 ? joined : muted));
      }
    }
    EXPECT_NE(shared_muted, nullptr);
  }
}

// Requests that reach the loop together are still carried out one by one, in order: each
// member sees every event in order, numbered on, and a request that has to wait (a privileged
// one) taken among the others is carried out in its place, not lost or moved.
TEST(FanOut, RequestsQueuedTogetherAreCarriedOutInOrderWithEveryEventInPlace) {
  for (const int shards : kShardCounts) {
    SCOPED_TRACE("shards: " + std::to_string(shards));
    CoordinatorHarness harness;
    harness.spread_over_shards(shards);
    constexpr int kSessions = 5;
    constexpr int kRenames = 90;  // more than are handed off together
    constexpr int kPrivilegedAt = 40;
    Sessions sessions(harness, kSessions);
    auto& clients = sessions.clients;
    Client& asker = *clients[0];
    const std::uint64_t privileged_request = 1000;
    // Named actions: g++ 12 can destroy a temporary inside a co_await expression twice.
    harness.send_together([&](const CoordinatorHandle& handle) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kRenames; ++i) {
        if (i == kPrivilegedAt) {
          core::SessionAction create{core::SessionAction::Command{
              privileged_request, core::ClientCommand{C::CreateRoom{"not allowed", std::nullopt}}}};
          co_await handle.session_action(asker.connection_id, asker.session_id, std::move(create));
        }
        Client& renamer = *clients[static_cast<std::size_t>(i % kSessions)];
        core::SessionAction rename{core::SessionAction::Command{
            renamer.next_request++,
            core::ClientCommand{C::ChangeNickname{"name " + std::to_string(i)}}}};
        co_await handle.session_action(renamer.connection_id, renamer.session_id,
                                       std::move(rename));
      }
    });
    for (int k = 0; k < kSessions; ++k) {
      SCOPED_TRACE(k);
      Client& client = *clients[static_cast<std::size_t>(k)];
      int renamed = 0;
      int privileged_reply_after = -1;
      for (const auto& message : client.messages()) {
        if (const auto* event = std::get_if<ServerMessage::Event>(&message.value)) {
          EXPECT_EQ(event->sequence, ++client.seen_sequence);
          const auto* community_event = std::get_if<proto::CommunityEvent>(&event->event);
          ASSERT_NE(community_event, nullptr);
          const auto* changed = std::get_if<event::NicknameChanged>(community_event);
          ASSERT_NE(changed, nullptr);
          EXPECT_EQ(changed->nickname, nick("name " + std::to_string(renamed)));
          EXPECT_EQ(changed->device_id,
                    clients[static_cast<std::size_t>(renamed % kSessions)]->device);
          ++renamed;
        } else if (const auto* reply = std::get_if<ServerMessage::CommandReply>(&message.value);
                   reply != nullptr && reply->request_id == privileged_request) {
          privileged_reply_after = renamed;
        }
      }
      EXPECT_EQ(renamed, kRenames);
      if (k == 0) {
        EXPECT_EQ(privileged_reply_after, kPrivilegedAt);
      }
    }
  }
}

// Stands in for a connection task's direct way: open until the shard shuts it, taking events
// while `accepting`. Touched by the shard, read by the test after a sync.
struct RecordingWriter final : DirectWriter {
  bool open = true;
  bool accepting = true;
  std::vector<Bytes> written;

  bool write_event(const proto::EncodedEvent& event, std::uint64_t sequence) override {
    if (!open || !accepting) return false;
    proto::FrameBatch frames;
    if (!event.append_frames(frames, sequence)) return false;
    written.push_back(bytes_of(frames.bytes()));
    return true;
  }
  void shut() override { open = false; }
};

// While a connection waits with nothing queued, its shard writes events straight into its
// stream; the first item that cannot go that way (an event the stream refuses, or a reply)
// goes to the queue, and so does everything after it, in order, until the task reopens.
TEST(FanOut, EventsGoStraightIntoAWaitingStreamAndQueueBehindTheFirstThatCannot) {
  CoordinatorHarness harness;
  harness.spread_over_shards(3);
  Sessions sessions(harness, 2);
  Client& speaker = *sessions.clients[0];
  auto writer = std::make_shared<RecordingWriter>();
  harness.give_next_direct(writer);
  Client& watcher = harness.open(Opening().named("watcher"));
  // The opening reply is no event: it went to the queue and shut the way.
  EXPECT_FALSE(writer->open);
  EXPECT_TRUE(watcher.opened.has_value());
  writer->open = true;  // as the task does once it has written the reply and waits again
  sessions.drain();

  auto rename = [&](std::string name) {
    harness.command(speaker, C::ChangeNickname{name});
    sessions.clients[1]->events();
    return community(event::NicknameChanged{speaker.device, nick(std::move(name))});
  };
  const auto first = rename("first");
  ASSERT_EQ(writer->written.size(), 1u);
  EXPECT_EQ(writer->written[0], per_recipient(++watcher.seen_sequence, first));
  EXPECT_TRUE(watcher.take().empty());

  writer->accepting = false;  // the stream is out of credit
  const auto second = rename("second");
  EXPECT_FALSE(writer->open);
  writer->accepting = true;
  const auto third = rename("third");  // behind the second, though the stream would take it
  EXPECT_EQ(writer->written.size(), 1u);
  const auto queued = watcher.events();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], second);
  EXPECT_EQ(queued[1], third);
}

}  // namespace
}  // namespace vorn::coordinator
