/*
 * Pins the relay's wire format without any network: frames are encoded into byte vectors, read
 * back through a FrameReader, and compared with bytes written out by hand. Further tests hold the
 * payload readers to their exact sizes and the signed authentication message to its layout. The
 * last one covers how a dialled or served address is reduced to the URL that goes into that
 * message, which both ends must spell the same way for a proof to match.
 */
#include "platform/relay/protocol.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/relay/server.h"

namespace platform::relay {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(RelayFrames, EncodeThenReadBackByteByByte) {
  std::vector<std::uint8_t> key(32);
  std::iota(key.begin(), key.end(), 0);
  const auto datagram = bytes({0xAA, 0xBB, 0xCC});
  std::vector<std::uint8_t> wire;
  append_frame(wire, FrameType::send_packet, key, datagram);
  append_frame(wire, FrameType::server_accepted, {});
  // The first frame is a 5-byte header with a payload of 32 key bytes and 3 datagram bytes, and
  // the second is a header alone, 45 bytes in all.
  ASSERT_EQ(wire.size(), 5 + 35 + 5u);
  // The header is the type, here 5, followed by the payload length in four bytes, highest first.
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 5), bytes({5, 0, 0, 0, 35}));

  FrameReader reader;
  std::vector<FrameType> types;
  for (std::uint8_t b : wire) {
    // Feeding single bytes makes the reader stop at every possible split. next() has three
    // outcomes: an error, an empty value while a frame is incomplete, or the frame. Here the
    // frames come out at bytes 40 and 45.
    reader.append({&b, 1});
    auto frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    if (!*frame) continue;
    types.push_back((*frame)->type);
    if ((*frame)->type == FrameType::send_packet) {
      auto packet = parse_keyed_packet((*frame)->payload);
      ASSERT_TRUE(packet);
      EXPECT_TRUE(std::equal(key.begin(), key.end(), packet->key.begin()));
      EXPECT_EQ(std::vector<std::uint8_t>(packet->datagram.begin(), packet->datagram.end()),
                datagram);
    }
  }
  EXPECT_EQ(types, (std::vector{FrameType::send_packet, FrameType::server_accepted}));
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(RelayFrames, BadHeadersAreRefusedBeforeTheirPayload) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> header;
    FrameError error;
  };
  // The length limit is 0x00010000, or 65,536 bytes, so 0x00010001 is the smallest length refused.
  // Types 0 and 10 lie just outside the known range.
  const Case cases[] = {
      {"type zero", bytes({0, 0, 0, 0, 0}), FrameError::unknown_type},
      {"type ten", bytes({10, 0, 0, 0, 1}), FrameError::unknown_type},
      {"one byte over", bytes({6, 0, 1, 0, 1}), FrameError::oversized},
      {"huge", bytes({6, 0xFF, 0xFF, 0xFF, 0xFF}), FrameError::oversized},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.append(c.header);
    // Only the five header bytes have been given, so the refusal cannot depend on any payload
    // arriving.
    auto frame = reader.next();
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error(), c.error) << c.name;
  }
  FrameReader at_limit;
  at_limit.append(bytes({6, 0, 1, 0, 0}));
  auto frame = at_limit.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(*frame);  // a full-size frame is fine, just not complete yet
}

TEST(RelayFrames, PayloadReadersCheckSizes) {
  // A challenge is one version byte followed by a 32-byte nonce, so nonce[31] is the last of the
  // 33 bytes and dropping it must make the parse fail.
  std::vector<std::uint8_t> challenge(33, 7);
  challenge[0] = kProtocolVersion;
  ASSERT_TRUE(parse_challenge(challenge));
  EXPECT_EQ(parse_challenge(challenge)->nonce[31], 7);
  challenge.pop_back();
  EXPECT_FALSE(parse_challenge(challenge));
  EXPECT_TRUE(parse_client_auth(std::vector<std::uint8_t>(96)));
  EXPECT_FALSE(parse_client_auth(std::vector<std::uint8_t>(97)));
  EXPECT_FALSE(parse_keyed_packet(std::vector<std::uint8_t>(32)));  // a key with no datagram
  EXPECT_TRUE(parse_keyed_packet(std::vector<std::uint8_t>(33)));
}

TEST(RelayFrames, AuthMessageIsContextThenTheDialledUrlThenNonce) {
  Nonce nonce{};
  nonce[0] = 1;
  nonce[31] = 2;
  const std::string url = "https://relay.example/";
  auto message = auth_message(url, nonce);
  // The parts are an 18-byte context, a two-byte URL length with the high byte first, the URL and
  // the nonce. For this 22-byte URL that makes 74 bytes, with the length stored as 0 and 22.
  ASSERT_EQ(message.size(), 18 + 2 + url.size() + 32);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 18), "vorn relay auth v2");
  EXPECT_EQ(message[18], 0);
  EXPECT_EQ(message[19], url.size());
  EXPECT_EQ(std::string(message.begin() + 20, message.begin() + 20 + url.size()), url);
  EXPECT_EQ(message[20 + url.size()], 1);
  EXPECT_EQ(message.back(), 2);
}

TEST(RelayFrames, ProofUrlsAreSchemeHostAndPortOnly) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Scheme and host become lower case, the scheme's default port goes away, and path, query and
  // fragment are cut. Other ports stay, and an IPv6 address takes its shortest form.
  const Case cases[] = {
      {"HTTPS://Relay.Example", "https://relay.example/"},
      {"https://relay.example:443/relay?x=1#f", "https://relay.example/"},
      {"https://relay.example:8443", "https://relay.example:8443/"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/"},
      {"http://[0:0::1]:9000", "http://[::1]:9000/"},
      {"ftp://relay.example/", nullptr},
      {"relay.example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = proof_url(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(url);
    } else {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, c.out);
    }
  }
  // A listener's URL: an unspecified address is named by its loopback form.
  EXPECT_EQ(served_url("https", {boost::asio::ip::make_address("0.0.0.0"), 8443}),
            "https://127.0.0.1:8443/");
  EXPECT_EQ(served_url("http", {boost::asio::ip::make_address("::"), 80}), "http://[::1]/");
  EXPECT_EQ(served_url("http", {boost::asio::ip::make_address("192.0.2.7"), 8080}),
            "http://192.0.2.7:8080/");
}

}  // namespace
}  // namespace platform::relay
