/*
 * Tests password hashing and verification against the PHC text form. Fresh hashes are matched
 * against the expected layout, then exchanged with libsodium in both directions so that neither
 * side is checked only against itself. The last test separates a wrong password, which is an
 * ordinary result, from unreadable stored text, which is an error.
 */
#include "platform/crypto/argon2.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace platform::crypto {
namespace {

TEST(Argon2, HashesToThePhcFormWithTheDefaultParameters) {
  auto first = hash_password("correct horse");
  auto second = hash_password("correct horse");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // 16-byte salt and 32-byte hash in unpadded base64: 22 and 43 characters.
  static const std::regex phc(
      R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  // regex_match must cover the whole string, so extra text at either end fails too.
  EXPECT_TRUE(std::regex_match(*first, phc)) << *first;
  EXPECT_NE(*first, *second) << "each hash gets its own salt";
}

TEST(Argon2, MatchesLibsodiumsIndependentImplementation) {
  ASSERT_GE(sodium_init(), 0);
  // The two escaped bytes are one UTF-8 character, so the password is hashed as bytes beyond
  // ASCII.
  const std::string password = "s3cr3t p\xc3\xa4ss";
  const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto ours = hash_password_with_salt(password, salt);
  ASSERT_TRUE(ours.has_value());
  // libsodium reads and checks the same PHC text with its own Argon2id.
  EXPECT_EQ(crypto_pwhash_str_verify(ours->c_str(), password.data(), password.size()), 0);
  // A wrong password must fail as well, or a verifier that accepts everything would pass.
  EXPECT_NE(crypto_pwhash_str_verify(ours->c_str(), "wrong", 5), 0);
  // And a string libsodium made verifies here.
  char theirs[crypto_pwhash_STRBYTES];
  // libsodium takes memory in bytes, so 19456 * 1024 is the m=19456 KiB of the PHC text; 2 is the
  // number of passes.
  ASSERT_EQ(crypto_pwhash_str_alg(theirs, password.data(), password.size(), 2, 19456 * 1024,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(verify_password(theirs, password), PasswordMatch::match);
}

TEST(Argon2, VerificationTellsMismatchFromMalformedStrings) {
  auto stored = hash_password("hunter2");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(verify_password(*stored, "hunter2"), PasswordMatch::match);
  EXPECT_EQ(verify_password(*stored, "hunter3"), PasswordMatch::mismatch);
  // An empty password is a valid input that simply does not match.
  EXPECT_EQ(verify_password(*stored, ""), PasswordMatch::mismatch);

  // Cheap parameters written in the stored text are the ones used.
  Argon2Params cheap;
  cheap.memory_kib = 64;
  cheap.iterations = 1;
  auto light = hash_password("hunter2", cheap);
  ASSERT_TRUE(light.has_value());
  EXPECT_NE(light->find("m=64,t=1,p=1"), std::string::npos);
  // No parameters are passed here; verification has to take m=64 and t=1 from the text.
  EXPECT_EQ(verify_password(*light, "hunter2"), PasswordMatch::match);

  std::string other_type = *stored;
  other_type.replace(0, 9, "$argon2i$");
  // Leaves 33 of the 43 hash characters.
  std::string truncated = stored->substr(0, stored->size() - 10);
  // The explicit length 2 keeps the NUL in the string; a parser that stopped at it would see a
  // valid hash.
  std::string with_nul = *stored + std::string("\0x", 2);
  std::string trailing = *stored + "$";
  std::string bad_base64 = *stored;
  // Changes a character inside the hash field without changing its length.
  bad_base64[bad_base64.size() - 3] = '*';
  std::string zero_passes = *stored;
  // Well formed as text, but Argon2 needs at least one pass.
  zero_passes.replace(zero_passes.find("t=2"), 3, "t=0");
  for (const std::string& malformed :
       {std::string(), std::string("not a hash"), std::string("$argon2id$v=19$"), other_type,
        truncated, with_nul, trailing, bad_base64, zero_passes}) {
    SCOPED_TRACE(malformed);
    auto result = verify_password(malformed, "hunter2");
    // These must be errors, not PasswordMatch::mismatch, so a caller can tell damaged storage from
    // a wrong password.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Argon2Error::malformed_hash);
  }
}

}  // namespace
}  // namespace platform::crypto
