/*
 * Tests whether 32 bytes decode to an Ed25519 point and wraps libsodium for key pairs, signatures
 * and verification. The point test is built on a small field arithmetic: bytes are split into
 * limbs, the curve equation is solved for x squared, and one exponentiation shows whether a square
 * root exists. Results are compared only after full reduction, because limbs may hold a value in
 * more than one form. The key functions share none of that arithmetic; a key pair comes from
 * from_seed, which initialises libsodium before use.
 */
#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include <cstring>

#include "platform/crypto/random.h"

namespace platform::crypto {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs. Only what point decompression
// needs; nothing here handles secrets, so variable time is fine.
struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

// Limb i starts at bit 51 * i: bit 51 is byte 6 plus 3 bits, bit 102 is byte 12 plus 6. The last
// limb, at bit 204, loads from byte 24 so that the read ends at byte 31. Its mask drops bit 255,
// the sign of x.
Fe fe_frombytes(const std::uint8_t* s) {
  return {{load64(s) & kMask, (load64(s + 6) >> 3) & kMask, (load64(s + 12) >> 6) & kMask,
           (load64(s + 19) >> 1) & kMask, (load64(s + 24) >> 12) & kMask}};
}

Fe fe_small(std::uint64_t x) { return {{x, 0, 0, 0, 0}}; }

// Moves excess bits upward; what leaves limb 4 has weight 2^255, which equals 19 mod p, and
// returns to limb 0. The second pass takes up what that return adds. The value may still be p or
// slightly more.
void fe_carry(Fe& h) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Adding 2p keeps every limb positive for carried inputs.
  static constexpr std::uint64_t two_p[5] = {0xFFFFFFFFFFFDA, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE,
                                             0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE};
  Fe r;
  // Unsigned limbs would wrap without two_p: for 0 - 1, limb 0 becomes 2^52 - 38 - 1 instead of a
  // huge number.
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  fe_carry(r);
  return r;
}

// Schoolbook multiplication. Products whose limb indices add up to 5 or more pass 2^255 and come
// back multiplied by 19, so x[1] * y[4] lands in r[0] through y19. Inputs should be carried, which
// leaves ample room in the 128-bit sums.
Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  std::uint64_t y19[5];
  for (int i = 0; i < 5; ++i) y19[i] = 19 * y[i];
  u128 r[5];
  r[0] = (u128)x[0] * y[0] + (u128)x[1] * y19[4] + (u128)x[2] * y19[3] + (u128)x[3] * y19[2] +
         (u128)x[4] * y19[1];
  r[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y19[4] + (u128)x[3] * y19[3] +
         (u128)x[4] * y19[2];
  r[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y19[4] +
         (u128)x[4] * y19[3];
  r[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
         (u128)x[4] * y19[4];
  r[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
         (u128)x[4] * y[0];
  Fe h;
  u128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    r[i] += carry;
    h.v[i] = static_cast<std::uint64_t>(r[i]) & kMask;
    carry = r[i] >> 51;
  }
  h.v[0] += static_cast<std::uint64_t>(carry) * 19;
  fe_carry(h);
  return h;
}

// Raises to a 256-bit little-endian exponent.
Fe fe_pow(const Fe& base, const std::uint8_t (&exponent)[32]) {
  Fe result = fe_small(1);
  // Square and multiply from the top bit down: each step doubles the exponent so far and adds one
  // where the bit is set.
  for (int bit = 255; bit >= 0; --bit) {
    result = fe_mul(result, result);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) result = fe_mul(result, base);
  }
  return result;
}

// Canonical little-endian bytes (fully reduced mod p).
std::array<std::uint8_t, 32> fe_tobytes(Fe h) {
  fe_carry(h);
  // Adding 19 overflows 2^255 exactly when h >= p. For h = p the sum is 2^255, and dropping that
  // bit leaves 0.
  Fe t = h;
  t.v[0] += 19;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= kMask;
  }
  if (t.v[4] >> 51) {  // h >= p: h - p = h + 19 - 2^255
    t.v[4] &= kMask;
    h = t;
  }
  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 51; ++j, ++bit) {
      if ((h.v[i] >> j) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

// Compares canonical bytes, since 0 and p are the same element with different limbs.
bool fe_equal(const Fe& a, const Fe& b) { return fe_tobytes(a) == fe_tobytes(b); }
bool fe_is_zero(const Fe& a) { return fe_tobytes(a) == std::array<std::uint8_t, 32>{}; }

// Exponents: p - 2 (inversion), (p - 5) / 8 (square root candidate), (p - 1) / 4.
constexpr std::uint8_t kPMinus2[32] = {
    0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::uint8_t kPMinus5Over8[32] = {
    0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
constexpr std::uint8_t kPMinus1Over4[32] = {
    0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f};

struct Constants {
  Fe d;       // -121665 / 121666
  Fe sqrtm1;  // a square root of -1: 2^((p-1)/4), as 2 is not a square mod p
};

const Constants& constants() {
  // The language runs this initialiser once, even when several threads arrive together.
  static const Constants c = [] {
    Constants k;
    // By Fermat's little theorem a^(p-2) is the inverse of a.
    Fe inv = fe_pow(fe_small(121666), kPMinus2);
    k.d = fe_sub(fe_small(0), fe_mul(fe_small(121665), inv));
    k.sqrtm1 = fe_pow(fe_small(2), kPMinus1Over4);
    return k;
  }();
  return c;
}

bool is_canonical_y(std::span<const std::uint8_t, 32> s) {
  // y >= p only when the 255-bit value is in [2^255 - 19, 2^255 - 1].
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (s[i] != 0xff) return true;
  }
  // All higher bytes are at their maximum here, so the low byte decides: 0xec is p - 1 and passes,
  // 0xed is p itself and fails.
  return s[0] < 0xed;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, 32> key) {
  if (!is_canonical_y(key)) return false;
  const auto& c = constants();
  Fe y = fe_frombytes(key.data());
  Fe yy = fe_mul(y, y);
  // The curve -x^2 + y^2 = 1 + d x^2 y^2 gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1.
  Fe u = fe_sub(yy, fe_small(1));
  Fe v = fe_add(fe_mul(c.d, yy), fe_small(1));
  // Candidate x = u v^3 (u v^7)^((p-5)/8); it is a root of u/v or of -u/v.
  Fe v3 = fe_mul(fe_mul(v, v), v);
  Fe v7 = fe_mul(fe_mul(v3, v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), kPMinus5Over8));
  Fe vxx = fe_mul(v, fe_mul(x, x));
  // If v x^2 is -u, then x times a square root of -1 is a true root, so both cases prove that a
  // point exists. x itself is not needed.
  bool root = fe_equal(vxx, u) || fe_equal(vxx, fe_sub(fe_small(0), u));
  if (!root) return false;
  // The sign bit chooses between x and p - x, so for a nonzero x either value is valid.
  bool sign = (key[31] >> 7) != 0;
  // x = 0 exactly when u = 0; its only encoding has the sign bit clear.
  if (sign && fe_is_zero(u)) return false;
  return true;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  pair.secret_.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pair.public_key_.data(), pair.secret_.data(), seed.data());
  return pair;
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  // The temporary seed is wiped on return; the pair keeps its own copy inside secret_.
  SecureBytes seed;
  seed.resize(ed25519_seed_size);
  random_bytes(seed.span());
  return from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

Ed25519Signature Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature signature{};
  // The null argument declines the signature length, which is fixed at 64. A moved-from pair has
  // given up its secret bytes and must not sign.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

Ed25519PublicKey ed25519_public_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  // The key is copied into the return value before the temporary pair is destroyed and its secret
  // wiped.
  return Ed25519KeyPair::from_seed(seed).public_key();
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  // libsodium also refuses small-order keys, so a key accepted by is_ed25519_point can still fail
  // here for every signature.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace platform::crypto
