/*
 * Turns passwords into self-describing Argon2id strings and checks passwords against them. Hashing
 * draws a new salt or takes the caller's, and returns one text that holds parameters, salt and
 * digest together, so verification needs only that text and the password. A wrong password is an
 * ordinary result; errors mean that the work could not be done or the stored text could not be
 * read.
 */
#include "platform/crypto/argon2.h"

#include <argon2.h>

#include <vector>

#include "platform/crypto/random.h"
#include "platform/crypto/secure.h"

namespace platform::crypto {

std::string_view message(Argon2Error error) {
  switch (error) {
    case Argon2Error::hash_failed:
      return "password hashing failed";
    case Argon2Error::malformed_hash:
      return "stored password hash is not a valid Argon2id string";
    case Argon2Error::verify_failed:
      return "password verification failed to run";
  }
  return "password hashing failed";
}

tl::expected<std::string, Argon2Error> hash_password_with_salt(std::string_view secret,
                                                               std::span<const std::uint8_t> salt,
                                                               const Argon2Params& params) {
  // The length includes the terminating NUL. It must be computed from the same parameters as the
  // hash call below, or the buffer could be too short.
  std::size_t length =
      argon2_encodedlen(params.iterations, params.memory_kib, params.parallelism,
                        static_cast<std::uint32_t>(salt.size()), params.hash_length, Argon2_id);
  std::string encoded(length, '\0');
  int rc = argon2id_hash_encoded(params.iterations, params.memory_kib, params.parallelism,
                                 secret.data(), secret.size(), salt.data(), salt.size(),
                                 params.hash_length, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return tl::unexpected(Argon2Error::hash_failed);
  // Cuts at the NUL libargon2 wrote; a NUL left in the string would make verify_password reject it
  // as malformed.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

tl::expected<std::string, Argon2Error> hash_password(std::string_view secret,
                                                     const Argon2Params& params) {
  // A new salt per call makes two hashes of the same password differ, so stored strings cannot be
  // compared with each other.
  std::vector<std::uint8_t> salt(params.salt_length);
  random_bytes(salt);
  return hash_password_with_salt(secret, salt, params);
}

tl::expected<PasswordMatch, Argon2Error> verify_password(std::string_view stored_hash,
                                                         std::string_view secret) {
  // libargon2 reads a C string; an embedded NUL would make it check only a prefix.
  if (stored_hash.find('\0') != std::string_view::npos) {
    return tl::unexpected(Argon2Error::malformed_hash);
  }
  // A string_view need not end in a NUL, so this copy supplies the one that c_str() promises.
  std::string encoded(stored_hash);
  int rc = argon2id_verify(encoded.c_str(), secret.data(), secret.size());
  switch (rc) {
    case ARGON2_OK:
      return PasswordMatch::match;
    case ARGON2_VERIFY_MISMATCH:
      return PasswordMatch::mismatch;
    case ARGON2_MEMORY_ALLOCATION_ERROR:
    case ARGON2_THREAD_FAIL:
    case ARGON2_PWD_TOO_LONG:
      return tl::unexpected(Argon2Error::verify_failed);
    default:
      // Everything else is a stored string that does not decode or holds impossible
      // parameters.
      return tl::unexpected(Argon2Error::malformed_hash);
  }
}

}  // namespace platform::crypto
