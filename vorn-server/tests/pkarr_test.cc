// Pkarr: the key and packet codec, the store's rules, and the endpoint over loopback.
#include "vorn/server/pkarr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/crypto/ed25519.h"
#include "platform/log/log.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "support/web_front.h"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using platform::crypto::Ed25519KeyPair;
using platform::testing::TempDir;

// A DNS answer with one TXT record holding `text`.
std::string dns_message(std::string_view text) {
  // The length is given because the literal holds zero bytes: built without it, the string would
  // end at the first one and be empty.
  std::string out("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  // The literal is split after "\x01" because a hex escape takes every hex digit that follows:
  // "\x01a" would be read as the one byte 0x1a instead of a length of 1 and the letter a.
  out += std::string(
      "\x01"
      "a\x00\x00\x10\x00\x01\x00\x00\x0e\x10",
      11);
  // A TXT record's data is a length byte and then the text, so the record length is one more than
  // the text. "hello" gives 00 06 for the record, 05 for the string, then the five letters. The
  // string's length has a single byte, so `text` must stay within 255 bytes.
  const std::size_t rdata = text.size() + 1;
  out.push_back(static_cast<char>(rdata >> 8));
  out.push_back(static_cast<char>(rdata & 0xff));
  out.push_back(static_cast<char>(text.size()));
  out += text;
  return out;
}

// Builds the body a PUT carries and a GET returns: the 64-byte Ed25519 signature, the timestamp as
// 8 bytes and the DNS message. It checks nothing, so tests can also use it to sign a message that
// is not DNS.
std::string relay_payload(const Ed25519KeyPair& key, std::uint64_t timestamp,
                          std::string_view dns) {
  // The signature covers the timestamp and the message in the form `signable` gives them, not the
  // raw payload bytes, so neither can be changed without a new signature.
  const std::string message = SignedPacket::signable(timestamp, dns);
  const auto signature =
      key.sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  // Most significant byte first: a timestamp of 42 becomes seven zero bytes and then 0x2a.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((timestamp >> shift) & 0xff));
  }
  out += dns;
  return out;
}

PkarrPublicKey key_of(const Ed25519KeyPair& pair) { return PkarrPublicKey(pair.public_key()); }

// Goes through the real parser, so each packet made here has a valid signature and a DNS message
// that parses. It throws on failure because its result is used inside larger expressions, where an
// ASSERT cannot stand.
SignedPacket packet(const Ed25519KeyPair& key, std::uint64_t timestamp, std::string_view text) {
  auto parsed = SignedPacket::from_relay_payload(key_of(key),
                                                 relay_payload(key, timestamp, dns_message(text)));
  if (!parsed) throw std::runtime_error(parsed.error());
  return std::move(*parsed);
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Three bytes are 24 bits and five characters carry 25, so one bit is left over and must be zero.
// In "6n9hq" the q stands for 01110, whose last bit is the spare one; x stands for 01111, so
// "6n9hx" would be a second spelling of the same bytes.
TEST(ZBase32, encodes_and_decodes_the_published_examples) {
  EXPECT_EQ(zbase32_encode(bytes({0xf0, 0xbf, 0xc7})), "6n9hq");
  EXPECT_EQ(zbase32_encode(bytes({0xd4, 0x7a, 0x04})), "4t7ye");
  EXPECT_EQ(zbase32_decode("6n9hq"), bytes({0xf0, 0xbf, 0xc7}));
  EXPECT_EQ(zbase32_decode("4t7ye"), bytes({0xd4, 0x7a, 0x04}));
  EXPECT_EQ(zbase32_decode("6N9HQ"), std::nullopt);   // upper case
  EXPECT_EQ(zbase32_decode("6n9hx"), std::nullopt);   // spare bit set
  EXPECT_EQ(zbase32_decode("6n9hqy"), std::nullopt);  // a whole spare character
}

// A key has one spelling only, so a record cannot be stored or asked for under two names. 32 bytes
// are 256 bits and 52 characters carry 260, which leaves four spare bits that must be zero.
TEST(PkarrKey, only_the_canonical_text_of_a_point_parses) {
  const auto pair = Ed25519KeyPair::generate();
  const std::string text = key_of(pair).to_text();
  ASSERT_EQ(text.size(), 52u);
  EXPECT_EQ(PkarrPublicKey::parse(text), key_of(pair));
  std::string upper = text;
  // The cast matters: `toupper` is undefined for a negative `char`.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In order: wrong case, one character short, one too many, a character outside the alphabet, a
  // prefix, and a text of the right length whose last character has its spare bits set, since 9
  // stands for 11111.
  for (const std::string& bad :
       {upper, text.substr(0, 51), text + "y", text + "/", "pk:" + text, std::string(52, '9')}) {
    EXPECT_EQ(PkarrPublicKey::parse(bad), std::nullopt) << bad;
  }
}

TEST(SignedPacketTest, verifies_signature_key_and_dns_message) {
  const auto key = Ed25519KeyPair::generate();
  const auto other = Ed25519KeyPair::generate();
  const std::string good = relay_payload(key, 1000, dns_message("hello"));
  EXPECT_TRUE(SignedPacket::from_relay_payload(key_of(key), good));
  EXPECT_FALSE(SignedPacket::from_relay_payload(key_of(other), good));
  std::string tampered = good;
  // Changes the last letter of "hello", so the message still parses as DNS and only the signature
  // can give it away.
  tampered.back() = 'x';
  EXPECT_FALSE(SignedPacket::from_relay_payload(key_of(key), tampered));
  // Signature and timestamp take 64 + 8 = 72 bytes, so 71 bytes cannot even hold the fixed part.
  EXPECT_FALSE(SignedPacket::from_relay_payload(key_of(key), good.substr(0, 71)));
  // This signature is valid for these bytes; the refusal comes from the DNS check alone.
  EXPECT_FALSE(SignedPacket::from_relay_payload(key_of(key), relay_payload(key, 1, "garbage")));
}

// The order must be strict: a packet is not more recent than itself. The texts in the first two
// checks run against the timestamps, so comparing records before time would fail them.
TEST(SignedPacketTest, recency_prefers_later_time_then_greater_records) {
  const auto key = Ed25519KeyPair::generate();
  EXPECT_TRUE(packet(key, 2, "a").more_recent_than(packet(key, 1, "b")));
  EXPECT_FALSE(packet(key, 1, "b").more_recent_than(packet(key, 2, "a")));
  EXPECT_TRUE(packet(key, 5, "b").more_recent_than(packet(key, 5, "a")));
  EXPECT_FALSE(packet(key, 5, "a").more_recent_than(packet(key, 5, "a")));
  // At equal times the longer message wins over a shorter one it starts with.
  auto base =
      SignedPacket::from_relay_payload(key_of(key), relay_payload(key, 5, dns_message("ab")));
  std::string longer_dns = dns_message("ab") + std::string("\x00", 1);
  auto longer = SignedPacket::from_relay_payload(key_of(key), relay_payload(key, 5, longer_dns));
  ASSERT_TRUE(base);
  // The parser may refuse a message with a byte left over after its last record; the order is
  // compared only when it takes one.
  if (longer) {
    EXPECT_TRUE(longer->more_recent_than(*base));
  }
}

// Runs the store without a server, on a clock the test moves by hand. The clock reads the
// fixture's `now_` through `this`, so a store must not outlive its fixture; the tests hold theirs
// as locals.
class PkarrStoreTest : public ::testing::Test {
 protected:
  PkarrConfig settings(std::uint64_t capacity = 10) const {
    PkarrConfig config;
    // "sub" does not exist yet in the temporary directory, so opening the store has to create it.
    config.store = dir_ / "sub" / "pkarr.mdb";
    config.capacity = capacity;
    config.retention_seconds = 600;
    config.requests_per_second = 100;
    config.max_in_flight = 4;
    return config;
  }
  // Each call opens the same path again. A failed open throws; tests that expect a refusal call
  // `open_pkarr_store` themselves to look at the error.
  std::shared_ptr<PkarrStore> open(std::uint64_t capacity = 10) {
    auto store = open_pkarr_store(settings(capacity), clock());
    if (!store) throw std::runtime_error(store.error().message());
    return *store;
  }
  UnixClock clock() {
    return [this]() -> PkarrResult<std::uint64_t> { return now_.load(); };
  }

  TempDir dir_;
  // Unix time in seconds, the unit of `retention_seconds`. It starts well above the retention, so
  // subtracting 600 from it cannot go below zero.
  std::atomic<std::uint64_t> now_{1'000'000};
};

TEST_F(PkarrStoreTest, open_creates_a_private_directory_and_survives_a_restart) {
  const auto key = Ed25519KeyPair::generate();
  {
    // Lives in its own block so that this handle is gone before the path is opened again.
    auto store = open();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(store->put(packet(key, 7, "kept")));
  }
  auto reopened = open();
  auto got = reopened->get(key_of(key));
  ASSERT_TRUE(got);
  // `got` says only that the read worked; `*got` is an optional, so this also fails when no record
  // was kept. The packet is signed anew here, which works because Ed25519 gives the same signature
  // for the same key and message.
  EXPECT_EQ(*got, packet(key, 7, "kept").relay_payload());
}

TEST_F(PkarrStoreTest, refuses_a_foreign_database_and_a_short_receipt) {
  {
    // The parent path with ".mdb" added is "sub.mdb" beside the "sub" directory, so this database
    // does not get in the way of the store that `open` creates further down.
    auto foreign = platform::kv::Store::open(settings().store.parent_path().string() + ".mdb");
    ASSERT_TRUE(foreign);
    auto txn = foreign->begin_write();
    ASSERT_TRUE(txn->create_table("other"));
    ASSERT_TRUE(txn->commit());
  }
  PkarrConfig config = settings();
  config.store = settings().store.parent_path().string() + ".mdb";
  auto refused = open_pkarr_store(config, clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Pkarr database has no supported schema; refusing to initialize an existing store");
  {
    auto kv = platform::kv::Store::open(config.store);
    auto txn = kv->begin_read();
    auto tables = txn->list_tables();
    ASSERT_TRUE(tables);
    // The refused open left the other program's tables as they were and added none of its own.
    EXPECT_EQ(*tables, std::vector<std::string>{"other"});
  }

  (void)open();
  {
    auto kv = platform::kv::Store::open(settings().store);
    ASSERT_TRUE(kv);
    auto txn = kv->begin_write();
    auto table = txn->open_table(kPkarrTable);
    ASSERT_TRUE(table);
    // Written straight to the table, past the checks of `put`. The key is well formed, so what the
    // next open objects to is the seven-byte value.
    ASSERT_TRUE(txn->put(*table, key_of(Ed25519KeyPair::generate()).to_text(), "1234567"));
    ASSERT_TRUE(txn->commit());
  }
  auto corrupt = open_pkarr_store(settings(), clock());
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(), "corrupt Pkarr receipt");
}

TEST_F(PkarrStoreTest, newer_packets_win_and_identical_ones_refresh_their_time) {
  auto store = open();
  const auto key = Ed25519KeyPair::generate();
  ASSERT_TRUE(store->put(packet(key, 10, "new")));
  ASSERT_TRUE(store->put(packet(key, 9, "old")));  // succeeds, changes nothing
  EXPECT_EQ(*store->get(key_of(key)), packet(key, 10, "new").relay_payload());
  // Both packets carry time 10, so the records decide. The first byte in which the two messages
  // differ is the record length, 4 for "new" and 6 for "newer".
  ASSERT_TRUE(store->put(packet(key, 10, "newer")));  // equal time, greater records
  EXPECT_EQ(*store->get(key_of(key)), packet(key, 10, "newer").relay_payload());

  now_ += 500;
  // Without this refresh the record would be 1,000 s old after the next step and gone at a
  // retention of 600. With it the age is 500 s there, then 599, then 600, which is the first
  // second at which it no longer counts.
  ASSERT_TRUE(store->put(packet(key, 10, "newer")));  // identical: stored-at moves on
  now_ += 500;
  EXPECT_TRUE(store->get(key_of(key)).value().has_value());
  now_ += 99;
  EXPECT_TRUE(store->get(key_of(key)).value().has_value());  // 599 s old
  now_ += 1;
  EXPECT_FALSE(store->get(key_of(key)).value().has_value());  // 600 s old
}

TEST_F(PkarrStoreTest, a_full_store_reclaims_every_expired_record_or_refuses) {
  auto store = open(2);
  const auto a = Ed25519KeyPair::generate();
  const auto b = Ed25519KeyPair::generate();
  const auto c = Ed25519KeyPair::generate();
  ASSERT_TRUE(store->put(packet(a, 1, "a")));
  ASSERT_TRUE(store->put(packet(b, 1, "b")));
  auto full = store->put(packet(c, 1, "c"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().message(), "Pkarr store is full; no expired records can be reclaimed");
  // Capacity counts keys, not writes: replacing the packet of a stored key needs no new place.
  EXPECT_TRUE(store->put(packet(a, 2, "a")));  // a stored key still takes a newer packet

  now_ += 600;
  ASSERT_TRUE(store->put(packet(c, 1, "c")));
  // Both expired records went, so a fourth key fits too.
  EXPECT_TRUE(store->put(packet(Ed25519KeyPair::generate(), 1, "d")));
}

// The endpoint over loopback.
class PkarrEndpoint : public ::testing::Test {
 protected:
  // Starts a server on loopback whose store uses the gated clock below. `limits` is appended to
  // the text and so belongs to `[server.pkarr]`, the last table, which must stay last. The clock
  // captures `this`, so the server must go before the fixture.
  std::unique_ptr<testing::WebFront> start(const std::string& limits,
                                           testing::WebFront::Options options = {}) {
    options.pkarr_clock = [this]() -> PkarrResult<std::uint64_t> {
      {
        // The store reads its clock on the blocking pool: a held gate holds the store job there.
        std::unique_lock lock(gate_lock_);
        // Counted before the wait, so `in_clock_` tells a test how many jobs are held here. Tests
        // and jobs wait on the same condition variable for different things, hence `notify_all`
        // throughout.
        ++in_clock_;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [this] { return !gate_held_; });
        --in_clock_;
        gate_changed_.notify_all();
      }
      // Read after the gate, so a test could also decide on a failure while the job is held.
      if (fail_clock_) {
        return tl::unexpected(PkarrStoreError{PkarrStoreError::Kind::storage, "clock failed"});
      }
      return now_.load();
    };
    const std::string table =
        "[server]\norigin = \"https://chat.example.org\"\nhttp_bind = \"127.0.0.1:0\"\n"
        "[server.coordinator]\nbind = \"127.0.0.1:0\"\npublic_port = 7000\n"
        "[server.pkarr]\nretention_seconds = 600\n" +
        limits;
    return std::make_unique<testing::WebFront>(table, dir_.path(), options);
  }
  // Gives curl a file to read, since a payload holds zero bytes and a command-line argument ends
  // at the first. Each body has its own file: the refusal cases write all theirs before the first
  // request runs.
  std::string write_body(std::string_view bytes) {
    const auto path = dir_ / ("body" + std::to_string(files_++));
    // The stream is a temporary, flushed and closed at the end of this statement, before curl
    // opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    std::string argument(1, '@');
    argument.append(path.string());
    return argument;
  }
  testing::CurlResult put(const testing::WebFront& front, const std::string& key,
                          std::string_view body) {
    return testing::curl(
        {"-X", "PUT", "--data-binary", write_body(body), front.url("/pkarr/" + key)});
  }

  // Holds every store job at the store's clock until the gate opens, at the latest when the
  // returned guard goes, so that no failed assertion leaves a pool thread held.
  struct Gate {
    explicit Gate(PkarrEndpoint* owner) : test(owner) {}
    // With copying deleted there is no move either, so one gate has one guard. `hold_gate` can
    // still return it by value because the result is built in place.
    Gate(const Gate&) = delete;
    ~Gate() { test->open_gate(); }
    PkarrEndpoint* test;
  };
  Gate hold_gate() {
    std::lock_guard lock(gate_lock_);
    gate_held_ = true;
    return Gate(this);
  }
  void open_gate() {
    std::lock_guard lock(gate_lock_);
    gate_held_ = false;
    gate_changed_.notify_all();
  }
  // Waits up to 10 s for exactly `count` jobs to be in the clock and returns false if that never
  // comes. A nonzero count is only steady while the gate is held; with it open, a job passes
  // through without letting go of the lock.
  bool jobs_in_clock(int count) {
    std::unique_lock lock(gate_lock_);
    return gate_changed_.wait_for(lock, 10s, [&] { return in_clock_ == count; });
  }

  TempDir dir_;
  std::mutex gate_lock_;
  std::condition_variable gate_changed_;
  bool gate_held_ = false;  // guarded by gate_lock_, with in_clock_
  int in_clock_ = 0;
  std::atomic<std::uint64_t> now_{1'000'000};
  std::atomic<bool> fail_clock_{false};
  int files_ = 0;
};

// Limits that the tests using them do not reach, so that no 429, 503 or 507 for lack of room gets
// in the way.
constexpr std::string_view kRoomy =
    "capacity = 100\nrequests_per_second = 1000\nmax_in_flight = 8\n";

TEST_F(PkarrEndpoint, put_then_get_returns_the_exact_bytes) {
  auto front = start(std::string(kRoomy));
  const auto key = Ed25519KeyPair::generate();
  const std::string text = key_of(key).to_text();
  const std::string payload = relay_payload(key, 42, dns_message("endpoint"));
  auto stored = put(*front, text, payload);
  EXPECT_EQ(stored.status, 204);
  EXPECT_EQ(stored.body, "");
  // A 204 has no body, and HTTP forbids a Content-Length on it.
  EXPECT_EQ(stored.headers.count("content-length"), 0u);
  auto got = testing::curl({front->url("/pkarr/" + text)});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, payload);
  EXPECT_EQ(got.headers["content-type"], "application/x-pkarr-signed-packet");
  EXPECT_EQ(got.headers["cache-control"], "no-store");
  EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
  // Only the absolute form of a target names an authority; "//evil" is part of the path.
  EXPECT_EQ(testing::curl({"--request-target", "//evil/pkarr/" + text, front->url("/")}).status,
            404);
  EXPECT_EQ(
      testing::curl({"--request-target", "http://chat.example.org/pkarr/" + text, front->url("/")})
          .body,
      payload);

  // An older packet is accepted and changes nothing.
  EXPECT_EQ(put(*front, text, relay_payload(key, 41, dns_message("stale"))).status, 204);
  EXPECT_EQ(testing::curl({front->url("/pkarr/" + text)}).body, payload);
  // Once retention has passed the record is gone for readers.
  now_ += 600;
  EXPECT_EQ(testing::curl({front->url("/pkarr/" + text)}).status, 404);
}

TEST_F(PkarrEndpoint, refusals_come_in_their_order) {
  auto front = start(std::string(kRoomy));
  const auto key = Ed25519KeyPair::generate();
  const std::string text = key_of(key).to_text();
  const auto other = Ed25519KeyPair::generate();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string body;
  };
  // Earlier checks win: DELETE on a bad key is a 405, not a 400. A payload may have 1,072 bytes,
  // 72 of them signature and timestamp, so 1,073 is refused for its size and 1,072 gets as far as
  // the signature. The chunked case announces no length, so its size shows only as the body
  // arrives.
  const std::vector<Case> cases = {
      {{"-X", "DELETE", front->url("/pkarr/BAD")}, 405, "GET or PUT required"},
      {{"-X", "POST", front->url("/pkarr/" + text)}, 405, "GET or PUT required"},
      {{front->url("/pkarr/" + text.substr(0, 51))}, 400, "invalid z-base-32 key"},
      {{front->url("/pkarr/" + text + "/")}, 400, "invalid z-base-32 key"},
      {{front->url("/pkarr/" + text)}, 404, "not found"},
      {{"-X", "PUT", "--data-binary", write_body(std::string(1073, 'x')),
        front->url("/pkarr/" + text)},
       413,
       "Pkarr relay payload exceeds 1072 bytes"},
      {{"-X", "PUT", "--data-binary", write_body(std::string(20000, 'x')),
        front->url("/pkarr/" + text)},
       413,
       "Pkarr relay payload exceeds 1072 bytes"},
      {{"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary",
        write_body(std::string(1073, 'x')), front->url("/pkarr/" + text)},
       413,
       "Pkarr relay payload exceeds 1072 bytes"},
      {{"-X", "PUT", "--data-binary", write_body(std::string(1072, 'x')),
        front->url("/pkarr/" + text)},
       400,
       "invalid signed Pkarr relay payload"},
      {{"-X", "PUT", "--data-binary", write_body(relay_payload(other, 1, dns_message("x"))),
        front->url("/pkarr/" + text)},
       400,
       "invalid signed Pkarr relay payload"},
      {{"-X", "PUT", "--data-binary", write_body(std::string(71, 'x')),
        front->url("/pkarr/" + text)},
       400,
       "invalid signed Pkarr relay payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    auto result = testing::curl(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(result.headers.count("content-type"), 0u);
  }
  // Refusing a bad request must not count as a storage failure, which would stop the server.
  EXPECT_FALSE(front->storage_failure().is_cancelled());
}

// With a limit of 2, windows open at 0, 1,000 and 2,000 ms. The admission at 1,500 does not move
// its window's end, and refused requests do not lengthen it: 1,999 is still refused and 2,000 is
// let in.
TEST(RateWindowTest, one_window_a_second_from_the_first_request_after_the_last) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  RateWindow window(2, [now] { return *now; });
  EXPECT_TRUE(window.admit());
  EXPECT_TRUE(window.admit());
  EXPECT_FALSE(window.admit());
  *now += 999ms;
  EXPECT_FALSE(window.admit());
  *now += 1ms;
  EXPECT_TRUE(window.admit());  // a new window starts here
  *now += 500ms;
  EXPECT_TRUE(window.admit());
  EXPECT_FALSE(window.admit());
  *now += 499ms;
  EXPECT_FALSE(window.admit());
  *now += 1ms;
  EXPECT_TRUE(window.admit());
}

TEST_F(PkarrEndpoint, rate_is_checked_after_method_and_key) {
  auto front = start("capacity = 10\nrequests_per_second = 1\nmax_in_flight = 4\n");
  const std::string text = key_of(Ed25519KeyPair::generate()).to_text();
  testing::CurlResult refused;
  // A single pair of requests may fall into two windows if curl is slow to start, so this tries up
  // to ten times to get two into one.
  for (int i = 0; i < 10 && refused.status != 429; ++i) {
    refused = testing::curl({front->url("/pkarr/" + text)});
  }
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Pkarr request rate exceeded");
  // Method and key are judged first, and such refusals do not use the window.
  EXPECT_EQ(testing::curl({"-X", "DELETE", front->url("/pkarr/bad")}).status, 405);
  EXPECT_EQ(testing::curl({front->url("/pkarr/bad")}).status, 400);
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::curl({front->url("/pkarr/bad")}).status, 400);
  // The 404 shows the request was admitted. Had any of the three bad keys just before used the
  // window's single place, this would be a 429.
  EXPECT_EQ(testing::curl({front->url("/pkarr/" + text)}).status, 404);
}

TEST_F(PkarrEndpoint, a_slow_body_times_out_and_holds_the_in_flight_permit_meanwhile) {
  testing::WebFront::Options options;
  options.pkarr_body_timeout = 1500ms;
  options.limits.head_bound = 300ms;  // ends with the head: the body has its own bound
  auto front = start("capacity = 10\nrequests_per_second = 1000\nmax_in_flight = 1\n", options);
  const std::string text = key_of(Ed25519KeyPair::generate()).to_text();
  testing::RawClient slow(front->port());
  // Announces 100 bytes and sends 50, so the server goes on waiting for the rest with its only
  // permit taken.
  slow.send("PUT /pkarr/" + text + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
            std::string(50, 'x'));
  // The permit is taken once the slow head is read; until then a GET still gets through.
  testing::CurlResult busy;
  EXPECT_TRUE(platform::testing::wait_until([&] {
    busy = testing::curl({front->url("/pkarr/" + text)});
    return busy.status != 404;
  }));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "Pkarr busy");
  // The 408 comes from the 1,500 ms body bound; the head bound of 300 ms has long passed by then
  // without ending the request.
  const std::string answer = slow.read_until("timed out", 5000ms);
  EXPECT_NE(answer.find("HTTP/1.1 408"), std::string::npos) << answer;
  EXPECT_NE(answer.find("request body timed out"), std::string::npos);
  // Back to 404 from 503: the timed-out request has returned its permit.
  EXPECT_EQ(testing::curl({front->url("/pkarr/" + text)}).status, 404);
}

TEST_F(PkarrEndpoint, a_full_store_answers_507) {
  auto front = start("capacity = 1\nrequests_per_second = 1000\nmax_in_flight = 4\n");
  const auto a = Ed25519KeyPair::generate();
  const auto b = Ed25519KeyPair::generate();
  EXPECT_EQ(put(*front, key_of(a).to_text(), relay_payload(a, 1, dns_message("a"))).status, 204);
  auto full = put(*front, key_of(b).to_text(), relay_payload(b, 1, dns_message("b")));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "Pkarr store at capacity");
  EXPECT_EQ(put(*front, key_of(a).to_text(), relay_payload(a, 2, dns_message("a"))).status, 204);
  // A full store is an answer to the client, not a failure of the storage, so the server carries
  // on.
  EXPECT_FALSE(front->storage_failure().is_cancelled());
}

TEST_F(PkarrEndpoint, a_storage_failure_stops_the_server) {
  platform::log::CaptureForTests capture("vorn_server::http=error");
  auto front = start(std::string(kRoomy));
  const auto key = Ed25519KeyPair::generate();
  now_ = 0;
  // Set only once the server is up, so that the failure meets a request and not the start.
  fail_clock_ = true;
  auto failed = put(*front, key_of(key).to_text(), relay_payload(key, 1, dns_message("x")));
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "Pkarr storage unavailable");
  EXPECT_TRUE(front->storage_failure().is_cancelled());
  bool durable = false;
  bool stopping = false;
  for (const std::string& line : capture.lines()) {
    durable = durable || line.find("durable Pkarr operation failed") != std::string::npos;
    stopping = stopping || line.find("Pkarr storage failure; stopping server") != std::string::npos;
  }
  EXPECT_TRUE(durable);
  EXPECT_TRUE(stopping);
  // The failure is not kept to its own request: later ones are turned away even before the key is
  // looked up.
  EXPECT_EQ(testing::curl({front->url("/pkarr/" + key_of(key).to_text())}).body,
            "server is stopping");
}

// A PUT on a kept-alive connection: its 204 ends where its head does, so the next answer
// reads whole.
TEST_F(PkarrEndpoint, a_204_carries_no_length_and_the_connection_goes_on) {
  auto front = start(std::string(kRoomy));
  const auto key = Ed25519KeyPair::generate();
  const std::string text = key_of(key).to_text();
  const std::string payload = relay_payload(key, 7, dns_message("kept"));
  testing::RawClient client(front->port());
  client.send("PUT /pkarr/" + text + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(payload.size()) + "\r\n\r\n" + payload);
  const std::string stored = client.read_until("\r\n\r\n");
  EXPECT_TRUE(stored.starts_with("HTTP/1.1 204")) << stored;
  EXPECT_EQ(stored.find("Content-Length"), std::string::npos) << stored;
  client.send("GET /pkarr/" + text + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = client.read_until(payload);
  // Any body bytes sent after the 204's head would stand in front of this status line.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find(payload), std::string::npos);
}

bool logged(const platform::log::CaptureForTests& capture, std::string_view text) {
  for (const std::string& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// PUTs cut at their connection's bound, some while their store job runs, some while it still
// waits for a thread of the blocking pool: each request ends alone, its job still stores.
TEST_F(PkarrEndpoint, a_request_that_stops_waiting_for_its_store_job_ends_only_itself) {
  platform::log::CaptureForTests capture("vorn_server::http=error");
  testing::WebFront::Options options;
  // Far shorter than the gate is held, so the server cuts each connection while its job is still
  // unfinished.
  options.limits.connection_bound = 1s;
  auto front = start(std::string(kRoomy), options);
  // Declared after `front` and so destroyed before it: the held threads are let go before the
  // server is torn down, even when an assertion ends the test early.
  const Gate gate = hold_gate();
  // The test runtime has four blocking threads: four jobs run and two wait.
  constexpr int kBlockingThreads = 4;
  constexpr int kRequests = 6;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    const auto key = Ed25519KeyPair::generate();
    keys.push_back(key_of(key).to_text());
    const std::string payload = relay_payload(key, 1, dns_message("cut"));
    clients.push_back(std::make_unique<testing::RawClient>(front->port()));
    clients.back()->send("PUT /pkarr/" + keys.back() + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(payload.size()) + "\r\n\r\n" + payload);
  }
  // Four held jobs take up the whole pool, so the other two requests cannot have reached the
  // clock.
  ASSERT_TRUE(jobs_in_clock(kBlockingThreads));
  for (auto& client : clients) {
    std::string received;
    EXPECT_TRUE(client->closed_within(10000ms, &received));
    // The connection just closes, with no status line: the outcome of the job is not known yet.
    EXPECT_EQ(received, "");
  }
  EXPECT_FALSE(front->storage_failure().is_cancelled());
  open_gate();
  // All six packets turn up, including the two whose jobs had not started when their connections
  // were cut. The wait is needed because the jobs finish in their own time once the gate opens.
  for (const std::string& key : keys) {
    EXPECT_TRUE(platform::testing::wait_until([&] {
      return testing::curl({front->url("/pkarr/" + key)}).status == 200;
    })) << key;
  }
  EXPECT_FALSE(front->storage_failure().is_cancelled());
  EXPECT_FALSE(logged(capture, "Pkarr storage failure"));
  EXPECT_FALSE(logged(capture, "durable Pkarr operation failed"));
}

TEST_F(PkarrEndpoint, an_orderly_stop_with_a_store_job_running_is_no_storage_failure) {
  platform::log::CaptureForTests capture("vorn_server::http=error");
  auto front = start(std::string(kRoomy));
  const Gate gate = hold_gate();
  const auto key = Ed25519KeyPair::generate();
  const std::string payload = relay_payload(key, 1, dns_message("late"));
  testing::RawClient client(front->port());
  client.send("PUT /pkarr/" + key_of(key).to_text() + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(payload.size()) + "\r\n\r\n" + payload);
  ASSERT_TRUE(jobs_in_clock(1));
  // Must come before `open_gate`: the point is that the stop ends in good order while the job is
  // still held in the clock.
  EXPECT_EQ(front->stop(), std::nullopt);
  open_gate();
  // The job has to leave the clock first, so that the checks below also cover what happens after
  // it was released.
  EXPECT_TRUE(jobs_in_clock(0));
  EXPECT_FALSE(front->storage_failure().is_cancelled());
  EXPECT_FALSE(logged(capture, "Pkarr storage failure"));
}

}  // namespace
}  // namespace vorn::server
