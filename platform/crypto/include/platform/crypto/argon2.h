// Password hashing with Argon2id (version 19) as PHC strings:
// $argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash> (unpadded base64).
// Verification uses the parameters written in the stored string and tells a stored string
// that does not parse apart from a wrong password. Blocking (tens of milliseconds and
// `memory_kib` of memory per call); safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform::crypto {

struct Argon2Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t iterations = 2;
  std::uint32_t parallelism = 1;
  std::uint32_t hash_length = 32;
  std::uint32_t salt_length = 16;
};

enum class Argon2Error {
  hash_failed,     // hashing could not run (parameters refused, out of memory)
  malformed_hash,  // the stored string is not an Argon2id PHC string
  verify_failed,   // verification could not run (out of memory)
};
std::string_view message(Argon2Error error);

// Hashes with a fresh random salt of params.salt_length bytes.
tl::expected<std::string, Argon2Error> hash_password(std::string_view secret,
                                                     const Argon2Params& params = {});
// The same with a given salt, for reproducible results.
tl::expected<std::string, Argon2Error> hash_password_with_salt(std::string_view secret,
                                                               std::span<const std::uint8_t> salt,
                                                               const Argon2Params& params = {});

enum class PasswordMatch { match, mismatch };

tl::expected<PasswordMatch, Argon2Error> verify_password(std::string_view stored_hash,
                                                         std::string_view secret);

}  // namespace platform::crypto
