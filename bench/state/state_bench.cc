// The cost of the change protocol as the community grows: every change copies the whole
// record, and a store with a file rewrites it whole in one committed transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/crypto/ed25519.h"
#include "vorn/coordinator/access.h"
#include "vorn/coordinator/rooms.h"
#include "vorn/coordinator/state.h"

namespace {

using namespace vorn::coordinator;

CoordinatorKey new_key() { return platform::crypto::Ed25519KeyPair::generate().public_key(); }

// A community with `devices` enrolled members and a room for every ten of them.
void populate(StateStore& store, int devices) {
  (void)store.transact([&](State& state) -> tl::expected<void, StorageError> {
    // All devices go in within one transaction, so setup pays for one change and not one per
    // device.
    for (int i = 0; i < devices; ++i) {
      const std::string device = vorn::core::DeviceId::from_bytes(
                                     platform::crypto::Ed25519KeyPair::generate().public_key())
                                     .to_text();
      state.access.devices[device] = DeviceRecord{device, 1'750'000'000, "password"};
      // True for i = 0, 10, 20 and so on: 10 devices give 1 room and 1,000 give 100.
      if (i % 10 == 0) {
        state.rooms.managed.push_back(
            RoomRecord{vorn::core::RoomId::random().to_text(), "room", std::nullopt});
      }
    }
    return {};
  });
}

// Every round sets the same policy, so the record keeps its size and the time depends on the
// device count alone. No file is involved, which makes this the baseline for CommittedChange.
void EphemeralChange(benchmark::State& state) {
  auto store = StateStore::ephemeral(new_key());
  populate(*store, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(update_policy(*store, AccessMode::Open, true));
}
BENCHMARK(EphemeralChange)->Arg(10)->Arg(1000)->Arg(10000);

void CommittedChange(benchmark::State& state) {
  // mkdtemp writes the chosen name over the X's in place, so the pattern must be a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = pattern;
  {
    // The inner block destroys the store, and with it the open database, before remove_all deletes
    // the directory.
    auto store = open_state_database(dir / "state.mdb", new_key());
    if (!store) {
      state.SkipWithError("open failed");
      return;
    }
    populate(*store, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(update_policy(*store, AccessMode::Open, true));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(CommittedChange)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The check every session opening of an enrolled device makes.
void AdmittedOpening(benchmark::State& state) {
  auto store = StateStore::ephemeral(new_key());
  populate(*store, static_cast<int>(state.range(0)));
  // Picks the first enrolled device in the map. The guard lives only inside the lambda, so the
  // lock is released before update_policy works on the same store.
  const vorn::core::DeviceId device = [&] {
    auto guard = store->lock();
    return *vorn::core::DeviceId::parse((*guard)->state.access.devices.begin()->first);
  }();
  (void)update_policy(*store, AccessMode::Protected, false);
  for (auto _ : state) {
    // The device is already in the record, so repeated rounds do not enrol new ones and the map
    // stays at its populated size.
    benchmark::DoNotOptimize(enroll_session_device(*store, device, std::nullopt, std::nullopt));
  }
}
BENCHMARK(AdmittedOpening)->Arg(10)->Arg(10000);

// Populating happens outside the timed loop, so only taking the snapshot is measured.
void Snapshot(benchmark::State& state) {
  auto store = StateStore::ephemeral(new_key());
  populate(*store, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(access_snapshot(*store));
}
BENCHMARK(Snapshot)->Arg(10)->Arg(1000);

}  // namespace
