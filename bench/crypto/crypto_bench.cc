// Hashing throughput, the point check run on every handshake, and one password hash.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crypto/argon2.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/ed25519.h"

namespace {

using namespace platform::crypto;

void Blake3Hash(benchmark::State& state) {
  std::vector<std::uint8_t> input(static_cast<std::size_t>(state.range(0)), 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(blake3_hash(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// In BLAKE3 terms: one block, one full chunk, and 64 chunks, where hashing several chunks in
// parallel can show.
BENCHMARK(Blake3Hash)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void Ed25519PointCheck(benchmark::State& state) {
  // A real public key is a valid point, so the loop times the accepting path.
  auto key = Ed25519KeyPair::generate().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(is_ed25519_point(key));
}
BENCHMARK(Ed25519PointCheck);

void Argon2idDefaultParameters(benchmark::State& state) {
  // The salt and parameters are left to hash_password, so its own defaults set the cost.
  for (auto _ : state) benchmark::DoNotOptimize(hash_password("correct horse battery staple"));
}
BENCHMARK(Argon2idDefaultParameters)->Unit(benchmark::kMillisecond);

}  // namespace
