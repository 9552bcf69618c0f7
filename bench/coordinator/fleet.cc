/*
 * Runs the simulated devices as coroutines, each bound to one I/O thread, while the calling thread
 * starts them phase by phase and sleeps on a condition variable until they report back. Opening
 * leaves a listening coroutine behind on each opened device, and that listener feeds the later
 * phases: it hands join answers to the waiting join and records when round events arrive. Opening
 * must come before joining and joining before the rounds, since each works on the devices the
 * previous one left ready. Phases share one set of counters under the mutex, so they cannot
 * overlap.
 */
#include "fleet.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>

#include "vorn/coordinator/testing/test_client.h"

namespace bench {

namespace {
namespace asio = boost::asio;
using namespace vorn::coordinator::testing;

constexpr std::uint64_t kJoinRequest = 1;
// Round requests are numbered from here, so round 7 sends 1007 and its response is never taken for
// the answer to the join, which has number 1.
constexpr std::uint64_t kFirstRoundRequest = 1000;
constexpr auto kOpenTimeout = std::chrono::seconds(60);
constexpr auto kJoinTimeout = std::chrono::seconds(60);
constexpr auto kRoundTimeout = std::chrono::seconds(30);
// Applies to each of the destructor's two waits separately, so releasing the devices can take up
// to twice this.
constexpr auto kReleaseTimeout = std::chrono::seconds(60);
constexpr int kFailuresShown = 5;
const std::string kRoundPrefix = "round ";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Kernel receive stamps are subtracted from this wall-clock time, so the sending time is kept on
// both clocks: this one for stamps, Clock for read times.
std::int64_t real_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The slowest of each room, for the rooms whose members all arrived, from per-device times.
void add_rooms(std::vector<double>& per_room, const std::vector<double>& slowest,
               const std::vector<int>& arrived, const std::vector<int>& members) {
  for (std::size_t room = 0; room < slowest.size(); ++room) {
    // A room with 3 members of which 2 arrived adds nothing, because its slowest member is
    // unknown; an empty room adds nothing either.
    if (members[room] > 0 && arrived[room] == members[room]) per_room.push_back(slowest[room]);
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Devices the phase never started are not failures; they are counted apart in not_attempted.
int PhaseOutcome::failed() const {
  int total = 0;
  for (const auto& [kind, count] : failures) total += count;
  return total;
}

struct Fleet::Device {
  int index = 0;
  std::size_t room = 0;
  unsigned thread = 0;
  asio::any_io_executor executor;
  // Touched only on the device's thread.
  std::optional<TestClient> client;
  // Whichever side moves this out of pending first, the answer or the time limit, reports the
  // attempt. Both run on the device's thread, so no lock is needed.
  enum class Join { none, pending, done, failed } join = Join::none;
  // Points into the frame of the running join coroutine, so it must be null again before that
  // coroutine ends.
  asio::steady_timer* join_timer = nullptr;
  Clock::time_point join_sent;
  // Guarded by the fleet's mutex.
  bool open = false;        // opened and not lost
  // Stays true after the session is lost, which is why the rounds test open as well.
  bool joined = false;      // and joined its room
  bool attempting = false;  // its opening or join is in flight
};

// Needs at least one room and one thread, as both counts are used as divisors. In the time arrays
// -1 means not recorded.
Fleet::Fleet(platform::testing::IoThreads& threads, platform::endpoint::EndpointAddr host,
             std::vector<vorn::core::RoomId> rooms, int count)
    : threads_(threads),
      host_(std::move(host)),
      rooms_(std::move(rooms)),
      received_(new Counter[threads.size()]),
      sent_ns_(rooms_.size(), -1),
      arrival_ns_(static_cast<std::size_t>(count), -1),
      sent_real_ns_(rooms_.size(), -1),
      stamp_ns_(static_cast<std::size_t>(count), -1) {
  for (int i = 0; i < count; ++i) {
    auto device = std::make_unique<Device>();
    device->index = i;
    // Devices are dealt out in turn, so room sizes differ by at most one: 250 devices in 3 rooms
    // give 84, 83 and 83.
    device->room = static_cast<std::size_t>(i) % rooms_.size();
    device->thread = static_cast<unsigned>(i) % threads.size();
    device->executor = threads.executor(device->thread);
    devices_.push_back(std::move(device));
  }
}

// Works in two stages: connections are closed and the listeners left to finish, since they still
// use their clients, and only then is each client destroyed, on its own device's thread. A wait
// that times out is reported and the release goes on.
Fleet::~Fleet() {
  auto wait_for_tasks = [this] {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kReleaseTimeout, [this] { return tasks_ == 0; })) {
      std::fprintf(stderr, "devices: %d tasks still running at the end\n", tasks_);
    }
  };
  {
    // Set before the first close, so that the listeners ending from here on are not counted as
    // lost sessions.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // Closing a connection ends its reader, and so the device's listening task.
  for (auto& device : devices_) {
    asio::post(device->executor, [d = device.get()] {
      if (d->client) d->client->close();
    });
  }
  wait_for_tasks();
  for (auto& device : devices_) {
    // The device is passed as a parameter because a coroutine keeps its parameters in its frame,
    // while captures would vanish with this temporary lambda.
    spawn(*device, [](Device& d) -> asio::awaitable<void> {
      d.client.reset();
      co_return;
    }(*device));
  }
  wait_for_tasks();
}

void Fleet::spawn(Device& device, asio::awaitable<void> task) {
  {
    // Counted before the task is launched, so the destructor cannot see zero while a task is still
    // on its way.
    std::lock_guard lock(mutex_);
    ++tasks_;
  }
  asio::co_spawn(device.executor, std::move(task), [this, &device](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "device task failed: %s\n", e.what());
      }
      // An attempt that threw still ends, as a failure.
      finish_attempt(device, false, "exception", 0);
    }
    // Taken only now because finish_attempt locks the same mutex. Notifying with it held keeps the
    // destructor's wait from returning before this call is done with the condition variable.
    std::lock_guard lock(mutex_);
    --tasks_;
    changed_.notify_all();
  });
}

// Ends the device's current attempt once; later reports are ignored, so a listener that throws
// long after a successful opening adds no failure. The flag belongs to the device, not to the
// task: if the listener throws while a join is in flight, that join ends as "exception". Latency
// is kept for successes only.
void Fleet::finish_attempt(Device& d, bool succeeded, const std::string& failure,
                           double latency_ms) {
  std::lock_guard lock(mutex_);
  if (!d.attempting) return;
  d.attempting = false;
  --in_flight_;
  if (succeeded) {
    ++phase_.succeeded;
    phase_.latency_ms.push_back(latency_ms);
  } else {
    ++phase_.failures[failure];
  }
  changed_.notify_all();
}

// Keeps a sliding window of attempts: with 100 devices and in_flight 50, the first 50 start at
// once and the 51st when one of them ends. The budget limits starting only, so the phase can
// outlast it while the last attempts finish, and that time is part of seconds. in_flight must be
// at least 1; with 0 the whole budget passes and nothing starts.
template <typename Start>
PhaseOutcome Fleet::run_phase(const std::vector<Device*>& which, unsigned in_flight,
                              Clock::duration budget, Start start) {
  const auto began = Clock::now();
  const auto deadline = began + budget;
  {
    std::lock_guard lock(mutex_);
    phase_ = PhaseOutcome{};
    in_flight_ = 0;
  }
  for (std::size_t i = 0; i < which.size(); ++i) {
    {
      std::unique_lock lock(mutex_);
      const bool slot = changed_.wait_until(
          lock, deadline, [&] { return in_flight_ < static_cast<int>(in_flight); });
      // The clock is checked as well because the wait returns true at once when a slot is free,
      // even past the deadline. Stopping at i = 60 of 100 leaves 40 not attempted.
      if (!slot || Clock::now() >= deadline) {
        phase_.not_attempted = static_cast<int>(which.size() - i);
        break;
      }
      ++in_flight_;
      ++phase_.attempted;
      which[i]->attempting = true;
    }
    // Called without the lock, since spawn takes it, and after attempting is set, without which a
    // quick result would be ignored.
    start(*which[i]);
  }
  // Every attempt ends by itself: each has its own time limit.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return in_flight_ == 0; });
  PhaseOutcome outcome = phase_;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return outcome;
}

PhaseOutcome Fleet::open_all(unsigned in_flight, Clock::duration budget) {
  std::vector<Device*> all;
  for (auto& device : devices_) all.push_back(device.get());
  return run_phase(all, in_flight, budget, [this](Device& d) { spawn(d, live(d)); });
}

PhaseOutcome Fleet::join_all(unsigned in_flight, Clock::duration budget) {
  std::vector<Device*> open;
  {
    // Devices that failed to open or have lost their session by now are left out entirely: they
    // count neither as failed joins nor as not attempted.
    std::lock_guard lock(mutex_);
    for (auto& device : devices_) {
      if (device->open) open.push_back(device.get());
    }
  }
  return run_phase(open, in_flight, budget, [this](Device& d) { spawn(d, join(d)); });
}

// A device's life: connect, open its session, then listen until its connection ends.
asio::awaitable<void> Fleet::live(Device& d) {
  auto show = [this](const std::string& what) {
    std::lock_guard lock(mutex_);
    // Callers show a failure before finish_attempt counts it, so messages appear while 0 to 4 are
    // counted. Failures at the same moment on several threads can add a few more.
    if (phase_.failed() < kFailuresShown) std::fprintf(stderr, "opening: %s\n", what.c_str());
  };
  const auto began = Clock::now();
  // Named, not temporaries: g++ 12 can destroy a temporary coroutine argument twice.
  ClientOptions options;
  options.receive_timestamps = true;
  auto client = co_await TestClient::connect(d.executor, host_, options);
  if (!client) {
    show("connecting failed: " + client.error());
    finish_attempt(d, false, "connecting", 0);
    co_return;
  }
  vorn::control::v0::OpenSession opening;
  opening.set_nickname("member " + std::to_string(d.index));
  auto reply = co_await client->open_session(std::move(opening), kOpenTimeout);
  if (!reply || !is_opened(*reply)) {
    const auto reason = client->connection().close_reason();
    // The missing reply is tested first because the other tests read the reply. The text becomes
    // the key under which the failure is counted.
    const char* kind = !reply ? "no opening reply" : rejection(*reply) ? "rejected" : "other reply";
    show(std::string(kind) + ": " + (reply ? reply->ShortDebugString() : "") +
         (reason ? " (" + reason->message() + ")" : ""));
    finish_attempt(d, false, kind, 0);
    co_return;
  }
  d.client = std::move(*client);
  {
    // Marked open before the attempt is reported: the report may end the phase, and join_all picks
    // its devices by this flag, so the last one to open could otherwise be missed.
    std::lock_guard lock(mutex_);
    d.open = true;
    ++connected_;
  }
  finish_attempt(d, true, "", ms_since(began));
  co_await listen(d);
}

// The only reader of the device's connection, so join answers and round events all pass through
// here. It runs inside the opening task, which therefore lasts as long as the session.
asio::awaitable<void> Fleet::listen(Device& d) {
  auto& received = received_[d.thread].value;
  while (auto message = co_await d.client->receive()) {
    received.fetch_add(1, std::memory_order_relaxed);
    if (is_response(*message, kJoinRequest)) {
      // A response without a join result reads as having no room id, since protobuf returns
      // defaults for unset messages, and so counts as a refusal.
      on_response(d, message->session().command_response().result().join_room().has_room_id());
    } else if (is_event(*message) && message->session().event().has_room() &&
               message->session().event().room().has_room_message_set()) {
      on_room_message(d, message->session().event().room().room_message_set().message().text());
    }
  }
  // Wakes a join waiting for an answer that can no longer come. It resumes on this same thread
  // after the listener is done, so it finds open false and reports "session lost".
  if (d.join_timer != nullptr) d.join_timer->cancel();
  std::lock_guard lock(mutex_);
  d.open = false;
  --connected_;
  // The increment sits behind the closing_ test, so lost_ grows for each loss outside the
  // shutdown, while only the first five are printed.
  if (!closing_ && lost_++ < kFailuresShown) {
    const auto reason = d.client->connection().close_reason();
    const char* stream = d.client->stream_end() == StreamEnd::finished
                             ? "the host finished the control stream"
                             : "the control stream failed";
    std::fprintf(stderr, "device %d lost its session: %s\n", d.index,
                 reason ? reason->message().c_str() : stream);
  }
  changed_.notify_all();
}

// The timer serves as both time limit and wake-up call: the listener receives the answer and
// cancels it. State and timer pointer are set before sending, because the answer can arrive while
// the send is still suspended.
asio::awaitable<void> Fleet::join(Device& d) {
  d.join = Device::Join::pending;
  d.join_sent = Clock::now();
  asio::steady_timer timer(d.executor);
  timer.expires_after(kJoinTimeout);
  d.join_timer = &timer;
  const auto request = join_room_message(kJoinRequest, rooms_[d.room]);
  const bool sent = d.client && co_await d.client->send(request);
  // The answer may have come while the request went out: then there is nothing to wait for.
  if (sent && d.join == Device::Join::pending) {
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // Cancelled: the answer came or the connection ended.
    }
  }
  d.join_timer = nullptr;
  // on_response has already reported the result.
  if (d.join != Device::Join::pending) co_return;
  // Makes a later answer be ignored, so this device never becomes joined and takes no part in the
  // rounds.
  d.join = Device::Join::failed;
  bool open = false;
  {
    std::lock_guard lock(mutex_);
    open = d.open;
  }
  finish_attempt(d, false, !sent ? "join not sent" : open ? "join unanswered" : "session lost", 0);
}

void Fleet::on_response(Device& d, bool joined) {
  if (d.join != Device::Join::pending) return;
  d.join = joined ? Device::Join::done : Device::Join::failed;
  if (d.join_timer != nullptr) d.join_timer->cancel();
  if (joined) {
    std::lock_guard lock(mutex_);
    d.joined = true;
  }
  finish_attempt(d, joined, "join refused", ms_since(d.join_sent));
}

// Records the first arrival of the current round, so "round 7" counts only while round_ is 7. Late
// events of earlier rounds, repeats and events between rounds, when round_ is -1, are dropped.
void Fleet::on_room_message(Device& d, const std::string& text) {
  if (!text.starts_with(kRoundPrefix)) return;
  const int round = std::atoi(text.c_str() + kRoundPrefix.size());
  // Read before locking, so that waiting for the mutex does not add to the latency.
  const std::int64_t now = now_ns();
  // The stamp of the datagram that brought the latest bytes the reader took: in a round the
  // event is the last thing sent to a member before the round ends.
  const std::int64_t stamp = d.client->last_arrival();
  std::lock_guard lock(mutex_);
  // A device whose join was answered after its time limit is in the room but not counted in.
  if (!d.joined || round != round_ || arrival_ns_[static_cast<std::size_t>(d.index)] >= 0) return;
  arrival_ns_[static_cast<std::size_t>(d.index)] = now;
  // Without a stamp the member still counts as arrived and is missing only from the stamp figures.
  stamp_ns_[static_cast<std::size_t>(d.index)] = stamp > 0 ? stamp : -1;
  if (++round_arrivals_ == round_expected_) changed_.notify_all();
}

// Rounds run strictly one after another, and the expected count is fixed at the start of each. A
// member lost in mid-round therefore stays missing and makes that round last its full time limit.
// The budget is checked only between rounds.
RoundsOutcome Fleet::broadcast_rounds(int rounds, Clock::duration budget) {
  RoundsOutcome outcome;
  const auto began = Clock::now();
  for (int round = 0; round < rounds && Clock::now() < began + budget; ++round) {
    ++outcome.rounds;
    // Who takes part: the members still connected; the first of each room sends.
    std::vector<Device*> senders(rooms_.size(), nullptr);
    std::vector<int> members(rooms_.size(), 0);
    {
      std::lock_guard lock(mutex_);
      round_ = round;
      round_arrivals_ = 0;
      round_expected_ = 0;
      std::fill(arrival_ns_.begin(), arrival_ns_.end(), -1);
      std::fill(sent_ns_.begin(), sent_ns_.end(), -1);
      std::fill(stamp_ns_.begin(), stamp_ns_.end(), -1);
      std::fill(sent_real_ns_.begin(), sent_real_ns_.end(), -1);
      for (auto& device : devices_) {
        if (!device->joined || !device->open) continue;
        if (senders[device->room] == nullptr) senders[device->room] = device.get();
        ++members[device->room];
        ++round_expected_;
      }
    }
    for (Device* sender : senders) {
      if (sender == nullptr) continue;
      spawn(*sender, [](Fleet& fleet, Device& d, int round) -> asio::awaitable<void> {
        {
          std::lock_guard lock(fleet.mutex_);
          // Taken on the sender's own thread just before sending, so the delay until the task got
          // to run is not counted as latency.
          fleet.sent_ns_[d.room] = now_ns();
          fleet.sent_real_ns_[d.room] = real_now_ns();
        }
        const auto message = set_room_message_message(kFirstRoundRequest + round,
                                                      kRoundPrefix + std::to_string(round));
        if (d.client) co_await d.client->send(message);
      }(*this, *sender, round));
    }
    // Held until the iteration ends, so an event arriving during the tally waits and then finds
    // the round closed. With nobody expected the wait returns at once.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kRoundTimeout, [this] { return round_arrivals_ >= round_expected_; });
    std::vector<double> slowest(rooms_.size(), 0);
    std::vector<int> arrived(rooms_.size(), 0);
    std::vector<double> slowest_stamp(rooms_.size(), 0);
    std::vector<int> stamped(rooms_.size(), 0);
    for (auto& device : devices_) {
      const auto index = static_cast<std::size_t>(device->index);
      const std::int64_t at = arrival_ns_[index];
      const std::int64_t sent = sent_ns_[device->room];
      if (at < 0 || sent < 0) continue;
      // Nanoseconds to milliseconds: 2,500,000 ns gives 2.5 ms.
      const double ms = static_cast<double>(at - sent) / 1e6;
      outcome.per_member_ms.push_back(ms);
      slowest[device->room] = std::max(slowest[device->room], ms);
      ++arrived[device->room];
      const std::int64_t stamp = stamp_ns_[index];
      const std::int64_t sent_real = sent_real_ns_[device->room];
      if (stamp < 0 || sent_real < 0) continue;
      const double stamp_ms = static_cast<double>(stamp - sent_real) / 1e6;
      outcome.per_member_stamp_ms.push_back(stamp_ms);
      slowest_stamp[device->room] = std::max(slowest_stamp[device->room], stamp_ms);
      // Counted apart from arrived: a room with one unstamped member still yields a read-time
      // figure but no stamp figure.
      ++stamped[device->room];
    }
    add_rooms(outcome.per_room_ms, slowest, arrived, members);
    add_rooms(outcome.per_room_stamp_ms, slowest_stamp, stamped, members);
    outcome.delivered += static_cast<std::uint64_t>(round_arrivals_);
    outcome.missing += static_cast<std::uint64_t>(round_expected_ - round_arrivals_);
    round_ = -1;
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return outcome;
}

// Polls the message total every 50 ms and returns once it has stood still for the quiet time or
// the limit has passed, without telling which. Even with no traffic it takes at least the quiet
// time, unless the limit is shorter.
void Fleet::wait_quiet(Clock::duration quiet, Clock::duration limit) const {
  const auto until = Clock::now() + limit;
  std::uint64_t seen = messages_received();
  auto still_since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t now = messages_received();
    if (now != seen) {
      seen = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= quiet) {
      return;
    }
  }
}

// Each thread has its own counter, and they are read one by one without a lock, so the sum is not
// an exact snapshot while messages are still arriving.
std::uint64_t Fleet::messages_received() const {
  std::uint64_t total = 0;
  for (unsigned i = 0; i < threads_.size(); ++i) {
    total += received_[i].value.load(std::memory_order_relaxed);
  }
  return total;
}

int Fleet::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

int Fleet::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

}  // namespace bench
