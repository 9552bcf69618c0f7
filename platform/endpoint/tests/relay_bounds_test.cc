// An endpoint's state against a relay that does not play fair: the peer index keeps held keys
// and a bounded number of quiet ones, a relay that floods Pings or datagrams from fresh keys
// leaves the endpoint within its bounds, and the endpoint goes on serving afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <thread>

#include "platform/crypto/random.h"
#include "platform/endpoint/endpoint.h"
#include "platform/relay/protocol.h"
#include "support/harness.h"
#include "support/relay_paths.h"
#include "support/timing.h"
#include "test_access.h"

namespace platform::endpoint {
namespace {

namespace proto = platform::relay;
using detail::PeerIndex;
using detail::TestAccess;
using testing::Harness;
using testing::has_relay;
using testing::relayed_options;
using testing::wait_record;
using testing::wait_until;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

proto::Key key_of(std::uint32_t n) {
  proto::Key k{};
  std::memcpy(k.data(), &n, sizeof n);
  return k;
}

TEST(PeerIndex, quiet_keys_are_bounded_and_the_longest_quiet_go_first_but_held_keys_stay) {
  const auto t0 = Clock::now();
  PeerIndex index(3, std::chrono::seconds(30));
  const auto held = index.find_or_add(key_of(100), t0);
  ASSERT_TRUE(held && index.hold(*held));
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t i = 0; i < 3; ++i) numbers.push_back(*index.find_or_add(key_of(i), t0));
  // Traffic to key 0 makes key 1 the longest quiet.
  ASSERT_NE(index.key_of(numbers[0], t0), nullptr);
  const auto fresh = index.find_or_add(key_of(3), t0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.quiet(), 3u);
  EXPECT_EQ(index.key_of(numbers[1], t0), nullptr);
  EXPECT_NE(index.key_of(numbers[0], t0), nullptr);
  EXPECT_EQ(*index.key_of(*held, t0), key_of(100));
  // Key 1 comes back under a new number: its old one never reaches another key, even one
  // given its slot.
  const auto again = index.find_or_add(key_of(1), t0);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, numbers[1]);
  EXPECT_EQ(index.key_of(numbers[1], t0), nullptr);
  EXPECT_FALSE(index.hold(numbers[1]));
  // A flood of fresh keys never takes the held one.
  for (std::uint32_t i = 1000; i < 1100; ++i) index.find_or_add(key_of(i), t0);
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(*index.key_of(*held, t0), key_of(100));
  // Released, it is a quiet key like any other.
  index.release(*held, t0);
  EXPECT_EQ(index.quiet(), 3u);
  for (std::uint32_t i = 2000; i < 2003; ++i) index.find_or_add(key_of(i), t0);
  EXPECT_EQ(index.key_of(*held, t0), nullptr);
}

TEST(PeerIndex, quiet_keys_expire_and_go_with_the_relay_connection_while_held_keys_stay) {
  const auto t0 = Clock::now();
  const auto expiry = std::chrono::seconds(30);
  struct Case {
    const char* name;
    std::function<void(PeerIndex&, Clock::time_point)> prune;
    std::size_t quiet_left;  // of the two quiet keys, one heard at t0 and one at t0 + 20 s
  };
  const Case cases[] = {
      {"expiry at 25 s",
       [](PeerIndex& i, Clock::time_point t) { i.expire(t + std::chrono::seconds(25)); }, 2},
      {"expiry at 40 s",
       [](PeerIndex& i, Clock::time_point t) { i.expire(t + std::chrono::seconds(40)); }, 1},
      {"expiry at 60 s",
       [](PeerIndex& i, Clock::time_point t) { i.expire(t + std::chrono::seconds(60)); }, 0},
      {"relay connection closed", [](PeerIndex& i, Clock::time_point) { i.drop_unheld(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerIndex index(16, expiry);
    const auto held = *index.find_or_add(key_of(1), t0);
    ASSERT_TRUE(index.hold(held));
    index.find_or_add(key_of(2), t0);
    index.find_or_add(key_of(3), t0 + std::chrono::seconds(20));
    c.prune(index, t0);
    EXPECT_EQ(index.quiet(), c.quiet_left);
    EXPECT_EQ(index.size(), c.quiet_left + 1);
    EXPECT_NE(index.key_of(held, t0), nullptr);
  }
  // A key released starts its quiet time then.
  PeerIndex index(16, expiry);
  const auto held = *index.find_or_add(key_of(1), t0);
  ASSERT_TRUE(index.hold(held));
  index.release(held, t0 + std::chrono::seconds(50));
  index.expire(t0 + std::chrono::seconds(60));
  EXPECT_EQ(index.size(), 1u);
  index.expire(t0 + std::chrono::seconds(81));
  EXPECT_EQ(index.size(), 0u);
}

// A relay written by hand for these tests: it takes any key proof, forwards SendPackets
// between its clients, and lets the test write whatever it likes to a client, or set a
// client's whole behaviour. Everything runs on one strand.
class HandRelay {
 public:
  struct Client : std::enable_shared_from_this<Client> {
    explicit Client(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    proto::FrameReader reader;
    proto::Key key{};
    std::vector<std::uint8_t> out, writing;
    bool busy = false;

    // The next frame; nothing once the stream ends or breaks.
    asio::awaitable<std::optional<proto::Frame>> next() {
      for (;;) {
        auto frame = reader.next();
        if (!frame) co_return std::nullopt;
        if (*frame) co_return **frame;
        auto room = reader.prepare(proto::kFrameHeader + proto::kMaxFramePayload);
        boost::system::error_code ec;
        const auto n = co_await socket.async_read_some(
            asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        reader.commit(n);
      }
    }
    // Queued behind what is being written; written in order.
    void send(std::span<const std::uint8_t> bytes) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      if (busy) return;
      busy = true;
      asio::co_spawn(socket.get_executor(), drain(shared_from_this()), asio::detached);
    }
    asio::awaitable<void> drain(std::shared_ptr<Client>) {
      while (!out.empty()) {
        writing.swap(out);
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(writing),
                                   asio::redirect_error(asio::use_awaitable, ec));
        writing.clear();
        if (ec) break;
      }
      busy = false;
    }
  };
  using Behaviour = std::function<asio::awaitable<void>(std::shared_ptr<Client>)>;

  explicit HandRelay(Harness& h, Behaviour behaviour = {})
      : strand_(asio::make_strand(h.io())),
        acceptor_(strand_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        behaviour_(std::move(behaviour)) {
    asio::co_spawn(strand_, serve(), asio::detached);
  }
  ~HandRelay() { close(); }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // Writes `bytes` to the client of `key`, once it is there.
  void send_to(const proto::Key& key, std::vector<std::uint8_t> bytes) {
    asio::post(strand_, [this, key, bytes = std::move(bytes)] {
      if (auto it = clients_.find(key); it != clients_.end()) it->second->send(bytes);
    });
  }
  void close() {
    std::promise<void> done;
    asio::post(strand_, [&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& [key, c] : clients_) c->socket.close(ec);
      clients_.clear();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(strand_, one(std::make_shared<Client>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> one(std::shared_ptr<Client> c) {
    boost::system::error_code ec;
    std::string head;
    const auto n =
        co_await asio::async_read_until(c->socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    c->reader.append({reinterpret_cast<const std::uint8_t*>(head.data()) + n, head.size() - n});
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
        std::string(proto::kUpgradeProtocol) + "\r\n\r\n";
    std::vector<std::uint8_t> hello(response.begin(), response.end());
    std::vector<std::uint8_t> challenge(1 + proto::kNonceBytes);
    challenge[0] = proto::kProtocolVersion;
    platform::crypto::random_bytes({challenge.data() + 1, proto::kNonceBytes});
    proto::append_frame(hello, proto::FrameType::server_challenge, challenge);
    c->send(hello);
    auto auth = co_await c->next();
    if (!auth || auth->type != proto::FrameType::client_auth ||
        auth->payload.size() < proto::kKeyBytes) {
      co_return;
    }
    std::memcpy(c->key.data(), auth->payload.data(), proto::kKeyBytes);
    std::vector<std::uint8_t> accepted;
    proto::append_frame(accepted, proto::FrameType::server_accepted, {});
    c->send(accepted);
    clients_[c->key] = c;
    if (behaviour_) {
      co_await behaviour_(c);
    } else {
      co_await forward(c);
    }
  }

  asio::awaitable<void> forward(std::shared_ptr<Client> c) {
    while (auto frame = co_await c->next()) {
      if (frame->type != proto::FrameType::send_packet) continue;
      auto packet = proto::parse_keyed_packet(frame->payload);
      if (!packet) continue;
      auto to = clients_.find(packet->key);
      if (to == clients_.end()) continue;
      std::vector<std::uint8_t> bytes;
      proto::append_frame(bytes, proto::FrameType::recv_packet, c->key, packet->datagram);
      to->second->send(bytes);
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  Behaviour behaviour_;
  std::map<proto::Key, std::shared_ptr<Client>> clients_;
};

// RecvPackets of `size` bytes from `count` fresh random keys.
std::vector<std::uint8_t> datagrams_from_fresh_keys(std::size_t count, std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(count * (proto::kFrameHeader + proto::kKeyBytes + size));
  std::vector<std::uint8_t> datagram(size, 0x40);  // a short header of nobody's connection
  for (std::size_t i = 0; i < count; ++i) {
    proto::append_frame(out, proto::FrameType::recv_packet, platform::crypto::random_array<32>(),
                        datagram);
  }
  return out;
}

// Floods take their time on a loaded machine.
constexpr std::chrono::seconds kFloodLimit{60};

// `e` still makes a connection with a round trip: through an honest relay, to a peer on it.
void expect_serves(Harness& h, Endpoint& e) {
  auto relay = testing::spawn_relay(h);
  auto peer = Endpoint::bind(h.executor(), relayed_options(relay.url));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(
      wait_record(h, *peer, [&](const AddressRecord& r) { return has_relay(r, relay.url); }));
  auto l = testing::link(h, e, *peer, EndpointAddr{peer->id(), {}, RelayUrl{relay.url}});
  EXPECT_TRUE(l.client && l.server);
  h.run(peer->close());
  relay.stop(h);
}

TEST(RelayBounds, a_relay_flooding_pings_without_reading_gets_one_pong_at_a_time) {
  Harness h;
  constexpr std::uint64_t kPings = 3'000'000;  // ~39 MB of Pings, and as much in Pongs
  std::atomic<bool> flooded = false;
  std::atomic<bool> ponged = false;
  HandRelay relay(h, [&](std::shared_ptr<HandRelay::Client> c) -> asio::awaitable<void> {
    std::vector<std::uint8_t> flood;
    flood.reserve(kPings * (proto::kFrameHeader + proto::kPingBytes));
    for (std::uint64_t i = 0; i < kPings; ++i) {
      proto::append_frame(flood, proto::FrameType::ping,
                          {reinterpret_cast<const std::uint8_t*>(&i), sizeof i});
    }
    // Behind the Pings: once the endpoint counts it, it has taken every Ping.
    const std::uint8_t marker[] = {0x40};
    proto::append_frame(flood, proto::FrameType::recv_packet, platform::crypto::random_array<32>(),
                        marker);
    // Written while reading nothing: what the endpoint answers piles up on its side.
    c->send(flood);
    while (!flooded) co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
    // Reading again, it hears an answer to one of its Pings.
    while (auto frame = co_await c->next()) {
      if (frame->type != proto::FrameType::pong || frame->payload.size() != sizeof(std::uint64_t))
        continue;
      std::uint64_t echoed;
      std::memcpy(&echoed, frame->payload.data(), sizeof echoed);
      if (echoed < kPings) ponged = true;
    }
  });
  auto e = Endpoint::bind(h.executor(), relayed_options(relay.url()));
  ASSERT_TRUE(e);
  ASSERT_TRUE(wait_until([&] { return e->relay_counters().received == 1; }, kFloodLimit));
  const auto stats = TestAccess::relay_stats(*e);
  EXPECT_LE(stats.pending_peak, detail::RelayClient::kMaxPending);
  EXPECT_LE(stats.peers, 1u);
  flooded = true;
  EXPECT_TRUE(wait_until([&] { return ponged.load(); }, kFloodLimit));
  expect_serves(h, *e);
  h.run(e->close());
}

TEST(RelayBounds, datagrams_from_many_fresh_keys_leave_the_index_and_inbox_bounded) {
  // The endpoint's one shard is stalled while the relay delivers, so nothing drains its inbox.
  // Its context runs until the harness has let go of the endpoint, whose tasks may hold its
  // last reference, and then until nothing is left: the shard is never freed off its context.
  asio::io_context shard_io;
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  Work work = asio::make_work_guard(shard_io);
  std::thread shard_thread;
  struct Drain {
    Work& guard;
    std::thread& thread;
    ~Drain() {
      guard.reset();
      if (thread.joinable()) thread.join();
    }
  } drain{work, shard_thread};
  Harness h;
  HandRelay relay(h, [](std::shared_ptr<HandRelay::Client> c) -> asio::awaitable<void> {
    while (co_await c->next()) {
    }
  });
  auto options = relayed_options(relay.url());
  options.shards = {shard_io.get_executor()};
  auto e = Endpoint::bind(h.executor(), std::move(options));
  ASSERT_TRUE(e);
  ASSERT_TRUE(
      wait_record(h, *e, [&](const AddressRecord& r) { return has_relay(r, relay.url()); }));

  constexpr std::size_t kKeys = 30'000;  // 1200 bytes each: ~37 MB, some nine times the inbox
  auto flood = datagrams_from_fresh_keys(kKeys, 1200);
  // The key of the endpoint itself is where the relay's client came from.
  relay.send_to(e->id(), std::move(flood));
  ASSERT_TRUE(wait_until([&] { return e->relay_counters().received == kKeys; }, kFloodLimit));
  const auto stats = TestAccess::relay_stats(*e);
  EXPECT_LE(stats.peers, PeerIndex::kMaxQuietPeers);
  EXPECT_LE(TestAccess::relay_inbox_peak(*e), detail::Handover::kMaxRelayed);
  EXPECT_GT(TestAccess::relay_inbox_dropped(*e), 0u);

  shard_thread = std::thread([&] { shard_io.run(); });
  // The keys heard on a relay connection go with it.
  relay.close();
  EXPECT_TRUE(wait_until([&] { return TestAccess::relay_stats(*e).peers == 0; }, kFloodLimit));
  expect_serves(h, *e);
  h.run(e->close());
}

// The key of a live connection through the relay is never forgotten, however many strangers
// the relay brings.
TEST(RelayBounds, a_connection_through_the_relay_outlives_a_flood_of_fresh_keys) {
  Harness h;
  HandRelay relay(h);
  auto a = Endpoint::bind(h.executor(), relayed_options(relay.url()));
  auto b = Endpoint::bind(h.executor(), relayed_options(relay.url()));
  ASSERT_TRUE(a && b);
  auto on_relay = [&](const AddressRecord& r) { return has_relay(r, relay.url()); };
  ASSERT_TRUE(wait_record(h, *a, on_relay));
  ASSERT_TRUE(wait_record(h, *b, on_relay));
  auto l = testing::link(h, *b, *a, EndpointAddr{a->id(), {}, RelayUrl{relay.url()}});
  ASSERT_TRUE(l.client && l.server);

  const auto before = a->relay_counters();
  constexpr std::size_t kKeys = 3 * PeerIndex::kMaxQuietPeers;
  relay.send_to(a->id(), datagrams_from_fresh_keys(kKeys, 64));
  ASSERT_TRUE(wait_until([&] { return a->relay_counters().received >= before.received + kKeys; },
                         kFloodLimit));
  EXPECT_LE(TestAccess::relay_stats(*a).peers, PeerIndex::kMaxQuietPeers + 1);

  // Both ways still.
  const auto [there, back] = h.run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    std::uint8_t got[4] = {};
    const bool there = co_await l.client_stream.send.write_all(ping) &&
                       co_await l.server_stream.recv.read_exact(got) && got[0] == 'p';
    const bool back = co_await l.server_stream.send.write_all(ping) &&
                      co_await l.client_stream.recv.read_exact(got) && got[3] == 'g';
    co_return std::make_pair(there, back);
  }());
  EXPECT_TRUE(there);
  EXPECT_TRUE(back);
  // Not even for a moment did the endpoint lose the way to its peer.
  EXPECT_EQ(a->relay_counters().dropped, before.dropped);
  h.run(a->close());
  h.run(b->close());
}

}  // namespace
}  // namespace platform::endpoint
