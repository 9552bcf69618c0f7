// The per-message work of the control path: identifier texts (every log field and JSON
// record), text value checks and the validation of a decoded client message.
#include <benchmark/benchmark.h>

#include <string>

#include "vorn/core/control.h"
#include "vorn/core/identifier.h"
#include "vorn/core/services.h"
#include "vorn/core/text.h"

namespace {

using namespace vorn::core;

void DeviceIdToText(benchmark::State& state) {
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);
  const DeviceId id(key);
  // DoNotOptimize keeps the unused result from being optimised away together with the work.
  for (auto _ : state) benchmark::DoNotOptimize(id.to_text());
}
BENCHMARK(DeviceIdToText);

void DeviceIdParse(benchmark::State& state) {
  std::array<std::uint8_t, 32> key;
  key.fill(0x5a);
  // The text comes from to_text itself, so the loop times the parsing of a well-formed identifier.
  const std::string text = DeviceId(key).to_text();
  for (auto _ : state) benchmark::DoNotOptimize(DeviceId::parse(text));
}
BENCHMARK(DeviceIdParse);

void RoomMessageValidate(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(RoomMessage::parse(text));
  // Total bytes over all iterations, from which the library reports bytes per second; 10
  // iterations at 64 count as 640.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RoomMessageValidate)->Arg(64)->Arg(2048);

void ValidateJoinRoom(benchmark::State& state) {
  for (auto _ : state) {
    // into_request consumes its argument, so the message is built anew each time and the building
    // is part of the figure.
    msg::CommandRequest request;
    request.request_id = 9;
    request.command = msg::Command{msg::JoinRoomCommand{msg::RoomId{std::string(16, '\x07')}}};
    msg::SessionRequest session;
    // The alternative is picked by position: a change in their order selects another one or stops
    // the build.
    session.request.emplace(std::in_place_index<0>, std::move(request));
    msg::ClientMessage message;
    message.message.emplace(std::in_place_index<1>, std::move(session));
    benchmark::DoNotOptimize(into_request(std::move(message)));
  }
}
BENCHMARK(ValidateJoinRoom);

void ValidateNetworkServices(benchmark::State& state) {
  const auto origin = *platform::url::Url::parse("https://community.example");
  std::vector<Relay> relays;
  // The hosts run from R0 to R31, so no relay repeats another.
  for (int i = 0; i < 32; ++i) relays.push_back({"https://R" + std::to_string(i) + ".Example", {}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(validate_network_services(relays, true, {}, true, &origin));
  }
}
BENCHMARK(ValidateNetworkServices);

}  // namespace
