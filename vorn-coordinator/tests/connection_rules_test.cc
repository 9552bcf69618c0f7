// The control connection's rules, seen from a device over real QUIC on loopback: the stream
// and opening bounds, what counts as an opening, and how bad input after it ends the session.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "platform/runtime/queue.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/host_fixture.h"
#include "vorn/coordinator/connection.h"

namespace vorn::coordinator::testing {
namespace {

namespace asio = boost::asio;
namespace ep = platform::endpoint;
using Bytes = std::vector<std::uint8_t>;

// Appends the parts in order, so a case can put a hand-made header in front of payload bytes of
// its choosing. Nothing checks that the two agree, which is what lets the cases below declare more
// bytes than they send.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Gives only the header, with no payload behind it. `more` says that the message goes on in
// another frame, so a header with `more` set leaves the message unfinished even once its own bytes
// are in.
Bytes header_bytes(std::uint32_t length, bool more) {
  const auto header = frame_header(length, more);
  return Bytes(header.begin(), header.end());
}

TEST(ConnectionRules, a_client_that_opens_no_stream_is_closed_as_stream_unavailable) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto options = fast_options();
    // Kept short so that this bound ends the connection soon; the client never opens a stream.
    options.connection.stream_open = 300ms;
    auto host = co_await RunningHost::start(community_config(), options);
    CO_ASSERT_TRUE(host.has_value());
    auto client = co_await (*host)->client();
    const auto started = std::chrono::steady_clock::now();
    co_await expect_closed_with(client, kStreamUnavailable);
    // A lower bound, to show that the host waited and did not refuse at once. It is 50ms under the
    // 300ms setting because `started` is taken after the connection is up, when the host's wait
    // may already be running.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    co_await (*host)->stop();
  });
}

TEST(ConnectionRules, anything_but_an_opening_first_closes_as_opening_required) {
  // `bytes` goes onto the stream unchanged, and `finish` then ends the client's sending side. With
  // `finish` false the stream stays open, so the host has to end the connection by itself.
  struct Case {
    const char* name;
    Bytes bytes;
    bool finish;
  };
  // Each frame is wrong in one way. The two 0xff bytes fill their declared length of 2, so the
  // frame is complete and only its decoding can fail. 262145 is one byte above the largest frame,
  // 262144. The frame of 5 stops after 2 bytes, and the last case declares 100 bytes and sends
  // none.
  const std::vector<Case> cases = {
      {"status update", framed(encode(self_muted_message(true))), false},
      {"command", framed(encode(join_room_message(1, lobby_id()))), false},
      {"empty message", header_bytes(0, false), false},
      {"not protobuf", concat({header_bytes(2, false), Bytes{0xff, 0xff}}), false},
      {"oversize header", header_bytes(262145, false), false},
      {"end of stream", {}, true},
      {"end inside a frame", concat({header_bytes(5, false), Bytes{0x0a, 0x03}}), true},
      {"opening never completed", header_bytes(100, true), false},
  };
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto options = fast_options();
    // Ends the case whose opening is never completed, well inside the 5000ms that the check below
    // waits.
    options.connection.opening = 400ms;
    auto host = co_await RunningHost::start_open(community_config(), options);
    for (const auto& c : cases) {
      auto client = co_await host->client();
      // The stream is opened explicitly because the "end of stream" case sends nothing, and
      // without a stream it would meet the other rule, the one that closes as stream unavailable.
      CO_ASSERT_TRUE(co_await client.open_stream());
      if (!c.bytes.empty()) CO_ASSERT_TRUE(co_await client.send_raw(c.bytes));
      if (c.finish) client.finish();
      co_await expect_closed_with(client, kOpeningRequired, 5000ms, c.name);
      // No reply of any kind came first: nobody but the connection heard of it.
      EXPECT_EQ(client.pending(), 0u) << c.name;
    }
    // All cases share one host, so a single look after the last of them shows whether any client
    // was left behind as authenticated.
    auto devices = host->authenticated_devices();
    EXPECT_TRUE(devices.borrow()->empty());
    co_await host->stop();
  });
}

TEST(ConnectionRules, an_opening_in_three_frames_counts_only_when_complete_within_the_bound) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto options = fast_options();
    // The first client sends its three frames without a pause, well inside this bound. The second
    // one pauses for 900ms before its last frame and so misses it.
    options.connection.opening = 600ms;
    auto host = co_await RunningHost::start_open(community_config(), options);
    const Bytes opening = encode(opening_message("three frames"));
    // With fewer than three bytes `third` would be 0 and the first two frames would be empty. The
    // division rounds down and the last part takes the rest: 20 bytes would be split into 6, 6 and
    // 8.
    CO_ASSERT_TRUE(opening.size() >= 3);
    const std::size_t third = opening.size() / 3;
    const Bytes part1(opening.begin(), opening.begin() + third);
    const Bytes part2(opening.begin() + third, opening.begin() + 2 * third);
    const Bytes part3(opening.begin() + 2 * third, opening.end());

    auto in_time = co_await host->client();
    CO_ASSERT_TRUE(co_await in_time.send_frame(part1, true));
    CO_ASSERT_TRUE(co_await in_time.send_frame(part2, true));
    CO_ASSERT_TRUE(co_await in_time.send_frame(part3, false));
    auto reply = co_await in_time.next();
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(is_opened(*reply));

    auto late = co_await host->client();
    CO_ASSERT_TRUE(co_await late.send_frame(part1, true));
    CO_ASSERT_TRUE(co_await late.send_frame(part2, true));
    co_await platform::runtime::sleep_for(900ms);
    // The result is ignored on purpose: the host may have closed the connection during the pause,
    // so this send can fail as well as succeed. What counts is the close code and that no reply
    // came.
    co_await late.send_frame(part3, false);
    co_await expect_closed_with(late, kOpeningRequired);
    EXPECT_EQ(late.pending(), 0u);
    co_await host->stop();
  });
}

// What ends an open session: each case after a successful opening.
TEST(ConnectionRules, bad_input_after_the_opening_ends_the_session_as_a_protocol_violation) {
  // As in the table for the opening, but the bytes are sent once the session is open, so the
  // client must be told the reason in a Closed message before the connection ends.
  struct Case {
    const char* name;
    Bytes bytes;
    bool finish;
  };
  // The two early ends differ in where they cut: one after a whole header that promises 5 bytes
  // and gets 2, the other after two of the header's four bytes. The last case decodes as protobuf
  // but has no field set, so it is refused for its content and not for its form.
  const std::vector<Case> cases = {
      {"frame header above the limit", header_bytes(262145, false), false},
      {"end of stream inside a frame", concat({header_bytes(5, false), Bytes{0x12, 0x02}}), true},
      {"end of stream inside a header", Bytes{0x00, 0x00}, true},
      {"second opening", framed(encode(opening_message("again"))), false},
      {"not protobuf", concat({header_bytes(1, false), Bytes{0xff}}), false},
      {"invalid request", framed(encode(pb::ClientMessage())), false},
  };
  // The whole frame, header included, is compared byte for byte, so a change in how the message is
  // encoded fails the test even if its fields still read the same.
  const Bytes closed_violation = {0x00, 0x00, 0x00, 0x06, 0x12, 0x04, 0x1a, 0x02, 0x08, 0x02};
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    for (const auto& c : cases) {
      auto client = co_await host->client();
      auto opened = co_await client.open_session("member");
      CO_ASSERT_TRUE(opened && is_opened(*opened));
      CO_ASSERT_TRUE(co_await client.send_raw(c.bytes));
      if (c.finish) client.finish();
      // Other messages may lie in front of it, so those are passed over until a Closed message
      // comes.
      auto closed = co_await client.wait_for(
          [](const pb::ServerMessage& m) { return closed_reason(m).has_value(); });
      // Recorded as a failure without leaving the loop, so the cases after this one still run.
      if (!closed) {
        ADD_FAILURE() << c.name << ": no Closed message";
        continue;
      }
      EXPECT_EQ(wire_bytes(*closed), closed_violation) << c.name;
      // The connection's own close code is the general one for an ended session; the violation is
      // named only in the Closed message. That the stream ended as finished shows the message was
      // delivered in order and not cut off by a reset.
      co_await expect_closed_with(client, kSessionEnded, 5000ms, c.name);
      EXPECT_EQ(client.stream_end(), StreamEnd::finished) << c.name;
    }
    co_await host->stop();
  });
}

// Input that arrives with the opening, in the same write, is mostly read before the session
// has been answered; then it ends the session as a violation, but the stream still begins
// with the handshake reply, and the Closed message follows it.
TEST(ConnectionRules, a_violation_written_with_the_opening_follows_the_handshake_reply) {
  struct Case {
    const char* name;
    std::string nickname;  // an empty one is refused
    Bytes behind;
    bool opened;
  };
  // Kept under a name because the loop compares `behind` with it to pick out the one kind of input
  // that may turn out to be legitimate.
  const Bytes join = framed(encode(join_room_message(1, lobby_id())));
  // `opened` tells which reply has to come first. In the last case the empty nickname gets the
  // opening refused, and the join behind it must bring neither a reply nor a Closed message.
  const std::vector<Case> cases = {
      {"command", "member", join, true},
      {"second opening", "member", framed(encode(opening_message("again"))), true},
      {"not protobuf", "member", concat({header_bytes(1, false), Bytes{0xff}}), true},
      {"command behind a refused opening", "", join, false},
  };
  const Bytes closed_violation = {0x00, 0x00, 0x00, 0x06, 0x12, 0x04, 0x1a, 0x02, 0x08, 0x02};
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    for (const auto& c : cases) {
      // A few rounds: the order of the reply and the violation inside the host varies.
      for (int round = 0; round < 3; ++round) {
        auto client = co_await host->client();
        CO_ASSERT_TRUE(co_await client.open_stream());
        // Named: g++ 12 mishandles an initializer list inside a co_await expression.
        const Bytes together = concat({framed(encode(opening_message(c.nickname))), c.behind});
        // One write for both, so that the bytes behind the opening can already be there when the
        // host reads it. Two writes would make the early reading less likely.
        CO_ASSERT_TRUE(co_await client.send_raw(together));
        auto first = co_await client.next();
        CO_ASSERT_TRUE(first.has_value());
        if (!c.opened) {
          EXPECT_EQ(rejection(*first), pb::SESSION_REJECT_REASON_INVALID_NICKNAME) << c.name;
        } else {
          EXPECT_TRUE(is_opened(*first)) << c.name << ": " << first->ShortDebugString();
          auto second = co_await client.next();
          // Only an accepted opening gets this far; a refused one skips to the silence check
          // below.
          if (!second) {
            ADD_FAILURE() << c.name << ": nothing after the handshake reply";
            continue;
          }
          // A command read only after the reply was written is an ordinary one: its reply
          // and the events it causes come instead of Closed.
          if (c.behind == join && !closed_reason(*second).has_value()) {
            client.close();
            continue;
          }
          EXPECT_EQ(wire_bytes(*second), closed_violation)
              << c.name << ": " << second->ShortDebugString();
        }
        // Nothing else: no second handshake message, no reply to the command.
        auto more = co_await client.next(300ms);
        EXPECT_FALSE(more.has_value()) << c.name << ": " << (more ? more->ShortDebugString() : "");
        co_await expect_closed_with(client, kSessionEnded, 5000ms, c.name);
      }
    }
    co_await host->stop();
  });
}

TEST(ConnectionRules, frames_at_the_limit_and_a_clean_finish_are_not_violations) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto host = co_await RunningHost::start_open();
    auto client = co_await host->client();
    auto opened = co_await client.open_session("member");
    CO_ASSERT_TRUE(opened && is_opened(*opened));

    // A nickname command whose message takes two full 262144-byte frames and a rest: it is
    // read, decoded and answered (the nickname itself is refused).
    pb::Command command;
    // The nickname alone is 524288 bytes, exactly two full frames. The fields around it push the
    // message past that, which forces a third, short frame.
    command.mutable_change_nickname()->set_nickname(std::string(2 * 262144, 'n'));
    const Bytes message = encode(command_message(7, std::move(command)));
    const Bytes frames = framed(message);
    // Checks the premise first: the first frame is exactly at the limit and says that more
    // follows.
    EXPECT_EQ(Bytes(frames.begin(), frames.begin() + 4), header_bytes(262144, true));
    CO_ASSERT_TRUE(co_await client.send_raw(frames));
    auto reply = co_await client.next();
    CO_ASSERT_TRUE(reply.has_value());
    // The reply carries the request's number, 7, which shows that the command was put together
    // again from its three frames. The printed text is cut to 200 characters to keep a failure
    // readable.
    EXPECT_TRUE(is_response(*reply, 7)) << reply->ShortDebugString().substr(0, 200);

    // Finishing at a frame boundary ends the connection without a Closed message.
    client.finish();
    co_await expect_closed_with(client, kSessionEnded);
    EXPECT_EQ(client.pending(), 0u);
    EXPECT_EQ(client.stream_end(), StreamEnd::finished);
    co_await host->stop();
  });
}

// The connection task alone, before a coordinator whose inbox is already gone.
asio::awaitable<void> serve_one(ep::Endpoint endpoint, CoordinatorHandle handle,
                                ConnectionTimeouts timeouts) {
  auto incoming = co_await endpoint.accept();
  // One permit and one source are enough, since this task accepts a single connection and then
  // ends.
  ConnectionShares shares{platform::runtime::Semaphore(1), opening_sources(1),
                          ReassemblyBudget(kReassemblyBudget)};
  if (incoming) {
    co_await run_connection(std::move(*incoming), std::move(handle), 1, timeouts,
                            std::move(shares));
  }
}

TEST(ConnectionRules, an_opening_the_coordinator_cannot_take_is_rejected_as_unavailable) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto builder = loopback_builder();
    builder.alpns = {std::string(kControlAlpn)};
    auto endpoint = ep::Endpoint::bind(executor, std::move(builder));
    CO_ASSERT_TRUE(endpoint.has_value());
    auto inbox = platform::runtime::make_queue<CoordinatorRequest>(kInboxCapacity);
    // The handle keeps the sending half. The receiving half is moved into the block below and
    // destroyed at its closing brace, before any client connects, so the refusal does not depend
    // on timing.
    CoordinatorHandle handle(std::move(inbox.first));
    { auto gone = std::move(inbox.second); }
    platform::runtime::TaskSet<void> tasks(executor);
    tasks.spawn(serve_one(*endpoint, handle, fast_options().connection));

    ep::EndpointAddr addr{endpoint->id(), endpoint->bound_sockets(), std::nullopt};
    ClientOptions options;
    auto client = co_await TestClient::connect(executor, std::move(addr), options);
    CO_ASSERT_TRUE(client.has_value());
    auto reply = co_await client->open_session("member");
    CO_ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rejection(*reply), pb::SESSION_REJECT_REASON_SERVER_UNAVAILABLE);
    co_await expect_closed_with(*client, kSessionEnded);
    // Waits for the connection task to end by itself and shows its error if it failed. A refusal
    // must be an ordinary end for that task, and the endpoint is closed only afterwards.
    auto outcome = co_await tasks.join_next();
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok()) << outcome->message();
    co_await endpoint->close();
  });
}

}  // namespace
}  // namespace vorn::coordinator::testing
