/*
 * Tests Ed25519 point checking, key derivation, signing and verification. Point checks run on
 * hand-made encodings with known answers, then on random ones with libsodium's decompression as
 * the reference, then on points built to be valid. Signing is pinned to an RFC 8032 vector and
 * then exercised with a fresh key and altered inputs. Tests that draw random values call
 * sodium_init first or go through the library's own key generation.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/crypto/random.h"

namespace platform::crypto {
namespace {

using Key = std::array<std::uint8_t, 32>;

// Expects 64 hex digits and reads them in pairs in written order: a leading "58" makes key[0]
// 0x58. Encodings are little-endian, so the first pair is the lowest byte of y.
Key from_hex(std::string_view hex) {
  Key key{};
  for (std::size_t i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return key;
}

// The Ed25519 base point, a valid operand for the addition in sodium_decompresses.
const Key kBase = from_hex("5866666666666666666666666666666666666666666666666666666666666666");

// libsodium decompresses without the canonical and negative-zero checks, so it serves as the
// reference for whether a canonical encoding is on the curve.
bool sodium_decompresses(const Key& key) {
  Key sum;
  // The addition has to decompress both operands and fails if either is off the curve. kBase is
  // valid, so the result depends on key alone; the sum itself is not used.
  return crypto_core_ed25519_add(sum.data(), key.data(), kBase.data()) == 0;
}

TEST(Ed25519Point, CraftedEncodings) {
  struct Case {
    const char* name;
    const char* hex;
    bool accepted;
  };
  // The low 255 bits hold y, and the top bit of the last byte is the sign of x. With p = 2^255 -
  // 19, p itself is written ed ff ... 7f, so ec is p - 1 (that is, -1) and ee is p + 1. Setting
  // the sign turns a final 00 into 80 and 7f into ff.
  const Case cases[] = {
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"identity (y = 1)", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"identity with sign bit: x = 0 cannot be negative",
       "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"order 2 (y = -1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true},
      {"order 2 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       false},
      {"order 4, all zero (y = 0)",
       "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080",
       true},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
      {"order 8, other", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"y = p (non-canonical 0)",
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1 (non-canonical 1)",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p - 2, canonical", "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       sodium_decompresses(
           from_hex("ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_ed25519_point(from_hex(c.hex)), c.accepted);
  }
  // The small-order points that libsodium refuses outright are accepted here on purpose.
  EXPECT_EQ(
      crypto_core_ed25519_is_valid_point(
          from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05").data()),
      0);
}

TEST(Ed25519Point, AgreesWithLibsodiumOnRandomEncodings) {
  ASSERT_GE(sodium_init(), 0);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    Key key = random_array<32>();
    // Clears the sign bit in every fourth key; the others keep a random sign.
    if (i % 4 == 0) key[31] &= 0x7f;
    SCOPED_TRACE(i);
    // Random y is below p except with negligible chance, and x = 0 needs y = +-1.
    bool expected = sodium_decompresses(key);
    ASSERT_EQ(is_ed25519_point(key), expected);
    // Adds 1 for a point and 0 otherwise.
    accepted += expected;
  }
  // About half of all y values are on the curve; both answers must have been exercised.
  EXPECT_GT(accepted, 1000);
  // With about 2000 expected and a standard deviation near 32, chance alone will not reach either
  // bound.
  EXPECT_LT(accepted, 3000);
}

TEST(Ed25519Point, AcceptsRealKeysAndMixedOrderPoints) {
  ASSERT_GE(sodium_init(), 0);
  // A point of order 8, the same one as in the table of crafted encodings.
  const Key torsion = from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  for (int i = 0; i < 200; ++i) {
    auto pair = Ed25519KeyPair::generate();
    ASSERT_TRUE(is_ed25519_point(pair.public_key()));
    Key point;
    // Gives a point in the prime-order subgroup.
    crypto_core_ed25519_random(point.data());
    ASSERT_TRUE(is_ed25519_point(point));
    Key mixed;
    // Adding the order-8 point leaves that subgroup but stays on the curve; is_ed25519_point
    // checks the curve only, so it must accept the sum.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), point.data(), torsion.data()), 0);
    ASSERT_TRUE(is_ed25519_point(mixed));
    // Negating flips the sign bit only; both encodings are points.
    Key negated = point;
    // The top bit of the last byte is the sign of x; y stays the same.
    negated[31] ^= 0x80;
    ASSERT_TRUE(is_ed25519_point(negated));
  }
}

TEST(Ed25519, SeedGivesRfc8032KeyAndSignature) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const Key seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Key expected_public =
      from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto pair = Ed25519KeyPair::from_seed(seed);
  EXPECT_EQ(pair.public_key(), expected_public);
  // Both ways from seed to public key must agree.
  EXPECT_EQ(ed25519_public_key_from_seed(seed), expected_public);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), pair.seed().begin()));
  // The empty braces are an empty message, as in the RFC's test.
  auto signature = pair.sign({});
  const Key r = from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155");
  const Key s = from_hex("5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(std::equal(r.begin(), r.end(), signature.begin()));
  // A signature is R followed by S, 32 bytes each, so S starts at offset 32.
  EXPECT_TRUE(std::equal(s.begin(), s.end(), signature.begin() + 32));
}

TEST(Ed25519, SignVerifyRoundTripAndTampering) {
  auto pair = Ed25519KeyPair::generate();
  const std::string text = "vorn/control/0 handshake";
  std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size());
  auto signature = pair.sign(message);
  EXPECT_TRUE(ed25519_verify(pair.public_key(), message, signature));

  auto bad_signature = signature;
  // Flips one bit in the R half, which covers bytes 0 to 31.
  bad_signature[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, bad_signature));

  std::string other = text;
  // 'v' and 'w' differ in one bit, so the smallest change to the message must be noticed.
  other[0] = 'w';
  EXPECT_FALSE(ed25519_verify(
      pair.public_key(),
      std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()), signature));

  // A valid key that did not sign the message, so the refusal comes from the signature and not
  // from a malformed key.
  auto other_key = Ed25519KeyPair::generate().public_key();
  EXPECT_FALSE(ed25519_verify(other_key, message, signature));
}

}  // namespace
}  // namespace platform::crypto
