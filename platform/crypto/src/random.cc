#include "platform/crypto/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace platform::crypto {
// sodium_init is idempotent and thread-safe; a failure leaves no safe random source.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("fatal: libsodium initialisation failed\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace platform::crypto
