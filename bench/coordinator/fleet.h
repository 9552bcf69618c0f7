// The simulated devices of one run. Each has its own endpoint, UDP socket and connection and
// lives on one thread of an IoThreads: everything it does runs there, so its state needs no
// lock. From its opening on, a device takes every message the host sends it as it comes, so
// nothing piles up in the client. The bench's main thread drives the phases through a Fleet and
// blocks until each phase's outcome is in; what the devices report back goes through one mutex,
// taken once per opening, join and round arrival, never per message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/endpoint/endpoint.h"
#include "platform/testing/io_threads.h"
#include "vorn/core/identifier.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// How an opening or a join phase went. Nothing is retried: a failure is counted by its kind.
struct PhaseOutcome {
  double seconds = 0;
  int attempted = 0;
  int succeeded = 0;
  int not_attempted = 0;  // left when the phase's time budget ran out
  std::map<std::string, int> failures;
  std::vector<double> latency_ms;  // of each success
  int failed() const;
};

// The broadcast rounds: in each, the first member of every room sets its room message.
struct RoundsOutcome {
  double seconds = 0;
  int rounds = 0;               // run
  std::uint64_t delivered = 0;  // events that reached a member
  std::uint64_t missing = 0;    // events that did not arrive within the round's limit
  // Read time: from the send until the member's reader has the event.
  std::vector<double> per_member_ms;  // send until one member has it
  std::vector<double> per_room_ms;    // send until every member of the room has it
  // The same by the kernel's receive timestamp of the datagram that carried the event: on
  // loopback the kernel stamps it inside the host's send, so the devices' own pace is left out.
  std::vector<double> per_member_stamp_ms;
  std::vector<double> per_room_stamp_ms;
};

class Fleet {
 public:
  // `count` devices; device i belongs in room i % rooms.size().
  Fleet(platform::testing::IoThreads& threads, platform::endpoint::EndpointAddr host,
        std::vector<vorn::core::RoomId> rooms, int count);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  // Closes every connection and waits until each device has let go of it.
  ~Fleet();

  // Connects and opens a session for every device, `in_flight` at once; none is started once
  // `budget` has passed since the phase began.
  PhaseOutcome open_all(unsigned in_flight, Clock::duration budget);
  // Every opened device joins its room, `in_flight` at once, within `budget` likewise.
  PhaseOutcome join_all(unsigned in_flight, Clock::duration budget);
  // Up to `rounds` rounds; none is started once `budget` has passed.
  RoundsOutcome broadcast_rounds(int rounds, Clock::duration budget);
  // Blocks until no message has reached any device for `quiet`, or `limit` has passed.
  void wait_quiet(Clock::duration quiet, Clock::duration limit) const;

  std::uint64_t messages_received() const;
  // Devices whose session is open and whose connection has not been lost.
  int connected() const;
  int lost() const;

 private:
  struct Device;
  struct Counter {
    alignas(64) std::atomic<std::uint64_t> value{0};
  };

  boost::asio::awaitable<void> live(Device& device);
  boost::asio::awaitable<void> listen(Device& device);
  boost::asio::awaitable<void> join(Device& device);
  void on_response(Device& device, bool joined);
  void on_room_message(Device& device, const std::string& text);
  // Runs `task` on the device's thread and counts it until it ends.
  void spawn(Device& device, boost::asio::awaitable<void> task);
  // Starts `start(device)` for each device in `which`, at most `in_flight` unfinished at once.
  template <typename Start>
  PhaseOutcome run_phase(const std::vector<Device*>& which, unsigned in_flight,
                         Clock::duration budget, Start start);
  // Ends the device's opening or join, once.
  void finish_attempt(Device& device, bool succeeded, const std::string& failure,
                      double latency_ms);

  platform::testing::IoThreads& threads_;
  platform::endpoint::EndpointAddr host_;
  std::vector<vorn::core::RoomId> rooms_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<Counter[]> received_;  // messages, one counter per thread

  // Guarded by mutex_, which changed_ signals.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int tasks_ = 0;
  int in_flight_ = 0;
  PhaseOutcome phase_;
  int connected_ = 0;
  int lost_ = 0;
  bool closing_ = false;
  // The round under way (-1: none), what has arrived of it and what should.
  int round_ = -1;
  int round_arrivals_ = 0;
  int round_expected_ = 0;
  std::vector<std::int64_t> sent_ns_;     // per room: when its sender sent this round's message
  std::vector<std::int64_t> arrival_ns_;  // per device: when this round's event reached it
  // The same on the clock the kernel stamps datagrams with (CLOCK_REALTIME).
  std::vector<std::int64_t> sent_real_ns_;
  std::vector<std::int64_t> stamp_ns_;  // per device: the stamp of the event's datagram
};

}  // namespace bench
